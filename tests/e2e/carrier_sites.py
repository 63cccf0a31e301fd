"""What the site-flow end-to-end tests share: fixture carrier pages, answers
in the shape the fixture servers send, and a test base that opens the product
page, starts lookups through lookup_carrier and reads the carrier windows and
the diagnostics attempts."""
import json
import os
import shutil

from harness import FIXTURES, E2ETest, wait_until
from lookup_test import DATA, ProductPage

SITES = os.path.join(FIXTURES, "carrier_sites")
SEARCH_TITLE = "조회"
CHALLENGE_TITLE = "보안 확인 · 창을 닫으면 취소 · 최대 3분"
CARRIER_TITLES = (SEARCH_TITLE, CHALLENGE_TITLE)


def page_text(name, **values):
    """A fixture page with its @KEY@ places filled in, as UTF-8 bytes."""
    with open(os.path.join(SITES, name), encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@%s@" % key, value)
    return text.encode("utf-8")


def html(body, cache=None):
    headers = {"Content-Type": "text/html; charset=utf-8"}
    if cache:
        headers["Cache-Control"] = cache
    return 200, headers, body.encode("utf-8") if isinstance(body, str) else body


def json_answer(value, status=200, origin=None):
    headers = {"Content-Type": "application/json"}
    if origin:
        headers["Access-Control-Allow-Origin"] = origin
    return status, headers, json.dumps(value).encode("utf-8")


def rectangle_beside(main_window, screen_size):
    """Where a carrier window is shown beside "main": 0.6 of its width, its
    height and top, from its right edge pulled left to end inside the screen."""
    screen_width, screen_height = screen_size
    width = min(int(0.6 * main_window["width"]), screen_width)
    height = min(main_window["height"], screen_height)
    x = max(0, min(main_window["x"] + main_window["width"], screen_width - width))
    y = max(0, min(main_window["y"], screen_height - height))
    return x, y, width, height


class CarrierSiteTest(E2ETest):
    """An app with an empty data folder and the product page; each test
    starts the app with `open` once its fixture sites are served. A lookup is
    waited for well past the longest flow budget (90 s): the app ends every
    flow by its budget."""
    lookup_timeout = 240

    def setUp(self):
        super().setUp()
        shutil.rmtree(DATA, ignore_errors=True)
        self.page = ProductPage(self)
        self.display = None

    def open(self):
        app = self.start_app()
        loaded = self.page.wait_loaded()
        if loaded is None:
            self.fail("the product page did not load; %s; stderr:\n%s" % (app.describe_main(), app.stderr()))
        return app

    def carrier_windows(self, display=None):
        if display is None:
            # One connection per test: the X server takes a limited number.
            if self.display is None:
                self.display = self.x11()
            display = self.display
        return [w for w in display.windows() if w.get("name") in CARRIER_TITLES]

    def assert_no_carrier_window(self):
        self.assertTrue(wait_until(lambda: not self.carrier_windows(), timeout=60),
                        "a carrier window remained: %r" % self.carrier_windows())

    def lookup(self, carrier, query_type, reference, timeout=None):
        """The answer of an unregistered lookup."""
        ok, value = self.page.call({"carrier": carrier, "queryType": query_type, "reference": reference},
                                   timeout=timeout or self.lookup_timeout)
        self.assertTrue(ok, value)
        return value

    def start(self, request_id, carrier, query_type, reference):
        """Registers a lookup: its progress request and its attempt id."""
        request = {"requestId": request_id, "carrier": carrier, "queryType": query_type, "reference": reference}
        ok, accepted = self.page.call(request)
        self.assertTrue(ok and accepted.get("ok"), accepted)
        return dict(request, action="progress", generation=accepted["generation"]), accepted["attemptId"]

    def result_of(self, poll, timeout=None, interval=0.3):
        """A registered lookup's result, once it has one."""
        def finished():
            ok, answer = self.page.call(poll)
            return answer if ok and answer.get("ok") and "result" in answer else None
        answer = wait_until(finished, timeout=timeout or self.lookup_timeout, interval=interval)
        self.assertIsNotNone(answer, "the lookup did not end")
        return answer["result"]

    def attempt(self, attempt_id):
        ok, diagnostics = self.page.call({"action": "diagnostics"})
        self.assertTrue(ok, diagnostics)
        return [a for a in diagnostics["attempts"] if a["attemptId"] == attempt_id][0]

    def attempt_events(self, attempt_id):
        return ["%s/%s" % (e["event"], e["point"]) for e in self.attempt(attempt_id)["events"]]
