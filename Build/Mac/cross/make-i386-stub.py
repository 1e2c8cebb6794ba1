#!/usr/bin/env python3
"""Makes an i386 link stub of a Mac library from its text stub (.tbd), for the old Mach-O
linker, which reads no .tbd: a dylib with the library's install name and current version
that defines each exported name as an empty routine. It is only linked against, never loaded,
so the modules get the library's load command and nothing of its code.

    make-i386-stub.py LIBRARY.tbd OUT.dylib CLANG LINKER"""

import os
import re
import subprocess
import sys
import tempfile


def read_tbd(path):
    text = open(path).read()
    name = re.search(r"^install-name:\s*'?([^'\n]+)'?\s*$", text, re.M)
    version = re.search(r"^current-version:\s*(\S+)\s*$", text, re.M)
    if name is None:
        raise SystemExit("make-i386-stub: %s names no install-name" % path)
    symbols = []
    for block in re.findall(r"symbols:\s*\[([^\]]*)\]", text):
        symbols += [s.strip() for s in block.replace("\n", " ").split(",") if s.strip()]
    return name.group(1), version.group(1) if version else "1", symbols


def main():
    if len(sys.argv) != 5:
        raise SystemExit("usage: make-i386-stub.py LIBRARY.tbd OUT.dylib CLANG LINKER")
    tbd, output, clang, linker = sys.argv[1:]
    install_name, version, symbols = read_tbd(tbd)
    with tempfile.TemporaryDirectory() as work:
        source, obj = os.path.join(work, "stub.s"), os.path.join(work, "stub.o")
        with open(source, "w") as f:
            f.write("\t.text\n")
            for s in symbols:
                f.write('\t.globl\t"%s"\n"%s":\n\tretl\n' % (s, s))
            if not symbols:  # a library the module names but calls nothing of
                f.write("\t.private_extern\t_pb_stub_unused\n_pb_stub_unused:\n\tretl\n")
        subprocess.run([clang, "-target", "i386-apple-macosx10.6", "-c", source, "-o", obj],
                       check=True)
        subprocess.run([linker, "-arch", "i386", "-dylib", "-macosx_version_min", "10.6",
                        "-sdk_version", "10.6", "-install_name", install_name,
                        "-current_version", version, "-compatibility_version", "1.0.0",
                        "-undefined", "suppress", "-flat_namespace", obj, "-o", output],
                       check=True)


if __name__ == "__main__":
    main()
