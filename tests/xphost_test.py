#!/usr/bin/env python3
"""The command-line host, run as a user runs it: a session's output, its errors, the
snapshot's picture of the window, and the committed README picture kept up to date."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

(XPHOST, MODULE, STUB_WITHOUT_STOP, COMMITTED_SVG, STUB_TRACING, STUB_CRASHING,
 MAC64_MODULE, README) = sys.argv[1:9]
del sys.argv[1:9]


class XphostCase(unittest.TestCase):
    """Each session runs with a temporary folder of its own, which must be empty again when the
    session ends, however it ends: the tool leaves nothing behind."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xphost-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def xphost(self, *args, tmpdir=None):
        env = dict(os.environ, TMPDIR=tmpdir or self.tmp)
        r = subprocess.run([XPHOST, *args], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(os.listdir(self.tmp), [], "the session left files behind")
        self.assertNotIn("terminate called", r.stderr)
        return r


NO_SETTINGS_FILE = ("settings: Resources/plugins/PhaseBlanker/PhaseBlanker.ini (in the scratch "
                    "simulator folder) is not there, so the plug-in logs that it is not found and "
                    "starts with every phase drawn")


class Session(XphostCase):
    def test_demo_session_prints_identity_menus_log_and_frames(self):
        r = self.xphost(MODULE, "--frame", "--menu", "PhaseBlanker/PhaseBlanker", "--clear", "Terrain",
                   "--frame", "--press", " Disable All", "--frame", "--close", "--stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], NO_SETTINGS_FILE)
        self.assertEqual(lines[1], "plug-in: PhaseBlanker (quillmark.projects.phaseblanker): "
                                   "A plug-in for testing plugin ideas.")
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
        cases = [
            ("# my settings\n1\nPanel=0\n1\n1\n1\n1\n1\n",
             ["settings: line 1 '# my settings' holds no number: Terrain starts hidden",
              "settings: line 3 'Panel=0' holds no number: Vectors starts hidden"],
             "Terrain HIDDEN, Airports drawn, Vectors HIDDEN"),
            ("\xef\xbb\xbf1\r\n 0\r\n+1 words\r\n1\r\n1\r\n1\r\n1\r\n1\r\n\n# later\n",
             [], "Terrain drawn, Airports HIDDEN, Vectors drawn"),
            (long_line + "1\n" * 7,
             ["settings: line 1 '%s...' holds no number: Terrain starts hidden" % ("#" * 40)],
             "Terrain HIDDEN, Airports drawn, Vectors drawn"),
            ("1\n\n1\n1\n1\n1\n1\n1\n",
             ["settings: line 2 '' holds no number: Airports starts hidden"],
             "Terrain drawn, Airports HIDDEN, Vectors drawn"),
        ]
        for content, notes, frame in cases:
            with self.subTest(content=content[:30]), tempfile.TemporaryDirectory() as d:
                ini = os.path.join(d, "my.ini")
                with open(ini, "wb") as f:
                    f.write(content.encode("latin-1"))
                r = self.xphost(MODULE, "--ini", ini, "--frame")
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0], "settings: Resources/plugins/PhaseBlanker/"
                                           "PhaseBlanker.ini (a copy of %s)" % ini)
                self.assertEqual([l for l in lines[1:] if l.startswith("settings:")], notes)
                self.assertIn(frame, r.stdout)

    def test_a_simulator_folder_of_the_users_is_named_in_full(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.xphost(MODULE, "--system-path", d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.splitlines()[0], "settings: %s is not there, so the "
                             "plug-in logs that it is not found and starts with every phase drawn"
                             % os.path.join(d, "Resources/plugins/PhaseBlanker/PhaseBlanker.ini"))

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
                ((MODULE, "--snapshot", "window.png"),
                 "'window.png' does not end in .svg, and the picture is SVG"),
                ((MODULE, "--fly"), "unknown option or action --fly"),
                ((MODULE, "--script", bad_script), bad_script + ":3: unknown action 'fly'"),
                ((MODULE, "--clear", "Terrain"), "needs a window, and none is shown"),
                ((MODULE, "--frames", "many"), "not a number of frames"),
                ((MODULE, "--mac-system", "10.5"),
                 "--mac-system 10.5: no Mac system the loader knows (10.6 to 10.15, 11 to 15, 26)"),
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


class UsersFiles(XphostCase):
    def test_ini_never_replaces_a_settings_file_it_did_not_make(self):
        with tempfile.TemporaryDirectory() as sim:
            theirs = os.path.join(sim, SETTINGS)
            os.makedirs(os.path.dirname(theirs))
            with open(theirs, "w") as f:
                f.write("0\n0\n1\n1\n1\n1\n1\n1\n")
            ours = os.path.join(self.tmp, "..", "other.ini")
            with open(ours, "w") as f:
                f.write("1\n" * 8)
            self.addCleanup(os.remove, ours)
            r = self.xphost(MODULE, "--system-path", sim, "--ini", ours, "--frame")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(theirs + " already exists", r.stderr)
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
            with open(theirs) as f:
                self.assertEqual(f.read(), "0\n0\n1\n1\n1\n1\n1\n1\n")

    def test_ini_copied_into_a_simulator_folder_goes_with_the_session(self):
        with tempfile.TemporaryDirectory() as sim, tempfile.TemporaryDirectory() as d:
            ini = os.path.join(d, "my.ini")
            with open(ini, "w") as f:
                f.write("0\n" + "1\n" * 7)
            r = self.xphost(MODULE, "--system-path", sim, "--ini", ini, "--frame")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Terrain HIDDEN", r.stdout)
            self.assertEqual(os.listdir(sim), [], "what the session made is gone, nothing else")


class BadInvocations(XphostCase):
    """Each is refused with one line that says what is wrong, and a non-zero status."""

    def files(self, d):
        def write(name, data):
            path = os.path.join(d, name)
            with open(path, "wb") as f:
                f.write(data)
            return path
        os.mkfifo(os.path.join(d, "fifo"))
        os.makedirs(os.path.join(d, "blocked"))
        write(os.path.join("blocked", "Resources"), b"a file where a folder should be")
        with open(os.path.join(d, "ok.ini"), "w") as f:
            f.write("1\n" * 8)
        return {
            "pe": write("win.xpl", b"MZ\x90\x00" + bytes(200)),
            "elf32": write("lin32.xpl", b"\x7fELF\x01\x01\x01" + bytes(200)),
            "empty": write("empty.xpl", b""),
            "text": write("notes.xpl", b"just some words\n"),
            "folder": d,
            "fifo": os.path.join(d, "fifo"),
            "blocked": os.path.join(d, "blocked"),
            "ok.ini": os.path.join(d, "ok.ini"),
        }

    def test_each_is_refused_with_what_is_wrong(self):
        with tempfile.TemporaryDirectory() as d:
            f = self.files(d)
            long_sim = d
            while len(long_sim) < 1030:
                long_sim = os.path.join(long_sim, "s" * 200)
            os.makedirs(long_sim)
            window = ("--menu", "PhaseBlanker/PhaseBlanker")
            cases = [
                ((f["pe"],), f["pe"] + ": a Windows module (PE, win.xpl)"),
                ((f["elf32"],), f["elf32"] + ": a 32-bit Linux module; this host runs 64-bit"),
                ((f["empty"],), f["empty"] + ": an empty file"),
                ((f["text"],), f["text"] + ": not a plug-in module"),
                ((f["folder"],), f["folder"] + ": a folder, not a module file"),
                ((MODULE, "--script", d), "--script " + d + " is a folder, not a script"),
                ((MODULE, "--ini", d), "--ini " + d + " is a folder, not a settings file"),
                ((MODULE, "--ini", f["fifo"]), "is not a regular file"),
                ((MODULE, "--ini", "/dev/null"), "is not a regular file"),
                ((MODULE, "--ini", os.path.join(d, "missing.ini")), "missing.ini: no such file"),
                ((MODULE, "--system-path", f["blocked"], "--ini", f["ok.ini"]),
                 os.path.join(f["blocked"], "Resources") + " is in the way"),
                ((MODULE, "--system-path", long_sim), "must fit the 1024-byte buffer"),
                ((MODULE, *window, "--disable", "--clear", "Terrain"),
                 "the plug-in is disabled, and a disabled plug-in's windows are hidden"),
            ]
            for args, message in cases:
                with self.subTest(args=args[:2]):
                    r = self.xphost(*args)
                    self.assertGreater(r.returncode, 0, r.stderr)
                    self.assertIn(message, r.stderr.splitlines()[0])
                    # One line, then at most the usage text.
                    said = [l for l in r.stderr.splitlines() if not l.startswith(("usage:", "  "))]
                    self.assertEqual(len(said), 1, r.stderr)
                    self.assertNotIn("xphost-modules", r.stderr)
                    if args[0] != MODULE and os.path.isfile(args[0]):
                        self.assertEqual(r.stderr.count(args[0]), 1, r.stderr)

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


class TheSimulatorsSequence(XphostCase):
    """XPluginEnable and XPluginDisable only on a change, and a disable before every stop."""

    def entry_points(self, *actions):
        r = self.xphost(STUB_TRACING, *actions)
        return r, [l[len("log: "):] for l in r.stdout.splitlines() if l.startswith("log: ")]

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
    def test_a_crashing_plugin_leaves_nothing_behind(self):
        r = self.xphost(STUB_CRASHING, "--frame")
        self.assertLess(r.returncode, 0, "the plug-in's crash is the process's")

    @unittest.skipUnless(MAC64_MODULE, "no Mac module in this build")
    def test_a_lazy_bind_that_fails_leaves_nothing_behind(self):
        with open(MAC64_MODULE, "rb") as f:
            data = f.read()
        data = data.replace(b"_XPLMFindPluginsMenu\0", b"_XPLMFindPluginsMenX\0")
        with tempfile.TemporaryDirectory() as d:
            broken = os.path.join(d, "mac.xpl")
            with open(broken, "wb") as f:
                f.write(data)
            # By default the newest system's loader, which bound the imports at load; a
            # system of classic dyld binds each at its first call.
            for system, said in [
                    ([], "dyld: missing lazy symbol called: _XPLMFindPluginsMenX"),
                    (["--mac-system", "10.14"],
                     "dyld: lazy symbol binding failed: Symbol not found: _XPLMFindPluginsMenX "
                     "(expected in flat namespace)")]:
                with self.subTest(system=system):
                    r = self.xphost(broken, *system, "--frame")
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.splitlines(), [said])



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
        with open(README) as f:
            readme = f.read()
        bullet = re.search(r"^- Actions: (.*?)(?=^- )", readme, re.M | re.S).group(1)
        in_readme = re.findall(r"`(--[a-z]+)", bullet)
        self.assertEqual(sorted(set(in_readme)), sorted(in_help))
        self.assertGreater(len(in_help), 5)


if __name__ == "__main__":
    unittest.main(verbosity=1)
