"""Start-up: window "main" appears, closing it ends the app cleanly; without a
display the app says so and fails instead of crashing."""
from harness import E2ETest, main


class Startup(E2ETest):
    def test_main_window_appears_and_closing_it_ends_the_app(self):
        x = self.x11()
        app = self.start_app()
        window = x.wait_window("3VEK", timeout=20)
        self.assertIsNotNone(window, "window main did not appear; stderr:\n" + app.stderr())
        self.assertEqual((window["width"], window["height"]), (1100, 760))
        self.assertEqual(len([w for w in x.windows() if w["mapped"]]), 1, "only window main shows at start")
        x.request_close(window["id"])
        self.assert_clean_exit(app)
        self.assertIsNone(x.find("3VEK", mapped=False))

    def test_without_a_display_the_app_reports_it_and_fails(self):
        app = self.start_app(display=False)
        code = app.wait_exit(15)
        self.assertIsNotNone(code, "the app kept running without a display")
        self.assertGreater(code, 0, "expected a plain failure exit, got %r; stderr:\n%s" % (code, app.stderr()))
        self.assertIn("display", app.stderr().lower())


if __name__ == "__main__":
    main()
