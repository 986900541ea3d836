#!/usr/bin/env bash
# Whole image files through `quillmore image_effect apply`, side by side with
# the same pipeline in Pillow and NumPy (bench/effects_pillow.py), in one run:
#
#   - a 4096 x 4096 photo-like PNG with all eight effects (bloom 100), PNG out;
#   - a BMP round trip of the same picture with no effects.
#
# Each figure is the median wall time of RUNS runs (default 3) with the
# processor time and the peak memory (maximum resident set size) of the
# command, reading and writing included. File sizes are printed too: our PNG
# against Pillow's (zlib level 6, as Qt's writer).
#
#   bench/image_files.sh
#   RUNS=5 bench/image_files.sh
set -euo pipefail
cd "$(dirname "$0")/.."
program="${QUILLMORE:-build/quillmore}"
# Debian's Python, which has Pillow and NumPy (python3-pil, python3-numpy).
python=/usr/bin/python3
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QMR_APP_ROOT="$work/root"

# Light and shade, edges, fine texture and sensor grain: a photo as far as
# compression and the effects can tell.
"$python" - "$work/photo.png" "$work/photo.bmp" <<'PY'
import sys
import numpy as np
from PIL import Image
side = 4096
y, x = np.mgrid[0:side, 0:side].astype(np.float32)
light = 120 + 80 * np.sin(x * 0.0021) * np.cos(y * 0.0017) + 30 * np.sin((x + y) * 0.011)
windows = (((x // 300) + (y // 220)) % 3 == 0) * 60.0
texture = 12 * np.sin(x * 0.35 + np.sin(y * 0.05) * 4)
rng = np.random.default_rng(11)
channels = []
for c in range(3):
    value = light * (0.8 + 0.1 * c) + windows + texture + rng.normal(0, 3, (side, side))
    channels.append(np.clip(value, 0, 255).astype(np.uint8))
picture = Image.fromarray(np.dstack(channels), "RGB")
picture.save(sys.argv[1])
picture.save(sys.argv[2])
PY

# shellcheck source=bench/timing.sh
source bench/timing.sh

# name, then the command
measure() {
    local name="$1"
    shift
    for ((i = 0; i < runs; i++)); do
        timed "$@"
    done
    summarise "$name"
}

effects=(--saturation 40 --noise 30 --contrast 5 --brightness 5 --bloom 100 --red 10 --green -10 --blue 20)
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
measure "quillmore, 4096 x 4096 PNG, all eight effects" \
    "$program" image_effect apply --input-path "$work/photo.png" --output-path "$work/ours.png" "${effects[@]}"
grep -q '"success": true' "$work/out.txt" || { cat "$work/out.txt" >&2; exit 1; }
measure "Pillow + NumPy, 4096 x 4096 PNG, all eight effects" \
    "$python" bench/effects_pillow.py file "$work/photo.png" "$work/pillow.png"
measure "quillmore, 4096 x 4096 BMP round trip, no effects" \
    "$program" image_effect apply --input-path "$work/photo.bmp" --output-path "$work/ours.bmp"
measure "Pillow, 4096 x 4096 BMP round trip, no effects" \
    "$python" -c "import sys; from PIL import Image; Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])" \
    "$work/photo.bmp" "$work/pillow.bmp"
cmp -s "$work/photo.bmp" "$work/ours.bmp" && echo "BMP round trip: the same bytes as the input"
ours=$(stat -c %s "$work/ours.png")
pillow=$(stat -c %s "$work/pillow.png")
python3 -c "print(f'PNG size with the effects: ours {$ours / 1e6:.1f} MB, Pillow (zlib 6) {$pillow / 1e6:.1f} MB, ratio {$ours / $pillow:.3f}')"
pngcheck -q "$work/ours.png" && echo "pngcheck: ours.png has no errors"
