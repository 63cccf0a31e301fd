#pragma once
// The generated application context (the identity and package facts handed to
// the shell when it is built) and the app context: the process-wide services
// `run` makes once and hands down.
#include <memory>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "update/update_page.hpp"

namespace qv::config {

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string start_url;  // parsed and re-serialised
  std::vector<std::string> bundle_icons;
  std::string plugin_config_json;  // {"deep-link":{"mobile":[{"appLink":false,"scheme":["quolvat"]}]}}
  SemVer package_version;
  std::string package_name;
  std::string package_description;
  std::string package_authors;
};

// Builds the context from the constants; aborts when a constant does not parse.
GeneratedContext build_generated_context();

}  // namespace qv::config

namespace qv {

class AsyncRuntime;
class LookupDiagnostics;
struct InflightSites;
struct LookupService;
namespace shell {
class Shell;
}
namespace site_flow {
struct Flows;
}

// What the app calls process-wide, made once by `run` and handed down through
// constructors and hooks; nothing reaches it through a global. Each part is a
// shared handle, so a thread that holds one keeps it alive.
struct AppContext {
  std::shared_ptr<LookupDiagnostics> diagnostics;
  std::shared_ptr<InflightSites> inflight;
  std::shared_ptr<AsyncRuntime> runtime;
  std::shared_ptr<site_flow::Flows> flows;
  // Complete once made: its site-flow executor runs flows in `flows` on the
  // shell, which it holds weakly (the shell's command handler holds the
  // service) and takes for the length of each lookup.
  std::shared_ptr<LookupService> lookup;
  // The update side: the gate's state, its generation counter and the pending
  // staging clean-ups, with `update` hooks whose in-flight registry is
  // `inflight`. Holds the shell weakly, like the site-flow executor.
  std::shared_ptr<UpdateContext> update;
};

// The app's context over the system clock, for `shell`, the flow slot and the
// update hooks.
AppContext make_app_context(const std::shared_ptr<shell::Shell>& shell, std::shared_ptr<site_flow::Flows> flows,
                            UpdateHooks update = {});

}  // namespace qv
