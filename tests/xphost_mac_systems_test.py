#!/usr/bin/env python3
"""`xphost MODULE --mac-system all`: one line for each Mac system that runs the host's slice,
the real module loading and running under every one (exit status 0), a copy whose import
the systems lack stopping or refused under every one (exit status 1), and a copy that only the
oldest refuses (exit status 1 too, though the last system loads it). With --chained, the
module is the suite's copy linked with chained fix-ups: refused by the systems before 10.15,
whose loaders do not know LC_DYLD_CHAINED_FIXUPS, loading and running under the others, and
its copy refused under every one.

    xphost_mac_systems_test.py [--chained] MAC_XPL [EMULATOR...] XPHOST"""
import os
import struct
import subprocess
import sys
import tempfile

CLASSIC = ["Mac OS X 10.6", "Mac OS X 10.7", "OS X 10.8", "OS X 10.9", "OS X 10.10",
           "OS X 10.11", "macOS 10.12", "macOS 10.13", "macOS 10.14"]
NEWER = ["macOS 11", "macOS 12", "macOS 13", "macOS 14", "macOS 14.4", "macOS 15",
         "macOS 15.4", "macOS 15.5", "macOS 26"]
SYSTEMS = {"i386": CLASSIC, "x86_64": CLASSIC + ["macOS 10.15"] + NEWER, "arm64": NEWER}
# The plug-in logs through XPLMDebugString as it starts: renamed, the import is missing.
IMPORT, MISSING = b"_XPLMDebugString", b"_XPLMDebugStrinQ"
CPUS = {"i386": 7, "x86_64": 0x01000007}
LC_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB = 0xC, 0x80000023


def with_upward_dylib(data, cpu):
    """The module with its first LC_LOAD_DYLIB in the slice of `cpu` made an upward one, which
    Mac OS X 10.6's loader alone does not know (and refuses: it is marked LC_REQ_DYLD)."""
    data = bytearray(data)
    slices = [(struct.unpack("<I", data[4:8])[0], 0)]
    if data[:4] == b"\xca\xfe\xba\xbe":
        count = struct.unpack(">I", data[4:8])[0]
        slices = [struct.unpack(">2I", data[8 + 20 * i:16 + 20 * i]) for i in range(count)]
        slices = [(c, struct.unpack(">I", data[16 + 20 * i:20 + 20 * i])[0])
                  for i, (c, _) in enumerate(slices)]
    for slice_cpu, offset in slices:
        if slice_cpu != cpu:
            continue
        at = offset + (32 if cpu >> 24 else 28)
        for _ in range(struct.unpack("<I", data[offset + 16:offset + 20])[0]):
            command, size = struct.unpack("<II", data[at:at + 8])
            if command == LC_LOAD_DYLIB:
                data[at:at + 4] = struct.pack("<I", LC_LOAD_UPWARD_DYLIB)
                return bytes(data)
            at += size
    raise AssertionError("no LC_LOAD_DYLIB in the %#x slice" % cpu)


def session(command, module, tmp):
    run = subprocess.run(command + [module, "--mac-system", "all"], capture_output=True,
                         text=True, timeout=300, env={"TMPDIR": tmp, "PATH": "/usr/bin:/bin"})
    lines = run.stdout.splitlines()
    slice_ = lines[0].split()[2] if lines and lines[0].startswith("the module's ") else ""
    return run, slice_, lines[1:]


UNKNOWN = "refused: load command 0x80000034 is unknown to %s's loader"


def main():
    args = sys.argv[1:]
    chained = args[:1] == ["--chained"]
    module, command = args[chained], args[chained + 1:]
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        run, slice_, lines = session(command, module, tmp)
        names = SYSTEMS.get(slice_, [])
        expected = ["%s: loads and runs" % name for name in names]
        if chained:
            expected = [("%s: " + UNKNOWN) % (name, name) if name in CLASSIC else line
                        for name, line in zip(names, expected)]
            lines = [line.split(", and it is marked")[0] for line in lines]
        refused = any(": refused: " in line for line in expected)
        if run.returncode != (1 if refused else 0) or not expected or lines != expected:
            faults.append("the real module: exit %d\n%s%s" % (run.returncode, run.stdout,
                                                              run.stderr))
        with open(module, "rb") as f:
            bytes_ = f.read()
        broken = os.path.join(tmp, "broken.xpl")
        with open(broken, "wb") as f:
            f.write(bytes_.replace(IMPORT, MISSING))
        run, slice_, lines = session(command, broken, tmp)
        names = SYSTEMS.get(slice_, [])
        verdicts = ("stops at the first call of an import: ", "refused: ")
        if (run.returncode != 1 or [line.split(": ")[0] for line in lines] != names or
                not all(line.split(": ", 1)[1].startswith(verdicts) for line in lines) or
                (slice_ != "arm64" and not all(MISSING.decode() in line for line in lines
                                               if not (chained and
                                                       line.split(": ")[0] in CLASSIC)))):
            faults.append("the copy of a missing import: exit %d\n%s%s" % (
                run.returncode, run.stdout, run.stderr))
        # Refused by the oldest system alone: the status is every system's, not the last's.
        if "Mac OS X 10.6" in names and not chained:  # the systems to 10.14 refuse it all
            with open(broken, "wb") as f:
                f.write(with_upward_dylib(bytes_, CPUS[slice_]))
            run, _, lines = session(command, broken, tmp)
            if (run.returncode != 1 or not lines[0].startswith("Mac OS X 10.6: refused: ") or
                    lines[1:] != ["%s: loads and runs" % name for name in names[1:]]):
                faults.append("the copy only 10.6 refuses: exit %d\n%s%s" % (
                    run.returncode, run.stdout, run.stderr))
        os.remove(broken)
    for fault in faults:
        print("FAIL: " + fault)
    if not faults:
        print("ok: --mac-system all says so under each of the systems")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
