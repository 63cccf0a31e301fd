"""Site-flow lookups of the CMA CGM platform's other lines (ANL, APL, CNC) and
of Interasia (IAL) from a product page, on fixture carrier sites under the
carriers' real host names: a result card and the detail it unfolds, a card
alone, the platform's "no result" alert, IAL's list, detail and
container-history pages, a detail that opens in
a popup window, and the pages that must end a lookup early or stay bounded.
Every lookup leaves no carrier window behind within 5 s."""
import re
import threading
import time

from carrier_sites import CarrierSiteTest, html, page_text
from harness import main, wait_until

HISTORY_HEADINGS = ("Event Date", "Depot", "Port", "Event Description", "Voyage", "Vessel Name", "Vessel Code")


def on_screen(window):
    """Whether a window shows on the 1280x1024 screen (a hidden carrier window
    is either unmapped or kept mapped far outside it)."""
    return (window["mapped"] and window["x"] < 1280 and window["y"] < 1024 and
            window["x"] + window["width"] > 0 and window["y"] + window["height"] > 0)


def container(n):
    return "IALU%07d" % n


def history_href(reference, number):
    return "/Service/ContainerHistory?bl=%s&amp;ctnr=%s" % (reference, number)


def ial_table(reference, numbers, trigger=""):
    """One B/L's container table as the site draws it: the first row carries
    the detail trigger, each container cell its history link."""
    rows = []
    for i, number in enumerate(numbers or [None]):
        bl = reference + (" " + trigger if i == 0 and trigger else "")
        cell = "-" if number is None else '%s <a href="%s">(show history)</a>' % (number, history_href(reference, number))
        rows.append("<tr><td>%s</td><td>%s</td><td>40HQ</td></tr>" % (bl, cell))
    return ("<table><thead><tr><th>B/L No</th><th>Container No</th><th>Type</th></tr></thead><tbody>%s</tbody></table>"
            % "".join(rows))


def detail_anchor(reference, href=None):
    return '<a href="%s">(show detail)</a>' % (href or "/Service/ContainerDetail?bl=" + reference)


class IalSite:
    """Interasia's search form, list, detail and history pages. `lists` maps a
    reference to the HTML the list page answers; `stalled` names containers
    whose history page never arrives."""

    def __init__(self, test):
        self.lists = {}
        self.stalled = set()
        never = threading.Event()
        test.addCleanup(never.set)
        self._never = never
        self.server = test.serve("site.IAL")
        self.server.route("/Service/Form", lambda request: html(page_text("ial_form.html")))
        self.server.route("/Service/List", self._list)
        self.server.route("/Service/ContainerDetail", lambda request: html(
            page_text("ial_detail.html", BL=request.query.get("bl", [""])[0])))
        self.server.route("/Service/ContainerHistory", self._history)

    def _list(self, request):
        return html(self.lists.get(request.query.get("query", [""])[0], "<p>No data.</p>"))

    def _history(self, request):
        number = request.query.get("ctnr", [""])[0]
        if number in self.stalled:
            self._never.wait(60)
        return html(page_text("ial_history.html", CONTAINER=number))

    def detail_html(self, reference):
        text = page_text("ial_detail.html", BL=reference).decode("utf-8")
        return re.search(r'<div class="main-group">.*?</dl>\s*</div>', text, re.S).group(0)

    def history_html(self, number):
        text = page_text("ial_history.html", CONTAINER=number).decode("utf-8")
        return re.search(r"<table>.*</table>", text, re.S).group(0)

    def requested_histories(self):
        return [r.query["ctnr"][0] for r in self.server.requests.all() if r.path == "/Service/ContainerHistory"]


class SiteFlowCarriers(CarrierSiteTest):
    def registered(self, request_id, carrier, reference, settle=lambda attempt: True):
        """A registered lookup's result and its diagnostics attempt, once
        `settle` holds for the attempt (events of the clean-up come after the
        result)."""
        poll, attempt_id = self.start(request_id, carrier, "bl", reference)
        result = self.result_of(poll)
        last = []

        def attempt():
            last[:] = [self.attempt(attempt_id)]
            return last[0] if settle(last[0]) else None
        found = wait_until(attempt, timeout=60, interval=0.3)
        self.assertIsNotNone(found, "the attempt did not settle: %r %r" % (result, last))
        return result, found

    # ---- ANL, APL, CNC

    def serve_cma_line(self, carrier, unknown="", detailed=""):
        site = self.serve("site." + carrier)
        site.route("/ebusiness/tracking/search", lambda request: html(page_text(
            "anl_search.html", LINE=carrier, UNKNOWN=unknown, DETAILED=detailed, CONTAINER=carrier + "U1234567")))
        return site

    def result_card(self, reference, carrier):
        return ('<section id="multiresultssection"><article class="result-card">'
                '<ul class="resume-filter"><li><strong>%s</strong></li></ul>'
                '<div class="result-card--summary"><p>Container %sU1234567</p><p>Discharged at Melbourne</p></div>'
                "</article></section>" % (reference, carrier))

    def assert_capture_of(self, capture, carrier, site, slot, content_type):
        prefix = carrier.lower()
        endpoints = {"tracking-result": "-tracking-result-dom", "tracking-detail": "-container-detail-dom",
                     "tracking-not-found": "-tracking-not-found-dom"}
        self.assertEqual((capture["strategy"], capture["status"], capture["contentType"]),
                         ("site_flow", 200, content_type))
        self.assertEqual((capture["recipeId"], capture["recipeVersion"], capture["strategyId"]),
                         (carrier + ".lookup", "1.0.0", prefix + "-extension-site-flow"))
        self.assertEqual((capture["slot"], capture["endpointId"]), (slot, prefix + endpoints[slot]))
        self.assertEqual(capture["url"], site.origin + "/ebusiness/tracking/search")

    def test_cma_platform_lines(self):
        sites = {"ANL": self.serve_cma_line("ANL", detailed="ANL1234567"),
                 "APL": self.serve_cma_line("APL", unknown="APL0000404"),
                 "CNC": self.serve_cma_line("CNC", detailed="CNC7654321")}
        self.open()
        # ANL and CNC: the card's detail is unfolded and the lookup answers
        # with the card, the moves and the declared fields of the page's
        # inline record. The reference is normalised (hyphen removed) before
        # the form is filled.
        for carrier, typed, reference, query_type in (("ANL", "ANL-1234567", "ANL1234567", "bl"),
                                                      ("CNC", "CNC7654321", "CNC7654321", "booking")):
            with self.subTest(carrier=carrier):
                answer = self.lookup(carrier, query_type, typed)
                self.assertEqual(answer.get("ok"), True, answer)
                capture = answer["capture"]
                self.assert_capture_of(capture, carrier, sites[carrier], "tracking-detail", "application/json")
                self.assertEqual(capture["payload"], {
                    "listHtml": self.result_card(reference, carrier),
                    "detailHtml": '<section class="result-card--details"><table id="gridTrackingDetails"><tbody>'
                                  '<tr class="k-master-row"><td>Loaded</td><td>BUSAN</td></tr></tbody></table>'
                                  "</section>",
                    "detailData": {"ContainerReference": carrier + "U1234567", "ContainerStatus": "Discharged",
                                   "POL": "Busan", "POD": "Melbourne",
                                   "PastMoves": [{"Date": "2026-11-02", "Location": "BUSAN", "Status": "Loaded"}]}})
                self.assert_no_carrier_window()
        # APL: the platform's "no result" alert answers at once.
        started = time.monotonic()
        answer = self.lookup("APL", "bl", "APL0000404")
        self.assertEqual(answer.get("ok"), True, answer)
        capture = answer["capture"]
        self.assert_capture_of(capture, "APL", sites["APL"], "tracking-not-found", "text/html")
        self.assertEqual(capture["payload"], '<div class="alert-error" id="trackingAlertError" role="alert">'
                                             "No result found for APL0000404.</div>")
        # Before the flow's 90 s budget ran out: the alert, not the budget, ended it.
        self.assertLess(time.monotonic() - started, 90)
        self.assert_no_carrier_window()
        # APL: a card with no detail to open: the list alone is the evidence,
        # once the wait for a detail is over.
        answer = self.lookup("APL", "bl", "APL1234567")
        self.assertEqual(answer.get("ok"), True, answer)
        capture = answer["capture"]
        self.assert_capture_of(capture, "APL", sites["APL"], "tracking-result", "text/html")
        self.assertEqual(capture["payload"], self.result_card("APL1234567", "APL"))
        self.assert_no_carrier_window()

    # ---- IAL

    def ial_payload(self, site, reference, table, histories, missing):
        payload = {"listHtml": table, "detailHtml": site.detail_html(reference)}
        if histories:
            payload["histories"] = [{"containerNo": n, "html": site.history_html(n)} for n in histories]
        if missing:
            payload["historiesMissing"] = missing
        return payload

    def assert_ial_capture(self, site, answer, reference, table, histories, missing=()):
        self.assertEqual(answer.get("ok"), True, answer)
        capture = answer["capture"]
        self.assertEqual((capture["status"], capture["contentType"], capture["slot"], capture["endpointId"]),
                         (200, "application/json", "tracking-detail", "ial-container-detail"))
        self.assertEqual((capture["recipeId"], capture["strategyId"]), ("IAL.lookup", "ial-extension-site-flow"))
        self.assertEqual(capture["url"], site.server.origin + "/Service/ContainerDetail?bl=" + reference)
        self.assertEqual([h["containerNo"] for h in capture["payload"].get("histories", [])], histories)
        self.assertEqual(capture["payload"].get("historiesMissing", []), list(missing))
        self.assertEqual(capture["payload"], self.ial_payload(site, reference, table, histories, list(missing)))

    def test_ial_histories_none_twenty_and_twenty_one(self):
        site = IalSite(self)
        cases = {"IALGX0000000": [], "IALGX0000020": [container(i) for i in range(20)],
                 "IALGX0000021": [container(i) for i in range(21)]}
        tables = {}
        for reference, numbers in cases.items():
            tables[reference] = ial_table(reference, numbers, detail_anchor(reference))
            site.lists[reference] = '<div class="m-table-group">%s</div>' % tables[reference]
        self.open()
        for reference, numbers in cases.items():
            with self.subTest(reference=reference):
                before = len(site.requested_histories())
                answer = self.lookup("IAL", "bl", reference)
                # At most 20 history pages are read, in the list's order.
                kept = numbers[:20]
                self.assert_ial_capture(site, answer, reference, tables[reference], kept)
                self.assertEqual(site.requested_histories()[before:], kept)
                self.assert_no_carrier_window()

    def test_ial_ten_thousand_history_links_stay_bounded(self):
        site = IalSite(self)
        reference = "IALGX0010000"
        # 50 tables of 200 rows: the first names one container 200 times, the
        # others 9,800 different ones.
        first = ial_table(reference, [container(0)] * 200, detail_anchor(reference))
        others = [ial_table(reference, [container(t * 200 + r) for r in range(200)]) for t in range(1, 50)]
        site.lists[reference] = '<div class="m-table-group">%s</div>' % "".join([first] + others)
        self.open()
        answer = self.lookup("IAL", "bl", reference)
        kept = [container(0)] + [container(200 + r) for r in range(19)]
        self.assert_ial_capture(site, answer, reference, first, kept)
        self.assertEqual(site.requested_histories(), kept)
        self.assert_no_carrier_window()
        # The slot is free: the next lookup runs.
        site.lists["IALGX0000000"] = '<div class="m-table-group">%s</div>' % ial_table(
            "IALGX0000000", [], detail_anchor("IALGX0000000"))
        self.assertEqual(self.lookup("IAL", "bl", "IALGX0000000").get("ok"), True)
        self.assert_no_carrier_window()

    def test_ial_early_ends(self):
        site = IalSite(self)
        # A detail link to another origin ends the lookup at once.
        off = "IALGX0000099"
        site.lists[off] = '<div class="m-table-group">%s</div>' % ial_table(
            off, [container(1)], detail_anchor(off, "https://www.wanhai.com/Service/ContainerDetail?bl=" + off))
        # A history page that never arrives: the lookup answers with what it
        # read, and names the containers whose history is missing.
        partial = "IALGX0000003"
        numbers = [container(i) for i in range(3)]
        site.stalled.add(numbers[1])
        table = ial_table(partial, numbers, detail_anchor(partial))
        site.lists[partial] = '<div class="m-table-group">%s</div>' % table
        self.open()

        started = time.monotonic()
        answer = self.lookup("IAL", "bl", off)
        # Before the flow's 90 s budget ran out: the link, not the budget, ended it.
        self.assertLess(time.monotonic() - started, 90)
        self.assertEqual((answer.get("ok"), answer.get("reason")), (False, "invalid_response"), answer)
        diagnostics = answer["diagnostics"]
        self.assertEqual((diagnostics["stage"], diagnostics["failurePoint"], diagnostics["windowShown"]),
                         ("detail_navigation", "page_failed", False), answer)
        self.assertEqual([r.path for r in site.server.requests.all() if r.path.startswith("/Service/Container")], [])
        self.assert_no_carrier_window()

        answer = self.lookup("IAL", "bl", partial)
        self.assert_ial_capture(site, answer, partial, table, numbers[:1], missing=numbers[1:])
        self.assertEqual(site.requested_histories(), numbers[:2])
        self.assert_no_carrier_window()

    def test_ial_detail_in_a_popup_window(self):
        site = IalSite(self)
        reference = "IALGX0000777"
        numbers = [container(7)]
        trigger = '<span class="link" data-popup="/Service/ContainerDetail?bl=%s">(show detail)</span>' % reference
        table = ial_table(reference, numbers, trigger)
        site.lists[reference] = '<div class="m-table-group">%s</div>' % table
        self.open()

        def both_destroyed(attempt):
            return [e["event"] for e in attempt["events"]].count("window_destroyed") >= 2
        seen = []
        done = threading.Event()

        display = self.x11()

        def watch():
            while not done.is_set():
                seen.append([(on_screen(w), w["width"], w["height"]) for w in self.carrier_windows(display)])
                time.sleep(0.05)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            result, attempt = self.registered("ial-popup", "IAL", reference, settle=both_destroyed)
        finally:
            done.set()
            watcher.join()
        self.assert_ial_capture(site, result, reference, table, numbers)
        # The search window and the popup, at the size the page asked for,
        # both existed, and neither was shown.
        self.assertIn([(False, 1100, 760), (False, 700, 500)], [sorted(w, reverse=True) for w in seen], seen)
        self.assertEqual(max(len(windows) for windows in seen), 2, seen)
        self.assertFalse(any(shown for windows in seen for shown, _, _ in windows), seen)
        events = ["%s/%s" % (e["event"], e["point"]) for e in attempt["events"]]
        self.assertEqual(events.count("window_destroyed/window_event"), 2, events)
        self.assert_no_carrier_window()


if __name__ == "__main__":
    main()
