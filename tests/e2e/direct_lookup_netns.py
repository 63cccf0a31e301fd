"""Direct lookups against a raw TLS fixture on the carrier's real API host.

The direct-lookup driver (tests/e2e/direct_driver) runs one lookup through the
lookup service with a test advertisement that routes the carrier to
"native-direct"; the fixture here is a raw TLS server on port 443 of CKL's API
host that answers each request with scripted bytes, so malformed and hostile
answers can be sent as they are.
"""
import json
import os
import socket
import ssl
import subprocess
import threading
import time
import unittest

from harness import WORK, resolve

DRIVER = os.environ.get("QV_E2E_DIRECT_DRIVER", "")
CKL_HOST = "www.ckline.co.kr"
CKL_ORIGIN = "https://" + CKL_HOST
CONTAINER = "/action/sup.WESSUP411.WESSUP411R02"
SCHEDULE = "/action/sup.WESSUP411.WESSUP411R01"
UA_146 = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/146.0.0.0 Safari/537.36")
CONTAINER_BODY = b'{"list":[{"FRTBNO":"CKCOABC1234567","CNTR":"ABCU1234567"}]}'
NO_FOLLOW_UP_BODY = b'{"list":[{"CNTR":"ABCU1234567"}]}'


def response(status, body=b"", headers=None, reason="X"):
    """A whole HTTP/1.1 response; `headers` is a list of (name, value) byte pairs."""
    if headers is None:
        headers = [(b"Content-Type", b"application/json")]
    out = b"HTTP/1.1 %d %s\r\n" % (status, reason.encode())
    for name, value in headers:
        out += name + b": " + value + b"\r\n"
    return out + b"\r\n" + body


def json_response(body, content_type=b"application/json"):
    return response(200, body, [(b"Content-Type", content_type), (b"Content-Length", b"%d" % len(body)),
                                (b"Connection", b"close")])


def padded_json(size, prefix=b""):
    """JSON text of exactly `size` bytes (after `prefix`) with no follow-up row."""
    head, tail = b'{"list":[],"pad":"', b'"}'
    return prefix + head + b"x" * (size - len(head) - len(tail)) + tail


def with_header_total(total, body=b"{}"):
    """Headers whose name + value + 4 sum is exactly `total`."""
    headers = [(b"Content-Type", b"application/json"), (b"Content-Length", b"%d" % len(body)),
               (b"Connection", b"close")]
    rest = total - sum(len(n) + len(v) + 4 for n, v in headers)
    fill = b"X-Fill"
    step = len(fill) + 8000 + 4
    count = max(0, (rest - len(fill) - 4) // step)
    headers += [(fill, b"a" * 8000)] * count
    rest -= count * step
    headers.append((fill, b"a" * (rest - len(fill) - 4)))
    assert sum(len(n) + len(v) + 4 for n, v in headers) == total
    return response(200, body, headers)


class RawTLSServer:
    """Port 443 of one host: records each request and answers with what
    `handler(request)` yields (bytes, or a float to wait that many seconds)."""

    def __init__(self, host, handler, cert=None, key=None):
        _, address = resolve(host)
        self.handler = handler
        self.requests = []
        self.connections = 0
        self.sent = 0
        self.stop = threading.Event()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert or os.path.join(WORK, "tls", "server.crt"),
                                     key or os.path.join(WORK, "tls", "server.key"))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 443))
        self.sock.listen(16)
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
            length = int(dict((n.lower(), v) for n, v in headers).get("content-length", "0"))
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            method, target, _ = lines[0].split(" ", 2)
            request = {"method": method, "path": target, "headers": headers, "body": body}
            with self.lock:
                self.requests.append(request)
            for piece in self.handler(request):
                if isinstance(piece, float):
                    if self.stop.wait(piece):
                        return
                    continue
                conn.sendall(piece)
                with self.lock:
                    self.sent += len(piece)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self.stop.set()
        try:
            # Wakes the accept() in progress, which otherwise keeps the port.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def by_path(table):
    """A handler answering each path with its entry (bytes, or a generator function)."""
    def handler(request):
        answer = table.get(request["path"], response(404, b"", [(b"Content-Length", b"0")]))
        if callable(answer):
            yield from answer()
        else:
            yield answer
    return handler


def stall():
    yield 60.0


def setUpModule():
    # The kernel holds what a server sends beyond what its peer has read, in
    # buffers that grow while the peer reads fast; on a busy machine a client
    # that has stopped reading may close only once they are full. Small
    # buffers in this test's own network namespace keep the bytes a server
    # managed to send close to the bytes the client read.
    # tests/e2e/launch.sh names the test's folder only inside that namespace.
    if not WORK:
        raise RuntimeError("run through tests/e2e/launch.sh, in a network namespace of the test's own")
    for name in ("tcp_rmem", "tcp_wmem"):
        with open("/proc/sys/net/ipv4/" + name, "w") as f:
            f.write("4096 16384 65536")


class DirectLookupTest(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.close()

    def serve(self, table, **kwargs):
        server = RawTLSServer(CKL_HOST, by_path(table), **kwargs)
        self.servers.append(server)
        return server

    def lookup(self, *options, reference="ABC1234567", timeout=180):
        started = time.monotonic()
        run = subprocess.run([DRIVER, *options, "CKL", "bl", reference], capture_output=True, timeout=timeout)
        self.elapsed = time.monotonic() - started
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        return json.loads(run.stdout)

    def failure(self, reason, point, **fields):
        diagnostics = {"stage": "acquisition", "failurePoint": point}
        diagnostics.update(fields)
        return {"ok": False, "reason": reason, "diagnostics": diagnostics}

    def capture(self, body, path_slot, content_type="application/json"):
        endpoint, slot = path_slot
        return {"body": body, "contentType": content_type, "endpointId": endpoint, "method": "POST",
                "slot": slot, "status": 200}

    def envelope(self, captures):
        return {"captures": captures, "contentType": "application/vnd.3vek.carrier-evidence+json",
                "recipeId": "CKL.lookup", "recipeVersion": "1.0.0", "status": 200,
                "strategy": "extension_direct", "strategyId": "ckl-extension-direct"}

    def assert_capture(self, result, captures):
        self.assertTrue(result.get("ok"), result)
        elapsed = result["capture"].pop("elapsedMs")
        self.assertIsInstance(elapsed, int)
        self.assertLessEqual(elapsed, self.elapsed * 1000)
        self.assertEqual(result, {"ok": True, "capture": self.envelope(captures)})

    def test_success_with_both_captures_and_the_exact_requests(self):
        schedule_body = b'{"rows":[{"VSL":"A"}]}'
        server = self.serve({CONTAINER: json_response(CONTAINER_BODY), SCHEDULE: json_response(schedule_body)})
        result = self.lookup(reference="ckco abc1234567")
        self.assert_capture(result, [
            self.capture(json.loads(CONTAINER_BODY), ("ckl-container", "container-response")),
            self.capture(json.loads(schedule_body), ("ckl-schedule", "schedule-response")),
        ])
        self.assertEqual([r["path"] for r in server.requests], [CONTAINER, SCHEDULE])
        first = server.requests[0]
        body = (b'{"reqMeta":{"PRGCOD":"WESSUP411","LOGINYN":"N"},'
                b'"reqData":{"INBNO":"ABC1234567","INTYP":"BNO","LANG":"","CNO":""}}')
        self.assertEqual(first["method"], "POST")
        self.assertEqual(first["body"], body)
        names = [n.lower() for n, _ in first["headers"]]
        self.assertEqual(len(names), len(set(names)), names)
        self.assertEqual(dict((n.lower(), v) for n, v in first["headers"]), {
            "host": CKL_HOST,
            "accept": "application/json",
            "accept-encoding": "identity",
            "accept-language": "ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7",
            "cache-control": "no-cache",
            "content-length": str(len(body)),
            "content-type": "application/json; charset=UTF-8",
            "origin": CKL_ORIGIN,
            "pragma": "no-cache",
            "referer": CKL_ORIGIN + "/",
            "submissionid": "mf_wfm_intro_tac_layout_contents_WESTRK001_body_sbm_WESSUP411R02",
            "user-agent": UA_146,
        })

    def test_one_request_when_the_first_answer_names_no_bill(self):
        server = self.serve({CONTAINER: json_response(NO_FOLLOW_UP_BODY)})
        result = self.lookup()
        self.assert_capture(result, [self.capture(json.loads(NO_FOLLOW_UP_BODY), ("ckl-container", "container-response"))])
        self.assertEqual(server.connections, 1)
        self.assertEqual(len(server.requests), 1)
        names = set(n.lower() for n, _ in server.requests[0]["headers"])
        self.assertNotIn("cookie", names)
        self.assertNotIn("authorization", names)

    def test_a_failing_schedule_leaves_the_container_capture(self):
        self.serve({CONTAINER: json_response(CONTAINER_BODY),
                    SCHEDULE: response(500, b"oops", [(b"Content-Length", b"4")])})
        result = self.lookup()
        self.assert_capture(result, [self.capture(json.loads(CONTAINER_BODY), ("ckl-container", "container-response"))])

    def test_a_schedule_that_never_answers_times_out_the_lookup(self):
        self.serve({CONTAINER: json_response(CONTAINER_BODY), SCHEDULE: stall})
        # 10 s of the budget are left: room for a slow machine to reach the
        # stalled request, and well short of the server's 60 s stall.
        result = self.lookup("--budget-used-ms", "20000")
        self.assertEqual(result, self.failure("timeout", "transport"))
        self.assertLess(self.elapsed, 30)

    def test_error_statuses_read_only_a_prefix_and_follow_nothing(self):
        cases = [
            ("404 with 3,000 bytes", response(404, b"e" * 3000, [(b"Content-Length", b"3000")]), 404, 1024),
            ("301 with Location", response(301, b"moved", [(b"Location", CKL_ORIGIN.encode() + SCHEDULE.encode()),
                                                           (b"Content-Length", b"5")]), 301, 5),
        ]
        for name, answer, status, prefix in cases:
            with self.subTest(name):
                server = self.serve({CONTAINER: answer, SCHEDULE: json_response(b"{}")})
                result = self.lookup()
                self.assertEqual(result, self.failure("invalid_response", "read_response", status=status,
                                                      bodyPrefixBytes=prefix, bodyPrefixReadFailed=False))
                self.assertEqual([r["path"] for r in server.requests], [CONTAINER])
                server.close()
                self.servers.remove(server)

    def test_response_rules(self):
        body = NO_FOLLOW_UP_BODY
        length = (b"Content-Length", b"%d" % len(body))
        ok = [self.capture(json.loads(body), ("ckl-container", "container-response"))]
        bad = self.failure("invalid_response", "read_response", status=200)
        cases = [
            ("gzip", response(200, body, [(b"Content-Type", b"application/json"), (b"Content-Encoding", b"gzip"), length]), bad),
            ("IDENTITY", response(200, body, [(b"Content-Type", b"application/json"), (b"Content-Encoding", b"IDENTITY"), length]), ok),
            ("two content types", response(200, body, [(b"Content-Type", b"application/json"), (b"Content-Type", b"application/json"), length]), bad),
            ("0x80 in the content type", response(200, body, [(b"Content-Type", b"application/json\x80"), length]), bad),
            ("header total 65,536", with_header_total(65536, body), ok),
            ("header total 65,537", with_header_total(65537, body), bad),
            ("no content type", response(200, body, [length]),
             self.failure("invalid_response", "accept_response", status=200, byteLength=len(body))),
        ]
        for name, answer, expected in cases:
            with self.subTest(name):
                server = self.serve({CONTAINER: answer})
                result = self.lookup()
                if isinstance(expected, list):
                    self.assert_capture(result, expected)
                else:
                    self.assertEqual(result, expected)
                server.close()
                self.servers.remove(server)

    def test_body_sizes_and_decoding(self):
        million = padded_json(1_000_000)
        too_large = self.failure("response_too_large", "read_response", status=200)
        cases = [
            ("1,000,000 bytes", json_response(million), json.loads(million), "application/json"),
            ("BOM and 1,000,000 bytes", json_response(b"\xef\xbb\xbf" + million), json.loads(million), "application/json"),
            ("1,000,001 bytes", json_response(padded_json(1_000_001)), too_large, None),
            ("0xFF 0xFF", json_response(b"\xff\xff", b"text/plain"), "\ufffd\ufffd", "text/plain"),
            ("a body of NULs", json_response(b"\x00" * 1000, b"text/plain"), "\x00" * 1000, "text/plain"),
        ]
        for name, answer, expected, content_type in cases:
            with self.subTest(name):
                server = self.serve({CONTAINER: answer})
                result = self.lookup()
                if content_type is None:
                    self.assertEqual(result, expected)
                else:
                    self.assert_capture(result, [self.capture(expected, ("ckl-container", "container-response"),
                                                              content_type)])
                server.close()
                self.servers.remove(server)

    def test_large_bodies_stop_early(self):
        def endless():
            yield response(200, b"", [(b"Content-Type", b"application/json"), (b"Content-Length", b"1000000000")])
            chunk = b"a" * 65536
            for _ in range(1_000_000_000 // 65536):
                yield chunk
        for name, answer in [("3,000,000 bytes", json_response(b"a" * 3_000_000)), ("1 GB", endless)]:
            with self.subTest(name):
                server = self.serve({CONTAINER: answer})
                result = self.lookup()
                self.assertEqual(result, self.failure("response_too_large", "read_response", status=200))
                self.assertLess(server.sent, 50_000_000)
                server.close()
                self.servers.remove(server)

    def test_hostile_heads(self):
        def endless_headers():
            yield b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            while True:
                yield b"X-A: " + b"a" * 1000 + b"\r\n"

        def stall_after_head():
            yield response(200, b"", [(b"Content-Type", b"application/json"), (b"Content-Length", b"100")])
            yield 60.0

        server = self.serve({CONTAINER: endless_headers})
        self.assertEqual(self.lookup(), self.failure("invalid_response", "read_response", status=200))
        self.assertLess(server.sent, 1_000_000)
        server.close()
        self.servers.remove(server)

        self.serve({CONTAINER: stall_after_head})
        self.assertEqual(self.lookup("--budget-used-ms", "20000"),
                         self.failure("timeout", "read_response", status=200))
        self.assertLess(self.elapsed, 30)

    def test_certificates_that_do_not_fit(self):
        tls = os.path.join(WORK, "tls")
        other = os.path.join(tls, "other")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=" + CKL_HOST, "-addext", "subjectAltName=DNS:" + CKL_HOST,
                        "-keyout", other + "-self.key", "-out", other + "-self.crt"], check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-subj", "/CN=other.example", "-keyout", other + ".key", "-out", other + ".csr"],
                       check=True, capture_output=True)
        with open(other + ".ext", "w") as f:
            f.write("subjectAltName=DNS:other.example\n")
        subprocess.run(["openssl", "x509", "-req", "-in", other + ".csr", "-CA", os.path.join(tls, "ca.crt"),
                        "-CAkey", os.path.join(tls, "ca.key"), "-CAcreateserial", "-days", "1",
                        "-extfile", other + ".ext", "-out", other + ".crt"], check=True, capture_output=True)
        for name, cert, key in [("another host", other + ".crt", other + ".key"),
                                ("unknown CA", other + "-self.crt", other + "-self.key")]:
            with self.subTest(name):
                server = self.serve({CONTAINER: json_response(NO_FOLLOW_UP_BODY)}, cert=cert, key=key)
                self.assertEqual(self.lookup(), self.failure("transport_failed", "transport"))
                self.assertEqual(server.requests, [])
                server.close()
                self.servers.remove(server)

    def test_an_origin_that_is_not_listed_is_never_contacted(self):
        server = self.serve({CONTAINER: json_response(NO_FOLLOW_UP_BODY)})
        patch = ("const r = JSON.parse(JSON.stringify(globalThis.QUOLVAT_PORTABLE_CARRIER_RECIPES));"
                 "r.CKL.security.allowedRequestOrigins = ['%s:8443'];"
                 "globalThis.QUOLVAT_PORTABLE_CARRIER_RECIPES = r;" % CKL_ORIGIN)
        result = self.lookup("--patch", patch)
        self.assertEqual(result, {"ok": False, "reason": "request_denied",
                                  "diagnostics": {"stage": "selection", "failurePoint": "prepare"}})
        self.assertEqual(server.connections, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
