#!/usr/bin/env bash
# A long fuzzing campaign, outside CI: every libFuzzer target (or the ones
# named) runs until it has made QUENOR_FUZZ_RUNS executions (default 10
# million) or QUENOR_FUZZ_SECONDS have passed (default 3600), whichever comes
# first, QUENOR_FUZZ_PARALLEL targets at a time (default 2), under nice.
#
#   bash scripts/fuzz-campaign.sh                       # every target
#   bash scripts/fuzz-campaign.sh component_call_fuzz   # one target
#
# The growing corpus of each target is kept in build-fuzz/campaign/<target>
# (seeded from fuzz/corpus/<target>), its log in build-fuzz/campaign/<target>.log
# and anything that crashes, leaks or times out in
# build-fuzz/campaign/artifacts/. At the end a table gives each target's
# executions, time, speed, coverage and findings. A finding goes into
# fuzz/corpus/<target>/ once it is fixed, where every later run replays it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runs=${QUENOR_FUZZ_RUNS:-10000000}
seconds=${QUENOR_FUZZ_SECONDS:-3600}
parallel=${QUENOR_FUZZ_PARALLEL:-2}
build=${QUENOR_FUZZ_BUILD:-build-fuzz}
out="$build/campaign"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENOR_FUZZ=ON -DQUENOR_TESTS=OFF >/dev/null
nice -n 19 cmake --build "$build" -j "${QUENOR_JOBS:-3}"

mapfile -t all < <(find "$build/fuzz" -type f -name '*_fuzz' -perm -u+x | sort)
targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    found=""
    for t in "${all[@]}"; do [ "$(basename "$t")" = "$name" ] && found=$t; done
    [ -n "$found" ] || { echo "no fuzz target $name" >&2; exit 2; }
    targets+=("$found")
  done
else
  targets=("${all[@]}")
fi
mkdir -p "$out/artifacts"

run_one() { # target path
  local t=$1 name corpus seeds
  name=$(basename "$t")
  corpus="$out/$name"
  mkdir -p "$corpus"
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] || seeds=""
  local started=$SECONDS
  # -timeout: one input that takes this long is a finding (a call that hangs).
  nice -n 19 "$t" -runs="$runs" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" "$corpus" $seeds >"$out/$name.log" 2>&1 \
    && echo "$name: done" || echo "$name: stopped with a finding (see $out/$name.log)"
  echo $((SECONDS - started)) >"$out/$name.seconds"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "$(date +%H:%M:%S) fuzzing $(basename "$t")"
  run_one "$t" &
done
wait

printf '\n| target | executions | seconds | exec/s | coverage | corpus | findings |\n|---|---|---|---|---|---|---|\n'
for t in "${targets[@]}"; do
  name=$(basename "$t")
  log="$out/$name.log"
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | tail -n1 | grep -oE '[0-9]+$' || echo "?")
  speed=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$log" | tail -n1 | grep -oE '[0-9]+$' || echo "?")
  secs=$(cat "$out/$name.seconds" 2>/dev/null || echo "?")
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n1 | grep -oE '[0-9]+$' || echo "?")
  files=$(find "$out/$name" -type f | wc -l)
  findings=$(find "$out/artifacts" -name "$name-*" -type f | wc -l)
  echo "| $name | $execs | $secs | $speed | $cov | $files | $findings |"
done
