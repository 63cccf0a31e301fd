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
    session) after two warm-up lookups, its peak during the lookups, after
    each lookup's clean-up and 5 s after the last one, by process.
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

    @staticmethod
    def by_process(session):
        """(name, PSS) of the session's processes above 2 MiB, largest first."""
        table = [(name, pss_bytes(pid)) for pid, name in session_processes(session).items()]
        return sorted((item for item in table if item[1] > 2 * MIB), key=lambda item: -item[1])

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
        # Two lookups first, so that what the first flows set up for good (the
        # site-flow engine, the network process's connections and caches) is
        # in the baseline.
        for _ in range(2):
            ok, value = page.call({"carrier": "MAERSK", "queryType": "bl", "reference": REFERENCE}, timeout=60)
            self.assertTrue(ok and value.get("ok"), value)
        before = self.settle(session, 5.0)
        before_by_process = self.by_process(session)
        main_web = web_processes(session)
        lingering = []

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
            if not wait_until(lambda: not (web_processes(session) - main_web), timeout=10):
                lingering.append(n)
            after_each.append(total_pss(session))
        after = self.settle(session, 5.0)
        after_by_process = self.by_process(session)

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
        print("lookups whose web process outlived its clean-up by 10 s: %r" % lingering)
        print("app PSS after each lookup: " + ", ".join("%.0f" % (v / MIB) for v in after_each) + " MiB")
        for when, table in (("before the first lookup", before_by_process),
                            ("after the last clean-up", after_by_process)):
            print("by process %s: %s" % (when, ", ".join("%s %s" % (name, mib(v)) for name, v in table)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
