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

# A library's sources are compiled up to 16 at a time as one unit: most of each
# source's compile time goes to the Boost, spdlog and standard headers they all
# share, which a unit reads once. Cold, the libraries then take about a third of
# the processor time they took source by source (one unit per library saves
# little more, and 16 keeps the largest library in two units that two cores
# build side by side). Names private to a source (anonymous namespaces, static
# functions) must therefore be unique within its library.
set(QUENOR_LIBRARY_UNITY_BATCH 16 CACHE STRING "Sources of a library compiled as one unit (0: all of them)")
function(quenor_unity_library target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUENOR_LIBRARY_UNITY_BATCH})
endfunction()

if(QUENOR_FLAVOUR STREQUAL "android")
  target_compile_definitions(quenor_options INTERFACE QUENOR_ANDROID=1)
elseif(QUENOR_FLAVOUR STREQUAL "windows")
  # Windows 7 and later, like the 1C platforms that load the add-in.
  target_compile_definitions(quenor_options INTERFACE QUENOR_WINDOWS=1 _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  # Boost's header-only code outgrows the default section count of a PE object.
  target_compile_options(quenor_options INTERFACE -Wa,-mbig-obj)
  # Unoptimised, header-heavy PE objects carry tens of thousands of COMDAT sections,
  # which binutils reads in quadratic time: an optimised build is many times faster.
  # Release's -O3 stays: with the libraries unity-built, -O2 and -O1 compile them
  # only a few per cent faster (the tests' own code is -O0 in any case), and the
  # CI then builds the add-in as it ships.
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
