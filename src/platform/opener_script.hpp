#pragma once
// The system opener's page script: a primary-button click (no Meta or Alt key)
// on a link whose target is "_blank", or such a click with Ctrl or Shift held,
// to an http:, https:, mailto: or tel: address is cancelled, and the opener's
// own page command "plugin:opener|open_url" is asked to open the address.
// Whether that command may run is for the command permissions to decide.
namespace qv::shell {

inline constexpr const char* kOpenerCommand = "plugin:opener|open_url";

inline const char* opener_link_script() {
  return R"JS((function () {
  'use strict';
  const api = window.__3vek;
  if (!api || typeof api.invoke !== 'function') return;
  const invoke = api.invoke;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    let link = null;
    for (const node of path) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) { link = node; break; }
    }
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";
}

}  // namespace qv::shell
