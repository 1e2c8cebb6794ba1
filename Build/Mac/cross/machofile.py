"""Reads Mach-O files the way the system's loader does, for the Mac cross build's post-link
step and for the checks of the built modules: the universal (fat) header and its slices, the
load commands, the segments and sections, the dyld fix-up streams (rebase, bind, lazy bind,
export trie), the symbol tables. Written from the Mach-O format's published layout; it needs
nothing but Python."""

import struct

MH_MAGIC, MH_MAGIC_64 = 0xFEEDFACE, 0xFEEDFACF
FAT_MAGIC = 0xCAFEBABE
MH_DYLIB = 6
MH_TWOLEVEL = 0x80

CPU_TYPE_I386, CPU_TYPE_X86_64, CPU_TYPE_ARM64 = 7, 0x01000007, 0x0100000C
CPU_NAMES = {CPU_TYPE_I386: "i386", CPU_TYPE_X86_64: "x86_64", CPU_TYPE_ARM64: "arm64"}

LC_SEGMENT, LC_SYMTAB, LC_DYSYMTAB = 0x1, 0x2, 0xB
LC_LOAD_DYLIB, LC_ID_DYLIB = 0xC, 0xD
LC_SEGMENT_64, LC_UUID = 0x19, 0x1B
LC_CODE_SIGNATURE, LC_FUNCTION_STARTS, LC_DATA_IN_CODE = 0x1D, 0x26, 0x29
LC_DYLD_INFO, LC_DYLD_INFO_ONLY = 0x22, 0x80000022
LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION = 0x24, 0x32
LC_REQ_DYLD = 0x80000000
LC_DYLD_EXPORTS_TRIE, LC_DYLD_CHAINED_FIXUPS = 0x80000033, 0x80000034
LINKEDIT_DATA_COMMANDS = (LC_CODE_SIGNATURE, LC_FUNCTION_STARTS, LC_DATA_IN_CODE, 0x1E,
                          0x2B, 0x2E, LC_DYLD_EXPORTS_TRIE, LC_DYLD_CHAINED_FIXUPS)

S_NON_LAZY_SYMBOL_POINTERS, S_LAZY_SYMBOL_POINTERS, S_SYMBOL_STUBS = 0x6, 0x7, 0x8
S_MOD_INIT_FUNC_POINTERS = 0x9
S_ATTR_LOC_RELOC, S_ATTR_EXT_RELOC = 0x100, 0x200
INDIRECT_SYMBOL_LOCAL, INDIRECT_SYMBOL_ABS = 0x80000000, 0x40000000
VM_PROT_READ, VM_PROT_WRITE, VM_PROT_EXECUTE = 0x1, 0x2, 0x4

REBASE_TYPE_POINTER, REBASE_TYPE_TEXT_ABSOLUTE32, REBASE_TYPE_TEXT_PCREL32 = 1, 2, 3
REBASE_OPCODE_MASK, REBASE_IMMEDIATE_MASK = 0xF0, 0x0F
REBASE_OPCODE_DONE = 0x00
REBASE_OPCODE_SET_TYPE_IMM = 0x10
REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x20
REBASE_OPCODE_ADD_ADDR_ULEB = 0x30
REBASE_OPCODE_ADD_ADDR_IMM_SCALED = 0x40
REBASE_OPCODE_DO_REBASE_IMM_TIMES = 0x50
REBASE_OPCODE_DO_REBASE_ULEB_TIMES = 0x60
REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB = 0x70
REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB = 0x80

BIND_SPECIAL_DYLIB_SELF = 0
BIND_SPECIAL_DYLIB_FLAT_LOOKUP = -2
BIND_OPCODE_MASK, BIND_IMMEDIATE_MASK = 0xF0, 0x0F
BIND_OPCODE_DONE = 0x00
BIND_OPCODE_SET_DYLIB_ORDINAL_IMM = 0x10
BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB = 0x20
BIND_OPCODE_SET_DYLIB_SPECIAL_IMM = 0x30
BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM = 0x40
BIND_OPCODE_SET_TYPE_IMM = 0x50
BIND_OPCODE_SET_ADDEND_SLEB = 0x60
BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x70
BIND_OPCODE_ADD_ADDR_ULEB = 0x80
BIND_OPCODE_DO_BIND = 0x90
BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB = 0xA0
BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED = 0xB0
BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB = 0xC0


class MachOError(Exception):
    pass


def uleb(data, pos, end):
    value = shift = 0
    while True:
        if pos >= end:
            raise MachOError("ULEB128 runs past the end of its stream")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def sleb(data, pos, end):
    value = shift = 0
    while True:
        if pos >= end:
            raise MachOError("SLEB128 runs past the end of its stream")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            if byte & 0x40:
                value -= 1 << shift
            return value, pos


def encode_uleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def cstring(data, pos, limit=None):
    end = data.find(b"\0", pos, limit)
    if end < 0:
        raise MachOError("a name at offset %#x has no terminating NUL" % pos)
    return data[pos:end].decode("latin-1")


class Section:
    def __init__(self, segname, name, addr, size, offset, align, flags, reserved1, reserved2,
                 header_offset=None):
        self.segname, self.name = segname, name
        self.header_offset = header_offset  # where its section header lies in the file
        self.addr, self.size, self.offset, self.align = addr, size, offset, align
        self.flags, self.reserved1, self.reserved2 = flags, reserved1, reserved2

    @property
    def type(self):
        return self.flags & 0xFF


class Segment:
    def __init__(self, name, vmaddr, vmsize, fileoff, filesize, maxprot, initprot, cmd_offset):
        self.name, self.vmaddr, self.vmsize = name, vmaddr, vmsize
        self.fileoff, self.filesize = fileoff, filesize
        self.maxprot, self.initprot = maxprot, initprot
        self.cmd_offset = cmd_offset
        self.sections = []


class Fixup:
    """One rebase or bind: where (segment index and offset in it) and, for binds, what."""

    def __init__(self, segment, offset, type, symbol=None, ordinal=None, addend=0, lazy=False):
        self.segment, self.offset, self.type = segment, offset, type
        self.symbol, self.ordinal, self.addend, self.lazy = symbol, ordinal, addend, lazy


class Slice:
    """One architecture's Mach-O image: data is the slice's own bytes."""

    def __init__(self, data):
        self.data = data
        if len(data) < 28:
            raise MachOError("too short for a Mach-O header")
        magic = struct.unpack_from("<I", data, 0)[0]
        if magic not in (MH_MAGIC, MH_MAGIC_64):
            raise MachOError("not a little-endian Mach-O image (magic %#x)" % magic)
        self.is64 = magic == MH_MAGIC_64
        self.ptr = 8 if self.is64 else 4
        (_, self.cputype, self.cpusubtype, self.filetype, self.ncmds, self.sizeofcmds,
         self.flags) = struct.unpack_from("<7I", data, 0)
        self.header_size = 32 if self.is64 else 28
        self.arch = CPU_NAMES.get(self.cputype, "cpu %#x" % self.cputype)
        self.segments, self.dylibs, self.commands = [], [], []
        self.install_name = None
        self.uuid = None
        self.dyld_info = self.symtab = self.dysymtab = self.build_version = None
        self.linkedit_data = {}
        self._read_commands()

    def _read_commands(self):
        d, pos = self.data, self.header_size
        if pos + self.sizeofcmds > len(d):
            raise MachOError("load commands run past the end of the file")
        for _ in range(self.ncmds):
            if pos + 8 > self.header_size + self.sizeofcmds:
                raise MachOError("load command at %#x runs past the commands' area" % pos)
            cmd, size = struct.unpack_from("<2I", d, pos)
            if size < 8 or pos + size > self.header_size + self.sizeofcmds:
                raise MachOError("load command %#x at %#x has a bad size %d" % (cmd, pos, size))
            self.commands.append((cmd, pos, size))
            if cmd in (LC_SEGMENT, LC_SEGMENT_64):
                self._read_segment(cmd, pos)
            elif cmd in (LC_ID_DYLIB, LC_LOAD_DYLIB):
                name_off, _, current, compat = struct.unpack_from("<4I", d, pos + 8)
                entry = (cstring(d, pos + name_off, pos + size), current, compat)
                if cmd == LC_ID_DYLIB:
                    self.install_name = entry
                else:
                    self.dylibs.append(entry)
            elif cmd in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
                self.dyld_info = list(struct.unpack_from("<10I", d, pos + 8))
                self.dyld_info_offset = pos
            elif cmd == LC_SYMTAB:
                self.symtab = struct.unpack_from("<4I", d, pos + 8)
                self.symtab_offset = pos
            elif cmd == LC_DYSYMTAB:
                self.dysymtab = struct.unpack_from("<18I", d, pos + 8)
                self.dysymtab_offset = pos
            elif cmd in LINKEDIT_DATA_COMMANDS:
                self.linkedit_data[cmd] = struct.unpack_from("<2I", d, pos + 8)
            elif cmd == LC_UUID:
                self.uuid = d[pos + 8:pos + 24]
            elif cmd == LC_BUILD_VERSION:
                platform, minos, sdk = struct.unpack_from("<3I", d, pos + 8)
                self.build_version = (platform, minos, sdk)
            elif cmd == LC_VERSION_MIN_MACOSX:
                minos, sdk = struct.unpack_from("<2I", d, pos + 8)
                self.build_version = (1, minos, sdk)
            pos += size

    def _read_segment(self, cmd, pos):
        d = self.data
        if cmd == LC_SEGMENT_64:
            name = d[pos + 8:pos + 24].rstrip(b"\0").decode("latin-1")
            vmaddr, vmsize, fileoff, filesize, maxprot, initprot, nsects, _ = \
                struct.unpack_from("<4Q4I", d, pos + 24)
            sect_pos, sect_size = pos + 72, 80
        else:
            name = d[pos + 8:pos + 24].rstrip(b"\0").decode("latin-1")
            vmaddr, vmsize, fileoff, filesize, maxprot, initprot, nsects, _ = \
                struct.unpack_from("<8I", d, pos + 24)
            sect_pos, sect_size = pos + 56, 68
        seg = Segment(name, vmaddr, vmsize, fileoff, filesize, maxprot, initprot, pos)
        for i in range(nsects):
            s = sect_pos + i * sect_size
            sectname = d[s:s + 16].rstrip(b"\0").decode("latin-1")
            segname = d[s + 16:s + 32].rstrip(b"\0").decode("latin-1")
            if cmd == LC_SEGMENT_64:
                addr, size, offset, align, _, _, flags, r1, r2 = \
                    struct.unpack_from("<2Q7I", d, s + 32)
            else:
                addr, size, offset, align, _, _, flags, r1, r2 = \
                    struct.unpack_from("<9I", d, s + 32)
            seg.sections.append(Section(segname, sectname, addr, size, offset, align, flags,
                                        r1, r2, s))
        self.segments.append(seg)

    # ---- addresses ----
    def sections(self):
        return [s for seg in self.segments for s in seg.sections]

    def section(self, segname, name):
        for s in self.sections():
            if s.segname == segname and s.name == name:
                return s
        return None

    def section_at(self, addr):
        for s in self.sections():
            if s.addr <= addr < s.addr + s.size:
                return s
        return None

    def address(self, fixup):
        return self.segments[fixup.segment].vmaddr + fixup.offset

    def read_pointer(self, addr):
        for seg in self.segments:
            if seg.vmaddr <= addr < seg.vmaddr + seg.filesize:
                return struct.unpack_from("<Q" if self.is64 else "<I", self.data,
                                          seg.fileoff + addr - seg.vmaddr)[0]
        raise MachOError("address %#x has no file bytes" % addr)

    # ---- fix-up streams ----
    def stream(self, index):
        """index 0 rebase, 2 bind, 4 weak bind, 6 lazy bind, 8 export: (offset, size)."""
        if self.dyld_info is None:
            return (0, 0)
        off, size = self.dyld_info[index], self.dyld_info[index + 1]
        if off + size > len(self.data):
            raise MachOError("a dyld information stream runs past the end of the file")
        return off, size

    def rebases(self):
        off, size = self.stream(0)
        d, pos, end = self.data, off, off + size
        out, seg, seg_off, type = [], 0, 0, 0

        def add(count, skip):
            nonlocal seg_off
            for _ in range(count):
                out.append(Fixup(seg, seg_off, type))
                seg_off += self.ptr + skip

        while pos < end:
            byte = d[pos]
            pos += 1
            op, imm = byte & REBASE_OPCODE_MASK, byte & REBASE_IMMEDIATE_MASK
            if op == REBASE_OPCODE_DONE:
                break
            elif op == REBASE_OPCODE_SET_TYPE_IMM:
                type = imm
            elif op == REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
                seg = imm
                seg_off, pos = uleb(d, pos, end)
            elif op == REBASE_OPCODE_ADD_ADDR_ULEB:
                delta, pos = uleb(d, pos, end)
                seg_off += delta
            elif op == REBASE_OPCODE_ADD_ADDR_IMM_SCALED:
                seg_off += imm * self.ptr
            elif op == REBASE_OPCODE_DO_REBASE_IMM_TIMES:
                add(imm, 0)
            elif op == REBASE_OPCODE_DO_REBASE_ULEB_TIMES:
                count, pos = uleb(d, pos, end)
                add(count, 0)
            elif op == REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB:
                skip, pos = uleb(d, pos, end)
                add(1, skip)
            elif op == REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB:
                count, pos = uleb(d, pos, end)
                skip, pos = uleb(d, pos, end)
                add(count, skip)
            else:
                raise MachOError("unknown rebase opcode %#x" % byte)
        return out

    def bind_opcodes(self, index):
        """The bind stream's opcodes as (position, opcode byte), for the post-link step."""
        off, size = self.stream(index)
        return [(p, op) for p, op, _ in self._walk_binds(off, off + size, index == 6)]

    def binds(self, lazy=False):
        off, size = self.stream(6 if lazy else 2)
        return [f for _, _, f in self._walk_binds(off, off + size, lazy) if f is not None]

    def _walk_binds(self, pos, end, lazy):
        """Yields (position, opcode, Fixup or None). A lazy stream's entries are each read from
        a fresh state, as the lazy binder reads one at an import's first call; each lazy Fixup
        carries its entry's offset in the stream."""
        d, start = self.data, pos
        entry = pos
        seg = seg_off = addend = 0
        ordinal, symbol, type = 0, None, 1
        while pos < end:
            at, byte = pos, d[pos]
            pos += 1
            op, imm = byte & BIND_OPCODE_MASK, byte & BIND_IMMEDIATE_MASK
            done = None
            if op == BIND_OPCODE_DONE:  # ends a lazy entry, the whole stream otherwise
                yield at, byte, None
                if not lazy:
                    return
                entry = pos
                seg = seg_off = addend = 0
                ordinal, symbol, type = 0, None, 1
                continue
            elif op == BIND_OPCODE_SET_DYLIB_ORDINAL_IMM:
                ordinal = imm
            elif op == BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB:
                ordinal, pos = uleb(d, pos, end)
            elif op == BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
                ordinal = 0 if imm == 0 else imm - 16
            elif op == BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
                symbol = cstring(d, pos, end)
                pos += len(symbol) + 1
            elif op == BIND_OPCODE_SET_TYPE_IMM:
                type = imm
            elif op == BIND_OPCODE_SET_ADDEND_SLEB:
                addend, pos = sleb(d, pos, end)
            elif op == BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
                seg = imm
                seg_off, pos = uleb(d, pos, end)
            elif op == BIND_OPCODE_ADD_ADDR_ULEB:
                delta, pos = uleb(d, pos, end)
                seg_off = (seg_off + delta) & 0xFFFFFFFFFFFFFFFF
            elif op in (BIND_OPCODE_DO_BIND, BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB,
                        BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED,
                        BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB):
                count, skip = 1, 0
                if op == BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB:
                    skip, pos = uleb(d, pos, end)
                elif op == BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
                    skip = imm * self.ptr
                elif op == BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB:
                    count, pos = uleb(d, pos, end)
                    skip, pos = uleb(d, pos, end)
                for _ in range(count):
                    if symbol is None:
                        raise MachOError("a bind before any symbol name")
                    done = Fixup(seg, seg_off, type, symbol, ordinal, addend, lazy)
                    done.entry = entry - start if lazy else None
                    yield at, byte, done
                    seg_off = (seg_off + self.ptr + skip) & 0xFFFFFFFFFFFFFFFF
                continue
            else:
                raise MachOError("unknown bind opcode %#x" % byte)
            yield at, byte, done

    def exports(self):
        """Export trie as {name: (flags, address)}."""
        if LC_DYLD_EXPORTS_TRIE in self.linkedit_data:
            off, size = self.linkedit_data[LC_DYLD_EXPORTS_TRIE]
        else:
            off, size = self.stream(8)
        d, end, out = self.data, off + size, {}
        if size == 0:
            return out
        pending, seen = [(off, "")], set()
        while pending:
            node, prefix = pending.pop()
            if node in seen or node >= end:
                raise MachOError("export trie node at %#x is out of place" % node)
            seen.add(node)
            info_size, pos = uleb(d, node, end)
            if info_size:
                flags, p = uleb(d, pos, end)
                address, p = uleb(d, p, end)
                out[prefix] = (flags, address)
            pos += info_size
            if pos >= end:
                raise MachOError("export trie node at %#x runs past its stream" % node)
            children = d[pos]
            pos += 1
            for _ in range(children):
                label = cstring(d, pos, end)
                pos += len(label) + 1
                child, pos = uleb(d, pos, end)
                pending.append((off + child, prefix + label))
        return out

    # ---- symbol tables ----
    def symbols(self):
        """[(name, n_type, n_sect, n_desc, n_value)]"""
        if self.symtab is None:
            return []
        symoff, nsyms, stroff, strsize = self.symtab
        size = 16 if self.is64 else 12
        if symoff + nsyms * size > len(self.data) or stroff + strsize > len(self.data):
            raise MachOError("the symbol table runs past the end of the file")
        out = []
        for i in range(nsyms):
            if self.is64:
                strx, ntype, sect, desc, value = struct.unpack_from("<IBBHQ", self.data,
                                                                    symoff + i * size)
            else:
                strx, ntype, sect, desc, value = struct.unpack_from("<IBBHI", self.data,
                                                                    symoff + i * size)
            out.append((cstring(self.data, stroff + strx, stroff + strsize), ntype, sect, desc,
                        value))
        return out

    def indirect_symbols(self):
        if self.dysymtab is None:
            return []
        off, count = self.dysymtab[12], self.dysymtab[13]
        if off + 4 * count > len(self.data):
            raise MachOError("the indirect symbol table runs past the end of the file")
        return list(struct.unpack_from("<%dI" % count, self.data, off))


def i386_stub_absolutes(image):
    """Addresses of the 32-bit absolute operands in an i386 image's stubs and stub helper:
    each stub is jmp *abs32; the helper starts push $abs32 (the loader's cache slot) and
    jmp *abs32 (the binder's pointer), then per stub push $lazy_offset and jmp rel32."""
    out = []
    d = image.data
    for sect in image.sections():
        if sect.type == S_SYMBOL_STUBS:
            if sect.reserved2 != 6 or sect.size % 6:
                raise MachOError("%s: stubs of %d bytes, expected 6 (jmp *abs32)" %
                                 (sect.name, sect.reserved2))
            for at in range(0, sect.size, 6):
                if d[sect.offset + at:sect.offset + at + 2] != b"\xff\x25":
                    raise MachOError("stub at %#x is not jmp *abs32" % (sect.addr + at))
                out.append(sect.addr + at + 2)
    helper = image.section("__TEXT", "__stub_helper")
    if helper is not None:
        h = d[helper.offset:helper.offset + helper.size]
        if len(h) < 12 or h[0] != 0x68 or h[5:7] != b"\xff\x25":
            raise MachOError("the stub helper does not start with push $abs32; jmp *abs32")
        out += [helper.addr + 1, helper.addr + 7]
        for at in range(12, len(h), 10):
            if h[at] != 0x68 or h[at + 5] != 0xE9:
                raise MachOError("stub helper entry at %#x is not push $imm32; jmp rel32" %
                                 (helper.addr + at))
    return out


def slices(data):
    """[(Slice, offset of the slice in the file, fat alignment or None)]"""
    if len(data) >= 8 and struct.unpack_from(">I", data, 0)[0] == FAT_MAGIC:
        count = struct.unpack_from(">I", data, 4)[0]
        if 8 + 20 * count > len(data):
            raise MachOError("the universal header runs past the end of the file")
        out = []
        for i in range(count):
            cputype, _, offset, size, align = struct.unpack_from(">5I", data, 8 + 20 * i)
            if offset + size > len(data):
                raise MachOError("slice %d runs past the end of the file" % i)
            piece = Slice(data[offset:offset + size])
            if piece.cputype != cputype:
                raise MachOError("slice %d: the universal header and the slice disagree on "
                                 "the architecture" % i)
            out.append((piece, offset, size, align))
        return out
    return [(Slice(data), 0, len(data), None)]
