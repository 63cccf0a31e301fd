"""A whole update on the shipped binary. Version 0.2.38 (build/3vek) is
installed as <data>/3VEK/quolvat-desktop.exe with its web-process extension
and an uninstall store; the release endpoint announces 0.2.39 and serves a
fake installer (a stamped stand-in built from tests/fixtures/update) that
puts an app into the install folder, rewrites the store and exits. The test
presses Update on the update page through WebKit's inspector.

Each case has a data root of its own ($XDG_DATA_HOME). Apps started by the
update helper run in sessions of their own; they are found through
/proc/*/exe and stopped by their pid."""
import hashlib
import json
import os
import signal

from harness import APP, E2ETest, WORK, install_app, main, wait_until

BUILD = os.path.dirname(APP)
FILENAME = "3VEK_0.2.39_x64-setup.exe"
RELEASE_PATH = "/api/app/latest"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def store_text(version):
    return json.dumps({"DisplayVersion": {"data": version.encode().hex(), "type": 1}}, separators=(",", ":"))


def processes_of(exe):
    """Pids of live processes whose image is `exe`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % name) != exe:
                continue
            with open("/proc/%s/stat" % name) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        found.append(int(name))
    return found


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [part.decode() for part in f.read().split(b"\0")[:-1]]


def started_apps(exe):
    """{pid: command line} of the apps of image `exe` that the update helper
    started and whose start is complete. The helper starts an app in a session
    of its own, so it leads that session; a process the app itself is just
    starting (its web processes, before their own program replaces the app's
    image) shares the app's session and is left out. While the kernel starts
    a program, /proc/PID/exe already names the new image but the command line
    reads empty until the program's arguments are in place: such a process is
    left out until then."""
    found = {}
    for pid in processes_of(exe):
        try:
            with open("/proc/%d/stat" % pid) as f:
                session = int(f.read().rsplit(")", 1)[1].split()[3])
            args = cmdline(pid)
        except (OSError, ValueError, IndexError):
            continue
        if session == pid and args:
            found[pid] = args
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_pid(pid):
    """Ends a process started by the helper (a session leader) with its group."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        return
    wait_until(lambda: not alive(pid), 30)


class UpdateInstall(E2ETest):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(WORK, "data-%s" % self._testMethodName)
        self.install = os.path.join(self.data, "3VEK")
        self.installed = os.path.join(self.install, "quolvat-desktop.exe")
        self.updates = os.path.join(self.data, "kr.quolvat.desktop", "updates")
        self.store = os.path.join(self.data, "kr.quolvat.desktop", "uninstall-3VEK.json")
        os.makedirs(os.path.dirname(self.store))
        self.assertEqual(install_app(self.data), self.installed)
        with open(self.store, "w") as f:
            f.write(store_text("0.2.38"))
        self.old_bytes = read(self.installed)
        self.addCleanup(self._stop_started)

    def _stop_started(self):
        for pid in processes_of(self.installed):
            stop_pid(pid)

    def serve_release(self, body, announced=None, download=None):
        record = {"ok": True, "version": "0.2.39", "filename": FILENAME, "href": "/downloads/" + FILENAME,
                  "bytes": len(body) if announced is None else announced,
                  "sha256": hashlib.sha256(body).hexdigest()}
        routes = {
            RELEASE_PATH: lambda request: (200, {"Content-Type": "application/json"}, json.dumps(record)),
            "/downloads/" + FILENAME: download or (lambda request: (
                200, {"Content-Type": "application/octet-stream"}, body)),
        }
        return self.serve("product", routes=routes)

    def start_and_press_update(self):
        app = self.start_app(binary=self.installed, env={"XDG_DATA_HOME": self.data})
        watch = app.watch()
        required = watch.wait_state(lambda s: s.get("phase") == "required", 120)
        self.assertIsNotNone(required, "no required phase; stderr:\n" + app.stderr())
        # The page disables the button while it has lost its answers (read_update
        # late on a busy machine); a click then does nothing.
        self.assertTrue(wait_until(
            lambda: app.evaluate("(() => { const b = document.getElementById('update');"
                                 " if (b.hidden || b.disabled) return false; b.click(); return true; })()"), 60),
            app.stderr())
        return app

    def staging_folders(self):
        try:
            return sorted(n for n in os.listdir(self.updates) if n.startswith(".3vek-update-"))
        except FileNotFoundError:
            return []

    def new_app(self, old_pid, timeout=120):
        """(pid, command line) of the first app the helper started other than
        `old_pid`, once its start is complete; None when none came."""
        return wait_until(lambda: next(((p, args) for p, args in started_apps(self.installed).items()
                                        if p != old_pid), None), timeout)

    # --- Install and hand-off ---------------------------------------------------------

    def test_update_installs_starts_the_new_version_and_removes_staging(self):
        self.serve_release(read(os.path.join(BUILD, "fake_installer_real")))
        app = self.start_and_press_update()
        self.assertEqual(app.wait_exit(120), 0, app.stderr())
        started = self.new_app(app.pid)
        self.assertIsNotNone(started, "the new app did not start")
        pid, args = started
        self.assertEqual(args, [self.installed])
        self.assertEqual(read(self.installed), read(os.path.join(BUILD, "3vek_0_2_39")))
        with open(self.store) as f:
            self.assertEqual(json.loads(f.read())["DisplayVersion"], {"data": "0.2.39".encode().hex(), "type": 1})
        # The new app's clean-up removes the completed staging folder.
        self.assertTrue(wait_until(lambda: self.staging_folders() == [], 120), self.staging_folders())
        self.assertIn(pid, processes_of(self.installed))

    # --- Rollback ------------------------------------------------------------------------

    def rollback_case(self, installer, word, switch):
        server = self.serve_release(read(os.path.join(BUILD, installer)))
        app = self.start_and_press_update()
        self.assertEqual(app.wait_exit(120), 0, app.stderr())
        checks = lambda: [r for r in server.requests.all() if r.path == RELEASE_PATH]
        checked_before = len(checks())
        want = [self.installed, "--quolvat-update-failed", switch]

        pid = wait_until(lambda: next((p for p, args in started_apps(self.installed).items() if args == want), None),
                         120)
        self.assertIsNotNone(pid, "the previous app was not restarted with %r" % want)
        folders = self.staging_folders()
        self.assertEqual(len(folders), 1)
        failure = os.path.join(self.updates, folders[0], "failure.txt")
        self.assertTrue(wait_until(lambda: os.path.exists(failure), 60))
        self.assertEqual(read(failure).decode(), word)
        self.assertEqual(read(self.installed), self.old_bytes)
        with open(self.store) as f:
            self.assertEqual(f.read(), store_text("0.2.38"))
        # It keeps running (the restart was confirmed after 2 s) and gets as
        # far as its update page's own release check.
        self.assertTrue(wait_until(lambda: len(checks()) > checked_before, 120),
                        "the restarted app made no release check")
        self.assertIn(pid, processes_of(self.installed))

    def test_installer_exit_2_restores_the_old_app_and_its_values(self):
        self.rollback_case("fake_installer_real_exit2", "installation_failed",
                           "--quolvat-update-error=installation_failed")

    def test_new_app_that_exits_at_once_is_restart_failed(self):
        self.rollback_case("fake_installer_real_dies", "restart_failed", "--quolvat-update-error=restart_failed")

    def test_installed_app_of_the_wrong_version_is_product_mismatch(self):
        self.rollback_case("fake_installer_real_wrong", "installed_product_mismatch",
                           "--quolvat-update-error=product_mismatch")

    # --- Download failures: the app stays and shows them ------------------------------------

    def download_case(self, failure, body=None, announced=None, download=None, folder_failure=None):
        body = body if body is not None else read(os.path.join(BUILD, "fake_installer_real"))
        self.serve_release(body, announced=announced, download=download)
        app = self.start_and_press_update()
        state = app.watch().wait_state(lambda s: s.get("phase") == "failed", 120)
        self.assertIsNotNone(state, app.stderr())
        self.assertEqual(state["failure"], failure)
        self.assertTrue(app.running())
        folders = self.staging_folders()
        if folder_failure is None:
            self.assertEqual(folders, [])
        else:
            self.assertEqual(len(folders), 1, folders)
            self.assertEqual(read(os.path.join(self.updates, folders[0], "failure.txt")).decode(), folder_failure)
        self.assertEqual(read(self.installed), self.old_bytes)
        return app

    def test_body_one_byte_longer_is_size_mismatch(self):
        body = read(os.path.join(BUILD, "fake_installer_real"))
        self.download_case({"stage": "verification", "code": "size_mismatch", "retryable": True},
                           body=body + b"X", announced=len(body), folder_failure="verification_failed")

    def test_wrong_digest_is_hash_mismatch(self):
        body = read(os.path.join(BUILD, "fake_installer_real"))
        self.download_case({"stage": "verification", "code": "hash_mismatch", "retryable": True},
                           download=lambda request: (200, {}, body[:-1] + b"Y"),
                           folder_failure="verification_failed")

    def test_server_error_is_download_failed(self):
        self.download_case({"stage": "download", "code": "download_failed", "retryable": True},
                           download=lambda request: (500, {}, b"no"))

    def test_connection_cut_mid_body_is_connection_failed(self):
        body = read(os.path.join(BUILD, "fake_installer_real"))
        self.download_case({"stage": "download", "code": "connection_failed", "retryable": True},
                           download=lambda request: (200, {"Content-Length": str(len(body)), "Connection": "close"},
                                                     body[:1000]),
                           folder_failure="verification_failed")

    def test_eight_staging_folders_are_storage_failed(self):
        os.makedirs(self.updates)
        for n in range(8):
            os.mkdir(os.path.join(self.updates, ".3vek-update-1-%d" % n))
        self.serve_release(read(os.path.join(BUILD, "fake_installer_real")))
        app = self.start_and_press_update()
        state = app.watch().wait_state(lambda s: s.get("phase") == "failed", 120)
        self.assertIsNotNone(state, app.stderr())
        self.assertEqual(state["failure"], {"stage": "installation", "code": "storage_failed", "retryable": True})
        self.assertEqual(len(self.staging_folders()), 8)


if __name__ == "__main__":
    main()
