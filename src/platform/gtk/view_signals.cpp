// The signals of a view's webview and window on the WebKitGTK shell: URI
// scheme requests, new windows (popups) and their geometry, page loads and
// URL changes, script dialogs, page messages (commands and the navigation
// gate's channels), evaluation replies, close requests, focus, moves and
// resizes, and the window's destruction. Navigation decisions have a file of
// their own (navigation_verdicts.cpp).
#include "platform/gtk/gtk_shell_impl.hpp"

namespace qv::shell::gtk {

// Turns a custom-scheme load into a SchemeRequest for the scheme's handler and answers WebKit with
// the handler's SchemeResponse as an in-memory stream. An unknown HTTP method counts as GET, and
// the webview label stays empty when the requesting webview is not one of this shell's views.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest r;
  r.scheme = entry->scheme;
  r.url = to_string(webkit_uri_scheme_request_get_uri(request));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  if (View* v = entry->shell->find_by_web(webkit_uri_scheme_request_get_web_view(request))) r.webview_label = v->label;
  SchemeResponse resp = entry->handler(r);

  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, and the response holds one to the stream, so
  // both local references can be dropped here.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, resp.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", resp.content_type.c_str());
  for (const auto& [name, value] : resp.headers) {
    // A header whose name has CR, LF or a colon, or whose value has CR or LF, is dropped rather
    // than sent. For example, the name "X-A: b" or the value "1\r\nSet-Cookie: x" is skipped.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Returning nullptr refuses the popup. Otherwise it returns the webview that the new-window hook
// had created for this very request, which WebKit then uses as the popup.
GtkWidget* GtkShell::on_create(WebKitWebView* web, WebKitNavigationAction* action, gpointer data) {
  auto* v = static_cast<View*>(data);
  GtkShell* shell = v->shell;
  if (v->dead) return nullptr;
  NewWindowRequest request;
  request.opener_label = v->label;
  request.url = to_string(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // The id is taken before the hook check, so ids increase even for popups refused for lack of a
  // hook.
  request.popup_id = shell->next_popup_id_++;
  auto hook = v->options.hooks.on_new_window;
  if (!hook) return nullptr;
  // While the hook runs, open_popup_ names this popup and its opener webview. The outer value is
  // restored afterwards so that a popup created inside another one's hook leaves the enclosing one
  // intact.
  std::optional<OpenPopup> outer = shell->open_popup_;
  shell->open_popup_ = OpenPopup{request.popup_id, web};
  NewWindowResponse response = hook(request);
  if (response.decision == NewWindowDecision::CreateChild) {
    WebviewOptions o = child_window_options(response, request.popup_id);
    std::string error;
    // A child that cannot be created turns the answer into a refusal, and its error text is
    // dropped.
    if (!shell->create_webview(std::move(o), &error)) response.decision = NewWindowDecision::Deny;
  }
  shell->open_popup_ = outer;
  if (response.decision == NewWindowDecision::Deny) return nullptr;
  View* child = shell->find(response.child_label, "on_create");
  // The child must have been created for this popup id and not handed out yet. This lets a webview
  // be given to WebKit at most once.
  if (!child || child->popup_of != request.popup_id || child->adopted) return nullptr;
  child->adopted = true;
  return GTK_WIDGET(child->web);
}

// A popup's requested geometry is known now.
void GtkShell::on_ready_to_show(WebKitWebView* web, gpointer data) {
  auto* v = static_cast<View*>(data);
  // Only popups (popup_of nonzero) take their geometry from the page.
  if (v->dead || v->popup_of == 0) return;
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(web);
  GdkRectangle g{};
  webkit_window_properties_get_geometry(props, &g);
  GtkWindow* win = GTK_WINDOW(v->window);
  // A zero width or height means no size was asked for, so the window keeps its own. Likewise, a
  // position of (0,0) below counts as no position.
  if (g.width > 0 && g.height > 0) gtk_window_resize(win, g.width, g.height);
  if (g.x != 0 || g.y != 0) gtk_window_move(win, g.x, g.y);
  if (v->options.visible) {
    gtk_widget_show(v->window);
    if (v->options.focus) gtk_window_present(win);
  } else if (v->options.render_hidden && !v->offscreen) {
    // A hidden popup rendered offscreen keeps the asked position in wanted_position instead of
    // applying it.
    if (g.x != 0 || g.y != 0) v->wanted_position = Position{g.x, g.y};
    map_offscreen(v);
  }
}

// window.close() asks like the user's close button.
void GtkShell::on_web_close(WebKitWebView*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->dead) gtk_window_close(GTK_WINDOW(v->window));
}

void GtkShell::on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->dead) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // provisional silences on_uri_changed until the load commits. committed lets Finished be
      // reported only after Started.
      v->provisional = true;
      v->committed = false;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      break;
    case WEBKIT_LOAD_COMMITTED: {
      v->provisional = false;
      v->committed = true;
      // Storing the reported URI keeps on_uri_changed from reporting the same address a second
      // time.
      v->reported_uri = to_string(webkit_web_view_get_uri(web));
      if (auto hook = v->options.hooks.on_page_load) hook(v->label, v->reported_uri, PageLoadEvent::Started);
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      v->provisional = false;
      // A load that ends without committing (STARTED then FINISHED, or a failure) reports no
      // Finished.
      if (!v->committed) break;
      v->committed = false;
      v->reported_uri = to_string(webkit_web_view_get_uri(web));
      if (auto hook = v->options.hooks.on_page_load) hook(v->label, v->reported_uri, PageLoadEvent::Finished);
      break;
    }
  }
}

gboolean GtkShell::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                                  gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->dead) return TRUE;
  // A top-frame navigation to a scheme the engine cannot show (mailto:,
  // tel:, ...) never reaches a response; it is still the page's navigation.
  if (event == WEBKIT_LOAD_STARTED && error && g_strcmp0(failing_uri, webext::kGateRefusedUri) != 0 &&
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) {
    // The hook's verdict is ignored here because the load has already stopped.
    if (auto hook = v->options.hooks.on_navigation) hook(v->label, to_string(failing_uri), true);
  }
  // No engine error page: the window keeps what it showed.
  return TRUE;
}

void GtkShell::on_uri_changed(WebKitWebView* web, GParamSpec*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->dead || v->provisional) return;
  std::string uri = to_string(webkit_web_view_get_uri(web));
  // Equal addresses, such as the commit's own URL, are reported once.
  if (uri == v->reported_uri) return;
  v->reported_uri = uri;
  if (auto hook = v->options.hooks.on_url_changed) hook(v->label, uri);
}

// Returning FALSE leaves the dialog to WebKit, which shows it in the view
// and holds the page until it is answered.
gboolean GtkShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* v = static_cast<View*>(data);
  const auto hook = v->options.hooks.on_script_dialog;
  if (!hook) return FALSE;
  // The hook is not asked for a dead view, and its dialog is answered below. A confirm gets false,
  // and a beforeunload gets true, so the page may be left.
  if (!v->dead && hook(v->label)) return FALSE;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:  // alert: nothing to answer; prompt: no text set answers null
      break;
  }
  return TRUE;
}

gboolean GtkShell::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), webext::kGateOpen) == 0) {
    // A dead view's gate message is still claimed but not bound to any channel.
    if (!v->dead) v->gate->open(message);
    return TRUE;
  }
  // Messages with any other name return FALSE so that other handlers can take them.
  if (g_strcmp0(webkit_user_message_get_name(message), webext::kInvoke) != 0) return FALSE;
  v->shell->commands_.receive(message, v->label, v->dead);
  return TRUE;
}

void GtkShell::on_evaluate_reply(GObject* source, GAsyncResult* result, gpointer data) {
  // The unique_ptr frees the EvalCall after done() has run, on every path.
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::optional<std::string> out;
  if (reply) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kReplySignature))) {
      gboolean ok = FALSE;
      const char* json = nullptr;
      // "&s" borrows the string from params, so it is copied into out before the reply is
      // released.
      g_variant_get(params, "(b&s)", &ok, &json);
      if (ok) out = std::string(json);
    }
    g_object_unref(reply);
  } else {
    g_clear_error(&error);
  }
  call->done(std::move(out));
}

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->dead) return TRUE;
  WindowEvent ev{WindowEventKind::CloseRequested, v->label, false};
  if (auto hook = v->options.hooks.on_window_event) hook(ev);
  // TRUE keeps the window open. This happens when the hook set prevent_close, or when the view
  // died during the hook.
  return ev.prevent_close || v->dead ? TRUE : FALSE;
}

void GtkShell::fire_window_event(View* v, WindowEventKind kind) {
  if (v->dead) return;
  WindowEvent ev{kind, v->label, false};
  if (auto hook = v->options.hooks.on_window_event) hook(ev);
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  fire_window_event(static_cast<View*>(data), WindowEventKind::Focused);
  return FALSE;
}

gboolean GtkShell::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  fire_window_event(static_cast<View*>(data), WindowEventKind::Unfocused);
  return FALSE;
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* v = static_cast<View*>(data);
  Position p{e->x, e->y};
  Size s{e->width, e->height};
  // The first configure event only records position and size. After that, an event is fired only
  // for a value that changed. For example, (10,10) and then (20,10) fires Moved once.
  bool moved = v->last_position && *v->last_position != p;
  bool resized = v->last_size && *v->last_size != s;
  v->last_position = p;
  v->last_size = s;
  if (moved) fire_window_event(v, WindowEventKind::Moved);
  if (resized) fire_window_event(v, WindowEventKind::Resized);
  return FALSE;
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<View*>(data);
  GtkShell* shell = v->shell;
  auto it = shell->views_.find(v->label);
  // A label that is missing, or whose entry now holds another View, means this View was already
  // torn down, so it is not torn down twice.
  if (it == shell->views_.end() || it->second.get() != v) return;
  std::unique_ptr<View> owned = std::move(it->second);
  shell->views_.erase(it);
  // dead is set before the signals are disconnected, so any callback reached during teardown
  // returns early.
  v->dead = true;
  v->gate->close_all();
  g_signal_handlers_disconnect_by_data(v->web, v);
  g_signal_handlers_disconnect_by_data(v->window, v);
  // The page's web process ends with the last window that uses it: left to
  // itself it would stay while its page keeps the process busy (a script
  // that never returns does not see the page closed).
  const bool shared = std::any_of(shell->views_.begin(), shell->views_.end(), [v](const auto& entry) {
    return !entry.second->dead && entry.second->process_group == v->process_group;
  });
  if (!shared) webkit_web_view_terminate_web_process(v->web);
  // Reported from the loop, after whatever destroyed the window.
  queue_on_loop([owned = std::shared_ptr<View>(std::move(owned))] {
    WindowEvent ev{WindowEventKind::Destroyed, owned->label, false};
    if (auto hook = owned->options.hooks.on_window_event) hook(ev);
  });
  // The loop ends with the last window.
  if (shell->views_.empty()) shell->exit(0);
}

}  // namespace qv::shell::gtk
