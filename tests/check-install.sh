#!/usr/bin/env bash
# Installs the built plug-in into a scratch simulator folder twice, with the user's settings
# changed in between: the layout must be the simulator's and the settings must survive. And
# ./build.sh --install refuses a folder that is not a simulator's, making nothing in it.
set -u
build=$1
sim=$(mktemp -d)
trap 'rm -rf "$sim"' EXIT
folder="$sim/Resources/plugins/PhaseBlanker"
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$sim" >/dev/null || fail "first install"
[ -f "$folder/64/lin.xpl" ] || fail "no 64/lin.xpl in $folder"
cmp -s "$folder/PhaseBlanker.ini" "$(dirname "$0")/../Src/Experimental/PhaseBlanker/PhaseBlanker.ini" ||
    fail "the default PhaseBlanker.ini was not installed"
extra=$(cd "$folder" && find . -type f | sort | grep -vxE '\./(64/lin\.xpl|64/win\.xpl|mac\.xpl|64/mac\.xpl|PhaseBlanker\.ini)')
[ -z "$extra" ] || fail "unexpected files installed: $extra"

printf '0\n0\n0\n0\n0\n1\n1\n1\n' >"$folder/PhaseBlanker.ini"
cmake --install "$build" --prefix "$sim" >/dev/null || fail "second install"
[ "$(cat "$folder/PhaseBlanker.ini")" = "$(printf '0\n0\n0\n0\n0\n1\n1\n1')" ] ||
    fail "the second install overwrote the user's PhaseBlanker.ini"

# The plugins folder itself, given by mistake for the simulator's folder.
out=$("$(dirname "$0")/../build.sh" --install "$sim/Resources/plugins" 2>&1) &&
    fail "build.sh --install accepted $sim/Resources/plugins"
case $out in *"has no Resources/plugins/ folder"*) ;; *) fail "build.sh --install said: $out" ;; esac
[ ! -e "$sim/Resources/plugins/Resources" ] || fail "build.sh --install made a nested folder"
echo "ok: installed twice, the user's settings kept; a plugins folder refused"
