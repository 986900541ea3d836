#!/usr/bin/env bash
# Fails when a C++ file differs from what Debian's clang-format 14 makes of it
# with the repository's .clang-format. Pass --fix to format them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=$(command -v clang-format-14 || command -v clang-format)
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$FORMAT" -i "${files[@]}"
  exit 0
fi
"$FORMAT" --dry-run --Werror "${files[@]}"
echo "Formatting: ${#files[@]} files checked."
