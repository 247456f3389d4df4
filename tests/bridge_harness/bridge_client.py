"""A client of tarnwick-bridge-harness for Python tests, standard library only.

    with Harness(binary, home) as harness:          # starts it, reads the ready line
        with harness.connect() as bridge:            # the page's WebSocket
            assert bridge.invoke("get_config_path")[0] == "ok"
            event = bridge.wait_event("embedded:ready")

`invoke` returns ("ok", value) or ("err", error). Everything the harness sends
is kept in `bridge.received`, in arrival order, so a test can check the order
of answers and events. Reads wait on the socket with a deadline, never sleep.
"""

import base64
import json
import os
import signal
import socket
import struct
import subprocess
import urllib.parse


class Bridge:
    def __init__(self, ws_url, origin=None, timeout=30.0):
        parts = urllib.parse.urlsplit(ws_url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        head = (f"GET {parts.path}?{parts.query} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
                f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                f"Sec-WebSocket-Version: 13\r\n")
        if origin:
            head += f"Origin: {origin}\r\n"
        self.sock.sendall((head + "\r\n").encode())
        response = b""
        while b"\r\n\r\n" not in response:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            response += chunk
        status_line = response.split(b"\r\n", 1)[0].decode()
        self.status = int(status_line.split()[1]) if status_line else 0
        self.buffer = response.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in response else b""
        self.next_id = 1
        self.received = []
        self.pending = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send_text(self, text):
        data = text.encode()
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the harness closed the bridge")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv(self):
        """The next message the harness sent, parsed."""
        message = b""
        while True:
            first, second = self._read(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._read(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(size)
            opcode = first & 0x0F
            if opcode == 8:
                raise ConnectionError("the harness closed the bridge")
            if opcode in (0, 1, 2):
                message += payload
                if first & 0x80:
                    value = json.loads(message)
                    self.received.append(value)
                    return value

    def request(self, cmd, args=None):
        """Sends one request; returns its id."""
        request_id = self.next_id
        self.next_id += 1
        message = {"id": request_id, "cmd": cmd}
        if args is not None:
            message["args"] = args
        self.send_text(json.dumps(message))
        return request_id

    def answer(self, request_id):
        for message in self.pending:
            if message.get("id") == request_id and "event" not in message:
                self.pending.remove(message)
                return message
        while True:
            message = self.recv()
            if message.get("id") == request_id and "event" not in message:
                return message
            self.pending.append(message)

    def invoke(self, cmd, args=None):
        message = self.answer(self.request(cmd, args))
        return ("ok", message["ok"]) if "ok" in message else ("err", message["err"])

    def wait_event(self, name):
        for message in self.pending:
            if message.get("event") == name:
                self.pending.remove(message)
                return message
        while True:
            message = self.recv()
            if message.get("event") == name:
                return message
            self.pending.append(message)


class Harness:
    def __init__(self, binary, home, extra_env=None, close_stderr=False, cwd=None):
        env = dict(os.environ)
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                    "XDG_RUNTIME_DIR": os.path.join(home, "run")})
        env.update(extra_env or {})
        self.process = subprocess.Popen([binary], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=None if close_stderr else subprocess.PIPE, text=True,
                                        preexec_fn=(lambda: os.close(2)) if close_stderr else None)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("harness exited: " + self.process.stderr.read())
        ready = json.loads(line)
        self.url, self.ws = ready["url"], ready["ws"]
        self.origin = "http://" + urllib.parse.urlsplit(self.url).netloc
        self.stderr = ""

    def connect(self, **kwargs):
        return Bridge(self.ws, **kwargs)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        _, self.stderr = self.process.communicate(timeout=30)
        self.stderr = self.stderr or ""
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.stop()
