#!/usr/bin/env bash
# Builds the third-party libraries of the Windows flavour with the MinGW-w64 posix
# toolchain, statically: tinyxml2, mbedtls, fmt and spdlog from Debian's own source
# packages (the versions the host flavour links), GoogleTest and GoogleMock from
# the sources Debian's googletest package installs under /usr/src/googletest.
# Boost stays header-only, straight from Debian's headers.
#
# fmt and spdlog are compiled once here rather than used header-only: header-only,
# every translation unit carries their whole implementation, some 40000 COMDAT
# sections per object, and binutils' PE object reader slows down with the square
# of that (minutes per archive and per test program).
#
# The prefix is named after the versions of all inputs, so a CI cache of the deps
# folder stays valid until one of them changes; an existing complete prefix is
# reused as it is. Progress goes to standard error, the prefix path is the last
# line on standard output.
#
#   scripts/build-mingw-deps.sh [deps folder]
#
# The deps folder defaults to QUENOR_DEPS_DIR, else ~/.cache/quenor/mingw-deps, so
# fresh clones on the same machine (CI) find the prefix built before.
#
# Run as root (or through sudo) the first time on a machine: the Debian source
# packages need a deb-src entry, which is added next to the existing sources.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
deps_dir=${1:-${QUENOR_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quenor/mingw-deps}}
toolchain=$repo/cmake/toolchain-mingw64.cmake
jobs=${QUENOR_JOBS:-$(nproc)}

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo

say() { echo "build-mingw-deps: $*" >&2; }

# Same suites and mirrors as the binary packages, source type.
ensure_deb_src() {
  if apt-cache showsrc tinyxml2 2>/dev/null | grep -q '^Package:'; then
    return
  fi
  local list
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    list=/etc/apt/sources.list.d/quenor-deb-src.sources
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
  else
    list=/etc/apt/sources.list.d/quenor-deb-src.list
    grep -E '^deb [^ ]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee "$list" >/dev/null
  fi
  say "added $list"
  $SUDO apt-get update -qq
}

# The source version of the installed development package, so both flavours build
# the same release; the newest source of the suite when that one is not installed
# or no longer in the archive (a point release replaced it).
source_version() {
  local binary=$1 source=$2 v available
  available=$(apt-cache showsrc "$source" | sed -n 's/^Version: //p')
  # One line per installed architecture (the android flavour installs i386 too).
  v=$(dpkg-query -W -f='${source:Version}\n' "$binary" 2>/dev/null | head -n1 || true)
  if [ -z "$v" ] || ! grep -qxF "$v" <<<"$available"; then
    [ -z "$v" ] || say "$source $v is no longer in the archive, taking the newest"
    v=$(sort -V <<<"$available" | tail -n1)
  fi
  echo "$v"
}

ensure_deb_src
tinyxml2_version=$(source_version libtinyxml2-dev tinyxml2)
mbedtls_version=$(source_version libmbedtls-dev mbedtls)
fmt_version=$(source_version libfmt-dev fmtlib)
spdlog_version=$(source_version libspdlog-dev spdlog)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gcc_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
inputs="tinyxml2=$tinyxml2_version mbedtls=$mbedtls_version fmt=$fmt_version spdlog=$spdlog_version googletest=$gtest_version gcc=$gcc_version recipe=$recipe"
# Printed through say, not tee /dev/stderr: reopening standard error by path
# truncates it when it is a file, and the caller's log would lose its head.
say "inputs: $inputs"
key=$(echo "$inputs" | sha256sum | cut -c1-16)
prefix=$deps_dir/mingw64-$key

if [ -f "$prefix/.complete" ]; then
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quenor-mingw-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"

fetch_source() {
  local source=$1 version=$2
  say "fetching $source $version"
  # apt drops to its _apt user for downloads, which cannot write into a private
  # temporary folder; the folder is thrown away afterwards anyway.
  chmod 755 "$work"
  (cd "$work" && apt-get source -qq "$source=$version" >/dev/null 2>"$work/$source.log") || {
    cat "$work/$source.log" >&2
    return 1
  }
  find "$work" -mindepth 1 -maxdepth 1 -type d -name "$source-*" | head -n1
}

cmake_mingw() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$build.log" 2>&1 || { cat "$build.log" >&2; return 1; }
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -n 60 "$build.log" >&2; return 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { cat "$build.log" >&2; return 1; }
}

# tinyxml2: one source file and its header.
src=$(fetch_source tinyxml2 "$tinyxml2_version")
say "building tinyxml2"
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -c "$src/tinyxml2.cpp" -o "$work/tinyxml2.o"
x86_64-w64-mingw32-gcc-ar-posix rcs "$prefix/lib/libtinyxml2.a" "$work/tinyxml2.o"
cp "$src/tinyxml2.h" "$prefix/include/"

# mbedtls with the configuration Debian builds it with (the options its rules file
# switches on), without its programs and tests.
src=$(fetch_source mbedtls "$mbedtls_version")
say "building mbedtls"
sed -n 's/^[[:space:]]*scripts\/config\.py set \([A-Z0-9_]*\)[[:space:]]*$/\1/p' "$src/debian/rules" | while read -r option; do
  (cd "$src" && python3 scripts/config.py set "$option")
done
cmake_mingw "$src" "$work/mbedtls-build" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
  -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
  -DINSTALL_MBEDTLS_HEADERS=ON

# fmt, then spdlog on it, configured as Debian builds them (spdlog with the external
# fmt and without its bundled copy).
src=$(fetch_source fmtlib "$fmt_version")
say "building fmt"
cmake_mingw "$src" "$work/fmt-build" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
src=$(fetch_source spdlog "$spdlog_version")
say "building spdlog"
rm -rf "$src/include/spdlog/fmt/bundled"
cmake_mingw "$src" "$work/spdlog-build" -Dfmt_DIR="$prefix/lib/cmake/fmt" -DSPDLOG_FMT_EXTERNAL=ON \
  -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_EXAMPLE_HO=OFF \
  -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_TESTS_HO=OFF

# GoogleTest and GoogleMock as Debian ships their sources.
say "building googletest"
cp -r /usr/src/googletest "$work/googletest"
cmake_mingw "$work/googletest" "$work/googletest-build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# Boost is used header-only from Debian's /usr/include. That folder cannot go on the
# include path of a cross build (its C library headers would shadow MinGW's), so the
# prefix carries a link to just Boost.
mkdir -p "$prefix/include/host-headers"
ln -s /usr/include/boost "$prefix/include/host-headers/boost"

echo "tinyxml2=$tinyxml2_version mbedtls=$mbedtls_version fmt=$fmt_version spdlog=$spdlog_version googletest=$gtest_version gcc=$gcc_version" >"$prefix/.complete"
say "done: $prefix"
echo "$prefix"
