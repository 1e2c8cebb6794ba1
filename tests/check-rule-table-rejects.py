#!/usr/bin/env python3
"""The rule table's check must refuse a loader folder that is wrong in any one way. A small
folder that passes is written out, then each case breaks one property of it and expects the
check to fail with the message that names that fault.

    check-rule-table-rejects.py CHECKER"""

import pathlib
import subprocess
import sys
import tempfile

HEADER = """// The table; MachORules.cpp asks it.
#ifndef HOST_MACHO_RULE_TABLE_H
enum class Rule {
    Alpha, // one
    Beta,  // two
};
"""
TABLE = """{Rule::Alpha, v(10, 6), 0, Gate::System, 0, "a dyld-1"},
{Rule::Beta, v(12), 0, Gate::System, 0, "b dyld-2"},
"""
RULES = """void check(const LoadCommands &image, const MacSystem &system)
{
    if (image.a && ruleHolds(Rule::Alpha, system, image.sdk))
        fail("alpha");
    const std::string why = " (" + ruleReason(Rule::Beta, system, image.sdk) + ")";
    if (image.b)
        fail("beta" + why); // refusal: things.beta
    // refusal: things.gamma, things.delta
    if (image.c) fail("gamma");
    // refusal: things.gamma
    if (image.d)
        fail("gamma, guarded");
    try {
        read(image);
    } catch (const Malformed &m) {
        fail("in a command: " + m.what); // refusal: passed on
    }
}
"""
INVENTORY = """# Things.

id: things.alpha
generation: dyld2
function: ImageLoaderMachO::sniffLoadCommands
tags: dyld-132.13 to dyld-852.2
message: "alpha"
decision: rule Alpha

id: things.beta
generation: dyld4
function: Header::validSegment
tags: dyld-1284.13 on
message: "beta"
source: an optional key
decision: rule Beta

id: things.gamma
generation: kernel
function: cs_validate_csblob
tags: xnu-3789.1.32 on
message: "(crash) gamma"
decision: not modelled: no plug-in's load asks it

id: things.delta
generation: host
function: check
tags: (every release)
message: (none: the Mac loads it)
decision: modelled: the check refuses it

id: things.epsilon
generation: dyld4
function: Header::valid
tags: dyld-1284.13 on
message: "delta, said otherwise"
decision: modelled: as delta, by another name
"""
GOOD = {
    "MachORuleTable.h": HEADER,
    "MachORuleTable.cpp": TABLE,
    "MachORules.cpp": RULES,
    "refusals/things.txt": INVENTORY,
}

# (what is broken, file, text replaced, its replacement, the fault the check must name)
CASES = [
    ("a refusal of ours with no entry", "MachORules.cpp",
     "    // refusal: things.gamma, things.delta\n", "",
     "MachORules.cpp:8: a refusal that asks no Rule and names no inventory entry"),
    ("a marked refusal naming no entry", "MachORules.cpp", "things.beta", "things.eta",
     "MachORules.cpp:7: // refusal: things.eta names no inventory entry"),
    ("an entry with no decision", "refusals/things.txt", "decision: rule Alpha\n", "",
     "things.txt: entry 'id: things.alpha': no decision"),
    ("an entry with an empty decision", "refusals/things.txt", "decision: rule Alpha",
     "decision:", "things.txt: entry 'id: things.alpha': no decision"),
    ("an entry of an unknown decision", "refusals/things.txt", "decision: not modelled: no",
     "decision: maybe: no", "maybe: no plug-in's load asks it\" is none of"),
    ("a not-modelled decision with no reason", "refusals/things.txt",
     "decision: not modelled: no plug-in's load asks it", "decision: not modelled:",
     "decision 'not modelled:' is none of"),
    ("a decision naming an unknown Rule", "refusals/things.txt", "decision: rule Beta",
     "decision: rule Gamma", "its decision names Rule::Gamma, which the enum lacks"),
    ("a Rule no entry names", "refusals/things.txt", "decision: rule Beta",
     "decision: not modelled: left out", "Rule::Beta is named by no entry of the refusal"),
    ("a duplicate id", "refusals/things.txt", "id: things.beta", "id: things.alpha",
     "id things.alpha is also in things.txt"),
    ("an id outside its file's area", "refusals/things.txt", "id: things.beta",
     "id: other.beta", "id 'other.beta' is not things.<kebab-name>"),
    ("keys out of order", "refusals/things.txt", "generation: dyld2\nfunction:",
     "function: f\ngeneration: dyld2\nx:", "its keys are id, function, generation"),
    ("an unknown generation", "refusals/things.txt", "generation: kernel",
     "generation: dyld3", "generation 'dyld3' is none of"),
    ("an empty message", "refusals/things.txt", 'message: "alpha"', "message:",
     "message is empty"),
    ("no inventory at all", "refusals/things.txt", None, None,
     "the refusal inventory (refusals/*.txt) is missing"),
    ("a modelled entry no refusal names", "MachORules.cpp", "things.gamma, things.delta",
     "things.gamma", "entry 'id: things.delta': modelled, but no refusal of the loader names it"),
    ("an entry modelled as one no refusal names", "MachORules.cpp",
     "things.gamma, things.delta", "things.gamma",
     "entry 'id: things.epsilon': modelled as things.delta, which no refusal of the loader"),
    ("an entry modelled as one that does not exist", "refusals/things.txt", "as delta,",
     "as zeta,", "modelled as things.zeta, which no entry is"),
    ("a refusal passed on that is not marked so", "MachORules.cpp", " // refusal: passed on",
     "", "MachORules.cpp:16: a refusal that asks no Rule"),
    ("a guarded refusal whose mark is gone", "MachORules.cpp",
     "    // refusal: things.gamma\n    if (image.d)", "    if (image.d)",
     "MachORules.cpp:11: a refusal that asks no Rule"),
    ("a Rule with no row", "MachORuleTable.cpp",
     '{Rule::Beta, v(12), 0, Gate::System, 0, "b dyld-2"},\n', "",
     "Rule::Beta has no row in MachORuleTable.cpp"),
    ("a row naming a Rule the enum lacks", "MachORuleTable.cpp", "{Rule::Beta,",
     '{Rule::Beta, 0},\n{Rule::Gamma,', "a row names Rule::Gamma, which the enum lacks"),
    ("a Rule with a row that no code asks", "MachORules.cpp",
     "if (image.a && ruleHolds(Rule::Alpha, system, image.sdk))",
     "if (image.a) // refusal: things.alpha", "Rule::Alpha has a row that no code of the loader"),
    ("an asker the header does not name", "MachORuleTable.h", "MachORules.cpp asks it", "",
     "MachORules.cpp asks the table, but the table's header does not name it"),
]


def write(folder, files):
    for name, text in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run(checker, folder):
    result = subprocess.run([sys.executable, checker, str(folder)], capture_output=True,
                            text=True)
    return result.returncode, result.stdout + result.stderr


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    checker = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        good = pathlib.Path(scratch) / "good"
        write(good, GOOD)
        status, output = run(checker, good)
        if status != 0:
            failures.append(f"the good folder is refused:\n{output}")
        for number, (what, name, old, new, expected) in enumerate(CASES):
            files = dict(GOOD)
            if old is None:
                del files[name]
            else:
                if old not in files[name]:
                    sys.exit(f"fixture of {what!r}: {old!r} is not in {name}")
                files[name] = files[name].replace(old, new, 1)
            folder = pathlib.Path(scratch) / f"case{number}"
            write(folder, files)
            status, output = run(checker, folder)
            if status != 1 or expected not in output:
                failures.append(f"{what}: exit {status}, expected a fault naming "
                                f"{expected!r}:\n{output}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} broken folders, {len(failures)} not refused as they should be")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
