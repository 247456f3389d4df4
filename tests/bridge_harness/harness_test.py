"""The bridge harness driven the way page and command tests drive it.

Run by ctest: harness_test.py HARNESS_BINARY.
"""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_client import Bridge, Harness  # noqa: E402

BINARY = sys.argv[1]


def tree(root):
    """Every entry under root with its mode, size and modification time."""
    out = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            out[os.path.relpath(path, root)] = (stat.S_IMODE(info.st_mode), info.st_size, info.st_mtime_ns)
    return out


class HarnessTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tw-harness-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_first_run_creates_private_files_and_a_second_run_changes_nothing(self):
        with Harness(BINARY, self.home) as harness:
            harness.stop()
        first = tree(self.home)
        expected_modes = {
            ".tarnwick": 0o700, ".tarnwick/config.toml": 0o600, ".tarnwick/system.md": 0o600,
            ".local/share/io.app.tarnwick": 0o700, ".local/share/io.app.tarnwick/workspace": 0o700,
        }
        for path, mode in expected_modes.items():
            self.assertEqual(first[path][0], mode, path)
        with open(os.path.join(self.home, ".tarnwick/system.md")) as f:
            self.assertEqual(f.read(), "You are Tarnwick, a multipurpose, multiprovider LLM agent.")
        with Harness(BINARY, self.home) as harness:
            harness.stop()
        # The agent adds files of its own (history, skills); the first run's stay as they were.
        again = tree(self.home)
        for path in (".tarnwick/config.toml", ".tarnwick/system.md"):
            self.assertEqual(again[path], first[path], path)
        for path, mode in expected_modes.items():
            self.assertEqual(again[path][0], mode, path)

    def test_the_built_in_agent_comes_up_and_its_history_is_watched(self):
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            # Asked before or after the event, the page learns the same.
            bridge.wait_event("embedded:ready")
            kind, connections = bridge.invoke("list_connections")
            self.assertEqual((kind, [c["id"] for c in connections]), ("ok", ["embedded"]))
            self.assertEqual(bridge.invoke("list_all_sessions"), ("ok", []))
            with open(os.path.join(self.home, ".tarnwick/history/new.json"), "w") as f:
                f.write("{}")
            self.assertEqual(bridge.wait_event("sessions:changed")["payload"], "embedded")
            harness.stop()
        self.assertEqual(harness.stderr, "")

    def test_a_failing_setup_stops_before_serving_with_the_hooks_line(self):
        with open(os.path.join(self.home, ".tarnwick"), "w") as f:
            f.write("a file where the directory belongs")
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"))
        done = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr,
                         "Failed to setup app: error encountered during setup hook: File exists (os error 17)\n")

    def test_a_broken_configuration_gives_one_line_and_the_page_is_still_served(self):
        os.makedirs(os.path.join(self.home, ".tarnwick"))
        with open(os.path.join(self.home, ".tarnwick/config.toml"), "w") as f:
            f.write("[broken\n")
        with Harness(BINARY, self.home) as harness:
            with harness.connect() as bridge:
                self.assertEqual(bridge.invoke("no_such_command"), ("err", "Command no_such_command not found"))
            with urllib.request.urlopen(harness.url) as page:
                self.assertIn("connect-src 'self' ws://127.0.0.1:", page.headers["Content-Security-Policy"])
            harness.stop()
        # One diagnostic: the parser's text may span lines of its own.
        self.assertTrue(harness.stderr.startswith("embedded connection unavailable: TOML parse error"), harness.stderr)
        self.assertEqual(harness.stderr.count("unavailable"), 1, harness.stderr)

    def test_a_closed_standard_error_takes_the_diagnostic_harmlessly(self):
        os.makedirs(os.path.join(self.home, ".tarnwick"))
        with open(os.path.join(self.home, ".tarnwick/config.toml"), "w") as f:
            f.write("[broken\n")
        # With descriptor 2 closed, the next file or socket opened would get it
        # and take the diagnostic; it must be the null device instead.
        with Harness(BINARY, self.home, close_stderr=True) as harness, harness.connect() as bridge:
            self.assertEqual(os.readlink(f"/proc/{harness.process.pid}/fd/2"), "/dev/null")
            self.assertEqual(bridge.invoke("plugin:app|version"), ("ok", "0.5.1"))
            with urllib.request.urlopen(harness.url) as page:
                self.assertTrue(page.read().startswith(b"<!doctype html>"))

    def test_argument_errors_and_unknown_names(self):
        cases = [
            # A missing key is the cause inside the invalid-arguments text.
            ("save_config", {},
             "invalid args `content` for command `save_config`: command save_config missing required key content"),
            ("get_skill_content", {},
             "invalid args `name` for command `get_skill_content`: command get_skill_content missing required key name"),
            ("read_artifact", {"path": 7}, "invalid args `path` for command `read_artifact`: "),
            ("delete_provider", {"name": ["x"]}, "invalid args `name` for command `delete_provider`: "),
            ("Read_config", {}, "Command Read_config not found"),
            ("read_config ", {}, "Command read_config  not found"),
        ]
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            for cmd, args, expected in cases:
                with self.subTest(cmd=cmd, args=args):
                    kind, error = bridge.invoke(cmd, args)
                    self.assertEqual(kind, "err")
                    self.assertTrue(error.startswith(expected) and (expected.endswith(": ") or error == expected),
                                    error)

    def test_one_ordered_stream_and_recorded_plug_in_calls(self):
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            emit_id = bridge.request("plugin:event|emit", {"event": "test:ping", "payload": {"n": 1}})
            bridge.answer(emit_id)
            # The agent's own events may come in between; ours precedes the answer.
            ours = [m for m in bridge.received if m.get("event") == "test:ping" or m.get("id") == emit_id]
            self.assertEqual(ours, [{"event": "test:ping", "payload": {"n": 1}}, {"id": emit_id, "ok": None}])
            self.assertEqual(bridge.invoke("plugin:opener|open_url", {"url": "https://example.org/"}), ("ok", None))
            self.assertEqual(bridge.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                             ("err", "Not allowed to open url file:///etc/passwd"))
            self.assertEqual(bridge.invoke("plugin:process|restart"), ("ok", None))
            self.assertEqual(bridge.invoke("plugin:window|set_title", {"value": "x"}),
                             ("err", "plugin:window|set_title not allowed"))
            self.assertEqual(bridge.invoke("harness:plugin_calls"),
                             ("ok", [{"op": "open_url", "url": "https://example.org/"}, {"op": "restart"}]))
            bridge.send_text("{not json")
            answer = next(m for m in iter(bridge.recv, None) if "event" not in m)
            self.assertIsNone(answer["id"])
            self.assertTrue(answer["err"].startswith("malformed request: "), answer)

    def test_only_the_token_and_our_origin_open_the_bridge(self):
        with Harness(BINARY, self.home) as harness:
            wrong_token = harness.ws.split("token=")[0] + "token=guess"
            for url, origin in ((wrong_token, None), (harness.ws, "http://evil.example")):
                with Bridge(url, origin=origin) as refused:
                    self.assertEqual(refused.status, 403, (url, origin))
            with Bridge(harness.ws, origin=harness.origin) as bridge:
                self.assertEqual(bridge.status, 101)
                self.assertEqual(bridge.invoke("plugin:app|version"), ("ok", "0.5.1"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
