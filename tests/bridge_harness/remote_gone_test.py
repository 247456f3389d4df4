"""A remote agent whose server is killed, through the bridge harness: the
connection lists as disconnected at once, and its socket is closed, not left
half open.

Run by ctest: remote_gone_test.py HARNESS_BINARY (tarnwick-remote-agent is
built beside it).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_client import Harness  # noqa: E402

BINARY = sys.argv[1]
REMOTE_AGENT = os.path.join(os.path.dirname(BINARY), "tarnwick-remote-agent")
CONFIG = 'default_provider = "local"\n\n[providers.local]\napi_base = "http://127.0.0.1:9/v1"\ndefault_model = "m"\nmodels = ["m"]\n'
TCP_STATES = {"01": "ESTABLISHED", "06": "TIME_WAIT", "08": "CLOSE_WAIT", "0A": "LISTEN"}


def wait_until(check, what, limit):
    """Polls a condition outside the bridge's stream (a listing, the kernel's socket table) up to `limit` seconds."""
    end = time.monotonic() + limit
    while True:
        value = check()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.02)


def sockets_to(pid, port):
    """The states of the TCP sockets process `pid` holds to 127.0.0.1:`port`, from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    states = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if remote_port == port and fields[9] in inodes:
                    states.append(TCP_STATES.get(fields[3], fields[3]))
    return sorted(states)


class RemoteGone(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tw-remote-gone-")
        self.server_dir = tempfile.mkdtemp(prefix="tw-remote-gone-server-")
        for sub in ("data", "work"):
            os.makedirs(os.path.join(self.server_dir, sub))
        config = os.path.join(self.server_dir, "config.toml")
        with open(config, "w") as f:
            f.write(CONFIG)
        env = dict(os.environ, HOME=self.server_dir, NO_PROXY="*")
        self.server = subprocess.Popen(
            [REMOTE_AGENT, "--config", config, "--data", os.path.join(self.server_dir, "data"),
             "--work", os.path.join(self.server_dir, "work")],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = json.loads(self.server.stdout.readline())["url"]
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])

    def tearDown(self):
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait()
        self.server.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.server_dir, ignore_errors=True)

    def test_a_killed_server_lists_as_disconnected_at_once_and_leaves_no_half_open_socket(self):
        os.makedirs(os.path.join(self.home, ".tarnwick"))
        with open(os.path.join(self.home, ".tarnwick/config.toml"), "w") as f:
            f.write(CONFIG)
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            bridge.wait_event("embedded:ready")
            kind, added = bridge.invoke("add_connection", {"name": "Box", "url": self.url, "authToken": None})
            self.assertEqual((kind, added["status"]), ("ok", "connected"), added)
            remote = added["id"]
            # The REST side too, as the page lists the new connection's sessions.
            self.assertEqual(bridge.invoke("list_all_sessions", {"connectionId": remote}), ("ok", []))
            self.assertIn("ESTABLISHED", sockets_to(harness.process.pid, self.port))

            def status():
                listed = {c["id"]: c["status"] for c in bridge.invoke("list_connections")[1]}
                return listed[remote]

            self.server.send_signal(signal.SIGKILL)
            self.server.wait()
            self.assertEqual(wait_until(lambda: status() == "disconnected", "the listing", 5.0) and status(),
                             "disconnected")
            left = wait_until(lambda: "CLOSE_WAIT" not in sockets_to(harness.process.pid, self.port) and "done",
                              "the socket to close", 5.0)
            self.assertEqual(left, "done", sockets_to(harness.process.pid, self.port))
            # A command on it fails with the reason, and the listing stays true.
            kind, error = bridge.invoke("create_session", {"cwd": "/", "skills": [], "connectionId": remote})
            self.assertEqual(kind, "err")
            self.assertTrue(error.startswith("session/new failed: "), error)
            self.assertEqual(status(), "disconnected")
            harness.stop()
        self.assertEqual(harness.process.returncode, 0, harness.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
