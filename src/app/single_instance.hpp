#pragma once
// One running app per user and X server. The first app takes an exclusive lock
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
// The most deliveries a running app reads at once; a further connection
// closes the one that has waited longest.
inline constexpr std::size_t kMaxPendingDeliveries = 64;

struct InstanceOptions {
  std::filesystem::path folder;  // holds the lock file and the socket
  std::string display;           // names this display's lock and socket
  // A later launch: the limit of one connection attempt, the wait for the
  // running app's answer on it, and how long it keeps trying (a starting app
  // may not listen yet, a busy one may not answer at once) before it gives up.
  std::chrono::milliseconds connect_wait{2000};
  std::chrono::milliseconds reply_wait{5000};
  std::chrono::milliseconds hand_over_wait{20000};
  // The running app's wait on one delivery; each has its own.
  std::chrono::milliseconds read_wait{2000};
};

// The X server a DISPLAY value names, written one way for every spelling of
// it: "[protocol/][host]:number[.screen]" with an empty host or "unix" (and no
// protocol or "unix") is the local server ":number"; any other host is kept
// (lower-cased) with the number, since "localhost:10" reaches a TCP server that
// may be another one (an SSH-forwarded display). The screen number and leading
// zeros are dropped. A value of another form is kept as written.
std::string x11_display_key(std::string_view display);

// $XDG_RUNTIME_DIR/kr.quolvat.desktop when the runtime folder is set, else the
// app's data folder; the display is the X server of $DISPLAY (the app runs on
// X11 only). nullopt without a folder or without $DISPLAY.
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
  // Takes the descriptors; the names are those of the lock file and the socket
  // (empty: none bound) in the folder.
  PrimaryInstance(int folder_fd, int lock_fd, int listen_fd, std::chrono::milliseconds read_wait,
                  std::string lock_name, std::string socket_name);
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Serves deliveries on a detached thread of its own: it reads every open
  // connection at once, each until its own `read_wait` deadline, so a sender
  // that sends nothing holds up no other. Each complete delivery's arguments
  // go to `deliver` on that thread after the sender has had its answer.
  // Deliveries from another user are refused.
  void serve(std::function<void(std::vector<std::string> args)> deliver);

  // For an app that ends: stops serving and removes the socket and the lock
  // file (this process still holds the lock, so no other app made them; a
  // launch that opened the lock file meanwhile sees it gone and makes anew).
  void withdraw();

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
