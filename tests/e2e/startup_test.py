"""Start-up: window "main" appears, closing it ends the app cleanly; without a
display the app says so and fails instead of crashing."""
import os
import tempfile

from harness import WORK, E2ETest, main, wait_until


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

    def test_a_file_in_place_of_the_data_folder_is_reported_and_the_app_runs(self):
        data = os.path.join(tempfile.mkdtemp(prefix="file-data-", dir=WORK), "data")
        os.makedirs(data)
        with open(os.path.join(data, "kr.quolvat.desktop"), "w") as f:
            f.write("not a folder")
        x = self.x11()
        app = self.start_app(env={"XDG_DATA_HOME": data})
        window = x.wait_window("3VEK", timeout=20)
        self.assertIsNotNone(window, "window main did not appear; stderr:\n" + app.stderr())
        # A page runs in window "main" (its web process started).
        self.assertIsNotNone(wait_until(lambda: app.evaluate("location.protocol"), timeout=20),
                             "no page in window main; stderr:\n" + app.stderr())
        self.assertTrue(app.running(), app.stderr())
        self.assertIn("3VEK: the data folder %s/kr.quolvat.desktop/webview cannot be used (Not a directory)" % data,
                      app.stderr())
        x.request_close(window["id"])
        self.assert_clean_exit(app)


if __name__ == "__main__":
    main()
