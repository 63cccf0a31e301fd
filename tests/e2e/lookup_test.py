"""lookup_carrier from a product page in window "main": the diagnostics answer,
one-shot and registered lookups polled to their result, refusals of subframes
and bad requests, and the diagnostics file across restarts (an unreadable
previous file is kept, not overwritten).

Each case lets the update gate open (no newer release), so the app moves
window "main" to the start page, the fixture page below."""
import json
import os
import queue
import shutil

from harness import E2ETest, main, wait_until

DATA = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "kr.quolvat.desktop")
DIAGNOSTICS = os.path.join(DATA, "lookup-diagnostics.json")


class ProductPage:
    """Drives the fixture page: each call is a step the page fetches from
    /__next, runs, and reports to /__report."""

    def __init__(self, test):
        self._steps = queue.Queue()
        self._next_id = 0
        self.server = test.serve("product", site="lookup_product", routes={
            "/__next": self._next,
            # No release newer than the running one: the gate opens and "main"
            # moves to the start page.
            "/api/app/latest": lambda request: (404, {"Content-Type": "text/plain"}, b"none"),
        })

    def _next(self, request):
        try:
            step = self._steps.get_nowait()
        except queue.Empty:
            step = {"wait": True}
        return 200, {"Content-Type": "application/json"}, json.dumps(step)

    def wait_loaded(self, timeout=120):
        return self.server.reports.wait(lambda item: isinstance(item, dict) and "loaded" in item, timeout)

    def call(self, payload, frame="top", timeout=120):
        """(resolved, value) of one lookup_carrier call made by the page."""
        self._next_id += 1
        step_id = self._next_id
        self._steps.put({"id": step_id, "payload": payload, "frame": frame})
        item = self.server.reports.wait(lambda r: isinstance(r, dict) and r.get("id") == step_id, timeout)
        if item is None:
            raise AssertionError("the page did not report call %d (%r)" % (step_id, payload))
        return item["resolved"], item["value"]


class LookupCarrier(E2ETest):
    def setUp(self):
        super().setUp()
        shutil.rmtree(DATA, ignore_errors=True)

    def open_page(self):
        page = ProductPage(self)
        app = self.start_app()
        loaded = page.wait_loaded()
        if loaded is None:
            self.fail("the product page did not load; %s; stderr:\n%s" % (app.describe_main(), app.stderr()))
        self.assertEqual(loaded["native"], "object")
        return app, page

    def test_lookups_from_the_product_page(self):
        app, page = self.open_page()

        ok, value = page.call({"action": "diagnostics"})
        self.assertTrue(ok, value)
        self.assertEqual(value, {"appVersion": "0.2.38", "attempts": [], "persistence": "saved",
                                 "recovery": "no_previous_file"})

        # One-shot: a carrier whose queries have no native route in this build.
        self.assertEqual(page.call({"carrier": "HMM", "queryType": "bl", "reference": "X1"}),
                         (True, {"ok": False, "reason": "not_implemented"}))

        # A subframe of the product origin may not call.
        ok, value = page.call({"action": "diagnostics"}, frame="sub")
        self.assertFalse(ok, value)

        # A registered lookup, polled until its result is handed over.
        request = {"requestId": "e2e-1", "carrier": " hlc ", "queryType": "bl", "reference": "HLCU1234567"}
        ok, accepted = page.call(request)
        self.assertTrue(ok, accepted)
        self.assertEqual(accepted["ok"], True)
        self.assertEqual(accepted["generation"], "1")
        self.assertRegex(accepted["attemptId"], r"^native-\d+-1$")
        poll = dict(request, action="progress", generation="1")

        def finished():
            ok, answer = page.call(poll)
            self.assertTrue(ok, answer)
            self.assertTrue(answer["ok"], answer)
            return answer if "result" in answer else None

        answer = wait_until(finished, timeout=240, interval=0.2)
        self.assertIsNotNone(answer, "the registered lookup never finished")
        result = answer["result"]
        # HLC runs as a site flow, whose set-up refuses this reference (HLC
        # numbers a bill of lading with 8 digits or 3 letters and 9 digits).
        self.assertEqual((result["ok"], result["reason"], result["diagnostics"]),
                         (False, "invalid_reference", {"stage": "selection", "failurePoint": "prepare"}), result)
        self.assertIsInstance(result["stages"], list)
        self.assertEqual(page.call(poll), (True, {"ok": False}))  # handed over

        # The attempt is in the file, as the diagnostics call answers it.
        ok, diagnostics = page.call({"action": "diagnostics"})
        with open(DIAGNOSTICS, encoding="utf-8") as f:
            on_disk = json.load(f)
        self.assertEqual(on_disk, diagnostics["attempts"])
        self.assertEqual(len(on_disk), 1)
        attempt = on_disk[0]
        self.assertEqual(attempt["attemptId"], accepted["attemptId"])
        self.assertEqual(attempt["carrier"], "HLC")
        events = [(e["event"], e["point"]) for e in attempt["events"]]
        self.assertEqual(events[0], ("search_started", "admission"))
        self.assertIn("host_capture_stored", [e for e, _ in events])
        self.assertEqual(events[-1], ("host_to_main_reply", "progress_ipc"))

    def test_every_rejection_word_reaches_the_page(self):
        app, page = self.open_page()
        flow = {"requestId": "rj-1", "carrier": "HLC", "queryType": "bl", "reference": "X1"}
        cases = [
            # One-shot requests.
            ({"carrier": "ACME", "queryType": "bl", "reference": "X1"}, "unknown_carrier"),
            ({"carrier": "HLC", "queryType": "bl", "reference": " " * 300}, "reference_too_long"),
            ({"carrier": "HLC", "queryType": "bl", "reference": " \t\u3000"}, "empty_reference"),
            ({"carrier": "HLC", "queryType": "BL", "reference": "X1"}, "invalid_request"),
            ({"carrier": "HLC", "queryType": "bl"}, "invalid_request"),
            ("HLC bl X1", "invalid_request"),
            # Registered lookups: the same words, plus the flow's own shape.
            (dict(flow, carrier="ACME"), "unknown_carrier"),
            (dict(flow, reference=""), "empty_reference"),
            (dict(flow, requestId="no spaces"), "invalid_request"),
            (dict(flow, generation="1"), "invalid_request"),
            (dict(flow, action="restart"), "invalid_request"),
            (dict(flow, extra=1), "invalid_request"),
        ]
        for payload, word in cases:
            with self.subTest(payload=payload):
                self.assertEqual(page.call(payload), (False, word))
        # Nothing was registered by the refused calls.
        ok, value = page.call({"action": "diagnostics"})
        self.assertEqual((ok, value["attempts"]), (True, []))

    def test_a_registered_lookup_can_be_cancelled(self):
        app, page = self.open_page()
        request = {"requestId": "cancel-1", "carrier": "MSC", "queryType": "cntr", "reference": "MSCU1234567"}
        ok, accepted = page.call(request)
        self.assertTrue(ok and accepted["ok"], accepted)
        generation = accepted["generation"]

        # Another generation, or another request under the same id, is not this flow.
        self.assertEqual(page.call(dict(request, action="cancel", generation="999")), (True, {"ok": False}))
        self.assertEqual(page.call(dict(request, reference="OTHER", action="cancel", generation=generation)),
                         (True, {"ok": False}))

        ok, cancelled = page.call(dict(request, action="cancel", generation=generation))
        self.assertTrue(ok, cancelled)
        self.assertTrue(cancelled["ok"], cancelled)
        self.assertIsInstance(cancelled["stages"], list)

        ok, diagnostics = page.call({"action": "diagnostics"})
        attempt = [a for a in diagnostics["attempts"] if a["attemptId"] == accepted["attemptId"]]
        self.assertEqual(len(attempt), 1, diagnostics)
        self.assertIn(("cancel_received", "main_ipc"), [(e["event"], e["point"]) for e in attempt[0]["events"]])

        # A cancelled flow does not keep its id: the page may register it again.
        ok, again = page.call(request)
        self.assertTrue(ok and again["ok"], again)
        self.assertNotEqual(again["generation"], generation)

    def test_diagnostics_survive_a_restart(self):
        app, page = self.open_page()
        request = {"requestId": "keep-1", "carrier": "CMA", "queryType": "bl", "reference": "CMA1"}
        ok, accepted = page.call(request)
        self.assertTrue(ok and accepted["ok"], accepted)
        self.assertTrue(wait_until(lambda: os.path.exists(DIAGNOSTICS), timeout=60))
        app.stop()
        page.server.close()

        app, page = self.open_page()
        ok, value = page.call({"action": "diagnostics"})
        self.assertTrue(ok, value)
        self.assertEqual(value["recovery"], "loaded")
        self.assertEqual([a["attemptId"] for a in value["attempts"]], [accepted["attemptId"]])

    def test_an_unreadable_previous_file_is_kept(self):
        os.makedirs(DATA, exist_ok=True)
        with open(DIAGNOSTICS, "w", encoding="utf-8") as f:
            f.write('[{"attemptId": "native-1-1", truncated')
        app, page = self.open_page()
        ok, value = page.call({"action": "diagnostics"})
        self.assertTrue(ok, value)
        self.assertEqual((value["recovery"], value["persistence"], value["attempts"]),
                         ("invalid_file", "saved", []))
        kept = [n for n in os.listdir(DATA) if n.startswith("lookup-diagnostics-kept-")]
        self.assertEqual(len(kept), 1, os.listdir(DATA))
        with open(os.path.join(DATA, kept[0]), encoding="utf-8") as f:
            self.assertEqual(f.read(), '[{"attemptId": "native-1-1", truncated')


if __name__ == "__main__":
    main()
