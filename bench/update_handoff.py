"""From Update pressed to the new version's start page painted, on the
fixture: version 0.2.38 installed under a fresh data root, the release
endpoint announcing 0.2.39 with the fake installer that puts build/3vek_0_2_39
in place. Prints, over 5 runs, the median time from the click to the new
app's process and to its start page's paint report.

Run as root through the end-to-end launcher:

    tests/e2e/launch.sh build/3vek bench/update_handoff.py
"""
import hashlib
import json
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import APP, App, FixtureServer, WORK, install_app, wait_until  # noqa: E402

RUNS = 5
FILENAME = "3VEK_0.2.39_x64-setup.exe"
PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><meta name="application-name" content="3VEK">
<title>start page</title></head><body><h1>3VEK</h1>
<script>
addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => {
  fetch('/__report', { method: 'POST', body: JSON.stringify({ painted: navigator.userAgent }) });
})));
</script></body></html>"""


def new_pid(exe, old):
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != old:
            try:
                if os.readlink("/proc/%s/exe" % name) == exe:
                    return int(name)
            except OSError:
                pass
    return None


def main():
    build = os.path.dirname(APP)
    installer = open(os.path.join(build, "fake_installer_real"), "rb").read()
    record = {"ok": True, "version": "0.2.39", "filename": FILENAME, "href": "/downloads/" + FILENAME,
              "bytes": len(installer), "sha256": hashlib.sha256(installer).hexdigest()}
    routes = {
        "/api/app/latest": lambda r: (200, {"Content-Type": "application/json"}, json.dumps(record)),
        "/downloads/" + FILENAME: lambda r: (200, {}, installer),
        "/mini": lambda r: (200, {"Content-Type": "text/html"}, PAGE),
    }
    to_process, to_paint = [], []
    with FixtureServer("product", routes=routes) as server:
        for run in range(RUNS):
            data = os.path.join(WORK, "handoff-%d" % run)
            exe = install_app(data)
            app = App(binary=exe, env={"XDG_DATA_HOME": data})
            watch = app.watch()
            if not watch.wait_state(lambda s: s.get("phase") == "required", 30):
                sys.exit("no required phase: " + app.stderr())
            painted = len(server.reports.all())
            t0 = time.monotonic()
            if not wait_until(lambda: app.evaluate("document.getElementById('update').click(), true"), 10):
                sys.exit("Update could not be pressed")
            pid = wait_until(lambda: new_pid(exe, app.pid), 60)
            t1 = time.monotonic()
            report = wait_until(lambda: len(server.reports.all()) > painted, 60)
            t2 = time.monotonic()
            app.stop()
            if pid:
                os.killpg(pid, signal.SIGKILL)
            if not pid or not report:
                sys.exit("run %d: the new app did not come up" % run)
            to_process.append(t1 - t0)
            to_paint.append(t2 - t0)
            print("run %d: process %.2f s, painted %.2f s" % (run, t1 - t0, t2 - t0))
    print("median: Update pressed to the new app's process %.2f s, to its start page painted %.2f s"
          % (statistics.median(to_process), statistics.median(to_paint)))


if __name__ == "__main__":
    main()
