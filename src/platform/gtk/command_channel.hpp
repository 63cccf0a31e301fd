#pragma once
// Page commands on the WebKitGTK backend: a page's `window.__3vek.invoke`
// arrives from the web-process extension as a webext::kInvoke message to the
// webview that shows the calling frame; it becomes a CommandCall for the app's
// handler, and the handler's answer goes back as the message's reply.
#include <webkit2/webkit2.h>

#include <string>

#include "platform/shell.hpp"

namespace qv::shell::gtk {

// Holds the app's command handler and its permit. UI thread only; the
// responders it hands out may settle from any thread.
class CommandChannel {
 public:
  // `shell` outlives the channel; replies are sent on its UI thread.
  explicit CommandChannel(Shell& shell) : shell_(shell) {}

  void set_handler(CommandPermit permit, CommandHandler handler);

  // One kInvoke message received by the webview `label`. Refused (rejected
  // with kCommandRefusedJson) when the webview is going (`view_dead`), the
  // message is malformed, no handler is set or the permit says no.
  void receive(WebKitUserMessage* message, const std::string& label, bool view_dead);

 private:
  Shell& shell_;
  CommandPermit permit_;
  CommandHandler handler_;
};

}  // namespace qv::shell::gtk
