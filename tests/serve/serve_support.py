"""What the web host's tests share: a `tessaron serve` process on the test pattern, plain HTTP
requests (http.client sends the path exactly as given), the live stream's parts, and the test
pattern's frame code read back from a picture."""
import http.client
import json
import os
import select
import signal
import socket
import subprocess
import time

TOOL = os.environ.get("TESSARON_TOOL", "tessaron")


class Server:
    """tessaron serve on a port the system chooses; stopped by SIGTERM, which must end it cleanly."""

    def __init__(self, recordings, *args, listen="127.0.0.1:0", env=None):
        environment = dict(os.environ)
        environment.update(env or {})
        self.process = subprocess.Popen(
            [TOOL, "serve", "--listen", listen, "--json", "--recordings", str(recordings), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        line = self.process.stdout.readline() if ready else b""
        if not line:
            self.process.kill()
            raise RuntimeError("tessaron serve did not start: " + self.process.stderr.read().decode())
        self.info = json.loads(line)
        self.port = self.info["port"]
        self.base = "http://127.0.0.1:%d" % self.port
        self.wait_streaming()

    def wait_streaming(self, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            status, _, body = self.request("GET", "/api/status", token=self.info["token"])
            if status == 200 and json.loads(body)["frames"] > 2:
                return
            time.sleep(0.05)
        raise RuntimeError("the camera did not stream")

    def request(self, method, path, body=None, headers=None, token=None, timeout=20):
        headers = dict(headers or {})
        if token:
            headers["Authorization"] = "Bearer " + token
        elif self.info["token"] and token is None:
            headers["Authorization"] = "Bearer " + self.info["token"]
        return request(self.port, method, path, body, headers, timeout)

    def api(self, method, path, obj=None):
        status, _, body = self.request(method, path, json.dumps(obj) if obj is not None else None,
                                       {"Content-Type": "application/json"} if obj is not None else None)
        return status, json.loads(body) if body else None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("tessaron serve did not stop on SIGTERM")
        err = self.process.stderr.read().decode()
        assert self.process.returncode == 0, "exit %d: %s" % (self.process.returncode, err)
        return err


def request(port, method, path, body=None, headers=None, timeout=20):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.putrequest(method, path, skip_accept_encoding=True)
        headers = dict(headers or {})
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            headers.setdefault("Content-Length", str(len(data)))
        for k, v in headers.items():
            c.putheader(k, v)
        c.endheaders(data)
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


class Stream:
    """A client of /stream.mjpg reading whole parts."""

    def __init__(self, port, token="", rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        auth = "Authorization: Bearer %s\r\n" % token if token else ""
        self.sock.sendall(("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (port, auth)).encode())
        self.buf = b""
        head = self._until(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.headers = {}
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            self.headers[k.strip().lower().decode()] = v.strip().decode()
        self.chunked = self.headers.get("transfer-encoding", "") == "chunked"
        self.body = b""

    def _until(self, marker):
        while marker not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the server closed the stream")
            self.buf += data
        i = self.buf.index(marker)
        out, self.buf = self.buf[:i], self.buf[i + len(marker):]
        return out

    def _fill(self, n):
        """Body bytes (chunked transfer coding undone) until n are there."""
        while len(self.body) < n:
            if self.chunked:
                size = int(self._until(b"\r\n").split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    data = self.sock.recv(65536)
                    if not data:
                        raise EOFError("the server closed the stream")
                    self.buf += data
                self.body += self.buf[:size]
                self.buf = self.buf[size + 2:]
            else:
                data = self.buf or self.sock.recv(65536)
                self.buf = b""
                if not data:
                    raise EOFError("the server closed the stream")
                self.body += data

    def part(self):
        """(headers, jpeg bytes) of the next part."""
        while b"\r\n\r\n" not in self.body:
            self._fill(len(self.body) + 1)
        i = self.body.index(b"\r\n\r\n")
        lines = self.body[:i].split(b"\r\n")
        assert lines[0].startswith(b"--"), lines[0]
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            headers[k.strip().lower().decode()] = v.strip().decode()
        n = int(headers["content-length"])
        self._fill(i + 4 + n + 2)
        jpeg = self.body[i + 4:i + 4 + n]
        self.body = self.body[i + 4 + n + 2:]
        return headers, jpeg

    def close(self):
        self.sock.close()


# ---- The test pattern's frame code: 16 cells across two rows at the top, 24 bits of the frame's number
# (most significant first) and 8 check bits; a cell is white for 1, black for 0.

def _check_bits(v):
    v &= 0xFFFFFF
    return (((v & 0xFF) + ((v >> 8) & 0xFF) * 3 + ((v >> 16) & 0xFF) * 7) ^ 0x5A) & 0xFF


def read_frame_code(image):
    """The code of a PIL image of the whole frame, or None."""
    rgb = image.convert("RGB")
    width, height = rgb.size
    cell = min(width // 16, height // 6, 40)
    if cell < 4:
        return None
    x0 = (width - cell * 16) // 2
    inner = cell // 4
    px = rgb.load()
    word = 0
    for bit in range(32):
        cx = x0 + (bit % 16) * cell
        cy = (bit // 16) * cell
        total = count = 0
        for y in range(cy + inner, cy + cell - inner):
            for x in range(cx + inner, cx + cell - inner):
                r, g, b = px[x, y]
                total += r + g + b
                count += 3
        mean = total // count if count else 0
        if mean > 160:
            word |= 1 << (31 - bit)
        elif mean >= 96:
            return None
    value = word >> 8
    return value if _check_bits(value) == (word & 0xFF) else None
