"""Start-up: window "main" appears under the program's own name and window
class, closing it ends the app cleanly; without an X11 display the app says so,
fails instead of crashing and leaves no instance lock or socket behind."""
import os
import tempfile

from harness import ROOT, WORK, E2ETest, main, wait_until


class Startup(E2ETest):
    def test_main_window_appears_and_closing_it_ends_the_app(self):
        x = self.x11()
        app = self.start_app()
        window = x.wait_window("3VEK", timeout=120)
        self.assertIsNotNone(window, "window main did not appear; stderr:\n" + app.stderr())
        self.assertEqual((window["width"], window["height"]), (1100, 760))
        self.assertEqual(len([w for w in x.windows() if w["mapped"]]), 1, "only window main shows at start")
        # The process keeps its program's name (what ps, top and pgrep show),
        # and the window's class is the one the desktop entry names.
        with open("/proc/%d/comm" % app.pid) as f:
            self.assertEqual(f.read(), "3vek\n")
        with open(os.path.join(ROOT, "packaging", "linux", "kr.quolvat.desktop.desktop")) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["StartupWMClass"], "3vek")
        self.assertEqual(x.wm_class(window["id"]), ["3vek", "3vek"])
        x.request_close(window["id"])
        self.assert_clean_exit(app)
        self.assertIsNone(x.find("3VEK", mapped=False))

    def test_without_an_x11_display_the_app_reports_it_and_leaves_nothing_behind(self):
        prefix = "error while building the 3VEK shell: 3VEK needs an X11 display (XWayland on a Wayland desktop): "
        cases = [
            ({}, "DISPLAY is not set"),
            ({"WAYLAND_DISPLAY": "wayland-0"}, "DISPLAY is not set"),
            ({"DISPLAY": ":98"}, "cannot open the display ':98'"),  # no server there
        ]
        for env, why in cases:
            with self.subTest(env=env):
                runtime = tempfile.mkdtemp(prefix="run-", dir=WORK)
                os.chmod(runtime, 0o700)
                app = self.start_app(display="DISPLAY" in env, env=dict(env, XDG_RUNTIME_DIR=runtime))
                code = app.wait_exit(60)
                self.assertEqual(code, 1, app.stderr())
                self.assertIn(prefix + why + "\n", app.stderr())
                folder = os.path.join(runtime, "kr.quolvat.desktop")
                self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])

    def test_a_file_in_place_of_the_data_folder_is_reported_and_the_app_runs(self):
        data = os.path.join(tempfile.mkdtemp(prefix="file-data-", dir=WORK), "data")
        os.makedirs(data)
        with open(os.path.join(data, "kr.quolvat.desktop"), "w") as f:
            f.write("not a folder")
        x = self.x11()
        app = self.start_app(env={"XDG_DATA_HOME": data})
        window = x.wait_window("3VEK", timeout=120)
        self.assertIsNotNone(window, "window main did not appear; stderr:\n" + app.stderr())
        # A page runs in window "main" (its web process started).
        self.assertIsNotNone(wait_until(lambda: app.evaluate("location.protocol"), timeout=120),
                             "no page in window main; stderr:\n" + app.stderr())
        self.assertTrue(app.running(), app.stderr())
        self.assertIn("3VEK: the data folder %s/kr.quolvat.desktop/webview cannot be used (Not a directory)" % data,
                      app.stderr())
        x.request_close(window["id"])
        self.assert_clean_exit(app)


if __name__ == "__main__":
    main()
