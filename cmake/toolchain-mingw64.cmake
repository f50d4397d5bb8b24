# Cross build for Windows x64 with Debian's MinGW-w64 (posix thread model), with
# the C and C++ runtimes linked in statically so the DLL and the test programs need
# nothing beside the system's own libraries. Test programs run through Wine.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DQUENOR_FLAVOUR=windows \
#     -DQUENOR_MINGW_PREFIX=<prefix filled by scripts/build-mingw-deps.sh>
#
# scripts/build-mingw-deps.sh uses this file too, for mbedtls and GoogleTest.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENOR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENOR_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QUENOR_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUENOR_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QUENOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libgcc, libstdc++ and winpthread: a 1C host loads the DLL from its own
# folder, where no MinGW runtime DLL will be found.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine64 package keeps its loader out of PATH.
find_program(QUENOR_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib/wine64 NO_CMAKE_FIND_ROOT_PATH)
if(QUENOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUENOR_WINE}")
endif()
