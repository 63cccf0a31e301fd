"""The release check at start-up, seen the way the update page sees it: through
read_update, read from the update page of the shipped app through WebKit's
remote inspector. A check that finds no newer release opens the gate: window
"main" then leaves the update page for the start page (or the offline page).

Every case is one start of the app against a product server of its own: the
app gets a hosts file where the product host is a loopback address of the
case. Cases run one at a time, each started by its test and stopped at its
end: a dozen apps started at once on two busy cores cannot bring their start
pages up within the app's own 10 s navigation limit. Each server counts the
release requests it gets; a start makes exactly one, never a retry."""
import json
import os
import socket
import threading
import time

from harness import App, FixtureServer, E2ETest, main, private_hosts, wait_until, WORK

RELEASE_PATH = "/api/app/latest"
OFFLINE_PAGE = "quolvat-offline://localhost/"
START_PAGE = (b'<!doctype html><html><head><meta name="application-name" content="3VEK"></head>'
              b'<body>start page</body></html>')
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


REQUIRED = state("required", "0.2.39")
NEWER = json.dumps(record()).encode()
READY = state("ready")


def opening(states):
    """Answers of an update page whose check found no newer release: checking,
    then at most a glimpse of ready before "main" leaves it."""
    ready = states[len(states) - 1:] == [READY]
    return all(s == state("checking") for s in (states[:-1] if ready else states))


class DroppingListener:
    """Port 443 that accepts and closes every connection: the TLS handshake
    fails. Notes for each connection, in order, whether it sent something (a
    client hello) or nothing (the online probe's bare connection)."""

    def __init__(self, address):
        self.kinds = []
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
                # A bare connection is closed at once (recv sees its end); a
                # client hello comes as soon as the client is scheduled.
                conn.settimeout(30)
                try:
                    kind = "hello" if conn.recv(1) else "bare"
                except OSError:
                    kind = "bare"
                with self._lock:
                    self.kinds.append(kind)

    def connections(self):
        with self._lock:
            return list(self.kinds)

    def close(self):
        self._stop = True
        self._sock.close()


class Case:
    """One start of the app with a product server (or none) of its own."""

    def __init__(self, number, name, routes=None, args=(), listener=None):
        self.name = name
        address = "127.0.9.%d" % number
        hosts = private_hosts("product", address)
        if routes is not None:
            routes = dict(routes, **{"/mini": lambda request: (200, {"Content-Type": "text/html"}, START_PAGE)})
        self.server = FixtureServer("product", routes=routes, address=address) if routes else None
        self.listener = DroppingListener(address) if listener else None
        home = os.path.join(WORK, "case-" + name)
        env = {"XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
               "XDG_CONFIG_HOME": os.path.join(home, "config")}
        self.app = App(list(args), env=env, hosts=hosts)
        self.watch = self.app.watch()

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
        return "case %s\nstates: %r\nlocations: %r\nstderr:\n%s" % (
            self.name, self.watch.update_states(), self.watch.location_history(), self.app.stderr()[-4000:])


class ReleaseCheck(E2ETest):
    @classmethod
    def setUpClass(cls):
        # Each test starts its own case (see `case`).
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
            ("handshake_fails", None, {"listener": True}),
        ]
        cls.specs = {name: (number, routes, options)
                     for number, (name, routes, options) in enumerate(specs, start=1)}

    def case(self, name):
        """Starts the case `name`; it is stopped when the test ends."""
        number, routes, options = self.specs[name]
        case = Case(number, name, routes, **options)
        self.addCleanup(case.close)
        return case

    def final_state(self, name, expected, timeout=120):
        """Waits for `expected` as the case's read_update answer and checks the
        answers before it were all "checking"."""
        case = self.case(name)
        seen = case.watch.wait_state(lambda s: s == expected, timeout)
        self.assertIsNotNone(seen, "read_update never answered %r; %s" % (expected, case.diagnostics()))
        states = case.watch.update_states()
        self.assertEqual(states[-1], expected, case.diagnostics())
        self.assertTrue(all(s == state("checking") for s in states[:-1]), case.diagnostics())
        return case

    def gate_opened(self, name, timeout=120):
        """The check found no newer release: "main" went on to the start page
        (one GET of it) and the update page never answered anything but
        checking."""
        case = self.case(name)
        arrived = wait_until(lambda: case.server.requests.wait(lambda r: r.path == "/mini", 0), timeout)
        self.assertIsNotNone(arrived, "main never went to the start page; " + case.diagnostics())
        self.assertTrue(opening(case.watch.update_states()), case.diagnostics())
        return case

    def one_request(self, case):
        """Exactly one GET of the release record in this start, counted once
        the check has ended (the caller waited for that), the app has ended
        and the server has finished every connection it took."""
        case.app.stop()
        self.assertTrue(case.server.wait_idle(), case.diagnostics())
        requests = case.release_requests()
        self.assertEqual([(r.method, r.query) for r in requests], [("GET", {"platform": ["windows"]})],
                         case.diagnostics())
        return requests[0]

    # --- A record arrives ------------------------------------------------------

    def test_a_valid_newer_release_makes_the_update_required(self):
        self.one_request(self.final_state("newer", REQUIRED))

    def test_the_running_version_itself_is_not_newer(self):
        self.one_request(self.gate_opened("current"))

    def test_a_body_at_the_size_limit_is_read(self):
        self.one_request(self.final_state("at_limit", REQUIRED))

    def test_one_byte_over_the_size_limit_is_refused(self):
        self.one_request(self.gate_opened("oversize"))

    def test_malformed_json_is_refused(self):
        self.one_request(self.gate_opened("malformed"))

    def test_a_server_error_is_refused_whatever_its_body(self):
        self.one_request(self.gate_opened("server_error"))

    def test_a_redirect_is_not_followed(self):
        case = self.gate_opened("redirect")
        self.one_request(case)
        self.assertEqual(case.release_requests("/api/app/latest2"), [], "the redirect was followed")

    def test_an_answer_slower_than_the_limit_counts_as_none(self):
        case = self.gate_opened("slow")
        # Checking while the request waited; the gate opened once the
        # request's time was up, not before and not much later.
        self.assertEqual(case.watch.update_states()[0], state("checking"), case.diagnostics())
        self.assertTrue(opening(case.watch.update_states()), case.diagnostics())
        # The release request's connection is the server's first; the online
        # probe connects (its bare connection is the server's second) only
        # after the request has given up, and the start page's come after.
        opened = case.server.requests.wait(lambda r: r.path == "/mini", 0).time
        self.assertGreater(opened - case.server.accepted[0], TIMEOUT_S - 0.25, case.diagnostics())
        gave_up = case.server.accepted[1] - case.server.accepted[0]
        self.assertLess(gave_up, TIMEOUT_S + 4, case.diagnostics())
        self.one_request(case)

    # --- The switches of a rolled-back update ---------------------------------

    def test_a_failed_restart_with_the_release_still_newer_is_shown(self):
        failure = {"stage": "installation", "code": "restart_failed", "retryable": True}
        self.one_request(self.final_state("failed_restart", state("failed", "0.2.39", failure)))

    def test_the_error_switch_alone_changes_nothing(self):
        self.one_request(self.final_state("error_switch_alone", REQUIRED))

    def test_a_failed_restart_with_the_endpoint_unreachable_opens_the_app(self):
        case = self.case("failed_restart_unreachable")
        self.assertIsNotNone(case.watch.wait_location(OFFLINE_PAGE, 120), case.diagnostics())
        self.assertTrue(opening(case.watch.update_states()), case.diagnostics())

    # --- No endpoint ------------------------------------------------------------

    def test_an_unreachable_product_host_sends_the_window_offline(self):
        case = self.case("unreachable")
        self.assertIsNotNone(case.watch.wait_location(OFFLINE_PAGE, 120), case.diagnostics())
        self.assertEqual(case.watch.location_history()[-1], OFFLINE_PAGE, case.diagnostics())

    def test_a_failed_handshake_is_one_attempt_never_retried(self):
        case = self.case("handshake_fails")
        # The release request's hello, then the probe's bare connection (the
        # host answers, so the gate sends "main" to the start page, whose own
        # connections come after).
        probed = wait_until(lambda: "bare" in case.listener.connections(), 120)
        self.assertIsNotNone(probed, case.diagnostics())
        kinds = case.listener.connections()
        self.assertEqual(kinds[:kinds.index("bare") + 1], ["hello", "bare"], case.diagnostics())


if __name__ == "__main__":
    main()
