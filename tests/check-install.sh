#!/usr/bin/env bash
# The install, as cmake --install and ./build.sh --install make it: the simulator's layout, the
# user's settings file (a symlink included) kept and said to be kept, a prefix that is not a
# simulator's folder or has something other than a file where a file goes refused before
# anything is installed, DESTDIR applied once, no write through a dist/ symlink, and the folder
# given to --install taken as a name whatever it looks like. The refusals of build.sh come before it builds
# anything, test.sh's help and refusals before it runs anything; the installs use this test
# build.
# Started as "sh SCRIPT", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -u
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
sim=$(mktemp -d)
trap 'rm -rf "$sim"' EXIT
folder="$sim/Resources/plugins/PhaseBlanker"
fail() { echo "FAIL: $*"; exit 1; }

# cmake --install: a prefix without Resources/plugins/ gets nothing at all.
out=$(cmake --install "$build" --prefix "$sim" 2>&1) && fail "cmake --install accepted $sim"
out=$(echo "$out" | tr -s '\n ' '  ') # cmake wraps its message's lines
case $out in *"Resources/plugins is not a folder: install into the simulator's own folder"*) ;;
    *) fail "said: $out" ;; esac
[ -z "$(ls -A "$sim")" ] || fail "cmake --install made $(ls -A "$sim") before refusing"

mkdir -p "$sim/Resources/plugins"
cmake --install "$build" --prefix "$sim" >/dev/null || fail "first install"
[ -f "$folder/64/lin.xpl" ] || fail "no 64/lin.xpl in $folder"
cmp -s "$folder/PhaseBlanker.ini" "$root/Src/Experimental/PhaseBlanker/PhaseBlanker.ini" ||
    fail "the default PhaseBlanker.ini was not installed"
extra=$(cd "$folder" && find . -type f | sort | grep -vxE '\./(64/lin\.xpl|64/win\.xpl|mac\.xpl|64/mac\.xpl|PhaseBlanker\.ini)')
[ -z "$extra" ] || fail "unexpected files installed: $extra"

# The user's settings file survives a second install: a file, and a symlink, dangling or not.
printf '0\n0\n0\n0\n0\n1\n1\n1\n' >"$folder/PhaseBlanker.ini"
cmake --install "$build" --prefix "$sim" >/dev/null || fail "second install"
[ "$(cat "$folder/PhaseBlanker.ini")" = "$(printf '0\n0\n0\n0\n0\n1\n1\n1')" ] ||
    fail "the second install overwrote the user's PhaseBlanker.ini"
for target in "$sim/elsewhere.ini" "$sim/missing.ini"; do
    rm -f "$folder/PhaseBlanker.ini" && echo mine >"$sim/elsewhere.ini"
    ln -s "$target" "$folder/PhaseBlanker.ini"
    cmake --install "$build" --prefix "$sim" >/dev/null || fail "install over a symlink"
    [ "$(readlink "$folder/PhaseBlanker.ini")" = "$target" ] && [ ! -e "$sim/missing.ini" ] &&
        [ "$(cat "$sim/elsewhere.ini")" = mine ] || fail "the symlink to $target was not kept"
done

# Whatever stands where a module or the settings file goes that is not a file (a folder, a
# FIFO, a symlink to nothing) stops the install before anything is installed, and leaves the
# folder as it was.
listing() { (cd "$1" && find . -printf '%p %y %m %l\n' | sort); }
for case in "64/lin.xpl d" "PhaseBlanker.ini d" "64/lin.xpl p" "64/lin.xpl l"; do
    item=${case% *} kind=${case#* }
    blocked="$sim/in-the-way/Resources/plugins/PhaseBlanker"
    rm -rf "$sim/in-the-way" && mkdir -p "$blocked/64"
    case $kind in
        d) mkdir "$blocked/$item" && echo mine >"$blocked/$item/notes.txt" ;;
        p) mkfifo "$blocked/$item" ;;
        l) ln -s "$sim/nowhere" "$blocked/$item" ;;
    esac
    before=$(listing "$sim/in-the-way")
    out=$(cmake --install "$build" --prefix "$sim/in-the-way" 2>&1) &&
        fail "cmake --install over a $kind at $item succeeded"
    case $(echo "$out" | tr -s '\n ' '  ') in *"$item is in the way: it is not a file"*) ;;
        *) fail "cmake --install over a $kind at $item said: $out" ;; esac
    [ "$(listing "$sim/in-the-way")" = "$before" ] || fail "cmake --install changed $blocked"
    out=$("$root/build.sh" --install "$sim/in-the-way" 2>&1) &&
        fail "build.sh --install over a $kind at $item succeeded"
    case $out in *"$item is in the way: it is not a file"*"nothing was built or installed") ;;
        *) fail "build.sh --install over a $kind at $item said: $out" ;; esac
    [ "$(echo "$out" | wc -l)" = 1 ] || fail "build.sh said more than one line: $out"
done
rm -rf "$sim/in-the-way"

# DESTDIR goes once before the prefix, for the modules and the settings file alike.
dest=$(mktemp -d)
trap 'rm -rf "$sim" "$dest"' EXIT
mkdir -p "$dest$sim/staged/Resources/plugins"
DESTDIR=$dest cmake --install "$build" --prefix "$sim/staged" >/dev/null || fail "DESTDIR install"
[ -f "$dest$sim/staged/Resources/plugins/PhaseBlanker/PhaseBlanker.ini" ] &&
    [ -f "$dest$sim/staged/Resources/plugins/PhaseBlanker/64/lin.xpl" ] ||
    fail "DESTDIR install: not under \$DESTDIR\$prefix: $(cd "$dest" && find . -type f)"
[ ! -e "$dest$dest" ] && [ ! -e "$sim/staged" ] || fail "DESTDIR applied twice, or not at all"

# build.sh never writes through a dist/ that is a symlink: it refuses before building.
copy=$(mktemp -d)
trap 'rm -rf "$sim" "$dest" "$copy"' EXIT
cp -r "$root/build.sh" "$root/scripts" "$copy/"
mkdir -p "$sim/linked/PhaseBlanker" && echo mine >"$sim/linked/PhaseBlanker/notes.txt"
ln -s "$sim/linked" "$copy/dist"
out=$("$copy/build.sh" 2>&1) && fail "build.sh with a dist symlink succeeded"
case $out in "build.sh: dist is a symlink (to $sim/linked)"*"(nothing was built)") ;;
    *) fail "build.sh with a dist symlink said: $out" ;; esac
[ "$(cat "$sim/linked/PhaseBlanker/notes.txt")" = mine ] && [ ! -e "$copy/build/dist-linux" ] ||
    fail "build.sh wrote through the dist symlink, or began building"
# Run as root in a clone another user owns, it builds as that user once the packages are
# there: nothing in the clone is root's, not even a __pycache__ or a log.
if [ "$(id -u)" = 0 ]; then
    rm -rf "$copy/build" "$copy/dist" && chown -R 54321:54321 "$copy" && chmod 755 "$copy"
    out=$("$copy/build.sh" 2>&1)
    case $out in *"the clone is user 54321's: going on as that user"*) ;;
        *) fail "build.sh run as root in a clone of user 54321's said: $out" ;; esac
    [ -d "$copy/build/logs" ] || fail "build.sh run as root in a user's clone made no logs as" \
        "that user; it said: $out"
    [ "$(find "$copy" ! -uid 54321 | head -n 1)" = "" ] ||
        fail "build.sh run as root in a user's clone left $(find "$copy" ! -uid 54321 | head -n 1) to root"
fi

# ./build.sh refuses before building: extra arguments, a folder that is not a simulator's, and
# plug-in folders it cannot write.
mkdir -p "$sim/blocked/Resources/plugins" && touch "$sim/blocked/Resources/plugins/PhaseBlanker"
while IFS='|' read -r args said; do
    eval "set -- $args"
    out=$("$root/build.sh" "$@" 2>&1) && fail "build.sh $args succeeded"
    case $out in *"$said"*) ;; *) fail "build.sh $args said: $out" ;; esac
    # One line, and for a wrong argument the hint where the help is, never the whole help.
    hint=$(echo "$out" | sed -n 2p)
    [ "$(echo "$out" | wc -l)" = 1 ] || { [ "$(echo "$out" | wc -l)" = 2 ] &&
        [ "$hint" = "  build.sh --help says what it takes" ]; } ||
        fail "build.sh $args said more than one line and its hint: $out"
done <<CASES
extra|build.sh: unknown argument 'extra'
"" extra|build.sh: unexpected argument 'extra'
--install|build.sh: --install takes one simulator folder
--install "$sim" "$sim"|build.sh: --install takes one simulator folder
--install "$sim/Resources/plugins"|has no Resources/plugins/ folder
--install "$sim/nothere"|is not a folder
--install "$sim/blocked"|cannot install into $sim/blocked/Resources/plugins/PhaseBlanker
CASES
[ ! -e "$sim/Resources/plugins/Resources" ] || fail "build.sh --install made a nested folder"
for help in -h --help; do
    out=$("$root/build.sh" "$help" 2>&1) || fail "build.sh $help ended with status $?"
    case $out in "usage: ./build.sh "*"--install DIR"*) ;; *) fail "build.sh $help said: $out" ;; esac
done
# ./test.sh answers its help and refuses a wrong argument before it runs anything: a copy of
# it alone, so that one that went on would fail at once, far from the builds in use.
lone="$sim/lone-test-sh"
mkdir -p "$lone/scripts" && cp "$root/test.sh" "$lone/" && cp "$root/scripts/"*.sh "$root/scripts/"*.py "$lone/scripts/"
for help in -h --help; do
    out=$("$lone/test.sh" "$help" 2>&1) || fail "test.sh $help ended with status $?"
    case $out in "usage: ./test.sh "*"--help"*) ;; *) fail "test.sh $help said: $out" ;; esac
done
for args in extra "--help extra" "''"; do
    eval "set -- $args"
    out=$("$lone/test.sh" "$@" 2>&1)
    said=$?
    [ "$said" = 2 ] && [ "$out" = "test.sh: unknown argument '${!#}'
  test.sh --help says what it takes" ] || fail "test.sh $args ended with status $said, saying: $out"
done
[ ! -e "$lone/build" ] || fail "test.sh made build/ when asked for its help or refusing an argument"

# Odd folder names are names: never an option of cd, the last folder, or one CDPATH finds.
source "$root/scripts/common.sh"
source "$root/scripts/install.sh"
cd "$sim"
decoy=$(mktemp -d)
trap 'rm -rf "$sim" "$dest" "$copy" "$decoy"' EXIT
for name in -P - 'back\slash' '-dash and space'; do
    mkdir -p -- "$name/Resources/plugins" "$decoy/$name/Resources/plugins"
    got=$(export CDPATH=$decoy; pb_install_folder "$name" && echo "$pb_install_to") ||
        fail "the folder '$name' was refused"
    [ "$got" = "$sim/$name" ] || fail "the folder '$name' was taken for '$got'"
done
out=$(pb_install_into "$sim/back\\slash" "$build") || fail "install into 'back\\slash'"
[ -f "$sim/back\\slash/Resources/plugins/PhaseBlanker/64/lin.xpl" ] || fail "nothing in 'back\\slash'"
[ ! -e "$sim/back" ] && [ ! -e "$sim/back/slash" ] || fail "the backslash made other folders"
# The default settings file, installed the first time, is not the user's to be told of.
out=$(pb_install_into "$sim/back\\slash" "$build") || fail "second install into 'back\\slash'"
case $out in *kept*) fail "a second install said it kept the default settings file: $out" ;; esac
echo 1 >"$sim/back\\slash/Resources/plugins/PhaseBlanker/PhaseBlanker.ini"
out=$(pb_install_into "$sim/back\\slash" "$build") || fail "second install into 'back\\slash'"
case $out in *"kept your settings file $sim/back\\slash/Resources"*) ;; *) fail "install said: $out" ;; esac
echo "ok: the layout; the user's settings kept, symlinks too; bad prefixes and arguments refused; odd names taken as names"
