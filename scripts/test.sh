#!/usr/bin/env bash
# Sets everything up, builds and runs every test suite; CTest's summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
VELNOR_TESTING=ON bash scripts/build.sh
source scripts/node-path.sh
cd "${VELNOR_BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" "$@"
