#!/usr/bin/env python3
"""The command-line host, run as a user runs it: a session's output, its errors, the
snapshot's picture of the window, and the committed README picture kept up to date."""
import fcntl
import hashlib
import os
import re
import resource
import selectors
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

(XPHOST, MODULE, STUB_WITHOUT_STOP, COMMITTED_SVG, STUB_TRACING, STUB_CRASHING,
 MAC64_MODULE, README) = sys.argv[1:9]
del sys.argv[1:9]
# The tool as a session runs it: under the build's emulator (an aarch64 build's qemu), if any.
TOOL = shlex.split(os.environ.get("PB_TEST_EMULATOR", "")) + [XPHOST]
# The build's processor, as the Linux module built beside the tool names it: its ELF class
# (the header's and the program headers' sizes follow it) and the Mac slice it runs.
with open(MODULE, "rb") as _module:
    _elf = _module.read(20)
HOST_BITS = 64 if _elf[4] == 2 else 32
ELF_HEADER_SIZE, ELF_PHOFF = (64, slice(32, 40)) if HOST_BITS == 64 else (52, slice(28, 32))
HOST_PROCESSOR = {3: "i386", 0x3E: "x86_64", 0xB7: "arm64"}[int.from_bytes(_elf[18:20], "little")]
# Under qemu-user the emulator stands between the tool and the kernel: it meets a crash of the
# code it runs and ends the process itself ("qemu: uncaught target signal"), its own threads
# count against `ulimit -u`, its statx gives no mount id, and it cannot reach a folder deeper
# than the system's path limit. The cases that show the tool's own handling of those run only
# where the tool runs natively.
EMULATED = bool(os.environ.get("PB_TEST_EMULATOR"))
NOT_UNDER_QEMU = "qemu-user, not the tool, handles this (see EMULATED)"


class XphostCase(unittest.TestCase):
    """Each session runs with a temporary folder of its own, which must be empty again when the
    session ends, however it ends: the tool leaves nothing behind."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xphost-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def home_with_simulator(self):
        """A user's folder beside the session's TMPDIR, removed after the test, holding a
        simulator folder "sim" with the user's settings file (Terrain hidden)."""
        home = tempfile.mkdtemp(prefix="home-", dir=os.path.dirname(self.tmp))
        self.addCleanup(shutil.rmtree, home, True)
        sim = os.path.join(home, "sim")
        os.makedirs(os.path.join(sim, os.path.dirname(SETTINGS)))
        with open(os.path.join(sim, SETTINGS), "w") as f:
            f.write("0\n" + "1\n" * 7)
        return home, sim

    def xphost(self, *args, tmpdir=None, keep=()):
        """Runs a session; `keep` names what another, live, session has in TMPDIR."""
        tmpdir = tmpdir or self.tmp
        env = dict(os.environ, TMPDIR=tmpdir)
        r = subprocess.run([*TOOL, *args], capture_output=True, text=True, timeout=60, env=env)
        if os.path.isdir(tmpdir):
            self.assertEqual(sorted(os.listdir(tmpdir)), sorted(keep),
                             "the session left files behind")
        self.assertNotIn("terminate called", r.stderr)
        return r


def tree_state(top):
    """Each item under top, top included, by its path: its mode, its owner, and a file's
    digest or a link's target, so that a folder compared before and after shows any change at
    all."""
    state = {}

    def add(path):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            what = "-> " + os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                what = hashlib.sha256(f.read()).hexdigest()
        else:
            what = ""
        state[os.path.relpath(path, top)] = (stat.filemode(st.st_mode), st.st_uid, st.st_gid,
                                              what)
    add(top)
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            add(os.path.join(folder, name))
    return state


def read_line(stream, seconds=30):
    """One line of a child's output, or a failure once `seconds` pass without one."""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(seconds):
            raise AssertionError("no line from the child in %d s" % seconds)
    return stream.readline()


NO_SETTINGS_FILE = ("settings: Resources/plugins/PhaseBlanker/PhaseBlanker.ini (in the scratch "
                    "simulator folder) is not there, so the plug-in logs that it is not found and "
                    "starts with every phase drawn")


class Session(XphostCase):
    def test_demo_session_prints_identity_menus_log_and_frames(self):
        r = self.xphost(MODULE, "--frame", "--menu", "PhaseBlanker/PhaseBlanker", "--clear", "Terrain",
                   "--frame", "--press", " Disable All", "--frame", "--close", "--stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "plug-in: PhaseBlanker (quillmark.projects.phaseblanker): "
                                   "A plug-in for testing plugin ideas.")
        self.assertEqual(lines[1], NO_SETTINGS_FILE)
        self.assertIn("menu: Plugins > PhaseBlanker > PhaseBlanker", lines)
        self.assertIn("log: PhaseBlankerXXX.xpl, Error - PhaseBlanker.ini file not found", lines)
        frames = [l for l in lines if l.startswith("frame ")]
        self.assertEqual(len(frames), 3)
        self.assertNotIn("HIDDEN", frames[0])
        self.assertIn("Terrain HIDDEN, Airports drawn", frames[1])
        self.assertEqual(frames[2].count("HIDDEN"), 8)

    def test_calls_script_and_settings_file(self):
        with tempfile.TemporaryDirectory() as d:
            ini = os.path.join(d, "my.ini")
            with open(ini, "w") as f:
                f.write("1\n1\n1\n1\n1\n0\n0\n1\n")
            script = os.path.join(d, "session.txt")
            with open(script, "w") as f:
                f.write("# open, then show everything\nmenu PhaseBlanker/PhaseBlanker\n"
                        "frame\npress \" Enable All\"\nframes 2\n")
            r = self.xphost(MODULE, "--ini", ini, "--calls", "--script", script)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("  call XPLMRegisterDrawCallback(fn2, 40, 1, null)", r.stdout)
            frames = [l for l in r.stdout.splitlines() if l.startswith("frame ")]
            self.assertEqual(len(frames), 3)
            self.assertIn("Panel HIDDEN, Gauges HIDDEN", frames[0])
            self.assertNotIn("HIDDEN", frames[2])
            self.assertNotIn("log:", r.stdout)

    def test_the_settings_file_is_named_and_its_lines_without_a_number_pointed_out(self):
        # What the plug-in makes of each line: the notes change nothing it does.
        long_line = "#" * 300 + "\n"  # only its first 254 characters count
        shifts = ", and each later line moves one phase on (line %d is %s)"
        cases = [
            ("# my settings\n1\nPanel=0\n1\n1\n1\n1\n1\n",
             ["settings: line 1 '# my settings' holds no number: Terrain starts hidden" +
              shifts % (2, "Airports"),
              "settings: line 3 'Panel=0' holds no number: Vectors starts hidden"],
             "Terrain HIDDEN, Airports drawn, Vectors HIDDEN"),
            ("\ufeff1\r\n 0\r\n+1 words\r\n1\r\n1\r\n1\r\n1\r\n1\r\n\n# later\n",
             [], "Terrain drawn, Airports HIDDEN, Vectors drawn"),
            (long_line + "1\n" * 7,
             ["settings: line 1 '%s...' holds no number: Terrain starts hidden" % ("#" * 40) +
              shifts % (2, "Airports")],
             "Terrain HIDDEN, Airports drawn, Vectors drawn"),
            ("1\n\n1\n1\n1\n1\n1\n1\n",
             ["settings: line 2 '' holds no number: Airports starts hidden" +
              shifts % (3, "Vectors")],
             "Terrain drawn, Airports HIDDEN, Vectors drawn"),
            # A carriage return the plug-in keeps, and UTF-8 text, shown as the user wrote them;
            # a last line moves nothing on.
            ("1\n1\n1\n1\n1\n1\n1\n# Réglages \u00e9t\u00e9\r\n",
             ["settings: line 8 '# Réglages été\\r' holds no number: Window starts hidden"],
             "Gauges drawn, Window HIDDEN"),
            # A number other than 0 and 1 leaves its phase's registration alone: drawn at start;
            # one past an int's range reads as its largest.
            ("2 Terrain\n1\n-1 Vectors\n1\n1\n1\n99999999999 Gauges\n0\n",
             ["settings: line 1 '2 Terrain' reads as 2, neither 0 nor 1: the plug-in leaves "
              "Terrain's registration as it is, so it starts drawn",
              "settings: line 3 '-1 Vectors' reads as -1, neither 0 nor 1: the plug-in leaves "
              "Vectors's registration as it is, so it starts drawn",
              "settings: line 7 '99999999999 Gauges' reads as 2147483647, neither 0 nor 1: the "
              "plug-in leaves Gauges's registration as it is, so it starts drawn"],
             "Terrain drawn, Airports drawn, Vectors drawn, Airplanes drawn, Objects drawn, "
             "Panel drawn, Gauges drawn, Window HIDDEN"),
            # Line ends of a carriage return alone: one line, of which only the first number
            # counts; a file of one line that ends so loses nothing, and gets no note.
            ("1\r0\r0\r0\r0\r0\r0\r0\r",
             ["settings: its lines end in a carriage return alone (the classic Mac's line ends), "
              "and the plug-in reads up to line feeds: the whole file is its first line, so only "
              "Terrain gets a number and every other phase starts drawn; save it with LF or CR LF "
              "line ends"],
             "Terrain drawn, Airports drawn, Vectors drawn, Airplanes drawn, Objects drawn, "
             "Panel drawn, Gauges drawn, Window drawn"),
            ("0\r", [], "Terrain HIDDEN, Airports drawn"),
            # Only the first 254 characters count: the 1 is the 254th, then the 255th.
            (" " * 253 + "1\n0\n" + "1\n" * 6, [], "Terrain drawn, Airports HIDDEN"),
            (" " * 254 + "1\n0\n" + "1\n" * 6,
             ["settings: line 1 '%s...' holds no number: Terrain starts hidden" % (" " * 40) +
              shifts % (2, "Airports")],
             "Terrain HIDDEN, Airports HIDDEN"),
        ]
        for content, notes, frame in cases:
            with self.subTest(content=content[:30]), tempfile.TemporaryDirectory() as d:
                ini = os.path.join(d, "my.ini")
                with open(ini, "wb") as f:
                    f.write(content.encode("utf-8"))
                r = self.xphost(MODULE, "--ini", ini, "--frame")
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[1], "settings: Resources/plugins/PhaseBlanker/"
                                           "PhaseBlanker.ini (a copy of %s)" % ini)
                self.assertEqual([l for l in lines[2:] if l.startswith("settings:")], notes)
                self.assertIn(frame, r.stdout)

    def test_a_simulator_folder_of_the_users_is_named_in_full(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.xphost(MODULE, "--system-path", d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[1], "settings: %s is not there, so the "
                             "plug-in logs that it is not found and starts with every phase drawn"
                             % os.path.join(d, "Resources/plugins/PhaseBlanker/PhaseBlanker.ini"))

    @unittest.skipUnless(MAC64_MODULE, "no Mac module in this build")
    def test_a_folder_name_the_macs_legacy_path_cannot_carry_is_said(self):
        with tempfile.TemporaryDirectory() as d:
            for name, carried in [("J\u00fcrgen", True), ("\u0160\u00e1rka", False),
                                  ("\u6771\u4eac", False)]:
                with self.subTest(name=name):
                    sim = os.path.join(d, name)
                    os.makedirs(os.path.join(sim, os.path.dirname(SETTINGS)))
                    with open(os.path.join(sim, SETTINGS), "w") as f:
                        f.write("0\n")
                    r = self.xphost(MAC64_MODULE, "--system-path", sim, "--frame")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr.count("Mac Roman cannot hold"), 0 if carried else 1)
                    # In a folder deep enough (a clone's), the path is longer than the Mac
                    # plug-in converts, which the tool foresees.
                    fits = len(os.path.join(sim, SETTINGS).encode()) <= 255
                    self.assertEqual("more than the 255 a Mac plug-in converts" in r.stdout,
                                     not fits, r.stdout)
                    self.assertEqual("Terrain HIDDEN" in r.stdout, carried and fits, r.stdout)

    def test_the_system_path_must_fit_the_plugins_buffer_with_its_nul(self):
        # As the Linux module gets it: the folder and a '/', 1023 bytes at most.
        top = tempfile.mkdtemp(prefix="long-", dir=os.path.dirname(self.tmp))
        self.addCleanup(shutil.rmtree, top, True)
        # With the settings file's relative path and its NUL (48 bytes) the plug-in's buffer
        # holds a folder of 976 bytes; past that the plug-in says the path is too long.
        too_long = ("settings: the simulator folder's path is %d bytes as the plug-in gets it, "
                    "too long for its 1024-byte buffer with Resources/plugins/PhaseBlanker/"
                    "PhaseBlanker.ini after it, so the plug-in logs that the path is too long and "
                    "starts with every phase drawn")
        for length, fits in [(976, True), (977, True), (1023, True), (1024, False)]:
            with self.subTest(length=length):
                folder = top
                while len(folder) < length - 1 - 201:
                    folder = os.path.join(folder, "s" * 200)
                folder = os.path.join(folder, "e" * (length - 2 - len(folder)))
                self.assertEqual(len(folder + "/"), length)
                os.makedirs(folder)
                r = self.xphost(MODULE, "--system-path", folder, "--frame")
                if fits:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    said = r.stdout.splitlines()[1]
                    if length <= 976:
                        self.assertIn("is not there", said)
                        self.assertIn("PhaseBlanker.ini file not found", r.stdout)
                    else:
                        self.assertEqual(said, too_long % length)
                        self.assertIn("PluginDatFile path too long", r.stdout)
                else:
                    self.assertEqual(r.returncode, 2)
                    self.assertIn("is 1024 bytes as the plug-in gets it; with its NUL it must "
                                  "fit the 1024-byte buffer", r.stderr)
                    self.assertNotIn("plug-in:", r.stdout)

    def test_errors_are_clear_and_fail(self):
        with tempfile.TemporaryDirectory() as d:
            bad_script = os.path.join(d, "bad.txt")
            with open(bad_script, "w") as f:
                f.write("frame\n\nfly away\n")
            cases = [
                ((__file__,), "cannot load"),
                ((STUB_WITHOUT_STOP,), "missing entry point XPluginStop"),
                ((MODULE, "--menu", "PhaseBlanker/Nothing"), "unknown menu path"),
                ((MODULE, "--menu", "PhaseBlanker/PhaseBlanker", "--clear", "Sky"),
                 'no check box stands in a row with that caption; the rows are "Terrain", '
                 '"Airports", "Vectors", "Airplanes", "Objects", "Panel", "Gauges", "Window"'),
                ((MODULE, "--menu", "PhaseBlanker/PhaseBlanker", "--press", "Enable All"),
                 'no push button has that caption; the push buttons are " Enable All", '
                 '" Disable All"'),
                ((MODULE, "--snapshot", "/dev/full"), "'/dev/full' does not end in .svg"),
                ((MODULE, "--snapshot", "window.png"),
                 "'window.png' does not end in .svg, and the picture is SVG"),
                ((MODULE, "--fly"), "unknown option or action --fly"),
                ((MODULE, "--script", bad_script), bad_script + ":3: unknown action 'fly'"),
                ((MODULE, "--clear", "Terrain"), "needs a window, and none is shown"),
                ((MODULE, "--frames", "many"), "not a number of frames"),
                ((MODULE, "--mac-system", "10.5"),
                 "--mac-system 10.5: no Mac system the loader knows (10.6 to 10.15, 11 to 15, 14.4, "
                 "15.4, 15.5, 26)"),
                ((MODULE, "--simulator-sdk", "10"), ": no SDK version (10.6 to 99.99, as 10.15)"),
                ((MODULE, "--simulator-sdk", "10.15x"), ": no SDK version (10.6 to 99.99, as 10.15)"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    r = self.xphost(*args)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)


class Snapshot(XphostCase):
    def snapshot(self, *actions):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "window.svg")
            r = self.xphost(MODULE, "--menu", "PhaseBlanker/PhaseBlanker", *actions, "--snapshot", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(path) as f:
                return f.read()

    def widgets(self, svg):
        root = ET.fromstring(svg)
        ns = "{http://www.w3.org/2000/svg}"
        return [g for g in root.iter(ns + "g") if "widget" in g.get("class", "").split()]

    def test_one_element_per_widget_at_its_screen_rectangle(self):
        groups = self.widgets(self.snapshot())
        self.assertEqual(len(groups), 20)
        kinds = [g.get("class").split()[1] for g in groups]
        self.assertEqual(kinds.count("main-window"), 1)
        self.assertEqual(kinds.count("check-box"), 8)
        self.assertEqual(kinds.count("caption"), 8)
        self.assertEqual(kinds.count("push-button"), 2)
        main = groups[kinds.index("main-window")]
        self.assertEqual([main.get(k) for k in ("data-left", "data-top", "data-right", "data-bottom")],
                         ["300", "550", "520", "330"])
        # The host's y axis points up, the picture's down: the main window's top row sits at the
        # margin, and every bounds rectangle stands where its screen rectangle says.
        ns = "{http://www.w3.org/2000/svg}"
        for g in groups:
            bounds = [r for r in g.iter(ns + "rect") if r.get("class") == "bounds"][0]
            left, top, right, bottom = (int(g.get(k)) for k in ("data-left", "data-top", "data-right", "data-bottom"))
            self.assertEqual(int(bounds.get("x")), left - 300 + 16)
            self.assertEqual(int(bounds.get("y")), 550 - top + 16)
            self.assertEqual(int(bounds.get("width")), right - left)
            self.assertEqual(int(bounds.get("height")), top - bottom)

    def test_ticked_and_clear_boxes_look_different(self):
        groups = self.widgets(self.snapshot("--clear", "Panel"))
        boxes = [g for g in groups if "check-box" in g.get("class")]
        ns = "{http://www.w3.org/2000/svg}"
        ticks = [len([p for p in g.iter(ns + "path") if p.get("class") == "tick"]) for g in boxes]
        self.assertEqual([g.get("data-state") for g in boxes], ["1", "1", "1", "1", "1", "0", "1", "1"])
        self.assertEqual(ticks, [1, 1, 1, 1, 1, 0, 1, 1])

    def test_committed_picture_is_current(self):
        with open(COMMITTED_SVG) as f:
            committed = f.read()
        self.assertEqual(committed, self.snapshot(),
                         "docs/window.svg is stale: run scripts/update-snapshot.sh")


SETTINGS = os.path.join("Resources", "plugins", "PhaseBlanker", "PhaseBlanker.ini")


class UsersFolders(XphostCase):
    """A session writes only in its own work folder and the files a user names for output, and
    removes only what it made: whatever the user's folders hold, they are byte for byte as
    before, and TMPDIR is as before too."""

    def home(self):
        """A user's folder: a simulator folder with the user's settings file, a file beside
        it and a symlink to that file in the plug-ins' folder."""
        home, sim = self.home_with_simulator()
        notes = os.path.join(home, "notes.txt")
        with open(notes, "w") as f:
            f.write("my notes\n")
        with open(os.path.join(home, "my.ini"), "w") as f:
            f.write("1\n" * 7 + "0\n")
        os.symlink(notes, os.path.join(sim, "Resources", "plugins", "notes-link"))
        return home, sim

    def full_tmpdir(self):
        """A TMPDIR with no room left, where a tmpfs can be mounted (as root); else None."""
        top = tempfile.mkdtemp(prefix="full-", dir=os.path.dirname(self.tmp))
        self.addCleanup(shutil.rmtree, top, True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", top],
                          capture_output=True, timeout=60).returncode != 0:
            return None
        self.addCleanup(subprocess.run, ["umount", top], capture_output=True, timeout=60)
        with open(os.path.join(top, "filler"), "wb") as f:
            try:
                f.write(bytes(1 << 20))
            except OSError:
                pass
        return top

    def test_a_session_leaves_the_users_folders_as_they_were(self):
        no_writes = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        # (what, arguments ({sim}, {home} filled in), TMPDIR, pre-exec, status, stderr's first
        # line, what appears in the user's folder)
        cases = [
            ("the user's folder read", ["--system-path", "{sim}", "--frame"], None, None, 0, None,
             []),
            ("--ini into the scratch folder", ["--ini", "{home}/my.ini", "--frame"], None, None,
             0, None, []),
            ("--ini with --system-path", ["--system-path", "{sim}", "--ini", "{home}/my.ini"],
             None, None, 2, "--ini and --system-path together", []),
            ("a snapshot the user names", ["--system-path", "{sim}", "--menu",
                                           "PhaseBlanker/PhaseBlanker", "--frame", "--snapshot",
                                           "{home}/window.svg"], None, None, 0, None,
             ["window.svg"]),
            ("no file can be written (ulimit -f 0)", ["--ini", "{home}/my.ini", "--frame"], None,
             no_writes, None, "File too large", []),
            ("no room in TMPDIR", ["--ini", "{home}/my.ini", "--frame"], "full", None, None,
             "No space left on device", []),
        ]
        for what, args, tmpdir, preexec, status, said, added in cases:
            with self.subTest(what):
                home, sim = self.home()
                if tmpdir == "full":
                    tmpdir = self.full_tmpdir()
                    if tmpdir is None:
                        continue  # no tmpfs can be mounted here
                tmpdir = tmpdir or self.tmp
                tmp_before, before = os.listdir(tmpdir), tree_state(home)
                r = subprocess.run([*TOOL, MODULE, *[a.format(sim=sim, home=home) for a in args]],
                                   capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, TMPDIR=tmpdir), preexec_fn=preexec)
                if status is None:
                    self.assertGreater(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, status, r.stderr)
                if said:
                    self.assertIn(said, r.stderr.splitlines()[0])
                if "{sim}" in args and status == 0:
                    self.assertIn("Terrain HIDDEN", r.stdout, "the user's settings were read")
                self.assertNotIn("terminate called", r.stderr)
                after = tree_state(home)
                self.assertEqual(sorted(set(after) - set(before)), added)
                self.assertEqual({k: v for k, v in after.items() if k not in added}, before)
                self.assertEqual(sorted(os.listdir(tmpdir)), sorted(tmp_before))


REPO = os.path.dirname(os.path.abspath(README))
OTHER_USER = 54321  # a user who owns nothing else here: the folders root works in for them
# A user of this test run's own, whose processes are only those a case starts: a process limit
# (ulimit -u) counts them all.
FORK_USER = 100000 + os.getpid()


# Swaps every copy an install makes (".NAME.installing-XXXXXXXX") for a symlink to one of the
# files it is given, in turn, as soon as it sees it.
SWAPPER = """
import itertools, os, sys
plugin, targets = sys.argv[1], itertools.cycle(sys.argv[2:])
while True:
    for folder in (plugin, os.path.join(plugin, "64")):
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if ".installing-" in name:
                link = os.path.join(folder, ".swap")
                try:
                    os.symlink(next(targets), link)
                    os.rename(link, os.path.join(folder, name))
                except OSError:
                    pass
"""


def alive(pid):
    """Whether process pid is there, a zombie not counted."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def holders(path):
    """The processes holding a descriptor of path or of something in it."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if target == path or target.startswith(path + "/"):
                    found.append(int(pid))
        except OSError:
            continue
    return found


def can_mount():
    """Whether this process may mount (root, outside a container that forbids it)."""
    d = tempfile.mkdtemp(prefix="mount-")
    try:
        if subprocess.run(["mount", "--bind", d, d], capture_output=True,
                          timeout=60).returncode != 0:
            return False
        subprocess.run(["umount", d], capture_output=True, timeout=60)
        return True
    finally:
        os.rmdir(d)


def others_can_reach(path):
    """Whether OTHER_USER can reach path: every folder above it open for others to pass."""
    path = os.path.abspath(path)
    while True:
        st = os.stat(path)
        if not st.st_mode & stat.S_IXOTH and st.st_uid != OTHER_USER:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


def long_folder(top, length=200):
    """A folder under top whose path is `length` bytes long at least, as a clone's may be."""
    path = os.path.join(top, "clone")
    while len(path) < length:
        path = os.path.join(path, "p" * min(40, max(1, length - len(path) - 1)))
    os.makedirs(path)
    return path


class UsersWorld(XphostCase):
    """The tool and the install as a user meets them: each case compares the user's folders
    and TMPDIR, modes, owners, digests and link targets, before and after, and allows only
    what the case says the tool makes. None touches a file the tool did not make."""

    def world(self, tmpdir=None, owner=None):
        """A user's home, with a simulator folder and their files, and a TMPDIR holding the
        user's own folders, named as the tool once named its own."""
        home, sim = self.home_with_simulator()
        os.makedirs(os.path.join(home, "photos"))
        with open(os.path.join(home, "photos", "a.jpg"), "wb") as f:
            f.write(b"\xff\xd8 a photo")
        tmp = tmpdir or tempfile.mkdtemp(prefix="tmp-", dir=os.path.dirname(self.tmp))
        self.addCleanup(shutil.rmtree, tmp, True)
        for name in ("xphost-output", "xphost-drafts", "xphost-Zz9Zz9", "xphost-photos"):
            os.makedirs(os.path.join(tmp, name, "inner"))
            with open(os.path.join(tmp, name, "results.txt"), "w") as f:
                f.write("the user's results\n")
        os.symlink(home, os.path.join(tmp, "xphost-link00"))
        if owner is not None:
            for top in (home, tmp):
                for folder, dirs, files in os.walk(top):
                    for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                        os.lchown(name, owner, owner)
        return home, sim, tmp

    def run_tool(self, args, tmp, env=None, preexec=None, command=None):
        return subprocess.run([*(command or TOOL), *args], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, TMPDIR=tmp, **(env or {})),
                              preexec_fn=preexec)

    def start_hanging(self, tmp):
        p = subprocess.Popen([*TOOL, STUB_CRASHING, "--frame"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env=dict(os.environ, TMPDIR=tmp, STUB_END="hang"))
        self.addCleanup(p.stderr.close)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        self.assertEqual(read_line(p.stderr), "stub: waiting\n")
        return p

    def until_as_before(self, top, before, seconds=5):
        """Waits for what the tool's last process removes after the others are gone."""
        def state():
            try:
                return tree_state(top)
            except FileNotFoundError:  # read while it is being removed
                return None
        deadline = time.monotonic() + seconds
        while state() != before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(tree_state(top), before, "left in %s after %d s" % (top, seconds))

    def test_nothing_the_tool_did_not_make_is_touched(self):
        root = os.geteuid() == 0
        # A session run as another user needs the tool, the module and TMPDIR within reach.
        as_other_here = root and all(others_can_reach(p) for p in (
            os.path.dirname(XPHOST), os.path.dirname(STUB_CRASHING), os.path.dirname(self.tmp),
            os.path.join(REPO, "cmake")))
        mounting = root and can_mount()
        # The sanitizers' run time needs descriptors and /proc of its own.
        sanitized = "ASAN_OPTIONS" in os.environ
        build = os.path.dirname(os.path.dirname(XPHOST))
        # The install's cases where the build installs the module the sessions run: the Linux
        # build (the 32-bit and the aarch64 ones install the Mac modules).
        installable = (os.path.exists(os.path.join(build, "cmake_install.cmake")) and
                       os.path.realpath(MODULE) ==
                       os.path.realpath(os.path.join(build, "PhaseBlanker", "64", "lin.xpl")))
        as_other = lambda: (os.setgid(OTHER_USER), os.setuid(OTHER_USER))

        def nproc(n):
            def limit():
                resource.setrlimit(resource.RLIMIT_NPROC, (n, n))
                os.setgid(FORK_USER)
                os.setuid(FORK_USER)
            return limit

        def nofile(n, then=None):
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
                if then:
                    then()
            return limit

        def session(w):
            r = self.run_tool([MODULE, "--system-path", w["sim"], "--frame"], w["tmp"])
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIn("Terrain HIDDEN", r.stdout, "the user's settings were read")

        def tmpdir_is_home(w):
            r = self.run_tool([MODULE, "--frame"], w["home"])
            self.assertEqual((r.returncode, r.stderr), (0, ""))

        def bind_mount(w):
            # A process the plug-in started outlives the session until the test lets it go.
            p = subprocess.Popen([XPHOST, STUB_CRASHING, "--frame"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, TMPDIR=w["tmp"], STUB_END="bind-mount",
                                          STUB_LINGER="1",
                                          STUB_MOUNT_SOURCE=os.path.join(w["home"], "photos")))
            self.addCleanup(lambda: p.stdin.closed or p.stdin.close())
            said = p.stderr.read().splitlines()
            p.stderr.close()
            p.wait(timeout=60)
            (work,) = set(os.listdir(w["tmp"])) - set(w["tmp_before"])
            path = os.path.join(w["tmp"], work)
            mnt = os.path.join(path, "mnt")
            self.addCleanup(shutil.rmtree, path, True)
            self.addCleanup(subprocess.run, ["umount", mnt], capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 1, said)
            # Said by the plug-in's process whenever it runs, before or after the tool's line.
            (line,) = [line for line in said if line.startswith("stub: lingering ")]
            said.remove(line)
            lingering = int(line.split()[-1])
            self.assertEqual(said, [
                "xphost: left the session's folder %s with what it could not remove: mnt: a file "
                "system is mounted there; left as it is, with all it holds; remove it yourself "
                "once that is dealt with" % path])
            # Nothing under the mount point was touched, nor the rest kept.
            self.assertEqual(os.listdir(path), ["mnt"])
            self.assertEqual(os.listdir(mnt), ["a.jpg"])
            # What the tool said stays so: once the mount is gone and the plug-in's last process
            # too, no process of the tool removes the folder after all.
            subprocess.run(["umount", mnt], capture_output=True, timeout=60, check=True)
            p.stdin.close()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and (alive(lingering) or holders(path)):
                time.sleep(0.01)
            self.assertEqual(os.listdir(path), ["mnt"], "removed after the tool said it left it")
            os.rmdir(mnt)
            os.rmdir(path)

        def bind_mount_over(w):
            r = self.run_tool([STUB_CRASHING, "--frame"], w["tmp"],
                              env=dict(STUB_END="bind-mount-over",
                                       STUB_MOUNT_SOURCE=os.path.join(w["home"], "photos")))
            (work,) = set(os.listdir(w["tmp"])) - set(w["tmp_before"])
            path = os.path.join(w["tmp"], work)
            self.addCleanup(shutil.rmtree, path, True)
            self.addCleanup(subprocess.run, ["umount", path], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(r.stderr.splitlines(), [
                "xphost: left the session's folder %s with what it could not remove: its name is "
                "no longer this folder (a file system mounted on it, or another folder moved "
                "there); left as it is; remove it yourself once that is dealt with" % path])
            self.assertEqual(os.listdir(path), ["a.jpg"])
            subprocess.run(["umount", path], capture_output=True, timeout=60, check=True)
            self.assertEqual(os.listdir(path), [], "what the session made under the mount")
            os.rmdir(path)

        def plugin_leaves(how, preexec=None):
            def run(w):
                r = self.run_tool([STUB_CRASHING, "--frame"], w["tmp"], env=dict(STUB_END=how),
                                  preexec=preexec)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
            return run

        def kill_first(w):
            p = self.start_hanging(w["tmp"])
            os.kill(p.pid, signal.SIGKILL)
            p.wait(timeout=30)
            self.until_as_before(w["tmp"], w["tmp_state"])

        def kill_group(w):
            p = self.start_hanging(w["tmp"])
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=30)
            # The next session leaves whatever is there alone, and says nothing of it.
            r = self.run_tool([MODULE, "--frame"], w["tmp"])
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.until_as_before(w["tmp"], w["tmp_state"])

        def kill_early(w):
            # A SIGKILL of the whole group at once, from the moment the tool starts: the
            # folder exists only once the cleaner is out of the group.
            for number in range(40):
                p = subprocess.Popen([*TOOL, MODULE, "--frame"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True,
                                     env=dict(os.environ, TMPDIR=w["tmp"]))
                time.sleep(number * 0.0005)
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=30)
            self.until_as_before(w["tmp"], w["tmp_state"])

        def plugin_link(w):
            r = self.run_tool([STUB_CRASHING, "--frame"], w["tmp"],
                              env=dict(STUB_END="symlink",
                                       STUB_MOUNT_SOURCE=os.path.join(w["home"], "photos")))
            self.assertEqual((r.returncode, r.stderr), (0, ""))

        def closed_descriptors(w):
            r = self.run_tool([STUB_CRASHING, "--frame"], w["tmp"],
                              env=dict(STUB_END="close-descriptors"))
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "xphost: cannot write the session's output: Bad file "
                                       "descriptor\n")

        def without_proc(w):
            # A mount namespace of its own (unshare makes its mounts private) without /proc,
            # the session as another user (root opens a folder of mode 0 whatever its mode).
            r = self.run_tool(["-c", 'umount -l /proc && exec setpriv '
                               '--reuid=%d --regid=%d --clear-groups "$@"' % (OTHER_USER, OTHER_USER),
                               "sh", *TOOL, STUB_CRASHING, "--frame"], w["tmp"],
                              env=dict(STUB_END="closed"), command=["unshare", "-m", "sh"])
            left = sorted(set(os.listdir(w["tmp"])) - set(w["tmp_before"]))
            for name in left:
                shutil.rmtree(os.path.join(w["tmp"], name))
            if r.returncode == 0:
                self.assertEqual((r.stderr, left), ("", []))
            else:
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(len(left), 1, r.stderr)
                self.assertEqual(r.stderr, "xphost: left the session's folder %s with what it "
                                 "could not remove: d: closed (mode 0), and without /proc this "
                                 "tool cannot open it again through its descriptor; left as it is; "
                                 "remove it yourself once that is dealt with\n"
                                 % os.path.join(w["tmp"], left[0]))

        def failed_fork(n, said):
            def run(w):
                # LeakSanitizer's check at the end needs a thread of its own, which no
                # process may have here.
                asan = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                r = self.run_tool([MODULE, "--frame"], w["tmp"], preexec=nproc(n),
                                  env=dict(ASAN_OPTIONS=asan))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "xphost: %s: Resource temporarily unavailable\n"
                                 % said)
            return run

        def long_paths(w):
            folder = long_folder(w["home"])
            not_module = os.path.join(folder, "notes.xpl")
            with open(not_module, "w") as f:
                f.write("just some words\n")
            sim = os.path.join(folder, "sim")
            os.makedirs(os.path.join(sim, os.path.dirname(SETTINGS)))
            w["before"] = tree_state(w["home"])
            for args, said, out in [
                    ([not_module], "xphost: cannot load %s: not a plug-in module (neither an ELF, a Mach-O nor a PE file)" % not_module,
                     None),
                    ([MODULE, "--script", os.path.join(folder, "missing.txt")],
                     "xphost: --script %s: no such file" % os.path.join(folder, "missing.txt"),
                     None),
                    ([MODULE, "--system-path", sim], None,
                     "settings: %s is not there" % os.path.join(sim, SETTINGS))]:
                r = self.run_tool(args, w["tmp"])
                if said:
                    self.assertEqual(r.stderr.splitlines()[0], said)
                else:
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    self.assertTrue(r.stdout.splitlines()[1].startswith(out), r.stdout)

        def install_cut_short(w):
            plugin = os.path.join(w["sim"], "Resources", "plugins", "PhaseBlanker")
            os.makedirs(os.path.join(plugin, "64"))
            with open(os.path.join(plugin, "64", "lin.xpl"), "wb") as f:
                f.write(b"\x7fELF the user's older module " + bytes(30000))
            w["before"] = tree_state(w["home"])

            def small_files():
                resource.setrlimit(resource.RLIMIT_FSIZE, (20480, 20480))
            r = subprocess.run(["cmake", "--install", build, "--prefix", w["sim"]],
                               capture_output=True, text=True, timeout=120,
                               preexec_fn=small_files)
            self.assertNotEqual(r.returncode, 0, r.stdout)
            self.assertIn("what was there is as it was", r.stderr.replace("\n  ", " "))

        def build_sh_install(sim):
            """./build.sh --install's check and install of this build, by its own functions."""
            return subprocess.run(
                ["bash", "-c", 'source "$1/scripts/common.sh" && source "$1/scripts/install.sh" '
                 '&& pb_install_folder "$2" && pb_install_into "$pb_install_to" "$3"', "-",
                 REPO, sim, build], capture_output=True, text=True, timeout=120)

        def plugin_folder(w, owner=OTHER_USER):
            plugin = os.path.join(w["sim"], "Resources", "plugins", "PhaseBlanker")
            os.makedirs(os.path.join(plugin, "64"))
            old = os.path.join(plugin, "64", "lin.xpl")
            with open(old, "wb") as f:
                f.write(b"\x7fELF the user's older module")
            for path in (plugin, os.path.join(plugin, "64"), old):
                os.chown(path, owner, owner)
            os.chmod(old, 0o4750)
            os.remove(os.path.join(w["sim"], SETTINGS))
            return plugin

        def outside_plugin(state):
            return {k: v for k, v in state.items()
                    if not k.startswith("sim/Resources/plugins/PhaseBlanker")}

        def root_installs_for_a_user(w):
            plugin_folder(w)
            before = tree_state(w["home"])
            # cmake --install, run by root, refuses a folder another user owns in one line.
            r = subprocess.run(["cmake", "--install", build, "--prefix", w["sim"]],
                               capture_output=True, text=True, timeout=120)
            self.assertNotEqual(r.returncode, 0, r.stdout)
            self.assertIn("is user %d's, and root writes in another user's folder only with that "
                          "user's rights, as ./build.sh --install FOLDER does; nothing installed"
                          % OTHER_USER, " ".join(r.stderr.split()))
            self.assertEqual(tree_state(w["home"]), before)
            # ./build.sh --install does it with that user's rights.
            r = build_sh_install(w["sim"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            after = tree_state(w["home"])
            added = sorted(set(after) - set(before))
            self.assertIn("sim/" + SETTINGS, added)
            for item in added + ["sim/Resources/plugins/PhaseBlanker/64/lin.xpl"]:
                mode, uid, gid, _ = after[item]
                self.assertEqual((uid, gid), (OTHER_USER, OTHER_USER), item)
                self.assertNotIn("s", mode, item)
            # A file replaced keeps its own mode, less the set-user-ID bit.
            self.assertEqual(after["sim/Resources/plugins/PhaseBlanker/64/lin.xpl"][0],
                             "-rwxr-x---")
            self.assertEqual(outside_plugin(after), outside_plugin(before))
            w["before"] = None  # compared here

        def root_only_folder():
            top = tempfile.mkdtemp(prefix="root-only-", dir=os.path.dirname(self.tmp))
            self.addCleanup(shutil.rmtree, top, True)
            os.chmod(top, 0o700)
            with open(os.path.join(top, "secret"), "w") as f:
                f.write("root's\n")
            os.chmod(os.path.join(top, "secret"), 0o600)
            return top

        def root_installs_through_a_users_symlink(w):
            # The plug-in folder a symlink of the user's to a folder only root may write.
            top = root_only_folder()
            shutil.rmtree(os.path.join(w["sim"], "Resources", "plugins", "PhaseBlanker"))
            os.symlink(top, os.path.join(w["sim"], "Resources", "plugins", "PhaseBlanker"))
            os.lchown(os.path.join(w["sim"], "Resources", "plugins", "PhaseBlanker"), OTHER_USER,
                      OTHER_USER)
            w["before"], root_before = tree_state(w["home"]), tree_state(top)
            r = build_sh_install(w["sim"])
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn("it is not a folder user %d, who owns " % OTHER_USER, r.stderr)
            r = subprocess.run(["cmake", "--install", build, "--prefix", w["sim"]],
                               capture_output=True, text=True, timeout=120)
            self.assertNotEqual(r.returncode, 0, r.stdout)
            self.assertEqual(tree_state(top), root_before, "root's folder changed")

        def root_installs_for_a_swapping_user(w):
            # The user swaps each copy the install makes for a symlink, to a file only root may
            # change and to a file of the user's own, as soon as it appears.
            plugin = plugin_folder(w)
            top = root_only_folder()
            mine = os.path.join(w["home"], "notes.txt")
            with open(mine, "w") as f:
                f.write("the user's\n")
            os.chown(mine, OTHER_USER, OTHER_USER)
            os.chmod(mine, 0o600)
            before, root_before = tree_state(w["home"]), tree_state(top)
            # The system's python, which another user may run.
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            swapper = subprocess.Popen([python, "-c", SWAPPER, plugin,
                                        os.path.join(top, "secret"), mine],
                                       preexec_fn=as_other, stdout=subprocess.DEVNULL)
            self.addCleanup(lambda: swapper.poll() is None and swapper.kill())
            for _ in range(3):
                build_sh_install(w["sim"])
            swapper.kill()
            swapper.wait(timeout=30)
            self.assertEqual(tree_state(top), root_before, "root's file changed")
            after = tree_state(w["home"])
            self.assertEqual(outside_plugin(after), outside_plugin(before))
            for item, (_, uid, _, _) in after.items():
                self.assertEqual(uid, OTHER_USER, item)
            w["before"] = None

        def install_interrupted(w):
            # Ctrl-C, at each moment of an install: no copy is left.
            plugin = os.path.join(w["sim"], "Resources", "plugins", "PhaseBlanker")
            for number in range(40):  # from its start to past its end (about 0.6 s)
                p = subprocess.Popen(["cmake", "--install", build, "--prefix", w["sim"]],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
                time.sleep(number * 0.016)
                os.killpg(p.pid, signal.SIGINT)
                p.wait(timeout=60)
                # and the copying process it started, which removes its copy as it ends
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    try:
                        os.killpg(p.pid, 0)
                    except ProcessLookupError:
                        break
                    time.sleep(0.01)
            left = [os.path.join(folder, name) for folder, _, names in os.walk(plugin)
                    for name in names if ".installing-" in name]
            self.assertEqual(left, [])
            self.assertEqual(outside_plugin(tree_state(w["home"])), outside_plugin(w["before"]))
            w["before"] = None

        def root_snapshots_for_a_user(w):
            mine = os.path.join(w["home"], "mine.svg")
            with open(mine, "w") as f:
                f.write("the user's\n")
            os.chown(mine, OTHER_USER, OTHER_USER)
            os.chmod(mine, 0o4750)
            # A folder of the user's that is a symlink to one only root may write.
            top = root_only_folder()
            os.symlink(top, os.path.join(w["home"], "shots"))
            os.lchown(os.path.join(w["home"], "shots"), OTHER_USER, OTHER_USER)
            before, root_before = tree_state(w["home"]), tree_state(top)
            window = ("--menu", "PhaseBlanker/PhaseBlanker")
            for name in ("mine.svg", "new.svg"):
                r = self.run_tool([MODULE, *window, "--snapshot", os.path.join(w["home"], name)],
                                  w["tmp"])
                self.assertEqual(r.returncode, 0, r.stderr)
            r = self.run_tool([MODULE, *window, "--snapshot",
                               os.path.join(w["home"], "shots", "x.svg")], w["tmp"])
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("cannot write the file: Permission denied", r.stderr)
            self.assertEqual(tree_state(top), root_before, "root's folder changed")
            after = tree_state(w["home"])
            # Written with the user's rights: the user's, a file replaced keeping its mode.
            self.assertEqual(after["mine.svg"][:3], ("-rwxr-x---", OTHER_USER, OTHER_USER))
            self.assertEqual(after["new.svg"][1:3], (OTHER_USER, OTHER_USER))
            self.assertEqual({k: v for k, v in after.items() if not k.endswith(".svg")},
                             {k: v for k, v in before.items() if not k.endswith(".svg")})
            w["before"] = None

        # (what, runs, can run here, the world's owner, TMPDIR's owner)
        cases = [
            ("a session beside the user's xphost-* folders in TMPDIR", session, True, None),
            ("TMPDIR is the user's home, with their xphost-drafts", tmpdir_is_home, True, None),
            ("a bind mount the plug-in made in its folder", bind_mount, mounting, None),
            ("a bind mount the plug-in made over its folder", bind_mount_over, mounting, None),
            ("600 nested folders the plug-in made", plugin_leaves("deep"), True, None),
            ("folders the plug-in closed (mode 0)", plugin_leaves("closed"), True, None),
            ("the same as a user, not root", plugin_leaves("closed", as_other), as_other_here,
             OTHER_USER),
            ("a symlink the plug-in made to a folder of the user's", plugin_link, True, None),
            ("600 nested folders under ulimit -n 8", plugin_leaves("deep", nofile(8)),
             not sanitized, None),
            ("folders closed (mode 0) under ulimit -n 8, as a user",
             plugin_leaves("closed", nofile(8, as_other)), as_other_here and not sanitized,
             OTHER_USER),
            ("folders closed (mode 0) without /proc, as a user", without_proc,
             as_other_here and mounting and not sanitized, OTHER_USER),
            ("the plug-in closes descriptors 0 to 20", closed_descriptors, True, None),
            ("a SIGKILL of the tool's first process", kill_first, True, None),
            ("SIGKILLs of the tool's group from its first moment", kill_early, True, None),
            ("a SIGKILL of the tool's process group", kill_group, True, None),
            ("no process for the cleaner (ulimit -u 1)", failed_fork(
                1, "cannot start the process that removes the session's folder"), as_other_here,
             FORK_USER),
            ("no process for the session (ulimit -u 2)", failed_fork(
                2, "cannot start the session's process"), as_other_here, FORK_USER),
            ("paths of a clone 200 bytes deep", long_paths, True, None),
            ("an install cut short (ulimit -f)", install_cut_short, installable, None),
            ("an install interrupted at any moment (Ctrl-C)", install_interrupted, installable,
             None),
            ("root installs into a user's folder", root_installs_for_a_user,
             root and installable and as_other_here, OTHER_USER),
            ("root installs through a user's symlink to a root-only folder",
             root_installs_through_a_users_symlink, root and installable and as_other_here,
             OTHER_USER),
            ("root installs for a user who swaps its copies for symlinks",
             root_installs_for_a_swapping_user, root and installable and as_other_here,
             OTHER_USER),
            ("root writes snapshots into a user's folder", root_snapshots_for_a_user,
             as_other_here, OTHER_USER),
        ]
        for what, run, possible, owner in cases:
            with self.subTest(what):
                if not possible:
                    continue  # not here: no mount, no root, or no install rules
                if EMULATED and (run is bind_mount or "ulimit -u" in what):
                    self.skipTest(NOT_UNDER_QEMU)
                home, sim, tmp = self.world(owner=owner)
                w = dict(home=home, sim=sim, tmp=tmp, tmp_before=sorted(os.listdir(tmp)))
                w["before"], w["tmp_state"] = tree_state(home), tree_state(tmp)
                run(w)
                if w["before"] is not None:
                    self.assertEqual(tree_state(home), w["before"], "the user's folder changed")
                self.assertEqual(tree_state(tmp), w["tmp_state"], "TMPDIR changed")


class BadInvocations(XphostCase):
    """Each is refused with one line that says what is wrong, and a non-zero status."""

    def files(self, d):
        def write(name, data):
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data)
            return path
        os.mkfifo(os.path.join(d, "fifo"))
        with open(os.path.join(d, "ok.ini"), "w") as f:
            f.write("1\n" * 8)
        with open(MODULE, "rb") as f:
            module = f.read()
        # A simulator folder whose settings file is a FIFO.
        os.makedirs(os.path.join(d, "fifo-sim", os.path.dirname(SETTINGS)))
        os.mkfifo(os.path.join(d, "fifo-sim", SETTINGS))
        elf = bytearray(module[:ELF_HEADER_SIZE])
        # e_phoff past the end
        elf[ELF_PHOFF] = (len(module) * 2).to_bytes(HOST_BITS // 8, "little")
        return {
            "truncated": write("truncated.xpl", module[:4000]),
            "header-only": write("header.xpl", module[:40]),
            "phoff": write("phoff.xpl", bytes(elf) + module[ELF_HEADER_SIZE:]),
            "fifo-sim": os.path.join(d, "fifo-sim"),
            "long-line": write("long.txt", b"x" * 1000000 + b"\n"),
            "pe": write("win.xpl", b"MZ\x90\x00" + bytes(200)),
            # An ELF file of the other class than this host's.
            "other-class": write("lin32.xpl" if HOST_BITS == 64 else "lin64.xpl",
                                 b"\x7fELF" + (b"\x01" if HOST_BITS == 64 else b"\x02") +
                                 b"\x01\x01" + bytes(200)),
            "empty": write("empty.xpl", b""),
            "text": write("notes.xpl", b"just some words\n"),
            "folder": d,
            "fifo": os.path.join(d, "fifo"),
            "ok.ini": os.path.join(d, "ok.ini"),
        }

    def test_each_is_refused_with_what_is_wrong(self):
        with tempfile.TemporaryDirectory() as d:
            f = self.files(d)
            long_sim = d
            while len(long_sim) < 1030:
                long_sim = os.path.join(long_sim, "s" * 200)
            os.makedirs(long_sim)
            long_missing = os.path.join(d, "m" * 150, "sim")
            window = ("--menu", "PhaseBlanker/PhaseBlanker")
            cases = [
                ((f["pe"],), f["pe"] + ": a Windows module (PE, win.xpl)"),
                ((f["other-class"],), f["other-class"] + ": a %d-bit Linux module; this host runs "
                 "%d-bit" % (96 - HOST_BITS, HOST_BITS)),
                ((f["empty"],), f["empty"] + ": an empty file"),
                # A path is shown whole, on one line: its control characters escaped, DEL too;
                # a file it names that is not there is refused before anything, with status 2.
                ((os.path.join(d, "new\nline\x1b\x7f.xpl"),),
                 os.path.join(d, "new\\nline\\x1B\\x7F.xpl") + ": no such module file", 2),
                ((MODULE, "--system-path", long_missing),
                 "--system-path " + long_missing + " is not a folder", 2),
                # A FIFO is refused at once, never waited on.
                ((f["fifo"], "--frame"), f["fifo"] + ": not a regular file (a device, FIFO or "
                                         "socket), so no module file", 2),
                # Only a Mac module runs under a Mac system's loader.
                ((MODULE, "--mac-system", "10.6"), "--mac-system 10.6: " + MODULE +
                 " is not a Mac module", 2),
                ((MODULE, "--mac-system", "all"), "--mac-system all: " + MODULE +
                 " is not a Mac module", 2),
                # A caption the plug-in has not made is shown escaped, as every message shows it.
                ((MODULE, "--menu", "Phase\x1bB/x\x7f"),
                 'no item "Phase\\x1BB" in menu "Plugins"', 1),
                ((f["text"],), f["text"] + ": not a plug-in module"),
                ((f["folder"],), f["folder"] + ": a folder, not a module file", 2),
                ((MODULE, "--script", d), "--script " + d + " is a folder, not a script"),
                ((MODULE, "--ini", d), "--ini " + d + " is a folder, not a settings file"),
                ((MODULE, "--ini", f["fifo"]), "is not a regular file"),
                ((MODULE, "--ini", "/dev/null"), "is not a regular file"),
                ((MODULE, "--ini", os.path.join(d, "missing.ini")), "missing.ini: no such file"),
                ((MODULE, "--system-path", d, "--ini", f["ok.ini"]),
                 "--ini and --system-path together: a simulator folder of yours is only read"),
                ((MODULE, "--ini", f["ok.ini"], "--ini", f["ok.ini"] + "x"),
                 "--ini given twice (%s, then %sx): give it once" % (f["ok.ini"], f["ok.ini"])),
                ((MODULE, "--system-path", d, "--system-path", d),
                 "--system-path given twice (%s, then %s): give it once" % (d, d)),
                (("--", MODULE, "--frame"), "unexpected argument '--frame' (only one module"),
                ((MODULE, "--system-path", ""), "--system-path '' is empty"),
                ((MODULE, "--ini", ""), "--ini '' is empty"),
                ((MODULE, "--script", ""), "--script '' is empty"),
                ((MODULE, "--system-path", long_sim), "must fit the 1024-byte buffer"),
                ((MODULE, *window, "--disable", "--clear", "Terrain"),
                 "the plug-in is disabled, and a disabled plug-in's windows are hidden"),
                # A module is judged before the system's loader maps it.
                ((f["truncated"],), f["truncated"] + ": a truncated or damaged module: program "
                                    "header "),
                ((f["header-only"],),
                 "a truncated module: 40 bytes, less than its %d-byte ELF" % ELF_HEADER_SIZE),
                ((f["phoff"],), "a truncated or damaged module: its program headers (bytes"),
                # Only regular files are read, and a read error is not the file's end.
                ((MODULE, "--script", f["fifo"]), f["fifo"] + " is not a regular file (a device, "
                                                 "a FIFO or a socket), so not a script"),
                ((MODULE, "--script", "/dev/zero"), "/dev/zero is not a regular file"),
                ((MODULE, "--script", "/proc/self/mem"),
                 "--script /proc/self/mem: cannot be read: Input/output error"),
                ((MODULE, "--ini", "/proc/self/mem"),
                 "--ini /proc/self/mem: cannot be read: Input/output error"),
                ((MODULE, "--system-path", f["fifo-sim"]), "is not a regular file"),
                # Long input is cut; counts go to 2^31 - 1; an empty caption is no caption.
                ((MODULE, "--script", f["long-line"]),
                 "unknown action '" + "x" * 100 + "... (1000000 bytes)'"),
                ((MODULE, *window, "--press", "y" * 100000),
                 '--press "' + "y" * 100 + '... (100000 bytes)": no push button'),
                ((MODULE, "--frames", "2147483648"), "is not a number of frames (1 to 2147483647)"),
                ((MODULE, "--clear", "Terrain", "--frames", "2147483647"), "needs a window"),
                ((MODULE, *window, "--press", ""), "--press: '' is empty"),
                ((MODULE, *window, "--tick", ""), "--tick: '' is empty"),
            ]
            for args, message, *status in cases:
                with self.subTest(args=args[:2]):
                    r = self.xphost(*args)
                    self.assertGreater(r.returncode, 0, r.stderr)
                    if status:
                        self.assertEqual(r.returncode, status[0], r.stderr)
                    self.assertIn(message, r.stderr.splitlines()[0])
                    # One line, then at most a hint, indented.
                    said = [l for l in r.stderr.splitlines() if not l.startswith("  ")]
                    self.assertEqual(len(said), 1, r.stderr)
                    # Paths whole, however long the folder they are in.
                    self.assertLess(len(said[0]), 400 + 2 * len(d))
                    self.assertNotIn("xphost-modules", r.stderr)
                    if args[0] != MODULE and os.path.isfile(args[0]):
                        self.assertEqual(r.stderr.count(args[0]), 1, r.stderr)

    def test_a_module_this_host_cannot_run_is_told_what_can(self):
        # The refusal's line, then one naming the host that runs the module: by its first
        # bytes, a Windows module, a thin Mac image of each processor and a universal file.
        def macho(cpu, wide=True):
            magic = 0xFEEDFACF if wide else 0xFEEDFACE
            return magic.to_bytes(4, "little") + cpu.to_bytes(4, "little") + bytes(200)

        def universal(*cpus):
            return (b"\xca\xfe\xba\xbe" + len(cpus).to_bytes(4, "big") +
                    b"".join(c.to_bytes(4, "big") + bytes(16) for c in cpus) + bytes(200))

        cpu = {"i386": 7, "x86_64": 0x01000007, "arm64": 0x0100000C}
        thin = {p: macho(c, wide=p != "i386") for p, c in cpu.items()}
        runs = {"x86_64": "build/dist-linux/bin/xphost ", "i386": "build/mac32/bin/xphost ",
                "arm64": "qemu-aarch64 -L /usr/aarch64-linux-gnu build/macarm64/bin/xphost "}
        # The two processors this host does not run, a universal file of both naming each.
        others = [p for p in ("arm64", "i386", "x86_64") if p != HOST_PROCESSOR]
        both = universal(*(cpu[p] for p in others))
        cases = [
            (b"MZ\x90\x00" + bytes(200), "scripts/wine-run.sh build/windows/bin/plugin_tests.exe"),
            *((thin[p], runs[p]) for p in reversed(others)),
            *((both, runs[p]) for p in others),
        ]
        with tempfile.TemporaryDirectory() as d:
            for number, (head, runs_it) in enumerate(cases):
                with self.subTest(case=number):
                    path = os.path.join(d, "module%d.xpl" % number)
                    with open(path, "wb") as f:
                        f.write(head)
                    r = self.xphost(path, "--frame")
                    self.assertEqual(r.returncode, 1, r.stderr)
                    said = r.stderr.splitlines()
                    self.assertEqual(len(said), 2, r.stderr)
                    self.assertTrue(said[0].startswith("xphost: cannot load " + path), r.stderr)
                    self.assertIn(runs_it, said[1])
            # A module whose processor this host runs gets no such line, whatever is wrong.
            path = os.path.join(d, "ours.xpl")
            with open(path, "wb") as f:
                f.write(thin[HOST_PROCESSOR])
            r = self.xphost(path, "--frame")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_help_and_version_answer_and_a_wrong_argument_gets_one_line_and_a_hint(self):
        for args in (("--help",), ("-h",), (MODULE, "--frame", "-h")):
            with self.subTest(args=args):
                r = self.xphost(*args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith("usage: xphost MODULE"), r.stdout)
        r = self.xphost("--version")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^xphost [0-9]+\.[0-9]+ \(PhaseBlanker's host tool\)\n$")
        for args in (("--frobnicate",), (MODULE, "--frames", "none"), ()):
            with self.subTest(args=args):
                r = self.xphost(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                said = r.stderr.splitlines()
                self.assertEqual(len(said), 2, r.stderr)
                self.assertTrue(said[0].startswith("xphost: "), r.stderr)
                self.assertEqual(said[1], "  xphost --help lists the options and actions")

    def test_dash_dash_ends_the_options_and_an_empty_tmpdir_is_unset(self):
        with tempfile.TemporaryDirectory() as d:
            shutil.copy(MODULE, os.path.join(d, "--odd.xpl"))
            r = subprocess.run([*TOOL, "--frame", "--", "--odd.xpl"], capture_output=True,
                               text=True, timeout=60, cwd=d, env=dict(os.environ, TMPDIR=self.tmp))
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertIn("frame 1:", r.stdout)
        # As other tools take it: no folder has an empty name.
        r = subprocess.run([*TOOL, MODULE, "--frame"], capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, TMPDIR=""))
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_no_temporary_folder_is_one_line_not_an_abort(self):
        r = self.xphost(MODULE, "--frame", tmpdir="/nonexistent")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines(), [
            "xphost: no temporary folder for the session's files "
            "(No such file or directory; see TMPDIR)"])


class Scripts(XphostCase):
    def test_crlf_lines_and_a_byte_order_mark_are_read(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "windows.txt")
            with open(script, "wb") as f:
                f.write(b"\xef\xbb\xbfmenu PhaseBlanker/PhaseBlanker\r\nclear Terrain\r\nframe\r\n")
            r = self.xphost(MODULE, "--script", script)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("frame 1: Terrain HIDDEN", r.stdout)

    def test_a_snapshot_without_a_window_says_it_is_empty(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.xphost(MODULE, "--snapshot", os.path.join(d, "w.svg"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("(no window is shown: the picture is empty)", r.stdout)


class Writes(XphostCase):
    """What the tool writes is whole or not there, and a write that fails is one line and a
    failed session: the snapshot, and the session's output itself."""

    WINDOW = ("--menu", "PhaseBlanker/PhaseBlanker")

    def test_a_snapshot_replaces_the_file_itself_never_what_a_symlink_points_to(self):
        with tempfile.TemporaryDirectory() as d:
            target, link = os.path.join(d, "notes.txt"), os.path.join(d, "window.svg")
            with open(target, "w") as f:
                f.write("my notes\n")
            os.symlink(target, link)
            r = self.xphost(MODULE, *self.WINDOW, "--snapshot", link)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertFalse(os.path.islink(link))
            with open(link) as f:
                self.assertIn("<svg", f.read())
            with open(target) as f:
                self.assertEqual(f.read(), "my notes\n")
            self.assertEqual(sorted(os.listdir(d)), ["notes.txt", "window.svg"])
            # A file replaced keeps its permissions.
            os.chmod(link, 0o600)
            r = self.xphost(MODULE, *self.WINDOW, "--snapshot", link)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.stat(link).st_mode & 0o777, 0o600)
            # Its name is said as every message says a path: control characters escaped.
            odd = os.path.join(d, "esc\x1b[31m")
            os.mkdir(odd)
            r = self.xphost(MODULE, *self.WINDOW, "--snapshot", os.path.join(odd, "w.svg"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("wrote %s\n" % os.path.join(d, "esc\\x1B[31m", "w.svg"), r.stdout)

    def test_a_snapshot_that_cannot_be_written_leaves_what_was_there(self):
        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        cases = [
            ("missing/window.svg", None, "No such file or directory"),
            ("fifo.svg", None, "is not a regular file (a device, a FIFO or a socket)"),
            ("folder.svg", None, "is a folder; --snapshot writes a file"),
        ]
        if MAC64_MODULE:  # a module read into memory, not copied, so only the picture is large
            cases.append(("old.svg", small_files, "cannot write the file: File too large"))
        for name, limit, said in cases:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as d:
                os.mkfifo(os.path.join(d, "fifo.svg"))
                os.mkdir(os.path.join(d, "folder.svg"))
                with open(os.path.join(d, "old.svg"), "w") as f:
                    f.write("the old picture\n")
                before = sorted(os.listdir(d))
                env = dict(os.environ, TMPDIR=self.tmp)
                r = subprocess.run([*TOOL, MAC64_MODULE if limit else MODULE, *self.WINDOW,
                                    "--snapshot", os.path.join(d, name)], capture_output=True,
                                   text=True, timeout=60, env=env, preexec_fn=limit)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(said, r.stderr)
                self.assertEqual(sorted(os.listdir(d)), before)
                with open(os.path.join(d, "old.svg")) as f:
                    self.assertEqual(f.read(), "the old picture\n")
                self.assertEqual(os.listdir(self.tmp), [])

    def test_an_output_that_cannot_be_written_fails_the_session(self):
        env = dict(os.environ, TMPDIR=self.tmp)
        with open("/dev/full", "w") as full:
            r = subprocess.run([*TOOL, MODULE, "--frame"], stdout=full, stderr=subprocess.PIPE,
                               text=True, timeout=60, env=env)
        self.assertEqual((r.returncode, r.stderr), (1, "xphost: cannot write the session's "
                                                       "output: No space left on device\n"))
        r = subprocess.run([*TOOL, MODULE, "--frame"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=60, env=env,
                           preexec_fn=lambda: os.close(1))
        self.assertEqual((r.returncode, r.stderr), (2, "xphost: the standard output is closed, "
                                                       "and a session writes what the plug-in "
                                                       "does there\n"))
        # A reader that goes away, as head does: the session stops at its next line.
        p = subprocess.Popen([*TOOL, MODULE, "--frames", "2147483647"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        read_line(p.stdout)
        p.stdout.close()
        self.assertEqual(p.wait(timeout=60), 1)
        self.assertEqual(p.stderr.read(), b"xphost: cannot write the session's output: "
                                          b"Broken pipe\n")
        p.stderr.close()
        self.assertEqual(os.listdir(self.tmp), [])


class TheSimulatorsSequence(XphostCase):
    """XPluginEnable and XPluginDisable only on a change, and a disable before every stop."""

    def entry_points(self, *actions):
        r = self.xphost(STUB_TRACING, *actions)
        return r, [l[len("log: "):] for l in r.stdout.splitlines() if l.startswith("log: ")]

    def test_a_misuse_of_the_host_is_one_line_naming_it(self):
        cases = [
            ("register-twice", "XPLMRegisterDrawCallback: a second identical registration "
                               "before Terrain (5)"),
            ("unknown-phase", "XPLMRegisterDrawCallback: the host has no drawing phase 7"),
        ]
        for how, said in cases:
            with self.subTest(how=how):
                env = dict(os.environ, TMPDIR=self.tmp, STUB_MISUSE=how)
                r = subprocess.run([*TOOL, STUB_TRACING, "--frame"], capture_output=True,
                                   text=True, timeout=60, env=env)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("xphost: --frame: the plug-in misused the "
                                                    "host: " + said), r.stderr)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_another_plugin_gets_no_settings_line(self):
        r, _ = self.entry_points("--frame")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("settings:", r.stdout)

    def test_each_call_only_on_a_change(self):
        cases = [
            (("--disable", "--disable", "--enable", "--enable", "--stop"),
             ["Start", "Enable", "Disable", "Enable", "Disable", "Stop"]),
            (("--disable", "--stop"), ["Start", "Enable", "Disable", "Stop"]),
            (("--disable",), ["Start", "Enable", "Disable", "Stop"]),
            ((), ["Start", "Enable", "Disable", "Stop"]),
            (("--close",), ["Start", "Enable", "Disable", "Stop"]),  # a failing action
        ]
        for actions, calls in cases:
            with self.subTest(actions=actions):
                _, seen = self.entry_points(*actions)
                self.assertEqual(seen, ["XPlugin" + c for c in calls])


class Leftovers(XphostCase):
    """However the session ends, the user's simulator folder is left as it was and the
    temporary folder empty; the tool says how it ended and ends the same way."""

    def user_folders(self):
        """A simulator folder of the user's, holding their settings file, with its state as
        it is before the session; and a settings file for --ini."""
        sim = tempfile.mkdtemp(prefix="sim-", dir=os.path.dirname(self.tmp))
        self.addCleanup(shutil.rmtree, sim, True)
        os.makedirs(os.path.join(sim, os.path.dirname(SETTINGS)))
        with open(os.path.join(sim, SETTINGS), "w") as f:
            f.write("0\n" + "1\n" * 7)
        ini = os.path.join(sim, "..", os.path.basename(sim) + ".ini")
        with open(ini, "w") as f:
            f.write("0\n" + "1\n" * 7)
        self.addCleanup(os.remove, ini)
        self.sim_state = tree_state(sim)
        return sim, ini

    def assertUntouched(self, sim):
        self.assertEqual(tree_state(sim), self.sim_state, "the simulator folder changed")

    def test_each_way_the_plugin_ends_the_process(self):
        enable = "xphost: the plug-in crashed in XPluginEnable: "
        cases = [
            ("null-write", -signal.SIGSEGV, re.escape(enable + "SIGSEGV at 0x0")),
            ("jump-to-zero", -signal.SIGSEGV, re.escape(enable + "SIGSEGV at 0x0")),
            ("stack-overflow", -signal.SIGSEGV,
             re.escape(enable) + r"SIGSEGV at 0x[0-9a-f]+ \(the stack overflowed\)"),
            ("trap", -signal.SIGTRAP, re.escape(enable + "SIGTRAP")),
            ("sys", -signal.SIGSYS, re.escape(enable + "SIGSYS")),
            ("abort", -signal.SIGABRT, re.escape(enable + "SIGABRT")),
            ("crash-in-stop", -signal.SIGSEGV,
             re.escape("xphost: the plug-in crashed in XPluginStop: SIGSEGV at 0x0")),
            ("exit", 3, re.escape("xphost: the plug-in called exit(3) in XPluginEnable, "
                                  "ending the session before its end")),
            ("_exit", 4, re.escape("xphost: the plug-in called _exit(4) in XPluginEnable, "
                                   "ending the session before its end")),
        ]
        # Under "ulimit -s unlimited" too: the session caps its own stack, so that a runaway
        # recursion overflows it rather than eat the machine's memory.
        unlimited = lambda: resource.setrlimit(resource.RLIMIT_STACK, (resource.RLIM_INFINITY,
                                                                       resource.RLIM_INFINITY))
        cases.append(("stack-overflow", -signal.SIGSEGV, cases[2][2], unlimited))
        for how, status, said, *limit in cases:
            with self.subTest(how=how, limit=bool(limit)):
                if EMULATED and status in (-signal.SIGSEGV, -signal.SIGTRAP, -signal.SIGABRT):
                    self.skipTest(NOT_UNDER_QEMU)
                sim, _ = self.user_folders()
                env = dict(os.environ, TMPDIR=self.tmp, STUB_END=how)
                r = subprocess.run([*TOOL, STUB_CRASHING, "--system-path", sim, "--frame"],
                                   capture_output=True, text=True, timeout=60, env=env,
                                   preexec_fn=limit[0] if limit else None)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertRegex(r.stderr.splitlines()[-1], "^" + said + "$")
                self.assertIn("plug-in:  (): ", r.stdout, "what was said before the end is out")
                self.assertUntouched(sim)
                self.assertEqual(os.listdir(self.tmp), [])

    def start_hanging(self, *args):
        """A session whose plug-in waits in XPluginEnable, once it is waiting."""
        env = dict(os.environ, TMPDIR=self.tmp, STUB_END="hang")
        p = subprocess.Popen([*TOOL, STUB_CRASHING, *args], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
        self.addCleanup(p.stderr.close)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        self.assertEqual(read_line(p.stderr), "stub: waiting\n")
        return p

    def test_a_signal_from_outside_ends_the_session_with_its_cleanup(self):
        # Ctrl-C reaches the terminal's whole process group; the others are sent to the tool,
        # once while the session's process is stopped (Ctrl-Z, or a debugger).
        for sig, group, stopped in [
                (signal.SIGINT, True, False), (signal.SIGTERM, False, False),
                (signal.SIGTERM, False, True), (signal.SIGQUIT, False, False),
                (signal.SIGHUP, False, False), (signal.SIGUSR1, False, False),
                (signal.SIGALRM, False, False)]:
            with self.subTest(signal=sig.name, stopped=stopped):
                if EMULATED and sig == signal.SIGQUIT:
                    self.skipTest(NOT_UNDER_QEMU)
                sim, _ = self.user_folders()
                p = self.start_hanging("--system-path", sim)
                if stopped:  # the session's process, in the tool's group (the cleaner is not)
                    with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                        (session,) = [int(c) for c in f.read().split()
                                      if os.getpgid(int(c)) == p.pid]
                    os.kill(session, signal.SIGSTOP)
                (os.killpg if group else os.kill)(p.pid, sig)
                _, rest = p.communicate(timeout=30)
                self.assertEqual(p.returncode, -sig)
                self.assertEqual(rest, "xphost: the session was ended by %s while the plug-in "
                                       "was in XPluginEnable\n" % sig.name)
                self.assertUntouched(sim)
                self.assertEqual(os.listdir(self.tmp), [])

    @unittest.skipIf(EMULATED, NOT_UNDER_QEMU)
    def test_a_working_folder_deeper_than_the_systems_path_limit_is_cleaned_up(self):
        # Folders nested past 4096 bytes, reached by their file descriptors alone; the session
        # runs there with relative paths and is refused, with what it made by then removed.
        top = tempfile.mkdtemp(prefix="deep-", dir=os.path.dirname(self.tmp))
        self.addCleanup(shutil.rmtree, top, True)
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(25):
            os.mkdir("d" * 200, dir_fd=fd)
            inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        self.addCleanup(os.close, fd)
        for name in ("sim", "tmp"):
            os.mkdir(name, dir_fd=fd)
        ini = os.open("my.ini", os.O_WRONLY | os.O_CREAT, dir_fd=fd)
        os.write(ini, b"0\n")
        os.close(ini)
        for args in (["--system-path", "sim"], ["--ini", "my.ini"]):
            with self.subTest(args=args):
                r = subprocess.run([*TOOL, MODULE, *args, "--frame"], capture_output=True,
                                   text=True, timeout=60, env=dict(os.environ, TMPDIR="tmp"),
                                   preexec_fn=lambda: os.fchdir(fd))
                self.assertEqual(r.returncode, 2)
                self.assertIn("must fit the 1024-byte buffer the plug-in gives", r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                for name in ("sim", "tmp"):
                    inside = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                    self.assertEqual(os.listdir(inside), [], "left in " + name)
                    os.close(inside)

    @unittest.skipUnless(MAC64_MODULE, "no Mac module in this build")
    def test_a_lazy_bind_that_fails_leaves_nothing_behind(self):
        with open(MAC64_MODULE, "rb") as f:
            data = f.read()
        data = data.replace(b"_XPLMFindPluginsMenu\0", b"_XPLMFindPluginsMenX\0")
        with tempfile.TemporaryDirectory() as d:
            broken = os.path.join(d, "mac.xpl")
            with open(broken, "wb") as f:
                f.write(data)
            # By default the newest system's loader, which bound the imports at load, as
            # dyld 4 does from macOS 12; up to macOS 11 each is bound at its first call.
            at_load = "dyld: missing lazy symbol called: _XPLMFindPluginsMenX"
            at_first_call = ("dyld: lazy symbol binding failed: Symbol not found: "
                             "_XPLMFindPluginsMenX (expected in flat namespace)")
            for system, said in [([], at_load), (["--mac-system", "12"], at_load),
                                 (["--mac-system", "11"], at_first_call),
                                 (["--mac-system", "10.14"], at_first_call)]:
                with self.subTest(system=system):
                    r = self.xphost(broken, *system, "--frame")
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.splitlines(), [said])

    @unittest.skipUnless(MAC64_MODULE, "no Mac module in this build")
    def test_a_haswell_class_mac_loads_the_module_and_is_named_in_a_refusal(self):
        r = self.xphost(MAC64_MODULE, "--mac-system", "10.15", "--haswell", "--frame")
        self.assertEqual(r.returncode, 0, r.stderr)
        with tempfile.TemporaryDirectory() as d:
            broken = os.path.join(d, "mac.xpl")
            with open(broken, "wb") as f:
                f.write(b"\xca\xfe\xba\xbe\0\0\0\0")
            r = self.xphost(broken, "--mac-system", "12", "--haswell", "--frame")
            self.assertEqual(r.returncode, 1)
            self.assertIn("[macOS 12 (a simulator of SDK ", r.stderr)
            self.assertIn(", on a Haswell-class Mac)]", r.stderr)



class Renderers(XphostCase):
    """The README's "which boxes work where", held to a session under each renderer."""

    def test_each_box_does_what_the_readme_says_under_each_renderer(self):
        with open(README) as f:
            table = re.search(r"^\| Box \| OpenGL \| Vulkan or Metal \|\n\|[-|]+\|\n((?:\|.*\|\n)+)",
                              f.read(), re.M).group(1)
        rows = [[cell.strip() for cell in line.strip("|").split("|")]
                for line in table.splitlines()]
        self.assertEqual(sorted(b for row in rows for b in row[0].split(", ")),
                         sorted(["Terrain", "Airports", "Vectors", "Airplanes", "Objects",
                                 "Panel", "Gauges", "Window"]))
        window = ("--menu", "PhaseBlanker/PhaseBlanker")
        for boxes, *effects in rows:
            for box in boxes.split(", "):
                for renderer, effect in zip(["opengl", "modern"], effects):
                    with self.subTest(box=box, renderer=renderer):
                        r = self.xphost(MODULE, "--renderer", renderer, *window, "--clear", box,
                                        "--frame")
                        self.assertEqual(r.returncode, 0, r.stderr)
                        frame = [l for l in r.stdout.splitlines() if l.startswith("frame 1:")][0]
                        if effect.startswith("hides"):
                            self.assertIn(box + " HIDDEN", frame)
                        else:
                            self.assertTrue(effect.startswith("no effect"), effect)
                            self.assertIn(box + " not drawn by this renderer", frame)
                        windows_hidden = "every plug-in's windows" in effect
                        self.assertEqual("so no plug-in window was drawn" in frame,
                                         windows_hidden, frame)

    def test_a_frame_that_hides_the_window_phase_draws_no_window(self):
        with tempfile.TemporaryDirectory() as d:
            picture = os.path.join(d, "w.svg")
            r = self.xphost(MODULE, "--menu", "PhaseBlanker/PhaseBlanker", "--clear", "Window",
                            "--frame", "--snapshot", picture, "--tick", "Window", "--frame",
                            "--snapshot", os.path.join(d, "back.svg"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("wrote %s (the last frame hid the Window phase" % picture, r.stdout)
            with open(picture) as f:
                hidden = f.read()
            self.assertNotIn('class="widget', hidden)
            self.assertIn("The last frame hid the Window phase", hidden)
            with open(os.path.join(d, "back.svg")) as f:
                self.assertIn('class="widget main-window', f.read())

    def test_a_disabled_plugins_windows_are_not_drawn(self):
        with tempfile.TemporaryDirectory() as d:
            off, on = os.path.join(d, "off.svg"), os.path.join(d, "on.svg")
            r = self.xphost(MODULE, "--menu", "PhaseBlanker/PhaseBlanker", "--disable",
                            "--frame", "--snapshot", off, "--enable", "--frame", "--snapshot", on)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("wrote %s (the plug-in is disabled" % off, r.stdout)
            with open(off) as f:
                self.assertNotIn('class="widget', f.read())
            with open(on) as f:
                self.assertIn('class="widget main-window', f.read())


class OptionForms(XphostCase):
    """An option's value after '=' (`--ini=FILE`, as git and ripgrep take it) or as the next
    argument, alike; given twice, an option that adds to the session (--script, an action) is
    taken each time, one that sets something is refused in one line."""

    def test_an_option_and_its_value_joined_by_an_equals_sign_is_the_same_session(self):
        with tempfile.TemporaryDirectory() as d:
            ini = os.path.join(d, "with=sign.ini")  # the value is all after the first '='
            with open(ini, "w") as f:
                f.write("0\n" + "1\n" * 7)
            script = os.path.join(d, "script.txt")
            with open(script, "w") as f:
                f.write("frame\n")
            home, sim = self.home_with_simulator()
            window = ["--menu", "PhaseBlanker/PhaseBlanker"]
            rows = [
                (["--ini=" + ini, "--frame"], ["--ini", ini, "--frame"]),
                (["--system-path=" + sim, "--frame"], ["--system-path", sim, "--frame"]),
                (["--script=" + script], ["--script", script]),
                (["--renderer=modern", "--frame"], ["--renderer", "modern", "--frame"]),
                (["--menu=PhaseBlanker/PhaseBlanker", "--press= Disable All", "--frames=2"],
                 window + ["--press", " Disable All", "--frames", "2"]),
            ]
            rows = [(MODULE, joined, apart) for joined, apart in rows]
            if MAC64_MODULE:  # only a Mac module runs under a Mac system's loader
                rows.append((MAC64_MODULE, ["--mac-system=26", "--frame"],
                             ["--mac-system", "26", "--frame"]))
            for module, joined, apart in rows:
                with self.subTest(joined=joined[0]):
                    a, b = self.xphost(module, *joined), self.xphost(module, *apart)
                    self.assertEqual((a.returncode, a.stderr), (0, ""))
                    self.assertEqual(a.stdout, b.stdout)
                    self.assertIn("frame 1:", a.stdout)

    def test_a_script_or_an_action_given_twice_is_taken_each_time_in_order(self):
        with tempfile.TemporaryDirectory() as d:
            scripts = []
            for name, text in (("one", "frame\n"), ("two", "menu PhaseBlanker/PhaseBlanker\n"
                                                            "press \" Disable All\"\nframe\n")):
                scripts.append(os.path.join(d, name))
                with open(scripts[-1], "w") as f:
                    f.write(text)
            r = self.xphost(MODULE, "--script", scripts[0], "--script=" + scripts[1], "--frame")
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            frames = [l for l in r.stdout.splitlines() if l.startswith("frame ")]
            self.assertEqual(len(frames), 3, r.stdout)
            self.assertNotIn("HIDDEN", frames[0])
            self.assertEqual(frames[1].count("HIDDEN"), 8)

    def test_an_option_that_sets_something_given_twice_or_a_wrong_form_is_one_line(self):
        with tempfile.TemporaryDirectory() as d:
            ini = os.path.join(d, "ok.ini")
            with open(ini, "w") as f:
                f.write("1\n" * 8)
            rows = [
                (("--ini=" + ini, "--ini", ini), "--ini given twice (%s, then %s): give it once"
                 % (ini, ini)),
                (("--system-path", d, "--system-path=" + d),
                 "--system-path given twice (%s, then %s): give it once" % (d, d)),
                (("--renderer", "opengl", "--renderer=modern"),
                 "--renderer given twice (opengl, then modern): give it once"),
                (("--mac-system=26", "--mac-system=26"), "--mac-system given twice (26, then 26)"),
                (("--simulator-sdk", "10.15", "--simulator-sdk", "11"),
                 "--simulator-sdk given twice (10.15, then 11)"),
                (("--calls", "--calls"), "--calls given twice: give it once"),
                (("--haswell", "--haswell"), "--haswell given twice: give it once"),
                (("--calls=yes",), "--calls takes no value ('--calls=yes')"),
                (("--frame=2",), "--frame takes no value ('--frame=2')"),
                (("--ini=",), "--ini '' is empty, and --ini needs a path"),
                (("--script=",), "--script '' is empty"),
                (("--frames=",), "--frames: '' is empty"),
                (("--renderer=vulkan",), "--renderer vulkan: the renderers are opengl and modern"),
                (("--fly=high",), "unknown option or action --fly"),
            ]
            for args, message in rows:
                with self.subTest(args=args):
                    r = self.xphost(MODULE, *args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    said = r.stderr.splitlines()
                    self.assertTrue(said[0].startswith("xphost: "), r.stderr)
                    self.assertIn(message, said[0])
                    self.assertEqual(said[1:], ["  xphost --help lists the options and actions"])


class Help(XphostCase):
    def test_the_readme_demo_prints_what_the_readme_shows(self):
        with open(README) as f:
            readme = f.read()
        demo = re.search(r"```sh\nbuild/dist-linux/bin/xphost dist/PhaseBlanker/64/lin\.xpl "
                         r"(.*?)```.*?```\n(.*?)```", readme, re.S)
        args = shlex.split(demo.group(1).replace("\\\n", " "))
        r = self.xphost(MODULE, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), demo.group(2).splitlines())

    def test_the_readme_lists_exactly_the_actions_the_help_prints(self):
        r = self.xphost("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        helped = r.stdout.split("\n  actions")[1]
        in_help = re.findall(r"^ +(--[a-z]+)", helped, re.M)
        # The host tool's page, beside the README in docs/.
        with open(os.path.join(os.path.dirname(README), "docs", "host-tool.md")) as f:
            readme = f.read()
        bullet = re.search(r"^- Actions: (.*?)(?=^- )", readme, re.M | re.S).group(1)
        in_readme = re.findall(r"`(--[a-z]+)", bullet)
        self.assertEqual(sorted(set(in_readme)), sorted(in_help))
        self.assertGreater(len(in_help), 5)


if __name__ == "__main__":
    unittest.main(verbosity=1)
