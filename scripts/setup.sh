#!/usr/bin/env bash
# Installs what Quillmore needs from Debian (only what is missing), then
# configures and builds it into build/. Safe to run again at any time.
#
#   bash scripts/setup.sh           the program: what it runs with and what
#                                   builds it; builds only the program
#   bash scripts/setup.sh --tests   also the test and development tools, and
#                                   builds everything (tests, benchmarks)
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

# What the program runs with.
RUNTIME_PACKAGES=(
  ffmpeg qt6-image-formats-plugins qt6-qpa-plugins fontconfig fonts-dejavu-core fonts-liberation2
)
# What builds it.
BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-webengine-dev
  libgl-dev libopencv-core-dev libopencv-imgproc-dev libgif-dev libspng-dev libdeflate-dev
  libcpp-httplib-dev libspdlog-dev nlohmann-json3-dev
)
# What the tests, benchmarks, format check and package test use.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth hyperfine pngcheck python3-pil python3-numpy
  chromium clang-format-14
)

wanted=("${RUNTIME_PACKAGES[@]}" "${BUILD_PACKAGES[@]}")
if [ "$with_tests" = 1 ]; then
  wanted+=("${TEST_PACKAGES[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# Node.js and npm to fetch the editor page's three.js (and its test tools);
# a machine that already has them (from any source) keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The pinned web packages: three.js for the 3D OpenPose editor page, and
# with the tests playwright-core for its tests. Installed again when the lock
# file is newer than the installed tree, or the tests need what is missing.
web=third_party/web
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ] ||
  { [ "$with_tests" = 1 ] && [ ! -d "$web/node_modules/playwright-core" ]; }; then
  if [ "$with_tests" = 1 ]; then
    (cd "$web" && npm ci --no-audit --no-fund)
  else
    (cd "$web" && npm ci --no-audit --no-fund --omit=dev)
  fi
fi

if [ "$with_tests" = 1 ]; then
  # The same build folder, with the tests and benchmarks turned on.
  if [ ! -f build/build.ninja ] || ! grep -q '^QMR_BUILD_TESTS:BOOL=ON' build/CMakeCache.txt ||
    ! grep -q '^QMR_BUILD_BENCH:BOOL=ON' build/CMakeCache.txt; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMR_BUILD_TESTS=ON -DQMR_BUILD_BENCH=ON
  fi
  cmake --build build -j "$(nproc)"
  echo "Built: build/quillmore and the tests"
else
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMR_BUILD_TESTS=OFF -DQMR_BUILD_BENCH=OFF
  fi
  # Only what the program needs, also in a folder configured with the tests.
  cmake --build build -j "$(nproc)" --target quillmore_program
  echo "Built: build/quillmore"
fi
