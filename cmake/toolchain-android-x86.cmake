# The android flavour for 32-bit x86, the ABI of the real target (4-byte long and
# pointers, 32-bit time_t): Debian's multilib compiler against the i386 packages
# (scripts/install-deps.sh). Programs run through qemu-i386, the JVM included.
#
#   cmake -S . -B build-android -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-android-x86.cmake -DQUENOR_FLAVOUR=android

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# 64-bit inode numbers and offsets in struct stat and dirent, as bionic has them on
# 32-bit x86: without them glibc's scandir and lstat fail with EOVERFLOW on file
# systems whose inode numbers do not fit in 32 bits.
set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Only the i386 packages' libraries and CMake packages; headers and programs are
# the machine's own (the i386 -dev packages install the same headers).
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# The 32-bit JVM that the JNI tests create; its headers come from the JDK.
set(QUENOR_JAVA_HOME /usr/lib/jvm/java-17-openjdk-i386 CACHE PATH "The 32-bit Java runtime")

find_program(QUENOR_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUENOR_QEMU_I386}")
