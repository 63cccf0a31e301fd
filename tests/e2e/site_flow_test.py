"""Site-flow lookups from a product page through lookup_carrier: a hidden
carrier window on fixture carrier sites under the carriers' real host names
(MAERSK's tracking page and API host, RCL's and GSL's search forms and APIs,
CMA's search page), answered with the carrier's evidence or the flow's word.
Every lookup leaves no carrier window behind, and the attempt holds the
clean-up events in order; closing window "main" mid-lookup destroys the
flow's window before the app ends."""
import json
import threading
import time

from carrier_sites import CarrierSiteTest, html, json_answer, page_text
from harness import main, wait_until
from lookup_test import DIAGNOSTICS

MAERSK_API_ORIGIN = "https://" + "api.maersk.com"


MAERSK_SHIPMENT = {"containers": [{"container_num": "MSKU1234567", "events": [{"activity": "GATE-OUT"}]}],
                   "origin": {"city": "Busan"}, "destination": {"city": "Rotterdam"}}


class SiteFlowLookups(CarrierSiteTest):
    def serve_maersk(self):
        site = self.serve("site.MAERSK")
        api = self.serve("api.MAERSK")
        served = {"123456789": "123456789", "123456780": "999999999"}
        for reference, api_reference in served.items():
            site.route("/tracking/" + reference, lambda request, r=api_reference: html(
                page_text("maersk_tracking.html", API_REF=r, API_ORIGIN=api.origin)))
        # A start page that never finishes loading: its image never arrives.
        never = threading.Event()
        self.addCleanup(never.set)
        site.route("/tracking/123456781", lambda request: html(
            b'<!doctype html><title>Tracking</title><img src="/slow.png">'))
        site.route("/slow.png", lambda request: (never.wait(60), (200, {"Content-Type": "image/png"}, b""))[1])
        for reference in ("123456789", "999999999"):
            api.route("/synergy/tracking/" + reference, lambda request, r=reference: json_answer(
                dict(MAERSK_SHIPMENT, reference=r), origin=site.origin))
        return site, api

    def test_maersk_success_capture_record(self):
        site, api = self.serve_maersk()
        self.open()
        answer = self.lookup("MAERSK", "bl", "123456789")
        self.assertEqual(answer.get("ok"), True, answer)
        capture = answer["capture"]
        self.assertEqual(capture["strategy"], "site_flow")
        self.assertEqual(capture["status"], 200)
        self.assertEqual(capture["contentType"], "application/json")
        self.assertEqual(capture["endpointId"], "maersk-synergy-tracking")
        self.assertEqual(capture["slot"], "tracking-response")
        self.assertEqual((capture["recipeId"], capture["recipeVersion"], capture["strategyId"]),
                         ("MAERSK.lookup", "1.0.1", "maersk-extension-site-flow"))
        self.assertEqual(capture["payload"], dict(MAERSK_SHIPMENT, reference="123456789"))
        self.assertEqual(capture["url"], api.origin + "/synergy/tracking/123456789?operator=MAEU")
        self.assert_no_carrier_window()

        # The same lookup registered: its attempt records the run's end and the
        # window clean-up in order.
        poll, attempt_id = self.start("mk-1", "MAERSK", "bl", "123456789")
        result = self.result_of(poll)
        self.assertEqual(result["ok"], True, result)
        self.assertEqual(result["stages"], ["first_page", "result_collection"])
        self.assert_no_carrier_window()
        events = self.attempt_events(attempt_id)
        wanted = ["result_collected/capture_packet", "flow_return/capture", "close_requested/run_result_captured",
                  "destroy_requested/cleanup_windows", "destroy_call_completed/cleanup_windows"]
        at = 0
        for word in wanted:
            self.assertIn(word, events[at:], events)
            at = events.index(word, at) + 1
        self.assertTrue(any(e.startswith("cleanup_return/") for e in events), events)

    def test_maersk_refusals_and_timeouts(self):
        site, api = self.serve_maersk()
        self.open()
        # Refused by the set-up, before any flow starts: no window, no request
        # to the carrier's hosts.
        refused = self.lookup("MAERSK", "bl", "12345")
        self.assertEqual(refused["reason"], "invalid_reference", refused)
        self.assertEqual(refused["diagnostics"], {"stage": "selection", "failurePoint": "prepare"})
        self.assertEqual(self.carrier_windows(), [])
        self.assertEqual((site.requests.all(), api.requests.all()), ([], []))
        # The page asks the API for another reference: never ok.
        other = self.lookup("MAERSK", "bl", "123456780")
        self.assertEqual(other["reason"], "timeout", other)
        self.assert_no_carrier_window()
        # A start page that never finishes loading.
        stuck = self.lookup("MAERSK", "bl", "123456781")
        self.assertEqual((stuck["reason"], stuck["diagnostics"]["failurePoint"]),
                         ("timeout", "document_load_timeout"), stuck)
        self.assertIn("cleanup", stuck)
        self.assert_no_carrier_window()

    def test_closing_main_during_a_lookup_destroys_its_window_before_the_app_ends(self):
        # The start page never finishes loading: the flow is still running when
        # the person closes window "main". The flow is cancelled and its window
        # destroyed while the app still runs; the store's last change, written
        # as the app ends, holds the whole clean-up.
        self.serve_maersk()
        app = self.open()
        _, attempt_id = self.start("quit-1", "MAERSK", "bl", "123456781")
        self.assertTrue(wait_until(lambda: self.carrier_windows(), timeout=120),
                        "no carrier window; stderr:\n" + app.stderr())
        main_window = self.display.find("3VEK")
        self.assertIsNotNone(main_window)
        self.display.request_close(main_window["id"])
        self.assert_clean_exit(app)
        self.assertEqual(self.carrier_windows(), [])
        with open(DIAGNOSTICS, encoding="utf-8") as f:
            attempt = [a for a in json.load(f) if a["attemptId"] == attempt_id][0]
        events = ["%s/%s" % (e["event"], e["point"]) for e in attempt["events"]]
        # The run ended on the cancel (at whichever step it was: no time-out),
        # its window's destroyed report came from the running loop (before or
        # after the destroy call's record), and the clean-up finished in time.
        returns = [e for e in events if e.startswith("flow_return/")]
        self.assertEqual(len(returns), 1, events)
        step = returns[0].split("/")[1]
        for word in ("close_requested/" + step, "destroy_requested/cleanup_windows",
                     "window_destroyed/window_event", "destroy_call_completed/cleanup_windows",
                     "cleanup_finished/ok"):
            self.assertEqual(events.count(word), 1, (word, events))
        self.assertEqual([e for e in events if "timeout" in e], [], events)
        position = events.index
        self.assertLess(position("close_requested/" + step), position("destroy_requested/cleanup_windows"), events)
        for word in ("window_destroyed/window_event", "destroy_call_completed/cleanup_windows"):
            self.assertLess(position("destroy_requested/cleanup_windows"), position(word), events)
            self.assertLess(position(word), position("cleanup_finished/ok"), events)
        self.assertNotIn("cleanup_timeout/destruction_wait", events)

    def serve_rcl(self):
        site = self.serve("site.RCL")
        site.route("/CargoTracking/", lambda request: html(page_text("rcl_tracking.html")))
        answers = {
            "RCLB12345678": (200, {"bookingNo": "RCLB12345678", "token": "drop-me", "containerList": [
                {"blNo": "RCLB12345678", "containerNo": "ABCU1234567",
                 "movementDetails": [{"activityName": "Discharged", "vesselName": "RCL OCEAN"}]}]}),
            "RCLB00000500": (500, {"error": "server"}),
            "RCLB00000304": (304, None),
        }

        def api(request):
            keyword = json.loads(request.body.decode("utf-8") or "{}").get("keyword", "")
            status, body = answers.get(keyword, (404, {"error": "unknown"}))
            if body is None:
                return status, {"Content-Type": "application/json"}, b""
            return json_answer(body, status=status)
        site.route(("POST", "/CargoTracking/cargoApi/cargoTracking"), api)
        return site

    def test_rcl_form_post_and_refused_answers(self):
        site = self.serve_rcl()
        self.open()
        answer = self.lookup("RCL", "bl", "RCLB12345678")
        self.assertEqual(answer.get("ok"), True, answer)
        capture = answer["capture"]
        self.assertEqual(capture["url"], site.origin + "/CargoTracking/cargoApi/cargoTracking")
        self.assertEqual(capture["endpointId"], "rcl-cargo-tracking")
        self.assertEqual(capture["payload"], {"bookingNo": "RCLB12345678", "containerList": [
            {"blNo": "RCLB12345678", "containerNo": "ABCU1234567",
             "movementDetails": [{"activityName": "Discharged", "vesselName": "RCL OCEAN"}]}]})
        posts = [r for r in site.requests.all() if r.method == "POST"]
        self.assertEqual([json.loads(r.body) for r in posts], [{"keyword": "RCLB12345678"}])
        self.assert_no_carrier_window()
        for reference in ("RCLB00000500", "RCLB00000304"):
            with self.subTest(reference=reference):
                started = time.monotonic()
                refused = self.lookup("RCL", "bl", reference)
                self.assertEqual(refused.get("ok"), False, refused)
                self.assertEqual(refused["reason"], "invalid_response", refused)
                # The record ends the flow, not its 35 s budget running out.
                self.assertLess(time.monotonic() - started, 35)
                self.assert_no_carrier_window()

    def serve_gsl(self):
        site = self.serve("site.GSL")
        site.route("/tools/track_shipment", lambda request: html(page_text("gsl_tracking.html")))
        tracking = {"status": "ok", "data": {"status": 200, "message": {
            "containerid": "GSLUABC1234567", "container_flag": False,
            "pol": {"port_of_loading": "Busan"}, "pod": {"port_of_discharge": "Haifa"},
            "result": [{"container": "GSLU1234567", "last_activity": "Loaded"}]}}}

        def api(request):
            body = json.loads(request.body.decode("utf-8") or "{}")
            if body.get("action") != "get_track_shipment_val" or body.get("containerid") != "GSLUABC1234567":
                return json_answer({"status": "error"}, status=404)
            return json_answer(tracking)
        site.route(("POST", "/api/cms"), api)
        return site

    def test_gsl_whole_lookup(self):
        self.serve_gsl()
        self.open()
        answer = self.lookup("GSL", "bl", "GSLUABC1234567")
        self.assertEqual(answer.get("ok"), True, answer)
        capture = answer["capture"]
        self.assertEqual((capture["endpointId"], capture["slot"]), ("gsl-track-shipment", "tracking-json"))
        self.assertEqual(capture["payload"]["data"]["message"]["containerid"], "GSLUABC1234567")
        self.assertEqual(capture["payload"]["data"]["message"]["result"],
                         [{"container": "GSLU1234567", "last_activity": "Loaded"}])
        self.assert_no_carrier_window()

    def serve_cma(self):
        site = self.serve("site.CMA")
        site.route("/ebusiness/tracking/search", lambda request: html(page_text("cma_search.html")))
        return site

    def test_cma_list_capture_sanitised_and_a_busy_slot(self):
        site = self.serve_cma()
        # The first lookup's search page is held until the second lookup has
        # its answer, so the first is surely still running when the second asks.
        asked = threading.Event()
        release = threading.Event()
        self.addCleanup(release.set)

        def held_search(request):
            asked.set()
            release.wait(60)
            return html(page_text("cma_search.html"))
        site.route("/ebusiness/tracking/search", held_search)
        self.open()
        poll, _ = self.start("cma-1", "CMA", "bl", "CMDU1234567890")
        self.assertTrue(asked.wait(self.lookup_timeout), "the first lookup never asked for the search page")
        # A second lookup while the first runs.
        busy = self.lookup("CMA", "bl", "CMDU1234567891")
        release.set()
        self.assertEqual((busy["reason"], busy["diagnostics"]["stage"], busy["diagnostics"]["failurePoint"]),
                         ("site_busy", "first_page", "begin"), busy)
        result = self.result_of(poll)
        self.assertEqual(result.get("ok"), True, result)
        capture = result["capture"]
        self.assertEqual((capture["contentType"], capture["slot"]), ("text/html", "tracking-result"))
        self.assertEqual(capture["url"], site.origin + "/ebusiness/tracking/search")
        for forbidden in ("onclick", "onmouseover", "javascript:", "srcdoc", "data:", "__VIEWSTATE",
                          "sessionBox", "<script", "jsessionid", "csrf"):
            self.assertNotIn(forbidden, capture["payload"])
        self.assertIn("<strong>CMDU1234567890</strong>", capture["payload"])
        self.assert_no_carrier_window()


if __name__ == "__main__":
    main()
