"""Human-verification challenges in site-flow lookups on fixture carrier sites
under the carriers' real host names: the carrier window is revealed beside
"main" with the challenge title, kept shown (CMA) or hidden again (HLC) when
the challenge clears, and a user closing it ends the lookup; a challenge that
RCL's search page turns into after the search is seen; a shown challenge
window's prompt waits for the person's answer; plus one HLC lookup through its
list and detail screens, with the page side's collector points. Every lookup
leaves no carrier window behind."""
import ctypes
import ctypes.util
import threading

from carrier_sites import CHALLENGE_TITLE, CarrierSiteTest, html, page_text, rectangle_beside
from harness import main, wait_until

HLC_PATH = "/en/online-business/track/track-by-booking-solution.html"
CMA_PATH = "/ebusiness/tracking/search"


def press_return(display, window_id):
    """A person pressing Return in a window: the window takes the input focus
    and the key is typed through the X server's test extension."""
    x = display._x
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    x.XSetInputFocus(display._display, window_id, 2, 0)  # RevertToParent, CurrentTime
    code = x.XKeysymToKeycode(display._display, 0xFF0D)  # XK_Return
    xtst.XTestFakeKeyEvent(display._display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display._display, code, 0, 0)
    x.XSync(display._display, 0)


def gate(event):
    """A route a fixture page polls: "go" once `event` is set."""
    return lambda request: (200, {"Content-Type": "text/plain"}, b"go" if event.is_set() else b"wait")


def in_order(words, wanted):
    at = 0
    for word in wanted:
        if word not in words[at:]:
            return False
        at = words.index(word, at) + 1
    return True


class SiteFlowChallenges(CarrierSiteTest):
    # Past the flow's wait for a person to clear a challenge (180 s).
    lookup_timeout = 300

    def setUp(self):
        super().setUp()
        self.display = self.x11()

    def on_screen(self, window):
        # A hidden carrier window stays mapped far off the screen, so its
        # page keeps running.
        width, height = self.display.screen_size()
        return (window["mapped"] and window["x"] + window["width"] > 0 and window["y"] + window["height"] > 0
                and window["x"] < width and window["y"] < height)

    def shown_challenge_window(self, timeout=120):
        def shown():
            found = [w for w in self.display.windows() if w["name"] == CHALLENGE_TITLE and self.on_screen(w)]
            return found[0] if found else None
        return wait_until(shown, timeout=timeout)

    def assert_beside_main(self, window):
        """At the challenge rectangle (this display: "main" at 0,0 1100 x 760
        on 1280 x 1024 gives 620,0 660 x 760)."""
        main_window = self.display.find("3VEK")
        self.assertIsNotNone(main_window)
        expected = rectangle_beside(main_window, self.display.screen_size())

        # The X server applies a placement's move and resize one after the
        # other: the window may be seen on screen between the two.
        def current():
            found = [w for w in self.display.windows() if w["id"] == window["id"]]
            return found[0] if found else None

        def placed():
            now = current()
            return now if now and (now["x"], now["y"], now["width"], now["height"]) == expected else None
        now = wait_until(placed, timeout=60) or current() or window
        self.assertEqual((now["x"], now["y"], now["width"], now["height"]), expected, now)

    def serve_cma(self):
        """The CMA challenge page; its challenge clears once the returned
        event is set."""
        site = self.serve("site.CMA")
        site.route(CMA_PATH, lambda request: html(page_text("cma_challenge.html")))
        passed = threading.Event()
        site.route("/pass", gate(passed))
        return site, passed

    def serve_hlc(self, challenge, challenge_after_submit):
        """The HLC search page; its first challenge clears once the first
        returned event is set, and the search brings the second back once
        the other is."""
        site = self.serve("site.HLC")
        site.route(HLC_PATH, lambda request: html(page_text(
            "hlc_search.html", CHALLENGE="true" if challenge else "false",
            CHALLENGE_AFTER_SUBMIT="true" if challenge_after_submit else "false")))
        passed, again = threading.Event(), threading.Event()
        site.route("/pass", gate(passed))
        site.route("/again", gate(again))
        return site, passed, again

    def test_cma_challenge_reveals_the_window_and_keeps_it_shown(self):
        site, passed = self.serve_cma()
        self.open()
        poll, attempt_id = self.start("cma-c1", "CMA", "bl", "CMDU1234567890")
        window = self.shown_challenge_window()
        self.assertIsNotNone(window, "no challenge window: %r" % self.display.windows())
        self.assert_beside_main(window)
        passed.set()
        # Cleared: the search page is back and the window stays shown, titled
        # as the challenge window, while the search runs.
        self.assertIsNotNone(site.reports.wait(lambda item: item == {"searchPage": True}, timeout=120))
        # Looked at once the flow has recorded the search's submit, which comes
        # after the clearing; that no hide came at any time is in its record
        # at the end.
        self.assertTrue(wait_until(lambda: "submitted/form_submit" in self.attempt_events(attempt_id), timeout=120,
                                   interval=0.3), self.attempt_events(attempt_id))
        still = [w for w in self.display.windows() if w["id"] == window["id"]]
        self.assertEqual(len(still), 1, self.display.windows())
        self.assertEqual(still[0]["name"], CHALLENGE_TITLE)
        self.assertTrue(self.on_screen(still[0]), still)
        result = self.result_of(poll)
        self.assertEqual(result.get("ok"), True, result)
        capture = result["capture"]
        self.assertEqual((capture["contentType"], capture["slot"]), ("application/json", "tracking-detail"))
        self.assertEqual(capture["url"], site.origin + CMA_PATH)
        self.assertEqual(capture["payload"]["detailData"], {
            "ContainerReference": "CMAU1234567", "POL": "Busan",
            "PastMoves": [{"Location": "Le Havre", "Status": "Discharged"}]})
        self.assertIn("<strong>CMDU1234567890</strong>", capture["payload"]["listHtml"])
        self.assertIn("Le Havre", capture["payload"]["detailHtml"])
        events = self.attempt_events(attempt_id)
        # Shown once, and never hidden again before the end.
        self.assertTrue(in_order(events, ["native_show_requested/show_challenge", "native_show_completed/window_show",
                                          "result_collected/capture_packet", "destroy_requested/cleanup_windows"]),
                        events)
        self.assertEqual(events.count("native_show_completed/window_show"), 1, events)
        self.assertNotIn("hide_requested/challenge_cleared", events)
        self.assert_no_carrier_window()

    def test_closing_the_revealed_window_ends_the_lookup(self):
        self.serve_cma()  # the challenge never clears
        self.open()
        poll, attempt_id = self.start("cma-c2", "CMA", "bl", "CMDU1234567891")
        window = self.shown_challenge_window()
        self.assertIsNotNone(window, "no challenge window: %r" % self.display.windows())
        self.display.request_close(window["id"])
        result = self.result_of(poll, timeout=120)
        self.assertEqual(result.get("reason"), "challenge_required", result)
        self.assertEqual(result["diagnostics"]["windowShown"], True, result)
        events = self.attempt_events(attempt_id)
        # The close only asked: the clean-up destroyed the window afterwards.
        self.assertTrue(in_order(events, ["close_requested/window_event_user_or_site", "flow_return/challenge",
                                          "destroy_requested/cleanup_windows", "window_destroyed/window_event"]),
                        events)
        self.assert_no_carrier_window()

    def test_rcl_challenge_after_the_search_is_seen(self):
        # RCL catches the API's answer, so no page capture is watched for; the
        # search page turning into a challenge after the search must still be
        # reported and shown.
        site = self.serve("site.RCL")
        site.route("/CargoTracking/", lambda request: html(page_text("rcl_challenge_after_search.html")))
        self.open()
        poll, attempt_id = self.start("rcl-c1", "RCL", "bl", "RCLB12345678")
        window = self.shown_challenge_window()
        self.assertIsNotNone(window, "no challenge window: %r" % self.attempt_events(attempt_id))
        self.assert_beside_main(window)
        self.display.request_close(window["id"])
        result = self.result_of(poll, timeout=120)
        self.assertEqual(result.get("reason"), "challenge_required", result)
        self.assertEqual((result["diagnostics"]["windowShown"], result["diagnostics"]["failurePoint"]),
                         (True, "challenge"), result)
        events = self.attempt_events(attempt_id)
        self.assertTrue(in_order(events, ["submitted/form_submit", "challenge_detected/list",
                                          "native_show_completed/window_show",
                                          "close_requested/window_event_user_or_site", "cancelled/list"]), events)
        self.assert_no_carrier_window()

    def test_a_shown_challenge_window_leaves_its_dialogs_to_the_person(self):
        site = self.serve("site.CMA")
        site.route(CMA_PATH, lambda request: html(page_text("cma_dialog_challenge.html")))
        ask = threading.Event()
        site.route("/ask", lambda request: (200, {"Content-Type": "text/plain"}, b"yes" if ask.is_set() else b"no"))
        self.open()
        poll, attempt_id = self.start("cma-d1", "CMA", "bl", "CMDU1234567892")
        window = self.shown_challenge_window()
        self.assertIsNotNone(window, "no challenge window: %r" % self.display.windows())
        ask.set()
        self.assertIsNotNone(site.reports.wait(lambda item: item == {"asking": True}, timeout=120))
        # The prompt waits for the person: Return takes its default text. (A
        # Return before the dialog is drawn reaches the page and does nothing.)
        answered = lambda item: isinstance(item, dict) and "prompt" in item
        self.assertTrue(wait_until(lambda: press_return(self.display, window["id"]) or site.reports.wait(answered, 0.3),
                                   timeout=60), site.reports.all())
        self.assertEqual(site.reports.wait(answered, 0), {"prompt": "person"})
        # The answer cleared the challenge; the drain that told the host so
        # also carried the dialog count.
        self.assertTrue(wait_until(lambda: not self.page.call(poll)[1].get("challenge"), timeout=60))
        self.display.request_close(window["id"])
        result = self.result_of(poll, timeout=120)
        self.assertEqual(result.get("reason"), "challenge_required", result)
        self.assertEqual(result["diagnostics"]["dialogCalls"], {"alert": 0, "confirm": 0, "prompt": 1}, result)
        self.assert_no_carrier_window()

    def test_hlc_challenge_hides_again_and_a_close_ends_it(self):
        _, passed, challenge_again = self.serve_hlc(challenge=True, challenge_after_submit=True)
        self.open()
        poll, attempt_id = self.start("hlc-c1", "HLC", "booking", "12345678")
        first = self.shown_challenge_window()
        self.assertIsNotNone(first, "no challenge window: %r" % self.display.windows())
        self.assert_beside_main(first)
        passed.set()
        # Cleared: the same window is hidden again with its plain title.
        hidden = wait_until(lambda: [w for w in self.display.windows()
                                     if w["id"] == first["id"] and w["name"] == "조회" and not self.on_screen(w)],
                            timeout=60)
        self.assertTrue(hidden, "not hidden again: %r\n%r" % (self.display.windows(), self.attempt_events(attempt_id)))
        # The search brings a challenge back that never clears; the user closes it.
        challenge_again.set()
        again = self.shown_challenge_window()
        self.assertIsNotNone(again)
        self.assertEqual(again["id"], first["id"])
        self.display.request_close(again["id"])
        result = self.result_of(poll, timeout=120)
        self.assertEqual(result.get("reason"), "challenge_required", result)
        rows = [(e["event"], e["stage"]) for e in result["diagnostics"]["stageEvents"]]
        self.assertEqual(rows, [("challenge_detected", "form_submit"), ("window_shown", "form_submit"),
                                ("challenge_cleared", "form_submit"), ("window_hidden", "form_submit"),
                                ("submitted", "form_submit"), ("challenge_repeated", "list"),
                                ("window_shown", "list"), ("cancelled", "list")], result)
        events = self.attempt_events(attempt_id)
        self.assertTrue(in_order(events, ["show_completed/challenge_reveal", "hide_requested/challenge_cleared",
                                          "hide_completed/window_hide", "show_completed/challenge_reveal",
                                          "close_requested/window_event_user_or_site"]), events)
        self.assert_no_carrier_window()

    def test_hlc_lookup_through_list_and_detail(self):
        site, _, _ = self.serve_hlc(challenge=False, challenge_after_submit=False)
        self.open()
        poll, attempt_id = self.start("hlc-d1", "HLC", "booking", "12345678")
        answer = self.result_of(poll)
        self.assertEqual(answer.get("ok"), True, answer)
        capture = answer["capture"]
        self.assertEqual((capture["contentType"], capture["slot"], capture["endpointId"]),
                         ("application/json", "tracking-detail", "hlc-tracking-detail-dom"))
        self.assertEqual(capture["url"], site.origin + HLC_PATH)
        self.assertEqual(sorted(capture["payload"]), ["detailHtml", "listHtml"])
        self.assertIn("HLXU 1234567", capture["payload"]["listHtml"])
        self.assertIn("<h1>Tracing by Container</h1>", capture["payload"]["detailHtml"])
        self.assertIn("<td>Gate out</td><td>Hamburg</td>", capture["payload"]["detailHtml"])
        self.assert_no_carrier_window()
        # The page side's collector points reach the diagnostics through the
        # native fetch adapter, each once, in the order the page passed them.
        points = [e[len("hlc_collector/d1_root_"):] for e in self.attempt_events(attempt_id)
                  if e.startswith("hlc_collector/d1_root_")]
        self.assertTrue(in_order(points, ["frame_top", "context_received", "flow_bound", "list_document",
                                          "detail_document", "detail_capture_ready"]), points)
        self.assertEqual(len(points), len(set(points)), points)


if __name__ == "__main__":
    main()
