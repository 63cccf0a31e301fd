"""WHL lookups from a product page on a fixture WHL site under its real host
name: the carrier window is shown beside "main" from the start, the quick form
opens the results in a popup the flow adopts, and the list, data and movement
pages come back as one capture (a bill's or a booking's). A challenge that sends the page back to the
search form, or that the search page draws in place, lets the search be sent once more; a second return
does not.
Every lookup leaves no carrier window behind within 5 s."""
import json
import threading

from carrier_sites import CHALLENGE_TITLE, SEARCH_TITLE, CarrierSiteTest, html, page_text, rectangle_beside
from harness import main, wait_until

BASE = "/views/cargo_track_v2/"
CONTAINER = "WHLU1234567"

# Reference -> (file number of its popup pages, how many times the search is
# sent through the challenge page before the popup opens). ABCGX1234 is a
# booking.
SHIPMENTS = {"123G456789": ("501", 0), "123G456780": ("502", 1), "123G456781": ("503", 99), "ABCGX1234": ("504", 0),
             "123G456782": ("505", 0)}
# References whose search draws a challenge in the search page itself, once.
IN_PLACE = {"123G456782"}
BOOKINGS = {"ABCGX1234"}
# Per query type: the list's link to the data page and the data page's label.
DATA_PAGES = {"bl": ("B/L Data", "BL no."), "booking": ("Booking Data", "Booking no.")}


def query_type_of(reference):
    return "booking" if reference in BOOKINGS else "bl"


def rebuilt_table(rows):
    return ('<table class="tbl-list"><tbody>' +
            "".join("<tr>" + "".join("<td>%s</td>" % cell for cell in row) + "</tr>" for row in rows) +
            "</tbody></table>")


def expected_payload(reference):
    return {
        "listHtml": rebuilt_table([["1", reference, "WAN HAI 301", "BUSAN", "KAOHSIUNG &amp; KEELUNG"]]),
        "detailHtml": rebuilt_table([
            [DATA_PAGES[query_type_of(reference)][1], reference],
            ["Vessel Name", "WAN HAI 301", "Voyage", "N123"],
            ["Place of Receipt", "BUSAN CY", "-", "-", "2026/01/02"],
            ["Port of Loading", "BUSAN", "KRPUS", "-", "2026/01/03"],
            ["Port of Discharging", "KAOHSIUNG", "TWKHH", "-", "2026/01/09"],
            ["1", CONTAINER, "40HQ", "S-1"],
        ]),
        "movementHtml": "<p>%s</p>" % CONTAINER + rebuilt_table([
            ["2026/01/03 10:00", "Loaded", "BUSAN", "WAN HAI 301", "N123"],
            ["2026/01/09 08:30", "Discharged", "KAOHSIUNG", "WAN HAI 301", "N123"],
        ]),
    }


class WhlSite:
    """The fixture site: the home page with its quick form, the challenge page
    and the popup's list, data (behind a redirect) and movement pages. A gate
    can hold the next home page until the test opens it; a challenge page
    sends the visitor back once the test let that challenge through."""

    def __init__(self, test):
        self.test = test
        self.server = test.serve("site.WHL")
        self.origin = self.server.origin
        self.challenges = 0
        self.passed = 0  # challenges let through
        self.lock = threading.Lock()
        self.home_gate = None
        self.homes_answered = 0
        self.file_numbers = {number: reference for reference, (number, _) in SHIPMENTS.items()}
        self.server.route("/", self.home)
        self.server.route("/cdn-cgi/check", self.challenge)
        self.server.route("/cdn-cgi/ready", self.challenge_ready)
        self.server.route(BASE + "tracking_data_list.xhtml", self.list_page)
        for kind in ("bl", "booking"):
            self.server.route(BASE + "tracking_data_page_by_%s_redirect.xhtml" % kind, self.detail_redirect)
            self.server.route(BASE + "tracking_data_page_by_%s.xhtml" % kind, self.detail_page)
        self.server.route(BASE + "tracking_movement_list_redirect.xhtml", self.movement_page)

    def hold_home(self):
        self.home_gate = threading.Event()
        self.test.addCleanup(self.home_gate.set)
        return self.home_gate

    def home(self, request):
        gate = self.home_gate
        if gate is not None:
            gate.wait(300)
        # One lookup runs per test: every challenge served so far is its own.
        with self.lock:
            self.homes_answered += 1
            routes = {reference: "in-place:" + number if reference in IN_PLACE
                      else "challenge" if self.challenges < challenges else number
                      for reference, (number, challenges) in SHIPMENTS.items()}
        return html(page_text("whl_home.html", ROUTES=json.dumps(routes)))

    def challenge(self, request):
        with self.lock:
            self.challenges += 1
        return html(page_text("whl_challenge.html"))

    def challenge_ready(self, request):
        with self.lock:
            answer = b"go" if self.passed >= self.challenges else b"wait"
        return 200, {"Content-Type": "text/plain"}, answer

    def let_through(self):
        with self.lock:
            self.passed += 1

    def served(self, path):
        return [r for r in self.server.requests.all() if r.path == path]

    def list_page(self, request):
        reference = self.file_numbers.get(request.query.get("file_num", [""])[0])
        if reference is None:
            return 404, {"Content-Type": "text/plain"}, b"no such file"
        return html(page_text("whl_list.html", REFERENCE=reference,
                              DATA_LINK=DATA_PAGES[query_type_of(reference)][0]))

    def detail_redirect(self, request):
        reference = request.query.get("ref_no", [""])[0]
        number = SHIPMENTS.get(reference, ("0", 0))[0]
        return 302, {"Location": BASE + "tracking_data_page_by_%s.xhtml?file_num=%s&parent_id=7&top_file_num=%s"
                     % (query_type_of(reference), number, number)}, b""

    def detail_page(self, request):
        reference = self.file_numbers.get(request.query.get("file_num", [""])[0], "")
        return html(page_text("whl_detail.html", REFERENCE=reference, CONTAINER=CONTAINER,
                              LABEL=DATA_PAGES[query_type_of(reference)][1]))

    def movement_page(self, request):
        return html(page_text("whl_movement.html", CONTAINER=request.query.get("ctnr_no", [""])[0]))


class WhlSiteFlow(CarrierSiteTest):
    def setUp(self):
        super().setUp()
        self.site = WhlSite(self)
        self.app = self.open()
        self.display = self.x11()

    def shown_carrier_window(self):
        shown = [w for w in self.carrier_windows() if w["mapped"]]
        return shown[0] if len(shown) == 1 else None

    def start_lookup(self, request_id, reference):
        return self.start(request_id, "WHL", query_type_of(reference.replace(" ", "").upper()), reference)

    def wait_challenge_title(self):
        """The carrier window once the flow has shown it for a challenge."""
        window = wait_until(lambda: (lambda w: w if w and w["name"] == CHALLENGE_TITLE else None)(
            self.shown_carrier_window()), timeout=120)
        self.assertIsNotNone(window, self.carrier_windows())
        return window

    def expected_rectangle(self):
        main_window = self.display.find("3VEK")
        self.assertIsNotNone(main_window)
        return main_window, rectangle_beside(main_window, self.display.screen_size())

    def test_window_beside_main_and_three_pages_in_one_capture(self):
        gate = self.site.hold_home()
        poll, attempt_id = self.start_lookup("whl-1", "123G456789")
        # Shown at once, before the site's first page has arrived.
        window = wait_until(self.shown_carrier_window, timeout=120)
        self.assertIsNotNone(window, self.carrier_windows())
        self.assertEqual(self.site.homes_answered, 0)
        self.assertEqual(window["name"], SEARCH_TITLE)
        main_window, rectangle = self.expected_rectangle()
        # This display: "main" at 0,0 1100x760 on 1280x1024 puts the window at
        # 620,0 in 660x760, overlapping "main" to stay on the screen.
        self.assertEqual((main_window["x"], main_window["y"], main_window["width"], main_window["height"]),
                         (0, 0, 1100, 760))
        self.assertEqual(rectangle, (620, 0, 660, 760))
        self.assertEqual((window["x"], window["y"], window["width"], window["height"]), rectangle)
        gate.set()

        result = self.result_of(poll)
        self.assertEqual(result.get("ok"), True, result)
        capture = result["capture"]
        self.assertEqual(capture["payload"], expected_payload("123G456789"))
        self.assertEqual(sorted(capture["payload"]), ["detailHtml", "listHtml", "movementHtml"])
        self.assertEqual(capture["url"], self.site.origin + BASE + "cargoTrack.xhtml")
        self.assertEqual((capture["strategy"], capture["status"], capture["contentType"]),
                         ("site_flow", 200, "application/json"))
        self.assertEqual((capture["recipeId"], capture["recipeVersion"], capture["strategyId"]),
                         ("WHL.lookup", "1.0.0", "whl-extension-site-flow"))
        self.assertEqual((capture["endpointId"], capture["slot"]), ("whl-tracking-documents-dom",
                                                                      "tracking-documents"))
        self.assertEqual(capture["capabilities"], ["sanitized-portable-recipe-target-dom-v1"])
        self.assertEqual(result["stages"], ["first_page", "form_submit", "detail_navigation", "result_collection"])

        # The popup's pages, each once: the list the quick form opened, the
        # data page through its redirect, the movements of the container.
        self.assertEqual([r.raw_query for r in self.site.served(BASE + "tracking_data_list.xhtml")],
                         ["file_num=501&parent_id=7&top_file_num=501"])
        self.assertEqual([r.raw_query for r in self.site.served(BASE + "tracking_data_page_by_bl_redirect.xhtml")],
                         ["ref_no=123G456789&ref_type=MFT"])
        self.assertEqual([r.raw_query for r in self.site.served(BASE + "tracking_movement_list_redirect.xhtml")],
                         ["ctnr_no=%s&ref_no=123G456789" % CONTAINER])
        self.assertEqual(len(self.site.served("/")), 1)
        self.assert_no_carrier_window()
        # The main carrier window and the adopted popup were both destroyed.
        events = self.attempt_events(attempt_id)
        self.assertEqual(events.count("destroy_requested/cleanup_windows"), 2, events)
        self.assertEqual(events.count("window_destroyed/window_event"), 2, events)
        self.assertNotIn("native_show_requested/show_challenge", events)

    def test_booking_through_its_own_data_page(self):
        poll, _ = self.start_lookup("whl-4", "abcgx 1234")
        result = self.result_of(poll)
        self.assertEqual(result.get("ok"), True, result)
        self.assertEqual(result["capture"]["payload"], expected_payload("ABCGX1234"))
        self.assertEqual([r.raw_query for r in self.site.served(BASE + "tracking_data_page_by_booking_redirect.xhtml")],
                         ["ref_no=ABCGX1234&ref_type=BKG"])
        self.assert_no_carrier_window()

    def test_challenge_back_to_the_search_form_sends_the_search_once_more(self):
        poll, attempt_id = self.start_lookup("whl-2", "123G456780")
        # The challenge page is shown under the challenge title, in place.
        window = self.wait_challenge_title()
        _, rectangle = self.expected_rectangle()
        self.assertEqual((window["x"], window["y"], window["width"], window["height"]), rectangle)
        self.site.let_through()

        result = self.result_of(poll)
        self.assertEqual(result.get("ok"), True, result)
        self.assertEqual(result["capture"]["payload"], expected_payload("123G456780"))
        # Two searches: the one the challenge interrupted and the one sent again.
        self.assertEqual(self.site.challenges, 1)
        self.assertEqual(len(self.site.served("/")), 2)
        self.assertEqual(len(self.site.served(BASE + "tracking_data_list.xhtml")), 1)
        self.assert_no_carrier_window()
        events = self.attempt_events(attempt_id)
        self.assertEqual(events.count("native_show_requested/show_challenge"), 1, events)
        self.assertIn("native_show_completed/window_show", events)
        self.assertIn("document_started/after_challenge", events)

    def test_challenge_drawn_in_place_after_the_search_sends_it_once_more(self):
        poll, attempt_id = self.start_lookup("whl-5", "123G456782")
        self.wait_challenge_title()
        self.site.let_through()
        result = self.result_of(poll)
        self.assertEqual(result.get("ok"), True, (result, self.attempt_events(attempt_id)))
        self.assertEqual(result["capture"]["payload"], expected_payload("123G456782"))
        # One search page: its first search drew the challenge, the one sent
        # again opened the popup.
        self.assertEqual((self.site.challenges, len(self.site.served("/"))), (1, 1))
        self.assertEqual(len(self.site.served(BASE + "tracking_data_list.xhtml")), 1)
        self.assert_no_carrier_window()
        events = self.attempt_events(attempt_id)
        self.assertEqual(events.count("native_show_requested/show_challenge"), 1, events)
        at = 0
        for word in ("submitted/form_submit", "challenge_detected/list", "native_show_completed/window_show",
                     "result_collected/capture_packet"):
            self.assertIn(word, events[at:], events)
            at = events.index(word, at) + 1

    def test_a_second_return_to_the_search_form_is_not_searched_again(self):
        poll, attempt_id = self.start_lookup("whl-3", "123G456781")
        # The first search and the one sent again both meet the challenge.
        self.wait_challenge_title()
        self.site.let_through()
        self.assertTrue(wait_until(lambda: "challenge_repeated/list" in self.attempt_events(attempt_id), timeout=120,
                                   interval=0.3), self.attempt_events(attempt_id))
        self.site.let_through()
        self.assertTrue(wait_until(lambda: self.site.challenges == 2 and len(self.site.served("/")) == 3,
                                   timeout=120), (self.site.challenges, len(self.site.served("/"))))
        # Back on the form a second time, nothing more is sent. The flow
        # records every page the window loads and the relay binding to it:
        # once the third home page is bound, the lookup is ended (the user
        # closes the window) and its record shows no load after that page.
        documents = len(self.site.served("/")) + self.site.challenges
        self.assertTrue(wait_until(lambda: self.attempt_events(attempt_id).count("document_ready/relay_ready")
                                   == documents, timeout=120, interval=0.3), self.attempt_events(attempt_id))
        ok, progress = self.page.call(poll)
        self.assertTrue(ok and "result" not in progress, progress)
        # The user closes the window: the lookup ends at once.
        window = self.shown_carrier_window()
        self.assertIsNotNone(window, self.carrier_windows())
        self.assertEqual(window["name"], CHALLENGE_TITLE)
        self.display.request_close(window["id"])
        result = self.result_of(poll, timeout=120)
        self.assertEqual(result.get("ok"), False, result)
        self.assertEqual(result["reason"], "challenge_required", result)
        diagnostics = result["diagnostics"]
        self.assertEqual((diagnostics["windowShown"], diagnostics["challengeResubmitted"]), (True, True), result)
        self.assert_no_carrier_window()
        events = self.attempt_events(attempt_id)
        self.assertIn("close_requested/window_event_user_or_site", events)
        bound = [i for i, e in enumerate(events) if e == "document_ready/relay_ready"][documents - 1]
        after = events[bound:events.index("close_requested/window_event_user_or_site")]
        self.assertEqual([e for e in after if e.startswith("page_load_")], [], events)
        self.assertEqual(self.site.challenges, 2)
        self.assertEqual(self.site.served(BASE + "tracking_data_list.xhtml"), [])
        # The window already shows the challenge: the second one is recorded,
        # not shown again.
        self.assertEqual(events.count("native_show_requested/show_challenge"), 1, events)
        self.assertEqual([e for e in events if e.startswith("challenge_")],
                         ["challenge_detected/list", "challenge_repeated/list"])


if __name__ == "__main__":
    main()
