"""End-to-end harness (Python standard library only).

Runs inside tests/e2e/launch.sh: a private network namespace where every host
of config/origins.txt resolves to a loopback address of its own and a test CA
is trusted. Offers:
  - FixtureServer: an HTTPS server on port 443 of one host, serving the files
    of tests/fixtures/<site>/ plus routes a test defines, and recording what
    fixture pages POST to /__report;
  - App: the real app binary as a child process (its own session, so WebKit's
    helper processes go with it), optionally with a hosts file of its own;
  - Inspector: WebKit's own remote inspector of the app's window "main"
    (WEBKIT_INSPECTOR_HTTP_SERVER, read by WebKit, not by the app): where
    "main" is, what the update page's read_update answers, and clicks;
  - X11: the top-level windows of the display, and closing one the way a
    window manager's close button does (WM_DELETE_WINDOW);
  - E2ETest: a unittest base class that stops every app and server it started.
"""
import atexit
import base64
import ctypes
import ctypes.util
import http.server
import json
import mimetypes
import os
import signal
import socket
import re
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

APP = os.environ.get("QV_E2E_APP", "")
WORK = os.environ.get("QV_E2E_WORK", "")
ROOT = os.environ.get("QV_E2E_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
MAX_REPORT_BYTES = 1 << 20
_LIVE_APPS = set()


def wait_until(predicate, timeout, interval=0.05):
    """Polls `predicate` until it answers a true value; returns it, or None on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def hostmap():
    """{key: (host, address)} from the launcher's map of config/origins.txt."""
    out = {}
    with open(os.path.join(WORK, "hostmap"), encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                out[parts[0]] = (parts[1], parts[2])
    return out


def resolve(key_or_host):
    """(host, address) for an origins key ("product", "site.KMTC") or a host name."""
    table = hostmap()
    if key_or_host in table:
        return table[key_or_host]
    for host, address in table.values():
        if host == key_or_host:
            return host, address
    raise KeyError("no loopback address for %r (add it to config/origins.txt)" % key_or_host)


class Reports:
    """What fixture pages posted to /__report, in arrival order."""

    def __init__(self):
        self._items = []
        self._cv = threading.Condition()

    def add(self, item):
        with self._cv:
            self._items.append(item)
            self._cv.notify_all()

    def all(self):
        with self._cv:
            return list(self._items)

    def wait(self, predicate=lambda item: True, timeout=60.0):
        """The first report matching `predicate`, waiting up to `timeout` seconds; None when none came."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for item in self._items:
                    if predicate(item):
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(left)


class Request:
    """One request as a route sees it."""

    def __init__(self, handler, body):
        split = urllib.parse.urlsplit(handler.path)
        self.method = handler.command
        self.path = split.path
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        self.raw_query = split.query
        self.headers = {k.lower(): v for k, v in handler.headers.items()}
        self.body = body
        self.time = time.monotonic()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fixture"
    sys_version = ""

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, ConnectionError, socket.timeout, OSError):
            pass  # the app gave up on a connection; not the test's business

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_REPORT_BYTES:
            return None
        return self.rfile.read(length) if length else b""

    def _send(self, status, headers, body):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        names = {k.lower() for k in headers}
        for k, v in headers.items():
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        if "cache-control" not in names:
            self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _dispatch(self):
        fixture = self.server.fixture
        body = self._read_body() if self.command in ("POST", "PUT", "PATCH") else b""
        if body is None:
            self._send(413, {}, b"")
            return
        request = Request(self, body)
        fixture.requests.add(request)
        cors = {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*",
                "Access-Control-Allow-Methods": "GET, POST, OPTIONS"}
        if request.path == "/__report":
            if self.command == "OPTIONS":
                self._send(204, cors, b"")
                return
            if self.command == "POST":
                text = body.decode("utf-8", "replace")
                try:
                    item = json.loads(text)
                except ValueError:
                    item = text
                fixture.reports.add(item)
                self._send(204, cors, b"")
                return
        route = fixture.routes.get((self.command, request.path)) or fixture.routes.get((None, request.path))
        if route is not None:
            status, headers, payload = route(request)
            self._send(status, headers, payload)
            return
        if self.command in ("GET", "HEAD"):
            found = fixture.static_file(request.path)
            if found is not None:
                path, ctype = found
                with open(path, "rb") as f:
                    self._send(200, {"Content-Type": ctype}, f.read())
                return
        self._send(404, {"Content-Type": "text/plain"}, b"not found")

    do_GET = do_POST = do_HEAD = do_OPTIONS = do_PUT = do_PATCH = do_DELETE = _dispatch


class _TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, fixture):
        self.context = context
        self.fixture = fixture
        super().__init__(address, _Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        self.fixture.accepted.append(time.monotonic())
        self.fixture._connection_opened()
        # The handshake runs in the request's thread, so a slow client never
        # holds up accepting the next connection.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass

    def shutdown_request(self, request):
        try:
            super().shutdown_request(request)
        finally:
            self.fixture._connection_closed()


class FixtureServer:
    """HTTPS on port 443 of one host of the origins table.

    site: folder under tests/fixtures whose files are served ("/" -> index.html,
    "/name" -> name.html when no such file exists). routes: {path or (METHOD,
    path): fn(Request) -> (status, headers, body)}.
    """

    def __init__(self, key_or_host, site=None, routes=None, address=None):
        self.host, self.address = resolve(key_or_host)
        if address:
            self.address = address  # an app given its own hosts file looks here
        self.origin = "https://" + self.host
        self.site_dir = os.path.join(FIXTURES, site) if site else None
        self.routes = {}
        for k, fn in (routes or {}).items():
            self.route(k, fn)
        self.reports = Reports()
        self.requests = Reports()
        self.accepted = []  # time.monotonic() of each connection accepted, in order
        self._open = 0  # connections accepted and not yet done with
        self._open_cv = threading.Condition()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(WORK, "tls", "server.crt"), os.path.join(WORK, "tls", "server.key"))
        self._httpd = _TLSServer((self.address, 443), context, self)
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def route(self, key, fn):
        self.routes[key if isinstance(key, tuple) else (None, key)] = fn

    def _connection_opened(self):
        with self._open_cv:
            self._open += 1

    def _connection_closed(self):
        with self._open_cv:
            self._open -= 1
            self._open_cv.notify_all()

    def wait_idle(self, timeout=120.0):
        """Waits until every connection accepted so far has been handled to its
        end (every request on it recorded); answers whether that came in time.
        Once the client has ended, the request log is then complete."""
        deadline = time.monotonic() + timeout
        with self._open_cv:
            while self._open:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._open_cv.wait(left)
            return True

    def url(self, path="/"):
        return self.origin + path

    def static_file(self, path):
        if not self.site_dir:
            return None
        parts = [p for p in urllib.parse.unquote(path).split("/") if p]
        if any(p in (".", "..") or "\\" in p for p in parts):
            return None
        candidate = os.path.join(self.site_dir, *parts)
        options = [candidate]
        if path.endswith("/") or not parts:
            options = [os.path.join(candidate, "index.html")]
        elif not os.path.splitext(candidate)[1]:
            options.append(candidate + ".html")
        for option in options:
            if os.path.isfile(option):
                ctype = mimetypes.guess_type(option)[0] or "application/octet-stream"
                if ctype.startswith("text/") or ctype in ("application/javascript", "application/json"):
                    ctype += "; charset=utf-8"
                return option, ctype
        return None

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

# --- WebKit's remote inspector ------------------------------------------------

def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class _WebSocket:
    """A minimal RFC 6455 client for text messages (standard library only)."""

    def __init__(self, port, path, timeout=30.0):
        self._sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n") % (path, port, key)
        self._sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self._sock.recv(4096)
            if not chunk:
                raise ConnectionError("the inspector closed the connection during the handshake")
            head += chunk
        head, self._buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError("the inspector refused the websocket: %r" % head[:200])
        self._sock.settimeout(None)
        self._send_lock = threading.Lock()

    def _frame(self, opcode, data):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        n = len(data)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        with self._send_lock:
            self._sock.sendall(header + mask + masked)

    def send(self, text):
        self._frame(0x1, text.encode("utf-8"))

    def _read(self, n):
        while len(self._buffer) < n:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise EOFError
            self._buffer += chunk
        out, self._buffer = self._buffer[:n], self._buffer[n:]
        return out

    def receive(self):
        """The next text message; EOFError when the connection ends."""
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            data = self._read(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise EOFError
            if opcode == 0x9:
                self._frame(0xA, data)
                continue
            if opcode in (0x1, 0x2, 0x0):
                message += data
                if b0 & 0x80:
                    return message.decode("utf-8", "replace")

    def close(self):
        try:
            self._sock.close()
        except OSError:
            pass


class Inspector:
    """Evaluates expressions in the page of the app's first window ("main")
    through WebKit's remote inspector. The page target changes when a
    navigation moves the page to another web process; the latest committed
    page target is used."""

    def __init__(self, port):
        self.port = port
        self._ws = None
        self._lock = threading.Condition()
        self._target = None
        self._next_id = 0
        self._answers = {}
        self._closed = False
        self.events = []  # [(method, params)] the page sent of its own, in order

    def _connect(self):
        listing = urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=30).read().decode()
        found = re.findall(r"/socket/(\d+)/(\d+)/WebPage", listing)
        if not found:
            raise ConnectionError("no inspectable page yet")
        connection, target = min(found, key=lambda pair: int(pair[1]))
        ws = _WebSocket(self.port, "/socket/%s/%s/WebPage" % (connection, target))
        self._ws = ws
        threading.Thread(target=self._read_loop, args=(ws,), daemon=True).start()

    def _read_loop(self, ws):
        try:
            while True:
                message = json.loads(ws.receive())
                method = message.get("method")
                params = message.get("params", {})
                with self._lock:
                    if method == "Target.targetCreated":
                        info = params.get("targetInfo", {})
                        if info.get("type") == "page" and not info.get("isProvisional"):
                            self._target = info.get("targetId")
                    elif method == "Target.didCommitProvisionalTarget":
                        self._target = params.get("newTargetId")
                    elif method == "Target.targetDestroyed":
                        if params.get("targetId") == self._target:
                            self._target = None
                    elif method == "Target.dispatchMessageFromTarget":
                        inner = json.loads(params.get("message", "{}"))
                        if "id" in inner:
                            self._answers[inner["id"]] = inner
                        elif "method" in inner:
                            self.events.append((inner["method"], inner.get("params", {})))
                    self._lock.notify_all()
        except (EOFError, OSError, ValueError):
            pass
        with self._lock:
            if self._ws is ws:
                self._ws = None
                self._target = None
            self._lock.notify_all()

    def command(self, method, params=None, timeout=30.0):
        """The answer of one inspector command to the page, or None (also when
        the page target changes first: the target it was sent to will not
        answer)."""
        deadline = time.monotonic() + timeout
        with self._lock:
            if self._closed:
                return None
            if self._ws is None:
                try:
                    self._connect()
                except (OSError, ConnectionError, ValueError):
                    return None
            while self._target is None:
                left = deadline - time.monotonic()
                if left <= 0 or self._ws is None:
                    return None
                self._lock.wait(left)
            self._next_id += 1
            request_id = self._next_id
            target = self._target
            inner = {"id": request_id, "method": method, "params": params or {}}
            outer = {"id": request_id, "method": "Target.sendMessageToTarget",
                     "params": {"targetId": target, "message": json.dumps(inner)}}
            ws = self._ws
        try:
            ws.send(json.dumps(outer))
        except OSError:
            return None
        with self._lock:
            while request_id not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0 or self._ws is not ws or self._target != target:
                    return None
                self._lock.wait(left)
            return self._answers.pop(request_id)

    def record_loads(self, timeout=30.0):
        """Starts recording the page's own page and network events into
        `events` (the page's loads: each request, response, commit and end);
        answers whether the page took the request."""
        return all(answer is not None and "error" not in answer
                   for answer in (self.command(domain + ".enable", {}, timeout) for domain in ("Page", "Network")))

    def wait_event(self, predicate, start=0, timeout=60.0):
        """The index of the first event at or after `start` for which
        predicate(method, params) holds, waiting up to `timeout`; None when none came."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for i in range(start, len(self.events)):
                    if predicate(*self.events[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(left)

    def evaluate(self, expression, timeout=30.0):
        """The JSON value of `expression` in the page, or None when it threw, the
        page was not reachable or no answer came within `timeout`."""
        answer = self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True}, timeout)
        if answer is None:
            return None
        result = answer.get("result", {})
        if "error" in answer or result.get("wasThrown"):
            return None
        return result.get("result", {}).get("value")

    def close(self):
        with self._lock:
            self._closed = True
            ws, self._ws = self._ws, None
            self._lock.notify_all()
        if ws:
            ws.close()


# What the watcher asks "main" every pass: where it is and, on the update page,
# the read_update answer that the previous pass asked for.
_WATCH_SCRIPT = r"""(() => {
  const href = location.href;
  if (href !== 'quolvat-update://localhost/' || !window.__3vek) return JSON.stringify({href});
  const key = Symbol.for('3vek.e2e.read_update');
  const box = window[key] || (window[key] = { busy: false, last: null });
  if (!box.busy) {
    box.busy = true;
    window.__3vek.invoke('read_update', {}).then(
      (value) => { box.busy = false; box.last = { answer: value }; },
      () => { box.busy = false; });
  }
  return JSON.stringify({href, answer: box.last ? box.last.answer : null});
})()"""


class Watcher:
    """Follows window "main" through the inspector: each distinct location and
    each distinct read_update answer of the update page, with when it was first
    seen (time.monotonic())."""

    def __init__(self, inspector, interval=0.15):
        self.inspector = inspector
        self.locations = []  # [(href, first seen)] in order, consecutive repeats dropped
        self.states = []     # [(answer, first seen)] in order, consecutive repeats dropped
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self._thread.start()

    def _run(self, interval):
        while not self._stop.wait(interval):
            text = self.inspector.evaluate(_WATCH_SCRIPT, timeout=30.0)
            if not isinstance(text, str):
                continue
            try:
                seen = json.loads(text)
            except ValueError:
                continue
            now = time.monotonic()
            with self._lock:
                href = seen.get("href")
                if href and (not self.locations or self.locations[-1][0] != href):
                    self.locations.append((href, now))
                answer = seen.get("answer")
                if answer is not None and (not self.states or self.states[-1][0] != answer):
                    self.states.append((answer, now))

    def location(self):
        with self._lock:
            return self.locations[-1][0] if self.locations else None

    def location_history(self):
        with self._lock:
            return [href for href, _ in self.locations]

    def update_states(self):
        with self._lock:
            return [answer for answer, _ in self.states]

    def first_seen(self, answer):
        with self._lock:
            return next((at for a, at in self.states if a == answer), None)

    def arrived_at(self, href):
        """When "main" was last seen arriving at `href`."""
        with self._lock:
            times = [at for h, at in self.locations if h == href]
            return times[-1] if times else None

    def wait_location(self, href, timeout):
        return wait_until(lambda: self.location() == href, timeout)

    def wait_state(self, predicate, timeout):
        return wait_until(lambda: next((s for s in self.update_states() if predicate(s)), None), timeout)

    def stop(self):
        self._stop.set()


class App:
    """The app binary as a child process, in a session of its own."""

    def __init__(self, args=(), display=True, env=None, binary=None, hosts=None):
        """hosts: a hosts file that replaces /etc/hosts for this app and its
        helper processes only (a mount namespace of its own)."""
        self.binary = binary or APP
        self.args = list(args)
        command = [self.binary] + self.args
        if hosts:
            command = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                       'mount --bind "$0" /etc/hosts && exec "$@"', hosts] + command
        environment = dict(os.environ)
        for name in ("QV_E2E_APP", "QV_E2E_WORK", "QV_E2E_ROOT", "PYTHONPATH",
                     "PYTHONDONTWRITEBYTECODE"):
            environment.pop(name, None)
        if not display:
            environment.pop("DISPLAY", None)
            environment.pop("WAYLAND_DISPLAY", None)
            environment.pop("XAUTHORITY", None)
        # One running app per user and display: each app gets a runtime folder
        # of its own unless the test gives one (a second launch that is to
        # reach the first shares its folder).
        if "XDG_RUNTIME_DIR" not in (env or {}):
            environment["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="run-", dir=WORK or None)
        environment.update(env or {})
        # WebKit's remote inspector on a loopback port of this app's own.
        self.inspector_port = free_loopback_port()
        environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:%d" % self.inspector_port
        self.inspector = Inspector(self.inspector_port)
        self._watcher = None
        out_dir = WORK or "/tmp"
        stamp = "%d-%d" % (os.getpid(), int(time.monotonic() * 1000))
        self.stdout_path = os.path.join(out_dir, "app-%s.out" % stamp)
        self.stderr_path = os.path.join(out_dir, "app-%s.err" % stamp)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True)
        self.started = time.monotonic()
        _LIVE_APPS.add(self)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        """The exit code (negative: killed by that signal), or None while still running."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def watch(self):
        """The watcher of window "main" (started on first use)."""
        if self._watcher is None:
            self._watcher = Watcher(self.inspector)
        return self._watcher

    def evaluate(self, expression, timeout=30.0):
        """The JSON value of `expression` in window "main", or None."""
        return self.inspector.evaluate(expression, timeout)

    def describe_main(self):
        """Where window "main" is and its title, for a failure's message."""
        seen = self.evaluate("JSON.stringify([location.href, document.title])")
        return "main shows %s" % (seen if seen is not None else "nothing the inspector reaches")

    def stop(self):
        """Ends the app and every process of its session."""
        _LIVE_APPS.discard(self)
        if self._watcher is not None:
            self._watcher.stop()
        self.inspector.close()
        if self.running():
            self._signal_group(signal.SIGTERM)
            if self.wait_exit(5) is None:
                self._signal_group(signal.SIGKILL)
                self.wait_exit(5)
        self._signal_group(signal.SIGKILL)  # helper processes left behind

    def _signal_group(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass


# --- X11 through libX11 (no extra packages) ------------------------------------

class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_x_errors = _X_ERROR_HANDLER(lambda display, event: 0)  # a window may vanish while we look


class X11:
    """The display's top-level windows (as {id, name, mapped, x, y, width, height})."""

    IS_VIEWABLE = 2
    CLIENT_MESSAGE = 33

    def __init__(self):
        path = ctypes.util.find_library("X11") or "libX11.so.6"
        x = ctypes.CDLL(path)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(_XEvent)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.argtypes = [_X_ERROR_HANDLER]
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler(_ignore_x_errors)
        self._x = x
        self._display = x.XOpenDisplay(None)
        if not self._display:
            raise RuntimeError("cannot open the X display %r" % os.environ.get("DISPLAY"))
        self._root = x.XDefaultRootWindow(self._display)

    def close(self):
        if self._display:
            self._x.XCloseDisplay(self._display)
            self._display = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _atom(self, name):
        return self._x.XInternAtom(self._display, name.encode(), 0)

    def _text_property(self, window, name, kind):
        actual_type = ctypes.c_ulong()
        actual_format = ctypes.c_int()
        count = ctypes.c_ulong()
        after = ctypes.c_ulong()
        data = ctypes.c_void_p()
        status = self._x.XGetWindowProperty(self._display, window, self._atom(name), 0, 4096, 0, kind,
                                            ctypes.byref(actual_type), ctypes.byref(actual_format),
                                            ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data.value:
            return None
        try:
            if actual_format.value != 8:
                return None
            return ctypes.string_at(data.value, count.value).decode("utf-8", "replace")
        finally:
            self._x.XFree(data)

    def wm_class(self, window):
        """The window's WM_CLASS as [instance name, class name]; None without it."""
        text = self._text_property(window, "WM_CLASS", 31)  # XA_STRING
        return None if text is None else text.rstrip("\0").split("\0")

    def icon_sizes(self, window):
        """The (width, height) of every image in the window's _NET_WM_ICON, in
        order, with the first pixel (ARGB) of each; [] without the property."""
        actual_type = ctypes.c_ulong()
        actual_format = ctypes.c_int()
        count = ctypes.c_ulong()
        after = ctypes.c_ulong()
        data = ctypes.c_void_p()
        status = self._x.XGetWindowProperty(self._display, window, self._atom("_NET_WM_ICON"), 0, 1 << 20, 0,
                                            self._atom("CARDINAL"), ctypes.byref(actual_type),
                                            ctypes.byref(actual_format), ctypes.byref(count), ctypes.byref(after),
                                            ctypes.byref(data))
        if status != 0 or not data.value:
            return []
        try:
            if actual_format.value != 32:
                return []
            # Format 32 properties come back as C longs.
            values = (ctypes.c_ulong * count.value).from_address(data.value)
            out, i = [], 0
            while i + 2 <= count.value:
                w, h = values[i], values[i + 1]
                first = values[i + 2] & 0xFFFFFFFF if w * h else None
                out.append((w, h, first))
                i += 2 + w * h
            return out
        finally:
            self._x.XFree(data)

    def windows(self):
        self._x.XSync(self._display, 0)
        root = ctypes.c_ulong()
        parent = ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        n = ctypes.c_uint()
        if not self._x.XQueryTree(self._display, self._root, ctypes.byref(root), ctypes.byref(parent),
                                  ctypes.byref(children), ctypes.byref(n)):
            return []
        ids = [children[i] for i in range(n.value)]
        if children:
            self._x.XFree(children)
        out = []
        utf8 = self._atom("UTF8_STRING")
        for wid in ids:
            name = self._text_property(wid, "_NET_WM_NAME", utf8)
            if name is None:
                name = self._text_property(wid, "WM_NAME", 31)  # XA_STRING
            attributes = _XWindowAttributes()
            if not self._x.XGetWindowAttributes(self._display, wid, ctypes.byref(attributes)):
                continue
            out.append({"id": wid, "name": name, "mapped": attributes.map_state == self.IS_VIEWABLE,
                        "x": attributes.x, "y": attributes.y,
                        "width": attributes.width, "height": attributes.height})
        return out

    def screen_size(self):
        """(width, height) of the root window."""
        attributes = _XWindowAttributes()
        self._x.XGetWindowAttributes(self._display, self._root, ctypes.byref(attributes))
        return attributes.width, attributes.height

    def find(self, name, mapped=True):
        for w in self.windows():
            if w["name"] == name and (w["mapped"] or not mapped):
                return w
        return None

    def wait_window(self, name, timeout=120.0, mapped=True):
        return wait_until(lambda: self.find(name, mapped), timeout)

    def request_close(self, window_id):
        """What a window manager's close button sends: WM_DELETE_WINDOW."""
        event = _XEvent()
        event.xclient.type = self.CLIENT_MESSAGE
        event.xclient.send_event = 1
        event.xclient.display = self._display
        event.xclient.window = window_id
        event.xclient.message_type = self._atom("WM_PROTOCOLS")
        event.xclient.format = 32
        event.xclient.data[0] = self._atom("WM_DELETE_WINDOW")
        event.xclient.data[1] = 0  # CurrentTime
        self._x.XSendEvent(self._display, window_id, 0, 0, ctypes.byref(event))
        self._x.XFlush(self._display)


class E2ETest(unittest.TestCase):
    """Base class: apps, servers and the X connection made through it end with the test."""

    def setUp(self):
        self._apps = []
        self._closers = []

    def tearDown(self):
        for app in self._apps:
            app.stop()
        for close in reversed(self._closers):
            close()

    def start_app(self, *args, **kwargs):
        app = App(*args, **kwargs)
        self._apps.append(app)
        return app

    def serve(self, key_or_host, site=None, routes=None):
        server = FixtureServer(key_or_host, site, routes)
        self._closers.append(server.close)
        return server

    def x11(self):
        display = X11()
        self._closers.append(display.close)
        return display

    def assert_clean_exit(self, app, timeout=60.0):
        code = app.wait_exit(timeout)
        self.assertIsNotNone(code, "the app did not exit; stderr:\n" + app.stderr())
        self.assertEqual(code, 0, "exit code %r; stderr:\n%s" % (code, app.stderr()))


def install_app(data_dir, binary=None):
    """Installs the app the way an update expects to find it: a copy of
    `binary` (default: the app under test) as <data_dir>/3VEK/quolvat-desktop.exe
    with its web-process extension beside it. Answers the installed path; run
    that binary with XDG_DATA_HOME=<data_dir>."""
    binary = binary or APP
    folder = os.path.join(data_dir, "3VEK")
    os.makedirs(folder, exist_ok=True)
    installed = os.path.join(folder, "quolvat-desktop.exe")
    shutil.copy2(binary, installed)
    extension = os.path.join(folder, "3vek-webext")
    if not os.path.isdir(extension):
        shutil.copytree(os.path.join(os.path.dirname(binary), "3vek-webext"), extension)
    return installed


_private_addresses = set()


def private_hosts(key, address):
    """A hosts file like the launcher's with `key`'s host at `address` instead,
    `address` configured on loopback; for App(hosts=...)."""
    host, _ = resolve(key)
    if address not in _private_addresses:
        subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True)
        _private_addresses.add(address)
    path = os.path.join(WORK, "hosts-%s" % address)
    lines = []
    with open(os.path.join(WORK, "hosts"), encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and host in parts[1:]:
                continue
            lines.append(line.rstrip("\n"))
    lines.append("%s %s" % (address, host))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return path


def _stop_all_apps():
    for app in list(_LIVE_APPS):
        app.stop()


def main():
    # A test stopped from outside (timeout) still takes its apps with it.
    atexit.register(_stop_all_apps)
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    if not APP or not WORK:
        sys.stderr.write("run through tests/e2e/launch.sh <path-to-3vek> <test.py>\n")
        sys.exit(2)
    unittest.main(verbosity=2)
