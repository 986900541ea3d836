#!/usr/bin/env bash
# Large real pictures through the headless `image_effect apply` with all eight
# effects (bloom 100): wall time, processor time (user and system, which
# depends less on what else the machine runs) and peak memory (maximum
# resident set size) of the whole command, reading and writing included.
# Pictures are made with ffmpeg's test pattern, which has detail everywhere
# like a photo. The picture at the limit is written out as JPEG, which keeps
# its run to minutes rather than the PNG encoder's quarter of an hour.
#
#   bench/large_images.sh            8000 x 6000 JPEG and 8000 x 8000 PNG
#   LARGEST=1 bench/large_images.sh  also 16384 x 16384 RGBA PNG (the limit)
#   RUNS=5 bench/large_images.sh     more runs per picture (median reported)
set -euo pipefail
cd "$(dirname "$0")/.."
program="${QUILLMORE:-build/quillmore}"
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QMR_APP_ROOT="$work/root"

make_picture() {  # name width height pixel-format
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=$2x$3:rate=1" -frames:v 1 -pix_fmt "$4" \
        -q:v 3 "$work/$1"
}

# ffmpeg refuses frames of 2^28 pixels and more, so the picture at the limit
# is written here: an RGBA PNG with a pattern that changes along both axes.
make_rgba_png() {  # name side
    python3 - "$work/$1" "$2" <<'PY'
import struct, sys, zlib
path, side = sys.argv[1], int(sys.argv[2])
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
base = bytes((x * 7 + (x >> 6) * 13) & 255 for x in range(side * 4))
packer = zlib.compressobj(1)
with open(path, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)))
    for y in range(side):
        shift = (y * 12) % (side * 4)
        row = b"\0" + base[shift:] + base[:shift]
        data = packer.compress(row)
        if data:
            out.write(chunk(b"IDAT", data))
    out.write(chunk(b"IDAT", packer.flush()) + chunk(b"IEND", b""))
PY
}

# shellcheck source=bench/timing.sh
source bench/timing.sh

measure() {  # name [output name]
    local name="$1" output="${2:-out-$1}"
    for ((i = 0; i < runs; i++)); do
        rm -f "$work/$output"
        timed "$program" image_effect apply \
            --input-path "$work/$name" --output-path "$work/$output" \
            --saturation 40 --noise 30 --contrast 5 --brightness 5 --bloom 100 \
            --red 10 --green -10 --blue 20
        if ! grep -q '"success": true' "$work/out.txt"; then
            echo "$name: the command failed:" >&2
            cat "$work/out.txt" >&2
            return 1
        fi
    done
    summarise "$name"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
make_picture photo-8000x6000.jpg 8000 6000 yuvj420p
measure photo-8000x6000.jpg
make_picture square-8000x8000.png 8000 8000 rgb24
measure square-8000x8000.png
if [[ "${LARGEST:-0}" == 1 ]]; then
    make_rgba_png limit-16384x16384.png 16384
    measure limit-16384x16384.png out-limit.jpg
fi
