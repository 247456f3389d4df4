"""The prompt, session and connection commands through the bridge harness:
the real backend with the real agent, a loopback model provider started
here, and the page's WebSocket.

Run by ctest: harness_commands_test.py HARNESS_BINARY.
"""

import http.server
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge_harness"))
from bridge_client import Harness  # noqa: E402

BINARY = sys.argv[1]
NO_ACTIVE = "no active connection yet — still starting up, or add a remote connection"


def compact(value):
    """The payload as the backend writes it: compact, keys in their order."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta, "finish_reason": finish}
    return "data: " + json.dumps({"id": "c", "object": "chat.completion.chunk", "choices": [choice]}) + "\n\n"


class Provider:
    """An OpenAI-compatible chat endpoint on loopback that streams one
    scripted reply per request, in order."""

    def __init__(self):
        self.replies = []
        self.lock = threading.Lock()
        provider = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with provider.lock:
                    reply = provider.replies.pop(0) if provider.replies else None
                if reply is None:
                    self.send_response(500)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply.encode())
                self.wfile.flush()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_port}/v1"

    def script(self, *replies):
        with self.lock:
            self.replies.extend(replies)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def reply(text="", reasoning="", calls=()):
    out = ""
    if reasoning:
        out += chunk({"reasoning_content": reasoning})
    if text:
        out += chunk({"content": text})
    if calls:
        out += chunk({"tool_calls": [{"index": i, "id": id_, "type": "function",
                                      "function": {"name": name, "arguments": arguments}}
                                     for i, (id_, name, arguments) in enumerate(calls)]})
    return out + chunk({}, "tool_calls" if calls else "stop") + "data: [DONE]\n\n"


class HarnessCommands(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tw-commands-")
        self.provider = Provider()
        os.makedirs(os.path.join(self.home, ".tarnwick"), mode=0o700)
        with open(os.path.join(self.home, ".tarnwick/config.toml"), "w") as f:
            f.write(f'default_provider = "local"\n\n[providers.local]\napi_base = "{self.provider.url}"\n'
                    'default_model = "small"\nmodels = ["small"]\n')
        self.workspace = os.path.join(self.home, ".local/share/io.app.tarnwick/workspace")

    def tearDown(self):
        self.provider.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_argument_and_resolver_tables(self):
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            bridge.wait_event("embedded:ready")
            cases = [
                ("send_prompt", {"sessionId": "s", "content": "x"},
                 "invalid args `images` for command `send_prompt`: command send_prompt missing required key images"),
                ("send_prompt", {"sessionId": "s", "content": "x", "images": None},
                 "invalid args `images` for command `send_prompt`: invalid type: null, expected a sequence"),
                ("create_session", {"cwd": "/w", "model": None},
                 "invalid args `skills` for command `create_session`: "
                 "command create_session missing required key skills"),
                ("list_all_sessions", {"connectionId": 5},
                 "invalid args `connectionId` for command `list_all_sessions`: "
                 "invalid type: integer `5`, expected a string"),
                ("respond_permission", {"toolCallId": "t", "decision": "ALLOW_ONCE", "connectionId": "nope"},
                 "unknown permission decision: ALLOW_ONCE"),
                ("list_all_sessions", {"connectionId": ""}, "connection '' not found or offline"),
                ("cancel_prompt", {"sessionId": "s", "connectionId": "remote"},
                 "connection 'remote' not found or offline"),
                ("send_prompt", {"sessionId": "s", "content": "", "images": [], "connectionId": ""},
                 {"kind": "other", "message": "connection '' not found or offline"}),
                ("remove_connection", {"id": "embedded"}, "the embedded connection cannot be removed"),
                ("reconnect_connection", {"id": "embedded"}, "the embedded connection is always live"),
                ("delete_session", {"id": "abc"}, "Invalid argument: invalid session id"),
            ]
            for cmd, args, expected in cases:
                with self.subTest(cmd=cmd, args=args):
                    self.assertEqual(bridge.invoke(cmd, args), ("err", expected))
            for args in ({}, {"connectionId": None}, {"connectionId": "embedded"}):
                self.assertEqual(bridge.invoke("list_all_sessions", args), ("ok", []))
            # Nothing is stored until a connection is added or removed.
            self.assertEqual(bridge.invoke("list_connections")[1][0]["id"], "embedded")
            self.assertFalse(os.path.exists(os.path.join(self.home, ".local/share/io.app.tarnwick/connections.json")))

    def test_a_scripted_turn_and_a_locked_session(self):
        self.provider.script(
            reply("Reading.", "Look first.", [("c1", "read_file", '{"path":"a.txt"}'),
                                              ("c2", "list_dir", '{"path":"."}')]),
            reply("Done."))
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            bridge.wait_event("embedded:ready")
            with open(os.path.join(self.workspace, "a.txt"), "w") as f:
                f.write("alpha\n")
            kind, session = bridge.invoke("create_session", {"cwd": self.workspace, "skills": []})
            self.assertEqual(kind, "ok")
            sent = len(bridge.received)
            turn = bridge.request("send_prompt", {"sessionId": session, "content": "look", "images": []})
            for _ in range(2):
                asked = bridge.wait_event("permission:request")["payload"]
                decision = "allow_once" if asked["tool_call_id"] == "c1" else "reject_once"
                self.assertEqual(bridge.invoke("respond_permission",
                                               {"toolCallId": asked["tool_call_id"], "decision": decision}),
                                 ("ok", None))
            answer = bridge.answer(turn)
            self.assertEqual(answer, {"id": turn, "ok": None})

            # The events' contents are checked over the embedded connection
            # (embedded_commands_test); what the bridge adds is one ordered
            # stream: every event of the turn, in its order, then the answer.
            carried = []
            for message in bridge.received[sent:]:
                if message.get("id") == turn:
                    carried.append("answer")
                    break
                if message.get("event", "").startswith("stream:"):
                    carried.append(message["event"])
            self.assertEqual(carried, ["stream:chunk", "stream:chunk", "stream:tool_call", "stream:tool_call",
                                       "stream:tool_update", "stream:tool_update", "stream:chunk", "stream:done",
                                       "answer"])

            # This test's own process, a live process of another program,
            # holds the session's lease.
            # Its start is given as now, never before the real one, so the
            # lease does not read as a later process under a reused pid.
            host = socket.gethostname().strip()
            now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            with open(os.path.join(self.home, ".tarnwick/history", session + ".lock"), "w") as f:
                json.dump({"pid": os.getpid(), "hostname": host, "acquired_at": now, "process_start": now}, f)
            before = len(bridge.received)
            kind, error = bridge.invoke("send_prompt", {"sessionId": session, "content": "again", "images": []})
            self.assertEqual((kind, error), ("err", {"kind": "session_locked", "pid": os.getpid(), "host": host}))
            self.assertEqual(compact(error), f'{{"kind":"session_locked","pid":{os.getpid()},"host":{json.dumps(host)}}}')
            self.assertFalse([m for m in bridge.received[before:] if m.get("event") == "stream:done"])

    def history(self, name=""):
        return os.path.join(self.home, ".tarnwick/history", name)

    def prompt(self, bridge, session, text, answer):
        """One turn of `session`, answered by `answer`: the command's outcome."""
        self.provider.script(reply(answer))
        return bridge.invoke("send_prompt", {"sessionId": session, "content": text, "images": []})

    def test_a_new_session_deleted_before_its_first_prompt_is_gone(self):
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            bridge.wait_event("embedded:ready")
            kind, session = bridge.invoke("create_session", {"cwd": self.workspace, "skills": []})
            self.assertEqual(kind, "ok")
            self.assertEqual(bridge.invoke("delete_session", {"id": session}), ("ok", None))
            self.assertEqual(bridge.invoke("list_all_sessions"), ("ok", []))
            # Gone for good: not revived by an activation, before or after a
            # restart of the agent, and not prompted.
            for restart in (False, True):
                if restart:
                    self.assertEqual(bridge.invoke("restart_agent"), ("ok", None))
                kind, error = bridge.invoke("activate_session", {"id": session, "cwd": self.workspace})
                self.assertEqual(kind, "err")
                self.assertTrue(error.startswith("session/load failed: "), error)
                self.assertEqual(self.prompt(bridge, session, "hi", "Never sent."),
                                 ("err", {"kind": "other", "message": f"session {session} not active — call "
                                          "activate_session first (or a prompt is already running)"}))
            # A second delete finds nothing, and says so.
            self.assertEqual(bridge.invoke("delete_session", {"id": session}),
                             ("err", f"Conversation {session} not found"))
            self.assertEqual(os.listdir(self.history()), [])

    def test_a_failed_delete_changes_nothing(self):
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            bridge.wait_event("embedded:ready")
            kind, session = bridge.invoke("create_session", {"cwd": self.workspace, "skills": []})
            self.assertEqual(self.prompt(bridge, session, "one", "First."), ("ok", None))
            # A directory in the header's place cannot be removed as a file.
            header = self.history(session + ".json")
            os.rename(header, header + ".aside")
            os.makedirs(os.path.join(header, "inside"))
            kind, error = bridge.invoke("delete_session", {"id": session})
            self.assertEqual(kind, "err")
            self.assertIn("Is a directory", error)
            shutil.rmtree(header)
            os.rename(header + ".aside", header)
            # The session is as it was: listed, stored, and still ready for
            # its next prompt without being activated again.
            self.assertEqual([s["id"] for s in bridge.invoke("list_all_sessions")[1]], [session])
            self.assertEqual(self.prompt(bridge, session, "two", "Second."), ("ok", None))
            kind, history = bridge.invoke("get_session_messages", {"id": session})
            self.assertEqual([m["content"] for m in history["messages"]], ["one", "First.", "two", "Second."])

    def test_a_session_is_listed_and_addressed_by_its_file_name(self):
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            bridge.wait_event("embedded:ready")
            kind, session = bridge.invoke("create_session", {"cwd": self.workspace, "skills": []})
            self.assertEqual(self.prompt(bridge, session, "one", "First."), ("ok", None))
            # Copies of its header made by hand: under another session's
            # name, and under a name that is no session id.
            copy = "00000000-0000-4000-8000-00000000c0de"
            shutil.copy(self.history(session + ".json"), self.history(copy + ".json"))
            shutil.copy(self.history(session + ".json"), self.history("notes.json"))
            for _ in range(3):
                kind, listed = bridge.invoke("list_all_sessions")
                self.assertEqual(sorted(s["id"] for s in listed), sorted([session, copy]))
            kind, history = bridge.invoke("get_session_messages", {"id": copy})
            self.assertEqual((kind, history["meta"]["id"], history["messages"]), ("ok", copy, []))
            # Each row is deleted by its own id, and only its own files go.
            self.assertEqual(bridge.invoke("delete_session", {"id": copy}), ("ok", None))
            self.assertEqual([s["id"] for s in bridge.invoke("list_all_sessions")[1]], [session])
            self.assertEqual(bridge.invoke("delete_session", {"id": session}), ("ok", None))
            self.assertEqual(bridge.invoke("list_all_sessions"), ("ok", []))
            self.assertEqual(sorted(os.listdir(self.history())), ["notes.json"])
            harness.stop()
            # The file that is no session is named once, however often the
            # sessions were listed.
            skipped = [line for line in harness.stderr.splitlines() if line.startswith("session listing: skipped")]
            self.assertEqual(skipped, [f"session listing: skipped {self.history('notes.json')}: "
                                       "not named after a session id"])

    def test_a_session_is_created_and_activated_in_a_directory_only(self):
        with Harness(BINARY, self.home) as harness, harness.connect() as bridge:
            bridge.wait_event("embedded:ready")
            kind, session = bridge.invoke("create_session", {"cwd": self.workspace, "skills": []})
            self.assertEqual(kind, "ok")
            a_file = os.path.join(self.workspace, "a.txt")
            with open(a_file, "w") as f:
                f.write("alpha\n")
            missing = os.path.join(self.workspace, "missing")
            for cwd, refusal in [("", "cwd is empty: give the absolute path of a directory"),
                                 ("workspace", "cwd 'workspace' is not an absolute path"),
                                 (missing, f"cwd '{missing}' does not exist"),
                                 (a_file, f"cwd '{a_file}' is not a directory")]:
                with self.subTest(cwd=cwd):
                    self.assertEqual(bridge.invoke("create_session", {"cwd": cwd, "skills": []}), ("err", refusal))
                    self.assertEqual(bridge.invoke("activate_session", {"id": session, "cwd": cwd}),
                                     ("err", refusal))
            self.assertEqual(bridge.invoke("activate_session", {"id": session, "cwd": self.workspace}), ("ok", None))
            self.assertEqual(bridge.invoke("activate_session", {"id": session, "cwd": "/"}), ("ok", None))
            self.assertEqual(self.prompt(bridge, session, "hi", "Hello."), ("ok", None))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
