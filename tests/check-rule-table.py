#!/usr/bin/env python3
"""The Mac loader's rule table as its one authority: every Rule has a row in the table and is
asked by the loader's code, and the table's header names every file that asks one.

    check-rule-table.py MACHO_SOURCE_DIR

Reads hostdouble/macho/: the enum in MachORuleTable.h, the rows in MachORuleTable.cpp, the
other sources for `Rule::Name`. Exits 1, naming each fault, when one is found."""

import pathlib
import re
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1])
    header = (folder / "MachORuleTable.h").read_text()
    table = (folder / "MachORuleTable.cpp").read_text()
    enum = re.search(r"enum class Rule \{(.*?)\};", header, re.S)
    if enum is None:
        sys.exit("MachORuleTable.h has no enum class Rule")
    body = re.sub(r"//[^\n]*", "", enum.group(1))
    rules = [name.strip() for name in body.split(",") if name.strip()]
    rows = set(re.findall(r"\{Rule::(\w+),", table))
    askers = {}
    for source in sorted(folder.glob("*.cpp")):
        if source.name == "MachORuleTable.cpp":
            continue
        for name in re.findall(r"Rule::(\w+)", source.read_text()):
            askers.setdefault(name, set()).add(source.name)
    faults = []
    for rule in rules:
        if rule not in rows:
            faults.append(f"Rule::{rule} has no row in MachORuleTable.cpp")
        if rule not in askers:
            faults.append(f"Rule::{rule} has a row that no code of the loader asks")
    for name in sorted(rows - set(rules)):
        faults.append(f"a row names Rule::{name}, which the enum lacks")
    # The header's first comment lists the files that carry out what the rows say.
    intro = header.split("#ifndef", 1)[0]
    for source in sorted(set().union(*askers.values()) if askers else ()):
        if source not in intro:
            faults.append(f"{source} asks the table, but the table's header does not name it")
    for fault in faults:
        print(fault)
    print(f"{len(rules)} rules, {len(rows)} with rows, {len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
