#!/usr/bin/env bash
# Installs what is missing, configures and builds into build/ (or $VELNOR_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/node-path.sh
BUILD_DIR=${VELNOR_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DVELNOR_TESTING="${VELNOR_TESTING:-ON}" -DNODE_EXECUTABLE="$(command -v node)" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
