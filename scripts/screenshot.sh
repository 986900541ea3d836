#!/usr/bin/env bash
# Starts the window under a virtual display with a clean application root and
# saves two screenshots: one while the splash shows, one after it.
#
#   scripts/screenshot.sh [OUT_DIR] [TAB_ID ...]
#
# Each TAB_ID named also gets a picture of the window showing that tab,
# tab-<TAB_ID>.png (made without a display by build/qmr_snapshot). The window
# is also pictured at the sizes of QMR_SNAPSHOT_SIZES (default "1600x1000
# 1100x900"; one below the 1280 px minimum shows the tab bar's fallback) as
# window-<WIDTH>x<HEIGHT>.png.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-screenshots}"
shift || true
mkdir -p "$out"
out="$(cd "$out" && pwd)"
for package in xvfb x11-apps imagemagick; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""; if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends xvfb x11-apps imagemagick
    break
  fi
done
convert=/usr/bin/convert
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export QMR_APP_ROOT="$root"
# The clean root gets the built assets, as a packaged copy would have them.
mkdir -p "$root/QMR resources"
cp -r "build/QMR resources/assets" "$root/QMR resources/"
export convert
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  build/quillmore & pid=$!
  sleep 1.2; xwd -root -silent | "$convert" xwd:- "'"$out"'/window-splash.png"
  sleep 2.5; xwd -root -silent | "$convert" xwd:- "'"$out"'/window.png"
  kill $pid; wait $pid 2>/dev/null || true
'
echo "Saved $out/window-splash.png and $out/window.png"
for size in ${QMR_SNAPSHOT_SIZES:-1600x1000 1100x900}; do
  build/qmr_snapshot settings "$out/window-$size.png" "${size%x*}" "${size#*x}"
  echo "Saved $out/window-$size.png"
done
for tab in "$@"; do
  build/qmr_snapshot "$tab" "$out/tab-$tab.png"
  echo "Saved $out/tab-$tab.png"
done
