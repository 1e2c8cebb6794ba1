# Shared by build.sh and test.sh: quiet steps that show their log only when they fail, and
# the Debian packages the project needs, installed when missing (as root) or named (not).

# cd goes only where it is told: an exported CDPATH would send a relative name elsewhere.
unset CDPATH
pb_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The arguments of the script that sources this, and where it was started, for pb_become_owner.
pb_script_args=("$@")
pb_start_dir=$PWD

# pb_as_user UID:GID command...: runs the command with that user's rights: the uid, the gid
# and, when the system knows the user, its groups; numeric ids (setpriv), so that a uid without
# a passwd entry (as in a container) works too. With no user given, runs it as it is.
pb_as_user() {
    local as=$1
    shift
    if [ -z "$as" ]; then
        "$@"
        return
    fi
    local groups=--clear-groups
    if getent passwd "${as%%:*}" >/dev/null 2>&1; then groups=--init-groups; fi
    setpriv --reuid="${as%%:*}" --regid="${as#*:}" "$groups" -- "$@"
}

# git on a checkout these scripts were started in (pb_git REPO ARGS...). Run as root in a
# clone another user owns, git refuses to read it ("dubious ownership") unless told the
# folder is safe: it is the clone the command was started in, so it is trusted for this one
# call, and no git configuration is written.
pb_git() {
    local repo=$1
    shift
    git -c safe.directory="$repo" -C "$repo" "$@"
}
# Run as root in a clone another user owns (sudo ./build.sh), a script installs the packages
# it needs as root and then runs again as that user (pb_become_owner), so that nothing in the
# clone is root's: root writes in another user's folder only with that user's rights. Its logs
# meanwhile go to a folder of root's own.
pb_owner=$(stat -c %u:%g "$pb_root")
pb_logs="$pb_root/build/logs"
if [ "$(id -u)" = 0 ] && [ "${pb_owner%%:*}" != 0 ]; then
    pb_logs=$(mktemp -d "${TMPDIR:-/tmp}/phaseblanker-root-logs.XXXXXX")
    pb_logs_cleanup='rm -rf "$pb_logs"'
    trap "$pb_logs_cleanup" EXIT
fi
if ! pb_why=$({ mkdir -p "$pb_logs" && : >"$pb_logs/.writable" && rm -f "$pb_logs/.writable"; } 2>&1); then
    echo "$(basename "$0"): cannot write its logs in build/logs: ${pb_why##*: }" \
        "(left by a build run as another user? then, as that user or root:" \
        "chown -R $(id -un) build dist)" >&2
    exit 1
fi
# pb_become_owner: called once the packages are there, runs the script again as the clone's
# owner when root runs it in a clone another user owns (with that user's home, or none), and
# ends with its status; else returns.
pb_become_owner() {
    if [ "$(id -u)" = 0 ] && [ "${pb_owner%%:*}" != 0 ]; then
        local home
        home=$(getent passwd "${pb_owner%%:*}" | cut -d: -f6 || true)
        [ -n "$home" ] && [ -d "$home" ] || home=/nonexistent
        echo "$(basename "$0"): the clone is user ${pb_owner%%:*}'s: going on as that user"
        cd "$pb_start_dir" 2>/dev/null || cd "$pb_root"
        HOME=$home pb_as_user "$pb_owner" bash "$pb_root/$(basename "$0")" "${pb_script_args[@]}"
        exit
    fi
}
# pb_on_exit "commands": a script's own EXIT trap (which still removes root's logs folder).
pb_on_exit() {
    trap "$1; ${pb_logs_cleanup:-:}" EXIT
}
pb_jobs=$(nproc 2>/dev/null || echo 2)

# pb_usage_error "what": a wrong argument, in one line and a hint where the help is; status 2.
pb_usage_error() {
    echo "$(basename "$0"): $1" >&2
    echo "  $(basename "$0") --help says what it takes" >&2
    exit 2
}

# pb_step "what" command...: announces the step (after pb_step_banner, when set), so a long
# build shows what it is doing, and runs the command with its output in a log; on failure
# prints the log's last pb_tail_lines lines (40) and stops the script.
pb_step() {
    local what=$1
    shift
    local log="$pb_logs/$(echo "${pb_step_banner:-}$what" | tr -c 'A-Za-z0-9\n' '-').log"
    echo "${pb_step_banner:-}$what"
    if ! "$@" >"$log" 2>&1; then
        echo "FAILED: ${pb_step_banner:-}$what (log: ${log#"$pb_root"/})" >&2
        tail -n "${pb_tail_lines:-40}" "$log" >&2
        exit 1
    fi
}

# pb_require_packages pkg...: every named Debian package installed, or a clear message.
pb_require_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        if command -v sudo >/dev/null 2>&1; then
            echo "Install them with:  sudo apt-get install ${missing[*]}" >&2
        else
            echo "Install them, as root:  apt-get install ${missing[*]}" >&2
        fi
        exit 1
    fi
    echo "Installing missing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    : >"$pb_logs/apt.log"
    if ! pb_apt_install "${missing[@]}"; then
        echo "  updating the package lists"
        apt-get update -qq >>"$pb_logs/apt.log" 2>&1
        if ! pb_apt_install "${missing[@]}"; then
            echo "FAILED: apt-get install ${missing[*]} (log: ${pb_logs#"$pb_root"/}/apt.log)" >&2
            tail -n 20 "$pb_logs/apt.log" >&2
            exit 1
        fi
    fi
}

# pb_apt_install pkg...: apt-get install with its output in the log and, on the terminal, a
# line every ten packages fetched or set up, so a long install shows it is moving.
pb_apt_install() {
    apt-get install -y "$@" 2>&1 | tee -a "$pb_logs/apt.log" | awk '
        /^Get:/        { got++; if (got % 10 == 0) { print "  " got " packages fetched"; fflush() } }
        /^Setting up / { set++; if (set % 10 == 0) { print "  " set " packages set up"; fflush() } }
        END            { if (set % 10) print "  " set " packages set up" }'
    return "${PIPESTATUS[0]}"
}

# What building the deliverables needs, and what the tests need on top.
# The Mac modules need clang, lld (64-bit Mach-O), lld-13 (its old linker links i386), llvm
# (lipo) and python3 (the i386 post-link step); python3 also writes the zip.
pb_build_packages=(cmake make g++ binutils g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
    clang lld lld-13 llvm python3)
# lld-19 links the test copy of the Mac module with chained fix-ups, which lld 14 cannot write.
pb_test_packages=(googletest wine wine64 valgrind libclang-rt-14-dev libbenchmark-dev g++-multilib
    qemu-user libc6-dev-arm64-cross libgcc-12-dev-arm64-cross libstdc++-12-dev-arm64-cross lld-19)
