// The web-process extension: gives every frame `window.__3vek.invoke`,
// evaluates the UI's scripts with an exact JSON result, and asks the UI about
// each top-frame navigation before its request is sent (the navigation gate,
// over a channel of each page's own).
//
// Each frame's invoke function is bound to that frame: a call is sent to the UI
// process with the URL of the document that made it (read at the time of the
// call in a script world of the extension's own) and whether it is the top
// frame, so a page can neither hide nor forge which document called; a
// document the frame has replaced can no longer call. The message goes to the
// webview that shows this page.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "protocol.hpp"

namespace {

using namespace qv::webext;

// The page-side API. `send` is the native function; everything the wrapper
// uses is captured before any page script runs.
constexpr const char* kInstaller = R"JS((function (send) {
  'use strict';
  const P = Promise;
  const stringify = JSON.stringify;
  const S = String;
  const invoke = function invoke(command, args) {
    return new P(function (resolve, reject) {
      let payload;
      try {
        payload = stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(e);
        return;
      }
      if (payload === undefined) payload = 'null';
      send(S(command), payload, resolve, reject);
    });
  };
  Object.defineProperty(window, '__3vek', {
    value: Object.freeze({ invoke: invoke }),
    writable: false, enumerable: false, configurable: false
  });
}))JS";

struct Binding {
  WebKitWebPage* page;  // reffed
  WebKitFrame* frame;   // reffed
};

void free_binding(gpointer p) {
  auto* b = static_cast<Binding*>(p);
  g_object_unref(b->frame);
  g_object_unref(b->page);
  delete b;
}

struct Pending {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(Pending* p, bool ok, const char* json) {
  JSCContext* ctx = jsc_value_get_context(p->resolve);
  JSCValue* value = json ? jsc_value_new_from_json(ctx, json) : nullptr;
  if (value == nullptr) {
    jsc_context_clear_exception(ctx);
    value = jsc_value_new_string(ctx, "invalid reply");
    ok = false;
  }
  JSCValue* r = jsc_value_function_call(ok ? p->resolve : p->reject, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(ctx);
  g_object_unref(value);
  g_object_unref(p->resolve);
  g_object_unref(p->reject);
  delete p;
}

void on_invoke_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    settle(p, false, "\"command channel closed\"");
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(kReplySignature))) {
    gboolean ok = FALSE;
    const char* json = nullptr;
    g_variant_get(params, "(b&s)", &ok, &json);
    settle(p, ok, json);
  } else {
    settle(p, false, "\"invalid reply\"");
  }
  g_object_unref(reply);
}

void reject_now(JSCValue* reject, const char* why) {
  JSCContext* ctx = jsc_value_get_context(reject);
  JSCValue* v = jsc_value_new_string(ctx, why);
  JSCValue* r = jsc_value_function_call(reject, JSC_TYPE_VALUE, v, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(v);
}

// A script world of the extension's own: page scripts cannot reach its
// wrappers of the DOM.
WebKitScriptWorld* private_world() {
  static WebKitScriptWorld* world = webkit_script_world_new();
  return world;
}

// The URL of the document the frame holds now, read in the private world;
// empty when it cannot be read.
std::string document_url(WebKitFrame* frame) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, private_world());
  if (ctx == nullptr) return {};
  std::string url;
  JSCValue* value = jsc_context_evaluate(ctx, "document.URL", -1);
  if (value && jsc_context_get_exception(ctx) == nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text) url = text;
    g_free(text);
  }
  jsc_context_clear_exception(ctx);
  if (value) g_object_unref(value);
  g_object_unref(ctx);
  return url;
}

// send(command, payload, resolve, reject) in the frame's world.
void native_send(const char* command, const char* payload, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  if (!JSC_IS_VALUE(resolve) || !JSC_IS_VALUE(reject) || !jsc_value_is_function(resolve) ||
      !jsc_value_is_function(reject)) {
    return;
  }
  // A function of a document the frame has left (kept by another window) is
  // no longer that frame's to call with: only the document whose window the
  // frame holds now may call, and its URL is the one stamped below.
  JSCContext* frame_context = webkit_frame_get_js_context(b->frame);
  const bool current = frame_context != nullptr && frame_context == jsc_context_get_current();
  if (frame_context) g_object_unref(frame_context);
  if (!current) {
    reject_now(reject, "frame gone");
    return;
  }
  // The page world's DOM can be redefined by the page: read the calling
  // document's URL in the private world instead.
  std::string uri = document_url(b->frame);
  if (command == nullptr || payload == nullptr || uri.empty()) {
    reject_now(reject, "frame gone");
    return;
  }
  GVariant* params = g_variant_new(kInvokeSignature, command, payload, uri.c_str(),
                                   static_cast<gboolean>(webkit_frame_is_main_frame(b->frame)));
  WebKitUserMessage* message = webkit_user_message_new(kInvoke, params);
  auto* p = new Pending{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(b->page, message, nullptr, on_invoke_reply, p);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (ctx == nullptr) return;
  auto* b = new Binding{WEBKIT_WEB_PAGE(g_object_ref(page)), WEBKIT_FRAME(g_object_ref(frame))};
  JSCValue* send = jsc_value_new_function(ctx, nullptr, G_CALLBACK(native_send), b, free_binding, G_TYPE_NONE, 4,
                                          G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* installer = jsc_context_evaluate(ctx, kInstaller, -1);
  if (installer && jsc_value_is_function(installer)) {
    JSCValue* r = jsc_value_function_call(installer, JSC_TYPE_VALUE, send, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  jsc_context_clear_exception(ctx);
  if (installer) g_object_unref(installer);
  g_object_unref(send);
  g_object_unref(ctx);
}

void reply(WebKitUserMessage* message, bool ok, const char* json) {
  webkit_user_message_send_reply(message, webkit_user_message_new(kReply, g_variant_new(kReplySignature, ok, json)));
}

// The UI's evaluation: the script runs as a program in the top frame's main
// world; its completion value is stringified there, so the JSON keeps the
// value's own key order.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEvaluate) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(kEvaluateSignature))) {
    reply(message, false, "");
    return TRUE;
  }
  const char* script = nullptr;
  g_variant_get(params, "(&s)", &script);
  // Deprecated for site isolation, which this engine build does not use: the
  // top frame always lives in the page's own process here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  JSCContext* ctx = frame ? webkit_frame_get_js_context(frame) : nullptr;
  if (ctx == nullptr) {
    reply(message, false, "");
    return TRUE;
  }
  JSCValue* value = jsc_context_evaluate(ctx, script, -1);
  char* json = nullptr;
  if (value && jsc_context_get_exception(ctx) == nullptr) json = jsc_value_to_json(value, 0);
  jsc_context_clear_exception(ctx);
  if (json && g_utf8_validate(json, -1, nullptr)) {
    reply(message, true, json);
  } else {
    reply(message, false, "");
  }
  g_free(json);
  if (value) g_object_unref(value);
  g_object_unref(ctx);
  return TRUE;
}

// --- Navigation gate -----------------------------------------------------------

// A page's end of its gate channel.
struct GateChannel {
  int fd = -1;
  std::uint64_t serial = 0;
};

constexpr const char* kGateKey = "3vek-gate";

void free_gate(gpointer p) {
  auto* c = static_cast<GateChannel*>(p);
  if (c->fd >= 0) close(c->fd);
  delete c;
}

// Makes a new channel for the page and sends its other end to the page's
// webview; replaces (and closes) the page's earlier channel.
GateChannel* open_gate(WebKitWebPage* page) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  timeval tv{kGateAnswerWaitSeconds, 0};
  setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes fds[1]
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(kGateOpen, g_variant_new(kGateOpenSignature, 0), list);
  g_object_unref(list);
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  auto* c = new GateChannel{fds[0], 0};
  g_object_set_data_full(G_OBJECT(page), kGateKey, c, free_gate);
  return c;
}

enum class GateReply { Allow, Refuse, NoAnswer, ChannelClosed };

GateReply ask_gate(GateChannel* c, GateKind kind, std::string_view uri) {
  const std::uint64_t serial = ++c->serial;
  const std::optional<std::string> packet = gate_question_packet(serial, kind, uri);
  if (!packet) return GateReply::Refuse;
  ssize_t n;
  do {
    n = send(c->fd, packet->data(), packet->size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(packet->size())) {
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? GateReply::NoAnswer : GateReply::ChannelClosed;
  }
  for (;;) {
    GateAnswer a{};
    do {
      n = recv(c->fd, &a, sizeof(a), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? GateReply::NoAnswer : GateReply::ChannelClosed;
    if (n == 0) return GateReply::ChannelClosed;
    // An answer to an earlier question that came too late is skipped.
    if (n != sizeof(a) || a.serial != serial) continue;
    return a.verdict == kGateAllow ? GateReply::Allow : GateReply::Refuse;
  }
}

// Asks the page's webview; every failure refuses. A channel the UI has closed
// is replaced once.
bool gate_allows(WebKitWebPage* page, GateKind kind, std::string_view uri) {
  if (uri.size() > kGateMaxUrlBytes) return false;
  auto* c = static_cast<GateChannel*>(g_object_get_data(G_OBJECT(page), kGateKey));
  if (c == nullptr && (c = open_gate(page)) == nullptr) return false;
  GateReply reply = ask_gate(c, kind, uri);
  if (reply == GateReply::ChannelClosed && (c = open_gate(page)) != nullptr) reply = ask_gate(c, kind, uri);
  return reply == GateReply::Allow;
}

// What the extension keeps for the life of its web process: made by its
// initialise function, owned by the WebKitWebExtension (freed with it) and
// handed to the signal handlers as their data; touched only on the web
// process's main thread, where every signal of the extension arrives.
struct ExtensionState {
  // The top-document requests this web process sent lately, as (page, URL): a
  // server redirect of one of them is the top frame's navigation too, whatever
  // its new address says about itself.
  std::deque<std::pair<guint64, std::string>> top_documents;

  bool redirects_top_document(guint64 page_id, WebKitURIResponse* redirected) const {
    if (redirected == nullptr) return false;
    const char* from = webkit_uri_response_get_uri(redirected);
    if (from == nullptr) return false;
    for (const auto& [page, uri] : top_documents) {
      if (page == page_id && uri == from) return true;
    }
    return false;
  }

  void remember_top_document(guint64 page_id, const char* uri) {
    top_documents.emplace_back(page_id, uri);
    if (top_documents.size() > 32) top_documents.pop_front();
  }
};

constexpr const char* kStateKey = "3vek-extension-state";

// A refused navigation's request is pointed at kGateRefusedUri before it is sent.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                         gpointer data) {
  auto* state = static_cast<ExtensionState*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  const guint64 page_id = webkit_web_page_get_id(page);
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  GateKind kind;
  if (g_strcmp0(dest, "document") == 0 || state->redirects_top_document(page_id, redirected)) {
    kind = GateKind::TopDocument;
    state->remember_top_document(page_id, uri);
  } else if (dest == nullptr && g_str_has_prefix(uri, "http:")) {
    // Fetch metadata is only sent to secure hosts; the UI tells a navigation
    // from a subresource by the navigations it has seen.
    kind = GateKind::PlainHttp;
  } else {
    return FALSE;
  }
  if (gate_allows(page, kind, uri)) return FALSE;
  // A cancelled main resource would leave an empty document in the frame; an
  // address no one serves fails like an unreachable host and keeps the page.
  webkit_uri_request_set_uri(request, kGateRefusedUri);
  return FALSE;
}

// `data` is the extension's state, which outlives every page of the process.
void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), data);
  // The channel reaches the webview before the page's first request is asked about.
  open_gate(page);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  auto* state = new ExtensionState();
  g_object_set_data_full(G_OBJECT(extension), kStateKey, state,
                         [](gpointer p) { delete static_cast<ExtensionState*>(p); });
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), state);
}
