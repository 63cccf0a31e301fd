#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for host tests. Each connection gets
// one request read up to the end of its head (plus a Content-Length body), then
// the handler's reply is written chunk by chunk, each after its delay, and the
// connection is closed. Delays end early when the server stops.
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace qv::test {

struct ReceivedRequest {
  std::string head;  // request line and header fields, CR LF separated
  std::string body;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  // The first value of a header field (name compared case-insensitively).
  std::string header(const std::string& name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      std::size_t start = pos + 2;
      std::size_t end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = end;
    }
    return {};
  }
  bool has_header(const std::string& name) const {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string n = name;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\n" + n + ":") != std::string::npos;
  }
};

struct ReplyChunk {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // waited before these bytes are sent
  // Sent instead of `bytes` when set: a large reply built once and shared by
  // every request, so that serving it copies nothing.
  std::shared_ptr<const std::string> shared_bytes;
};

using Reply = std::vector<ReplyChunk>;
using Handler = std::function<Reply(const ReceivedRequest&)>;

// A whole response: status line, the given fields, Content-Length and body.
inline std::string http_response(int status, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& fields = {
                                     {"Content-Type", "application/json"}}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [n, v] : fields) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = bind_loopback(port_);
    if (listen_fd_ < 0 || ::listen(listen_fd_, 16) != 0) std::abort();
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_.load(); }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  // The path of each request received, in order.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      const std::string line = r.request_line();
      const auto a = line.find(' ');
      const auto b = line.find(' ', a + 1);
      out.push_back(line.substr(a + 1, b - a - 1));
    }
    return out;
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (stopping_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(m_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Sleeps for `d` unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  void serve(int fd) {
    ReceivedRequest req;
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        req.head = data.substr(0, head_end);
        std::string cl = req.header("Content-Length");
        std::size_t want = cl.empty() ? 0 : std::stoul(cl);
        if (data.size() >= head_end + 4 + want) {
          req.body = data.substr(head_end + 4, want);
          break;
        }
      }
    }
    {
      std::lock_guard lock(m_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    for (const auto& chunk : reply) {
      if (chunk.delay.count() > 0 && !pause(chunk.delay)) break;
      const std::string& bytes = chunk.shared_bytes ? *chunk.shared_bytes : chunk.bytes;
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<ReceivedRequest> requests_;
  std::atomic<int> connections_{0};
};

}  // namespace qv::test
