#!/usr/bin/env bash
# Pictures of each tool after a finished job (the line saying what was made,
# with Open and Show in folder), of the question asked when the window is
# closed during a job, and of failed ffmpeg runs, at 1280 x 900. Runs the
# real window on a virtual display with a clean application root.
#
#   scripts/jobs_screenshots.sh [OUT_DIR]    (default screenshots/)
#
# Needs a build with build/qmr_jobs_snapshot, xvfb and ffmpeg.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-screenshots}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export QMR_APP_ROOT="$root"
mkdir -p "$root/QMR resources"
cp -r "build/QMR resources/assets" "$root/QMR resources/"
xvfb-run -a -s "-screen 0 1600x1000x24" build/qmr_jobs_snapshot "$out"
