// The HTTP client against a scripted loopback server: headers both ways, body
// caps, redirects left alone, time-outs told apart from other failures, no
// proxy, certificate checks.
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/loopback_http_server.hpp"
#include "support/loopback_port.hpp"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using test::http_response;
using test::LoopbackHttpServer;
using test::ReceivedRequest;
using test::Reply;

// The connect time-out is fixed at 2 s. The overall time-out defaults to 5 s, and tests that need
// short or long waits pass their own.
Client make_client(std::chrono::milliseconds timeout = 5000ms) {
  ClientOptions o;
  o.connect_timeout = 2000ms;
  o.timeout = timeout;
  auto c = Client::build(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(HttpClient, SendsCallerHeadersAndReadsEveryValueOfAResponseHeader) {
  // The reply sends Set-Cookie twice with different case and a second header in between. get_all
  // must gather both values in the order they arrived.
  LoopbackHttpServer server([](const ReceivedRequest&) -> Reply {
    return {{"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Multi: one\r\nset-cookie: b=2\r\n"
             "Content-Length: 5\r\nConnection: close\r\n\r\nhello"}};
  });
  Client client = make_client();
  Request req = get_request(server.url("/path?q=1"));
  req.headers.insert("X-Token", "first");
  // Header names compare without regard to case, so this insert replaces the value of X-Token
  // instead of adding a second header.
  req.headers.insert("x-token", "second");  // replaces, whatever the case
  req.headers.insert("User-Agent", "caller-agent");
  // insert_if_absent leaves a header already present in any case untouched and returns false. It
  // returns true only when it adds the header.
  EXPECT_FALSE(req.headers.insert_if_absent("user-agent", "default-agent"));
  EXPECT_TRUE(req.headers.insert_if_absent("Accept-Encoding", "identity"));
  Result r = client.send(req);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body, "hello");
  EXPECT_FALSE(r.response->body_truncated);
  EXPECT_EQ(r.response->headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r.response->headers.get("x-multi"), "one");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line(), "GET /path?q=1 HTTP/1.1");
  EXPECT_EQ(got[0].header("X-Token"), "second");
  EXPECT_EQ(got[0].header("User-Agent"), "caller-agent");
  EXPECT_EQ(got[0].header("Accept-Encoding"), "identity");
  // No Expect header goes out even on a plain GET.
  EXPECT_FALSE(got[0].has_header("Expect"));
}

TEST(HttpClient, PostSendsTheBodyWithoutAContentTypeOfItsOwn) {
  LoopbackHttpServer server([](const ReceivedRequest&) -> Reply { return {{http_response(201, "{}")}}; });
  Client client = make_client();
  Request req = get_request(server.url("/submit"));
  req.method = "POST";
  req.body = std::string(3000, 'x');  // large enough that libcurl would ask for 100-continue
  Result r = client.send(req);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.response->status, 201);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line(), "POST /submit HTTP/1.1");
  EXPECT_EQ(got[0].body, std::string(3000, 'x'));
  // The client adds neither a Content-Type of its own nor an Expect header, so the server sees
  // exactly the bytes of the body.
  EXPECT_FALSE(got[0].has_header("Content-Type"));
  EXPECT_FALSE(got[0].has_header("Expect"));
}

TEST(HttpClient, BodyCapKeepsAtMostTheCapAndMarksTheRest) {
  const std::string body(200000, 'b');
  LoopbackHttpServer server([&](const ReceivedRequest&) -> Reply { return {{http_response(200, body)}}; });
  Client client = make_client();
  struct Case {
    std::size_t cap;
    std::size_t kept;
    bool truncated;
  } cases[] = {{10, 10, true}, {0, 0, true}, {199999, 199999, true}, {200000, 200000, false}, {500000, 200000, false}};
  for (const auto& c : cases) {
    Request req = get_request(server.url("/big"));
    req.max_body_bytes = c.cap;
    Result r = client.send(req);
    ASSERT_TRUE(r.ok()) << "cap " << c.cap << ": " << r.error->message;
    EXPECT_EQ(r.response->body.size(), c.kept) << "cap " << c.cap;
    // body_bytes counts the bytes kept, not the bytes the server sent.
    EXPECT_EQ(r.response->body_bytes, c.kept) << "cap " << c.cap;
    EXPECT_EQ(r.response->body_truncated, c.truncated) << "cap " << c.cap;
  }
}

TEST(HttpClient, HeadCallbackSetsTheCapAndTheSinkCanStopTheTransfer) {
  LoopbackHttpServer server([](const ReceivedRequest& req) -> Reply {
    if (req.request_line().find("/err") != std::string::npos) return {{http_response(500, std::string(5000, 'e'))}};
    return {{http_response(200, std::string(5000, 'o'))}};
  });
  Client client = make_client();
  Request req = get_request(server.url("/err"));
  int seen_status = 0;
  req.on_head = [&](const ResponseHead& head) -> std::size_t {
    seen_status = head.status;
    // The head callback runs before any body arrives, and its return value becomes the body cap. A
    // 500 reply gets 1024 bytes of its 5000.
    return head.status == 200 ? 100000 : 1024;
  };
  Result r = client.send(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen_status, 500);
  EXPECT_EQ(r.response->body.size(), 1024u);
  EXPECT_TRUE(r.response->body_truncated);

  Request streamed = get_request(server.url("/ok"));
  std::string sink;
  // With a body sink, each chunk goes to the sink and nothing is stored. The body stays empty,
  // while body_bytes still counts the 5000 streamed bytes.
  streamed.on_body = [&](std::string_view chunk) {
    sink.append(chunk);
    return true;
  };
  r = client.send(streamed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sink, std::string(5000, 'o'));
  EXPECT_TRUE(r.response->body.empty());
  EXPECT_EQ(r.response->body_bytes, 5000u);

  Request refused = get_request(server.url("/ok"));
  // A sink that returns false stops the transfer. The result is an Aborted error that keeps the
  // status of the head already read.
  refused.on_body = [](std::string_view) { return false; };
  r = client.send(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, ErrorKind::Aborted);
  EXPECT_TRUE(r.error->after_head);
  EXPECT_EQ(r.error->status, 200);
}

// What a request may narrow for itself: https only, a limit on the response
// head, and a stop right after the head.
TEST(HttpClient, PerRequestPolicy) {
  const std::string fill(200, 'f');
  LoopbackHttpServer server([&](const ReceivedRequest& req) -> Reply {
    if (req.request_line().find("/held") != std::string::npos) {
      // The head at once, the body long after the request's time-out.
      return {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"}, {"late", 60000ms}};
    }
    return {{"HTTP/1.1 203 OK\r\nContent-Length: 3\r\nX-Fill: " + fill + "\r\nConnection: close\r\n\r\nabc"}};
  });
  // The 20 s time-out is far shorter than the 60 s delay of the held body, so the head-only case
  // below can succeed only if the client stops after the head.
  Client client = make_client(20000ms);

  Request plain = get_request(server.url("/"));
  plain.https_only = true;
  Result r = client.send(plain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, ErrorKind::InvalidRequest);
  // An https-only request for an http URL is refused before any connection is opened.
  EXPECT_EQ(server.connections(), 0);

  // Each field counts name + value + 4.
  const std::uint64_t head = (14 + 1 + 4) + (6 + fill.size() + 4) + (10 + 5 + 4);
  Request at_limit = get_request(server.url("/"));
  at_limit.max_head_bytes = head;
  r = client.send(at_limit);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.response->body, "abc");
  Request past_limit = get_request(server.url("/"));
  // One byte under the head size fails with HeadTooLarge, and the error still carries the 203
  // status.
  past_limit.max_head_bytes = head - 1;
  r = client.send(past_limit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, ErrorKind::HeadTooLarge);
  EXPECT_EQ(r.error->status, 203);

  // A cap of 0 from the head callback ends the transfer with the head: the
  // held body is not waited for.
  Request head_only = get_request(server.url("/held"));
  head_only.on_head = [](const ResponseHead&) -> std::size_t { return 0; };
  r = client.send(head_only);
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.response->body_bytes, 0u);
  // A zero cap still reports the body as truncated, because the server announced 4 bytes and none
  // were kept.
  EXPECT_TRUE(r.response->body_truncated);
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  LoopbackHttpServer server([&](const ReceivedRequest& req) -> Reply {
    if (req.request_line().find("/moved") != std::string::npos) {
      return {{http_response(301, "gone", {{"Location", "/target"}})}};
    }
    return {{http_response(200, "target")}};
  });
  Client client = make_client();
  Result r = client.send(get_request(server.url("/moved")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 301);
  EXPECT_EQ(r.response->headers.get("Location"), "/target");
  EXPECT_EQ(r.response->body, "gone");
  // Only one request reached the server, so the Location header was not followed.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TimeoutsAreToldApartFromOtherFailures) {
  LoopbackHttpServer server([](const ReceivedRequest& req) -> Reply {
    if (req.request_line().find("/slow-head") != std::string::npos) {
      return {{http_response(200, "late"), 3000ms}};
    }
    // The head at once, the body never in time.
    return {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, {"defghij", 3000ms}};
  });
  // The 300 ms time-out is well under the server's 3000 ms delays, so each slow path must end as a
  // time-out.
  Client client = make_client(300ms);

  auto t0 = std::chrono::steady_clock::now();
  Result r = client.send(get_request(server.url("/slow-head")));
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->is_timeout());
  EXPECT_FALSE(r.error->after_head);
  // The time-out ends the wait long before the 3 s reply would arrive.
  EXPECT_LT(waited, 2000ms);

  r = client.send(get_request(server.url("/slow-body")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->is_timeout());
  // A time-out after the head has arrived is marked after_head and keeps the 200 status, which
  // lets callers tell it apart from a silent server.
  EXPECT_TRUE(r.error->after_head);
  EXPECT_EQ(r.error->status, 200);

  // A per-request time-out replaces the client's.
  Request longer = get_request(server.url("/slow-head"));
  // The per-request value is used in place of the client's 300 ms, and this request also ends as a
  // time-out.
  longer.timeout = 0ms;
  r = client.send(longer);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->is_timeout());

  // A port nobody listens on: refused at once, not a time-out.
  const int closed_port = test::closed_loopback_port();
  // A result of 0 means no closed port was found, so the test stops rather than connect to port 0.
  ASSERT_NE(closed_port, 0);
  r = client.send(get_request("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(r.ok());
  // A refused connection is reported as Connect, not as a time-out.
  EXPECT_EQ(r.error->kind, ErrorKind::Connect);
  EXPECT_FALSE(r.error->is_timeout());
}

TEST(HttpClient, RefusesBadRequestsBeforeSendingAnything) {
  LoopbackHttpServer server([](const ReceivedRequest&) -> Reply { return {{http_response(200, "")}}; });
  Client client = make_client();
  std::vector<Request> bad;
  bad.push_back(get_request("not a url"));
  bad.push_back(get_request("ftp://127.0.0.1/file"));
  bad.push_back(get_request("file:///etc/passwd"));
  // A CR LF inside the path must be refused, as must one inside a header value below.
  bad.push_back(get_request(server.url("/a\r\nX-Injected: 1")));
  Request header_injection = get_request(server.url("/"));
  header_injection.headers.insert("X-A", "v\r\nX-Injected: 1");
  bad.push_back(header_injection);
  Request bad_name = get_request(server.url("/"));
  // A space makes the header name invalid, and a method that contains a space and a path is
  // refused too.
  bad_name.headers.insert("X A", "v");
  bad.push_back(bad_name);
  Request bad_method = get_request(server.url("/"));
  bad_method.method = "GET /x";
  bad.push_back(bad_method);
  for (const auto& req : bad) {
    Result r = client.send(req);
    ASSERT_FALSE(r.ok()) << req.url;
    EXPECT_FALSE(r.error->is_timeout()) << req.url;
  }
  // No refused request opened a connection, so every check ran before anything was sent.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, IgnoresProxySettingsOfTheEnvironment) {
  LoopbackHttpServer server([](const ReceivedRequest&) -> Reply { return {{http_response(200, "direct")}}; });
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The client is built and used while the proxy variables point at port 9. The "direct" body
  // shows it connected straight to the server instead.
  Client client = make_client();
  Result r = client.send(get_request(server.url("/")));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error->message;
  EXPECT_EQ(r.response->body, "direct");
}

// An HTTPS server whose certificate no trusted authority signed: the client
// must refuse the handshake.
TEST(HttpClient, ChecksCertificates) {
  namespace fs = std::filesystem;
  // The process id keeps the temporary directory apart from other test runs at the same time.
  fs::path dir = fs::temp_directory_path() / ("qv-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  if (std::system(gen.c_str()) != 0) GTEST_SKIP() << "openssl not available";
  const std::string script = (dir / "serve.py").string();
  {
    std::ofstream py(script);
    py << "import http.server, ssl, sys\n"
          "class H(http.server.BaseHTTPRequestHandler):\n"
          "    def do_GET(self):\n"
          "        self.send_response(200); self.send_header('Content-Length','2'); self.end_headers(); self.wfile.write(b'ok')\n"
          "    def log_message(self, *a): pass\n"
          "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
          "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
          "s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
          "print(s.server_address[1], flush=True)\n"
          "s.timeout = 10\n"
          "s.handle_request()\n";
  }
  FILE* p = ::popen(("python3 " + script + " " + cert + " " + key).c_str(), "r");
  ASSERT_NE(p, nullptr);
  int port = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &port), 1);
  Client client = make_client();
  Result r = client.send(get_request("https://127.0.0.1:" + std::to_string(port) + "/"));
  ::pclose(p);
  fs::remove_all(dir);
  ASSERT_FALSE(r.ok());
  // The refusal must come from the TLS check, not from a connect or time-out error.
  EXPECT_EQ(r.error->kind, ErrorKind::Tls) << r.error->message;
}

}  // namespace
}  // namespace qv::http
