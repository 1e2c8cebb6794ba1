#!/usr/bin/env bash
# Proves the release reproducible: two clean builds of this commit by ./build.sh, from two
# folders of different names and depths, must give byte-identical 64/lin.xpl, 64/win.xpl,
# mac.xpl and 64/mac.xpl, and the same PhaseBlanker.zip, so that anyone can check that a
# released module or zip is built from its source.
#
#   scripts/reproducible-check.sh [REPO]   (REPO defaults to this checkout; its HEAD is built)
# Started as "sh SCRIPT", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "$0")/common.sh"
repo=$(cd "${1:-$pb_root}" && pwd)
pb_require_packages "${pb_build_packages[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/pb-reproducible.XXXXXX")
pb_on_exit 'rm -rf "$work"'
trees=("$work/a" "$work/somewhere/else/entirely/b")
for tree in "${trees[@]}"; do
    mkdir -p "$tree"
    pb_git "$repo" archive HEAD | tar -x -C "$tree"
    name=${tree#"$work"/}
    pb_step "reproducible: ./build.sh in $name" "$tree/build.sh"
done

status=0
for made in PhaseBlanker/64/lin.xpl PhaseBlanker/64/win.xpl PhaseBlanker/mac.xpl \
    PhaseBlanker/64/mac.xpl PhaseBlanker.zip; do
    if cmp -s "${trees[0]}/dist/$made" "${trees[1]}/dist/$made"; then
        echo "reproducible: ${made#PhaseBlanker/} is identical in both builds"
    else
        echo "FAILED: ${made#PhaseBlanker/} differs between two builds of one commit:" >&2
        cmp "${trees[0]}/dist/$made" "${trees[1]}/dist/$made" >&2 || true
        status=1
    fi
done
exit $status
