/*
 * Builds the two startup contexts from compiled-in constants and the running shell.
 * `build_generated_context` copies the identity constants into a `GeneratedContext`, putting the
 * start URL and package version into canonical form and ending the process if either cannot be
 * parsed. `make_app_context` first creates the shared diagnostics, in-flight registry and async
 * runtime. It then builds the lookup service over them with an executor that runs site flows in
 * the given shell. Last it builds the update context, whose hooks are pointed at that same
 * in-flight registry. The lookup service and the update hooks take the shared handles, so those
 * handles must exist before either is built.
 */
#include "app/app_context.hpp"

#include "base/async_runtime.hpp"
#include "base/fatal.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "lookup/lookup_service.hpp"
#include "platform/shell.hpp"
#include "site_flow/site_flow_run.hpp"
#include "web/url.hpp"

namespace qv::config {

GeneratedContext build_generated_context() {
  GeneratedContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  // Parsing and then storing `href()` hands the shell the serialised form of the start URL rather
  // than the raw constant text, so it may differ from the constant in its spelling.
  auto parsed = web::parse_url(start_url());
  if (!parsed) fatal("the compiled-in start location does not parse as a URL");
  c.start_url = std::string(parsed->href());
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.plugin_config_json = R"({"deep-link":{"mobile":[{"appLink":false,"scheme":["quolvat"]}]}})";
  // `parse_semver` fills `c.package_version` in place; a false return aborts startup rather than
  // leaving a partial version.
  if (!parse_semver(kVersion, c.package_version)) fatal("the compiled-in package version does not parse");
  c.package_name = std::string(kPackageName);
  c.package_description = std::string(kDescription);
  c.package_authors = std::string(kAuthors);
  return c;
}

}  // namespace qv::config

namespace qv {

AppContext make_app_context(const std::shared_ptr<shell::Shell>& shell, std::shared_ptr<site_flow::Flows> flows,
                            UpdateHooks update) {
  AppContext context;
  context.diagnostics = std::make_shared<LookupDiagnostics>(system_clock());
  context.inflight = std::make_shared<InflightSites>();
  context.runtime = std::make_shared<AsyncRuntime>();
  context.flows = std::move(flows);
  // A "native-window" lookup runs as a site flow in this shell, in the flow
  // slot; the running flow holds the shell, the slot and the store.
  LookupExecutors executors = default_lookup_executors();
  // The shell is locked anew on each call, so a lookup keeps it alive only while that lookup runs.
  // The flow slot and diagnostics are held by shared handle for as long as the executor exists.
  executors.site_flow = [weak_shell = std::weak_ptr<shell::Shell>(shell), flows = context.flows,
                         diagnostics = context.diagnostics](const LookupRequest& request,
                                                            const std::shared_ptr<LookupProgress>& progress) {
    std::shared_ptr<shell::Shell> held = weak_shell.lock();
    // A failed lock means no shell is left to run in, so the lookup ends with an error instead of
    // running.
    if (!held) return LookupOutcome::error(LookupErrorCode::EngineUnavailable);  // the app is ending
    return site_flow::run_site_flow_lookup(site_flow::SiteFlowApp{std::move(held), flows, diagnostics}, request,
                                           progress);
  };
  context.lookup = std::make_shared<LookupService>(system_clock(), context.diagnostics, context.inflight,
                                                   context.runtime, default_route_lookup(), std::move(executors));
  // An install closes the intake of this service's in-flight registry.
  update.inflight = context.inflight;
  context.update = make_update_context(shell, std::move(update));
  return context;
}

}  // namespace qv
