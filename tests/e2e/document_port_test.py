"""The document port, the carrier page hooks and the port messages on the
shipped app: MAERSK lookups from a product page through lookup_carrier, each
on a fixture tracking page under MAERSK's real host name that shows one case.
A page reaches "ready" through the port and gets the host's reply (the lookup
ends with the capture); a top-frame http: navigation is refused before any
request; more than 32 documents end the flow; a replaceState to another path,
iframes of other origins and an in-origin redirect, a back navigation to a
page-cache document, 200 denied popups in each of two documents, popups from a
page that never finishes loading and a hostile page each end as they should.
The answer's words and diagnostics are read from the lookup answer and from
the diagnostics attempt."""
import http.server
import json
import os
import select
import threading
import time
import urllib.request

from carrier_sites import CarrierSiteTest, html, page_text
from harness import main, resolve, wait_until

SHIPMENT = {"containers": [{"container_num": "MSKU7654321", "events": [{"activity": "LOAD"}]}]}


class PlainHttp:
    """Plain http on port 80 of a host's loopback address: records every
    request it gets and answers each with a small page."""

    def __init__(self, key):
        self.host, address = resolve(key)
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.requests.append(self.path)
                body = b"<!doctype html><p>plain</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._server = http.server.ThreadingHTTPServer((address, 80), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def url(self, path):
        return "http://%s%s" % (self.host, path)

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def web_processes(app_pid):
    """The pids of the WebKit web processes under the app's process."""
    parents = {}
    names = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        parents[int(name)] = int(fields[1])
        names[int(name)] = comm
    found = set()
    for pid, comm in names.items():
        if not comm.startswith("WebKitWebProc"):
            continue
        ancestor = parents.get(pid)
        for _ in range(16):
            if ancestor is None or ancestor <= 1:
                break
            if ancestor == app_pid:
                found.add(pid)
                break
            ancestor = parents.get(ancestor)
    return found


def wait_exits(pids, deadline):
    """The pids of `pids` still running at time.monotonic() `deadline` (each
    watched through a pidfd until it ends)."""
    left = set()
    for pid in pids:
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                left.add(pid)
        finally:
            os.close(fd)
    return left


class DocumentPort(CarrierSiteTest):
    def setUp(self):
        super().setUp()
        self.site = self.serve("site.MAERSK")
        self.api = self.serve("api.MAERSK")
        self.plain = PlainHttp("site.MAERSK")
        self._closers.append(self.plain.close)
        self.other = self.serve("test.other")
        self.other.route("/frame", lambda request: html(b"<!doctype html><p>another site</p>", "no-store"))
        self.flows = 0  # site flows this app has started: the next flow's label number
        self.app = self.open()

    def route_page(self, reference, name, path=None, cache="no-store", **values):
        values.setdefault("API_ORIGIN", self.api.origin)
        values.setdefault("API_REF", reference)
        self.site.route(path or "/tracking/" + reference, lambda request: html(page_text(name, **values), cache))

    def serve_api(self, reference):
        self.api.route("/synergy/tracking/" + reference, lambda request: (
            200, {"Content-Type": "application/json", "Access-Control-Allow-Origin": self.site.origin},
            json.dumps(dict(SHIPMENT, reference=reference)).encode("utf-8")))

    def maersk_lookup(self, reference, timeout=None):
        """The registered lookup's result and its diagnostics events."""
        poll, attempt_id = self.start("dp-%s" % reference, "MAERSK", "bl", reference)
        self.flows += 1
        result = self.result_of(poll, timeout=timeout, interval=0.2)
        events = self.attempt_events(attempt_id)
        self.assert_no_carrier_window()
        return result, events

    def assert_failure(self, result, reason, stage, point, **extra):
        self.assertEqual(result.get("ok"), False, result)
        diagnostics = result["diagnostics"]
        self.assertEqual((result["reason"], diagnostics["stage"], diagnostics["failurePoint"]), (reason, stage, point),
                         result)
        for key, value in extra.items():
            self.assertEqual(diagnostics.get(key), value, result)

    def test_ready_reply_frames_redirect_and_a_hostile_page(self):
        # An in-origin 302 to another path; the page holds a data: iframe and
        # an iframe of another site, then asks the API: the capture arrives.
        self.site.route("/tracking/200000001", lambda request: (
            302, {"Location": "/track/200000001/page"}, b""))
        self.route_page("200000001", "port_frames.html", path="/track/200000001/page",
                        FRAME_URL=self.other.url("/frame"))
        self.serve_api("200000001")
        result, events = self.maersk_lookup("200000001")
        self.assertEqual(result.get("ok"), True, result)
        self.assertEqual(result["capture"]["payload"], dict(SHIPMENT, reference="200000001"))
        self.assertEqual(result["capture"]["url"], self.api.origin + "/synergy/tracking/200000001?operator=MAEU")
        # One document: the redirect's target is the document that started.
        self.assertEqual(events.count("document_started/initial"), 1, events)
        self.assertEqual(events.count("document_ready/relay_ready"), 1, events)
        self.assertEqual([r.path for r in self.other.requests.all()], ["/frame"])

        # The hostile page: none of its tries reaches the flow.
        label = "carrier-maersk-%d" % self.flows
        self.route_page("200000002", "port_hostile.html", REQUEST_ID=label)
        self.serve_api("200000002")
        result, events = self.maersk_lookup("200000002")
        report = self.site.reports.wait(lambda item: isinstance(item, dict) and "hostile" in item, timeout=60)
        self.assertIsNotNone(report)
        seen = report["hostile"]
        self.assertEqual(seen["early"], {"flowKey": "TypeError", "portKey": "TypeError", "symbolFor": "TypeError"})
        self.assertEqual((seen["drained"], seen["document"], seen["fake"]), ([], 1, False), seen)
        self.assertEqual(result.get("ok"), True, result)
        self.assertEqual(result["capture"]["payload"], dict(SHIPMENT, reference="200000002"))
        self.assertEqual(events.count("document_ready/relay_ready"), 1, events)

    def test_refused_navigations_and_limits(self):
        # A top-frame http: navigation: refused before its request is sent.
        self.route_page("200000003", "port_leave_http.html", HTTP_URL=self.plain.url("/tracking/plain"))
        result, events = self.maersk_lookup("200000003")
        self.assert_failure(result, "request_denied", "first_page", "scheme_denied",
                            deniedScheme="http", deniedOrigin="http://www.maersk.com")
        self.assertIn("flow_return/scheme_denied", events)
        self.assertEqual(self.plain.requests, [])
        # The listener does answer plain http: the page's request would have
        # been seen.
        urllib.request.urlopen(self.plain.url("/probe"), timeout=60).read()
        self.assertEqual(self.plain.requests, ["/probe"])

        # A server redirect of the top frame to http: is refused the same way.
        self.site.route("/tracking/200000009", lambda request: (
            302, {"Location": self.plain.url("/redirected")}, b""))
        result, events = self.maersk_lookup("200000009")
        self.assert_failure(result, "request_denied", "first_page", "scheme_denied",
                            deniedScheme="http", deniedOrigin="http://www.maersk.com")
        self.assertEqual(self.plain.requests, ["/probe"])

        # Every document moves on at once: the 33rd start ends the flow.
        for step in range(40):
            path = "/tracking/200000004" + ("" if step == 0 else "/%d" % step)
            self.route_page("200000004", "port_document_chain.html", path=path, STEP=str(step),
                            NEXT="/tracking/200000004/%d" % (step + 1))
        result, events = self.maersk_lookup("200000004")
        self.assert_failure(result, "invalid_response", "first_page", "document_limit")
        self.assertEqual(events.count("document_started/initial"), 32, events)
        fetched = [r.path for r in self.site.requests.all() if r.path.startswith("/tracking/200000004")]
        self.assertEqual(fetched[:33], ["/tracking/200000004"] + ["/tracking/200000004/%d" % n for n in range(1, 33)])

        # replaceState to another path while loading: the finished page is not
        # the one that started. The start path holds the reference and is left
        # out of the record.
        self.route_page("200000005", "port_replace_state.html")
        result, events = self.maersk_lookup("200000005")
        self.assert_failure(result, "invalid_response", "first_page", "url_mismatch",
                            urlMismatch={"kind": "path", "actualPath": "/tracking/moved/page"})

    def test_script_dialogs_answer_at_once(self):
        # One alert while the page is parsed: it returns and the lookup ends
        # with the page's capture.
        self.route_page("200000010", "port_dialogs.html", ALERTS="1", OTHERS="0", LEAVE="false", HTTP_URL="")
        self.serve_api("200000010")
        result, events = self.maersk_lookup("200000010")
        self.assertEqual(result.get("ok"), True, result)
        self.assertEqual(result["capture"]["payload"], dict(SHIPMENT, reference="200000010"))
        report = self.site.reports.wait(lambda item: isinstance(item, dict) and "dialogs" in item, timeout=60)
        self.assertEqual(report, {"dialogs": {"alert": ["undefined"], "confirm": [], "prompt": []}})

        # 300 of each: alert returns, confirm answers false, prompt null; the
        # observer counts each call up to 255.
        self.route_page("200000011", "port_dialogs.html", ALERTS="300", OTHERS="300", LEAVE="true",
                        API_REF="999999999", HTTP_URL=self.plain.url("/after-dialogs"))
        self.serve_api("999999999")
        result, events = self.maersk_lookup("200000011")
        # The page posts its report without waiting for the answer.
        reports = wait_until(lambda: [r for r in self.site.reports.all() if isinstance(r, dict) and "dialogs" in r][1:],
                             60)
        self.assertEqual(reports, [{"dialogs": {"alert": ["undefined"], "confirm": ["false"], "prompt": ["null"]}}])
        self.assert_failure(result, "request_denied", "first_page", "scheme_denied",
                            dialogCalls={"alert": 255, "confirm": 255, "prompt": 255}, dialogObserverIntact=True)
        self.assertEqual(self.plain.requests, [])

    def test_back_navigation_and_popup_counts(self):
        # Back to a document the page cache restores: the restored port makes
        # the host end the flow as a page failure.
        self.route_page("200000006", "port_back.html", cache="private, max-age=0")
        result, events = self.maersk_lookup("200000006")
        self.assert_failure(result, "invalid_response", "first_page", "page_failed")
        # The way back sent no request: the first document came from the page
        # cache, and its load is the flow's third document.
        fetched = [(r.path, r.raw_query) for r in self.site.requests.all() if r.path == "/tracking/200000006"]
        self.assertEqual(fetched, [("/tracking/200000006", ""), ("/tracking/200000006", "second")])
        self.assertEqual(events.count("document_started/initial"), 3, events)
        self.assertEqual(events.count("document_ready/relay_ready"), 2, events)

        # 200 denied window.open calls in each of two documents, after calls
        # for other sites: the first four distinct origins are kept, never one
        # whose host holds the reference.
        self.route_page("200000007", "port_popups.html", HTTP_URL=self.plain.url("/after-popups"))
        result, events = self.maersk_lookup("200000007")
        nulls = [r for r in self.site.reports.all() if isinstance(r, dict) and "nulls" in r and "page" in r]
        self.assertEqual(nulls, [{"page": "", "nulls": 200}, {"page": "?second", "nulls": 200}])
        self.assert_failure(result, "request_denied", "first_page", "scheme_denied",
                            popupOpenCalls=255, popupOpenNullReturns=255,
                            popupOpenOrigins=["https://one.popup.test", "https://www.maersk.com",
                                              "https://two.popup.test", "https://three.popup.test"],
                            popupObserverIntact=True, newWindowRequests=255, newWindowAdopted=0,
                            newWindowRejected={"submit_missing": 255})
        self.assertEqual(self.plain.requests, [])

        # window.open from a page that is still loading reaches the new-window
        # hook (denied: the page is not ready for popups).
        never = threading.Event()
        self.addCleanup(never.set)
        self.site.route("/never.png", lambda request: (never.wait(60), (200, {"Content-Type": "image/png"}, b""))[1])
        self.route_page("200000008", "port_loading_open.html", HTTP_URL=self.plain.url("/after-loading"))
        result, events = self.maersk_lookup("200000008")
        report = self.site.reports.wait(lambda item: isinstance(item, dict) and "loading" in item, timeout=60)
        self.assertEqual(report, {"loading": "interactive", "nulls": 3})
        self.assert_failure(result, "request_denied", "first_page", "scheme_denied",
                            newWindowRequests=3, newWindowAdopted=0, newWindowRejected={"parent_not_ready": 3})
        self.assertEqual(self.plain.requests, [])

    def test_a_capture_with_lone_surrogate_escapes(self):
        # JSON admits the escape of a lone surrogate; the page captures such an
        # answer and the lookup reads each one as U+FFFD.
        self.route_page("200000010", "maersk_tracking.html")
        body = json.dumps(dict(SHIPMENT, reference="200000010", city="@")).replace(
            '"@"', '"\\ud800 lone \\udfff"').encode("ascii")
        self.api.route("/synergy/tracking/200000010", lambda request: (
            200, {"Content-Type": "application/json", "Access-Control-Allow-Origin": self.site.origin}, body))
        result, events = self.maersk_lookup("200000010")
        self.assertEqual(result.get("ok"), True, result)
        self.assertEqual(result["capture"]["payload"],
                         dict(SHIPMENT, reference="200000010", city="\ufffd lone \ufffd"))
        self.assertNotIn("poll_invalid_json/document_port", events)

    def test_a_busy_page_ends_with_its_window(self):
        # A page that never returns from a loop: the flow ends when the window
        # is closed, and its web process ends with the window.
        self.route_page("200000011", "port_spin.html")
        before = web_processes(self.app.pid)
        poll, attempt_id = self.start("dp-200000011", "MAERSK", "bl", "200000011")
        self.flows += 1
        spinning = self.site.reports.wait(lambda item: isinstance(item, dict) and "spinning" in item, timeout=120)
        self.assertEqual(spinning, {"spinning": "/tracking/200000011"})
        busy = web_processes(self.app.pid) - before
        self.assertTrue(busy, "no web process of the carrier window found")
        window = wait_until(lambda: next(iter(self.carrier_windows()), None), timeout=60)
        self.assertIsNotNone(window)
        self.display.request_close(window["id"])
        result = self.result_of(poll, timeout=120, interval=0.2)
        answered = time.monotonic()
        self.assertEqual((result.get("ok"), result.get("reason")), (False, "challenge_required"), result)
        self.assertEqual(wait_exits(busy, answered + 60), set(),
                         "web processes left: %r; events %r" % (busy, self.attempt_events(attempt_id)))
        self.assert_no_carrier_window()


if __name__ == "__main__":
    main()
