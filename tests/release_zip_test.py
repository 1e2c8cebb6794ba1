#!/usr/bin/env python3
"""The release zip as scripts/make-release-zip.py writes it: the plug-in folder whole, with the
extra files inside it, every entry's mode and time fixed whatever the files on disk carry, the
entries sorted, so that the same files give the same zip byte for byte.

    release_zip_test.py MAKE_RELEASE_ZIP"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

SCRIPT = sys.argv.pop(1)


class ReleaseZip(unittest.TestCase):
    def make_tree(self, top, mode, when):
        folder = os.path.join(top, "PhaseBlanker")
        os.makedirs(os.path.join(folder, "64"))
        files = {"64/win.xpl": b"MZ module", "64/lin.xpl": b"ELF module",
                 "mac.xpl": b"Mach-O module", "PhaseBlanker.ini": b"1 Terrain\n"}
        for name, data in files.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
            os.utime(path, (when, when))
        for extra, data in (("LICENSE", b"MIT License\n"), ("README.txt", b"PhaseBlanker\n")):
            with open(os.path.join(top, extra), "wb") as f:
                f.write(data)
        return folder

    def zip_of(self, top, mode, when):
        folder = self.make_tree(top, mode, when)
        out = os.path.join(top, "PhaseBlanker.zip")
        subprocess.run([sys.executable, SCRIPT, out, folder, os.path.join(top, "LICENSE"),
                        os.path.join(top, "README.txt")], check=True, timeout=60)
        self.assertEqual(sorted(os.listdir(top)),
                         ["LICENSE", "PhaseBlanker", "PhaseBlanker.zip", "README.txt"])
        with open(out, "rb") as f:
            return f.read(), out

    def test_the_same_files_give_the_same_zip_whatever_their_modes_and_times(self):
        with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
            first, path = self.zip_of(a, 0o755, 1700000000)
            second, _ = self.zip_of(b, 0o600, 1800000000)
            self.assertEqual(first, second)
            with zipfile.ZipFile(path) as z:
                names = z.namelist()
                self.assertEqual(names, sorted(names))
                self.assertEqual(names, [
                    "PhaseBlanker/", "PhaseBlanker/64/", "PhaseBlanker/64/lin.xpl",
                    "PhaseBlanker/64/win.xpl", "PhaseBlanker/LICENSE",
                    "PhaseBlanker/PhaseBlanker.ini", "PhaseBlanker/README.txt",
                    "PhaseBlanker/mac.xpl"])
                for info in z.infolist():
                    with self.subTest(entry=info.filename):
                        mode = info.external_attr >> 16
                        want = (stat.S_IFDIR | 0o755) if info.is_dir() else (stat.S_IFREG | 0o644)
                        self.assertEqual(mode, want)
                        self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual(z.read("PhaseBlanker/LICENSE"), b"MIT License\n")
                self.assertEqual(z.read("PhaseBlanker/64/win.xpl"), b"MZ module")

    def test_an_extra_file_the_folder_has_already_is_refused(self):
        with tempfile.TemporaryDirectory() as top:
            folder = self.make_tree(top, 0o644, 1700000000)
            out = os.path.join(top, "PhaseBlanker.zip")
            r = subprocess.run([sys.executable, SCRIPT, out, folder,
                                os.path.join(folder, "mac.xpl")],
                               capture_output=True, text=True, timeout=60)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("mac.xpl is in", r.stderr)
            self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
