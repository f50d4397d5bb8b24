#!/usr/bin/env bash
# Builds the driver and runs the demonstration: the driver against the device
# simulator on 127.0.0.1, over both wire protocols.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENOR_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target quenor-demo
QUENOR_LOG_PATH=${QUENOR_LOG_PATH:-build-demo/demo.log} ./build-demo/demo/quenor-demo "$@"
