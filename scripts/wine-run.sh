#!/usr/bin/env bash
# Runs a Windows test program under wine with a wine prefix of the build's own (next to the
# program's build folder), made once and then reused, so nothing outside the build is touched.
#   wine-run.sh PROGRAM ARGS...   runs the program
#   wine-run.sh --start-server    (run from the build folder) makes the prefix and starts the
#                                 one wine server of the test run, which stays until
#   wine-run.sh --stop-server     stops it
# Started as "sh SCRIPT", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -u
exe=$1
shift
case $exe in --start-server | --stop-server) dir=$(pwd) ;; *) dir=$(cd "$(dirname "$exe")" && pwd) ;; esac
build=$dir
while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
if [ ! -f "$build/CMakeCache.txt" ]; then
    # The server belongs to a build folder's prefix: outside one there is none to make.
    case $exe in --start-server | --stop-server)
        echo "wine-run.sh: $exe runs in a build folder (one holding CMakeCache.txt), not $dir" >&2
        exit 2 ;;
    esac
    build=$dir
fi
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko prompts, and no menu builder, which would write menu entries and file
# associations into the user's home (~/.config/menus, ~/.local/share).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
# The code page the tests expect (1252, which a folder name such as "Jürgen" fits and a CJK
# one does not) is the one wine picks for this locale, whatever the caller's.
export LC_ALL=C.UTF-8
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
case $exe in
    # The server a test program's discovery started, which would exit on its own a moment
    # later, is stopped first; nothing else runs meanwhile. Persistent (-p), the new one waits
    # for --stop-server. Its services (winedevice.exe) start with the first program it runs,
    # and keep that program's standard files as long as they run: that program is wineboot
    # here, on /dev/null, never a test whose output pipe ctest reads to its end.
    --start-server)
        wineserver -k 2>/dev/null
        wineserver -w
        wineserver -p </dev/null >/dev/null 2>&1 && exec "$wine" wineboot </dev/null >/dev/null 2>&1 ;;
    --stop-server) exec wineserver -k ;;
esac
exec "$wine" "$exe" "$@"
