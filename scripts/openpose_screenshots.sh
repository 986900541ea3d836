#!/usr/bin/env bash
# Pictures of the 3D OpenPose Kit tab with a posed mannequin, and of the pose,
# depth, normal and edge images it generates, side by side. Runs the real
# window on a virtual display with a clean application root.
#
#   scripts/openpose_screenshots.sh [OUT_DIR]    (default screenshots/)
#
# Needs a build with build/qmr_openpose_shots, xvfb and node (the posed scene
# is made with the editor page's own pose functions).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-screenshots}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export QMR_APP_ROOT="$root"
poses="$root/QMR resources/saved_poses/openpose_3d"
mkdir -p "$poses"
cp -r "build/QMR resources/assets" "$root/QMR resources/"
node --input-type=module -e '
  const { posedScene } = await import(process.cwd() + "/tests/openpose_page/scenes.mjs");
  process.stdout.write(JSON.stringify(posedScene({ width: 384, height: 576 }), null, 2));
' > "$poses/Dancer.json"
# For development machines only, never for users: Chromium's sandbox refuses
# to run as root, and Mesa's software GL is on Chromium's GPU block list.
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --ignore-gpu-blocklist"
xvfb-run -a -s "-screen 0 1600x1000x24" build/qmr_openpose_shots "$out" Dancer
