#!/usr/bin/env python3
"""The Mach-O check must reject a module that is wrong in any one way. Each case below breaks
one property of the built modules (or takes the i386 link before its fix-ups were completed)
and expects the check to fail with the message that names that property.

    check-mac-module-rejects.py CHECKER MAC_XPL MAC64_XPL UNFIXED_I386_LINK"""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Build",
                                "Mac", "cross"))
import machofile as mo  # noqa: E402


def replace_in(data, start, end, old, new):
    at = data.find(old, start, end)
    if at < 0:
        raise SystemExit("fixture: %r not found" % old)
    data[at:at + len(old)] = new
    return data


def rename_in_bind_stream(data):
    image = mo.Slice(bytes(data))
    off, size = image.stream(2)
    return replace_in(data, off, off + size, b"_kCFAllocatorDefault\0", b"_kCFAllocatorDefaulX\0")


def rename_undefined(data):
    image = mo.Slice(bytes(data))
    _, _, stroff, strsize = image.symtab
    return replace_in(data, stroff, stroff + strsize, b"_strtol\0", b"_strtoX\0")


def rename_export(data):
    image = mo.Slice(bytes(data))
    off, size = image.stream(8)
    return replace_in(data, off, off + size, b"op\0", b"oq\0")


def mark_initialiser(data):
    image = mo.Slice(bytes(data))
    for seg in image.segments:
        pos = seg.cmd_offset + 56
        for sect in seg.sections:
            if sect.name == "__const":
                struct.pack_into("<I", data, pos + 56, mo.S_MOD_INIT_FUNC_POINTERS)  # flags
                return data
            pos += 68
    raise SystemExit("fixture: no __const section")


def clear_text_rebase_flags(data):
    image = mo.Slice(bytes(data))
    for name in ("__stubs", "__stub_helper"):
        sect = image.section("__TEXT", name)
        flags_at = sect.header_offset + 56
        flags = struct.unpack_from("<I", data, flags_at)[0]
        struct.pack_into("<I", data, flags_at, flags & ~mo.S_ATTR_LOC_RELOC)
    return data


def first_slice(data):
    image, offset, _, _ = mo.slices(bytes(data))[0]
    return image, offset


def data_read_only(data):
    image, offset = first_slice(data)
    seg = next(s for s in image.segments if s.name == "__DATA")
    initprot_at = offset + seg.cmd_offset + (60 if image.is64 else 44)
    struct.pack_into("<I", data, initprot_at, mo.VM_PROT_READ)
    return data


def library_command(image, name):
    for cmd, pos, _ in image.commands:
        if cmd == mo.LC_LOAD_DYLIB and name in mo.cstring(image.data, pos + 24):
            return pos
    raise SystemExit("fixture: no LC_LOAD_DYLIB of %s" % name)


def newer_corefoundation(data):
    image, offset = first_slice(data)
    struct.pack_into("<I", data, offset + library_command(image, "CoreFoundation") + 20,
                     151 << 16)
    return data


def uuid_command(image):
    for cmd, pos, _ in image.commands:
        if cmd == mo.LC_UUID:
            return pos
    raise SystemExit("fixture: no LC_UUID")


def zero_uuid(data):
    image, offset = first_slice(data)
    at = offset + uuid_command(image) + 8
    data[at:at + 16] = bytes(16)
    return data


def shared_uuid(data):
    (first, first_at, _, _), (second, second_at, _, _) = mo.slices(bytes(data))[:2]
    source = first_at + uuid_command(first) + 8
    target = second_at + uuid_command(second) + 8
    data[target:target + 16] = data[source:source + 16]
    return data


def arm64_slice(data):
    for image, offset, size, _ in mo.slices(bytes(data)):
        if image.arch == "arm64":
            return image, offset
    raise SystemExit("fixture: no arm64 slice")


def flip_arm64_code(data):
    image, offset = arm64_slice(data)
    text = image.section("__TEXT", "__text")
    data[offset + text.offset] ^= 0xFF
    return data


def misalign_arm64(data):
    count = struct.unpack_from(">I", data, 4)[0]
    for i in range(count):
        if struct.unpack_from(">I", data, 8 + 20 * i)[0] == mo.CPU_TYPE_ARM64:
            struct.pack_into(">I", data, 8 + 20 * i + 16, 12)
    return data


def i386(patch):
    return lambda files: (patch(bytearray(files["mac"])), files["mac64"])


def universal(patch):
    return lambda files: (files["mac"], patch(bytearray(files["mac64"])))


def in_header(old, new):
    """Replaces a text in the load commands of the file's first slice."""
    def patch(data):
        image, offset, _, _ = mo.slices(bytes(data))[0]
        return replace_in(data, offset, offset + image.header_size + image.sizeofcmds, old,
                          new)
    return patch


CASES = [
    ("the i386 link before its fix-ups", lambda f: (f["unfixed"], f["mac64"]),
     ["is bound to the module itself", "has no text rebase"]),
    ("an i386 data import left unbound", i386(rename_in_bind_stream),
     ["undefined _kCFAllocatorDefault has no binding"]),
    ("another install name", i386(in_header(b"PhaseBlankerMac.xpl", b"PhaseBlankerMaX.xpl")),
     ["install name"]),
    ("Carbon not linked", universal(in_header(b"Carbon.framework", b"Carbom.framework")),
     ["links"]),
    ("an entry point exported under another name", i386(rename_export), ["exports"]),
    ("an undefined symbol outside the C library", i386(rename_undefined),
     ["undefined symbols outside the simulator, the C library and CoreFoundation"]),
    ("an initialiser section", i386(mark_initialiser), ["an initialiser section"]),
    ("an i386 text rebase into a section without S_ATTR_LOC_RELOC",
     i386(clear_text_rebase_flags), ["lands in read-only __TEXT", "S_ATTR_LOC_RELOC"]),
    ("an i386 __DATA mapped read-only", i386(data_read_only), ["lands in read-only __DATA"]),
    ("an x86_64 __DATA mapped read-only", universal(data_read_only),
     ["[x86_64]: rebase at", "lands in read-only __DATA"]),
    ("a CoreFoundation newer than the system's", universal(newer_corefoundation),
     ["compatibility version 151.0.0 of CoreFoundation, newer than the system's 150.0.0"]),
    ("an i386 module with a zero LC_UUID", i386(zero_uuid), ["no LC_UUID, or a zero one"]),
    ("two slices with one LC_UUID", universal(shared_uuid), ["is also the UUID of"]),
    ("arm64 code changed after signing", universal(flip_arm64_code),
     ["does not match its signature hash"]),
    ("the arm64 slice aligned to 4 KiB", universal(misalign_arm64), ["expected 2^14"]),
]


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    checker = sys.argv[1]
    files = {k: open(p, "rb").read() for k, p in zip(("mac", "mac64", "unfixed"), sys.argv[2:])}
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for name, make, expected in CASES:
            mac, mac64 = make(files)
            paths = [os.path.join(work, "mac.xpl"), os.path.join(work, "mac64.xpl")]
            for path, content in zip(paths, (mac, mac64)):
                with open(path, "wb") as f:
                    f.write(content)
            run = subprocess.run([sys.executable, checker] + paths, capture_output=True,
                                 text=True, timeout=60)
            missing = [text for text in expected if text not in run.stdout]
            if run.returncode == 0 or missing:
                failed += 1
                print("FAIL: %s: exit %d, expected a failure naming %s; got:\n%s" %
                      (name, run.returncode, missing or expected, run.stdout))
            else:
                print("ok: rejects %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
