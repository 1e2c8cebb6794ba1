#!/usr/bin/env bash
# Runs a Windows test program under wine with a wine prefix of the build's own (next to the
# program's build folder), made once and then reused, so nothing outside the build is touched.
set -u
exe=$1
shift
dir=$(cd "$(dirname "$exe")" && pwd)
build=$dir
while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
[ -f "$build/CMakeCache.txt" ] || build=$dir
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko prompts, and no menu builder, which would write menu entries and file
# associations into the user's home (~/.config/menus, ~/.local/share).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
# wine keeps its server's socket folder under TMPDIR and leaves it: in the build, not /tmp.
export TMPDIR="$build/wine-tmp"
mkdir -p "$TMPDIR"
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
# The prefix is made once, under a lock, and marked ready only when wineboot has finished: a
# program started meanwhile waits, rather than taking a half-made prefix (wineboot writes
# system.reg early) and failing at once.
ready="$build/wineprefix.ready"
if [ ! -f "$ready" ]; then
    (
        flock 9
        [ -f "$ready" ] || { wineboot -i >/dev/null 2>&1 && wineserver -w && touch "$ready"; }
    ) 9>"$build/wineprefix.lock"
fi
exec "$wine" "$exe" "$@"
