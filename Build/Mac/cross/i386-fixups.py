#!/usr/bin/env python3
"""Completes the fix-up information of an i386 Mac module linked by LLVM's old Mach-O linker,
the way Apple's linker writes it for a flat-namespace dylib.

    i386-fixups.py IN.xpl OUT.xpl

What the old linker gets wrong or leaves out for i386; the first three are fatal when the system
loads the module:
- every bind names library ordinal 0, "this image", so the loader would look the simulator's
  functions up in the module itself. A flat-namespace image's binds use the flat-lookup
  ordinal (-2). Both are one opcode byte, so the rewrite moves nothing.
- the stubs and the stub helper reach their pointers through absolute 32-bit addresses
  (jmp *abs32, push $abs32) with no rebase entry for them; the loader always slides a dylib
  whose __TEXT starts at 0, so these addresses would point nowhere. They get text rebase
  entries: the rebase stream grows and whatever follows it in __LINKEDIT moves up.
- the loader maps __TEXT read + execute and makes it writable for those text rebases only when
  one of its sections is flagged S_ATTR_LOC_RELOC ("has local relocations"); without the flag
  the first rebase writes read-only memory. Each section given text rebases gets the flag, as
  Apple's linker sets it.
- there is no LC_UUID, which Apple's linker always writes and by which crash reports match
  images: one is added, derived from the module's content, so the same input gives the same
  UUID."""

import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machofile as mo  # noqa: E402

FLAT_LOOKUP_OPCODE = (mo.BIND_OPCODE_SET_DYLIB_SPECIAL_IMM |
                      (mo.BIND_SPECIAL_DYLIB_FLAT_LOOKUP & mo.BIND_IMMEDIATE_MASK))  # 0x3E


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
            out.append(mo.REBASE_OPCODE_SET_TYPE_IMM | f.type)
            current_type = f.type
        out.append(mo.REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB | f.segment)
        out += mo.encode_uleb(f.offset)
        out.append(mo.REBASE_OPCODE_DO_REBASE_IMM_TIMES | 1)
    out.append(mo.REBASE_OPCODE_DONE)
    return bytes(out)


def flag_text_rebases(out, image):
    """Sets S_ATTR_LOC_RELOC on every section that a text rebase writes into."""
    for f in image.rebases():
        if f.type != mo.REBASE_TYPE_TEXT_ABSOLUTE32:
            continue
        sect = image.section_at(image.address(f))
        if sect is None:
            fail("a text rebase at %#x lies in no section" % image.address(f))
        flags_at = sect.header_offset + 56  # section.flags in a 32-bit section header
        flags = struct.unpack_from("<I", out, flags_at)[0]
        struct.pack_into("<I", out, flags_at, flags | mo.S_ATTR_LOC_RELOC)


def add_uuid(out, image):
    """Appends an LC_UUID to the load commands, in the padding before the first section, with
    a UUID made from the MD5 of the whole module (its own bytes zero while it is hashed)."""
    if image.uuid is not None:
        return out
    end = image.header_size + image.sizeofcmds
    first = min(s.offset for s in image.sections() if s.offset)
    if end + 24 > first or any(out[end:end + 24]):
        fail("no room for an LC_UUID after the load commands")
    struct.pack_into("<2I", out, end, mo.LC_UUID, 24)
    struct.pack_into("<2I", out, 16, image.ncmds + 1, image.sizeofcmds + 24)
    uuid = bytearray(hashlib.md5(bytes(out)).digest())
    uuid[6] = (uuid[6] & 0x0F) | 0x30  # a name-based (MD5) UUID, as RFC 4122 marks one
    uuid[8] = (uuid[8] & 0x3F) | 0x80
    out[end + 8:end + 24] = uuid
    return out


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
            if op & mo.BIND_OPCODE_MASK in (mo.BIND_OPCODE_SET_DYLIB_ORDINAL_IMM,
                                            mo.BIND_OPCODE_SET_DYLIB_SPECIAL_IMM):
                data[pos] = FLAT_LOOKUP_OPCODE
            elif op & mo.BIND_OPCODE_MASK == mo.BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB:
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

    flag_text_rebases(out, mo.Slice(bytes(out)))
    out = add_uuid(out, mo.Slice(bytes(out)))

    # Read back what was written: a malformed result fails the build here, not on a Mac.
    check = mo.Slice(bytes(out))
    if len(check.rebases()) != len(existing) + len(added):
        fail("the rewritten rebase stream does not read back")
    check.binds(), check.binds(lazy=True), check.exports(), check.symbols()
    if check.uuid is None or not any(check.uuid):
        fail("the LC_UUID does not read back")
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    try:
        main()
    except mo.MachOError as e:
        fail(str(e))
