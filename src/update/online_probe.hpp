#pragma once
// The online probe (a bare TCP connection to the product host's HTTPS port,
// answered within 1.5 s) and the offline page served under "quolvat-offline".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/shell.hpp"

namespace qv {

// How long `is_online` waits for the probe's answer.
inline constexpr std::chrono::milliseconds kOnlineWait{1500};
// How long the probe waits for a pending connection (1 s + 200,000 us).
inline constexpr std::chrono::microseconds kProbeConnectWait{1'200'000};

// The sending end of the probe's one-shot channel. Sends at most one value; a
// sender dropped without sending closes the channel.
class ProbeSender {
 public:
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> value;
    bool closed = false;
  };

  explicit ProbeSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ProbeSender(ProbeSender&&) noexcept = default;
  ProbeSender& operator=(ProbeSender&&) noexcept = default;
  ProbeSender(const ProbeSender&) = delete;
  ProbeSender& operator=(const ProbeSender&) = delete;
  ~ProbeSender() { close(); }

  void send(bool online);

 private:
  void close();
  std::shared_ptr<Channel> channel_;
};

// True only when the probe of the product host reported a connection within
// 1.5 s of the call.
bool is_online();

// Probes the product host on port 443 and sends the outcome.
void probe_product_host(ProbeSender sender);

// Starts `probe` on a detached thread and waits for its answer until `wait`
// has passed; false on a false answer, a time-out or a dropped sender.
bool run_probe(std::function<void(ProbeSender)> probe, std::chrono::milliseconds wait,
               const Clock& clock = system_clock());

// One TCP connection attempt to the first address the resolver gives for
// host:port; true when it connects within `connect_wait`. Nothing is sent.
bool tcp_probe(const std::string& host, const std::string& port,
               std::chrono::microseconds connect_wait = kProbeConnectWait);

// Handler of the "quolvat-offline" scheme.
shell::SchemeResponse serve_offline_page(const shell::SchemeRequest& request);

}  // namespace qv
