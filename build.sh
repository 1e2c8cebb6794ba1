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
#   ./build.sh --help          what it takes
# Started as "sh build.sh", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
source "$(dirname "$0")/scripts/install.sh"
source "$(dirname "$0")/scripts/release-source.sh"

usage() {
    cat <<'EOF'
usage: ./build.sh                 build every module and stage dist/PhaseBlanker/ and its zip
       ./build.sh --install DIR   also install into the simulator folder DIR (the one that
                                  holds Resources/; an existing PhaseBlanker.ini is kept)
       ./build.sh -h | --help     this help
Run as root on Debian, it installs the packages it needs first; as another user it names them.
EOF
}
install_to=
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    "") [ $# -eq 0 ] || pb_usage_error "unexpected argument '$2'" ;;
    --install) shift; pb_install_folder "$@"; install_to=$pb_install_to ;;
    *) pb_usage_error "unknown argument '$1'" ;;
esac
cd "$pb_root"

# dist/ is the build's own: a symlink there (into a simulator's plug-in folder, say) would
# have the staging below replace what it points into.
if [ -L dist ]; then
    echo "build.sh: dist is a symlink (to $(readlink dist)); build.sh stages into a dist/ folder" \
        "of its own and never writes through a link: remove the link (nothing was built)" >&2
    exit 2
fi

pb_require_packages "${pb_build_packages[@]}"
pb_become_owner

if [ "$(uname -s)" = Darwin ]; then
    builds=(build/mac)
    pb_step "configure mac" cmake --preset mac
    pb_step "build mac" cmake --build --preset mac
    [ -f build/mac/PhaseBlanker/mac.xpl ] ||
        echo "build.sh: no i386 mac.xpl: it needs -DPB_MAC_I386=ON and an Xcode that still targets i386"
else
    # Build folders of their own without the test suite, so that building needs none of the
    # test packages and never disturbs the test builds of ./test.sh. The Mac modules are
    # cross-built with clang and the LLVM Mach-O linkers in dist-linux.
    builds=(build/dist-linux build/dist-windows)
    pb_step "configure dist-linux" cmake --preset dist-linux
    pb_step "build dist-linux" cmake --build --preset dist-linux -j "$pb_jobs"
    pb_step "configure dist-windows" cmake --preset dist-windows
    pb_step "build dist-windows" cmake --build --preset dist-windows -j "$pb_jobs"
fi

# Staged by installing into a scratch simulator folder: the build's install rules are the one
# description of the plug-in folder, for dist/ and for --install alike. The finished folder is
# swapped in whole, so dist/ never holds a half-built plug-in.
stage="$pb_root/dist/PhaseBlanker"
scratch="$pb_root/dist/.install"
rm -rf "$scratch"
mkdir -p "$scratch/Resources/plugins"
for build in "${builds[@]}"; do
    pb_step "stage $build" cmake --install "$build" --prefix "$scratch"
done
rm -rf "$stage"
mv "$scratch/Resources/plugins/PhaseBlanker" "$stage"
rm -rf "$scratch"
echo "staged dist/PhaseBlanker/: $(cd "$stage" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"

# The folder as a user unpacks it into the simulator's Resources/plugins/, with the licence
# (MIT asks that its notice travel with the code) and a readme that names the commit it is
# built from; reproducible, as the modules are, its entries dated by that commit.
pb_release_source
if [ -z "$pb_source_commit" ]; then
    if [ -e .git ] && ! command -v git >/dev/null 2>&1; then
        echo "build.sh: git is not installed, so the zip's README.txt names no commit" \
            "(apt-get install git)"
    else
        echo "build.sh: this tree is neither a git clone nor written by git archive," \
            "so the zip's README.txt names no commit"
    fi
fi
mkdir -p dist/.release
pb_release_readme Build/release/README.txt dist/.release/README.txt
python3 scripts/make-release-zip.py dist/PhaseBlanker.zip "$stage" LICENSE dist/.release/README.txt
rm -rf dist/.release
echo "wrote dist/PhaseBlanker.zip (the folder, LICENSE and README.txt)"

if [ -n "$install_to" ]; then
    pb_install_into "$install_to" "${builds[@]}"
fi
