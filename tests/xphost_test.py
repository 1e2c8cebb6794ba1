#!/usr/bin/env python3
"""The command-line host, run as a user runs it: a session's output, its errors, the
snapshot's picture of the window, and the committed README picture kept up to date."""
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

XPHOST, MODULE, STUB_WITHOUT_STOP, COMMITTED_SVG = sys.argv[1:5]
del sys.argv[1:5]


def xphost(*args):
    return subprocess.run([XPHOST, *args], capture_output=True, text=True, timeout=60)


class Session(unittest.TestCase):
    def test_demo_session_prints_identity_menus_log_and_frames(self):
        r = xphost(MODULE, "--frame", "--menu", "PhaseBlanker/PhaseBlanker", "--clear", "Terrain",
                   "--frame", "--press", " Disable All", "--frame", "--close", "--stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "plug-in: PhaseBlanker (quillmark.projects.phaseblanker): "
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
            r = xphost(MODULE, "--ini", ini, "--calls", "--script", script)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("  call XPLMRegisterDrawCallback(fn2, 40, 1, null)", r.stdout)
            frames = [l for l in r.stdout.splitlines() if l.startswith("frame ")]
            self.assertEqual(len(frames), 3)
            self.assertIn("Panel HIDDEN, Gauges HIDDEN", frames[0])
            self.assertNotIn("HIDDEN", frames[2])
            self.assertNotIn("log:", r.stdout)

    def test_errors_are_clear_and_fail(self):
        with tempfile.TemporaryDirectory() as d:
            bad_script = os.path.join(d, "bad.txt")
            with open(bad_script, "w") as f:
                f.write("frame\n\nfly away\n")
            cases = [
                ((__file__,), "cannot load"),
                ((STUB_WITHOUT_STOP,), "missing entry point XPluginStop"),
                ((MODULE, "--menu", "PhaseBlanker/Nothing"), "unknown menu path"),
                ((MODULE, "--menu", "PhaseBlanker/PhaseBlanker", "--clear", "Sky"), "no check box"),
                ((MODULE, "--menu", "PhaseBlanker/PhaseBlanker", "--press", "Enable All"),
                 "no push button"),
                ((MODULE, "--fly"), "unknown option or action --fly"),
                ((MODULE, "--script", bad_script), bad_script + ":3: unknown action 'fly'"),
                ((MODULE, "--clear", "Terrain"), "needs a window, and none is shown"),
                ((MODULE, "--frames", "many"), "not a number of frames"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    r = xphost(*args)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)


class Snapshot(unittest.TestCase):
    def snapshot(self, *actions):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "window.svg")
            r = xphost(MODULE, "--menu", "PhaseBlanker/PhaseBlanker", *actions, "--snapshot", path)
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


if __name__ == "__main__":
    unittest.main(verbosity=1)
