#!/usr/bin/env bash
# A headless command is what scripts call in loops: `quillmore commands schema`
# must take at most a quarter of the time of a bare `python3 -c "import json"` on the
# same machine. Runs both side by side with hyperfine and checks the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
export QMR_APP_ROOT="$root"
report="$root/startup.json"
hyperfine -N --warmup 10 --runs "${RUNS:-100}" --export-json "$report" \
  "build/quillmore commands schema" \
  '/usr/bin/python3 -c "import json"' >&2
python3 - "$report" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
ours, python = (r["mean"] for r in results)
ratio = ours / python
print(f"quillmore commands schema: {ours * 1000:.1f} ms; python3 import json: {python * 1000:.1f} ms; ratio {ratio:.2f} (target <= 0.25)")
sys.exit(0 if ratio <= 0.25 else 1)
PY
