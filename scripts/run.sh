#!/usr/bin/env bash
# Sets everything up, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
VELNOR_TESTING=OFF VELNOR_BUILD_DIR=build-release bash scripts/build.sh
exec build-release/velnor "$@"
