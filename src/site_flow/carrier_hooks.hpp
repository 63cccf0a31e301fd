#pragma once
// The page hooks every carrier webview carries, built from the state the
// carrier-window builder hands over: the navigation hook judges each
// navigation, the new-window hook turns an accepted popup into a child
// carrier window, and the page-load hook turns each top-level load into a
// numbered document of the flow and, once it has finished loading at the URL
// that started it, injects the per-document script. Refusals are recorded in
// the flow and stop it with a failure point.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "site_flow/carrier_window_kind.hpp"
#include "site_flow/site_windows.hpp"
#include "web/url.hpp"

namespace qv::site_flow {

struct CarrierHookState {
  SiteFlowApp app;
  std::string request_id;    // the flow label
  std::string window_label;  // this webview's label
  std::shared_ptr<const FlowSettings> settings;
  std::shared_ptr<SiteWindows> windows;
  Clock::SteadyTime flow_start{};
  // The secret of the window's page-key reservation (see carrier_init_script).
  std::string page_key_secret;
  // Builds the child window of an accepted popup; the window builder hands
  // itself over here. A popup is refused ("create_failed") without one.
  CarrierWindowBuilder build_window = nullptr;
};

// The navigation, new-window and page-load hooks of one carrier webview (the
// window-event hook is the builder's own).
shell::WebviewHooks carrier_page_hooks(const CarrierHookState& state);

// window_unknown when the flow is not this request's, the label has no
// document or the flow is stopped; deadline once its deadline has passed.
std::optional<FailurePoint> check_flow_document(const Flow& flow, std::string_view request_id,
                                                const std::string& label, Clock::SteadyTime now);

// Allow or refuse one navigation. Only the top frame's navigations are judged;
// a subframe's never stops the flow nor counts as an announced origin.
bool on_carrier_navigation(const CarrierHookState& state, const std::string& url, bool is_main_frame);

// Started is the committed load (its URL is the one after server redirects).
void on_carrier_page_load(const CarrierHookState& state, const std::string& webview_label, const std::string& url,
                          shell::PageLoadEvent event);

// Denies a popup (counted by reason) or builds it as a child carrier window.
shell::NewWindowResponse on_carrier_new_window(const CarrierHookState& state, const shell::NewWindowRequest& request);

// Records a refusal in the live flow: the denied origin and scheme when the
// URL shows them without a lookup reference, the failure point; wakes the run
// and stops the flow. Takes the lock.
void record_denied_navigation(const SiteFlowApp& app, std::string_view request_id, FailurePoint point,
                              const std::optional<web::Url>& url);

// The per-document configuration, compact, keys in ascending order, U+2028
// and U+2029 escaped.
std::string native_config_text(const FlowSettings& settings, std::string_view flow_label, DocumentId document,
                               std::int64_t deadline_ms, std::int64_t form_deadline_ms);

// The whole per-document script for one document; `key` is the key its port
// answers to, `previous_key` the key of the webview's document before it,
// `page_key_secret` the window's reservation secret. Its completion value is
// true once the flow and the port are in place.
std::string per_document_script(const std::string& native_config, std::string_view key,
                                std::string_view previous_key, std::string_view page_key_secret = {});

}  // namespace qv::site_flow
