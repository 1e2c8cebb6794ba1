#!/usr/bin/env python3
"""Every place a dyld source file refuses an image, by function and by the tags it is in: the
reading the Mac loader's refusal inventory (hostdouble/macho/refusals/) starts from.

    list-dyld-refusals.py GIT_DIR FIRST_TAG LAST_TAG PATH [FUNCTION...]

GIT_DIR is a clone (bare or not) of Apple's dyld (or xnu) source. Every tag from FIRST_TAG to
LAST_TAG (in version order) is read; at each, PATH's lines that refuse (`throw`,
`throwf(`, `diag.error(`, `Error(`, `halt(`) are listed under the function they are in, with
the first string on the line (or the next) as their message. A site is printed once, with the
spans of tags it is in; FUNCTION names (`Class::name` or `name`) keep only those functions.
The list is where reading starts, not where it ends: each site's condition is read at the tags
on both sides of each span before an entry is written."""

import re
import subprocess
import sys

REFUSES = re.compile(r"\bthrow\b|throwf\(|\.error\(|\bError\(|\bhalt\(")
DEFINITION = re.compile(r"^(?!\s)(?!#)(?!//)[^;=]*\(")
NAME = re.compile(r"\b((?:\w+::)*~?\w+)\s*\(")
NOT_NAMES = {"if", "while", "for", "switch", "return", "__attribute__", "noreturn", "sizeof",
             "VIS_HIDDEN", "__printflike"}
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def version(tag):
    return [int(part) if part.isdigit() else 0 for part in re.findall(r"\d+", tag)]


def git(gitdir, *args):
    return subprocess.run(["git", "-C", gitdir, *args], capture_output=True, text=True,
                          check=False).stdout


def sites(text):
    function = None
    lines = text.splitlines()
    for number, line in enumerate(lines):
        if DEFINITION.match(line) and not line.rstrip().endswith(";"):
            names = [n for n in NAME.findall(line) if n.split("::")[-1] not in NOT_NAMES]
            if names:
                function = names[0]
        code = line.split("//", 1)[0]
        if re.fullmatch(r"\s*throw\s*;\s*", code):
            continue  # a rethrow
        if function and REFUSES.search(code):
            strings = STRING.findall(code)
            if not strings and number + 1 < len(lines):
                strings = STRING.findall(lines[number + 1])
            yield function, strings[0] if strings else "(no message on the line)"


def spans(present, tags):
    out, start, last = [], None, None
    for tag in tags:
        if tag in present:
            start = start or tag
            last = tag
        elif start:
            out.append((start, last))
            start = None
    if start:
        out.append((start, last))
    return ", ".join(a if a == b else f"{a} to {b}" for a, b in out)


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    gitdir, first, last, path, *functions = sys.argv[1:]
    tags = sorted((t for t in git(gitdir, "tag").split() if re.match(r"\w+-\d", t)), key=version)
    prefix = first.rsplit("-", 1)[0] + "-"
    tags = [t for t in tags if t.startswith(prefix) and version(first) <= version(t) <= version(last)]
    found = {}
    for tag in tags:
        text = git(gitdir, "show", f"{tag}:{path}")
        for function, message in sites(text):
            short = function.split("::")[-1]
            if functions and function not in functions and short not in functions:
                continue
            found.setdefault((function, message), set()).add(tag)
    for (function, message), present in sorted(found.items()):
        print(f"{function}\t{spans(present, tags)}\t\"{message}\"")


if __name__ == "__main__":
    main()
