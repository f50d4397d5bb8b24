# Compile options and platform macros of the three flavours.
if(NOT QUENOR_FLAVOUR MATCHES "^(host|android|windows)$")
  message(FATAL_ERROR "QUENOR_FLAVOUR must be host, android or windows, not '${QUENOR_FLAVOUR}'")
endif()
if(QUENOR_FLAVOUR STREQUAL "windows" AND NOT WIN32)
  message(FATAL_ERROR "The windows flavour needs the MinGW toolchain file cmake/toolchain-mingw64.cmake")
endif()

add_library(quenor_options INTERFACE)
target_compile_options(quenor_options INTERFACE -Wall -Wextra)
if(QUENOR_WERROR)
  target_compile_options(quenor_options INTERFACE -Werror)
endif()

if(QUENOR_FLAVOUR STREQUAL "android")
  target_compile_definitions(quenor_options INTERFACE QUENOR_ANDROID=1)
elseif(QUENOR_FLAVOUR STREQUAL "windows")
  # Windows 7 and later, like the 1C platforms that load the add-in.
  target_compile_definitions(quenor_options INTERFACE QUENOR_WINDOWS=1 _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  # Boost's header-only code outgrows the default section count of a PE object.
  target_compile_options(quenor_options INTERFACE -Wa,-mbig-obj)
  # Unoptimised, header-heavy PE objects carry tens of thousands of COMDAT sections,
  # which binutils reads in quadratic time: an optimised build is many times faster.
  if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
  endif()
else()
  target_compile_definitions(quenor_options INTERFACE QUENOR_HOST=1)
endif()

# POSIX-only test tooling (the device simulator, pseudo-terminals, socat): not in
# the windows flavour, whose tests run under Wine. Folders and tests that need it
# check this variable, or pass NEEDS_POSIX to quenor_add_test.
if(QUENOR_FLAVOUR STREQUAL "windows")
  set(QUENOR_HAVE_POSIX_TOOLS OFF)
else()
  set(QUENOR_HAVE_POSIX_TOOLS ON)
endif()

if(QUENOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUENOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUENOR_FUZZ needs clang (CXX=clang++)")
  endif()
  # Undefined behaviour stops a run like a crash does, so that it is a finding
  # with an artifact rather than a line in a long log.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
