#pragma once
// The update navigation of window "main": once the update gate opens, "main"
// is sent to the page to return to (or the offline page), and the navigation
// counts as done only when a check script sent into the loaded document
// answers with the document port's ready packet for exactly that navigation.
// Without an accepted answer within 10 s the failure navigation_failed is
// recorded and "main" goes back to the update page, which offers "Try again".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/clock.hpp"
#include "platform/shell.hpp"
#include "update/update_state.hpp"

namespace qv {

inline constexpr std::chrono::milliseconds kNavigationPassInterval{100};
inline constexpr std::chrono::seconds kNavigationLimit{10};
inline constexpr std::size_t kNavigationReplyMaxBytes = 8192;
// The packet budget of the port the check installs: one ready packet.
inline constexpr std::uint32_t kNavigationPortMaxPacketBytes = 4096;

// What the check's result callback expects: the URL of the checked load, the
// navigation's generation and the document id of that load.
struct NavigationExpected {
  std::string url;
  std::uint64_t generation = 0;
  std::uint64_t document = 0;
};

// Runs on a worker thread until the navigation to `target` has succeeded,
// failed or been superseded by a newer generation. Never holds the state's
// lock across a window call or a wait. The checks it posts hold `update`.
void navigate_main_window(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, std::uint64_t generation,
                          const std::string& target);

// The check script for the load of `loaded_url` (see the .cpp for what it
// does); `port_script` is the document port's page script, which declares
// `port` and `documentSend` in the script's scope.
std::string build_navigation_check_script(const std::string& loaded_url, std::uint64_t generation,
                                          std::uint64_t document, std::string_view port_script);

// The acknowledgement of the ready packet (sequence 1) of `document`.
std::string navigation_ack_script(std::uint64_t document);

// Judges one answer of the check script; the caller holds the state's lock.
// True when accepted (the pending navigation and the failure are cleared).
// An absent or oversized result records navigation_failed; other refusals
// re-arm the check.
bool check_navigation_port_reply(UpdateState& state, const NavigationExpected& expected,
                                 const std::optional<std::string>& result, Clock::SteadyTime now);

// The drained messages: exactly the one ready packet of this navigation.
bool check_navigation_port_messages(const nlohmann::json& messages, std::uint64_t generation,
                                    std::uint64_t document, const nlohmann::json& answer);

// The check script's result callback (UI thread): judges the answer and, when
// accepted, acknowledges the ready packet in window "main".
void on_navigation_port_reply(shell::Shell& shell, UpdateContext& update, const NavigationExpected& expected,
                              const std::optional<std::string>& result);

// The URL's serialisation when `text` is present and parses as an absolute URL.
std::optional<std::string> parse_optional_url(const std::optional<std::string>& text);
// False when absent; else the same-origin-or-offline test with `expected` first.
bool optional_url_matches(const std::optional<std::string>& url, std::string_view expected);

// Points a pending update navigation at `target` (a deep link that arrives
// while "main" is on its way to the page to return to): the running navigation
// then waits for and checks that page instead, within a fresh 10 s from `now`.
// False, with nothing changed, when no navigation is pending in phase ready
// without a failure. The caller holds the state's lock and sends "main" to
// `target` itself.
bool retarget_pending_navigation(UpdateState& state, const std::string& target, Clock::SteadyTime now);

// The same under the state's lock, then sends "main" to `target`. Any thread.
bool retarget_update_navigation(shell::Shell& shell, UpdateContext& update, const std::string& target);

}  // namespace qv
