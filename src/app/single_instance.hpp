#pragma once
// One running app per user and display. The first app takes an exclusive lock
// in a folder only its user can write to and listens on a Unix socket beside
// it; a later launch finds the lock taken, hands its arguments to the running
// app over that socket and exits. Both ends check that the peer runs as the
// same user.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::instance {

// The largest delivery a running app reads; a longer one is refused.
inline constexpr std::size_t kMaxDeliveryBytes = 4u << 20;

struct InstanceOptions {
  std::filesystem::path folder;  // holds the lock file and the socket
  std::string display;           // names this display's lock and socket
  std::chrono::milliseconds connect_wait{3000};  // a starting app may not listen yet
  std::chrono::milliseconds reply_wait{5000};
  std::chrono::milliseconds read_wait{2000};  // the running app's wait on one delivery
};

// $XDG_RUNTIME_DIR/kr.quolvat.desktop when the runtime folder is set, else the
// app's data folder; and the display from $WAYLAND_DISPLAY or $DISPLAY.
std::optional<InstanceOptions> default_instance_options();

// The file names of the lock and the socket for a display.
std::string lock_file_name(std::string_view display);
std::string socket_file_name(std::string_view display);

// A delivery on the wire: a JSON array of the argument texts (bytes that are
// not UTF-8 become U+FFFD); reading answers nullopt for anything else.
std::string encode_arguments(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> decode_arguments(std::string_view text);

// The running app's side: holds the lock for the life of the process.
class PrimaryInstance {
 public:
  PrimaryInstance(int folder_fd, int lock_fd, int listen_fd, std::chrono::milliseconds read_wait);
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Accepts deliveries on a detached thread of its own, one at a time; each
  // accepted delivery's arguments go to `deliver` on that thread after the
  // sender has had its answer. Deliveries from another user are refused.
  void serve(std::function<void(std::vector<std::string> args)> deliver);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

enum class ClaimOutcome {
  Primary,     // this process is the running app (and may serve)
  HandedOver,  // a running app took the arguments: exit 0
  Unreachable, // an app holds the lock but did not take the arguments
  Standalone,  // no usable folder: run without the single-instance check
};

struct Claim {
  ClaimOutcome outcome = ClaimOutcome::Standalone;
  std::unique_ptr<PrimaryInstance> primary;  // set for Primary
};

// Takes the lock, or hands `args` (the command line without the program
// path) to the app that holds it.
Claim claim_instance(const InstanceOptions& options, const std::vector<std::string>& args);

}  // namespace qv::instance
