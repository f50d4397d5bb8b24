#!/usr/bin/env bash
# The main job: builds the add-in library and the host harness, then runs a
# shop's day through the add-in as 1C:Enterprise would call it, against the
# device simulator on 127.0.0.1 (demo/main_job/main_job.txt). Every step prints
# its result, its output parameters (the XML answers) and the last error; the
# exit status is 0 only when every step succeeded.
#
#   scripts/demo.sh [HARNESS OPTIONS]     e.g. --simulator v2 for wire protocol V2
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENOR_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target tarvelon addin-harness
export QUENOR_LOG_PATH=${QUENOR_LOG_PATH:-build-demo/main_job.log}
status=0
./build-demo/harness/addin-harness --simulator v1 "$@" demo/main_job/main_job.txt || status=$?
echo "log: $QUENOR_LOG_PATH"
exit "$status"
