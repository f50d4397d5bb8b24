#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the main job need.
# Idempotent and quiet. Runs as root as it is; any other user gets its package
# installs through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  clang libclang-rt-14-dev lld
  libboost1.81-dev libboost-url1.81-dev
  libspdlog-dev libfmt-dev libtinyxml2-dev libmbedtls-dev libusb-1.0-0-dev
  openjdk-17-jdk-headless
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  socat locales
  openssl dpkg-dev
)
# The android flavour: 32-bit x86 like the real target, built with the multilib
# compiler against the i386 packages and run under qemu-i386 (the JVM included).
# Its mbedtls is 3.6, built by scripts/build-mbedtls3.sh. android-liblog-dev is
# the NDK's <android/log.h> with AOSP's liblog.
android_i386=(
  libboost1.81-dev libboost-url1.81-dev libspdlog-dev libfmt-dev libtinyxml2-dev
  libusb-1.0-0-dev libgtest-dev libgmock-dev openjdk-17-jre-headless android-liblog-dev
)
if [ "${QUENOR_WITH_ANDROID:-1}" = 1 ]; then
  packages+=(gcc-multilib g++-multilib qemu-user)
  for p in "${android_i386[@]}"; do packages+=("$p:i386"); done
fi
if [ "${QUENOR_WITH_WINDOWS:-1}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64)
fi

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [ "${QUENOR_WITH_ANDROID:-1}" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
