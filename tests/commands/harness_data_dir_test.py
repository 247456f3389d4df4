"""data_dir through the bridge harness: one rule for every writer and reader
of the data folder (first run, the agent, the editors, the history watcher),
with "~/" under the home and a relative path under the folder of config.toml,
never under the process's working directory.

Run by ctest: harness_data_dir_test.py HARNESS_BINARY.
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_harness"))
from bridge_client import Harness  # noqa: E402
from harness_commands_test import BINARY, Provider, reply  # noqa: E402

IDENTITY = "You are Tarnwick, a multipurpose, multiprovider LLM agent."


class DataDir(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tw-data-dir-")
        # The harness runs elsewhere than any folder the rule names.
        self.cwd = tempfile.mkdtemp(prefix="tw-data-dir-cwd-")
        self.provider = Provider()
        self.config_dir = os.path.join(self.home, ".tarnwick")
        os.makedirs(self.config_dir, mode=0o700)

    def tearDown(self):
        self.provider.close()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.cwd, ignore_errors=True)

    def write_config(self, data_dir=None):
        text = 'default_provider = "local"\n'
        if data_dir is not None:
            text += f'data_dir = "{data_dir}"\n'
        text += (f'\n[providers.local]\napi_base = "{self.provider.url}"\n'
                 'default_model = "small"\nmodels = ["small"]\n')
        with open(os.path.join(self.config_dir, "config.toml"), "w") as f:
            f.write(text)
        return text

    def turn(self, bridge, text):
        """One prompt in a new session; its id."""
        self.provider.script(reply(text))
        kind, session = bridge.invoke("create_session", {"cwd": self.cwd, "skills": []})
        self.assertEqual(kind, "ok", session)
        self.assertEqual(bridge.invoke("send_prompt", {"sessionId": session, "content": "hi", "images": []}),
                         ("ok", None))
        return session

    def test_relative_and_home_paths_hold_from_the_first_run_on(self):
        cases = [
            ("data", os.path.join(self.home, ".tarnwick/data")),
            ("~/tw-data", os.path.join(self.home, "tw-data")),
        ]
        for data_dir, folder in cases:
            with self.subTest(data_dir=data_dir):
                self.write_config(data_dir)
                with Harness(BINARY, self.home, cwd=self.cwd) as harness, harness.connect() as bridge:
                    bridge.wait_event("embedded:ready")
                    # The first run wrote the identity where the agent and the editor read it.
                    with open(os.path.join(folder, "system.md")) as f:
                        self.assertEqual(f.read(), IDENTITY)
                    self.assertFalse(os.path.exists(os.path.join(self.config_dir, "system.md")))
                    self.assertEqual(bridge.invoke("get_system_prompt_path"),
                                     ("ok", os.path.join(folder, "system.md")))
                    self.assertEqual(bridge.invoke("save_skill_content", {"name": "s", "content": "Be brief."}),
                                     ("ok", None))
                    self.assertEqual(bridge.invoke("list_available_skills"), ("ok", ["s"]))
                    session = self.turn(bridge, "stored")
                    self.assertEqual(bridge.wait_event("sessions:changed")["payload"], "embedded")
                    self.assertTrue(os.path.exists(os.path.join(folder, "history", session + ".json")))
                    self.assertEqual([s["id"] for s in bridge.invoke("list_all_sessions")[1]], [session])
                    harness.stop()
                self.assertEqual(harness.stderr, "")
                self.assertEqual(os.listdir(self.cwd), [])
                shutil.rmtree(folder)

    def test_after_a_change_of_data_dir_and_a_restart_the_watcher_follows(self):
        text = self.write_config()
        moved = os.path.join(self.config_dir, "moved")
        with Harness(BINARY, self.home, cwd=self.cwd) as harness, harness.connect() as bridge:
            bridge.wait_event("embedded:ready")
            self.assertEqual(bridge.invoke("save_config", {"content": 'data_dir = "moved"\n' + text}), ("ok", None))
            self.assertEqual(bridge.invoke("restart_agent"), ("ok", None))
            first = self.turn(bridge, "in the new folder")
            self.assertEqual(bridge.wait_event("sessions:changed")["payload"], "embedded")
            self.assertTrue(os.path.exists(os.path.join(moved, "history", first + ".json")))
            # A restart that keeps the folder keeps it watched.
            self.assertEqual(bridge.invoke("restart_agent"), ("ok", None))
            second = self.turn(bridge, "again")
            self.assertEqual(bridge.wait_event("sessions:changed")["payload"], "embedded")
            self.assertTrue(os.path.exists(os.path.join(moved, "history", second + ".json")))
            self.assertEqual(sum(1 for m in bridge.received if m.get("event") == "sessions:changed"), 2)
            self.assertEqual(sorted(s["id"] for s in bridge.invoke("list_all_sessions")[1]), sorted([first, second]))
            harness.stop()
        self.assertEqual(harness.stderr, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
