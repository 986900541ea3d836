#!/usr/bin/env bash
# Time from starting `quillmore` to its "main window shown" step, under a
# virtual display, over several starts with a clean application root each.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${RUNS:-10}"
times=()
for _ in $(seq "$runs"); do
  root="$(mktemp -d)"
  mkdir -p "$root/QMR resources"
  cp -r "build/QMR resources/assets" "$root/QMR resources/"
  ms=$(QMR_APP_ROOT="$root" xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    start=$(date +%s%3N)
    build/quillmore & pid=$!
    log=""
    for _ in $(seq 200); do
      log=$(ls "$QMR_APP_ROOT/QMR resources/logs/"quillmore_*.log 2>/dev/null | head -n 1)
      if [ -n "$log" ] && grep -q "main window shown" "$log"; then break; fi
      sleep 0.05
    done
    shown=$(grep "main window shown" "$log" | head -n 1 | cut -c1-23)
    kill $pid; wait $pid 2>/dev/null || true
    shown_ms=$(( $(date -d "${shown%,*}" +%s) * 1000 + 10#${shown#*,} ))
    echo $(( shown_ms - start ))')
  times+=("$ms")
  rm -rf "$root"
done
sorted=($(printf "%s\n" "${times[@]}" | sort -n))
echo "window start to 'main window shown': median ${sorted[$(( runs / 2 ))]} ms (min ${sorted[0]}, max ${sorted[-1]}) over $runs starts"
