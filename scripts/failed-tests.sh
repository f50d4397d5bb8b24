#!/usr/bin/env bash
# Prints, for every test that failed in the last CTest run of each build folder
# given, its name and the lines of its output that say why (GoogleTest's
# failures, sanitizer reports, time-outs), at most 40 lines a test. The test
# script calls it when a run fails, so the reasons are the last thing printed.
#
#   scripts/failed-tests.sh build-ci-host [build-ci-asan ...]
set -uo pipefail

for dir in "$@"; do
  log="$dir/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || continue
  awk -v dir="$dir" '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); n = 0; inout = 0; next }
    /^Output:$/ { inout = 1; getline; next }
    /^<end of output>$/ { inout = 0; next }
    inout { out[++n] = $0; next }
    /^Test time = / { took = $0; sub(/^Test time = +/, "", took); next }
    /^Test Failed|^Test Not Run/ {
      printf "\n--- %s: %s (%s after %s)\n", dir, name, $0, took
      shown = 0; after = 0
      for (i = 1; i <= n && shown < 40; i++) {
        if (out[i] ~ /Failure|FAILED|Sanitizer|SUMMARY|[Ee]rror|Timeout|Assertion|terminate/) {
          after = 5
        }
        if (after > 0) { print out[i]; shown++; after-- }
      }
      if (shown == 0) {
        for (i = (n > 20 ? n - 19 : 1); i <= n; i++) print out[i]
      }
      n = 0
    }
  ' "$log"
done
