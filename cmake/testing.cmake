# quenor_add_test(name SOURCES ... LIBS ... [ENVIRONMENT ...] [LABELS ...] [TEST_PREFIX prefix]
#                 [RESOURCE_LOCK ...] [NEEDS_POSIX])
# One GoogleTest executable; on the host each test case is registered with CTest,
# cross builds register the executable as one test run through the emulator (Wine),
# bounded in time. NEEDS_POSIX: the test uses POSIX-only tooling (the simulator, a
# pseudo-terminal, socat) and is left out where QUENOR_HAVE_POSIX_TOOLS is off.
# TEST_PREFIX: put before each case's name, so one source can run as two
# executables (e.g. under two environments) without clashing CTest names.
# RESOURCE_LOCK: machine-wide state the test changes or must see unchanged (the
# Wine prefix's registry, say); CTest runs no two tests holding one at once.
set(QUENOR_TEST_UNITY_BATCH 4 CACHE STRING "Sources of a test program compiled as one unit (0: all of them)")
function(quenor_add_test name)
  if(NOT QUENOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NEEDS_POSIX" "TEST_PREFIX" "SOURCES;LIBS;ENVIRONMENT;LABELS;RESOURCE_LOCK" ${ARGN})
  if(T_NEEDS_POSIX AND NOT QUENOR_HAVE_POSIX_TOOLS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE quenor_options quenor_gtest quenor_test_header_macros ${T_LIBS})
  # A test's own code runs once per run and is mostly GoogleTest's expanded
  # macros: unoptimised it builds in about half the time, which is most of an
  # optimised build's. The code under test, in the libraries, keeps the build
  # type's flags.
  target_compile_options(${name} PRIVATE -O0)
  target_precompile_headers(${name} REUSE_FROM quenor_test_headers)
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    set_target_properties(${name} PROPERTIES QUENOR_TEST_HEADERS ON)
  endif()
  # A program's sources are compiled a few at a time as one unit: the headers
  # they share are read once per unit.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUENOR_TEST_UNITY_BATCH})
  if(QUENOR_TESTS_LINK_WITH_LLD)
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    if(T_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    if(T_RESOURCE_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    endif()
  else()
    include(GoogleTest)
    # The discovered cases cannot carry a list-valued ENVIRONMENT property (the
    # module splits it), so an environment goes through `cmake -E env`.
    if(T_ENVIRONMENT)
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${T_ENVIRONMENT}")
    endif()
    set(properties TIMEOUT 300)
    if(T_LABELS)
      string(REPLACE ";" "\\;" labels "${T_LABELS}")
      list(APPEND properties LABELS "${labels}")
    endif()
    if(T_RESOURCE_LOCK)
      string(REPLACE ";" "\\;" locks "${T_RESOURCE_LOCK}")
      list(APPEND properties RESOURCE_LOCK "${locks}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_TEST_PREFIX}"
      PROPERTIES ${properties})
  endif()
endfunction()

if(QUENOR_TESTS)
  if(QUENOR_FLAVOUR STREQUAL "windows")
    # Built from Debian's googletest sources by scripts/build-mingw-deps.sh.
    add_library(quenor_gtest INTERFACE)
    target_include_directories(quenor_gtest SYSTEM INTERFACE "${QUENOR_MINGW_PREFIX}/include")
    target_link_libraries(quenor_gtest INTERFACE "${QUENOR_MINGW_PREFIX}/lib/libgmock.a"
      "${QUENOR_MINGW_PREFIX}/lib/libgtest_main.a" "${QUENOR_MINGW_PREFIX}/lib/libgtest.a")
    # Tests may use setenv/unsetenv and localtime_r as on POSIX. Those that take
    # the precompiled headers get the shim from them, as their first header: GCC
    # takes a precompiled header only before the unit's first declaration, and
    # the shim declares functions.
    set(QUENOR_TEST_SHIM "${PROJECT_SOURCE_DIR}/tests/support/windows_posix_shim.hpp")
    target_compile_options(quenor_gtest INTERFACE
      "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QUENOR_TEST_HEADERS>>>:SHELL:-include ${QUENOR_TEST_SHIM}>")
    target_compile_definitions(quenor_gtest INTERFACE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
  else()
    find_package(GTest REQUIRED)
    add_library(quenor_gtest INTERFACE)
    target_link_libraries(quenor_gtest INTERFACE GTest::gtest_main GTest::gmock Threads::Threads)
    # Tests that start programs of the build start them through the emulator
    # (tests/support/program_command.hpp).
    if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
      target_compile_definitions(quenor_gtest INTERFACE "QUENOR_TEST_EMULATOR=\"${CMAKE_CROSSCOMPILING_EMULATOR}\"")
    endif()
  endif()
  target_include_directories(quenor_gtest INTERFACE "${PROJECT_SOURCE_DIR}")

  # Test programs are linked with lld where it is there, in about half the time
  # the default linker takes for their debug information. The deliverables keep
  # the default linker; so does the windows flavour.
  if(NOT QUENOR_FLAVOUR STREQUAL "windows")
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld QUENOR_TESTS_LINK_WITH_LLD)
  endif()

  # The headers that most tests read, compiled once, here, and reused by every
  # test: GoogleTest's and GoogleMock's, fmt and spdlog's logger (through the
  # project's logging headers), and the standard time and thread headers. A
  # header only a few tests read stays out: GCC loads the whole precompiled
  # header into every unit, and its unused part costs each unit more than those
  # few save (Asio, Boost.URL and tinyxml2 among them).
  # A precompiled header is taken only where the macros it was made with are
  # defined alike; every test therefore carries the macros of the libraries in
  # it (quenor_test_header_macros), whether it links them or not. An executable,
  # so that it is compiled with the tests' code-generation flags.
  add_library(quenor_test_header_macros INTERFACE)
  target_compile_definitions(quenor_test_header_macros INTERFACE
    $<TARGET_PROPERTY:quenor_spdlog,INTERFACE_COMPILE_DEFINITIONS>)
  target_include_directories(quenor_test_header_macros SYSTEM INTERFACE
    $<TARGET_PROPERTY:quenor_spdlog,INTERFACE_INCLUDE_DIRECTORIES>)
  add_executable(quenor_test_headers "${PROJECT_SOURCE_DIR}/tests/support/precompiled_headers.cpp")
  target_link_libraries(quenor_test_headers PRIVATE quenor_options quenor_gtest quenor_test_header_macros)
  target_compile_options(quenor_test_headers PRIVATE -O0)
  target_precompile_headers(quenor_test_headers PRIVATE ${QUENOR_TEST_SHIM} <gmock/gmock.h> <gtest/gtest.h>
    <fmt/format.h> <spdlog/logger.h> <chrono> <thread>)
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    set_target_properties(quenor_test_headers PROPERTIES QUENOR_TEST_HEADERS ON)
  endif()
endif()

# Adds every direct subfolder that has a CMakeLists.txt, so areas can be added
# without touching their parent's list.
function(quenor_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# quenor_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target (QUENOR_FUZZ=ON, clang).
# CI runs every target listed in the global property QUENOR_FUZZERS for a bounded time.
function(quenor_add_fuzzer name)
  if(NOT QUENOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE quenor_options ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUENOR_FUZZERS ${name})
endfunction()

# quenor_add_benchmark(name SOURCES ... LIBS ...): a Google Benchmark program (QUENOR_BENCH=ON).
function(quenor_add_benchmark name)
  if(NOT QUENOR_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE quenor_options benchmark::benchmark_main ${B_LIBS})
endfunction()
