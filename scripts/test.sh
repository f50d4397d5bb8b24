#!/usr/bin/env bash
# Builds every flavour and runs every test:
#   host build (-Werror) + CTest, AddressSanitizer/UBSan build (clang) + CTest,
#   android flavour (32-bit x86 with our platform stand-ins, run under qemu-i386) + CTest,
#   libFuzzer targets for a bounded time each, windows flavour under Wine.
# The sanitizer build also carries libFuzzer's instrumentation and the fuzz
# targets, so the libraries are compiled once for the tests and the fuzzers.
# Stages can be picked with QUENOR_STAGES="host asan android fuzz windows".
# The stage "bench" (benchmarks, scripts/bench.sh) is not among the defaults.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${QUENOR_JOBS:-$(nproc)}
stages=${QUENOR_STAGES:-host asan android fuzz windows}
fuzz_seconds=${QUENOR_FUZZ_SECONDS:-10}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# The tests' precompiled headers are cacheable only with these (no source uses
# the time macros).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
export CTEST_OUTPUT_ON_FAILURE=1

stage() { printf '\n=== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }

# Wall time of every stage, printed as each ends and again at the end.
stage_times=""
stage_timed() { # name, seconds
  echo "stage $1 took $2 s"
  stage_times+="$(printf '  %-8s %5d s' "$1" "$2")"$'\n'
}
run_start=$SECONDS

# A stage's tests run while the next stage builds: most of their time is spent
# waiting on the simulated device's time-outs, and the build keeps the cores
# busy meanwhile. The overlapping build runs under nice, so the tests keep the
# CPU they ask for. A test stage's output is printed whole when it ends.
pending_pid=""
pending_name=""
pending_log=""
pending_start=0
nice_build=""

# Debug information is line tables only: enough for a sanitizer's or a
# debugger's stack with files and lines, in about three quarters of the build
# time that full debug information takes.
line_tables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

build_dir() { # name, extra cmake args...
  local dir="build-ci-$1" t; shift
  t=$SECONDS
  $nice_build cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENOR_WERROR=ON "${line_tables[@]}" \
    "$@" >/dev/null
  $nice_build cmake --build "$dir" -j "$jobs"
  echo "build took $((SECONDS - t)) s"
}

# The test commands run where errexit does not apply (in the background, under
# ||), so they return their status themselves.
run_tests() { # name
  local dir="build-ci-$1" t=$SECONDS rc=0
  rm -f "$dir/Testing/Temporary/LastTest.log"
  ctest --test-dir "$dir" -j "$jobs" --timeout 300 | tee "$dir/ctest.log" || rc=$?
  echo "tests took $((SECONDS - t)) s"
  return "$rc"
}

run_sanitized_tests() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests asan
}

# Runs a stage's test command in the background; finish_tests waits for it.
start_tests() { # stage name, stage start, command...
  pending_name=$1
  pending_start=$2
  shift 2
  pending_log=$(mktemp "${TMPDIR:-/tmp}/quenor-stage.XXXXXX")
  (
    rc=0
    "$@" || rc=$?
    echo "$SECONDS" >"$pending_log.end"
    exit "$rc"
  ) >"$pending_log" 2>&1 &
  pending_pid=$!
  nice_build="nice -n 10"
}

# A failed build leaves the running tests to end (each is bounded) and shows
# their output too. A failed run ends with why each failed test failed, so that
# the reasons are in the last lines of a long log.
tested_dirs=()
show_pending_on_exit() {
  local rc=$?
  if [ -n "$pending_pid" ]; then
    wait "$pending_pid" || true
    printf '\n--- %s tests\n' "$pending_name"
    cat "$pending_log"
    rm -f "$pending_log" "$pending_log.end"
  fi
  if [ "$rc" -ne 0 ] && [ "${#tested_dirs[@]}" -gt 0 ]; then
    stage "failed tests"
    bash scripts/failed-tests.sh "${tested_dirs[@]}"
  fi
}
trap show_pending_on_exit EXIT

finish_tests() {
  [ -n "$pending_pid" ] || return 0
  local rc=0
  wait "$pending_pid" || rc=$?
  printf '\n--- %s tests\n' "$pending_name"
  cat "$pending_log"
  local ended
  ended=$(cat "$pending_log.end" 2>/dev/null || echo "$SECONDS")
  rm -f "$pending_log" "$pending_log.end"
  pending_pid=""
  nice_build=""
  case "$pending_name" in
    host | asan) count_results "build-ci-$pending_name/ctest.log" ;;
    android) count_results build-ci-android-x86/ctest.log ;;
  esac
  stage_timed "$pending_name" $((ended - pending_start))
  if [ "$rc" -ne 0 ]; then
    echo "stage $pending_name failed" >&2
    exit "$rc"
  fi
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

# The sanitizer build: AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer's instrumentation, with clang, holding the tests and the fuzz
# targets. The libraries are built with -O1, at which the fuzzers run several
# times faster than unoptimised; the tests' own code stays at -O0.
sanitized_built=""
build_sanitized() {
  # Configured and built once: the sanitizer stage's tests may be running from
  # the tree (CTest reads the files that configuring writes).
  [ -z "$sanitized_built" ] || return 0
  sanitized_built=1
  CC=clang CXX=clang++ build_dir asan -DQUENOR_FLAVOUR=host -DQUENOR_SANITIZE=ON -DQUENOR_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
}

# Any sanitizer report is a finding, whatever the exit code says.
sanitizer_report='runtime error|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer|deadly signal'

run_fuzzers() {
  local t name corpus seeds log rc
  mapfile -t targets < <(find build-ci-asan/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
  [ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets in build-ci-asan/fuzz"; return 1; }
  mkdir -p build-ci-asan/fuzz-artifacts
  for t in "${targets[@]}"; do
    name=$(basename "$t")
    corpus="build-ci-asan/corpus/$name"
    log="build-ci-asan/fuzz-artifacts/$name.log"
    mkdir -p "$corpus"
    seeds="fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=""
    echo "fuzzing $name"
    rc=0
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 "$t" -max_total_time="$fuzz_seconds" \
      -print_final_stats=0 -artifact_prefix="build-ci-asan/fuzz-artifacts/$name-" "$corpus" $seeds >"$log" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ] || grep -Eq "$sanitizer_report" "$log"; then
      tail -n 80 "$log"
      echo "$name stopped with a finding (exit code $rc); its input is in build-ci-asan/fuzz-artifacts"
      return $((rc == 0 ? 1 : rc))
    fi
    tail -n 2 "$log"
  done
  echo "${#targets[@]} fuzz targets ran without a finding"
}

for s in $stages; do
  stage_start=$SECONDS
  case "$s" in
    host)
      stage "host flavour"
      build_dir host -DQUENOR_FLAVOUR=host
      finish_tests
      tested_dirs+=(build-ci-host)
      start_tests host "$stage_start" run_tests host
      ;;
    asan)
      stage "host flavour with AddressSanitizer and UndefinedBehaviorSanitizer"
      build_sanitized
      finish_tests
      tested_dirs+=(build-ci-asan)
      start_tests asan "$stage_start" run_sanitized_tests
      ;;
    android)
      stage "android flavour, 32-bit x86 under qemu-i386"
      # mbedtls 3.6 with TLS 1.3, built once and kept in ~/.cache/quenor/mbedtls3.
      t=$SECONDS
      mbedtls_prefix=$($nice_build bash scripts/build-mbedtls3.sh i386 | tail -n1)
      echo "mbedtls 3.6 took $((SECONDS - t)) s"
      build_dir android-x86 -DQUENOR_FLAVOUR=android -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-android-x86.cmake -DQUENOR_MBEDTLS_PREFIX="$mbedtls_prefix"
      finish_tests
      tested_dirs+=(build-ci-android-x86)
      start_tests android "$stage_start" run_tests android-x86
      ;;
    fuzz)
      stage "fuzz targets, ${fuzz_seconds}s each"
      # Built with the sanitizer stage's tests: nothing left to do unless that
      # stage was not run.
      build_sanitized
      finish_tests
      start_tests fuzz "$stage_start" run_fuzzers
      ;;
    windows)
      stage "windows flavour under Wine"
      # Built while the fuzzers run; the tests under Wine run alone.
      $nice_build bash scripts/ci-windows.sh build
      finish_tests
      tested_dirs+=("${QUENOR_WINDOWS_BUILD:-build-ci-windows}")
      bash scripts/ci-windows.sh test
      count_results build-ci-windows/ctest.log
      stage_timed "$s" $((SECONDS - stage_start))
      ;;
    bench)
      stage "benchmarks (not part of CI)"
      finish_tests
      cmake -S . -B build-ci-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENOR_WERROR=ON \
        -DQUENOR_BENCH=ON -DQUENOR_TESTS=OFF >/dev/null
      cmake --build build-ci-bench -j "$jobs"
      bash scripts/bench.sh build-ci-bench
      stage_timed "$s" $((SECONDS - stage_start))
      ;;
    *) echo "unknown stage $s" >&2; exit 2 ;;
  esac
done
finish_tests
stage "done"
printf 'stage wall times (a stage'"'"'s tests overlap the next stage'"'"'s build):\n%s  %-8s %5d s\n' \
  "$stage_times" all $((SECONDS - run_start))
echo "all stages: $passed_all passed, $failed_all failed"
