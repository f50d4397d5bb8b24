# Third-party libraries, all from Debian packages (host and android flavours) or
# built from Debian's sources with the MinGW toolchain (windows flavour, see
# scripts/build-mingw-deps.sh which fills QUENOR_MINGW_PREFIX).
find_package(Threads REQUIRED)

if(QUENOR_FLAVOUR STREQUAL "windows")
  set(QUENOR_MINGW_PREFIX "" CACHE PATH "Prefix that scripts/build-mingw-deps.sh filled (its last output line)")
  if(NOT EXISTS "${QUENOR_MINGW_PREFIX}/.complete")
    message(FATAL_ERROR "QUENOR_MINGW_PREFIX='${QUENOR_MINGW_PREFIX}' is no complete prefix: "
      "run scripts/build-mingw-deps.sh and pass the path it prints")
  endif()
  # Only a link to Debian's Boost headers: /usr/include itself would put glibc's
  # headers in front of MinGW's.
  set(QUENOR_MINGW_HOST_HEADERS "${QUENOR_MINGW_PREFIX}/include/host-headers")

  # Boost.Asio header-only; Boost.URL through its single-source include in one
  # translation unit of its own.
  set(QUENOR_BOOST_URL_HEADER_ONLY ON)
  add_library(quenor_boost_headers INTERFACE)
  target_include_directories(quenor_boost_headers SYSTEM INTERFACE "${QUENOR_MINGW_HOST_HEADERS}")
  target_compile_definitions(quenor_boost_headers INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ALL_NO_LIB)
  add_library(quenor_boost INTERFACE)
  target_link_libraries(quenor_boost INTERFACE quenor_boost_headers)
  add_library(quenor_boost_url STATIC "${PROJECT_SOURCE_DIR}/toolkit/io/boost_url_src.cpp")
  target_include_directories(quenor_boost_url SYSTEM PRIVATE "${QUENOR_MINGW_HOST_HEADERS}")
  target_compile_definitions(quenor_boost_url PRIVATE BOOST_ALL_NO_LIB)
  target_link_libraries(quenor_boost_url PRIVATE quenor_options)
  target_link_libraries(quenor_boost INTERFACE quenor_boost_url)

  # spdlog and fmt compiled in the prefix (header-only they make every object huge).
  find_package(fmt CONFIG REQUIRED PATHS "${QUENOR_MINGW_PREFIX}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_package(spdlog CONFIG REQUIRED PATHS "${QUENOR_MINGW_PREFIX}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  add_library(quenor_spdlog INTERFACE)
  target_link_libraries(quenor_spdlog INTERFACE spdlog::spdlog fmt::fmt)

  add_library(quenor_tinyxml2 INTERFACE)
  target_include_directories(quenor_tinyxml2 SYSTEM INTERFACE "${QUENOR_MINGW_PREFIX}/include")
  target_link_libraries(quenor_tinyxml2 INTERFACE "${QUENOR_MINGW_PREFIX}/lib/libtinyxml2.a")

else()
  find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS url CONFIG)
  add_library(quenor_boost_headers INTERFACE)
  target_link_libraries(quenor_boost_headers INTERFACE Boost::headers)
  target_compile_definitions(quenor_boost_headers INTERFACE BOOST_ASIO_NO_DEPRECATED)
  add_library(quenor_boost INTERFACE)
  target_link_libraries(quenor_boost INTERFACE quenor_boost_headers Boost::url)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  add_library(quenor_spdlog INTERFACE)
  target_link_libraries(quenor_spdlog INTERFACE spdlog::spdlog fmt::fmt)
  find_package(tinyxml2 REQUIRED)
  add_library(quenor_tinyxml2 INTERFACE)
  target_link_libraries(quenor_tinyxml2 INTERFACE tinyxml2::tinyxml2)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
endif()

# Asio's own code is compiled once, in quenor_asio, instead of inline in every
# unit that uses Asio: each such unit then compiles its own code only.
add_library(quenor_asio STATIC "${PROJECT_SOURCE_DIR}/toolkit/io/asio_src.cpp")
target_compile_definitions(quenor_boost_headers INTERFACE BOOST_ASIO_SEPARATE_COMPILATION)
target_link_libraries(quenor_asio PUBLIC quenor_boost_headers Threads::Threads PRIVATE quenor_options)
if(QUENOR_FLAVOUR STREQUAL "windows")
  target_link_libraries(quenor_asio PUBLIC ws2_32 mswsock bcrypt)
endif()
target_link_libraries(quenor_boost INTERFACE quenor_asio)

# The NDK's logging interface, <android/log.h> and liblog, as a device build
# links it: Debian packages AOSP's liblog (android-liblog-dev), which off a
# device writes each line to standard error.
if(QUENOR_FLAVOUR STREQUAL "android")
  find_path(QUENOR_ANDROID_LOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android REQUIRED)
  find_library(QUENOR_ANDROID_LOG_LIBRARY log PATH_SUFFIXES android REQUIRED)
  add_library(quenor_android_log INTERFACE)
  target_include_directories(quenor_android_log SYSTEM INTERFACE "${QUENOR_ANDROID_LOG_INCLUDE_DIR}")
  target_link_libraries(quenor_android_log INTERFACE "${QUENOR_ANDROID_LOG_LIBRARY}")
endif()

# mbedtls: Debian 12's 2.28 (TLS 1.2) unless QUENOR_MBEDTLS_PREFIX names another
# build, such as the 3.6 with TLS 1.3 that scripts/build-mbedtls3.sh makes (its
# last output line). Any flavour can take one, built for its target; the android
# flavour must.
set(QUENOR_MBEDTLS_PREFIX "" CACHE PATH "Prefix of a static mbedtls build to link instead of the flavour's own")
add_library(quenor_mbedtls INTERFACE)
if(QUENOR_FLAVOUR STREQUAL "android" AND NOT QUENOR_MBEDTLS_PREFIX)
  message(FATAL_ERROR "The android flavour offers TLS 1.3, which Debian 12's mbedtls lacks: pass "
    "-DQUENOR_MBEDTLS_PREFIX=<the last line of scripts/build-mbedtls3.sh i386>")
endif()
if(QUENOR_MBEDTLS_PREFIX)
  set(mbedtls_libraries)
  foreach(name mbedtls mbedx509 mbedcrypto)
    set(library "${QUENOR_MBEDTLS_PREFIX}/lib/lib${name}.a")
    if(NOT EXISTS "${library}")
      message(FATAL_ERROR "QUENOR_MBEDTLS_PREFIX='${QUENOR_MBEDTLS_PREFIX}' has no ${library}")
    endif()
    list(APPEND mbedtls_libraries "${library}")
  endforeach()
  # 3.x keeps the version in build_info.h, 2.x in version.h.
  set(version_line)
  foreach(header build_info.h version.h)
    set(header "${QUENOR_MBEDTLS_PREFIX}/include/mbedtls/${header}")
    if(NOT version_line AND EXISTS "${header}")
      file(STRINGS "${header}" version_line REGEX "define MBEDTLS_VERSION_STRING ")
    endif()
  endforeach()
  if(NOT version_line)
    message(FATAL_ERROR "QUENOR_MBEDTLS_PREFIX='${QUENOR_MBEDTLS_PREFIX}' has no mbedtls headers")
  endif()
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" version "${version_line}")
  message(STATUS "mbedtls ${version} from ${QUENOR_MBEDTLS_PREFIX}")
  # In front of every other include path: the windows prefix and the system carry
  # their own mbedtls headers.
  include_directories(BEFORE SYSTEM "${QUENOR_MBEDTLS_PREFIX}/include")
  target_include_directories(quenor_mbedtls SYSTEM INTERFACE "${QUENOR_MBEDTLS_PREFIX}/include")
  target_link_libraries(quenor_mbedtls INTERFACE ${mbedtls_libraries} Threads::Threads)
  if(QUENOR_FLAVOUR STREQUAL "windows")
    target_link_libraries(quenor_mbedtls INTERFACE ws2_32 advapi32 bcrypt)
  endif()
elseif(QUENOR_FLAVOUR STREQUAL "windows")
  # Built with Debian's configuration, threading through winpthreads.
  target_include_directories(quenor_mbedtls SYSTEM INTERFACE "${QUENOR_MINGW_PREFIX}/include")
  target_link_libraries(quenor_mbedtls INTERFACE "${QUENOR_MINGW_PREFIX}/lib/libmbedtls.a"
    "${QUENOR_MINGW_PREFIX}/lib/libmbedx509.a" "${QUENOR_MINGW_PREFIX}/lib/libmbedcrypto.a" ws2_32 advapi32 pthread)
else()
  target_link_libraries(quenor_mbedtls INTERFACE mbedtls mbedx509 mbedcrypto)
endif()
