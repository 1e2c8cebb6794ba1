#!/usr/bin/env python3
"""The Mac loader's rule table and its refusal inventory as its authorities: every Rule has a row
in the table, is asked by the loader's code and is named by an inventory entry; the table's
header names every file that asks one; every refusal of the loader's code asks a Rule or names
an inventory entry; every entry of the inventory is well formed and has a decision.

    check-rule-table.py MACHO_SOURCE_DIR

Reads hostdouble/macho/: the enum in MachORuleTable.h, the rows in MachORuleTable.cpp, the
other sources for `Rule::Name`, for each refusal (`fail(`) and for `// refusal: <id>`
comments, and the inventory in refusals/*.txt (its format: docs/testing.md, "The refusal
inventory"). Exits 1, naming each fault, when one is found."""

import pathlib
import re
import sys

KEYS = ["id", "generation", "function", "tags", "message"]
GENERATIONS = {"dyld2", "dyld4", "kernel", "host"}
# A refusal asks a Rule when its statement or the condition just above it says so.
ASKS_RULE = re.compile(r"\bRule::\w+|\bruleHolds\(|\bruleReason\(")
REFUSAL = re.compile(r"(?<![\w.:])fail\(")
# `// refusal: <id>[, <id>...]`, or `// refusal: passed on` where a refusal caught from below,
# marked there, is passed on with more context.
MARK = re.compile(r"//\s*refusal:\s*([\w.-]+(?:\s*,\s*[\w.-]+)*)")
DECISIONS = ("modelled", "unreached", "not modelled")
ID = re.compile(r"[a-z0-9]+(-[a-z0-9]+)*\.[a-z0-9]+(-[a-z0-9]+)*$")


def read_rules(folder, faults):
    header = (folder / "MachORuleTable.h").read_text()
    enum = re.search(r"enum class Rule \{(.*?)\};", header, re.S)
    if enum is None:
        sys.exit("MachORuleTable.h has no enum class Rule")
    body = re.sub(r"//[^\n]*", "", enum.group(1))
    return header, [name.strip() for name in body.split(",") if name.strip()]


def read_entries(folder, rules, faults):
    """The inventory's entries: {id: (file, decision's rules)}, faults noted as found."""
    entries, modelled = {}, []
    files = sorted((folder / "refusals").glob("*.txt"))
    if not files:
        faults.append("the refusal inventory (refusals/*.txt) is missing")
    for path in files:
        text = path.read_text()
        blocks = re.split(r"\n\s*\n", "\n".join(
            line for line in text.splitlines() if not line.startswith("#")))
        for block in blocks:
            lines = [line for line in block.strip().splitlines() if line.strip()]
            if not lines:
                continue
            where = f"{path.name}: entry {lines[0].strip()!r}"
            pairs = []
            for line in lines:
                key, sep, value = line.partition(":")
                if not sep:
                    faults.append(f"{where}: a line with no key: {line.strip()!r}")
                    continue
                pairs.append((key.strip(), value.strip()))
            keys = [key for key, _ in pairs]
            values = dict(pairs)
            if keys[:len(KEYS)] != KEYS:
                faults.append(f"{where}: its keys are {', '.join(keys)}, not "
                              f"{', '.join(KEYS)}, ..., decision")
            if "decision" not in values or not values["decision"]:
                faults.append(f"{where}: no decision")
            elif keys[-1] != "decision":
                faults.append(f"{where}: decision is not its last key")
            for key in set(keys):
                if keys.count(key) > 1:
                    faults.append(f"{where}: key {key} given twice")
            ident = values.get("id", "")
            if not ID.match(ident) or ident.split(".")[0] != path.stem:
                faults.append(f"{where}: id {ident!r} is not {path.stem}.<kebab-name>")
            if ident in entries:
                faults.append(f"{where}: id {ident} is also in {entries[ident][0]}")
            if values.get("generation") not in GENERATIONS:
                faults.append(f"{where}: generation {values.get('generation')!r} is none of "
                              f"{', '.join(sorted(GENERATIONS))}")
            for key in KEYS[2:]:
                if key in values and not values[key]:
                    faults.append(f"{where}: {key} is empty")
            named = []
            decision = values.get("decision", "")
            kind, _, reason = decision.partition(":")
            if decision.startswith("rule "):
                named = [name.strip() for name in decision[5:].split(",")]
                for name in named:
                    if name not in rules:
                        faults.append(f"{where}: its decision names Rule::{name}, which the "
                                      "enum lacks")
            elif decision and (kind not in DECISIONS or not reason.strip()):
                faults.append(f"{where}: decision {decision!r} is none of 'rule <Rule>', "
                              "'modelled: <how>', 'unreached: <why>', 'not modelled: <reason>'")
            # A refusal modelled without a Rule is named by the loader's refusal, or by an
            # entry so named: "modelled: as <id>" (an id of the same file may drop its area).
            like = re.match(r"as ([\w.-]+)", reason.strip()) if kind == "modelled" else None
            if like:
                other = like.group(1).rstrip(".,;")
                like = other if "." in other else f"{path.stem}.{other}"
            modelled.append((where, ident, kind == "modelled", like))
            entries.setdefault(ident, (path.name, named))
    return entries, modelled


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1])
    faults = []
    header, rules = read_rules(folder, faults)
    table = (folder / "MachORuleTable.cpp").read_text()
    rows = set(re.findall(r"\{Rule::(\w+),", table))
    entries, modelled = read_entries(folder, rules, faults)
    askers = {}
    marks = []
    for source in sorted(folder.glob("*.cpp")):
        if source.name == "MachORuleTable.cpp":
            continue
        text = source.read_text()
        for name in re.findall(r"Rule::(\w+)", text):
            askers.setdefault(name, set()).add(source.name)
        lines = text.splitlines()
        for number, line in enumerate(lines):
            for found in MARK.findall(line):
                for ident in re.split(r"\s*,\s*", found):
                    if ident != "passed":
                        marks.append((f"{source.name}:{number + 1}", ident))
            code = line.split("//", 1)[0]
            if not REFUSAL.search(code) or re.search(r"\bvoid\s+fail\(", code):
                continue
            # The statement through its `;`, and the lines above it up to the statement or
            # block before (the condition that guards it).
            statement = [code]
            for after in lines[number + 1:]:
                if ";" in statement[-1]:
                    break
                statement.append(after.split("//", 1)[0])
            start = number
            while start > 0:
                code_before = lines[start - 1].split("//", 1)[0].rstrip()
                if not code_before or code_before.endswith((";", "}")):
                    break
                start -= 1
                statement.append(code_before)
                if code_before.endswith("{"):
                    break
            # Marked on its line or its condition's, or by a comment line just above either.
            marked_lines = [lines[i] for i in range(start, number + 1)]
            marked_lines += [lines[i - 1].strip() for i in (start, number) if i > 0 and
                             lines[i - 1].strip().startswith("//")]
            if any(MARK.search(text) for text in marked_lines):
                continue
            if not ASKS_RULE.search("\n".join(statement)):
                faults.append(f"{source.name}:{number + 1}: a refusal that asks no Rule and "
                              "names no inventory entry (// refusal: <id>)")
    for where, ident in marks:
        if ident not in entries:
            faults.append(f"{where}: // refusal: {ident} names no inventory entry")
    marked = {ident for _, ident in marks}
    for where, ident, is_modelled, like in modelled:
        if like and like not in entries:
            faults.append(f"{where}: modelled as {like}, which no entry is")
        elif like and like not in marked:
            faults.append(f"{where}: modelled as {like}, which no refusal of the loader names")
        elif is_modelled and not like and ident not in marked:
            faults.append(f"{where}: modelled, but no refusal of the loader names it "
                          "(// refusal: <id>)")
    named = set().union(*(n for _, n in entries.values())) if entries else set()
    for rule in rules:
        if rule not in rows:
            faults.append(f"Rule::{rule} has no row in MachORuleTable.cpp")
        if rule not in askers:
            faults.append(f"Rule::{rule} has a row that no code of the loader asks")
        if rule not in named:
            faults.append(f"Rule::{rule} is named by no entry of the refusal inventory")
    for name in sorted(rows - set(rules)):
        faults.append(f"a row names Rule::{name}, which the enum lacks")
    # The header's first comment lists the files that carry out what the rows say.
    intro = header.split("#ifndef", 1)[0]
    for source in sorted(set().union(*askers.values()) if askers else ()):
        if source not in intro:
            faults.append(f"{source} asks the table, but the table's header does not name it")
    for fault in faults:
        print(fault)
    print(f"{len(rules)} rules, {len(rows)} with rows, {len(entries)} inventory entries, "
          f"{len(marks)} marked refusals, {len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
