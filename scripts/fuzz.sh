#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build-fuzz/ and runs
# each for a while (seconds per target: first argument, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/setup.sh >/dev/null
for package in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""; if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev
    break
  fi
done
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQMR_BUILD_BENCH=OFF -DQMR_BUILD_UI=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
fi
cmake --build build-fuzz --target settings_fuzz cli_fuzz scenario_fuzz engines_fuzz
for target in settings cli scenario engines; do
  work="build-fuzz/corpus-$target"
  mkdir -p "$work"
  "build-fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 "$work" "fuzz/corpus/$target"
done
