// Whether a navigation of a view may go on, on the WebKitGTK shell: the
// navigation hook decides, asked before a top-frame request is sent (the
// navigation gate) when the view can tell, and at the response otherwise. A
// navigation the hook allowed before its request is not asked again at its
// response.
#include "platform/gtk/gtk_shell_impl.hpp"

namespace qv::shell::gtk {

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->dead) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Which frame navigates is known when its request is about to be sent
      // (the navigation gate) or at its response; noted here so the gate
      // can tell a plain-http navigation from a subresource.
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      v->navigation_actions.push_back(to_string(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
      if (v->navigation_actions.size() > 16) v->navigation_actions.pop_front();
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Goes on to "create", where the new-window hook decides.
      webkit_policy_decision_use(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      std::string url = to_string(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
      bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response);
      if (main_frame && !v->judged_before_request.empty() && url == v->judged_before_request) {
        v->judged_before_request.clear();  // the hook allowed it before its request
        return FALSE;
      }
      auto hook = v->options.hooks.on_navigation;
      bool allowed = hook ? hook(v->label, url, main_frame) : true;
      if (!allowed || v->dead) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// The question of a web process about a request it is about to send, asked
// over one of the view's gate channels (navigation_gate.cpp).
bool GtkShell::gate_allows(View* v, webext::GateKind kind, const std::string& url) {
  if (v->dead) return false;
  auto hook = v->options.hooks.on_navigation;
  if (!hook) return true;
  if (kind == webext::GateKind::PlainHttp) {
    // A navigation the view has seen, in a view whose page is not itself
    // plain http: pages of secure or local origins cannot hold plain-http
    // frames, so it is the top frame that navigates. Anything else is left
    // to the response.
    auto it = std::find(v->navigation_actions.begin(), v->navigation_actions.end(), url);
    if (it == v->navigation_actions.end()) return true;
    v->navigation_actions.erase(it);
    const char* current = webkit_web_view_get_uri(v->web);
    if (current && g_str_has_prefix(current, "http:")) return true;
  } else if (kind != webext::GateKind::TopDocument) {
    return false;
  }
  bool allowed = hook(v->label, url, true);
  if (v->dead) return false;
  if (allowed) v->judged_before_request = url;
  return allowed;
}

}  // namespace qv::shell::gtk
