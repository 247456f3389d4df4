#!/usr/bin/env python3
"""Long replies, sending and memory in the real window, against a bare WebKitGTK window.

    python3 bench/window_stream_bench.py BUILD/bin [--turns 100] [--chunkings 100,1000,10000] [--bursts 1000]
                                         [--only-turns]

(--only-turns runs the turns alone: Enter to send_prompt and PSS, without the
long replies or the floors.)

(Started without a display, it re-runs itself under xvfb-run with openbox.)
The optimised `tarnwick` runs with a fresh HOME whose configuration points at a
loopback chat-completions server started here, which streams scripted replies.
The bench drives the window as a user would (clicks and keys), stamps the
program's bridge trace (TW_BRIDGE_TRACE_FD) as each line arrives, and reads
the screen with XGetImage every few milliseconds. It prints, side by side:

- a 200 KB reply that is one Markdown list of 4,000 items, streamed in 100,
  1,000 and 10,000 chunks over about 2.5 s, and in 1,000 chunks sent in one
  write, as fast as a loopback server can (each in a fresh session):
  - longest stall: a key is pressed into the composer (XTest) every 250 ms
    from Enter until the final text is on screen; the longest time from a
    press until the composer's pixels changed;
  - final text: from the last chunk leaving the server until the message area
    last changed (it then stays still and a typed key shows, so the window is
    not merely hung);
  - longest blank: once the message area has filled, the longest time it
    showed fewer than half the rows of text it ends with;
  - reopening: the program restarted on that HOME, the session clicked in the
    sidebar; time until the chat header and the bottom of the message area
    last changed (they then stand still 3 s): the session's own header and
    the answer's end, on screen to stay; a note follows when that end is not
    the one the stream ended on;
- Enter to `send_prompt` leaving the page, over 100 turns of ~2 KB Markdown
  replies in one session (medians of turns 1-10 / 11-50 / 51-100, maximum);
  Enter is pressed once the typed question shows;
- PSS of the program, WebKitWebProcess and WebKitNetworkProcess after 1, 10,
  50 and 100 turns (each taken 2 s after the turn's reloads were answered).

The floor is `window_floor`. For the long reply: the same final HTML (the reply
rendered by the page's own Markdown renderer) set at once inside its already
painted page and scrolled to the end, timed from the script's writing to the
window's last change, three times; no launch is in it, so it cannot come out
below zero. For memory: its PSS showing the conversation of 10 and of 100 turns.

Goals: no stall over 100 ms; final text within 1 s of the last chunk; the
message area never blanks; reopening shows the answer's end within 1 s and
stays there; Enter to send_prompt <= 50 ms at 100 turns; PSS after 100 turns
<= 1.2x after 10, in each process.
"""

import argparse
import ctypes
import http.server
import json
import os
import re
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from window_bench import descendants

HERE = os.path.dirname(os.path.abspath(__file__))
UI_DIR = os.path.join(HERE, "..", "ui")
ENV = dict(os.environ, WEBKIT_DISABLE_DMABUF_RENDERER="1", LIBGL_ALWAYS_SOFTWARE="1", GDK_BACKEND="x11",
           NO_AT_BRIDGE="1", ASAN_OPTIONS="detect_leaks=0")
WINDOW_W, WINDOW_H = 1200, 800


# ---------------------------------------------------------------- replies

def list_reply(items=4000):
    lines = [f"- Item {i:04d}: point {i % 97} with **bold** and `c{i}`\n" for i in range(items)]
    return "".join(lines)


def turn_reply(turn):
    """About 2 KB of ordinary Markdown: a heading, paragraphs, a list, a code block, a table."""
    return (
        f"## Answer {turn}\n\n"
        f"This paragraph explains step {turn} in some detail, with **bold words**, `inline code` and a link to "
        f"https://example.com/{turn}. It continues with a second sentence about the same topic, and a third one "
        f"that says why the step matters for the whole.\n\n"
        + "".join(f"- point {k} of answer {turn}, with *emphasis* and a little more text to read\n" for k in range(8))
        + "\n```cpp\n"
        + "".join(f"int value_{turn}_{k} = compute({k}, {turn});  // the {k}th value\n" for k in range(10))
        + "```\n\n| key | value | note |\n|---|---|---|\n"
        + "".join(f"| k{k} | {k * turn} | row {k} of the table |\n" for k in range(8))
        + f"\nA closing paragraph for answer {turn}, short and plain.\n"
    )


def split(text, count):
    return [text[i * len(text) // count:(i + 1) * len(text) // count] for i in range(count)]


# ------------------------------------------------------- the model server

class ModelServer:
    """A loopback chat-completions server. The next streamed reply is set by the bench;
    any other request (a title, say) gets a short answer."""

    def __init__(self):
        self.lock = threading.Lock()
        self.script = None  # (chunks, seconds over which to stream them)
        self.last_chunk_at = None
        bench = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))) or b"{}")
                with bench.lock:
                    script, bench.script = bench.script, None
                if script is None:
                    script = (["Fine."], 0.0)
                if not body.get("stream"):
                    data = json.dumps({"id": "c", "object": "chat.completion", "model": "m", "choices": [
                        {"index": 0, "message": {"role": "assistant", "content": "".join(script[0])},
                         "finish_reason": "stop"}]}).encode()
                    self.send_response(200)
                    self.send_header("content-type", "application/json")
                    self.send_header("content-length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("connection", "close")
                self.end_headers()
                chunks, seconds = script
                start = time.monotonic()
                i = 0
                while i < len(chunks):
                    # Every chunk that is due goes out in one write, as a fast model's bursts do.
                    due = len(chunks) if seconds == 0 else min(
                        len(chunks), int((time.monotonic() - start) / seconds * len(chunks)) + 1)
                    out = []
                    while i < due:
                        delta = {"content": chunks[i]}
                        out.append("data: " + json.dumps({"id": "c", "object": "chat.completion.chunk", "model": "m",
                                                          "choices": [{"index": 0, "delta": delta,
                                                                       "finish_reason": None}]}) + "\n\n")
                        i += 1
                    self.wfile.write("".join(out).encode())
                    self.wfile.flush()
                    if i < len(chunks):
                        time.sleep(0.01)
                bench.last_chunk_at = time.monotonic()
                end = {"id": "c", "object": "chat.completion.chunk", "model": "m",
                       "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
                self.wfile.write(("data: " + json.dumps(end) + "\n\ndata: [DONE]\n\n").encode())
                self.wfile.flush()
                self.close_connection = True

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def next_reply(self, chunks, seconds):
        with self.lock:
            self.script = (chunks, seconds)
        self.last_chunk_at = None

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# ------------------------------------------------------------ the screen

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


class Screen:
    """Regions of the root window read straight from the X server (well under a
    millisecond for a strip, where a screenshot tool takes 50-100 ms), and keys
    pressed through XTest. One connection per thread: Xlib's are not shared."""

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.root = self.x.XDefaultRootWindow(self.display)
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    def press(self, keysym):
        """Presses and releases a key through XTest; returns the time the press was sent.

        The stamp is taken as the event leaves, not before a tool's start-up."""
        code = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(keysym.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.x.XFlush(self.display)
        sent = time.monotonic()
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x.XFlush(self.display)
        return sent

    def grab(self, region):
        x, y, w, h = region
        image = self.x.XGetImage(self.display, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise RuntimeError("XGetImage failed")
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * h)
        image.contents.destroy_image(ctypes.cast(image, ctypes.c_void_p))
        return data


def inked(data, background):
    """The share of 4-byte pixels that differ from the background pixel."""
    pixels = len(data) // 4
    return sum(1 for i in range(0, len(data), 4) if data[i:i + 4] != background) / max(1, pixels)


def inked_rows(data, width, background):
    """How many pixel rows hold anything but the background pixel (cheap enough to run on every frame)."""
    stride = width * 4
    blank = background * width
    return sum(1 for r in range(0, len(data), stride) if data[r:r + stride] != blank)


# ------------------------------------------------------------ processes

def pss_by_process(pid):
    """KiB of Pss per kind: the program, the web process, the network process."""
    out = {"program": 0, "web": 0, "network": 0}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                pss = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            continue
        # comm is cut at 15 characters: "WebKitWebProces", "WebKitNetworkPr".
        kind = "web" if comm.startswith("WebKitWeb") else "network" if comm.startswith("WebKitNetwork") else "program"
        out[kind] += pss
    return out


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, env=ENV).stdout.strip()


def origin(window):
    """The window's absolute upper-left corner (xdotool's geometry is off by the frame)."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, env=ENV).stdout
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    return x, y


def poll(check, what, limit=120.0, step=0.005):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise RuntimeError("timed out waiting for " + what)


class Program:
    """One run of tarnwick on a HOME, its bridge trace read on a thread and stamped on arrival."""

    def __init__(self, binary, home):
        run_dir = os.path.join(home, "run")
        os.makedirs(run_dir, mode=0o700, exist_ok=True)
        env = dict(ENV, HOME=home, XDG_RUNTIME_DIR=run_dir, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
        read_end, write_end = os.pipe()
        env["TW_BRIDGE_TRACE_FD"] = str(write_end)
        self.errors = open(os.path.join(home, "stderr.txt"), "a")
        self.process = subprocess.Popen([binary], env=env, pass_fds=[write_end], stdout=subprocess.DEVNULL,
                                        stderr=self.errors)
        os.close(write_end)
        self.lines = []  # (monotonic time, "up"/"down", message)
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(read_end,), daemon=True)
        self.reader.start()
        self.window = poll(lambda: xdo("search", "--onlyvisible", "--pid", str(self.process.pid)).split(),
                           "the window", step=0.05)[0]
        self.origin = origin(self.window)

    def _read(self, fd):
        pending = b""
        while True:
            chunk = os.read(fd, 1 << 20)
            now = time.monotonic()
            if not chunk:
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            parsed = []
            for line in complete:
                direction, _, text = line.decode(errors="replace").partition(" ")
                try:
                    message = json.loads(text)
                except ValueError:
                    message = {}
                parsed.append((now, direction, message))
            with self.cond:
                self.lines.extend(parsed)
                self.cond.notify_all()
        os.close(fd)

    def wait_line(self, predicate, what, after=0, limit=180.0):
        """The first trace line at index >= after that matches; returns (index, line)."""
        end = time.monotonic() + limit
        with self.cond:
            while True:
                for i in range(after, len(self.lines)):
                    if predicate(self.lines[i]):
                        return i, self.lines[i]
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError("the bridge never showed " + what)
                self.cond.wait(left)

    def wait_quiet(self, seconds, limit=60.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.cond:
                last = self.lines[-1][0] if self.lines else 0.0
            if time.monotonic() - last >= seconds:
                return
            time.sleep(0.05)
        raise RuntimeError("the bridge never went quiet")

    def mark(self):
        with self.cond:
            return len(self.lines)

    def region(self, x, y, w, h):
        return (self.origin[0] + x, self.origin[1] + y, w, h)

    def click(self, x, y):
        xdo("mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=10)
        self.errors.close()


def fresh_home(root, port):
    home = tempfile.mkdtemp(prefix="home-", dir=root)
    os.makedirs(os.path.join(home, ".tarnwick"), mode=0o700)
    with open(os.path.join(home, ".tarnwick", "config.toml"), "w") as f:
        f.write('default_provider = "bench"\nmax_iterations = 10\ndefault_skills = []\n\n'
                f'[providers.bench]\napi_base = "http://127.0.0.1:{port}/v1"\ndefault_model = "m"\n'
                'models = ["m"]\n')
    os.chmod(os.path.join(home, ".tarnwick", "config.toml"), 0o600)
    # A blinking caret would read as a typed key's pixels.
    os.makedirs(os.path.join(home, "config", "gtk-3.0"))
    with open(os.path.join(home, "config", "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-cursor-blink=false\n")
    return home


# Where things are in the 1200 x 800 window, found by looking at its screenshots.
SIDEBAR_W = 288
COMPOSER = (SIDEBAR_W + 30, 672, 500, 40)      # the composer's text field, once a session has messages
EMPTY_COMPOSER = (SIDEBAR_W + 30, 420, 500, 40)  # the same field in the empty view
MESSAGES = (SIDEBAR_W + 20, 60, WINDOW_W - SIDEBAR_W - 40, 530)
MESSAGES_BOTTOM = (SIDEBAR_W + 20, 470, WINDOW_W - SIDEBAR_W - 40, 120)
HEADER_TITLE = (SIDEBAR_W + 40, 8, 500, 32)  # the session's title in the chat header
FIRST_SESSION_ROW = (120, 108)


def ready(program, screen):
    """Waits until the page has listed the sessions and shows the empty view's composer."""
    program.wait_line(lambda l: l[1] == "down" and l[2].get("event") == "embedded:ready", "embedded:ready")
    program.wait_line(lambda l: l[1] == "up" and l[2].get("cmd") == "list_all_sessions", "the session listing")
    time.sleep(1.0)


def send(program, screen, text, composer):
    """Clicks the composer (window coordinates), types the text and presses Enter once it shows.

    xdotool types a character every 4 ms, far faster than anyone types; pressing Enter at once
    would time the composer catching up with that burst. Enter comes 200 ms after the text
    shows, as after a user's pause."""
    program.click(composer[0] + 100, composer[1] + 20)
    region = program.region(*composer)
    before = screen.grab(region)
    xdo("type", "--delay", "4", "--", text)
    poll(lambda: screen.grab(region) != before, "the typed text to show", step=0.005)
    time.sleep(0.2)
    at = program.mark()
    # Stamped before xdotool starts, so its own start-up counts against us, not for us.
    enter = time.monotonic()
    xdo("key", "Return")
    return at, enter


def key_probe(screen, composer_region, limit=60.0):
    """Presses one key into the composer, which has the focus; seconds from the press
    leaving until the composer's pixels change, read every 2 ms."""
    before = screen.grab(composer_region)
    typed = screen.press("x")
    poll(lambda: screen.grab(composer_region) != before, "a typed key to show", limit=limit, step=0.002)
    return time.monotonic() - typed


def longest_blank(frames):
    """Seconds of the longest run of frames, once the message area had filled, that
    showed fewer than half the rows of text the final frame shows."""
    if not frames:
        return 0.0
    floor_rows = frames[-1][1] / 2
    longest, since, filled = 0.0, None, False
    for t, rows in frames:
        if rows >= floor_rows:
            filled = True
            if since is not None:
                longest = max(longest, t - since)
                since = None
        elif filled and since is None:
            since = t
    return longest


def settle(screen, regions, started, still=3.0, limit=120.0):
    """Reads the regions every 2 ms until none changed for `still` seconds; returns the
    seconds from `started` to their last change and their final pictures."""
    pictures = [screen.grab(r) for r in regions]
    last = started
    while time.monotonic() - last < still:
        if time.monotonic() - started > limit:
            raise RuntimeError("the view never stood still")
        now = [screen.grab(r) for r in regions]
        if now != pictures:
            pictures, last = now, time.monotonic()
        time.sleep(0.002)
    return last - started, pictures


def stream_run(binary, server, screen, root, chunk_count, seconds):
    """One 4,000-item list reply in chunk_count chunks over `seconds` (0: in one write),
    in a fresh session; then reopened."""
    home = fresh_home(root, server.port)
    text = list_reply()
    program = Program(binary, home)
    result = {}
    name = f"{chunk_count}-{'burst' if seconds == 0 else 'spread'}"
    try:
        ready(program, screen)
        server.next_reply(split(text, chunk_count), seconds)
        at, enter = send(program, screen, "write the long list", EMPTY_COMPOSER)
        program.wait_line(lambda l: l[1] == "up" and l[2].get("cmd") == "send_prompt", "send_prompt", at)
        composer = program.region(*COMPOSER)
        messages = program.region(*MESSAGES)
        background = screen.grab(program.region(MESSAGES[0] + 1, MESSAGES[1] + 1, 1, 1))
        stalls = []
        done_seen = [False]
        frames = [(time.monotonic(), 0)]  # (time of a change of the message area, its rows of text)
        stop = threading.Event()

        def watch_messages():
            own = Screen()
            picture = None
            while not stop.is_set():
                now = own.grab(messages)
                if now != picture:
                    picture = now
                    frames.append((time.monotonic(), inked_rows(now, messages[2], background)))
                time.sleep(0.003)

        watcher = threading.Thread(target=watch_messages, daemon=True)
        watcher.start()
        try:
            while True:
                started = time.monotonic()
                stalls.append(key_probe(screen, composer))
                if not done_seen[0]:
                    try:
                        program.wait_line(lambda l: l[1] == "down" and l[2].get("event") == "stream:done",
                                          "stream:done", at, limit=0.001)
                        done_seen[0] = True
                    except RuntimeError:
                        pass
                # Final once the turn is done, a key has shown since, and the messages stood still 0.7 s.
                last_change = frames[-1][0]
                if done_seen[0] and time.monotonic() - last_change > 0.7 and started > last_change:
                    break
                time.sleep(max(0.0, 0.25 - (time.monotonic() - started)))
        finally:
            stop.set()
            watcher.join()
        result["stall"] = max(stalls)
        result["final"] = frames[-1][0] - server.last_chunk_at
        result["enter_to_final"] = frames[-1][0] - enter
        result["blank"] = longest_blank(frames[1:])
        end = screen.grab(program.region(*MESSAGES_BOTTOM))
        shot(program, f"window-stream-end-{name}.png")
    finally:
        program.stop()
    # Reopening: a new start on the same HOME, the session clicked in the sidebar; done
    # once the header and the bottom of the message area last changed (they then stood
    # still 3 s), so a view that paints and then moves on is timed to where it stops.
    program = Program(binary, home)
    try:
        ready(program, screen)
        program.click(*FIRST_SESSION_ROW)
        clicked = time.monotonic()
        result["reopen"], (_, bottom) = settle(
            screen, [program.region(*HEADER_TITLE), program.region(*MESSAGES_BOTTOM)], clicked)
        result["reopen_at_end"] = bottom == end
        shot(program, f"window-stream-reopen-{name}.png")
    finally:
        program.stop()
    shutil.rmtree(home, ignore_errors=True)
    return result


def shot(program, path):
    if os.environ.get("TW_BENCH_SHOTS"):
        os.makedirs(os.environ["TW_BENCH_SHOTS"], exist_ok=True)
        subprocess.run(["import", "-window", program.window,
                        os.path.join(os.environ["TW_BENCH_SHOTS"], os.path.basename(path))], env=ENV)


def turns_run(binary, server, screen, root, turns):
    """Turns of ~2 KB replies in one session: Enter to send_prompt per turn, PSS at checkpoints."""
    home = fresh_home(root, server.port)
    program = Program(binary, home)
    latencies, memory = [], {}
    try:
        ready(program, screen)
        composer = EMPTY_COMPOSER
        for turn in range(1, turns + 1):
            server.next_reply(split(turn_reply(turn), 20), 0.1)
            at, enter = send(program, screen, f"question {turn}", composer)
            _, sent = program.wait_line(lambda l: l[1] == "up" and l[2].get("cmd") == "send_prompt", "send_prompt", at)
            latencies.append(sent[0] - enter)
            program.wait_line(lambda l: l[1] == "down" and l[2].get("event") == "stream:done", "stream:done", at)
            # The turn's history reloads (after one or two "sessions:changed"): settled once the
            # bridge has been quiet longer than the watcher's burst.
            program.wait_quiet(0.8)
            composer = COMPOSER
            if turn in (1, 10, 50, 100):
                time.sleep(2.0)
                memory[turn] = pss_by_process(program.process.pid)
                shot(program, f"window-turns-{turn}.png")
    finally:
        program.stop()
    shutil.rmtree(home, ignore_errors=True)
    return latencies, memory


# ----------------------------------------------------------------- floor

def rendered_html(markdown_texts):
    """The page's own Markdown renderer, run in node over the given replies."""
    script = (
        "import { Marked } from 'marked';"
        "const m = new Marked({ gfm: true, breaks: false, async: false });"
        "let s = ''; process.stdin.on('data', d => s += d);"
        "process.stdin.on('end', () => { for (const t of JSON.parse(s)) process.stdout.write(m.parse(t)); });"
    )
    out = subprocess.run(["node", "--input-type=module", "-e", script], cwd=UI_DIR, input=json.dumps(markdown_texts),
                         capture_output=True, text=True, check=True)
    return out.stdout


def floor_page(body):
    return ("<!doctype html><html><head><meta charset=utf-8><title>floor</title></head>"
            "<body style='font-family:sans-serif;font-size:14px;margin:3rem auto;max-width:48rem'>"
            + body + "</body></html>")


def floor_pss(binary, screen, root, html):
    """PSS of window_floor showing html, 2 s after it painted."""
    path = os.path.join(root, "floor.html")
    with open(path, "w") as f:
        f.write(html)
    process = subprocess.Popen([binary, path], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = poll(lambda: xdo("search", "--onlyvisible", "--pid", str(process.pid)).split(), "the floor window",
                      step=0.01)[0]
        x, y = origin(window)
        region = (x + 100, y + 40, 900, 300)
        background = screen.grab((x + 5, y + 5, 1, 1))
        poll(lambda: inked(screen.grab(region), background) > 0.005, "the floor to paint", step=0.002)
        time.sleep(2.0)
        return pss_by_process(process.pid)
    finally:
        process.terminate()
        process.wait(timeout=30)
        os.remove(path)


FLOOR_STYLE = "font-family:sans-serif;font-size:14px;margin:3rem auto;max-width:48rem"


def floor_set_at_once(binary, screen, body, runs=3):
    """Seconds from handing an already painted window_floor page the body (set at once and
    scrolled to its end) until its window last changed, for each of `runs` runs. Nothing
    of a launch is in it, so it cannot come out below zero."""
    process = subprocess.Popen([binary, "--script"], env=ENV, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        window = poll(lambda: xdo("search", "--onlyvisible", "--pid", str(process.pid)).split(), "the floor window",
                      step=0.01)[0]
        x, y = origin(window)
        view = (x, y, WINDOW_W, WINDOW_H)
        background = screen.grab((x + 5, y + 5, 1, 1))
        poll(lambda: inked(screen.grab((x + 100, y + 40, 900, 300)), background) > 0.005, "the floor to paint",
             step=0.01)

        def show(html):
            process.stdin.write((f"document.body.style.cssText = {json.dumps(FLOOR_STYLE)};"
                                 f"document.body.innerHTML = {json.dumps(html)};"
                                 "document.scrollingElement.scrollTop = 1e9;\n").encode())
            process.stdin.flush()
            sent = time.monotonic()
            return settle(screen, [view], sent, still=1.0)[0]

        times = []
        for _ in range(runs):
            show("<h1>Floor</h1><p>One line.</p>")
            times.append(show(body))
        return times
    finally:
        process.stdin.close()
        process.terminate()
        process.wait(timeout=30)


# ------------------------------------------------------------------ main

def mib(kib):
    return kib / 1024



def print_stream(stream, floor_times):
    floor = statistics.median(floor_times)
    print(f"floor: the 4,000-item list's final HTML set inside a painted window_floor page and scrolled to its end: "
          f"{floor * 1000:.0f} ms to its last change (median; "
          + ", ".join(f"{t * 1000:.0f}" for t in floor_times) + " ms)")
    print(f"{'200 KB list reply':24s} {'longest stall':>14s} {'last chunk->final':>18s} {'Enter->final':>13s} "
          f"{'longest blank':>14s} {'reopen at end':>14s}")
    for (count, seconds), r in stream.items():
        label = f"{count} chunks " + ("at once" if seconds == 0 else f"over {seconds:g} s")
        print(f"{label:24s} {r['stall'] * 1000:11.0f} ms {r['final'] * 1000:15.0f} ms "
              f"{r['enter_to_final'] * 1000:10.0f} ms {r['blank'] * 1000:11.0f} ms {r['reopen'] * 1000:11.0f} ms"
              + ("" if r["reopen_at_end"] else "  (reopened away from the answer's end)"))
    print(f"{'floor (set at once)':24s} {floor * 1000:11.0f} ms {floor * 1000:15.0f} ms {'':>13s} "
          f"{0:11.0f} ms {floor * 1000:11.0f} ms")
    print("goals: stall <= 100 ms; final <= 1000 ms after the last chunk; no blank; reopen at the end <= 1000 ms")


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--turns", type=int, default=100)
    parser.add_argument("--chunkings", default="100,1000,10000")
    parser.add_argument("--bursts", default="1000", help="chunk counts of the reply sent at once")
    parser.add_argument("--only-turns", action="store_true")
    args = parser.parse_args()
    if args.only_turns:
        args.chunkings = args.bursts = ""
    binary = os.path.join(args.bin_dir, "tarnwick")
    floor = os.path.join(args.bin_dir, "window_floor")
    runs = [(int(c), 2.5) for c in args.chunkings.split(",") if c] + [(int(c), 0) for c in args.bursts.split(",") if c]

    root = tempfile.mkdtemp(prefix="tw-window-stream-")
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
    server = ModelServer()
    screen = Screen()
    try:
        time.sleep(0.5)
        stream = {run: stream_run(binary, server, screen, root, *run) for run in runs}
        if stream:
            floor_times = floor_set_at_once(floor, screen, rendered_html([list_reply()]))
        latencies, memory = turns_run(binary, server, screen, root, args.turns) if args.turns else ([], {})
        floor_memory = {}
        for n in (10, 100):
            if n <= args.turns and not args.only_turns:
                texts = []
                for t in range(1, n + 1):
                    texts += [f"question {t}", turn_reply(t)]
                floor_memory[n] = floor_pss(floor, screen, root, floor_page(rendered_html(texts)))
    finally:
        server.close()
        wm.terminate()
        wm.wait()
        shutil.rmtree(root, ignore_errors=True)

    print("tarnwick in the real window (WebKitGTK, software rendering) against window_floor")
    if stream:
        print_stream(stream, floor_times)
    if latencies:
        ms = [v * 1000 for v in latencies]
        bands = [(1, 10), (11, 50), (51, 100)]
        medians = [statistics.median(ms[a - 1:b]) for a, b in bands if len(ms) >= a]
        print("Enter -> send_prompt, median of turns 1-10 / 11-50 / 51-100: "
              + " / ".join(f"{m:.0f}" for m in medians) + f" ms (maximum {max(ms):.0f} ms; goal <= 50 at 100 turns)")
        print(f"{'PSS MiB after turns':22s} {'program':>8s} {'web':>8s} {'network':>8s} {'sum':>8s}")
        for n, m in memory.items():
            print(f"{n:>6d} turns          {mib(m['program']):8.1f} {mib(m['web']):8.1f} {mib(m['network']):8.1f} "
                  f"{mib(sum(m.values())):8.1f}")
        for n, m in floor_memory.items():
            print(f"floor, {n:>3d} turns' HTML {mib(m['program']):8.1f} {mib(m['web']):8.1f} {mib(m['network']):8.1f} "
                  f"{mib(sum(m.values())):8.1f}")
        if 10 in memory and 100 in memory:
            a, b = memory[10], memory[100]
            ratios = "  ".join(f"{k} {b[k] / a[k]:.2f}x" for k in ("program", "web", "network") if a[k])
            print(f"ratio 100/10 turns: {ratios} (goal <= 1.2x each)")
        if 10 in floor_memory and 100 in floor_memory:
            a, b = floor_memory[10], floor_memory[100]
            print(f"floor ratio 100/10 turns' HTML: web {b['web'] / max(1, a['web']):.2f}x  "
                  f"sum {sum(b.values()) / sum(a.values()):.2f}x")


if __name__ == "__main__":
    main()
