#!/usr/bin/env python3
"""Completes the fix-up information of an i386 Mac module linked by LLVM's old Mach-O linker,
the way Apple's linker writes it for a flat-namespace dylib.

    i386-fixups.py IN.xpl OUT.xpl

Two things the old linker gets wrong for i386, both fatal when the system loads the module:
- every bind names library ordinal 0, "this image", so the loader would look the simulator's
  functions up in the module itself. A flat-namespace image's binds use the flat-lookup
  ordinal (-2). Both are one opcode byte, so the rewrite moves nothing.
- the stubs and the stub helper reach their pointers through absolute 32-bit addresses
  (jmp *abs32, push $abs32) with no rebase entry for them; the loader always slides a dylib
  whose __TEXT starts at 0, so these addresses would point nowhere. They get text rebase
  entries: the rebase stream grows and whatever follows it in __LINKEDIT moves up."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machofile as mo  # noqa: E402

FLAT_LOOKUP_OPCODE = 0x30 | (mo.BIND_SPECIAL_DYLIB_FLAT_LOOKUP & 0x0F)  # 0x3E


def fail(text):
    raise SystemExit("i386-fixups: " + text)


def fixup_for(image, addr):
    for index, seg in enumerate(image.segments):
        if seg.vmaddr <= addr < seg.vmaddr + seg.vmsize:
            return mo.Fixup(index, addr - seg.vmaddr, mo.REBASE_TYPE_TEXT_ABSOLUTE32)
    fail("address %#x lies in no segment" % addr)


def encode_rebases(fixups):
    out = bytearray()
    current_type = None
    for f in sorted(fixups, key=lambda f: (f.segment, f.offset)):
        if f.type != current_type:
            out.append(0x10 | f.type)  # SET_TYPE_IMM
            current_type = f.type
        out.append(0x20 | f.segment)  # SET_SEGMENT_AND_OFFSET_ULEB
        out += mo.encode_uleb(f.offset)
        out.append(0x51)  # DO_REBASE_IMM_TIMES 1
    out.append(0x00)  # DONE
    return bytes(out)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: i386-fixups.py IN.xpl OUT.xpl")
    data = bytearray(open(sys.argv[1], "rb").read())
    image = mo.Slice(bytes(data))
    if image.cputype != mo.CPU_TYPE_I386:
        fail("not an i386 image")
    if image.flags & mo.MH_TWOLEVEL:
        fail("a two-level namespace image; link it with -flat_namespace")
    if image.dyld_info is None:
        fail("no LC_DYLD_INFO")

    # 1. Every bind a flat lookup.
    for stream in (2, 6):
        for pos, op in image.bind_opcodes(stream):
            if op & 0xF0 in (0x10, 0x30):  # SET_DYLIB_ORDINAL_IMM, SET_DYLIB_SPECIAL_IMM
                data[pos] = FLAT_LOOKUP_OPCODE
            elif op & 0xF0 == 0x20:
                fail("a multi-byte library ordinal in the bind stream at %#x" % pos)

    # 2. Text rebases for the stubs' absolute operands.
    existing = image.rebases()
    known = {(f.segment, f.offset) for f in existing}
    added = [f for f in (fixup_for(image, a) for a in mo.i386_stub_absolutes(image))
             if (f.segment, f.offset) not in known]
    rebase = encode_rebases(existing + added)

    linkedit = next((s for s in image.segments if s.name == "__LINKEDIT"), None)
    if linkedit is None or linkedit.fileoff + linkedit.filesize != len(data):
        fail("__LINKEDIT is missing or not at the end of the file")
    old_off, old_size = image.dyld_info[0], image.dyld_info[1]
    if old_size == 0:
        old_off = linkedit.fileoff
    delta = (len(rebase) - old_size + 7) & ~7 if len(rebase) > old_size else 0
    new_size = old_size + delta
    rebase += b"\0" * (new_size - len(rebase))

    def moved(offset):
        return offset + delta if offset > old_off else offset

    out = data[:old_off] + rebase + data[old_off + old_size:]
    info = image.dyld_info
    info[0], info[1] = old_off, new_size
    for i in (2, 4, 6, 8):
        if info[i + 1]:
            info[i] = moved(info[i])
    struct.pack_into("<10I", out, image.dyld_info_offset + 8, *info)
    if image.symtab:
        symoff, nsyms, stroff, strsize = image.symtab
        struct.pack_into("<4I", out, image.symtab_offset + 8, moved(symoff), nsyms,
                         moved(stroff), strsize)
    if image.dysymtab:
        dys = list(image.dysymtab)
        for i in (6, 8, 10, 12, 14, 16):
            if dys[i]:
                dys[i] = moved(dys[i])
        struct.pack_into("<18I", out, image.dysymtab_offset + 8, *dys)
    for cmd, pos, _ in image.commands:
        if cmd in mo.LINKEDIT_DATA_COMMANDS:
            dataoff, datasize = struct.unpack_from("<2I", out, pos + 8)
            struct.pack_into("<2I", out, pos + 8, moved(dataoff), datasize)
    filesize = linkedit.filesize + delta
    vmsize = max(linkedit.vmsize, (filesize + 0xFFF) & ~0xFFF)
    struct.pack_into("<2I", out, linkedit.cmd_offset + 28, vmsize, linkedit.fileoff)
    struct.pack_into("<I", out, linkedit.cmd_offset + 36, filesize)

    # Read back what was written: a malformed result fails the build here, not on a Mac.
    check = mo.Slice(bytes(out))
    if len(check.rebases()) != len(existing) + len(added):
        fail("the rewritten rebase stream does not read back")
    check.binds(), check.binds(lazy=True), check.exports(), check.symbols()
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    try:
        main()
    except mo.MachOError as e:
        fail(str(e))
