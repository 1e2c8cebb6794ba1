#!/usr/bin/env bash
# Redraws docs/window.svg, the README's picture of the default window, with the host tool.
# Started as "sh SCRIPT", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the picture needs: the Linux module and the host tool.
cmake --preset dist-linux >/dev/null
cmake --build --preset dist-linux --target PhaseBlankerLin xphost >/dev/null
build/dist-linux/bin/xphost build/dist-linux/PhaseBlanker/64/lin.xpl \
    --menu PhaseBlanker/PhaseBlanker --snapshot docs/window.svg >/dev/null
echo "updated docs/window.svg"
