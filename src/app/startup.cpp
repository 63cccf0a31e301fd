// Start-up: registers everything the application needs before its first
// window exists and hands the main thread to the UI loop.
#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/config.hpp"
#include "app/app_context.hpp"
#include "base/detached_thread.hpp"
#include "base/fatal.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/opener_script.hpp"
#include "app/command_permissions.hpp"
#include "app/command_router.hpp"
#include "app/deep_link.hpp"
#include "app/main_window.hpp"
#include "app/navigation_policy.hpp"
#include "app/quit.hpp"
#include "app/single_instance.hpp"
#include "update/online_probe.hpp"
#include "update/staging_cleanup.hpp"
#include "update/update_page.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "platform/os.hpp"
#include "site_flow/flow_state.hpp"

namespace qv {

namespace {

void* build_context_thread(void* out) {
  *static_cast<config::GeneratedContext*>(out) = config::build_generated_context();
  return nullptr;
}

// Builds the generated context on a thread with an 8 MiB stack and joins it.
config::GeneratedContext build_context_on_big_stack() {
  config::GeneratedContext context;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_t thread;
  bool ok = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) == 0 &&
            pthread_create(&thread, &attr, build_context_thread, &context) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return context;
}

// The command line without the program path.
std::vector<std::string> without_program(std::vector<std::string> args) {
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Once the loop has ended: a flow that started after window "main" closed is
// cancelled (it can have no window: the loop that would build one is gone),
// and the diagnostics store writes its last change.
void end_app(const AppContext& context) {
  if (context.flows) cancel_running_flow(*context.flows);
  if (context.diagnostics) context.diagnostics->flush();
}

// On the one-instance server's thread: a later launch's deep links go to the
// listener and window "main" comes to the front, unless the app is quitting.
void deliver_launch(const std::weak_ptr<shell::Shell>& weak_shell, const std::shared_ptr<QuitSequence>& quit,
                    const std::vector<std::string>& args) {
  std::shared_ptr<shell::Shell> shell = weak_shell.lock();
  if (!shell) return;
  std::vector<std::string> urls = deep_link_urls(args);
  if (!urls.empty()) shell->emit(std::string(kDeepLinkEvent), deep_link_payload(urls));
  shell->post([weak_shell, quit] {
    auto live = weak_shell.lock();
    if (live && !quit->quitting()) live->focus(std::string(kMainLabel));
  });
}

}  // namespace

ManagedState make_managed_state() { return ManagedState{std::make_shared<site_flow::Flows>()}; }

MainWindowParts main_window_parts(std::vector<std::string> launch_args) {
  MainWindowParts parts;
  parts.launch_urls = [args = std::move(launch_args)] { return deep_link_urls(args); };
  parts.deep_link_start_url = deep_link_start_url;
  parts.on_navigation = on_main_navigation;
  parts.on_new_window = on_main_new_window;
  return parts;
}

void register_app(shell::Shell& shell, const AppContext& context) {
  shell.set_command_handler(command_permitted,
                            [&shell, update = context.update, lookup = context.lookup](shell::CommandCall call) {
                              route_command(shell, update, lookup, std::move(call));
                            });
  shell.register_scheme("quolvat-update", serve_update_page);
  // The system opener: its link-click script runs in every page and asks its
  // own command to open the address; the permissions refuse that command.
  shell.add_page_script(shell::opener_link_script());
  shell.register_scheme("quolvat-offline", serve_offline_page);
}

AppOptions app_options(std::vector<std::string> arguments) {
  AppOptions options;
  options.main_window = main_window_parts(without_program(arguments));
  options.update.arguments = std::move(arguments);
  options.managed = make_managed_state();
  return options;
}

void run(AppOptions options) {
  // One app per user and display: a later launch hands its arguments (deep
  // links) to the running app and ends.
  std::unique_ptr<instance::PrimaryInstance> primary;
  if (auto instance_options = instance::default_instance_options()) {
    instance::Claim claim = instance::claim_instance(*instance_options, without_program(options.update.arguments));
    if (claim.outcome == instance::ClaimOutcome::HandedOver) std::_Exit(0);
    if (claim.outcome == instance::ClaimOutcome::Unreachable) std::_Exit(1);
    primary = std::move(claim.primary);
  }

  // A start that ends before the loop runs removes the lock and socket it made.
  auto fail = [&primary](std::string_view message) {
    if (primary) primary->withdraw();
    fatal_exit(message, 1);
  };

  start_detached(update::cleanup_thread_main);

  // The packaged scripts are compiled-in constants (engine/packaged_scripts);
  // the site-flow slot lives in the options, which live as long as the process.
  if (!options.managed.flows) options.managed = make_managed_state();
  // The generated context names window "main" and gives its start page.
  const config::GeneratedContext context = build_context_on_big_stack();
  options.main_window.title = context.product_name;
  options.main_window.start_url = context.start_url;

  // Building the shell initialises GTK; the command handler and the two URI
  // schemes are registered on it before the loop starts and before any
  // webview exists.
  std::string error;
  std::shared_ptr<shell::Shell> app = shell::make_gtk_shell(&error);
  if (!app) fail("error while building the 3VEK shell: " + error);
  // The one app context, complete before anything can use it; it is handed
  // down from here.
  const AppContext services = make_app_context(app, options.managed.flows, options.update);
  register_app(*app, services);
  if (!options.main_window.load_diagnostics) {
    options.main_window.load_diagnostics = [diagnostics = services.diagnostics](shell::Shell&) {
      diagnostics->load(os::data_dir());
    };
  }
  // Deep links of later launches, and the quit that closing "main" starts;
  // both hold the shell weakly (its hooks hold them).
  if (!options.main_window.on_deep_link_new_url) {
    auto listener = std::make_shared<DeepLinkListener>(app, default_deep_link_io());
    options.main_window.on_deep_link_new_url = [listener](shell::Shell&, const std::shared_ptr<UpdateContext>& update,
                                                          const std::string& payload) {
      listener->on_new_url(update, payload);
    };
  }
  auto quit = std::make_shared<QuitSequence>(app, services.flows);
  options.main_window.on_close_requested = [quit](shell::WindowEvent& event) {
    quit->on_main_close_requested(event);
  };

  int code = app->run([&options, &services, &primary, quit, weak_app = std::weak_ptr<shell::Shell>(app)](shell::Shell& shell) {
    if (!setup_shell(shell, options.main_window, services.update)) {
      if (primary) primary->withdraw();
      return false;
    }
    // Deliveries start once the deep-link listener is subscribed. The server
    // thread takes the shell for each delivery while it is there.
    if (primary) {
      primary->serve([weak_app, quit](std::vector<std::string> args) { deliver_launch(weak_app, quit, args); });
    }
    return true;
  });
  end_app(services);
  if (primary) primary->withdraw();
  std::fflush(nullptr);
  // Engine contexts on pool threads may still be alive: end the process
  // without running static destructors under them. Everything a thread uses
  // it holds itself, so nothing here depends on this.
  std::_Exit(code);
}

}  // namespace qv
