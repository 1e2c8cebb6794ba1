#!/usr/bin/env python3
"""Writes the release zip of a staged plug-in folder, reproducibly.

    make-release-zip.py ZIP FOLDER EXTRA...

The zip holds FOLDER under its own name, with each EXTRA file beside the folder's own files
(the licence and the short readme), so that unpacking it into the simulator's
Resources/plugins/ gives the plug-in folder whole. The same files give the same zip byte for
byte: the entries sorted by name, every file mode 0644 and folder mode 0755 whatever the build
left, nothing of the machine or the user recorded, and every entry dated by SOURCE_DATE_EPOCH
(the reproducible-builds convention: the time of the source's last change, in seconds since
1970, which the build takes from the commit), in UTC; the earliest time a zip can hold,
1980-01-01 00:00, when it is not set. The zip is written beside its final name and renamed
into place, so a reader never sees half of one and a zip it replaces is replaced whole.
"""
import os
import sys
import tempfile
import time
import zipfile

EARLIEST = (1980, 1, 1, 0, 0, 0)  # the zip format counts its years from 1980
LATEST = (2107, 12, 31, 23, 59, 58)  # ... in seven bits, in steps of two seconds


def entry_time():
    """The entries' date and time: SOURCE_DATE_EPOCH in UTC, held to what a zip can record."""
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None:
        return EARLIEST
    if not value.isdigit():
        sys.exit("make-release-zip.py: SOURCE_DATE_EPOCH is %r, not a whole number of seconds"
                 % value)
    try:
        when = time.gmtime(int(value))[:6]
    except (OverflowError, OSError, ValueError):  # past what the system's time can hold
        return LATEST
    return min(max(when, EARLIEST), LATEST)


def entry(name, is_folder, when):
    info = zipfile.ZipInfo(name, when)
    info.create_system = 3  # Unix, so that the modes below are read
    if is_folder:
        info.external_attr = (0o40755 << 16) | 0x10  # a folder, and MS-DOS's folder bit
    else:
        info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
    return info


def write_zip(out, contents, when):
    with zipfile.ZipFile(out, "w") as z:
        for name in sorted(contents):
            source = contents[name]
            if source is None:
                z.writestr(entry(name, True, when), b"")
            else:
                with open(source, "rb") as f:
                    z.writestr(entry(name, False, when), f.read(), compresslevel=9)


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: make-release-zip.py ZIP FOLDER EXTRA...")
    zip_path, folder, extras = argv[0], argv[1].rstrip("/"), argv[2:]
    when = entry_time()
    top = os.path.basename(folder)
    contents = {}  # name in the zip -> file on disk, None for a folder
    contents[top + "/"] = None
    for here, dirs, files in os.walk(folder):
        for name in dirs:
            rel = os.path.relpath(os.path.join(here, name), folder)
            contents[top + "/" + rel.replace(os.sep, "/") + "/"] = None
        for name in files:
            rel = os.path.relpath(os.path.join(here, name), folder)
            contents[top + "/" + rel.replace(os.sep, "/")] = os.path.join(here, name)
    for extra in extras:
        name = top + "/" + os.path.basename(extra)
        if name in contents:
            sys.exit("make-release-zip.py: %s is in %s already" % (os.path.basename(extra), folder))
        contents[name] = extra
    # A new file of its own beside the zip (never one of that name already there, which could
    # be a link), with the mode a new file gets, renamed over the zip once complete.
    fd, partial = tempfile.mkstemp(prefix="." + os.path.basename(zip_path) + ".",
                                   suffix=".partial", dir=os.path.dirname(zip_path) or ".")
    umask = os.umask(0)
    os.umask(umask)
    os.fchmod(fd, 0o666 & ~umask)
    try:
        with os.fdopen(fd, "wb") as out:
            write_zip(out, contents, when)
        os.replace(partial, zip_path)
    except BaseException:
        os.unlink(partial)
        raise


if __name__ == "__main__":
    main(sys.argv[1:])
