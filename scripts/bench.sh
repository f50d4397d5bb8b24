#!/usr/bin/env bash
# Runs every benchmark of a build made with -DQUENOR_BENCH=ON, each program
# twice: with log flags 0 and with the default flags (every diagnostic bit on,
# the traffic dump written to a log file). The figures go to the console and to
# <build>/bench-results/.
#   bash scripts/bench.sh [build dir]   (default build-bench)
# QUENOR_BENCH_REPETITIONS (default 5): repetitions of the round-trip benchmarks;
# QUENOR_BENCH_RECEIPTS (default 10000): receipts of the resident-size run;
# QUENOR_BENCH_CPUS="<client>,<device>" (for example "3,2"): the rounds of the
# protocol benchmark run their clients on the first processor and the
# simulators on the second (see bench/protocol/bench_protocol.cpp).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
results="$build/bench-results"
repetitions=${QUENOR_BENCH_REPETITIONS:-5}
receipts=${QUENOR_BENCH_RECEIPTS:-10000}
mkdir -p "$results"

# name, flags ("0" or "default"), program, arguments...
run() {
  local name=$1 flags=$2; shift 2
  local out="$results/$name-flags-$flags.txt"
  echo "--- $name, log flags $flags"
  if [ "$flags" = default ]; then
    env -u QUENOR_LOG_FLAGS QUENOR_LOG_PATH="$results/$name-flags-$flags.log" "$@" | tee "$out"
  else
    QUENOR_LOG_FLAGS="$flags" QUENOR_LOG_PATH="$results/$name-flags-$flags.log" "$@" | tee "$out"
  fi
  # The log rotates into <name>.1.log and so on.
  rm -f "$results/$name-flags-$flags".log "$results/$name-flags-$flags".*.log
}

for flags in 0 default; do
  # The driver against bare socket clients exchanging the same bytes (a
  # blocking one and a greedy one), then the three in alternating rounds,
  # which report the ratios and the driver's allocations per command.
  run protocol "$flags" "$build/bench/protocol/bench_protocol" --benchmark_filter='Driver|RawSocket|GreedySocket' \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true
  run protocol-rounds "$flags" "$build/bench/protocol/bench_protocol" --benchmark_filter=Rounds
  # Whole receipts of 1, 10 and 100 positions: time, CPU and allocations.
  run receipt "$flags" "$build/bench/receipt/receipt_bench"
  # ProcessCheck with 1, 10 and 100 positions through the add-in (host harness).
  run addin "$flags" "$build/bench/addin/addin_bench"
  # Resident size over many receipts of 10 positions, against a kkt-sim process.
  run receipt-run "$flags" "$build/bench/receipt/receipt-run" --receipts "$receipts" --positions 10 --every 1000
  # The simulator's pseudo-terminal paced at 115200 baud: a receipt's time
  # against the wire time of its bytes, and a bare client's replay of them.
  run paced-serial "$flags" "$build/bench/serial/paced_serial_bench"
done
# The smaller benchmarks of single parts (no log involved).
for program in io_streams/io_streams_bench tlv/tlv_bench xml/xml_documents_bench; do
  if [ -x "$build/bench/$program" ]; then
    echo "--- $(basename "$program")"
    "$build/bench/$program" | tee "$results/$(basename "$program").txt"
  fi
done
