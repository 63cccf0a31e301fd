#pragma once
// The UI's side of the navigation gate on the WebKitGTK backend. Each page of
// a webview's web process hands its webview one end of a socket pair
// (webext::kGateOpen); its questions about top-frame navigations arrive there
// before their requests are sent, so a refused navigation sends nothing to its
// host. A webview's channels answer for that webview only, and are read from
// the main loop only when a whole question is waiting.
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/webext/protocol.hpp"

namespace qv::shell::gtk {

// The channels of one webview. UI thread only.
class NavigationGate {
 public:
  // Decides one question: true lets the navigation go ahead. Runs on the loop.
  using Judge = std::function<bool(webext::GateKind kind, const std::string& url)>;

  explicit NavigationGate(Judge judge) : judge_(std::move(judge)) {}
  ~NavigationGate() { close_all(); }
  NavigationGate(const NavigationGate&) = delete;
  NavigationGate& operator=(const NavigationGate&) = delete;

  // Takes the channel a kGateOpen message carries; a message without a unix
  // SOCK_SEQPACKET socket is ignored (its descriptor closed).
  void open(WebKitUserMessage* message);
  void close_all();

 private:
  struct Channel {
    NavigationGate* gate = nullptr;
    int fd = -1;
    guint source = 0;
  };

  // Closes the channel and forgets it; `c` is gone afterwards.
  void drop(Channel* c, bool in_own_callback = false);
  static gboolean on_packet(gint fd, GIOCondition, gpointer data);

  Judge judge_;
  std::deque<std::unique_ptr<Channel>> channels_;
};

}  // namespace qv::shell::gtk
