#!/usr/bin/env python3
"""Says why tests were skipped: one line per distinct reason, with how many tests it skipped,
from the JUnit files ctest writes (ctest --output-junit FILE).

    skip-reasons.py JUNIT...

A Google Test program's reason is the message of its GTEST_SKIP(), which it prints after the
line "FILE:LINE: Skipped"; a test skipped another way is named with ctest's own reason. Only
the tests ctest counts as skipped (a skip return code or a skip expression matched) are read:
one not run for another reason (its program missing) is a failure, which ctest reports. A file
that is not there (ctest did not get to write it) is passed over, one it left unfinished
named."""
import collections
import os
import sys
import xml.etree.ElementTree as ElementTree


def reason_of(case):
    lines = (case.findtext("system-out") or "").splitlines()
    for at, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for text in lines[at + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                if text.strip():
                    message.append(text.strip())
            if message:
                return " ".join(message)
    return "no reason printed (ctest: %s)" % case.find("skipped").get("message")


def main(paths):
    reasons = collections.Counter()
    for path in paths:
        if not os.path.exists(path):
            continue
        try:
            cases = list(ElementTree.parse(path).getroot().iter("testcase"))
        except ElementTree.ParseError as error:
            print("skipped: why, unknown: ctest's %s cannot be read (%s)"
                  % (os.path.basename(path), error))
            continue
        for case in cases:
            skipped = case.find("skipped")
            if skipped is not None and skipped.get("message", "").startswith("SKIP_"):
                reasons[reason_of(case)] += 1
    for reason, count in sorted(reasons.items(), key=lambda item: (-item[1], item[0])):
        print("skipped %d: %s" % (count, reason))


if __name__ == "__main__":
    main(sys.argv[1:])
