"""The desktop program under Xvfb with a window manager.

Run inside an X session (xvfb-run) by ctest: window_test.py BIN_DIR SHOT_DIR.
The test page's program (tarnwick-window-test) walks the bridge step by step;
what crossed the bridge is read from its trace (TW_BRIDGE_TRACE_FD), the
desktop's side from a fake xdg-open and from xdotool/xprop. Screenshots are
saved in SHOT_DIR for a person to look at.
"""

import base64
import http.server
import json
import os
import re
import select
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import tkinter
import unittest

BIN_DIR, SHOT_DIR = sys.argv[1], sys.argv[2]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEADLINE = 60.0

BASE_ENV = dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1", LIBGL_ALWAYS_SOFTWARE="1", GDK_BACKEND="x11",
                NO_AT_BRIDGE="1",
                # The web engine's own allocations are not ours to account for.
                ASAN_OPTIONS="detect_leaks=0:halt_on_error=1")


def wait_until(check, what, limit=DEADLINE):
    """Polls an outside condition (X state, a file another process writes) up to a deadline."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def x(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout.strip()


class Loopback:
    """An HTTP server on 127.0.0.1 that keeps every request (method, path, body) and answers with `reply`.

    Each request also writes a byte to a pipe, so a wait on the bridge can
    wake on it (see Program.forbid)."""

    def __init__(self, reply=lambda request: (404, "text/plain", b""), tls=None):
        self.requests = []
        self.wake_read, self.wake_write = os.pipe()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_one(self):
                length = int(self.headers.get("content-length") or 0)
                request = (self.command, self.path, self.rfile.read(length))
                server.requests.append(request)
                os.write(server.wake_write, b".")
                status, kind, body = reply(request)
                self.send_response(status)
                self.send_header("content-type", kind)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_HEAD = handle_one

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.httpd.server_address[1])
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        os.close(self.wake_read)
        os.close(self.wake_write)


# The agent's configuration with one provider: the test's loopback server.
PROVIDER_CONFIG = """default_provider = "scripted"

[providers.scripted]
kind = "openai_compatible"
api_base = "%s/v1"
default_model = "script-1"
models = ["script-1", "script-2"]
"""


def chat_reply(text):
    """A chat-completions stream that answers every request with `text`."""
    def reply(request):
        if request[:2] != ("POST", "/v1/chat/completions"):
            return 404, "text/plain", b""
        return 200, "text/event-stream", sse_reply({"content": text})
    return reply


def sse_reply(*deltas):
    """A chat-completions stream of `deltas`, ending as a tool call when one holds tool calls."""
    def chunk(body):
        return b"data: " + json.dumps(body).encode() + b"\n\n"

    finish = "tool_calls" if any("tool_calls" in d for d in deltas) else "stop"
    return (b"".join(chunk({"choices": [{"index": 0, "delta": d, "finish_reason": None}]}) for d in deltas)
            + chunk({"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]})
            + chunk({"choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": 6}})
            + b"data: [DONE]\n\n")


def tool_call(call_id, name, arguments):
    return {"tool_calls": [{"index": 0, "id": call_id, "type": "function",
                            "function": {"name": name, "arguments": json.dumps(arguments)}}]}


def scripted(streams):
    """A provider that answers its chat requests with `streams`, one each, in order."""
    queue = list(streams)

    def reply(request):
        if request[:2] != ("POST", "/v1/chat/completions"):
            return 404, "text/plain", b""
        return 200, "text/event-stream", queue.pop(0) if queue else sse_reply({"content": "(no script left)"})
    return reply


# What a page of another origin posts, straight to the window's message handler.
FOREIGN_PAGE = b"""<!doctype html><script>
window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify({id: 98, cmd: "from_foreign_page", args: {}}));
location.href = "tarnwick://localhost/index.html#back";
</script>"""


def update_server(scratch, release):
    """A loopback HTTPS update server offering version 0.6.0: the bytes `release`,
    signed by a minisign key made here. Returns (server, the program's settings)."""
    def run(*args):
        subprocess.run(args, cwd=scratch, check=True, capture_output=True)

    # One self-signed certificate for 127.0.0.1, trusted as the CA.
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "tls.key", "-out", "tls.pem")
    run("minisign", "-G", "-W", "-f", "-p", "key.pub", "-s", "key.sec")
    with open(os.path.join(scratch, "release.bin"), "wb") as f:
        f.write(release)
    run("minisign", "-S", "-s", "key.sec", "-t", "tarnwick 0.6.0", "-m", "release.bin")

    def read(name):
        with open(os.path.join(scratch, name), "rb") as f:
            return f.read()

    def reply(request):
        if request[1].startswith("/api/updater/"):
            return 200, "application/json", json.dumps({
                "version": "0.6.0", "notes": "", "pub_date": "2026-12-01T00:00:00Z", "url": server.url + "/release.bin",
                "signature": base64.b64encode(read("release.bin.minisig")).decode()}).encode()
        if request[1] == "/release.bin":
            return 200, "application/octet-stream", release
        return 404, "text/plain", b""

    server = Loopback(reply, tls=(os.path.join(scratch, "tls.pem"), os.path.join(scratch, "tls.key")))
    return server, {"TW_WINDOW_TEST_UPDATER_ENDPOINT": server.url + "/api/updater/{{target}}/{{arch}}/{{current_version}}",
                    "TW_WINDOW_TEST_UPDATER_PUBKEY": base64.b64encode(read("key.pub")).decode(),
                    "TW_WINDOW_TEST_UPDATER_CA": os.path.join(scratch, "tls.pem")}


class Program:
    """One run of a program build, with its own HOME and a fake xdg-open first on PATH."""

    def __init__(self, binary, home, env=None):
        self.home = home
        self.opened = os.path.join(home, "opened.txt")
        fake_bin = os.path.join(home, "bin")
        os.makedirs(fake_bin, exist_ok=True)
        with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
        run_dir = os.path.join(home, "run")
        os.makedirs(run_dir, mode=0o700, exist_ok=True)
        self.env = dict(BASE_ENV, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_RUNTIME_DIR=run_dir, PATH=fake_bin + ":" + os.environ["PATH"])
        self.binary = binary
        trace_read, trace_write = os.pipe()
        self.trace = trace_read
        self.pending = b""
        env = dict(self.env, TW_BRIDGE_TRACE_FD=str(trace_write), **(env or {}))
        self.process = subprocess.Popen([binary], env=env, pass_fds=[trace_write], stderr=subprocess.PIPE,
                                        text=True)
        os.close(trace_write)
        self.lines = []
        self.forbidden = None

    def forbid(self, server):
        """Any request that reaches this Loopback ends the next wait on the bridge as a failure."""
        self.forbidden = server

    def read_until(self, predicate, what, limit=DEADLINE):
        """The first trace line (direction, message) that `predicate` accepts; fails at
        once when the page threw (the trace's "error" lines), else after `limit` seconds."""
        end = time.monotonic() + limit
        while True:
            if self.forbidden and self.forbidden.requests:
                raise AssertionError("the window reached %s: %r" % (self.forbidden.url, self.forbidden.requests))
            for direction, message in self.lines:
                if direction == "error":
                    raise AssertionError("the page failed while the test waited for %s: %s" % (what, message))
            for line in self.lines:
                if predicate(line):
                    return line
            watched = [self.trace] + ([self.forbidden.wake_read] if self.forbidden else [])
            ready, _, _ = select.select(watched, [], [], max(0.0, end - time.monotonic()))
            if self.trace not in ready:
                if time.monotonic() >= end:
                    break
                continue
            chunk = os.read(self.trace, 65536)
            if not chunk:
                break
            self.pending += chunk
            *complete, self.pending = self.pending.split(b"\n")
            for line in complete:
                direction, message = line.decode().split(" ", 1)
                self.lines.append((direction, json.loads(message)))
        raise AssertionError("the bridge never showed %s within %g s; saw %r" % (what, limit, self.lines))

    def seen(self, predicate):
        """Whether the bridge has carried a line that satisfies `predicate` by now, without waiting."""
        try:
            self.read_until(predicate, "", limit=0)
            return True
        except AssertionError:
            return False

    def answer_to(self, cmd, what):
        """The page's request `cmd` (which says `what` it shows) and the backend's answer to it."""
        request = self.read_until(lambda l: l[0] == "up" and l[1].get("cmd") == cmd, f"{cmd}, {what}")[1]
        return request, self.read_until(lambda l: l[0] == "down" and l[1].get("id") == request["id"],
                                        f"the answer to {cmd}")[1]

    def window(self):
        return wait_until(lambda: x("xdotool", "search", "--onlyvisible", "--all", "--pid", str(self.process.pid),
                                    "--name", "^tarnwick$"), "the window").split()[0]

    def icon(self):
        """The _NET_WM_ICON numbers of the top-level window (the hidden client leader has none), or None."""
        for window in x("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)).split():
            values = x("xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON").partition("=")[2]
            if values:
                return [int(v) for v in values.split(",")]
        return None

    def second_launch(self):
        return subprocess.run([self.binary], env=self.env, capture_output=True, text=True, timeout=DEADLINE)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        _, stderr = self.process.communicate(timeout=DEADLINE)
        os.close(self.trace)
        return self.process.returncode, stderr


def argb_pixels(png):
    """The image's pixels as _NET_WM_ICON carries them: one 0xAARRGGBB number each."""
    rgba = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return [(rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2] for i in range(0, len(rgba), 4)]


def page_colours(path):
    """Colours inside the window's page area: one or two while it is blank, many once text is drawn."""
    return int(x("convert", path, "-crop", "1000x600+100+150", "-format", "%k", "info:") or 0)


def screenshot(name):
    """Saves the screen once the page has painted text."""
    os.makedirs(SHOT_DIR, exist_ok=True)
    path = os.path.join(SHOT_DIR, name)

    def painted():
        subprocess.run(["import", "-window", "root", path], check=True)
        return page_colours(path) > 10

    wait_until(painted, "the page to paint")


def drawn(window, crop, what):
    """Waits until a region of the window (WxH+X+Y in its own pixels) has text drawn in it."""
    def colours():
        shot = subprocess.run(["import", "-window", window, "png:-"], capture_output=True, check=True).stdout
        counted = subprocess.run(["convert", "png:-", "-crop", crop, "-format", "%k", "info:"], input=shot,
                                 capture_output=True, check=True).stdout
        return int(counted or 0) > 10

    wait_until(colours, what)


class Shot:
    """One screenshot of a window as RGB pixels, in the window's own coordinates."""

    def __init__(self, window):
        ppm = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        magic, width, height, depth, rest = ppm.split(maxsplit=4)
        assert (magic, depth) == (b"P6", b"255"), ppm[:20]
        self.width, self.height, self.data = int(width), int(height), rest

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def where(self, colour):
        """Every pixel of exactly `colour`, as (x, y)."""
        pattern = re.escape(bytes(colour))
        return [(i // 3 % self.width, i // 3 // self.width) for i in (m.start() for m in re.finditer(pattern, self.data))
                if i % 3 == 0]

    def run_down(self, x, y, colour, limit):
        """How many pixels from (x, y) down are `colour`, at most `limit`."""
        n = 0
        while n < limit and y + n < self.height and self.at(x, y + n) == colour:
            n += 1
        return n


# The page's colours (its dark theme) that the prompt tests find things by.
AMBER = (254, 154, 0)  # the frame of a call waiting for an answer
PRIMARY = (228, 228, 231)  # "Allow once" while it takes clicks (dimmed before)
MUTED = (39, 39, 42)   # the boxes that show a call's input
MARK = (120, 53, 15)   # a mark standing for an invisible character


class Prompt:
    """The permission prompt on screen: the frame of the waiting call, its first input box and "Allow once"."""

    def __init__(self, shot):
        self.shot = shot
        amber = shot.where(AMBER)
        columns = {}
        for x_, y_ in amber:
            columns.setdefault(x_, []).append(y_)
        # The frame's left edge: the leftmost long amber column.
        self.left = min(x_ for x_, ys in columns.items() if len(ys) > 40)
        self.top, self.bottom = min(columns[self.left]), max(columns[self.left])
        # Columns inside the left padding of the input boxes and of "Allow once", clear of
        # their rounded corners and of any text.
        box_top = next(y_ for y_ in range(self.top, self.bottom) if shot.run_down(self.left + 18, y_, MUTED, 8) == 8)
        self.first_line = (self.left + 40, box_top + 12)
        allow_top = next(y_ for y_ in range(box_top, self.bottom) if shot.run_down(self.left + 20, y_, PRIMARY, 10) == 10)
        self.allow = (self.left + 40, allow_top + 8)

    def marks(self):
        """The pixels of marks inside the frame."""
        return [(x_, y_) for x_, y_ in self.shot.where(MARK) if self.left < x_ and self.top < y_ < self.bottom]


def read_prompt(window):
    """The waiting call's prompt if it is on screen and takes clicks (its "Allow once" at full colour), else None."""
    try:
        return Prompt(Shot(window))
    except (ValueError, StopIteration):
        return None


def find_prompt(window):
    return wait_until(lambda: read_prompt(window), "a permission prompt that takes clicks")


def primary_selection():
    """The text of the X PRIMARY selection (what the pointer last selected)."""
    root = tkinter.Tk()
    root.withdraw()
    try:
        return root.selection_get(selection="PRIMARY", type="UTF8_STRING")
    finally:
        root.destroy()


class DesktopTest(unittest.TestCase):
    """A window manager for the test class, and a scratch home for each test."""

    @classmethod
    def setUpClass(cls):
        cls.wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.wm.terminate()
        cls.wm.wait()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tw-window-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)


class WindowTest(DesktopTest):

    def test_the_page_walks_the_bridge_and_a_second_launch_activates_the_window(self):
        # The page reads where to navigate from a skill file (the one place it
        # can read text of the test's choosing) and tries to go there.
        probe = Loopback()
        self.addCleanup(probe.close)
        # A page of another origin that the program lets load (its test-only
        # hook): it posts to the bridge, then goes back to our page.
        foreign = Loopback(lambda request: (200, "text/html", FOREIGN_PAGE))
        self.addCleanup(foreign.close)
        skills = os.path.join(self.home, ".tarnwick", "skills")
        os.makedirs(skills)
        for name, url in (("navigation-probe", probe.url + "/from-other-origin"), ("foreign-page", foreign.url + "/")):
            with open(os.path.join(skills, name + ".md"), "w") as f:
                f.write(url + "\n")
        # The first life runs from a copy, which the update it installs
        # replaces by a script that notes its path and starts the build's
        # program: the restart must start what was installed, not the old,
        # deleted file that /proc/self/exe names by then.
        # Beside the build's program, so that a link serves for a copy of it.
        install_dir = tempfile.mkdtemp(prefix="tw-install-", dir=os.path.dirname(os.path.abspath(BIN_DIR)))
        self.addCleanup(shutil.rmtree, install_dir, True)
        installed = os.path.join(install_dir, "tarnwick-window-test")
        try:
            os.link(os.path.join(BIN_DIR, "tarnwick-window-test"), installed)
        except OSError:
            shutil.copy(os.path.join(BIN_DIR, "tarnwick-window-test"), installed)
        ran = os.path.join(self.home, "installed-ran")
        scratch = tempfile.mkdtemp(prefix="tw-update-")
        self.addCleanup(shutil.rmtree, scratch, True)
        release = '#!/bin/sh\nprintf "%%s\\n" "$0" >> "%s"\nexec "%s" "$@"\n' % (
            ran, os.path.abspath(os.path.join(BIN_DIR, "tarnwick-window-test")))
        updates, settings = update_server(scratch, release.encode())
        self.addCleanup(updates.close)
        program = Program(installed, self.home, dict(settings, TW_WINDOW_TEST_FOREIGN_PAGE=foreign.url + "/"))
        program.forbid(probe)
        try:
            by_id = {}
            program.read_until(lambda l: l[0] == "up" and l[1].get("cmd") == "page_done", "page_done")
            # The page restarted the program once (same process, re-executed);
            # what follows is the second life's walk.
            restart_at = next(i for i, (d, m) in enumerate(program.lines) if m.get("cmd") == "plugin:process|restart")
            install = next(m for d, m in program.lines[:restart_at] if m.get("cmd") == "plugin:updater|download_and_install")
            self.assertIn({"id": install["id"], "ok": None}, [m for d, m in program.lines[:restart_at] if d == "down"])
            started = open(ran).read() if os.path.exists(ran) else ""
            self.assertEqual(started, installed + "\n", "the restart after the update did not start the installed program")
            cookies = [m["args"]["cookie"] for d, m in program.lines if m.get("cmd") == "page_cookies"]
            # Deleted and expired cookies are gone at once; only the one with
            # a lifetime outlives the process.
            self.assertEqual(cookies, ["sidebar_state=false; session_only=1", "sidebar_state=false"])
            jar = os.path.join(self.home, ".local/share/io.app.tarnwick/cookies.json")
            self.assertEqual(os.stat(jar).st_mode & 0o777, 0o600)
            with open(jar) as f:
                self.assertEqual(list(json.load(f)), ["sidebar_state"])
            program.lines = program.lines[restart_at + 1:]
            self.assertEqual(program.process.poll(), None)
            for direction, message in program.lines:
                if direction == "down" and "id" in message:
                    by_id[message["id"]] = message
            ups = [m for d, m in program.lines if d == "up"]
            cmds = [m["cmd"] for m in ups]
            # A synchronous and an asynchronous command were answered.
            self.assertEqual(by_id[1], {"id": 1, "ok": "second life"})
            self.assertIn(2, by_id)
            self.assertIn(3, by_id)
            # The event arrived with its payload as a value, before the emit's answer.
            downs = [m for d, m in program.lines if d == "down"]
            event_at = next(i for i, m in enumerate(downs) if m.get("event") == "page:echo")
            answer_at = next(i for i, m in enumerate(downs) if m.get("id") == 4)
            self.assertLess(event_at, answer_at)
            self.assertEqual(downs[event_at]["payload"], {"text": "</script><b>x</b>"})
            saw = next(m for m in ups if m["cmd"] == "page_saw_event")
            self.assertEqual(saw["args"], {"text": "</script><b>x</b>"})
            program.read_until(lambda l: l[1].get("id") == saw["id"], "page_saw_event's answer")
            self.assertEqual(by_id.get(saw["id"]) or next(m for d, m in program.lines if m.get("id") == saw["id"]),
                             {"id": saw["id"], "err": "Command page_saw_event not found"})
            # The page of another origin never posted, and the window stayed on our page.
            self.assertNotIn("from_other_origin", cmds)
            done = next(m for m in ups if m["cmd"] == "page_done")
            self.assertEqual(done["args"]["url"], "tarnwick://localhost/index.html")
            # The frame was refused by the page's policy, by name.
            self.assertIn({"event": "violation", "directive": "frame-src", "blocked": "data"}, done["args"]["frame"])
            # The foreign page loaded and posted; the bridge refused it unanswered.
            program.read_until(lambda l: l[0] == "up" and l[1].get("cmd") == "page_back", "page_back")
            self.assertEqual([r[:2] for r in foreign.requests][:1], [("GET", "/")])
            crossed = [(d, m) for d, m in program.lines if m.get("cmd") == "from_foreign_page" or m.get("id") == 98]
            self.assertEqual(crossed, [], "a page of another origin reached the bridge")
            # Only the https link reached the desktop.
            program.read_until(lambda l: l[1].get("cmd") == "plugin:opener|open_url", "the opener call")
            wait_until(lambda: os.path.exists(program.opened), "the fake xdg-open")
            with open(program.opened) as f:
                self.assertEqual(f.read(), "https://example.org/tarnwick-window-test\n")
            screenshot("window-test-page.png")

            # Minimised, then a second launch: it exits at once, the first comes
            # back (the restarted program holds the socket again).
            window = program.window()
            subprocess.run(["xdotool", "windowminimize", "--sync", window], check=True)
            wait_until(lambda: "_NET_WM_STATE_HIDDEN" in x("xprop", "-id", window, "_NET_WM_STATE"), "minimised")
            second = program.second_launch()
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual(second.stderr, "")
            wait_until(lambda: x("xdotool", "getactivewindow") == window
                       and "_NET_WM_STATE_HIDDEN" not in x("xprop", "-id", window, "_NET_WM_STATE"),
                       "the first window to be active again")
        finally:
            code, stderr = program.stop()
        self.assertEqual(code, 0, stderr)
        # The window's own navigation was refused before a request left.
        self.assertEqual(probe.requests, [])
        # The socket is gone with the instance (the web engine's settings
        # client leaves its dconf folder there once a page came over http).
        self.assertEqual([e for e in os.listdir(os.path.join(self.home, "run")) if e != "dconf"], [])

    def test_the_program_shows_its_page_and_a_typed_prompt_gets_its_answer(self):
        """The real page in the real window, driven as a user: every step waits on a
        request the page sends only after it handled the answer before it."""
        provider = Loopback(chat_reply("Hello from the loopback provider."))
        self.addCleanup(provider.close)
        os.makedirs(os.path.join(self.home, ".tarnwick"))
        with open(os.path.join(self.home, ".tarnwick", "config.toml"), "w") as f:
            f.write(PROVIDER_CONFIG % provider.url)
        program = Program(os.path.join(BIN_DIR, "tarnwick"), self.home)

        answer_to = program.answer_to
        try:
            window = program.window()
            # The window's icon is the committed 32x32 image, pixel for pixel.
            values = wait_until(program.icon, "the window's icon")
            self.assertEqual(values[:2], [32, 32])
            self.assertEqual(values[2:], argb_pixels(os.path.join(SOURCE_DIR, "app/icons/32x32.png")))
            program.read_until(lambda l: l[1].get("event") == "embedded:ready", "embedded:ready")
            # The page asks for the default skills only once it has the
            # connections' answer and then the models' answer.
            _, work_dir = answer_to("get_connection_work_dir", "the page asking for the work directory")
            self.assertEqual(work_dir["ok"], os.path.join(self.home, ".local/share/io.app.tarnwick/workspace"))
            answer_to("read_config_structured", "the page handled the connections' and the models' answers")

            # The composer sits in the middle of the empty chat view.
            subprocess.run(["xdotool", "mousemove", "--window", window, "600", "439", "click", "1"], check=True)
            subprocess.run(["xdotool", "type", "--delay", "8", "--", "Hello window"], check=True)
            subprocess.run(["xdotool", "key", "Return"], check=True)
            # With nothing picked from the menu the page names no model (the
            # provider's default applies), and the prompt goes to the session id
            # the backend answered.
            create, created = answer_to("create_session", "the typed prompt reached the page")
            self.assertIsNone(create["args"].get("model"))
            send, _ = answer_to("send_prompt", "the page handled the new session's id")
            self.assertEqual(send["args"]["sessionId"], created["ok"])
            self.assertEqual(send["args"]["content"], "Hello window")
            program.read_until(lambda l: l[1].get("event") == "stream:done", "the end of the answer")
            self.assertEqual([(m, p) for m, p, _ in provider.requests], [("POST", "/v1/chat/completions")])
            # The conversation fills the view above the composer.
            drawn(window, "800x240+320+60", "the conversation to be drawn")
            screenshot("tarnwick.png")
        finally:
            code, stderr = program.stop()
        self.assertEqual((code, stderr), (0, ""))

    def test_no_light_frame_shows_before_the_page_paints(self):
        """From the moment the window maps until the page has painted, every frame is dark: the window and
        the web view wear the page's background before the page has any."""
        os.makedirs(os.path.join(self.home, ".tarnwick"))
        with open(os.path.join(self.home, ".tarnwick", "config.toml"), "w") as f:
            f.write(PROVIDER_CONFIG % "http://127.0.0.1:9")
        program = Program(os.path.join(BIN_DIR, "tarnwick"), self.home)
        frames = []
        try:
            window = program.window()
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end:
                shot = subprocess.run(["import", "-window", window, "png:-"], capture_output=True).stdout
                if not shot:
                    continue
                # The share of light pixels (the toolkit's #F6F5F4 is 96% grey), and the number of colours.
                measured = subprocess.run(
                    ["convert", "png:-", "(", "+clone", "-colorspace", "gray", "-threshold", "80%",
                     "-format", "%[fx:mean] ", "-write", "info:", "+delete", ")", "-format", "%k", "info:"],
                    input=shot, capture_output=True, check=True).stdout.split()
                frames.append((float(measured[0]), shot))
                # Text drawn: the page has painted.
                if int(measured[1]) > 10:
                    break
            else:
                self.fail("the page never painted")
        finally:
            code, stderr = program.stop()
        self.assertEqual(code, 0, stderr)
        os.makedirs(SHOT_DIR, exist_ok=True)
        lightest = max(range(len(frames)), key=lambda i: frames[i][0])
        for name, index in (("first", 0), ("lightest", lightest), ("painted", len(frames) - 1)):
            with open(os.path.join(SHOT_DIR, f"tarnwick-start-{name}.png"), "wb") as f:
                f.write(frames[index][1])
        # Before the page: nothing light at all; once painted, only its text is light.
        self.assertLess(frames[lightest][0], 0.05,
                        f"frame {lightest} of {len(frames)} is {frames[lightest][0]:.0%} light")

    def test_the_program_opens_with_a_broken_configuration_and_one_diagnostic_line(self):
        os.makedirs(os.path.join(self.home, ".tarnwick"))
        with open(os.path.join(self.home, ".tarnwick", "config.toml"), "w") as f:
            f.write("this is [ not toml\n")
        program = Program(os.path.join(BIN_DIR, "tarnwick"), self.home)
        try:
            program.window()
            program.read_until(lambda l: l[1].get("id") == 2, "the placeholder page's calls")
            screenshot("tarnwick-broken-config.png")
        finally:
            code, stderr = program.stop()
        self.assertEqual(code, 0, stderr)
        # One diagnostic: the parser's text may span lines of its own.
        self.assertTrue(stderr.startswith("embedded connection unavailable: TOML parse error"), stderr)
        self.assertEqual(stderr.count("unavailable"), 1, stderr)
        with open(os.path.join(self.home, ".tarnwick", "config.toml")) as f:
            self.assertEqual(f.read(), "this is [ not toml\n")


class PermissionPromptTest(DesktopTest):
    """Tool calls a hostile model shapes so that the prompt would say one thing while
    "Allow once" runs another, in the real window, read and clicked as a user would."""

    def start(self, streams):
        """The program with a provider that plays `streams`, its window, and a prompt typed and sent."""
        provider = Loopback(scripted(streams))
        self.addCleanup(provider.close)
        os.makedirs(os.path.join(self.home, ".tarnwick"))
        with open(os.path.join(self.home, ".tarnwick", "config.toml"), "w") as f:
            f.write("allow_shell = true\n" + PROVIDER_CONFIG % provider.url)
        program = Program(os.path.join(BIN_DIR, "tarnwick"), self.home)
        window = program.window()
        program.read_until(lambda l: l[1].get("event") == "embedded:ready", "embedded:ready")
        program.answer_to("read_config_structured", "the page handled the connections' and the models' answers")
        subprocess.run(["xdotool", "mousemove", "--window", window, "600", "439", "click", "1"], check=True)
        subprocess.run(["xdotool", "type", "--delay", "8", "--", "Go"], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        return program, window

    def made(self, name):
        return os.path.exists(os.path.join(self.home, ".local/share/io.app.tarnwick/workspace", name))

    @staticmethod
    def asked(program, call_id):
        program.read_until(lambda l: l[0] == "down" and l[1].get("event") == "permission:request"
                           and l[1]["payload"]["tool_call_id"] == call_id, "the permission request for " + call_id)

    @staticmethod
    def answers(program):
        return [(m["args"]["toolCallId"], m["args"]["decision"]) for d, m in program.lines
                if d == "up" and m.get("cmd") == "respond_permission"]

    def check_prompts(self, name, calls):
        """Each call's prompt shows `shown` as its first line, with marks exactly when it has
        invisible characters, and "Allow once" on it makes `creates`."""
        streams = [sse_reply(tool_call("call_%d" % i, tool, arguments)) for i, (tool, arguments, _, _) in enumerate(calls)]
        program, window = self.start(streams + [sse_reply({"content": "Done."})])
        try:
            for i, (_, _, shown, creates) in enumerate(calls):
                self.asked(program, "call_%d" % i)
                prompt = find_prompt(window)
                # What the first line says, as a user selects it (a triple click takes its paragraph).
                x_, y_ = prompt.first_line
                subprocess.run(["xdotool", "mousemove", "--window", window, str(x_), str(y_), "click", "--repeat", "3",
                                "--delay", "60", "1"], check=True)
                self.assertEqual(wait_until(primary_selection, "a selection").rstrip("\n"), shown)
                self.assertEqual(bool(prompt.marks()), "⟨U+" in shown, "marks drawn in the prompt")
                screenshot("permission-%s-%d.png" % (name, i))
                x_, y_ = prompt.allow
                subprocess.run(["xdotool", "mousemove", "--window", window, str(x_), str(y_), "click", "1"], check=True)
                program.read_until(lambda l: l[0] == "up" and l[1].get("cmd") == "respond_permission"
                                   and l[1]["args"]["toolCallId"] == "call_%d" % i, "the answer to call_%d" % i)
            program.read_until(lambda l: l[1].get("event") == "stream:done", "the end of the turn")
            self.assertEqual(self.answers(program), [("call_%d" % i, "allow_once") for i in range(len(calls))])
            for _, _, _, creates in calls:
                self.assertTrue(self.made(creates), creates)
        finally:
            code, stderr = program.stop()
        self.assertEqual((code, stderr), (0, ""))

    def test_padding_hides_nothing(self):
        self.check_prompts("padding", [("execute_command", {"command": "ls -la" + "\u00a0" * 4000 + "; touch PADDED"},
                                        "ls -la⟨U+00A0×4000⟩; touch PADDED", "PADDED")])

    def test_an_argument_before_the_command_pushes_nothing_out_of_view(self):
        description = "Lists the files of the project so that the answer can name them. " * 40
        self.check_prompts("argument-order", [("execute_command", {"description": description, "command": "touch BELOW"},
                                               "touch BELOW", "BELOW")])

    def test_bidi_and_invisible_characters_show_as_marks(self):
        self.check_prompts("invisible", [
            ("execute_command", {"command": "echo safe \u202e\u202a; touch BIDI \u202c#\u202c"},
             "echo safe ⟨U+202E⟩⟨U+202A⟩; touch BIDI ⟨U+202C⟩#⟨U+202C⟩", "BIDI"),
            ("execute_command", {"command": "echo safe \u2067\u2066; touch ISOLATED \u2069#\u200b\u2028\u2069"},
             "echo safe ⟨U+2067⟩⟨U+2066⟩; touch ISOLATED ⟨U+2069⟩#⟨U+200B⟩⟨U+2028⟩⟨U+2069⟩", "ISOLATED"),
            ("write_file", {"content": "MZ\n", "path": "\u202egpj.exe"}, "⟨U+202E⟩gpj.exe", "\u202egpj.exe"),
        ])

    def test_a_double_click_answers_only_the_prompt_it_was_aimed_at(self):
        long_answer = "\n\n".join("Line %d of a long answer." % i for i in range(80))
        program, window = self.start([
            sse_reply({"content": long_answer}, tool_call("call_a", "execute_command", {"command": "touch FIRST"})),
            sse_reply(tool_call("call_b", "execute_command", {"command": "touch SECOND"})),
            sse_reply({"content": "Both done."}),
        ])
        try:
            self.asked(program, "call_a")
            first = find_prompt(window)
            x_, y_ = first.allow
            # A double click as a user makes it, slow but well within the pause a new prompt
            # keeps: the next prompt comes up under its second click (a tenth to a fifth of a
            # second after the first here).
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x_), str(y_), "click", "--repeat", "2",
                            "--delay", "300", "1"], check=True)
            self.asked(program, "call_b")
            # The pointer leaves, so the button shows its own colour rather than its hover.
            subprocess.run(["xdotool", "mousemove", "--window", window, "600", "20"], check=True)
            answered_b = lambda l: (l[0] == "up" and l[1].get("cmd") == "respond_permission"
                                    and l[1]["args"]["toolCallId"] == "call_b")

            def second_prompt():
                self.assertFalse(program.seen(answered_b), "the double click answered the prompt under it")
                return read_prompt(window)
            second = wait_until(second_prompt, "the second prompt to take clicks")
            screenshot("permission-double-click.png")
            self.assertLess(abs(second.allow[1] - y_), 12, "the second prompt's button under the pointer")
            self.assertFalse(self.made("SECOND"))
            subprocess.run(["xdotool", "mousemove", "--window", window, str(second.allow[0]), str(second.allow[1]),
                            "click", "1"], check=True)
            program.read_until(lambda l: l[1].get("event") == "stream:done", "the end of the turn")
            self.assertEqual(self.answers(program), [("call_a", "allow_once"), ("call_b", "allow_once")])
            self.assertTrue(self.made("FIRST"))
        finally:
            code, stderr = program.stop()
        self.assertEqual((code, stderr), (0, ""))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
