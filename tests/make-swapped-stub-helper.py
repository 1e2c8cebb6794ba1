#!/usr/bin/env python3
"""Writes a copy of a Mac module whose stub-helper entries for two imports push each other's
offsets in the lazy-bind stream, so that the first call of either binds the other. A loader
that runs the module's own stub helper shows the swap; one that binds lazy pointers itself
does not. Every slice is changed: an x86 entry is push $offset; jmp, an arm64 one
ldr w16, 8; b; .long offset.

    make-swapped-stub-helper.py IN.xpl OUT.xpl SYMBOL_A SYMBOL_B"""

import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Build",
                                "Mac", "cross"))
import machofile as mo  # noqa: E402

PUSH_IMM32 = 0x68
LDR_W16_PLUS_8 = 0x18000050


def pushed_offset_at(data, image, base, symbol):
    """Where, in the file, the stub-helper entry of the symbol keeps the offset it pushes."""
    entry = next((b for b in image.binds(lazy=True) if b.symbol == symbol), None)
    if entry is None:
        raise SystemExit("%s: %s has no lazy bind" % (image.arch, symbol))
    helper = image.read_pointer(image.address(entry))  # a lazy pointer starts at its entry
    sect = image.section_at(helper)
    at = base + sect.offset + helper - sect.addr
    if image.cputype == mo.CPU_TYPE_ARM64:
        ok = struct.unpack_from("<I", data, at)[0] == LDR_W16_PLUS_8
        where = at + 8
    else:
        ok = data[at] == PUSH_IMM32
        where = at + 1
    if not ok or struct.unpack_from("<I", data, where)[0] != entry.entry:
        raise SystemExit("%s: the stub-helper entry of %s does not push %d" %
                         (image.arch, symbol, entry.entry))
    return where


def resign(data, image, base):
    """Recomputes the page hashes of an arm64 slice's ad-hoc signature, as the linker made them:
    the Mac runs no arm64 code whose pages do not match."""
    off, _ = image.linkedit_data[mo.LC_CODE_SIGNATURE]
    sig = base + off
    cd = sig + struct.unpack_from(">I", data, sig + 16)[0]  # the first blob: the code directory
    hashes, slots, limit = (struct.unpack_from(">I", data, cd + at)[0] for at in (16, 28, 32))
    page = 1 << data[cd + 39]
    for k in range(slots):
        piece = data[base + k * page:base + min((k + 1) * page, limit)]
        data[cd + hashes + 32 * k:cd + hashes + 32 * (k + 1)] = hashlib.sha256(piece).digest()


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    data = bytearray(open(sys.argv[1], "rb").read())
    for image, base, _, _ in mo.slices(bytes(data)):
        a, b = (pushed_offset_at(data, image, base, s) for s in sys.argv[3:5])
        data[a:a + 4], data[b:b + 4] = data[b:b + 4], data[a:a + 4]
        if image.cputype == mo.CPU_TYPE_ARM64:
            resign(data, image, base)
    with open(sys.argv[2], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
