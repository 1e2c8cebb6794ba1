#!/usr/bin/env bash
# Redraws docs/window.svg, the README's picture of the default window, with the host tool.
set -euo pipefail
cd "$(dirname "$0")/.."
./build.sh >/dev/null
build/dist-linux/bin/xphost dist/PhaseBlanker/64/lin.xpl \
    --menu PhaseBlanker/PhaseBlanker --snapshot docs/window.svg >/dev/null
echo "updated docs/window.svg"
