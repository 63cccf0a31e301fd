"""The update gate opening on the shipped app: window "main" leaves the update
page for the start page and stays there once the page has answered the check,
goes back to the update page with navigation_failed when it does not (and
"Try again" sends it again), lands on the offline page when the product host
is down, and the Update button runs the update runner.

Every case is one start of the app against a product server of its own (a
loopback address and hosts file per case), so the cases run at the same time.
Where "main" is and what the update page's read_update answers are read
through WebKit's remote inspector."""
import json
import os
import threading
import time

from harness import App, E2ETest, FixtureServer, WORK, install_app, main, private_hosts, wait_until

RELEASE_PATH = "/api/app/latest"
SHA256 = "0123456789abcdef" * 4
UPDATE_PAGE = "quolvat-update://localhost/"
OFFLINE_PAGE = "quolvat-offline://localhost/"
LIMIT_S = 10.0  # the navigation's own limit
# Each page posts {"left": path} to /__report as "main" leaves it: when the
# server gets that, the app has sent "main" elsewhere.
LEAVING = (b'<script>addEventListener("pagehide", () => navigator.sendBeacon("/__report",'
           b' JSON.stringify({left: location.pathname})));</script>')
APP_PAGE = (b'<!doctype html><html><head><meta charset="utf-8"><meta name="application-name" content="3VEK">'
            b'<title>mini</title>' + LEAVING + b'</head><body>start page</body></html>')
PLAIN_PAGE = (b'<!doctype html><html><head><meta charset="utf-8"><title>mini</title>' + LEAVING +
              b'</head><body>no meta</body></html>')


def record(version):
    filename = "3VEK_%s_x64-setup.exe" % version
    return json.dumps({"ok": True, "version": version, "filename": filename, "href": "/downloads/" + filename,
                       "bytes": 123456, "sha256": SHA256}).encode()


def html(body):
    return lambda request: (200, {"Content-Type": "text/html; charset=utf-8"}, body)


def status(code, body=b"none"):
    return lambda request: (code, {"Content-Type": "text/plain"}, body)


def redirect(location):
    return lambda request: (302, {"Location": location, "Content-Type": "text/plain"}, b"")


def sequence(*routes):
    """A route that answers with the next of `routes` on each request, the last one for ever."""
    state = {"n": 0}
    lock = threading.Lock()

    def route(request):
        with lock:
            i = min(state["n"], len(routes) - 1)
            state["n"] += 1
        return routes[i](request)
    return route


def update_state(phase, latest=None, failure=None):
    return {"phase": phase, "current": "0.2.38", "latest": latest, "failure": failure}


NAVIGATION_FAILED = update_state("ready", None, {"stage": "navigation", "code": "navigation_failed",
                                                 "retryable": True})


class Case:
    """One start of the app with a product server (or none) of its own."""

    def __init__(self, number, name, routes=None):
        self.name = name
        address = "127.0.10.%d" % number
        hosts = private_hosts("product", address)
        self.server = FixtureServer("product", routes=routes, address=address) if routes is not None else None
        self.origin = self.server.origin if self.server else None
        home = os.path.join(WORK, "nav-" + name)
        env = {"XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
               "XDG_CONFIG_HOME": os.path.join(home, "config")}
        # Installed where an update can replace it, so the Update button
        # reaches the download.
        self.app = App(env=env, hosts=hosts, binary=install_app(env["XDG_DATA_HOME"]))
        self.watch = self.app.watch()

    def requests(self, path):
        return [r for r in self.server.requests.all() if r.path == path] if self.server else []

    def paths(self, prefix):
        return [r.path for r in self.server.requests.all() if r.path.startswith(prefix)] if self.server else []

    def click(self, element_id):
        return self.app.evaluate("(() => { const b = document.getElementById(%s); if (!b || b.hidden || b.disabled) "
                                 "return false; b.click(); return true; })()" % json.dumps(element_id))

    def close(self):
        self.app.stop()
        if self.server:
            self.server.close()

    def diagnostics(self):
        return "case %s\nlocations: %r\nstates: %r\nrequests: %r\nstderr:\n%s" % (
            self.name, self.watch.location_history(), self.watch.update_states(),
            [r.path for r in self.server.requests.all()] if self.server else None, self.app.stderr()[-3000:])


class CaseTest(E2ETest):
    SPECS = []

    @classmethod
    def setUpClass(cls):
        cls.cases = {}
        for number, (name, routes) in enumerate(cls.SPECS, start=cls.FIRST):
            case = Case(number, name, routes)
            cls.cases[name] = case
            cls.addClassCleanup(case.close)

    def arrive(self, case, href, timeout=120):
        self.assertIsNotNone(case.watch.wait_location(href, timeout), "main never showed %s; %s"
                             % (href, case.diagnostics()))

    def stays(self, case, href, seconds):
        """`main` shows `href` for `seconds` after it arrived, and never the update page again."""
        arrived = case.watch.arrived_at(href)
        left = arrived + seconds - time.monotonic()
        if left > 0:
            time.sleep(left)
        self.assertEqual(case.watch.location(), href, case.diagnostics())
        history = case.watch.location_history()
        self.assertEqual(history[history.index(href):], [href], case.diagnostics())

    def fails_back(self, case, started, page):
        """Back on the update page with navigation_failed, having left `page`
        about 10 s after `started`."""
        seen = case.watch.wait_state(lambda s: s == NAVIGATION_FAILED, timeout=120)
        self.assertIsNotNone(seen, case.diagnostics())
        self.assertEqual(case.watch.location(), UPDATE_PAGE, case.diagnostics())
        left = case.server.requests.wait(lambda r: r.path == "/__report" and json.loads(r.body) == {"left": page}, 60)
        self.assertIsNotNone(left, case.diagnostics())
        took = left.time - started
        # The app's limit starts when it navigates, which comes before the
        # server sees the request by however long a loaded machine takes; a
        # page judged at once (without waiting the limit out) fails back within
        # a second of the request, far below half the limit. The page's word
        # that "main" left it follows the app's navigation back at once.
        self.assertGreater(took, LIMIT_S / 2, case.diagnostics())
        self.assertLess(took, LIMIT_S + 4, case.diagnostics())


class GateOpens(CaseTest):
    FIRST = 1
    SPECS = [
        ("release_404", {RELEASE_PATH: status(404), "/mini": html(APP_PAGE)}),
        ("release_current", {RELEASE_PATH: status(200, record("0.2.38")), "/mini": html(APP_PAGE)}),
        ("no_meta", {RELEASE_PATH: status(404), "/mini": html(PLAIN_PAGE)}),
        ("redirect_login", {RELEASE_PATH: status(404), "/mini": redirect("/login"), "/login": html(APP_PAGE)}),
        ("redirect_fragment", {RELEASE_PATH: status(404), "/mini": sequence(redirect("/mini#top"), html(APP_PAGE))}),
        ("host_down", None),
    ]

    def test_no_newer_release_opens_the_start_page_for_good(self):
        for name in ("release_404", "release_current"):
            case = self.cases[name]
            self.arrive(case, case.origin + "/mini")
            self.stays(case, case.origin + "/mini", 15)
            self.assertEqual(len(case.requests("/mini")), 1, case.diagnostics())
            self.assertEqual(len(case.requests(RELEASE_PATH)), 1, case.diagnostics())

    def test_a_page_without_the_app_marker_goes_back_and_try_again_sends_it_again(self):
        case = self.cases["no_meta"]
        self.assertIsNotNone(wait_until(lambda: case.requests("/mini"), 120), case.diagnostics())
        self.fails_back(case, case.requests("/mini")[0].time, "/mini")
        self.assertEqual(case.watch.update_states()[-1], NAVIGATION_FAILED)
        self.assertEqual(len(case.requests("/mini")), 1, case.diagnostics())
        self.assertTrue(case.click("update"), case.diagnostics())
        self.assertIsNotNone(wait_until(lambda: len(case.requests("/mini")) == 2, 60), case.diagnostics())
        self.assertEqual(len(case.requests(RELEASE_PATH)), 1, "Try again checks no release; " + case.diagnostics())

    def test_a_redirect_to_another_path_fails(self):
        case = self.cases["redirect_login"]
        self.assertIsNotNone(wait_until(lambda: case.requests("/login"), 120), case.diagnostics())
        self.fails_back(case, case.requests("/mini")[0].time, "/login")

    def test_a_redirect_that_only_adds_a_fragment_succeeds(self):
        case = self.cases["redirect_fragment"]
        target = case.origin + "/mini#top"
        self.arrive(case, target)
        self.stays(case, target, LIMIT_S + 3)

    def test_the_product_host_down_ends_on_the_offline_page(self):
        case = self.cases["host_down"]
        self.arrive(case, OFFLINE_PAGE)
        # The offline page passes the check: no way back to the update page.
        self.stays(case, OFFLINE_PAGE, LIMIT_S + 3)


class UpdateButton(CaseTest):
    FIRST = 21
    SPECS = [
        ("now_current", {RELEASE_PATH: sequence(status(200, record("0.2.39")), status(200, record("0.2.38"))),
                         "/mini": html(APP_PAGE)}),
        ("expired_twice", {RELEASE_PATH: status(200, record("0.2.39")),
                           "/downloads/3VEK_0.2.39_x64-setup.exe": status(410)}),
        ("expired_then_newer", {RELEASE_PATH: sequence(status(200, record("0.2.39")), status(200, record("0.2.39")),
                                                       status(200, record("0.2.40"))),
                                "/downloads/3VEK_0.2.39_x64-setup.exe": status(404),
                                "/downloads/3VEK_0.2.40_x64-setup.exe": status(200, b"x" * 1000)}),
        ("server_error", {RELEASE_PATH: status(200, record("0.2.39")),
                          "/downloads/3VEK_0.2.39_x64-setup.exe": status(500)}),
    ]

    def start_update(self, case):
        required = update_state("required", "0.2.39")
        self.assertIsNotNone(case.watch.wait_state(lambda s: s == required, 120), case.diagnostics())
        self.assertTrue(wait_until(lambda: case.click("update"), 60), case.diagnostics())

    def final(self, case, expected, timeout=120):
        """`expected` is reached and stays: "failed" is the runner's last act, so
        only a new job could change it, and that would be the update page's
        doing once it shows the failure. Its start_update sets "checking" on
        the spot; a read_update the page sends after showing the failure is
        answered after it."""
        self.assertIsNotNone(case.watch.wait_state(lambda s: s == expected, timeout), case.diagnostics())
        code = expected["failure"]["code"]
        shown = ("(() => { const f = document.getElementById('failure'); "
                 "return !f.hidden && f.textContent.includes(%s); })()" % json.dumps(code))
        self.assertTrue(wait_until(lambda: case.app.evaluate(shown), 60), case.diagnostics())
        self.assertEqual(self.read_update_now(case), expected, case.diagnostics())
        self.assertEqual(case.watch.update_states()[-1], expected, case.diagnostics())

    def read_update_now(self, case):
        """The answer of a read_update the update page sends now."""
        box = "Symbol.for('3vek.e2e.read_now')"
        case.app.evaluate("(window[%s] = null, window.__3vek.invoke('read_update', {}).then((a) => "
                          "{ window[%s] = JSON.stringify(a); }), 1)" % (box, box))
        text = wait_until(lambda: case.app.evaluate("window[%s]" % box), 60)
        self.assertIsNotNone(text, case.diagnostics())
        answer = json.loads(text)
        return json.loads(answer) if isinstance(answer, str) else answer

    def test_a_release_gone_before_the_click_opens_the_app_without_a_download(self):
        case = self.cases["now_current"]
        self.start_update(case)
        self.arrive(case, case.origin + "/mini")
        self.assertEqual(len(case.requests(RELEASE_PATH)), 2, case.diagnostics())
        self.assertEqual(case.paths("/downloads/"), [], case.diagnostics())

    def test_an_installer_gone_twice_is_release_expired(self):
        case = self.cases["expired_twice"]
        self.start_update(case)
        self.final(case, update_state("failed", "0.2.39", {"stage": "download", "code": "release_expired",
                                                           "retryable": True}))
        # The page's check, then two checks and two downloads by the runner.
        self.assertEqual(len(case.requests(RELEASE_PATH)), 3, case.diagnostics())
        self.assertEqual(case.paths("/downloads/"), ["/downloads/3VEK_0.2.39_x64-setup.exe"] * 2, case.diagnostics())

    def test_an_expired_installer_is_followed_by_the_newer_release(self):
        case = self.cases["expired_then_newer"]
        self.start_update(case)
        seen = case.watch.wait_state(lambda s: s.get("latest") == "0.2.40" and s["phase"] == "failed", 120)
        self.assertIsNotNone(seen, case.diagnostics())
        self.assertEqual(case.paths("/downloads/"), ["/downloads/3VEK_0.2.39_x64-setup.exe",
                                                     "/downloads/3VEK_0.2.40_x64-setup.exe"], case.diagnostics())
        self.assertEqual(len(case.requests(RELEASE_PATH)), 3, case.diagnostics())
        self.assertNotIn("release_expired", json.dumps(case.watch.update_states()), case.diagnostics())

    def test_a_server_error_is_download_failed_after_one_request(self):
        case = self.cases["server_error"]
        self.start_update(case)
        self.final(case, update_state("failed", "0.2.39", {"stage": "download", "code": "download_failed",
                                                           "retryable": True}))
        self.assertEqual(case.paths("/downloads/"), ["/downloads/3VEK_0.2.39_x64-setup.exe"], case.diagnostics())
        self.assertEqual(len(case.requests(RELEASE_PATH)), 2, case.diagnostics())


class Held:
    """A route that answers only once the test lets it (or after `limit_s`)."""

    def __init__(self, route, limit_s=300):
        self.route = route
        self.limit_s = limit_s
        self.release = threading.Event()

    def __call__(self, request):
        self.release.wait(self.limit_s)
        return self.route(request)


READY_TEXTS = {"ko": "앱 여는 중", "en": "Opening app"}


class LateStartPage(CaseTest):
    FIRST = 31
    START = Held(html(APP_PAGE))
    SPECS = [("late_start", {RELEASE_PATH: status(404), "/mini": START})]

    def test_the_update_page_opens_the_app_while_the_start_page_loads(self):
        # While "main" waits for the start page, the update page is still the
        # shown document: its read_update calls are answered and it shows the
        # ready text, not "Checking version".
        case = self.cases["late_start"]
        self.addCleanup(self.START.release.set)
        self.assertIsNotNone(wait_until(lambda: case.requests("/mini"), 120), case.diagnostics())
        ready = update_state("ready")

        def shown():
            text = case.app.evaluate("JSON.stringify([location.href, navigator.language, "
                                     "document.getElementById('status').textContent, document.title])")
            seen = json.loads(text) if isinstance(text, str) else None
            return seen if seen and seen[0] == UPDATE_PAGE and seen[2] in READY_TEXTS.values() else None
        # Shown only until the navigation's own limit runs out.
        seen = wait_until(shown, LIMIT_S)
        self.assertIsNotNone(seen, case.diagnostics())
        language = "ko" if seen[1].lower().startswith("ko") else "en"
        self.assertEqual(seen[2:], [READY_TEXTS[language]] * 2, case.diagnostics())
        self.assertIsNotNone(case.watch.wait_state(lambda s: s == ready, LIMIT_S), case.diagnostics())
        self.assertEqual(len(case.requests("/mini")), 1, case.diagnostics())
        # The start page answers: "main" moves on and stays.
        self.START.release.set()
        self.arrive(case, case.origin + "/mini")
        self.stays(case, case.origin + "/mini", 3)


if __name__ == "__main__":
    main()
