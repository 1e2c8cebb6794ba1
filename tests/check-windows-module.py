#!/usr/bin/env python3
"""Checks the built Windows module as the simulator's loader and Explorer meet it: the DLL's
own name and its five undecorated exports (Disable and ReceiveMessage one body), the DLLs it
imports (the host's two and Windows' own, no compiler run time), and every field of its
version resource."""
import re
import struct
import subprocess
import sys

module, objdump, windres = sys.argv[1:4]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


pe = subprocess.run([objdump, "-p", module], capture_output=True, text=True, check=True,
                    timeout=60).stdout

dll_name = re.search(r"^Name\s+\S+\s+(\S+)$", pe, re.M)
check(dll_name and dll_name.group(1) == "win.xpl", f"export table names the module {dll_name and dll_name.group(1)}")

names = re.findall(r"^\s*\[\s*(\d+)\]\s+(\w+)$", pe.split("[Ordinal/Name Pointer] Table", 1)[-1].split("\n\n", 1)[0], re.M)
exports = sorted(n for _, n in names)
check(exports == ["XPluginDisable", "XPluginEnable", "XPluginReceiveMessage", "XPluginStart", "XPluginStop"],
      f"exports are {exports}")
rvas = [int(r, 16) for r in re.findall(r"\+base\[\s*\d+\]\s+([0-9a-f]+) Export RVA", pe)]
by_name = {n: rvas[int(i)] for i, n in names if int(i) < len(rvas)}
check(by_name.get("XPluginDisable") == by_name.get("XPluginReceiveMessage"),
      "XPluginDisable and XPluginReceiveMessage are not one body")

imports = sorted(set(re.findall(r"DLL Name: (\S+)", pe)), key=str.lower)
allowed = {"xplm_64.dll", "xpwidgets_64.dll", "kernel32.dll", "msvcrt.dll", "user32.dll"}
check({"XPLM_64.dll", "XPWidgets_64.dll"} <= set(imports), f"imports {imports}")
check(all(i.lower() in allowed or i.lower().startswith("api-ms-win-crt-") for i in imports),
      f"imports DLLs the simulator may lack: {imports}")

# The version resource: its fixed part straight from the module's bytes, the rest as windres
# reads it back.
with open(module, "rb") as f:
    res = f.read()
at = res.find(struct.pack("<I", 0xFEEF04BD))
check(at >= 0, "no fixed version info")
if at >= 0:
    fixed = struct.unpack("<13I", res[at:at + 52])
    fields = dict(zip(["signature", "struc", "fv_ms", "fv_ls", "pv_ms", "pv_ls", "flags_mask",
                       "flags", "os", "type", "subtype", "date_ms", "date_ls"], fixed))
    want = {"fv_ms": 0x00010000, "fv_ls": 0x00000001, "pv_ms": 0x00010000, "pv_ls": 0x00000001,
            "flags_mask": 0x3F, "flags": 0, "os": 0x00040004, "type": 2, "subtype": 0}
    for key, value in want.items():
        check(fields[key] == value, f"version field {key} is {fields[key]:#x}, want {value:#x}")

rc = subprocess.run([windres, "-i", module, "-O", "rc"], capture_output=True, text=True,
                    timeout=60).stdout
check(re.search(r"^LANGUAGE 9, 2$", rc, re.M) is not None, "version resource language is not 0x0809")
check('BLOCK "080904b0"' in rc, "string table is not 0x0809 / 1200")
check(re.search(r'VALUE "Translation", 0x809, 1200', rc) is not None, "translation is not 0x0809, 1200")
strings = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', rc))
want_strings = {"FileVersion": "1, 0, 0, 1", "ProductVersion": "1, 0, 0, 1",
                "FileDescription": "PhaseBlanker", "InternalName": "PhaseBlanker",
                "ProductName": "PhaseBlanker", "OriginalFilename": "PhaseBlankerWin.xpl",
                "Comments": "", "LegalTrademarks": "", "PrivateBuild": "", "SpecialBuild": ""}
for key, value in want_strings.items():
    check(strings.get(key) == value, f"version string {key} is {strings.get(key)!r}, want {value!r}")
check(bool(strings.get("CompanyName")) and bool(strings.get("LegalCopyright")), "CompanyName or LegalCopyright empty")

for f in failures:
    print("FAIL:", f)
if not failures:
    print(f"ok: {module}: win.xpl, five exports, imports {', '.join(imports)}, version resource complete")
sys.exit(1 if failures else 0)
