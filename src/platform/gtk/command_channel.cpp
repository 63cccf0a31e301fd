// Page commands on the WebKitGTK backend: turns the web-process extension's
// kInvoke messages into CommandCalls and sends each call's answer back as the
// message's reply, from the UI thread.
#include "platform/gtk/command_channel.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "platform/gtk/webext/protocol.hpp"

namespace qv::shell::gtk {
namespace {

// The answer to one page command: a reply to the extension's message, sent
// from the loop.
class Responder final : public CommandResponder {
 public:
  Responder(Shell* shell, WebKitUserMessage* message)
      : shell_(shell), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~Responder() override { settle(false, "\"command dropped\""); }
  void resolve(std::string json) override { settle(true, std::move(json)); }
  void reject(std::string json) override { settle(false, std::move(json)); }

 private:
  void settle(bool ok, std::string json) {
    if (done_.exchange(true)) return;
    if (!g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr) ||
        json.find('\0') != std::string::npos) {
      ok = false;
      json = "\"invalid reply\"";
    }
    WebKitUserMessage* message = message_;
    auto send = [message, ok, json] {
      webkit_user_message_send_reply(
          message, webkit_user_message_new(webext::kReply, g_variant_new(webext::kReplySignature, ok, json.c_str())));
      g_object_unref(message);
    };
    if (shell_->is_ui_thread()) {
      send();
    } else if (!shell_->post(send)) {
      // The loop is gone; so is the page.
    }
  }
  Shell* shell_;
  WebKitUserMessage* message_;
  std::atomic<bool> done_{false};
};

}  // namespace

void CommandChannel::set_handler(CommandPermit permit, CommandHandler handler) {
  permit_ = std::move(permit);
  handler_ = std::move(handler);
}

void CommandChannel::receive(WebKitUserMessage* message, const std::string& label, bool view_dead) {
  auto responder = std::make_shared<Responder>(&shell_, message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (view_dead || params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kInvokeSignature))) {
    responder->reject(kCommandRefusedJson);
    return;
  }
  const char* command = nullptr;
  const char* payload = nullptr;
  const char* frame_url = nullptr;
  gboolean is_main = FALSE;
  g_variant_get(params, "(&s&s&sb)", &command, &payload, &frame_url, &is_main);
  CommandCall call;
  call.command = command;
  call.payload_json = payload;
  call.window_label = label;
  call.webview_label = label;
  call.frame_url = frame_url;
  call.is_main_frame = is_main;
  call.responder = responder;
  if (!handler_ || (permit_ && !permit_(call))) {
    responder->reject(kCommandRefusedJson);
    return;
  }
  handler_(std::move(call));
}

}  // namespace qv::shell::gtk
