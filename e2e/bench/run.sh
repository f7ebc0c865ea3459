#!/usr/bin/env bash
# Builds (testing build) and prints the front end's figures as `name: value` lines.
set -euo pipefail
cd "$(dirname "$0")/../.."
VELNOR_TESTING=ON bash scripts/build.sh >&2
cd e2e
VELNOR_BIN=../build/velnor VELNOR_UI_DIST=../build/ui-dist exec node bench/shell_bench.mjs
