#!/usr/bin/env bash
# The Debian package as a user gets it: builds it from build/, checks what it
# holds, installs it with apt, runs `--version`, `commands schema`, one
# `image_effect apply` and the window (on a virtual display) as an ordinary
# user, then removes it and checks that nothing is left behind. Needs root
# and a build made by scripts/setup.sh; CI runs it after the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test.sh installs a package: run it as root" >&2
  exit 2
fi

fail() {
  echo "PACKAGE TEST FAILED: $*" >&2
  exit 1
}

tester=qmr-tester
home=""
window=""
cleanup() {
  if [ -n "$window" ]; then kill -TERM -- "-$window" 2>/dev/null || true; fi
  if dpkg-query -W -f='${Status}' quillmore 2>/dev/null | grep -q "install ok installed"; then
    apt-get remove -y -q quillmore >/dev/null || true
  fi
  if [ -n "$home" ]; then rm -rf "$home"; fi
}
trap cleanup EXIT

# The package.
cmake --build build --target quillmore_program
rm -rf build/package
(cd build && cpack -G DEB >/dev/null)
debs=(build/package/quillmore_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no quillmore_<version>_amd64.deb in build/package"
deb="$PWD/${debs[0]}"
echo "Package: ${debs[0]}, $(du -k "$deb" | cut -f1) kB"
dpkg-deb -I "$deb"

contents=$(dpkg-deb -c "$deb")
for expected in \
  "./usr/bin/quillmore -> ../lib/quillmore/quillmore" \
  "./usr/lib/quillmore/quillmore" \
  "./usr/lib/quillmore/libquillmore_core.so" \
  "./usr/lib/quillmore/libquillmore_engines.so" \
  "./usr/lib/quillmore/libquillmore_ui.so" \
  "./usr/lib/quillmore/libquillmore_webview.so" \
  "./usr/share/applications/quillmore.desktop" \
  "./usr/share/icons/hicolor/scalable/apps/quillmore.svg" \
  "./usr/share/icons/hicolor/48x48/apps/quillmore.png" \
  "./usr/share/icons/hicolor/256x256/apps/quillmore.png" \
  "./usr/share/quillmore/assets/splash/quillmore-splash.png" \
  "./usr/share/quillmore/assets/icons/25px/play.png" \
  "./usr/share/quillmore/assets/overlays/larkmoor.png" \
  "./usr/share/quillmore/assets/openpose_3d/index.html"; do
  grep -qF -- " $expected" <<<"$contents" || fail "the package lacks $expected"
done
echo "Files: $(grep -vc '/$' <<<"$contents") in the package"

depends=$(dpkg-deb -f "$deb" Depends)
for needed in ffmpeg libqt6widgets6 libqt6webenginewidgets6 libopencv-core libopencv-imgproc libspng0 \
  libdeflate0 libgif7 libspdlog; do
  grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
if grep -Eq -- '-dev\b|gtest|benchmark|chromium|clang|hyperfine|pngcheck|python3' <<<"$depends"; then
  fail "Depends names a build or test package: $depends"
fi

# The program and its libraries find each other through RUNPATH $ORIGIN.
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
for binary in "$unpacked"/usr/lib/quillmore/*; do
  readelf -d "$binary" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "$(basename "$binary") has no RUNPATH \$ORIGIN"
done
rm -rf "$unpacked"

# Installed with apt, run by an ordinary user.
apt-get install -y -q "$deb"
if ! id -u "$tester" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$tester"
fi
home=$(mktemp -d /tmp/qmr-package-home.XXXXXX)
chown "$tester:" "$home"
as_tester() {
  (cd "$home" && runuser -u "$tester" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@")
}

version=$(as_tester quillmore --version)
[ "$version" = "Quillmore $(dpkg-deb -f "$deb" Version)" ] || fail "quillmore --version said: $version"
as_tester quillmore commands schema >"$home/schema.json" || fail "commands schema failed"
python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["success"] is True' "$home/schema.json" ||
  fail "commands schema gave no success"
as_tester ffmpeg -v error -f lavfi -i testsrc=size=96x64 -frames:v 1 "$home/picture.png"
as_tester quillmore image_effect apply --input-path "$home/picture.png" --output-path "$home/graded.png" \
  >"$home/apply.json" || fail "image_effect apply failed: $(cat "$home/apply.json")"
[ -s "$home/graded.png" ] || fail "image_effect apply wrote no picture"

data="$home/.local/share/Quillmore"
logs="$data/QMR resources/logs"
ls "$logs"/quillmore_*.log >/dev/null 2>&1 || fail "no run log in $logs"
[ -L "$data/QMR resources/assets/overlays/larkmoor.png" ] || fail "the built-in brand picture is not linked"

# The window, until its run log says it is shown.
setsid runuser -u "$tester" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  xvfb-run -a -s "-screen 0 1400x1000x24" quillmore >"$home/window.out" 2>&1 &
window=$!
shown=0
for _ in $(seq 1 120); do
  if grep -qs "main window shown" "$logs"/quillmore_*.log; then
    shown=1
    break
  fi
  kill -0 "$window" 2>/dev/null || break
  sleep 0.5
done
kill -TERM -- "-$window" 2>/dev/null || true
wait "$window" 2>/dev/null || true
window=""
[ "$shown" = 1 ] || fail "the window did not show within a minute: $(tail -n 20 "$home/window.out")"

# Nothing written into the install; nothing left after removal.
written=$(comm -13 <(dpkg -L quillmore | sort) <(find /usr/lib/quillmore /usr/share/quillmore | sort))
[ -z "$written" ] || fail "the program wrote into its install: $written"
apt-get remove -y -q quillmore
for path in /usr/lib/quillmore /usr/share/quillmore /usr/bin/quillmore; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after removal"; fi
done
echo "Package test passed: installed, ran headless and windowed as $tester, removed cleanly"
