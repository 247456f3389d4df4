"""Every config.toml example of docs/configuration.md, copied as a reader
copies it into a fresh home, must chat: the harness starts the real agent
with it and one message goes through to a loopback server of the provider's
kind, standing at the example's api_base.

What the examples name outside this machine is moved onto it, and nothing
else is changed: each api_base keeps its path on a loopback server (plain
http, so the variables named by env_var stay unset: no key may travel over
http), the MCP filesystem server runs from tests/peers instead of through
npx, the remote MCP server's URL refuses connections, and data_dir points
into the fresh home. An example with a key stored in the file keeps it off
the loopback server the same way (its line is left out).

Run by ctest: guide_examples_test.py HARNESS_BINARY.
"""

import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "bridge_harness"))
from bridge_client import Harness  # noqa: E402

BINARY = sys.argv[1]
STREAMS = os.path.join(ROOT, "tests", "llm", "streams")
FILESYSTEM_SERVER = os.path.join(ROOT, "tests", "peers", "node_modules", "@modelcontextprotocol",
                                 "server-filesystem", "dist", "index.js")

# The recorded answer each kind streams, and the text the page must see of it.
REPLIES = {
    "openai": ("openai/text.sse", "Hello, wörld 🌍!"),
    "anthropic": ("anthropic/text.sse", "Hello, wörld ✓\n\"quoted\" \\ end"),
    "gemini": ("gemini/text.sse", "Hello, wörld ✓\n\"quoted\" \\ end"),
}


def kind_of(path):
    if path.endswith("/chat/completions"):
        return "openai"
    if path.endswith("/messages"):
        return "anthropic"
    if ":streamGenerateContent" in path:
        return "gemini"
    return None


class ModelServer:
    """One loopback server answering each provider kind's streaming call with
    its recorded reply, keeping the paths it was asked for."""

    def __init__(self):
        self.paths = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.paths.append(self.path)
                kind = kind_of(self.path.split("?")[0])
                if kind is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with open(os.path.join(STREAMS, REPLIES[kind][0]), "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.httpd.server_port}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def guide_examples():
    """The TOML blocks of the guide, with the line of each opening fence."""
    with open(os.path.join(ROOT, "docs", "configuration.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, current = [], None
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            if current is None:
                current = (line[3:], number, [])
            else:
                if current[0] == "toml":
                    blocks.append((current[1], "\n".join(current[2]) + "\n"))
                current = None
        elif current is not None:
            current[2].append(line)
    return blocks


def localised(text, server, home):
    """The example with what it names elsewhere moved onto this machine."""
    def api_base(m):
        path = re.sub(r"^https?://[^/]+", "", m.group(1))
        return f'api_base = "{server.base}{path}"'

    text = re.sub(r'^api_base = "([^"]*)"', api_base, text, flags=re.M)
    text = re.sub(r'^api_key = "[^"]*"\n', "", text, flags=re.M)
    notes = os.path.join(home, "notes")
    os.makedirs(notes, exist_ok=True)
    text = text.replace('command = "npx"', 'command = "node"')
    text = re.sub(r'^args = \["-y", "@modelcontextprotocol/server-filesystem", "[^"]*"\]',
                  f'args = [{json.dumps(FILESYSTEM_SERVER)}, {json.dumps(notes)}]', text, flags=re.M)
    text = text.replace("https://tools.example.com/mcp", "http://127.0.0.1:9/mcp")
    text = re.sub(r'^data_dir = "[^"]*"', f'data_dir = "{os.path.join(home, "tarnwick-data")}"', text, flags=re.M)
    return text


def expected_reply(text):
    """The kind of the example's default provider, as the agent infers it."""
    default = re.search(r'^default_provider = "([^"]*)"', text, flags=re.M).group(1)
    table = text.split(f"[providers.{default}]", 1)[1].split("\n[", 1)[0]
    kind = re.search(r'^kind = "([^"]*)"', table, flags=re.M)
    name = kind.group(1) if kind else default
    return {"anthropic": "anthropic", "gemini": "gemini"}.get(name, "openai")


def wait_for_agent(bridge):
    """"ready" once the built-in agent runs, else why its start failed."""
    listed = bridge.invoke("list_connections")[1]
    embedded = [c for c in listed if c["id"] == "embedded"]
    if embedded and embedded[0]["status"] == "connected":
        return "ready"
    if embedded:
        return bridge.invoke("get_connection_work_dir", {"connectionId": "embedded"})[1]
    for message in bridge.pending:
        if message.get("event") in ("embedded:ready", "embedded:failed"):
            return "ready" if message["event"] == "embedded:ready" else message["payload"]
    while True:
        message = bridge.recv()
        if message.get("event") == "embedded:ready":
            return "ready"
        if message.get("event") == "embedded:failed":
            return message["payload"]
        bridge.pending.append(message)


class GuideExamples(unittest.TestCase):
    def setUp(self):
        for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            os.environ.pop(var, None)
        for var in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "DEEPSEEK_API_KEY"):
            os.environ.pop(var, None)
        os.environ["NO_PROXY"] = "*"
        self.server = ModelServer()

    def tearDown(self):
        self.server.close()

    def test_every_example_chats(self):
        examples = guide_examples()
        self.assertGreaterEqual(len(examples), 8)
        for line, text in examples:
            with self.subTest(example=f"line {line}"):
                self.chat_through(text)

    def chat_through(self, example):
        home = tempfile.mkdtemp(prefix="tw-guide-")
        try:
            config = localised(example, self.server, home)
            os.makedirs(os.path.join(home, ".tarnwick"), mode=0o700)
            with open(os.path.join(home, ".tarnwick", "config.toml"), "w", encoding="utf-8") as f:
                f.write(config)
            # The skills an example names as default_skills exist, as the reader made them.
            skills = re.search(r"^default_skills = \[(.*)\]", config, flags=re.M)
            data_dir = re.search(r'^data_dir = "([^"]*)"', config, flags=re.M)
            base = data_dir.group(1) if data_dir else os.path.join(home, ".tarnwick")
            for name in json.loads(f"[{skills.group(1)}]") if skills else []:
                os.makedirs(os.path.join(base, "skills"), exist_ok=True)
                with open(os.path.join(base, "skills", f"{name}.md"), "w") as f:
                    f.write("Be brief.\n")

            kind = expected_reply(config)
            asked = len(self.server.paths)
            with Harness(BINARY, home) as harness, harness.connect(timeout=120) as bridge:
                started = wait_for_agent(bridge)
                self.assertEqual(started, "ready", f"{started}\n--- config.toml\n{config}")
                status, session = bridge.invoke("create_session", {"cwd": "/", "model": None, "skills": []})
                self.assertEqual(status, "ok", f"{session}\n--- config.toml\n{config}")
                status, answer = bridge.invoke("send_prompt", {"sessionId": session, "content": "Hello",
                                                               "images": []})
                self.assertEqual((status, answer), ("ok", None), config)
                chunks = [m["payload"]["text"] for m in bridge.pending
                          if m.get("event") == "stream:chunk" and m["payload"]["session_id"] == session]
                self.assertEqual("".join(chunks), REPLIES[kind][1])
                self.assertEqual(kind_of(self.server.paths[asked].split("?")[0]), kind,
                                 self.server.paths[asked:])
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
