#!/usr/bin/env python3
"""Checks the built Mac modules field by field, as the system's loader would see them.

    check-mac-module.py MAC_XPL MAC64_XPL

mac.xpl: a thin i386 dylib. 64/mac.xpl: one universal file with an x86_64 and an arm64
slice, aligned and apart. Each slice: install name /usr/local/lib/PhaseBlankerMac.xpl with
current and compatibility version 1.0.0; links libSystem, CoreFoundation and Carbon; exports
the five entry points and nothing else; the simulator's twelve functions undefined and bound
by flat lookup; every undefined symbol bound, none to the module itself, and none but the
simulator's, the C library's and CoreFoundation's; every absolute address in the i386 stubs
rebased; every rebase and bind landing where the system's loader can write it (on i386 a text
segment only through a section flagged for it, never a read-only segment on x86_64 and arm64);
a non-zero LC_UUID, distinct between the slices; each linked library's compatibility version no
newer than the real system's; no initialiser; the expected minimum system; the arm64 slice's
ad-hoc signature valid for the bytes it covers. Prints each failure and exits 1 if there is
any."""

import hashlib
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CROSS = os.path.join(HERE, "..", "Build", "Mac", "cross")
sys.path.insert(0, CROSS)
import machofile as mo  # noqa: E402

INSTALL_NAME = "/usr/local/lib/PhaseBlankerMac.xpl"
VERSION_1_0_0 = 0x10000
ENTRY_POINTS = {"_XPluginStart", "_XPluginStop", "_XPluginEnable", "_XPluginDisable",
                "_XPluginReceiveMessage"}
SDK_OPERATIONS = {"_XPLMFindPluginsMenu", "_XPLMAppendMenuItem", "_XPLMCreateMenu",
                  "_XPLMGetSystemPath", "_XPLMDebugString", "_XPLMRegisterDrawCallback",
                  "_XPLMUnregisterDrawCallback", "_XPCreateWidget", "_XPSetWidgetProperty",
                  "_XPGetWidgetProperty", "_XPAddWidgetCallback", "_XPDestroyWidget"}
LIBRARIES = {
    "libSystem": "/usr/lib/libSystem.B.dylib",
    "CoreFoundation": "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/"
                      "CoreFoundation",
    "Carbon": "/System/Library/Frameworks/Carbon.framework/Versions/A/Carbon",
}
# The compatibility versions of the real systems' libraries: a module that records a newer one
# is refused by the loader ("Incompatible library version").
SYSTEM_COMPATIBILITY = {"libSystem": 0x10000, "CoreFoundation": 150 << 16, "Carbon": 2 << 16}
MIN_SYSTEM = {"i386": (10, 6), "x86_64": (10, 12), "arm64": (11, 0)}
PAGE_ALIGN = {"x86_64": 12, "arm64": 14}
N_EXT, N_TYPE, N_UNDF, N_SECT, N_STAB = 0x01, 0x0E, 0x0, 0xE, 0xE0


def version(v):
    return "%d.%d.%d" % (v >> 16, (v >> 8) & 0xFF, v & 0xFF)


def library_symbols(name):
    """What our link stub says the library exports: the names allowed to stay undefined."""
    text = open(os.path.join(CROSS, "libraries", name + ".tbd")).read()
    out = set()
    for block in re.findall(r"symbols:\s*\[([^\]]*)\]", text):
        out |= {s.strip() for s in block.replace("\n", " ").split(",") if s.strip()}
    return out


C_LIBRARY = library_symbols("libSystem")
COREFOUNDATION = library_symbols("CoreFoundation")


class Checker:
    def __init__(self):
        self.failures = []
        self.uuids = {}  # slice name -> UUID, to find two slices that share one

    def expect(self, ok, where, text):
        if not ok:
            self.failures.append("%s: %s" % (where, text))
        return ok

    def slice(self, image, where, flat):
        e = self.expect
        e(image.filetype == mo.MH_DYLIB, where, "file type %d, expected a dylib (6)" %
          image.filetype)
        name = image.install_name
        e(name is not None and name[0] == INSTALL_NAME, where, "install name %r, expected %r" %
          (name and name[0], INSTALL_NAME))
        if name:
            e(name[1] == VERSION_1_0_0 and name[2] == VERSION_1_0_0, where,
              "current/compatibility version %#x/%#x, expected 1.0.0/1.0.0" % name[1:])
        linked = [d[0] for d in image.dylibs]
        e(sorted(linked) == sorted(LIBRARIES.values()), where,
          "links %s, expected libSystem, CoreFoundation and Carbon" % linked)
        for library, path in LIBRARIES.items():
            for name, _, compat in image.dylibs:
                e(name != path or compat <= SYSTEM_COMPATIBILITY[library], where,
                  "records compatibility version %s of %s, newer than the system's %s" %
                  (version(compat), library, version(SYSTEM_COMPATIBILITY[library])))
        e(image.uuid is not None and any(image.uuid), where, "no LC_UUID, or a zero one")
        two_level = bool(image.flags & mo.MH_TWOLEVEL)
        e(two_level != flat, where, "namespace is %s, expected %s" %
          ("two-level" if two_level else "flat", "flat" if flat else "two-level"))
        bv = image.build_version
        want = MIN_SYSTEM.get(image.arch)
        got = bv and (bv[1] >> 16, (bv[1] >> 8) & 0xFF)
        e(bv is not None and bv[0] == 1 and got == want, where,
          "minimum system %s, expected macOS %s" % (got, want))

        # Exports: the trie and the symbol table agree on exactly the five entry points.
        exports = image.exports()
        e(set(exports) == ENTRY_POINTS, where, "exports %s, expected exactly %s" %
          (sorted(exports), sorted(ENTRY_POINTS)))
        symbols = [s for s in image.symbols() if not s[1] & N_STAB]
        external = {s[0] for s in symbols if s[1] & N_EXT and s[1] & N_TYPE == N_SECT}
        e(external == ENTRY_POINTS, where, "external definitions %s, expected only the five "
          "entry points" % sorted(external))
        undefined = {s[0] for s in symbols if s[1] & N_EXT and s[1] & N_TYPE == N_UNDF}

        # Imports: each one bound, none to the image itself, the simulator's by flat lookup,
        # and (two-level) the C library's to libSystem and CoreFoundation's to itself.
        ordinals = {os.path.basename(d[0]): i + 1 for i, d in enumerate(image.dylibs)}
        binds = image.binds() + image.binds(lazy=True)
        bound = {}
        for b in binds:
            bound.setdefault(b.symbol, set()).add(b.ordinal)
        for b in binds:
            e(b.ordinal != mo.BIND_SPECIAL_DYLIB_SELF, where,
              "%s is bound to the module itself (ordinal 0)" % b.symbol)
        for sym in sorted(undefined):
            if not e(sym in bound, where, "undefined %s has no binding" % sym):
                continue
            if sym in SDK_OPERATIONS or flat:
                want_ordinal, whom = mo.BIND_SPECIAL_DYLIB_FLAT_LOOKUP, "flat lookup"
            elif sym in C_LIBRARY:
                want_ordinal, whom = ordinals.get("libSystem.B.dylib"), "libSystem"
            elif sym in COREFOUNDATION:
                want_ordinal, whom = ordinals.get("CoreFoundation"), "CoreFoundation"
            else:
                want_ordinal, whom = None, None
            e(whom is None or bound[sym] == {want_ordinal}, where,
              "%s is bound to ordinal %s, expected %s" % (sym, sorted(bound[sym]), whom))
        e(SDK_OPERATIONS <= undefined, where, "the simulator's functions %s are not left "
          "undefined" % sorted(SDK_OPERATIONS - undefined))
        others = undefined - SDK_OPERATIONS - C_LIBRARY - COREFOUNDATION
        e(not others, where, "undefined symbols outside the simulator, the C library and "
          "CoreFoundation: %s" % sorted(others))
        e(not set(bound) - undefined, where, "binds of symbols that are not undefined: %s" %
          sorted(set(bound) - undefined))
        self.rebases(image, where)
        self.writable(image, where, binds)

        for sect in image.sections():
            e(sect.type != mo.S_MOD_INIT_FUNC_POINTERS and
              sect.name not in ("__mod_init_func", "__init_offsets"), where,
              "an initialiser section %s,%s" % (sect.segname, sect.name))
        e(not any(cmd in (0x11, 0x1A) for cmd, _, _ in image.commands), where,
          "an LC_ROUTINES initialiser")
        if image.arch == "arm64":
            self.signature(image, where)

    def rebases(self, image, where):
        rebased = {image.address(f): f.type for f in image.rebases()}
        for f in image.rebases():
            seg = image.segments[f.segment]
            self.expect(f.offset + image.ptr <= seg.vmsize, where,
                        "rebase at %#x lies outside %s" % (image.address(f), seg.name))
        if image.arch == "i386":
            for addr in mo.i386_stub_absolutes(image):
                self.expect(rebased.get(addr) == mo.REBASE_TYPE_TEXT_ABSOLUTE32, where,
                            "the stub's absolute address at %#x has no text rebase" % addr)
        # Every lazy pointer starts out at its stub helper entry, an address in the image.
        for sect in image.sections():
            if sect.type == mo.S_LAZY_SYMBOL_POINTERS:
                for at in range(0, sect.size, image.ptr):
                    self.expect(sect.addr + at in rebased, where,
                                "lazy pointer at %#x has no rebase" % (sect.addr + at))

    def writable(self, image, where, binds):
        """Each fix-up lands in a segment mapped writable, or (i386 rebases only) in the __TEXT
        the loader opens for them, one of whose sections carries S_ATTR_LOC_RELOC. Our build asks
        more than the loader: a maxprot that allows writing (the loader never consults it), and
        no bind into text (10.7's loader opens text for binds, but our minimum, 10.6, never)."""
        for kind, fixups, flag, flag_name in (
                ("rebase", image.rebases(), mo.S_ATTR_LOC_RELOC, "S_ATTR_LOC_RELOC"),
                ("bind", binds, mo.S_ATTR_EXT_RELOC, "S_ATTR_EXT_RELOC")):
            for f in fixups:
                seg = image.segments[f.segment]
                if seg.initprot & mo.VM_PROT_WRITE:
                    continue
                opened = (kind == "rebase" and image.arch == "i386" and seg.name == "__TEXT" and
                          seg.maxprot & mo.VM_PROT_WRITE and
                          any(s.flags & flag for s in seg.sections))
                sect = image.section_at(image.address(f))
                self.expect(opened, where, "%s at %#x (%s,%s) lands in read-only %s, which the "
                            "loader opens only on i386 for a section flagged %s" %
                            (kind, image.address(f), seg.name, sect.name if sect else "?",
                             seg.name, flag_name))

    def signature(self, image, where):
        e = self.expect
        if not e(mo.LC_CODE_SIGNATURE in image.linkedit_data, where, "no code signature"):
            return
        off, size = image.linkedit_data[mo.LC_CODE_SIGNATURE]
        d = image.data
        if not e(off + size <= len(d), where, "the code signature runs past the file"):
            return
        magic, length, count = struct.unpack_from(">3I", d, off)
        if not e(magic == 0xFADE0CC0, where, "the signature is no embedded signature blob"):
            return
        directories = []
        for i in range(count):
            slot, blob = struct.unpack_from(">2I", d, off + 12 + 8 * i)
            if struct.unpack_from(">I", d, off + blob)[0] == 0xFADE0C02:
                directories.append(off + blob)
        if not e(directories, where, "the signature has no code directory"):
            return
        cd = directories[0]
        (_, _, _, flags, hash_off, ident_off, _, n_slots, code_limit, hash_size, hash_type, _,
         page_shift) = struct.unpack_from(">9I4B", d, cd)
        e(flags & 0x2, where, "the code directory is not ad hoc (flags %#x)" % flags)
        e(code_limit == off, where, "the signature covers %d bytes, expected all %d before it"
          % (code_limit, off))
        if not e(hash_type == 2 and hash_size == 32, where, "hash type %d, expected SHA-256" %
                 hash_type):
            return
        page = 1 << page_shift
        pages = (code_limit + page - 1) // page
        e(n_slots == pages, where, "%d code slots for %d pages" % (n_slots, pages))
        for i in range(min(n_slots, pages)):
            want = d[cd + hash_off + 32 * i:cd + hash_off + 32 * (i + 1)]
            got = hashlib.sha256(d[i * page:min((i + 1) * page, code_limit)]).digest()
            if not e(got == want, where, "page %d does not match its signature hash" % i):
                break

    def module(self, path, archs, universal):
        where = os.path.basename(os.path.dirname(path)) + "/" + os.path.basename(path)
        data = open(path, "rb").read()
        try:
            pieces = mo.slices(data)
        except mo.MachOError as err:
            self.expect(False, where, str(err))
            return
        is_fat = struct.unpack_from(">I", data, 0)[0] == mo.FAT_MAGIC
        self.expect(is_fat == universal, where, "universal file: %s, expected %s" %
                    (is_fat, universal))
        found = [p[0].arch for p in pieces]
        self.expect(sorted(found) == sorted(archs), where, "architectures %s, expected %s" %
                    (found, archs))
        spans = sorted((offset, offset + size, image.arch) for image, offset, size, _ in pieces)
        for (_, end, a), (start, _, b) in zip(spans, spans[1:]):
            self.expect(end <= start, where, "slices %s and %s overlap" % (a, b))
        for image, offset, size, align in pieces:
            name = "%s [%s]" % (where, image.arch)
            if image.uuid is not None and any(image.uuid):
                self.expect(image.uuid not in self.uuids.values(), name, "LC_UUID %s is also "
                            "the UUID of %s" % (image.uuid.hex(), [k for k, v in
                                                                  self.uuids.items()
                                                                  if v == image.uuid]))
                self.uuids[name] = image.uuid
            if universal:
                want = PAGE_ALIGN.get(image.arch, 12)
                self.expect(align is not None and align >= want and offset % (1 << align) == 0,
                            name, "slice at %#x aligned to 2^%s, expected 2^%d" %
                            (offset, align, want))
            try:
                self.slice(image, name, flat=image.arch == "i386")
            except mo.MachOError as err:
                self.expect(False, name, "malformed: %s" % err)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: check-mac-module.py MAC_XPL MAC64_XPL")
    checker = Checker()
    checker.module(sys.argv[1], ["i386"], universal=False)
    checker.module(sys.argv[2], ["x86_64", "arm64"], universal=True)
    for failure in checker.failures:
        print("FAIL: " + failure)
    if checker.failures:
        return 1
    print("ok: mac.xpl (i386) and 64/mac.xpl (x86_64, arm64) are as the simulator loads them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
