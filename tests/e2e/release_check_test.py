"""The release check at start-up, seen the way the update page sees it: through
read_update, printed by the end-to-end driver (--print-update-state).

Every case is one start of the driver against a product server of its own: the
driver gets a hosts file where the product host is a loopback address of the
case, so all cases run at the same time. Each server counts the release
requests it gets; a start makes exactly one, never a retry."""
import json
import os
import socket
import threading
import time

from harness import App, FixtureServer, E2ETest, driver_path, main, private_hosts, wait_until, WORK

RELEASE_PATH = "/api/app/latest"
MAX_BODY = 16384
TIMEOUT_S = 5.0  # the release request's own limit
SHA256 = "0123456789abcdef" * 4


def record(version="0.2.39", **changes):
    filename = "3VEK_%s_x64-setup.exe" % version
    value = {"ok": True, "version": version, "filename": filename, "href": "/downloads/" + filename,
             "bytes": 123456, "sha256": SHA256}
    value.update(changes)
    return value


def padded(value, size):
    """The record's JSON followed by white space up to `size` bytes (still valid JSON)."""
    text = json.dumps(value).encode()
    return text + b" " * (size - len(text))


def answer(status, body, headers=None, delay=0.0):
    def route(request):
        if delay:
            time.sleep(delay)
        return status, dict({"Content-Type": "application/json"}, **(headers or {})), body
    return route


def state(phase, latest=None, failure=None):
    return {"phase": phase, "current": "0.2.38", "latest": latest, "failure": failure}


READY = state("ready")
REQUIRED = state("required", "0.2.39")
NEWER = json.dumps(record()).encode()


class DroppingListener:
    """Port 443 that accepts and closes every connection: the TLS handshake
    fails. Counts the connections that sent something (a client hello); the
    online probe's bare connection sends nothing."""

    def __init__(self, address):
        self.hellos = 0
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((address, 443))
        self._sock.listen(16)
        self._sock.settimeout(0.1)
        self._stop = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(2)
                try:
                    if conn.recv(1):
                        with self._lock:
                            self.hellos += 1
                except OSError:
                    pass

    def count(self):
        with self._lock:
            return self.hellos

    def close(self):
        self._stop = True
        self._sock.close()


class Case:
    """One start of the driver with a product server (or none) of its own."""

    def __init__(self, number, name, routes=None, args=(), listener=None, follow=False):
        self.name = name
        address = "127.0.9.%d" % number
        hosts = private_hosts("product", address)
        self.server = FixtureServer("product", routes=routes, address=address) if routes else None
        self.listener = DroppingListener(address) if listener else None
        home = os.path.join(WORK, "case-" + name)
        env = {"XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
               "XDG_CONFIG_HOME": os.path.join(home, "config")}
        switches = ["--print-update-state"] + (["--follow-ready"] if follow else [])
        self.app = App(switches + list(args), binary=driver_path(), env=env, hosts=hosts)
        self._first_seen = {}  # answer text -> when it was first printed

    def watch(self):
        """Notes when each printed answer first showed up."""
        now = time.monotonic()
        for text in self.app.lines("read_update: "):
            self._first_seen.setdefault(text, now)

    def first_seen(self, value):
        for text, at in list(self._first_seen.items()):
            try:
                if json.loads(text) == value:
                    return at
            except ValueError:
                pass
        return None

    def release_requests(self, path=RELEASE_PATH):
        if not self.server:
            return []
        return [r for r in self.server.requests.all() if r.path == path]

    def close(self):
        self.app.stop()
        if self.server:
            self.server.close()
        if self.listener:
            self.listener.close()

    def diagnostics(self):
        return "case %s\nstdout:\n%s\nstderr:\n%s" % (self.name, self.app.stdout(), self.app.stderr()[-4000:])


class ReleaseCheck(E2ETest):
    @classmethod
    def setUpClass(cls):
        # Every case starts now; the tests below only wait for their own.
        specs = [
            ("current", {RELEASE_PATH: answer(200, json.dumps(record("0.2.38")).encode())}, {}),
            ("newer", {RELEASE_PATH: answer(200, NEWER)}, {}),
            ("malformed", {RELEASE_PATH: answer(200, NEWER[:-1])}, {}),
            ("at_limit", {RELEASE_PATH: answer(200, padded(record(), MAX_BODY))}, {}),
            ("oversize", {RELEASE_PATH: answer(200, padded(record(), MAX_BODY + 1))}, {}),
            ("server_error", {RELEASE_PATH: answer(500, NEWER)}, {}),
            ("slow", {RELEASE_PATH: answer(200, NEWER, delay=TIMEOUT_S + 1.5)}, {}),
            ("redirect", {RELEASE_PATH: answer(301, b"", {"Location": "/api/app/latest2?platform=windows"}),
                          "/api/app/latest2": answer(200, NEWER)}, {}),
            ("failed_restart", {RELEASE_PATH: answer(200, NEWER)},
             {"args": ["--quolvat-update-failed", "--quolvat-update-error=restart_failed"]}),
            ("error_switch_alone", {RELEASE_PATH: answer(200, NEWER)},
             {"args": ["--quolvat-update-error=restart_failed"]}),
            ("failed_restart_unreachable", None,
             {"args": ["--quolvat-update-failed", "--quolvat-update-error=restart_failed"]}),
            ("unreachable", None, {}),
            ("unreachable_follow", None, {"follow": True}),
            ("handshake_fails", None, {"listener": True}),
        ]
        cls.cases = {}
        for number, (name, routes, options) in enumerate(specs, start=1):
            case = Case(number, name, routes, **options)
            cls.cases[name] = case
            cls.addClassCleanup(case.close)
        # Times each answer was first printed, while the tests wait one by one.
        stop = threading.Event()

        def watch():
            while not stop.wait(0.05):
                for case in cls.cases.values():
                    case.watch()
        threading.Thread(target=watch, daemon=True).start()
        cls.addClassCleanup(stop.set)

    def final_state(self, name, expected, timeout=20):
        """Waits for `expected` as the case's read_update answer and checks the
        answers before it were all "checking"."""
        case = self.cases[name]
        seen = case.app.wait_update_state(lambda s: s == expected, timeout)
        self.assertIsNotNone(seen, "read_update never answered %r; %s" % (expected, case.diagnostics()))
        case.watch()
        states = case.app.update_states()
        self.assertEqual(states[-1], expected, case.diagnostics())
        self.assertTrue(all(s == state("checking") for s in states[:-1]), case.diagnostics())
        return case

    def settle(self, case, seconds):
        """Waits until `seconds` have passed since the case's last answer showed up."""
        case.watch()
        final = case.app.update_states()[-1]
        left = case.first_seen(final) + seconds - time.monotonic()
        if left > 0:
            time.sleep(left)

    def one_request(self, case, settle=1.5):
        """Exactly one GET of the release record in this start, also a while
        after the check ended."""
        self.settle(case, settle)
        requests = case.release_requests()
        self.assertEqual([(r.method, r.query) for r in requests], [("GET", {"platform": ["windows"]})],
                         case.diagnostics())
        return requests[0]

    # --- A record arrives ------------------------------------------------------

    def test_a_valid_newer_release_makes_the_update_required(self):
        self.one_request(self.final_state("newer", REQUIRED))

    def test_the_running_version_itself_is_not_newer(self):
        self.one_request(self.final_state("current", READY))

    def test_a_body_at_the_size_limit_is_read(self):
        self.one_request(self.final_state("at_limit", REQUIRED))

    def test_one_byte_over_the_size_limit_is_refused(self):
        self.one_request(self.final_state("oversize", READY))

    def test_malformed_json_is_refused(self):
        self.one_request(self.final_state("malformed", READY))

    def test_a_server_error_is_refused_whatever_its_body(self):
        self.one_request(self.final_state("server_error", READY))

    def test_a_redirect_is_not_followed(self):
        case = self.final_state("redirect", READY)
        self.one_request(case)
        self.assertEqual(case.release_requests("/api/app/latest2"), [], "the redirect was followed")

    def test_an_answer_slower_than_the_limit_counts_as_none(self):
        case = self.final_state("slow", READY)
        # Checking while the request waited; the gate opened once the
        # request's time was up, not before and not much later.
        self.assertEqual(case.app.update_states(), [state("checking"), READY])
        # The release request's connection is the server's first; the online
        # probe connects only after the request has given up.
        waited = case.first_seen(READY) - case.server.accepted[0]
        self.assertGreater(waited, TIMEOUT_S - 0.25, case.diagnostics())
        self.assertLess(waited, TIMEOUT_S + 4, case.diagnostics())
        self.one_request(case)

    # --- The switches of a rolled-back update ---------------------------------

    def test_a_failed_restart_with_the_release_still_newer_is_shown(self):
        failure = {"stage": "installation", "code": "restart_failed", "retryable": True}
        self.one_request(self.final_state("failed_restart", state("failed", "0.2.39", failure)))

    def test_the_error_switch_alone_changes_nothing(self):
        self.one_request(self.final_state("error_switch_alone", REQUIRED))

    def test_a_failed_restart_with_the_endpoint_unreachable_opens_the_app(self):
        self.final_state("failed_restart_unreachable", READY)

    # --- No endpoint ------------------------------------------------------------

    def test_an_unreachable_endpoint_opens_the_app(self):
        self.final_state("unreachable", READY)

    def test_an_unreachable_product_host_sends_the_window_offline(self):
        case = self.cases["unreachable_follow"]
        target = wait_until(lambda: case.app.lines("follow-ready: "), timeout=20)
        self.assertEqual(target, ["quolvat-offline://localhost/"], case.diagnostics())

    def test_a_failed_handshake_is_one_attempt_never_retried(self):
        case = self.final_state("handshake_fails", READY)
        self.settle(case, 1.5)
        self.assertEqual(case.listener.count(), 1, case.diagnostics())


if __name__ == "__main__":
    main()
