"""Site-flow lookup time and memory on the shipped app (as root):

    tests/e2e/launch.sh build/3vek bench/site_flow_memory.py

Runs the app the way the end-to-end tests do (private network namespace,
fixture servers on loopback under the carriers' real host names) and makes
MAERSK site-flow lookups one after another from the product page's
lookup_carrier (20, or QV_BENCH_LOOKUPS). It prints:
  - the median and the spread of the lookup time (as the page sees it: the
    page picks up each call within 50 ms);
  - the peak PSS of the carrier window's web processes during a lookup (the
    WebKit web processes that were not there before the lookup), sampled every
    20 ms;
  - the PSS of the whole app (the app and every helper process of its
    session) before the first lookup, its peak during the lookups, and after
    the last one once its clean-up is done.
Targets: a flow adds under 80 MiB and the app returns to its starting PSS
after the clean-up."""
import os
import statistics
import sys
import threading
import time

from harness import E2ETest, main, wait_until
from lookup_test import ProductPage

REFERENCE = "123456789"
PAGE = (b'<!doctype html><meta charset="utf-8"><title>Tracking | Maersk</title><pre id="r">loading</pre><script>'
        b"fetch('%s/synergy/tracking/" + REFERENCE.encode() + b"?operator=MAEU').then((r) => r.json())"
        b".then((j) => { document.getElementById('r').textContent = JSON.stringify(j); });</script>")
SHIPMENT = b'{"containers":[{"container_num":"MSKU1234567","events":[{"activity":"GATE-OUT"}]}],"reference":"' + \
    REFERENCE.encode() + b'"}'
MIB = 1024 * 1024


def session_processes(session):
    """{pid: command name} of every process in the session."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[3]) == session:  # fields after the name: state ppid pgrp session
            out[int(entry)] = name
    return out


def pss_bytes(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid, encoding="utf-8") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def total_pss(session):
    return sum(pss_bytes(pid) for pid in session_processes(session))


def web_processes(session):
    return {pid for pid, name in session_processes(session).items() if name.startswith("WebKitWebProces")}


class SiteFlowMemory(E2ETest):
    lookups = int(os.environ.get("QV_BENCH_LOOKUPS", "20"))

    def settle(self, session, seconds=3.0):
        """The app's PSS once the helper processes of closed windows are gone."""
        time.sleep(seconds)
        return total_pss(session)

    def test_memory(self):
        page = ProductPage(self)
        site = self.serve("site.MAERSK")
        api = self.serve("api.MAERSK")
        site.route("/tracking/" + REFERENCE, lambda request: (
            200, {"Content-Type": "text/html; charset=utf-8"}, PAGE.replace(b"%s", api.origin.encode())))
        api.route("/synergy/tracking/" + REFERENCE, lambda request: (
            200, {"Content-Type": "application/json", "Access-Control-Allow-Origin": site.origin}, SHIPMENT))
        app = self.start_app()
        self.assertIsNotNone(page.wait_loaded(), app.stderr())
        session = app.pid
        before = self.settle(session)
        main_web = web_processes(session)

        times, carrier_peaks, app_peaks, after_each = [], [], [], []
        for n in range(self.lookups):
            peak = {"carrier": 0, "app": 0}
            done = threading.Event()

            def sample():
                while not done.is_set():
                    carrier = sum(pss_bytes(pid) for pid in web_processes(session) - main_web)
                    peak["carrier"] = max(peak["carrier"], carrier)
                    peak["app"] = max(peak["app"], total_pss(session))
                    done.wait(0.02)
            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            started = time.monotonic()
            ok, value = page.call({"carrier": "MAERSK", "queryType": "bl", "reference": REFERENCE}, timeout=60)
            times.append(time.monotonic() - started)
            done.set()
            sampler.join()
            self.assertTrue(ok and value.get("ok"), value)
            carrier_peaks.append(peak["carrier"])
            app_peaks.append(peak["app"])
            # The carrier window's web process goes with the clean-up.
            wait_until(lambda: not (web_processes(session) - main_web), timeout=10)
            after_each.append(total_pss(session))
        after = self.settle(session)

        def mib(value):
            return "%.1f MiB" % (value / MIB)
        print()
        print("site-flow lookups (MAERSK fixture): %d" % self.lookups)
        print("lookup time: median %.0f ms, min %.0f ms, max %.0f ms" % (
            statistics.median(times) * 1000, min(times) * 1000, max(times) * 1000))
        print("carrier web processes, peak PSS per lookup: median %s, max %s" % (
            mib(statistics.median(carrier_peaks)), mib(max(carrier_peaks))))
        print("app PSS: before %s, peak during lookups %s (+%s), after the last clean-up %s (%+.1f MiB)" % (
            mib(before), mib(max(app_peaks)), mib(max(app_peaks) - before), mib(after), (after - before) / MIB))
        print("app PSS after each lookup: " + ", ".join("%.0f" % (v / MIB) for v in after_each) + " MiB")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
