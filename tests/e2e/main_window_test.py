"""Window "main": its size hints, the update page starting one release check,
and what a product page sees of __QUOLVAT_NATIVE__ (defined and frozen before
its first script, absent in its frames).

The product page cases let the gate open (no newer release), after which the
app moves window "main" to the start page."""
import ctypes
import json

from harness import E2ETest, main, resolve, wait_until

USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Safari/537.36 3VEK-Desktop/0.2.38")


class _XSizeHints(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("min_width", ctypes.c_int), ("min_height", ctypes.c_int),
                ("max_width", ctypes.c_int), ("max_height", ctypes.c_int),
                ("width_inc", ctypes.c_int), ("height_inc", ctypes.c_int),
                ("min_aspect_x", ctypes.c_int), ("min_aspect_y", ctypes.c_int),
                ("max_aspect_x", ctypes.c_int), ("max_aspect_y", ctypes.c_int),
                ("base_width", ctypes.c_int), ("base_height", ctypes.c_int),
                ("win_gravity", ctypes.c_int)]


P_MIN_SIZE = 1 << 4
# The icon's background, opaque: its corner pixel in every size.
ICON_CORNER = 0xFF1C4587


def min_size_hint(x, window_id):
    """The (width, height) minimum of the window's WM_NORMAL_HINTS, or None."""
    hints = _XSizeHints()
    supplied = ctypes.c_long()
    get = x._x.XGetWMNormalHints
    get.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XSizeHints), ctypes.POINTER(ctypes.c_long)]
    if not get(x._display, window_id, ctypes.byref(hints), ctypes.byref(supplied)):
        return None
    if not hints.flags & P_MIN_SIZE:
        return None
    return hints.min_width, hints.min_height


class MainWindow(E2ETest):
    def serve_product(self, release_status=404):
        other_host, _ = resolve("site.CMA")
        other = self.serve("site.CMA", site="main_window_product")
        product = self.serve("product", site="main_window_product", routes={
            # No newer release: the gate opens and "main" moves to the start page.
            "/api/app/latest": lambda request: (release_status, {"Content-Type": "text/plain"}, b"none"),
            "/__config": lambda request: (200, {"Content-Type": "application/json"},
                                          json.dumps({"otherOrigin": "https://" + other_host})),
        })
        return product, other

    def release_requests(self, product):
        return [r for r in product.requests.all() if r.path == "/api/app/latest"]

    def test_window_opens_on_the_update_page_which_starts_one_release_check(self):
        # A server error keeps the window on the update page no longer than a
        # 404 would; either way exactly one check is made per start.
        product, _ = self.serve_product(release_status=500)
        x = self.x11()
        app = self.start_app()
        window = x.wait_window("3VEK", timeout=120)
        self.assertIsNotNone(window, "window main did not appear; stderr:\n" + app.stderr())
        self.assertEqual((window["width"], window["height"]), (1100, 760))
        self.assertEqual(min_size_hint(x, window["id"]), (360, 600))
        self.assertEqual(len([w for w in x.windows() if w["mapped"]]), 1)
        # The app's own icon, in four sizes, on the window.
        self.assertEqual(x.icon_sizes(window["id"]),
                         [(16, 16, ICON_CORNER), (32, 32, ICON_CORNER), (48, 48, ICON_CORNER),
                          (128, 128, ICON_CORNER)])

        requests = wait_until(lambda: self.release_requests(product), timeout=120)
        self.assertIsNotNone(requests, "the update page's load started no release check; stderr:\n" + app.stderr())
        self.assertEqual(requests[0].query, {"platform": ["windows"]})
        # The check ends by moving "main" to the start page; then the whole
        # start is counted: the app ends and the server finishes every
        # connection it took.
        self.assertIsNotNone(app.watch().wait_location(product.url("/mini"), 120),
                             "main never reached the start page; stderr:\n" + app.stderr())
        app.stop()
        self.assertTrue(product.wait_idle())
        self.assertEqual(len(self.release_requests(product)), 1, "the release check ran more than once")

    def test_product_page_sees_the_frozen_native_global_and_its_frames_do_not(self):
        product, other = self.serve_product()
        app = self.start_app()
        seen = product.reports.wait(lambda item: isinstance(item, dict) and "first" in item, timeout=120)
        self.assertIsNotNone(seen, "the product page reported nothing; stderr:\n" + app.stderr())
        self.assertIsNotNone(app.watch().wait_location(product.url("/mini"), 60), app.stderr())
        self.assertEqual(seen["loaded"], product.url("/mini"))
        self.assertEqual(seen["userAgent"], USER_AGENT)
        # Defined before the page's first script, with the advertisement in it.
        self.assertEqual(seen["first"], "object")
        self.assertEqual(seen["routes"], 91)
        self.assertEqual(seen["requestControl"], 2)
        self.assertEqual(seen["keys"], sorted(seen["keys"]))
        self.assertLess(seen["keys"].index("commands"), seen["keys"].index("environment"))
        # Neither the global nor anything under it can be changed.
        self.assertTrue(seen["frozen"])
        self.assertTrue(seen["unchanged"])
        # Frames never see it, whatever their origin.
        self.assertEqual(seen["sameFrame"], {"origin": product.origin, "native": "undefined"})
        self.assertEqual(seen["otherFrame"], {"origin": other.origin, "native": "undefined"})
        # A product page may not read the update state.
        self.assertEqual(seen["readUpdate"], "command not allowed")


if __name__ == "__main__":
    main()
