#!/bin/sh
# Starts the ComfyUI stand-in the way a user's ComfyUI starter would start
# ComfyUI. Point the Settings tab's "ComfyUI starter app" at a copy of this
# script; it reads where to run from these variables:
#   QMR_STANDIN       the comfyui-standin program (default: beside this script's build)
#   QMR_STANDIN_ROOT  the folder it serves from (default: ./comfyui-standin-root)
#   QMR_STANDIN_PORT  the port (default: 8188, ComfyUI's own)
standin="${QMR_STANDIN:-$(dirname "$0")/../../build/comfyui-standin}"
root="${QMR_STANDIN_ROOT:-./comfyui-standin-root}"
exec "$standin" --root "$root" --port "${QMR_STANDIN_PORT:-8188}" --pid-file "$root/standin.pid" "$@"
