"""One running app per X server on the shipped app: a later launch hands its
link to the running app whichever way DISPLAY names the same server, and
connections that send nothing hold up no launch."""
import binascii
import os
import socket
import tempfile

from harness import App, E2ETest, WORK, main

START = "https://app.quolvat.kr/mini"
PAGE = (b'<!doctype html><html><head><meta charset="utf-8"><title>mini</title></head>'
        b'<body>start page</body></html>')


def html(body):
    return lambda request: (200, {"Content-Type": "text/html; charset=utf-8"}, body)


def no_release(request):
    return (404, {"Content-Type": "text/plain"}, b"none")


class OneApp(E2ETest):
    def setUp(self):
        super().setUp()
        self.runtime = tempfile.mkdtemp(prefix="run-", dir=WORK)
        os.chmod(self.runtime, 0o700)
        self.number = os.environ["DISPLAY"].lstrip(":").split(".")[0]

    def running_app(self):
        """The app on this test's X server, on its start page (no update)."""
        self.serve("product", routes={"/api/app/latest": no_release, "/mini": html(PAGE)})
        app = self.start_app(env={"XDG_RUNTIME_DIR": self.runtime})
        self.assertTrue(app.watch().wait_location(START, 120), app.stderr())
        return app

    def later_launch(self, link, display):
        later = App([link], env={"XDG_RUNTIME_DIR": self.runtime, "DISPLAY": display})
        self._apps.append(later)
        code = later.wait_exit(120)
        self.assertEqual(code, 0, "the launch with DISPLAY=%r did not hand over: %r\n%s"
                         % (display, code, later.stderr()))

    def test_every_spelling_of_the_display_reaches_the_one_running_app(self):
        x = self.x11()
        app = self.running_app()
        for spelling, q in ((":%s.0" % self.number, "screen"), ("unix:%s" % self.number, "unix")):
            self.later_launch("quolvat://open?q=" + q, spelling)
            self.assertTrue(app.watch().wait_location(START + "?q=" + q, 60),
                            (spelling, app.watch().location_history()[-3:]))
        self.assertEqual([w["name"] for w in x.windows() if w["mapped"]], ["3VEK"])
        self.assertTrue(app.running(), app.stderr())

    def test_connections_that_send_nothing_hold_up_no_launch(self):
        app = self.running_app()
        name = "instance-%s.sock" % binascii.hexlify(("x11::" + self.number).encode()).decode()
        path = os.path.join(self.runtime, "kr.quolvat.desktop", name)
        idle = []
        try:
            for _ in range(200):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                idle.append(s)
                s.connect(path)  # blocking: waits while the app's queue is full
            self.later_launch("quolvat://open?q=through", ":" + self.number)
            self.assertTrue(app.watch().wait_location(START + "?q=through", 60),
                            app.watch().location_history()[-3:])
        finally:
            for s in idle:
                s.close()
        self.assertTrue(app.running(), app.stderr())


if __name__ == "__main__":
    main()
