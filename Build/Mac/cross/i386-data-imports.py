#!/usr/bin/env python3
"""Turns the i386 compiler output's non-lazy symbol pointers into plain data pointers.

    i386-data-imports.py IN.s OUT.s

For data it does not define (the stack protector's guard, CoreFoundation's default allocator)
i386 code reads through a non-lazy pointer that the compiler puts in __IMPORT,__pointers as
".indirect_symbol _name / .long 0". The 32-bit Mach-O linker we have keeps the slot but
drops which symbol it stands for, so nothing would ever fill it in and the code would read
through a null pointer. Written as ".long _name" in __DATA, the same slot is an ordinary
pointer to an undefined symbol, which the linker does bind. The code reaches the slot by the
same label either way."""

import re
import sys

POINTER_SECTION = re.compile(r"^\s*\.section\s+__IMPORT,__pointers,non_lazy_symbol_pointers\s*$")
OTHER_SECTION = re.compile(r"^\s*(\.section\b|\.text\b|\.data\b|\.const\b|\.subsections_via_symbols\b)")
INDIRECT = re.compile(r"^\s*\.indirect_symbol\s+(\S+)\s*$")
ZERO_WORD = re.compile(r"^\s*\.long\s+0\s*(##.*)?$")


def rewrite(lines):
    out, inside, pending, rewritten = [], False, None, 0
    for number, line in enumerate(lines, 1):
        if POINTER_SECTION.match(line):
            inside = True
            out.append("\t.section\t__DATA,__data\n")
            out.append("\t.p2align\t2\n")
            continue
        if inside and OTHER_SECTION.match(line):
            inside = False
        if not inside:
            out.append(line)
            continue
        match = INDIRECT.match(line)
        if match:
            pending = match.group(1)
            continue
        if pending is not None:
            if not ZERO_WORD.match(line):
                raise SystemExit("i386-data-imports: line %d: expected '.long 0' after "
                                 ".indirect_symbol %s, found: %s" % (number, pending,
                                                                     line.strip()))
            out.append("\t.long\t%s\n" % pending)
            pending, rewritten = None, rewritten + 1
            continue
        out.append(line)
    if pending is not None:
        raise SystemExit("i386-data-imports: .indirect_symbol %s has no slot" % pending)
    return out


# "L" labels are the assembler's own and start no atom, so the old linker would lay the
# pointers out as one anonymous block and resolve the code's references into it at the wrong
# offsets. Named "l" (linker-private), each pointer is an atom of its own, referenced exactly.
SLOT_LABEL = re.compile(r"\bL([A-Za-z0-9_.]+\$non_lazy_ptr)\b")


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: i386-data-imports.py IN.s OUT.s")
    with open(sys.argv[1]) as f:
        lines = f.readlines()
    lines = [SLOT_LABEL.sub(r"l\1", line) for line in rewrite(lines)]
    with open(sys.argv[2], "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
