#!/usr/bin/env bash
# Builds every flavour and runs every test:
#   host build (-Werror) + CTest, AddressSanitizer/UBSan build + CTest,
#   android flavour (32-bit x86 with our platform stand-ins, run under qemu-i386) + CTest,
#   libFuzzer targets for a bounded time each, windows flavour under Wine.
# Stages can be picked with QUENOR_STAGES="host asan android fuzz windows".
# The stage "bench" (benchmarks, scripts/bench.sh) is not among the defaults.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${QUENOR_JOBS:-$(nproc)}
stages=${QUENOR_STAGES:-host asan android fuzz windows}
fuzz_seconds=${QUENOR_FUZZ_SECONDS:-10}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CTEST_OUTPUT_ON_FAILURE=1

stage() { printf '\n=== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }

# Wall time of every stage, printed as each ends and again at the end.
stage_times=""
stage_timed() { # name, seconds
  echo "stage $1 took $2 s"
  stage_times+="$(printf '  %-8s %5d s' "$1" "$2")"$'\n'
}
run_start=$SECONDS

configure_and_test() { # name, extra cmake args...
  local dir="build-ci-$1" t; shift
  t=$SECONDS
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENOR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "build took $((SECONDS - t)) s"
  t=$SECONDS
  ctest --test-dir "$dir" -j "$jobs" --timeout 300 | tee "$dir/ctest.log"
  echo "tests took $((SECONDS - t)) s"
  count_results "$dir/ctest.log"
}

# Adds the CTest summary of a log to the totals.
count_results() {
  local line failed total
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1)
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed_all=$((passed_all + total - failed))
  failed_all=$((failed_all + failed))
}
passed_all=0
failed_all=0

for s in $stages; do
  stage_start=$SECONDS
  case "$s" in
    host)
      stage "host flavour"
      configure_and_test host -DQUENOR_FLAVOUR=host
      ;;
    asan)
      stage "host flavour with AddressSanitizer and UndefinedBehaviorSanitizer"
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        configure_and_test asan -DQUENOR_FLAVOUR=host -DQUENOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
      ;;
    android)
      stage "android flavour, 32-bit x86 under qemu-i386"
      # mbedtls 3.6 with TLS 1.3, built once and kept in ~/.cache/quenor/mbedtls3.
      t=$SECONDS
      mbedtls_prefix=$(bash scripts/build-mbedtls3.sh i386 | tail -n1)
      echo "mbedtls 3.6 took $((SECONDS - t)) s"
      configure_and_test android-x86 -DQUENOR_FLAVOUR=android -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-android-x86.cmake -DQUENOR_MBEDTLS_PREFIX="$mbedtls_prefix"
      ;;
    fuzz)
      stage "fuzz targets, ${fuzz_seconds}s each"
      CC=clang CXX=clang++ cmake -S . -B build-ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUENOR_FUZZ=ON -DQUENOR_TESTS=OFF >/dev/null
      cmake --build build-ci-fuzz -j "$jobs"
      mapfile -t targets < <(find build-ci-fuzz/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
      for t in "${targets[@]}"; do
        corpus="build-ci-fuzz/corpus/$(basename "$t")"
        mkdir -p "$corpus"
        seeds="fuzz/corpus/$(basename "$t")"
        [ -d "$seeds" ] || seeds=""
        echo "fuzzing $(basename "$t")"
        "$t" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" $seeds 2>&1 | tail -n 2
      done
      echo "${#targets[@]} fuzz targets ran without a finding"
      ;;
    windows)
      stage "windows flavour under Wine"
      bash scripts/ci-windows.sh
      count_results build-ci-windows/ctest.log
      ;;
    bench)
      stage "benchmarks (not part of CI)"
      cmake -S . -B build-ci-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENOR_WERROR=ON \
        -DQUENOR_BENCH=ON -DQUENOR_TESTS=OFF >/dev/null
      cmake --build build-ci-bench -j "$jobs"
      bash scripts/bench.sh build-ci-bench
      ;;
    *) echo "unknown stage $s" >&2; exit 2 ;;
  esac
  stage_timed "$s" $((SECONDS - stage_start))
done
stage "done"
printf 'stage wall times:\n%s  %-8s %5d s\n' "$stage_times" all $((SECONDS - run_start))
echo "all stages: $passed_all passed, $failed_all failed"
