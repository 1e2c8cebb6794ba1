#!/usr/bin/env python3
"""Writes the release zip of a staged plug-in folder, reproducibly.

    make-release-zip.py ZIP FOLDER EXTRA...

The zip holds FOLDER under its own name, with each EXTRA file beside the folder's own files
(the licence and the short readme), so that unpacking it into the simulator's
Resources/plugins/ gives the plug-in folder whole. The same files give the same zip byte for
byte: the entries sorted by name, every time stamp 1980-01-01 00:00 (the earliest a zip can
hold), every file mode 0644 and folder mode 0755 whatever the build left, nothing of the
machine or the user recorded. The zip is written beside its final name and renamed into place,
so a reader never sees half of one.
"""
import os
import sys
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def entry(name, is_folder):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.create_system = 3  # Unix, so that the modes below are read
    if is_folder:
        info.external_attr = (0o40755 << 16) | 0x10  # a folder, and MS-DOS's folder bit
    else:
        info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: make-release-zip.py ZIP FOLDER EXTRA...")
    zip_path, folder, extras = argv[0], argv[1].rstrip("/"), argv[2:]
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
    partial = zip_path + ".partial"
    with zipfile.ZipFile(partial, "w") as z:
        for name in sorted(contents):
            source = contents[name]
            if source is None:
                z.writestr(entry(name, True), b"")
            else:
                with open(source, "rb") as f:
                    z.writestr(entry(name, False), f.read(), compresslevel=9)
    os.replace(partial, zip_path)


if __name__ == "__main__":
    main(sys.argv[1:])
