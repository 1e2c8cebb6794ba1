#!/usr/bin/env python3
"""The Mac session of the host tool's page (docs/host-tool.md), on 64/mac.xpl: the same lines
whichever slice the host runs (x86_64 natively, arm64 in the aarch64 host under qemu-user),
since both slices are one plug-in.

    xphost_mac_session_test.py MAC64_XPL [EMULATOR...] XPHOST"""
import subprocess
import sys
import tempfile

ALL_DRAWN = ("Terrain drawn, Airports drawn, Vectors drawn, Airplanes drawn, Objects drawn, "
             "Panel drawn, Gauges drawn, Window drawn")
TERRAIN_HIDDEN = ALL_DRAWN.replace("Terrain drawn", "Terrain HIDDEN")
EXPECTED = [
    "plug-in: PhaseBlanker (quillmark.projects.phaseblanker): A plug-in for testing plugin ideas.",
    "settings: Resources/plugins/PhaseBlanker/PhaseBlanker.ini (in the scratch simulator folder) "
    "is not there, so the plug-in logs that it is not found and starts with every phase drawn",
    "menu: Plugins > PhaseBlanker > PhaseBlanker",
    "log: PhaseBlankerXXX.xpl, Error - PhaseBlanker.ini file not found",
    "frame 1: " + ALL_DRAWN,
    "chose PhaseBlanker/PhaseBlanker",
    "cleared Terrain",
    "frame 2: " + TERRAIN_HIDDEN,
    "disabled",
    "frame 3: " + ALL_DRAWN,
    "enabled",
    "frame 4: " + TERRAIN_HIDDEN,
    "stopped",
]


def main():
    module, command = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as tmp:
        run = subprocess.run(command + [module, "--frame", "--menu", "PhaseBlanker/PhaseBlanker",
                                        "--clear", "Terrain", "--frame", "--disable", "--frame",
                                        "--enable", "--frame", "--stop"],
                             capture_output=True, text=True, timeout=120,
                             env={"TMPDIR": tmp, "PATH": "/usr/bin:/bin"})
    got = run.stdout.splitlines()
    if run.returncode != 0 or got != EXPECTED:
        print("FAIL: exit %d\nstdout:\n%s\nstderr:\n%s" % (run.returncode, run.stdout, run.stderr))
        return 1
    print("ok: the Mac session prints the expected %d lines" % len(got))
    return 0


if __name__ == "__main__":
    sys.exit(main())
