#!/usr/bin/env bash
# Large real pictures through the headless `image_effect apply` with all eight
# effects (bloom 100): wall time and peak memory (maximum resident set size)
# of the whole command, reading and writing included. Pictures are made with
# ffmpeg's test pattern, which has detail everywhere like a photo.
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

measure() {  # name
    local name="$1" times=() peaks=()
    for ((i = 0; i < runs; i++)); do
        rm -f "$work/out-$name"
        /usr/bin/time -f '%e %M' -o "$work/time.txt" "$program" image_effect apply \
            --input-path "$work/$name" --output-path "$work/out-$name" \
            --saturation 40 --noise 30 --contrast 5 --brightness 5 --bloom 100 \
            --red 10 --green -10 --blue 20 >"$work/result.json"
        if ! grep -q '"success": true' "$work/result.json"; then
            echo "$name: the command failed:" >&2
            cat "$work/result.json" >&2
            return 1
        fi
        read -r seconds kilobytes <"$work/time.txt"
        times+=("$seconds")
        peaks+=("$kilobytes")
    done
    python3 - "$name" "${times[*]}" "${peaks[*]}" <<'PY'
import statistics, sys
name, times, peaks = sys.argv[1], [float(t) for t in sys.argv[2].split()], [int(p) for p in sys.argv[3].split()]
print(f"{name}: {statistics.median(times):.2f} s median of {len(times)} "
      f"(min {min(times):.2f}, max {max(times):.2f}); peak memory {max(peaks) / 1024:.0f} MB")
PY
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
make_picture photo-8000x6000.jpg 8000 6000 yuvj420p
measure photo-8000x6000.jpg
make_picture square-8000x8000.png 8000 8000 rgb24
measure square-8000x8000.png
if [[ "${LARGEST:-0}" == 1 ]]; then
    make_picture limit-16384x16384.png 16384 16384 rgba
    measure limit-16384x16384.png
fi
