#pragma once
// Deep links: "quolvat:" URLs that open the start page prefilled with a
// carrier and a reference, at start (the page to return to) and while running
// (event "deep-link://new-url", payload a JSON array of URL texts).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace qv {

struct UpdateContext;  // update/update_state.hpp

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::size_t kDeepLinkMaxReferenceChars = 256;

// What a deep link carries once read.
struct DeepLinkRequest {
  std::optional<std::string> carrier;    // a carrier code, upper case
  std::optional<std::string> reference;  // trimmed, 1 to 256 characters
  bool operator==(const DeepLinkRequest&) const = default;
};

// Reads a "quolvat" URL's query; nullopt when the text is no such URL or
// carries neither a carrier nor a reference.
std::optional<DeepLinkRequest> read_deep_link(std::string_view url);

// The start URL a deep link maps to: the start page with "q" and then
// "carrier" in its query, each only when read; nullopt when nothing maps.
std::optional<std::string> deep_link_start_url(std::string_view url);

// The deep-link facility's view of a command line (program path not
// included): the arguments whose scheme, in any case, is "quolvat", in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args);

// The event payload for `urls`: a JSON array of texts (bytes that are not
// UTF-8 become U+FFFD).
std::string deep_link_payload(const std::vector<std::string>& urls);

// The start URL of the first URL of a payload that maps to one; nullopt when
// the payload is not an array of URL texts (one bad element spoils it all) or
// none of them maps.
std::optional<std::string> deep_link_target_of_payload(std::string_view payload);

// What the run-time listener needs from the outside world.
struct DeepLinkIo {
  std::function<bool()> online;  // the online probe; blocks up to 1.5 s
  // Runs `work` off the UI thread (default: a detached thread).
  std::function<void(std::function<void()> work)> spawn;
};
DeepLinkIo default_deep_link_io();

// The listener of "deep-link://new-url". Outside phase ready the link replaces
// the page to return to. In phase ready the online probe runs off the UI
// thread and window "main" is sent to the start URL (or the offline page);
// links that arrive while a probe runs are folded into it, the newest wins.
//
// The shell is held weakly (the shell holds the listener through its event
// handler); a probe takes it for its own length, and its navigation reaches
// the UI thread only while the shell is still there.
class DeepLinkListener : public std::enable_shared_from_this<DeepLinkListener> {
 public:
  DeepLinkListener(std::weak_ptr<shell::Shell> shell, DeepLinkIo io);

  // Runs on the shell's UI thread with the event's payload; `update` is the
  // gate the link is judged against (the probe holds it).
  void on_new_url(const std::shared_ptr<UpdateContext>& update, const std::string& payload);

 private:
  void probe_and_navigate(const std::shared_ptr<shell::Shell>& shell, const std::shared_ptr<UpdateContext>& update);

  const std::weak_ptr<shell::Shell> shell_;
  DeepLinkIo io_;
  std::mutex mutex_;
  std::optional<std::string> waiting_;  // newest target not yet navigated to
  bool probing_ = false;
};

// Sends window "main" to `target` (on the UI thread). While the update flow's
// navigation is still pending, that navigation is retargeted instead of being
// left to fail its check.
void navigate_main_to_deep_link(shell::Shell& shell, UpdateContext& update, const std::string& target,
                                bool online_target);

}  // namespace qv
