#!/usr/bin/env bash
# Sets everything up, builds, installs the desktop entry and icons (scripts/install-desktop.sh) and starts the
# application. What the set-up and the build print goes to standard error, so the application's own first
# line on standard output (the loopback host's address) is the first line there.
set -euo pipefail
cd "$(dirname "$0")/.."
VELNOR_TESTING=OFF VELNOR_BUILD_DIR=build-release bash scripts/build.sh >&2
source scripts/node-path.sh
bash scripts/install-desktop.sh build-release >&2
exec build-release/velnor "$@"
