#!/usr/bin/env bash
# Proves the modules reproducible: two clean builds of this commit, from two folders of
# different names and depths, must give byte-identical 64/lin.xpl, 64/win.xpl, mac.xpl and
# 64/mac.xpl, so that anyone can check that a released module is built from its source.
#
#   scripts/reproducible-check.sh [REPO]   (REPO defaults to this checkout; its HEAD is built)
# Started as "sh SCRIPT", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "$0")/common.sh"
repo=$(cd "${1:-$pb_root}" && pwd)
pb_require_packages "${pb_build_packages[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/pb-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
trees=("$work/a" "$work/somewhere/else/entirely/b")
for tree in "${trees[@]}"; do
    mkdir -p "$tree"
    git -C "$repo" archive HEAD | tar -x -C "$tree"
    name=${tree#"$work"/}
    pb_step "reproducible: configure $name" cmake -S "$tree" --preset dist-linux
    pb_step "reproducible: build $name" cmake --build "$tree/build/dist-linux" -j "$pb_jobs" \
        --target PhaseBlankerLin PhaseBlankerMac PhaseBlankerMac64
    pb_step "reproducible: configure $name for Windows" cmake -S "$tree" --preset dist-windows
    pb_step "reproducible: build $name for Windows" cmake --build "$tree/build/dist-windows" \
        -j "$pb_jobs" --target PhaseBlankerWin
done

status=0
for module in dist-linux/PhaseBlanker/64/lin.xpl dist-windows/PhaseBlanker/64/win.xpl \
    dist-linux/PhaseBlanker/mac.xpl dist-linux/PhaseBlanker/64/mac.xpl; do
    if cmp -s "${trees[0]}/build/$module" "${trees[1]}/build/$module"; then
        echo "reproducible: ${module#*/PhaseBlanker/} is identical in both builds"
    else
        echo "FAILED: ${module#*/PhaseBlanker/} differs between two builds of one commit:" >&2
        cmp "${trees[0]}/build/$module" "${trees[1]}/build/$module" >&2 || true
        status=1
    fi
done
exit $status
