#!/usr/bin/env python3
"""The release zip as scripts/make-release-zip.py writes it: the plug-in folder whole, with the
extra files inside it, every entry's mode fixed whatever the files on disk carry, every entry
dated by SOURCE_DATE_EPOCH, the entries sorted, so that the same files give the same zip byte
for byte; written beside its final name and renamed over it. And the commit its readme names,
as scripts/release-source.sh tells it from each kind of tree.

    release_zip_test.py MAKE_RELEASE_ZIP"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

SCRIPT = sys.argv.pop(1)
RELEASE_SOURCE = os.path.join(os.path.dirname(SCRIPT), "release-source.sh")
MS_DOS_FOLDER = 0x10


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

    def run_script(self, top, epoch="1700000000", extras=("LICENSE", "README.txt")):
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = epoch
        return subprocess.run([sys.executable, SCRIPT, os.path.join(top, "PhaseBlanker.zip"),
                               os.path.join(top, "PhaseBlanker")] +
                              [os.path.join(top, e) for e in extras],
                              capture_output=True, text=True, env=env, timeout=60)

    def zip_of(self, top, mode, when, epoch="1700000000"):
        self.make_tree(top, mode, when)
        r = self.run_script(top, epoch)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(top)),
                         ["LICENSE", "PhaseBlanker", "PhaseBlanker.zip", "README.txt"])
        out = os.path.join(top, "PhaseBlanker.zip")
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
                        # Windows' own unpacking reads the MS-DOS attributes, not the mode.
                        self.assertEqual(info.external_attr & MS_DOS_FOLDER,
                                         MS_DOS_FOLDER if info.is_dir() else 0)
                self.assertEqual(z.read("PhaseBlanker/LICENSE"), b"MIT License\n")
                self.assertEqual(z.read("PhaseBlanker/64/win.xpl"), b"MZ module")

    def test_every_entry_is_dated_by_source_date_epoch_in_utc(self):
        # (SOURCE_DATE_EPOCH, the date every entry carries); a zip holds even seconds only,
        # from 1980 to 2107.
        for epoch, want in (("1700000000", (2023, 11, 14, 22, 13, 20)),
                            ("1700000001", (2023, 11, 14, 22, 13, 20)),
                            ("0", (1980, 1, 1, 0, 0, 0)),
                            (None, (1980, 1, 1, 0, 0, 0)),
                            ("99999999999", (2107, 12, 31, 23, 59, 58))):
            with self.subTest(epoch=epoch), tempfile.TemporaryDirectory() as top:
                _, path = self.zip_of(top, 0o644, 1600000000, epoch)
                with zipfile.ZipFile(path) as z:
                    self.assertEqual({info.date_time for info in z.infolist()}, {want})

    def test_a_source_date_epoch_that_is_no_number_is_refused(self):
        with tempfile.TemporaryDirectory() as top:
            self.make_tree(top, 0o644, 1700000000)
            r = self.run_script(top, "2024-01-01")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("SOURCE_DATE_EPOCH is '2024-01-01'", r.stderr)
            self.assertEqual(sorted(os.listdir(top)), ["LICENSE", "PhaseBlanker", "README.txt"])

    def test_a_zip_already_there_is_replaced_whole_never_written_in_place(self):
        # The old zip, with a second name: written in place, that name would show the new zip.
        with tempfile.TemporaryDirectory() as top:
            self.make_tree(top, 0o644, 1700000000)
            out, old = os.path.join(top, "PhaseBlanker.zip"), os.path.join(top, "old.zip")
            with open(old, "wb") as f:
                f.write(b"the old zip")
            os.link(old, out)
            r = self.run_script(top)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(old, "rb") as f:
                self.assertEqual(f.read(), b"the old zip")
            self.assertTrue(zipfile.is_zipfile(out))
            self.assertEqual(sorted(os.listdir(top)), ["LICENSE", "PhaseBlanker",
                                                       "PhaseBlanker.zip", "README.txt", "old.zip"])

    def test_a_zip_cut_short_leaves_the_old_one_and_nothing_beside_it(self):
        # An extra that cannot be read (a folder) fails the zip half-way through.
        with tempfile.TemporaryDirectory() as top:
            self.make_tree(top, 0o644, 1700000000)
            with open(os.path.join(top, "PhaseBlanker.zip"), "wb") as f:
                f.write(b"the old zip")
            os.mkdir(os.path.join(top, "notes"))
            r = self.run_script(top, extras=("LICENSE", "README.txt", "notes"))
            self.assertNotEqual(r.returncode, 0)
            with open(os.path.join(top, "PhaseBlanker.zip"), "rb") as f:
                self.assertEqual(f.read(), b"the old zip")
            self.assertEqual(sorted(os.listdir(top)), ["LICENSE", "PhaseBlanker",
                                                       "PhaseBlanker.zip", "README.txt", "notes"])

    def test_an_extra_file_the_folder_has_already_is_refused(self):
        with tempfile.TemporaryDirectory() as top:
            self.make_tree(top, 0o644, 1700000000)
            r = self.run_script(top, extras=(os.path.join("PhaseBlanker", "mac.xpl"),))
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("mac.xpl is in", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(top, "PhaseBlanker.zip")))


@unittest.skipUnless(shutil.which("git"), "git is not installed, so no tree of a commit can be made")
class ReleaseSource(unittest.TestCase):
    """pb_release_source and pb_release_readme on a clone, a tree git archive wrote and a tree
    of no commit; a small repository of one commit, made at a known time."""

    TIME = "1700000000"

    def git(self, *args, cwd):
        env = dict(os.environ, GIT_COMMITTER_DATE=self.TIME + " +0000",
                   GIT_AUTHOR_DATE=self.TIME + " +0000")
        return subprocess.run(["git", "-c", "user.name=Tester", "-c", "user.email=t@example.org",
                               *args], cwd=cwd, env=env, check=True, capture_output=True,
                              text=True, timeout=60).stdout.strip()

    def make_repo(self, where, name="PhaseBlanker"):
        os.makedirs(os.path.join(where, "Build", "release"))
        files = {".gitattributes": "Build/release/source-commit export-subst\n",
                 "Build/release/source-commit": "$Format:%H %ct$\n",
                 "Build/release/README.txt": name + "\n\n@SOURCE@\n"}
        for name, text in files.items():
            with open(os.path.join(where, name), "w") as f:
                f.write(text)
        self.git("init", "-q", cwd=where)
        self.git("add", "-A", cwd=where)
        self.git("commit", "-q", "-m", "one", cwd=where)
        return self.git("rev-parse", "HEAD", cwd=where)

    def source_of(self, tree, epoch=None):
        """(commit, changed, SOURCE_DATE_EPOCH, the readme) as build.sh finds them in tree."""
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = epoch
        script = """set -euo pipefail
            pb_git() { local repo=$1; shift; git -c safe.directory="$repo" -C "$repo" "$@"; }
            pb_root=$1
            source "$2"
            pb_release_source
            pb_release_readme "$pb_root/Build/release/README.txt" "$3"
            echo "$pb_source_commit|$pb_source_changed|${SOURCE_DATE_EPOCH:-}" """
        with tempfile.TemporaryDirectory() as out:
            readme = os.path.join(out, "README.txt")
            r = subprocess.run(["bash", "-c", script, "bash", tree, RELEASE_SOURCE, readme],
                               env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(readme) as f:
                return tuple(r.stdout.strip().split("|")) + (f.read(),)

    def test_each_tree_names_its_commit_or_none(self):
        with tempfile.TemporaryDirectory() as top:
            clone = os.path.join(top, "clone")
            rev = self.make_repo(clone)
            # A tree git archive wrote, unpacked inside a clone of another commit.
            other = os.path.join(top, "other")
            self.assertNotEqual(self.make_repo(other, "Another"), rev)
            archived = os.path.join(other, "archived")
            os.makedirs(archived)
            tar = subprocess.run(["git", "-C", clone, "archive", "HEAD"], check=True,
                                 capture_output=True, timeout=60).stdout
            subprocess.run(["tar", "-x", "-C", archived], input=tar, check=True, timeout=60)
            copied = os.path.join(top, "copied")
            shutil.copytree(clone, copied, ignore=shutil.ignore_patterns(".git"))
            named = "Built from commit %s\nof PhaseBlanker's git repository" % rev
            # (tree, SOURCE_DATE_EPOCH given, commit, changed, epoch, what the readme says)
            for tree, given, commit, changed, epoch, says in (
                    (clone, None, rev, "0", self.TIME, named),
                    (clone, "5", rev, "0", "5", named),
                    (archived, None, rev, "0", self.TIME, named),
                    (copied, None, "", "0", "", "so this zip names no source")):
                with self.subTest(tree=os.path.basename(tree), given=given):
                    got = self.source_of(tree, given)
                    self.assertEqual(got[:3], (commit, changed, epoch))
                    self.assertIn(says, got[3])
                    self.assertTrue(got[3].startswith("PhaseBlanker\n\n"), got[3])

    def test_a_clone_with_changes_not_committed_says_so(self):
        with tempfile.TemporaryDirectory() as clone:
            rev = self.make_repo(clone)
            with open(os.path.join(clone, "Build", "release", "README.txt"), "a") as f:
                f.write("changed\n")
            commit, changed, _, readme = self.source_of(clone)
            self.assertEqual((commit, changed), (rev, "1"))
            self.assertIn("Built from commit %s\nwith changes not committed" % rev, readme)

    @unittest.skipUnless(os.geteuid() == 0, "only root can read a clone another user owns")
    def test_root_in_a_clone_another_user_owns_writes_nothing_there(self):
        # A file touched since the index was written: a status that may write would refresh it.
        with tempfile.TemporaryDirectory() as clone:
            rev = self.make_repo(clone)
            os.utime(os.path.join(clone, "Build", "release", "README.txt"), (1, 1))
            for here, dirs, files in os.walk(clone):
                for name in [here] + [os.path.join(here, n) for n in dirs + files]:
                    os.lchown(name, 54321, 54321)
            self.assertEqual(self.source_of(clone)[:2], (rev, "0"))
            for here, dirs, files in os.walk(clone):
                for name in [here] + [os.path.join(here, n) for n in dirs + files]:
                    self.assertEqual(os.lstat(name).st_uid, 54321, name)


if __name__ == "__main__":
    unittest.main()
