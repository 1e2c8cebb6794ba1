#!/usr/bin/env bash
# Builds every PhaseBlanker module this machine can build and stages the installable plug-in
# folder at dist/PhaseBlanker/ and its zip, dist/PhaseBlanker.zip. On Debian: 64/lin.xpl,
# 64/win.xpl (mingw-w64), mac.xpl (i386) and 64/mac.xpl (x86_64 + arm64, cross-built with
# clang and the LLVM Mach-O linkers) and the default PhaseBlanker.ini; on a Mac, the Mac
# modules only.
#
#   ./build.sh                 build and stage dist/PhaseBlanker/
#   ./build.sh --install DIR   also install into the simulator folder DIR (an existing
#                              PhaseBlanker.ini there is kept)
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

install_to=
case "${1:-}" in
    "") ;;
    --install)
        [ -n "${2:-}" ] || { echo "usage: ./build.sh [--install SIMULATOR-FOLDER]" >&2; exit 2; }
        [ -d "$2" ] || { echo "build.sh: $2 is not a folder" >&2; exit 2; }
        # The simulator's own folder, the one holding Resources/plugins/: refused otherwise,
        # before anything is made, so a plugins folder given by mistake gets no nested copy.
        [ -d "$2/Resources/plugins" ] || {
            echo "build.sh: $2 has no Resources/plugins/ folder; give the simulator's folder" \
                "itself (the one that holds Resources/, such as \".../X-Plane 12\")" >&2
            exit 2
        }
        install_to=$(cd "$2" && pwd) ;;
    *) echo "usage: ./build.sh [--install SIMULATOR-FOLDER]" >&2; exit 2 ;;
esac
cd "$pb_root"

pb_require_packages "${pb_build_packages[@]}"

stage="$pb_root/dist/PhaseBlanker"
next="$pb_root/dist/.PhaseBlanker.new"
rm -rf "$next"
mkdir -p "$next/64"

if [ "$(uname -s)" = Darwin ]; then
    pb_step "configure mac" cmake --preset mac
    pb_step "build mac" cmake --build --preset mac
    cp build/mac/PhaseBlanker/mac.xpl "$next/mac.xpl" 2>/dev/null || true # with PB_MAC_I386
    cp build/mac/PhaseBlanker/64/mac.xpl "$next/64/mac.xpl"
else
    # Build folders of their own without the test suite, so that building needs none of the
    # test packages and never disturbs the test builds of ./test.sh.
    pb_step "configure dist-linux" cmake --preset dist-linux
    pb_step "build dist-linux" cmake --build --preset dist-linux -j "$pb_jobs"
    pb_step "configure dist-windows" cmake --preset dist-windows
    pb_step "build dist-windows" cmake --build --preset dist-windows -j "$pb_jobs"
    cp build/dist-linux/PhaseBlanker/64/lin.xpl "$next/64/lin.xpl"
    cp build/dist-windows/PhaseBlanker/64/win.xpl "$next/64/win.xpl"
    # The Mac modules, cross-built with clang and the LLVM Mach-O linkers.
    cp build/dist-linux/PhaseBlanker/mac.xpl "$next/mac.xpl"
    cp build/dist-linux/PhaseBlanker/64/mac.xpl "$next/64/mac.xpl"
fi
cp Src/Experimental/PhaseBlanker/PhaseBlanker.ini "$next/PhaseBlanker.ini"

# Swap the finished folder in whole, so dist/ never holds a half-built plug-in.
rm -rf "$stage"
mkdir -p "$(dirname "$stage")"
mv "$next" "$stage"
echo "staged dist/PhaseBlanker/: $(cd "$stage" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"

# The folder as a user unpacks it into the simulator's Resources/plugins/.
rm -f dist/PhaseBlanker.zip
(cd dist && python3 -m zipfile -c PhaseBlanker.zip PhaseBlanker)
echo "wrote dist/PhaseBlanker.zip"

if [ -n "$install_to" ]; then
    for build in build/dist-linux build/dist-windows build/mac; do
        [ -f "$build/CMakeCache.txt" ] || continue
        pb_step "install $build" cmake --install "$build" --prefix "$install_to"
    done
    echo "installed into $install_to/Resources/plugins/PhaseBlanker/"
fi
