#!/usr/bin/env bash
# Adds the test packages and the test build to what scripts/setup.sh installs
# and builds (the same build/ folder), then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
# The real ComfyUI server beside the repository, which the real-server tests
# start, runs on these Debian packages.
if [ -f ../shared/comfyui-server/start.sh ]; then
  comfyui_packages=(python3 python3-torch python3-torchvision python3-torchaudio python3-av python3-aiohttp
                    python3-numpy python3-pil python3-yaml python3-scipy python3-tqdm python3-psutil
                    python3-sentencepiece python3-regex python3-packaging python3-sqlalchemy python3-alembic curl)
  comfyui_missing=()
  for p in "${comfyui_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || comfyui_missing+=("$p")
  done
  if [ ${#comfyui_missing[@]} -gt 0 ]; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${comfyui_missing[@]}"
  fi
fi
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j "$(nproc)"
