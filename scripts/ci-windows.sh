#!/usr/bin/env bash
# The windows flavour in CI: builds the MinGW dependencies (or reuses the cached
# prefix), cross-builds everything with warnings as errors, and runs every test
# executable under Wine in a throw-away Wine prefix.
#
#   scripts/ci-windows.sh [build|test]   (default: both, one after the other)
#
# Environment: QUENOR_DEPS_DIR (deps cache, default ~/.cache/quenor/mingw-deps, kept
# between runs on the same machine), QUENOR_WINDOWS_BUILD (build folder, default
# ./build-ci-windows), QUENOR_JOBS (default: number of cores). The CTest summary is
# also written to <build folder>/ctest.log.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QUENOR_WINDOWS_BUILD:-$repo/build-ci-windows}
jobs=${QUENOR_JOBS:-$(nproc)}
export QUENOR_JOBS=$jobs

steps=${1:-build test}
case "$steps" in
  build | test | "build test") ;;
  *) echo "ci-windows: unknown step $steps" >&2; exit 2 ;;
esac

now() { date +%s; }
elapsed() { echo "ci-windows: $1 took $(($(now) - $2)) s"; }

# Debian's wine64 keeps its loader and server out of PATH.
wine_files=$(dpkg -L wine64 libwine 2>/dev/null || dpkg -L wine64)
wine=$(grep '/wine64$' <<<"$wine_files" | head -n1)
wineserver=$(grep -E '/wineserver(64)?$' <<<"$wine_files" | sort -r | head -n1)
if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
  echo "ci-windows: wine64 not installed (scripts/install-deps.sh)" >&2
  exit 1
fi

if [[ "$steps" == *build* ]]; then
  t=$(now)
  prefix=$(bash "$repo/scripts/build-mingw-deps.sh" | tail -n1)
  elapsed "dependencies" "$t"

  t=$(now)
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake" -DQUENOR_FLAVOUR=windows \
    -DQUENOR_MINGW_PREFIX="$prefix" -DQUENOR_WINE="$wine" -DQUENOR_WERROR=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  elapsed "windows build" "$t"
fi
[[ "$steps" == *test* ]] || exit 0

t=$(now)
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quenor-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
# Tests keep no Wine state: no desktop integration, no Gecko or Mono installers.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
socat_pid=""
cleanup() {
  [ -z "$socat_pid" ] || kill "$socat_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
# One server for the whole run, started before anything else uses the prefix: the
# registry's hardware branch lives only as long as the server, and starting one
# per test program costs time.
# Its messages (a list of every object it holds, when it is stopped) go to a
# file beside the build, not into the run's log.
"$wineserver" -p 2>"$build/wineserver.log"
"$wine" wineboot --init >/dev/null 2>&1

# A pseudo-terminal pair as two COM ports, so the serial tests run Windows' serial
# code against a real device. Needs socat; without it those tests skip.
if command -v socat >/dev/null; then
  ptys="$WINEPREFIX/ptys"
  mkdir -p "$ptys"
  socat pty,raw,echo=0,link="$ptys/a" pty,raw,echo=0,link="$ptys/b" 2>/dev/null &
  socat_pid=$!
  for _ in $(seq 50); do
    [ -e "$ptys/a" ] && [ -e "$ptys/b" ] && break
    sleep 0.1
  done
  if [ -e "$ptys/a" ] && [ -e "$ptys/b" ]; then
    ln -sf "$(readlink -f "$ptys/a")" "$WINEPREFIX/dosdevices/com21"
    ln -sf "$(readlink -f "$ptys/b")" "$WINEPREFIX/dosdevices/com22"
    export QUENOR_TEST_COM_PAIR=COM21,COM22
  fi
fi
elapsed "wine prefix" "$t"

t=$(now)
rm -f "$build/Testing/Temporary/LastTest.log"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 | tee "$build/ctest.log"
elapsed "wine tests" "$t"
