"""What other local processes can reach of the shipped app: the sockets it
listens on and the modes of what it writes into its data folder."""
import os
import stat

from harness import E2ETest, WORK, main, wait_until

START = "https://app.quolvat.kr/mini"
# A start page that leaves something in each of the webview's stores.
STORING_PAGE = (b'<!doctype html><html><head><meta charset="utf-8"><title>mini</title></head><body>start'
                b'<script>localStorage.setItem("k", "v"); document.cookie = "c=1; max-age=86400";'
                b'indexedDB.open("db", 1).onupgradeneeded = function (e) {'
                b' e.target.result.createObjectStore("s"); };</script></body></html>')


def html(body, headers=None):
    h = {"Content-Type": "text/html; charset=utf-8"}
    h.update(headers or {})
    return lambda request: (200, h, body)


def no_release(request):
    return 404, {"Content-Type": "text/plain"}, b"none"


def process_tree(root):
    """`root` and every process descended from it."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def listening_unix_sockets(pids):
    """(pid, bound path) of every listening Unix socket that one of `pids`
    holds, read from each process's own view of its network namespace. The
    web-process sandbox's D-Bus proxy (xdg-dbus-proxy, started by WebKit) is
    left out: it forwards to the user's session bus, which every process of
    the user reaches anyway."""
    found = set()
    for pid in pids:
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "xdg-dbus-proxy":
                continue
            inodes = set()
            for fd in os.listdir("/proc/%d/fd" % pid):
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
            with open("/proc/%d/net/unix" % pid, encoding="utf-8", errors="replace") as f:
                next(f)
                for line in f:
                    parts = line.split()
                    flags, inode = int(parts[3], 16), parts[6]
                    if flags & 0x10000 and inode in inodes:  # __SO_ACCEPTCON: listening
                        found.add((pid, parts[7] if len(parts) > 7 else ""))
        except (OSError, StopIteration):
            continue
    return sorted(found)


class LocalBoundaries(E2ETest):
    def test_the_app_listens_on_its_one_instance_socket_only(self):
        self.serve("product", routes={"/api/app/latest": no_release, "/mini": html(STORING_PAGE)})
        app = self.start_app()
        self.assertTrue(app.watch().wait_location(START, 120), app.stderr())
        # A page loaded means a web process and the network process run.
        self.assertGreaterEqual(len(process_tree(app.pid)), 3)
        sockets = listening_unix_sockets(process_tree(app.pid))
        self.assertEqual(len(sockets), 1, sockets)
        pid, path = sockets[0]
        self.assertEqual(pid, app.pid)
        self.assertRegex(os.path.basename(path), r"^instance-[0-9a-f]+\.sock$")

    def test_under_umask_000_nothing_in_the_data_folder_is_open_to_others(self):
        self.serve("product", routes={"/api/app/latest": no_release,
                                      "/mini": html(STORING_PAGE, {"Set-Cookie": "s=1; Max-Age=86400"})})
        data_home = os.path.join(WORK, "umask", "share")  # missing: the app makes it
        folder = os.path.join(data_home, "kr.quolvat.desktop")
        before = os.umask(0)
        try:
            app = self.start_app(env={"XDG_DATA_HOME": data_home})
        finally:
            os.umask(before)
        self.assertTrue(app.watch().wait_location(START, 120), app.stderr())
        stores = [os.path.join(folder, "lookup-diagnostics.json"),
                  os.path.join(folder, "webview", "cookies.sqlite"),
                  os.path.join(folder, "webview", "localstorage")]
        self.assertTrue(wait_until(lambda: all(os.path.exists(p) for p in stores), 60),
                        [p for p in stores if not os.path.exists(p)])
        app.stop()  # whatever the webview writes on its way out is looked at too

        self.assertEqual(stat.S_IMODE(os.stat(data_home).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        open_to_others = []
        count = 0
        for top, dirs, files in os.walk(folder):
            for name in dirs + files:
                path = os.path.join(top, name)
                mode = stat.S_IMODE(os.lstat(path).st_mode)
                count += 1
                if mode & 0o077:
                    open_to_others.append("%s %o" % (os.path.relpath(path, folder), mode))
        self.assertGreater(count, 10)
        self.assertEqual(open_to_others, [])


if __name__ == "__main__":
    main()
