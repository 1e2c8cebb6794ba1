#!/usr/bin/env python3
"""Runs tests of a build many times, several at once, to bring out the failures that come only
now and then (races, timing), and prints the output of each failing run, then a summary.

    scripts/stress-tests.py [--build build/linux] [--tests REGEX] [--runs 200] [--jobs 8]

The tests are those ctest knows in the build folder whose names match REGEX (by default the
host tool's, xphost.*); each run gets a temporary folder of its own, which must be empty again
when it ends, as ./test.sh requires. Exits 1 when any run failed."""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def tests_of(build, pattern):
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                           capture_output=True, text=True, check=True, timeout=300)
    found = []
    for test in json.loads(shown.stdout)["tests"]:
        if re.search(pattern, test["name"]):
            props = {p["name"]: p["value"] for p in test.get("properties", [])}
            env = dict(os.environ)
            for setting in props.get("ENVIRONMENT", []):
                name, _, value = setting.partition("=")
                env[name] = value
            found.append((test["name"], test["command"], props.get("WORKING_DIRECTORY", build),
                          env))
    return found


def run_once(test, number, timeout):
    name, command, cwd, env = test
    tmp = tempfile.mkdtemp(prefix="stress-")
    os.chmod(tmp, 0o755)  # as test.sh makes it: the tests run some sessions as another user
    try:
        r = subprocess.run(command, cwd=cwd, env=dict(env, TMPDIR=tmp), capture_output=True,
                           text=True, timeout=timeout)
        said, failed = r.stdout + r.stderr, r.returncode != 0
    except subprocess.TimeoutExpired as e:
        said, failed = "%s%s\n(timed out after %d s)" % (e.stdout or "", e.stderr or "", timeout), True
    left = os.listdir(tmp)
    shutil.rmtree(tmp, ignore_errors=True)
    if left:
        said, failed = said + "\nleft in its temporary folder: %s" % " ".join(left), True
    return name, number, failed, said


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/linux")
    parser.add_argument("--tests", default=r"^xphost\.")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--timeout", type=int, default=300, help="seconds a run may take")
    args = parser.parse_args()
    tests = tests_of(args.build, args.tests)
    if not tests:
        sys.exit("stress-tests.py: no test of %s matches %s (build it first)" % (args.build,
                                                                              args.tests))
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        runs = [pool.submit(run_once, test, n, args.timeout)
                for n in range(args.runs) for test in tests]
        for done in concurrent.futures.as_completed(runs):
            name, number, failed, said = done.result()
            if failed:
                failures += 1
                print("=== %s, run %d, FAILED\n%s" % (name, number + 1, said), flush=True)
    print("%d runs of %d tests, %d at once: %d failed" % (args.runs, len(tests), args.jobs,
                                                          failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
