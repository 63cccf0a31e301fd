"""Site-flow lookup time and memory on the shipped app, per carrier (as root):

    tests/e2e/launch.sh build/3vek bench/site_flow_memory.py

Runs the app the way the end-to-end tests do (private network namespace,
fixture servers on loopback under the carriers' real host names, served by the
end-to-end tests' own fixture code) and, for each carrier, starts a fresh app
and makes site-flow lookups one after another from the product page's
lookup_carrier (20, or QV_BENCH_LOOKUPS). The carriers are those named on the
command line after the options, or in QV_BENCH_CARRIERS (comma-separated), or
all ten. For each carrier it prints:
  - the median and the spread of the lookup time (as the page sees it: the
    page picks up each call within 50 ms);
  - the peak PSS of the carrier window's web processes during a lookup (the
    WebKit web processes that were not there before the lookup), sampled every
    20 ms;
  - the PSS of the whole app (the app and every helper process of its
    session) after two warm-up lookups, its peak during the lookups, after
    each lookup's clean-up and 5 s (QV_BENCH_REST) after the last one, by
    process, and the same for its anonymous and shared memory alone;
and at the end one table of all of them.
Targets: a flow adds under 80 MiB and the app returns to its starting PSS
after the clean-up."""
import os
import statistics
import sys
import threading
import time

from harness import E2ETest, main, wait_until
from lookup_test import ProductPage
# Modules, not their test classes: a test class named here would run too.
import site_flow_carriers_test as carriers_test
import site_flow_challenge_test as challenge_test
import site_flow_test as flow_test
import site_flow_whl_test as whl_test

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


def pss_kinds(pid):
    """{"Anon": bytes, "File": bytes, "Shmem": bytes} of a process's PSS."""
    kinds = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid, encoding="utf-8") as f:
            for line in f:
                for kind in ("Anon", "File", "Shmem"):
                    if line.startswith("Pss_%s:" % kind):
                        kinds[kind] = int(line.split()[1]) * 1024
    except OSError:
        pass
    return kinds


def anon_pss(session):
    """The app's anonymous and shared-memory PSS: what its processes hold
    themselves, unlike the pages of mapped files (the WebKit libraries), which
    the kernel drops and reads again as other programs need memory."""
    return sum(kinds.get("Anon", 0) + kinds.get("Shmem", 0)
               for kinds in (pss_kinds(pid) for pid in session_processes(session)))


def total_pss(session):
    return sum(pss_bytes(pid) for pid in session_processes(session))


def web_processes(session):
    return {pid for pid, name in session_processes(session).items() if name.startswith("WebKitWebProces")}


def serve_ial(test):
    """IAL's site with one B/L of three containers: list, detail and three
    history pages per lookup."""
    site = carriers_test.IalSite(test)
    reference = "IALGX0000003"
    table = carriers_test.ial_table(reference, [carriers_test.container(i) for i in range(3)],
                                    carriers_test.detail_anchor(reference))
    site.lists[reference] = '<div class="m-table-group">%s</div>' % table
    return site


# Carrier -> (what serves its fixture site, given the test; the lookup).
# APL is served with a detail to unfold, as ANL and CNC are, so that every
# line of the platform takes the same path.
CARRIERS = {
    "MAERSK": (lambda t: flow_test.SiteFlowLookups.serve_maersk(t), ("bl", "123456789")),
    "RCL": (lambda t: flow_test.SiteFlowLookups.serve_rcl(t), ("bl", "RCLB12345678")),
    "GSL": (lambda t: flow_test.SiteFlowLookups.serve_gsl(t), ("bl", "GSLUABC1234567")),
    "WHL": (lambda t: whl_test.WhlSite(t), ("bl", "123G456789")),
    "ANL": (lambda t: carriers_test.SiteFlowCarriers.serve_cma_line(t, "ANL", detailed="ANL1234567"),
            ("bl", "ANL1234567")),
    "APL": (lambda t: carriers_test.SiteFlowCarriers.serve_cma_line(t, "APL", detailed="APL1234567"),
            ("bl", "APL1234567")),
    "CMA": (lambda t: flow_test.SiteFlowLookups.serve_cma(t), ("bl", "CMDU1234567890")),
    "CNC": (lambda t: carriers_test.SiteFlowCarriers.serve_cma_line(t, "CNC", detailed="CNC7654321"),
            ("booking", "CNC7654321")),
    "HLC": (lambda t: challenge_test.SiteFlowChallenges.serve_hlc(t, challenge_ms=0, challenge_after_submit=False),
            ("booking", "12345678")),
    "IAL": (serve_ial, ("bl", "IALGX0000003")),
}


def chosen_carriers():
    names = [a for a in sys.argv[1:] if not a.startswith("-")]
    del sys.argv[1:]  # unittest reads the rest
    if not names:
        names = [n for n in os.environ.get("QV_BENCH_CARRIERS", "").replace(" ", "").split(",") if n]
    names = [n.upper() for n in names] or list(CARRIERS)
    unknown = [n for n in names if n not in CARRIERS]
    if unknown:
        sys.stderr.write("unknown carriers: %s (known: %s)\n" % (", ".join(unknown), ", ".join(CARRIERS)))
        sys.exit(2)
    return names


def mib(value):
    return "%.1f MiB" % (value / MIB)


class SiteFlowMemory(E2ETest):
    lookups = int(os.environ.get("QV_BENCH_LOOKUPS", "20"))
    # How long the app rests after the last lookup before its PSS is read.
    rest = float(os.environ.get("QV_BENCH_REST", "5"))
    carriers = []

    @staticmethod
    def by_process(session):
        """(name, PSS, PSS by kind) of the session's processes above 2 MiB, largest first."""
        table = [(name, pss_bytes(pid), pss_kinds(pid)) for pid, name in session_processes(session).items()]
        return sorted((item for item in table if item[1] > 2 * MIB), key=lambda item: -item[1])

    def settle(self, session, seconds=3.0):
        """The app's PSS once the helper processes of closed windows are gone."""
        time.sleep(seconds)
        return total_pss(session)

    def lookup(self, page, carrier):
        query_type, reference = CARRIERS[carrier][1]
        ok, value = page.call({"carrier": carrier, "queryType": query_type, "reference": reference}, timeout=100)
        self.assertTrue(ok and value.get("ok"), "%s: %r" % (carrier, value))

    def measure(self, page, carrier):
        def loads():
            return sum(1 for item in page.server.reports.all() if isinstance(item, dict) and "loaded" in item)
        earlier = loads()
        app = self.start_app()
        self.assertTrue(wait_until(lambda: loads() > earlier, timeout=30), app.stderr())
        session = app.pid
        # Two lookups first, so that what the first flows set up for good (the
        # site-flow engine, the network process's connections and caches) is
        # in the baseline.
        for _ in range(2):
            self.lookup(page, carrier)
        before = self.settle(session, 5.0)
        before_anon = anon_pss(session)
        before_by_process = self.by_process(session)
        main_web = web_processes(session)
        lingering = []

        times, carrier_peaks, app_peaks, anon_peaks, after_each = [], [], [], [], []
        for n in range(self.lookups):
            peak = {"carrier": 0, "app": 0, "anon": 0}
            done = threading.Event()

            def sample():
                while not done.is_set():
                    carrier_pss = sum(pss_bytes(pid) for pid in web_processes(session) - main_web)
                    peak["carrier"] = max(peak["carrier"], carrier_pss)
                    peak["app"] = max(peak["app"], total_pss(session))
                    peak["anon"] = max(peak["anon"], anon_pss(session))
                    done.wait(0.02)
            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            started = time.monotonic()
            try:
                self.lookup(page, carrier)
            finally:
                times.append(time.monotonic() - started)
                done.set()
                sampler.join()
            carrier_peaks.append(peak["carrier"])
            app_peaks.append(peak["app"])
            anon_peaks.append(peak["anon"])
            # The carrier window's web process goes with the clean-up.
            if not wait_until(lambda: not (web_processes(session) - main_web), timeout=10):
                lingering.append(n)
            after_each.append((total_pss(session), anon_pss(session)))
        after = self.settle(session, self.rest)
        after_anon = anon_pss(session)
        after_by_process = self.by_process(session)
        app.stop()

        print()
        print("%s: site-flow lookups on its fixture: %d" % (carrier, self.lookups))
        print("lookup time: median %.0f ms, min %.0f ms, max %.0f ms" % (
            statistics.median(times) * 1000, min(times) * 1000, max(times) * 1000))
        print("carrier web processes, peak PSS per lookup: median %s, max %s" % (
            mib(statistics.median(carrier_peaks)), mib(max(carrier_peaks))))
        print("app PSS: before %s, peak during lookups %s (+%s), after the last clean-up %s (%+.1f MiB)" % (
            mib(before), mib(max(app_peaks)), mib(max(app_peaks) - before), mib(after), (after - before) / MIB))
        print("lookups whose web process outlived its clean-up by 10 s: %r" % lingering)
        print("app anonymous PSS: before %s, peak during lookups %s (+%s), after the last clean-up %s (%+.1f MiB)" % (
            mib(before_anon), mib(max(anon_peaks)), mib(max(anon_peaks) - before_anon), mib(after_anon),
            (after_anon - before_anon) / MIB))
        print("app PSS after each lookup: " + ", ".join("%.0f" % (v / MIB) for v, _ in after_each) + " MiB")
        print("app anonymous PSS after each lookup: " + ", ".join("%.0f" % (v / MIB) for _, v in after_each) + " MiB")
        for when, table in (("before the first lookup", before_by_process),
                            ("after the last clean-up", after_by_process)):
            print("by process %s: %s" % (when, ", ".join(
                "%s %s (%s)" % (name, mib(v), ", ".join("%s %.1f" % (k.lower(), b / MIB) for k, b in kinds.items()))
                for name, v, kinds in table)))
        sys.stdout.flush()
        return (carrier, statistics.median(times) * 1000, max(carrier_peaks), max(app_peaks) - before,
                after - before, max(anon_peaks) - before_anon, after_anon - before_anon, len(lingering))

    def test_memory(self):
        # One product page and every chosen carrier's site for the whole run;
        # a fresh app for each carrier.
        page = ProductPage(self)
        for carrier in self.carriers:
            CARRIERS[carrier][0](self)
        rows = [self.measure(page, carrier) for carrier in self.carriers]
        print()
        print("%d lookups per carrier after two warm-up lookups" % self.lookups)
        print("PSS in MiB; app: the whole app's growth over its PSS before the lookups, at the peak of a lookup and")
        print("%g s after the last clean-up; anon: the same for its anonymous and shared memory alone" % self.rest)
        print("%-7s %9s %12s %11s %11s %12s %12s %8s" % ("carrier", "median ms", "carrier peak", "app during",
                                                        "app after", "anon during", "anon after", "lingered"))
        for carrier, median, peak, during, after, anon_during, anon_after, lingered in rows:
            print("%-7s %9.0f %12.1f %+11.1f %+11.1f %+12.1f %+12.1f %8d" % (
                carrier, median, peak / MIB, during / MIB, after / MIB, anon_during / MIB, anon_after / MIB, lingered))
        sys.stdout.flush()


if __name__ == "__main__":
    SiteFlowMemory.carriers = chosen_carriers()
    main()
