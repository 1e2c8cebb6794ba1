#!/usr/bin/env bash
# Proves the release reproducible: two clean builds of this commit by ./build.sh, from two
# folders of different names and depths, must give byte-identical 64/lin.xpl, 64/win.xpl,
# mac.xpl and 64/mac.xpl, and the same PhaseBlanker.zip, so that anyone can check that a
# released module or zip is built from its source. One folder is a tree written by git
# archive, the other a clone, the two ways a source arrives: each must name the commit in the
# zip's README.txt and date the zip's entries by it.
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
rev=$(pb_git "$repo" rev-parse HEAD)
trees=("$work/a" "$work/somewhere/else/entirely/b")
mkdir -p "${trees[0]}"
pb_git "$repo" archive HEAD | tar -x -C "${trees[0]}"
# A clone through a bundle: run as root, a clone of another user's checkout would be refused.
pb_step "reproducible: bundle" pb_git "$repo" bundle create "$work/source.bundle" HEAD
pb_step "reproducible: clone" git -c advice.detachedHead=false clone -q "$work/source.bundle" \
    "${trees[1]}"
git -C "${trees[1]}" checkout -q "$rev"
for tree in "${trees[@]}"; do
    name=${tree#"$work"/}
    pb_step "reproducible: ./build.sh in $name" env -u SOURCE_DATE_EPOCH "$tree/build.sh"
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
# The zip's README.txt names the commit; its entries carry the commit's time (a zip holds
# even seconds, in UTC).
if ! python3 - "${trees[0]}/dist/PhaseBlanker.zip" "$rev" \
    "$(pb_git "$repo" log -1 --format=%ct HEAD)" <<'EOF'
import sys, time, zipfile
path, rev, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(path) as z:
    readme = z.read("PhaseBlanker/README.txt").decode()
    dates = {info.date_time for info in z.infolist()}
want = time.gmtime(epoch - epoch % 2)[:6]
if "Built from commit " + rev + "\n" not in readme or dates != {want}:
    sys.exit("FAILED: the zip's README.txt does not name commit %s, or its entries are dated "
             "%s, not %s" % (rev, sorted(dates), want))
print("reproducible: the zip names commit %s and is dated by it" % rev)
EOF
then
    status=1
fi
exit $status
