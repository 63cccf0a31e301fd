/*
 * Answers whether the product host can be reached. run_probe hands the sending end of a shared
 * one-shot channel to a probe on a detached thread, then waits on the channel's condition variable
 * until it closes or the wait runs out. The channel lives as long as either side holds it, so a
 * probe that finishes late still writes safely. probe_product_host sends the result of tcp_probe,
 * a non-blocking connect whose wait is bounded by poll.
 */
#include "update/online_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/assets.hpp"
#include "base/config.hpp"
#include "base/detached_thread.hpp"

namespace qv {

// Stores the answer only if none is stored and the channel is still open, then closes it either
// way. Resetting channel_ turns any later send or close, including the destructor's, into a no-op.
void ProbeSender::send(bool online) {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->value && !channel_->closed) channel_->value = online;
    channel_->closed = true;
  }
  channel_->cv.notify_all();
  channel_.reset();
}

// Closing without a value ends run_probe's wait at once, and it then answers false.
void ProbeSender::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->cv.notify_all();
  channel_.reset();
}

bool tcp_probe(const std::string& host, const std::string& port, std::chrono::microseconds connect_wait) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A resolver failure or an empty result counts as offline.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    return false;
  }
  // Only the first address is tried.
  const addrinfo first = *found;
  sockaddr_storage addr{};
  // The address is copied out because first.ai_addr points into the list that freeaddrinfo
  // releases.
  std::memcpy(&addr, first.ai_addr, std::min<std::size_t>(first.ai_addrlen, sizeof addr));
  const socklen_t addr_len = first.ai_addrlen;
  freeaddrinfo(found);

  if (first.ai_family != AF_INET && first.ai_family != AF_INET6) return false;
  const int fd = ::socket(first.ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  // Closes the socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const int flags = ::fcntl(fd, F_GETFL, 0);
  // Non-blocking mode makes connect return at once, so poll can bound the wait.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) return true;
  if (errno != EINPROGRESS && errno != EWOULDBLOCK) return false;

  const auto deadline = std::chrono::steady_clock::now() + connect_wait;
  for (;;) {
    // Truncated to whole milliseconds for poll. For example, with 900 us left, left is 0 and the
    // probe gives up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n == 0) return false;
    if (n < 0) {
      // A signal interruption goes round again with a recomputed remainder.
      if (errno == EINTR) continue;
      return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only means the attempt finished. SO_ERROR tells success (0) apart from a failed
    // connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

void probe_product_host(ProbeSender sender) {
  const std::string_view host = config::product_host();
  // An empty configured host answers false without touching the network.
  sender.send(!host.empty() && tcp_probe(std::string(host), "443"));
}

bool run_probe(std::function<void(ProbeSender)> probe, std::chrono::milliseconds wait, const Clock& clock) {
  auto channel = std::make_shared<ProbeSender::Channel>();
  start_detached(std::move(probe), ProbeSender(channel));
  const Clock::SteadyTime deadline = clock.steady_now() + wait;
  std::unique_lock lock(channel->mutex);
  // Wakes on send, on a dropped sender or at the deadline of the given clock.
  clock.wait_until(channel->cv, lock, deadline, [&] { return channel->closed; });
  // A late answer lands in the channel after this and is never read.
  return channel->value.value_or(false);
}

bool is_online() { return run_probe(&probe_product_host, kOnlineWait); }

shell::SchemeResponse serve_offline_page(const shell::SchemeRequest&) {
  shell::SchemeResponse response;
  response.status = 200;
  response.content_type = "text/html; charset=utf-8";
  response.body = std::string(asset_text("pages/offline.html"));
  return response;
}

}  // namespace qv
