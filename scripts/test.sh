#!/usr/bin/env bash
# Adds the test packages and the test build to what scripts/setup.sh installs
# and builds (the same build/ folder), then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j "$(nproc)"
