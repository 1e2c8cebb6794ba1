#!/usr/bin/env bash
# Proves the README's two commands on a pristine Debian 12: a minimal system made with
# debootstrap (nothing but the base system), a clone of this commit inside it, then
# ./build.sh alone (and the staged plug-in folder checked), then ./test.sh. Nothing is cached
# between runs, so a package that a script forgets to install fails here.
#
#   scripts/fresh-debian-check.sh [REPO]   (as root; REPO defaults to this checkout)
# Started as "sh SCRIPT", it runs itself again under bash, which it is written for.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/..}" && pwd)

[ "$(id -u)" = 0 ] || { echo "fresh-debian-check: needs root (debootstrap, chroot, mount)" >&2; exit 2; }
source "$(dirname "$0")/common.sh"
rev=$(pb_git "$repo" rev-parse HEAD)
pb_step_banner="fresh Debian: "
pb_tail_lines=60

root=$(mktemp -d /var/tmp/pb-fresh-debian.XXXXXX)
# Open to every user, as a system's root folder is: the tests run some commands as another user.
chmod 755 "$root"
mounted=()

cleanup() {
    local m
    # Innermost first; a lazy unmount still detaches a mount some process holds open.
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        m=${mounted[i]}
        umount -R "$m" 2>/dev/null || umount -R -l "$m" 2>/dev/null || true
    done
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
        echo "fresh-debian-check: could not unmount everything under $root; left it in place" >&2
    else
        rm -rf "$root"
    fi
}
pb_on_exit cleanup
trap "exit 1" INT TERM HUP PIPE # a signal leaves through the EXIT trap too

pb_require_packages debootstrap

# The Debian archive this machine's own apt sources name (deb822 or one-line form).
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null |
    grep -oE 'https?://[^ ]+/debian/?( |$)' | head -n 1 | tr -d ' ' || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
echo "fresh Debian: mirror $mirror, commit $rev"

pb_step "debootstrap" debootstrap --variant=minbase bookworm "$root" "$mirror"
cp /etc/resolv.conf "$root/etc/resolv.conf"

mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
# /dev with what is mounted inside it (pts, shm), kept from passing unmounts back out.
mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
mount --make-rslave "$root/dev"

# Carried in as a bundle of the commit: a clone reads the source through a git process of its
# own, which a checkout another user owns would refuse, run as root.
pb_step "bundle" pb_git "$repo" bundle create "$root/root/PhaseBlanker.bundle" HEAD
pb_step "clone" git -c advice.detachedHead=false clone -q "$root/root/PhaseBlanker.bundle" \
    "$root/root/PhaseBlanker"
rm "$root/root/PhaseBlanker.bundle"
git -C "$root/root/PhaseBlanker" checkout -q "$rev"

inside() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "cd /root/PhaseBlanker && $1"
}

pb_step "./build.sh" inside ./build.sh
expected="64/lin.xpl 64/win.xpl mac.xpl 64/mac.xpl PhaseBlanker.ini"
staged=$(cd "$root/root/PhaseBlanker/dist/PhaseBlanker" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
for f in $expected; do
    case " $staged " in
    *" $f "*) ;;
    *) echo "FAILED on the fresh Debian: ./build.sh staged no $f (staged: $staged)" >&2; exit 1 ;;
    esac
done
echo "fresh Debian: ./build.sh staged $staged"

pb_step "./test.sh" inside ./test.sh
echo "fresh Debian: both README commands passed"
