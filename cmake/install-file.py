#!/usr/bin/env python3
"""Installs one file whole, for InstallWhole.cmake:

    install-file.py SOURCE FOLDER NAME MODE

The new bytes go into ".NAME.installing-XXXXXXXX" in FOLDER, made by this process
(O_CREAT | O_EXCL | O_NOFOLLOW) and given its owner and mode through its descriptor (fchown,
fchmod), never by a name someone could swap for a symlink meanwhile; it is renamed over NAME
once complete. A file replaced gives its owner (as root) and its mode, less the set-user-ID
and set-group-ID bits; a new file gets FOLDER's owner (as root) and MODE. However the install
ends before the rename (a full disk, a file size limit, Ctrl-C, a hang-up or a TERM), the copy
is removed and what was there stays as it was; only a SIGKILL in that moment can leave it.
Exits 1 after one line saying why, 128 + N when signal N ended it."""
import os
import secrets
import signal
import stat
import sys

ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class Ended(Exception):
    def __init__(self, number):
        super().__init__("ended by %s" % signal.Signals(number).name)
        self.number = number


# The ending signals seen, kept until a point where the install can stop cleanly: a handler
# that raised at any moment could come between the copy's creation and the note of it.
SEEN = []


def end(number, _frame):
    SEEN.append(number)


def stop_if_ended():
    if SEEN:
        raise Ended(SEEN[0])


def main():
    source, folder, name, mode = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4], 8)
    # A file size limit is a failed write here, not the end of the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    for number in ENDING:
        signal.signal(number, end)
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        replaced = os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
    except FileNotFoundError:
        replaced = None
    if replaced is not None and not stat.S_ISREG(replaced.st_mode):
        replaced = None  # a symlink is replaced itself: nothing of what it points to is taken
    owner = replaced or os.fstat(folder_fd)
    copy = ".%s.installing-%s" % (name, secrets.token_hex(4))
    fd, made, renamed = -1, None, False
    try:
        stop_if_ended()
        fd = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600, dir_fd=folder_fd)
        made = os.fstat(fd)
        with open(source, "rb") as data:
            while chunk := data.read(1 << 20):
                view = memoryview(chunk)
                while view:
                    stop_if_ended()
                    view = view[os.write(fd, view):]
        if os.geteuid() == 0:
            os.fchown(fd, owner.st_uid, owner.st_gid)
        kept = stat.S_IMODE(replaced.st_mode) if replaced else mode
        os.fchmod(fd, kept & ~(stat.S_ISUID | stat.S_ISGID))
        os.fsync(fd)
        os.close(fd)
        fd = -1
        # No signal from here: once renamed, the install is done, whatever comes after.
        signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
        stop_if_ended()
        os.rename(copy, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
        renamed = True
    finally:
        if fd >= 0:
            os.close(fd)
        if made is not None and not renamed:
            try:  # only while the name is still the copy this process made
                now = os.stat(copy, dir_fd=folder_fd, follow_symlinks=False)
                if (now.st_dev, now.st_ino) == (made.st_dev, made.st_ino):
                    os.unlink(copy, dir_fd=folder_fd)
            except OSError:
                pass


if __name__ == "__main__":
    try:
        main()
    except Ended as e:
        print(str(e), file=sys.stderr)
        sys.exit(128 + e.number)
    except (OSError, ValueError, IndexError) as e:
        print(e.strerror if isinstance(e, OSError) and e.strerror else str(e), file=sys.stderr)
        sys.exit(1)
