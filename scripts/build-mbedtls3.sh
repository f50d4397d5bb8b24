#!/usr/bin/env bash
# Builds mbedtls 3.6 with TLS 1.3 from Debian 13 (trixie)'s own source package,
# statically and position-independent, for x86_64 or for 32-bit x86 (gcc -m32).
# The configuration is Debian's (the options its rules file switches on) with
# TLS 1.3 on; programs and tests are left out.
#
#   scripts/build-mbedtls3.sh x86_64|i386 [deps folder]
#
# The deps folder defaults to QUENOR_DEPS_DIR, else ~/.cache/quenor/mbedtls3. The
# prefix is named after the architecture, the source version, the compiler and
# this script, so a kept folder stays valid until one of them changes; an
# existing complete prefix is reused as it is, without touching the network.
# Progress goes to standard error, the prefix path is the last line on standard
# output. Pass it to CMake as -DQUENOR_MBEDTLS_PREFIX=<prefix>.
#
# The trixie sources are read through an apt configuration of our own inside the
# deps folder (its own source list, package lists and cache): the system's apt
# sources stay as they are, so nothing else on the machine sees trixie, and no
# binary package can come from it. Needs no root; needs dpkg-dev for unpacking
# and, for i386, gcc-multilib.
set -euo pipefail

arch=${1:-}
case "$arch" in
  x86_64) arch_flags="" ;;
  # 64-bit file offsets and inode numbers as the android flavour builds with:
  # without them glibc's stat and readdir fail on large inode numbers.
  i386) arch_flags="-m32 -D_FILE_OFFSET_BITS=64" ;;
  *) echo "usage: $0 x86_64|i386 [deps folder]" >&2; exit 2 ;;
esac
deps_dir=${2:-${QUENOR_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quenor/mbedtls3}}
jobs=${QUENOR_JOBS:-$(nproc)}
suite=trixie

say() { echo "build-mbedtls3: $*" >&2; }

# The archive the system's own Debian sources use (not the security one).
debian_archive() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $2 !~ /security/ && $2 ~ /debian/ { print $2; exit }' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    say "no Debian archive in the apt sources of this machine"
    return 1
  fi
  echo "$uri"
}

apt_dir=$deps_dir/apt-$suite
apt_options=(
  -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
)
private_apt_get() { apt-get "${apt_options[@]}" "$@"; }
private_apt_cache() { apt-cache "${apt_options[@]}" "$@"; }

# Source entry and folders of the private apt configuration; its package lists
# are fetched only when they are missing or lack mbedtls (first run, or a new
# point release replaced the version they name).
prepare_apt() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local entry
  entry=$(printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$(debian_archive)" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg)
  if [ "$(cat "$apt_dir/sources.list.d/$suite-src.sources" 2>/dev/null)" != "$entry" ]; then
    echo "$entry" >"$apt_dir/sources.list.d/$suite-src.sources"
  fi
  # As root apt downloads as its _apt user, which must be able to write there.
  if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  fi
}

update_lists() {
  say "reading the $suite source lists"
  private_apt_get update -qq 2>&1 | grep -v '^W: ' >&2 || true
}

newest_version() {
  { private_apt_cache showsrc mbedtls 2>/dev/null || true; } | sed -n 's/^Version: //p' | sort -V | tail -n1
}

prepare_apt
version=$(newest_version)
if [ -z "$version" ]; then
  update_lists
  version=$(newest_version)
fi
case "$version" in
  3.6.*) ;;
  *) say "no mbedtls 3.6 source in $suite (found '${version:-nothing}')"; exit 1 ;;
esac

compiler=$(dpkg-query -W -f='${Version}' "gcc-$(gcc -dumpversion)" 2>/dev/null || gcc -dumpfullversion)
recipe=$(sha256sum <"$0" | cut -c1-12)
inputs="arch=$arch mbedtls=$version gcc=$compiler recipe=$recipe"
say "$inputs"
key=$(echo "$inputs" | sha256sum | cut -c1-16)
prefix=$deps_dir/mbedtls-$arch-$key

if [ -f "$prefix/.complete" ]; then
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quenor-mbedtls3.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt drops to its _apt user for downloads, which cannot write into a private
# temporary folder; the folder is thrown away afterwards anyway.
chmod 755 "$work"

fetch_source() {
  (cd "$work" && private_apt_get source -qq "mbedtls=$version" >/dev/null 2>"$work/fetch.log")
}
say "fetching mbedtls $version"
if ! fetch_source; then
  # The lists we kept may name a version the archive has replaced since.
  update_lists
  version=$(newest_version)
  say "retrying with mbedtls $version"
  fetch_source || { cat "$work/fetch.log" >&2; exit 1; }
fi
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'mbedtls-*' | head -n1)

say "configuring"
sed -n 's/^[[:space:]]*scripts\/config\.py set \([A-Z0-9_]*\)[[:space:]]*$/\1/p' "$src/debian/rules" | while read -r option; do
  (cd "$src" && python3 scripts/config.py set "$option")
done
# Upstream's default since 3.6, set here so that neither a change of Debian's
# rules nor of the default can silently drop it.
(cd "$src" && python3 scripts/config.py set MBEDTLS_SSL_PROTO_TLS1_3)
for option in MBEDTLS_SSL_PROTO_TLS1_2 MBEDTLS_SSL_PROTO_TLS1_3 MBEDTLS_THREADING_PTHREAD; do
  (cd "$src" && python3 scripts/config.py get "$option" >/dev/null) || { say "$option is off"; exit 1; }
done

say "building for $arch"
rm -rf "$prefix"
build=$work/build
cmake -S "$src" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$arch_flags" -DCMAKE_EXE_LINKER_FLAGS="$arch_flags" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
  -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
  -DINSTALL_MBEDTLS_HEADERS=ON >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" >>"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log" >&2; exit 1; }
cmake --install "$build" >>"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }

echo "arch=$arch mbedtls=$version gcc=$compiler" >"$prefix/.complete"
say "done: $prefix"
echo "$prefix"
