"""Window "main"'s navigation policy and deep links on the shipped app.

The system opener is replaced the way the desktop allows: a recording handler
registered for http, https and mailto in this test's own XDG folders, so what
the app hands to the system browser lands in a file. Second launches share the
first app's runtime folder, so they hand their arguments over to it."""
import binascii
import http.server
import json
import os
import socket
import tempfile
import threading
import time

from harness import App, E2ETest, WORK, main, resolve, wait_until

START = "https://app.quolvat.kr/mini"
UPDATE_PAGE = "quolvat-update://localhost/"
# How long the app waits for its release request (seconds).
RELEASE_REQUEST_LIMIT = 5.0
APP_PAGE = ('<!doctype html><html><head><meta charset="utf-8"><meta name="application-name" content="3VEK">'
            '<title>mini</title></head><body>start page'
            '<iframe src="https://www.cma-cgm.com/embed"></iframe></body></html>').encode()
PLAIN = b'<!doctype html><html><head><meta charset="utf-8"><title>page</title></head><body>page</body></html>'
NEWER = json.dumps({"ok": True, "version": "9.9.9", "filename": "3VEK_9.9.9_x64-setup.exe",
                    "href": "/downloads/3VEK_9.9.9_x64-setup.exe", "bytes": 123456,
                    "sha256": "0123456789abcdef" * 4}).encode()


def html(body):
    return lambda request: (200, {"Content-Type": "text/html; charset=utf-8"}, body)


def status(code, body=b"none"):
    return lambda request: (code, {"Content-Type": "text/plain"}, body)


class Opener:
    """A default handler that records each URL: for http, https and mailto,
    and for schemes the app must never hand over (file, data, javascript and
    another program's scheme), so that one handed over would show."""

    SCHEMES = ("http", "https", "mailto", "file", "data", "javascript", "vnd.qv-other")

    def __init__(self, log_name="opened.txt"):
        data = os.environ["XDG_DATA_HOME"]
        config = os.environ["XDG_CONFIG_HOME"]
        self.log = os.path.join(WORK, log_name)
        open(self.log, "w").close()
        script = os.path.join(WORK, "record-%s.sh" % log_name)
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.log)
        os.chmod(script, 0o755)
        os.makedirs(os.path.join(data, "applications"), exist_ok=True)
        with open(os.path.join(data, "applications", "qv-record-open.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record\nExec=%s %%u\nNoDisplay=true\n"
                    "MimeType=%s\n" % (script, "".join("x-scheme-handler/%s;" % s for s in self.SCHEMES)))
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for scheme in self.SCHEMES:
                f.write("x-scheme-handler/%s=qv-record-open.desktop\n" % scheme)

    def opened(self):
        with open(self.log, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if line.strip()]


class PlainHttp:
    """Port 80 of a host's loopback address, recording every request."""

    def __init__(self, key_or_host):
        _, address = resolve(key_or_host)
        self.paths = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                owner.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self._httpd = http.server.ThreadingHTTPServer((address, 80), Handler)
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


class NavigationPolicy(E2ETest):
    maxDiff = None
    def setUp(self):
        super().setUp()
        self.opener = Opener()
        self.runtime = tempfile.mkdtemp(prefix="run-", dir=WORK)
        os.chmod(self.runtime, 0o700)

    def launch(self, *args):
        """An app start in this test's runtime folder (one running app)."""
        return self.start_app(list(args), env={"XDG_RUNTIME_DIR": self.runtime})

    def second_launch(self, *args):
        app = App(list(args), env={"XDG_RUNTIME_DIR": self.runtime})
        self._apps.append(app)
        code = app.wait_exit(120)
        self.assertEqual(code, 0, "the second launch did not hand over: %r\n%s" % (code, app.stderr()))

    def product(self, release):
        return self.serve("product", routes={"/api/app/latest": release, "/mini": html(APP_PAGE),
                                              "/y": html(PLAIN)})

    def gets(self, server, path):
        return [r for r in server.requests.all() if r.path == path]

    def record_loads(self, app):
        """Starts the page's own record of its loads (see refused); answers its
        mark, from which loads and commits read."""
        self.assertTrue(app.inspector.record_loads(), app.stderr())
        tree = app.inspector.command("Page.getResourceTree") or {}
        self.main_frame = tree.get("result", {}).get("frameTree", {}).get("frame", {}).get("id")
        self.assertIsNotNone(self.main_frame, tree)
        return len(app.inspector.events)

    def refused(self, app, url, since):
        """Sends "main" to `url` and waits for the end of that load in the
        page's own record: had it been let through, the page would have
        committed to it before the load ended. "main" committed to nothing
        since `since` (a mark of record_loads) and is where it was."""
        inspector = app.inspector
        where = app.evaluate("location.href")
        start = len(inspector.events)
        app.evaluate("location.href = %s, 1" % json.dumps(url))
        began = inspector.wait_event(lambda method, params: method == "Network.requestWillBeSent" and
                                     params.get("frameId") == self.main_frame and
                                     params.get("documentURL") == url, start)
        self.assertIsNotNone(began, "no load of %s began: %r" % (url, inspector.events[start:]))
        ended = inspector.wait_event(lambda method, params: method == "Page.frameStoppedLoading" and
                                     params.get("frameId") == self.main_frame, began)
        self.assertIsNotNone(ended, "the load of %s never ended: %r" % (url, inspector.events[start:]))
        self.assertEqual(self.commits(app, since), [])
        self.assertEqual(app.evaluate("location.href"), where)

    def loads(self, app, since):
        """The documents "main" began to load since the mark `since`, in order
        (one the app refused shows as the address it asked for)."""
        return [params.get("documentURL") for method, params in app.inspector.events[since:]
                if method == "Network.requestWillBeSent" and params.get("type") == "Document" and
                params.get("frameId") == self.main_frame]

    def commits(self, app, since):
        """The addresses "main" committed to since the mark `since`."""
        return [params["frame"].get("url") for method, params in app.inspector.events[since:]
                if method == "Page.frameNavigated" and params["frame"].get("id") == self.main_frame]

    def test_phase_ready_keeps_the_app_pages_and_sends_the_rest_to_the_browser(self):
        product = self.product(status(404))
        frame_host = self.serve("site.CMA", routes={"/embed": html(PLAIN)})
        sub = self.serve("www.app.quolvat.kr", routes={"/sub": html(PLAIN)})
        backend = self.serve("backend", routes={"/": html(PLAIN)})
        backend_sub = self.serve("qv-project.supabase.co", routes={"/auth": html(PLAIN)})
        other = self.serve("www.example.org", routes={"/w": html(PLAIN), "/z": html(PLAIN)})
        plain = PlainHttp("product")
        self._closers.append(plain.close)
        x = self.x11()

        app = self.launch()
        self.assertTrue(app.watch().wait_location(START, 120), "main never reached the start page:\n" + app.stderr())
        # The product page's third-party frame loads and is not sent anywhere.
        self.assertTrue(wait_until(lambda: self.gets(frame_host, "/embed"), 60))
        mark = self.record_loads(app)

        self.refused(app, "http://app.quolvat.kr/x", mark)
        self.assertTrue(wait_until(lambda: "http://app.quolvat.kr/x" in self.opener.opened(), 60))
        self.assertEqual(plain.paths, [])

        self.refused(app, "https://supabase.co/", mark)
        self.assertTrue(wait_until(lambda: "https://supabase.co/" in self.opener.opened(), 60))
        self.assertEqual(backend.requests.all(), [])

        # window.open never makes a window: other hosts go to the opener, the
        # product host does nothing (looked at below, after a whole load has
        # gone through the app's loop since).
        self.assertIs(app.evaluate("window.open('https://www.example.org/w') === null"), True)
        self.assertIs(app.evaluate("window.open('https://app.quolvat.kr/y') === null"), True)
        self.assertTrue(wait_until(lambda: "https://www.example.org/w" in self.opener.opened(), 60))

        # The update page is not reachable from a product page in phase ready.
        self.refused(app, "quolvat-update://localhost/", mark)
        self.assertEqual(len([w for w in x.windows() if w["mapped"]]), 1)
        self.assertEqual(self.gets(product, "/y"), [])

        self.refused(app, "https://www.example.org/z", mark)
        self.assertTrue(wait_until(lambda: "https://www.example.org/z" in self.opener.opened(), 60))
        self.assertEqual(other.requests.all(), [], "a refused navigation reached its host")

        self.assertEqual(self.opener.opened(), ["http://app.quolvat.kr/x", "https://supabase.co/",
                                                "https://www.example.org/w", "https://www.example.org/z"])

        # A product subdomain and a subdomain of the hosted backend load.
        app.evaluate("location.href = 'https://www.app.quolvat.kr/sub', 1")
        self.assertTrue(app.watch().wait_location("https://www.app.quolvat.kr/sub", 60))
        app.evaluate("location.href = 'https://qv-project.supabase.co/auth', 1")
        self.assertTrue(app.watch().wait_location("https://qv-project.supabase.co/auth", 60))
        self.assertEqual(len(self.gets(sub, "/sub")), 1)
        self.assertEqual(len(self.gets(backend_sub, "/auth")), 1)

        # A link delivered by a second launch in phase ready moves "main".
        self.second_launch("quolvat://open?q=ready%20now&carrier=zim")
        self.assertTrue(app.watch().wait_location(START + "?q=ready+now&carrier=ZIM", 60))
        self.assertEqual(len(self.opener.opened()), 4)

    def test_only_web_addresses_reach_the_system_opener(self):
        self.product(status(404))
        other = self.serve("www.example.org", routes={"/w": html(PLAIN), "/l": html(PLAIN)})
        app = self.launch()
        self.assertTrue(app.watch().wait_location(START, 120), app.stderr())

        def click(url, target):
            app.evaluate("(function () { const a = document.createElement('a'); a.href = %s; a.target = %s;"
                         " document.body.appendChild(a); a.click(); return 1; })()"
                         % (json.dumps(url), json.dumps(target)))

        for url in ("file:///etc/passwd", "data:text/html,<b>x</b>", "vnd.qv-other://run?x=1"):
            app.evaluate("window.open(%s), 1" % json.dumps(url))
            click(url, "_blank")
            click(url, "")
        # Each request is handled in turn on the app's UI thread: once the web
        # addresses that follow have reached the opener, the others were refused.
        app.evaluate("window.open('https://www.example.org/w'), 1")
        click("https://www.example.org/l", "")
        self.assertTrue(wait_until(lambda: len(self.opener.opened()) >= 2, 60), self.opener.opened())
        self.assertEqual(self.opener.opened(), ["https://www.example.org/w", "https://www.example.org/l"])
        self.assertEqual(app.evaluate("location.href"), START)
        self.assertEqual(other.requests.all(), [])

    def deliver(self, args):
        """Hands `args` to the running app the way a second launch does;
        answers the app's one-byte reply (b"" when it refused)."""
        display = "x11:" + os.environ["DISPLAY"]
        name = "instance-%s.sock" % binascii.hexlify(display.encode()).decode()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(60)
            s.connect(os.path.join(self.runtime, "kr.quolvat.desktop", name))
            s.sendall(json.dumps(args).encode())
            s.shutdown(socket.SHUT_WR)
            return s.recv(1)

    def test_a_flood_of_run_time_links_ends_on_the_newest(self):
        self.product(status(404))
        app = self.launch()
        self.assertTrue(app.watch().wait_location(START, 120), app.stderr())
        answers = [self.deliver(["quolvat://open?q=n%d" % i]) for i in range(1000)]
        self.assertEqual(answers, [b"1"] * 1000)
        self.assertEqual(self.deliver(["quolvat://[bad", "quolvat://open?q=spoiled"]), b"1")
        self.assertTrue(app.watch().wait_location(START + "?q=n999", 60), app.watch().location_history()[-5:])
        # One more link, handled after all the others: "main" goes from the
        # newest straight to it, no load in between.
        mark = self.record_loads(app)
        self.assertEqual(self.deliver(["quolvat://open?q=after"]), b"1")
        self.assertTrue(app.watch().wait_location(START + "?q=after", 60), app.watch().location_history()[-5:])
        self.assertEqual(self.loads(app, mark), [START + "?q=after"])
        self.assertTrue(app.running())

    def phase_now(self, app):
        """The phase read_update answers now, asked by the page in "main"; None
        when the page may not ask (only the update page may) or no answer came."""
        self._reads = getattr(self, "_reads", 0) + 1
        key = json.dumps("__qvPhaseRead%d" % self._reads)
        app.evaluate("window.__3vek.invoke('read_update', {}).then((v) => { window[%s] = JSON.stringify(v); },"
                     " () => { window[%s] = 'null'; }), 1" % (key, key))
        if not wait_until(lambda: isinstance(app.evaluate("window[%s] || null" % key), str), 60):
            return None
        answer = json.loads(app.evaluate("window[%s]" % key))
        return answer.get("phase") if isinstance(answer, dict) else None

    def test_phase_checking_shows_only_the_update_page_and_opens_nothing(self):
        # Every step must happen while the app's release request is pending,
        # and the app gives that request 5 s of its own. A start gives the
        # verdict when its steps ended within 5 s of the launch (the request
        # cannot have timed out yet) or when the app still answers "checking"
        # after them; otherwise they prove nothing either way and the case
        # starts again with a fresh app (on a busy machine the steps may need a
        # few starts to fit).
        product_route = {}
        product = self.product(lambda request: product_route["fn"](request))
        other = self.serve("www.example.org", routes={"/c": html(PLAIN)})
        for attempt in range(10):
            if self.checking_phase_start(product, product_route, other, attempt):
                return
        self.fail("the phase left checking before the steps were done in ten starts")

    def checking_phase_start(self, product, product_route, other, attempt):
        held = threading.Event()
        self._closers.append(held.set)

        def slow(request):
            held.wait(40)
            return 404, {"Content-Type": "text/plain"}, b"none"
        product_route["fn"] = slow
        self.opener = Opener("opened-%d.txt" % attempt)
        self.runtime = tempfile.mkdtemp(prefix="run-", dir=WORK)
        os.chmod(self.runtime, 0o700)
        product_seen = len(product.requests.all())
        other_seen = len(other.requests.all())

        def gets(path):
            return [r for r in product.requests.all()[product_seen:] if r.path == path]
        launched = time.monotonic()
        app = self.launch()
        failure = None
        try:
            self.assertTrue(wait_until(lambda: gets("/api/app/latest"), 120), app.stderr())
            # Read directly, not through the watcher: its passes would take the
            # app's time while the steps race the request's limit.
            self.assertTrue(wait_until(lambda: app.evaluate("location.href") == UPDATE_PAGE, 60))
            mark = self.record_loads(app)

            self.refused(app, "https://app.quolvat.kr/mini", mark)
            app.evaluate("window.open('https://www.example.org/c'), 1")
            self.refused(app, "https://www.example.org/c", mark)
            self.second_launch("quolvat://open?q=later")
            self.assertEqual(gets("/mini"), [])
            self.assertEqual(other.requests.all()[other_seen:], [])
        except AssertionError as e:
            failure = e
        if time.monotonic() - launched >= RELEASE_REQUEST_LIMIT and self.phase_now(app) != "checking":
            held.set()
            app.stop()
            return False
        if failure is not None:
            raise failure
        # The check ends: the gate opens on the link, which was kept, not
        # followed; the start page is the first page "main" shows since.
        held.set()
        self.assertTrue(app.watch().wait_location(START + "?q=later", 120), app.watch().location_history())
        self.assertEqual([r.raw_query for r in gets("/mini")], ["q=later"])
        self.assertEqual(self.commits(app, mark), [START + "?q=later"])
        self.assertEqual(other.requests.all()[other_seen:], [])
        self.assertEqual(self.opener.opened(), [])
        return True

    def test_launch_links_choose_the_page_to_return_to(self):
        product = self.product(status(404))
        app = self.launch("quolvat://x?carrier=cma&q=%20ab%20c%20")
        got = wait_until(lambda: self.gets(product, "/mini"), 120)
        self.assertTrue(got, "no start page request:\n" + app.stderr())
        self.assertEqual(got[0].raw_query, "q=ab+c&carrier=CMA")
        app.stop()

        # Foreign schemes and empty links are skipped; repeated keys take the
        # first usable value; a reference is cut to 256 characters.
        app = self.launch("https://app.quolvat.kr/evil", "quolvat://", "quolvat://x?q=",
                          "quolvat://x?carrier=bad&q=%20&carrier=hlc&q=" + "r" * 300 + "&carrier=msc")
        got = wait_until(lambda: self.gets(product, "/mini")[1:], 120)
        self.assertTrue(got, "no start page request:\n" + app.stderr())
        self.assertEqual(got[0].raw_query, "q=" + "r" * 256 + "&carrier=HLC")
        self.assertEqual(self.gets(product, "/evil"), [])

    def test_run_time_links_in_phase_required_wait_for_the_update(self):
        release = {"route": status(200, NEWER)}
        product = self.product(lambda request: release["route"](request))
        app = self.launch()
        self.assertTrue(app.watch().wait_state(lambda s: s.get("phase") == "required", 120), app.stderr())

        mark = self.record_loads(app)
        self.second_launch("quolvat://open?q=used&carrier=one")
        # One element that is no URL spoils the whole delivery.
        self.second_launch("quolvat://[bad", "quolvat://open?q=ignored")
        self.assertEqual(self.gets(product, "/mini"), [])

        # The update's own check finds no newer release: the app opens on the
        # link, the first page "main" shows since the links came.
        release["route"] = status(404)
        app.evaluate("window.__3vek.invoke('start_update', {}), 1")
        got = wait_until(lambda: self.gets(product, "/mini"), 120)
        self.assertTrue(got, "no start page request:\n" + app.stderr())
        self.assertEqual(got[0].raw_query, "q=used&carrier=ONE")
        self.assertTrue(app.watch().wait_location(START + "?q=used&carrier=ONE", 60))
        self.assertEqual(self.commits(app, mark), [START + "?q=used&carrier=ONE"])
        self.assertEqual(len(self.gets(product, "/mini")), 1)


if __name__ == "__main__":
    main()
