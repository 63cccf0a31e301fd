#include "site_flow/carrier_hooks.hpp"

namespace qv::site_flow {

// Navigation is left to the engine, new windows are refused and page loads
// inject nothing.
shell::WebviewHooks carrier_page_hooks(const CarrierHookState&) {
  shell::WebviewHooks hooks;
  hooks.on_new_window = [](const shell::NewWindowRequest&) { return shell::NewWindowResponse{}; };
  return hooks;
}

}  // namespace qv::site_flow
