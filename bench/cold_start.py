"""Cold start to the product page painted, shipped app against a plain
WebKitGTK window loading the same page, alternating, 10 runs each; prints the
medians and their ratio (target: the app within 1.3x of the plain window).

Run as root through the end-to-end launcher, which gives it the private
network namespace, the fixture CA and the display:

    tests/e2e/launch.sh build/3vek bench/cold_start.py

The product fixture answers the release check with 404, so the app goes
through its update gate (update page, release check, online probe, update
navigation) to the start page. The page reports once it has painted (two
animation frames after its load); a run is the time from starting the process
to that report."""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import App, FixtureServer, WORK  # noqa: E402

RUNS = 10
PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><meta name="application-name" content="3VEK">
<title>start page</title></head><body><h1>3VEK</h1><p>start page</p>
<script>
addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => {
  fetch('/__report', { method: 'POST', body: JSON.stringify({ painted: true }) });
})));
</script></body></html>"""
PLAIN = os.path.join(os.path.dirname(os.environ.get("QV_E2E_APP", "")), "plain_webview")


def run_once(server, start):
    """Seconds from `start()` to the page's paint report."""
    count = len(server.reports.all())
    t0 = time.monotonic()
    stop = start()
    try:
        deadline = t0 + 30
        while len(server.reports.all()) <= count:
            if time.monotonic() > deadline:
                raise RuntimeError("no paint report within 30 s")
            time.sleep(0.002)
        return time.monotonic() - t0
    finally:
        stop()


def start_app():
    home = os.path.join(WORK, "bench-app")
    shutil.rmtree(home, ignore_errors=True)
    env = {"XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
           "XDG_CONFIG_HOME": os.path.join(home, "config")}
    app = App(env=env)
    return app.stop


def start_plain(url):
    def start():
        home = os.path.join(WORK, "bench-plain")
        shutil.rmtree(home, ignore_errors=True)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"))
        proc = subprocess.Popen([PLAIN, url], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

        def stop():
            try:
                os.killpg(proc.pid, 9)
            except ProcessLookupError:
                pass
            proc.wait()
        return stop
    return start


def main():
    if not os.access(PLAIN, os.X_OK):
        sys.exit("build the plain_webview target first (%s)" % PLAIN)
    server = FixtureServer("product", routes={
        "/api/app/latest": lambda request: (404, {"Content-Type": "text/plain"}, b"none"),
        "/mini": lambda request: (200, {"Content-Type": "text/html; charset=utf-8"}, PAGE),
    })
    app_times, plain_times = [], []
    try:
        for _ in range(RUNS):
            app_times.append(run_once(server, start_app))
            plain_times.append(run_once(server, start_plain(server.url("/mini"))))
    finally:
        server.close()
    app_median = statistics.median(app_times)
    plain_median = statistics.median(plain_times)
    print("app    median %.0f ms  runs %s" % (app_median * 1000, " ".join("%.0f" % (t * 1000) for t in app_times)))
    print("plain  median %.0f ms  runs %s" % (plain_median * 1000,
                                               " ".join("%.0f" % (t * 1000) for t in plain_times)))
    print("ratio  %.2f (target 1.30 or less)" % (app_median / plain_median))


if __name__ == "__main__":
    main()
