// Direct-lookup driver for the end-to-end tests: runs one lookup through the
// lookup service with a test advertisement that routes the asked carrier and
// query type to "native-direct", and prints the result record as one line of
// compact JSON. It exists because the shipped binary cannot reach that path:
// its compiled-in advertisement routes no carrier to "native-direct".
// Test-only options:
//
//   --budget-used-ms N   the lookup starts with N ms of its budget spent;
//   --patch JS           a script evaluated after the packaged ones, so a test
//                        can change a recipe (the recipes table is the global
//                        QUOLVAT_PORTABLE_CARRIER_RECIPES).
//
// usage: direct_driver [options] CARRIER QUERY_TYPE REFERENCE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "base/async_runtime.hpp"
#include "engine/recipe_engine.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "lookup/lookup_service.hpp"
#include "lookup/direct/direct_lookup.hpp"
#include "platform/clock.hpp"
#include "support/engine_test_hooks.hpp"

int main(int argc, char** argv) {
  qv::engine::process_init();
  std::vector<std::string> positional;
  long budget_used_ms = 0;
  std::string patch;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--budget-used-ms" && i + 1 < argc) {
      budget_used_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--patch" && i + 1 < argc) {
      patch = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) {
    std::fprintf(stderr, "usage: direct_driver [--budget-used-ms N] [--patch JS] CARRIER QUERY_TYPE REFERENCE\n");
    return 2;
  }
  const std::string route_carrier = qv::uppercase_carrier_code(positional[0]);
  const std::string route_type = positional[1];

  qv::DirectLookupOptions options;
  if (budget_used_ms > 0) {
    options.started = std::chrono::steady_clock::now() - std::chrono::milliseconds(budget_used_ms);
  }
  if (!patch.empty()) {
    options.new_engine = [&patch] {
      return qv::engine::test_hooks::new_engine_with_scripts(
          {qv::asset_text("recipes/carrier_recipes.js"), qv::asset_text("direct/request_shapes.js"),
           qv::asset_text("recipes/recipe_runtime.js"), patch});
    };
  }

  const qv::Clock& clock = qv::system_clock();
  auto diagnostics = std::make_shared<qv::LookupDiagnostics>(clock);
  auto inflight = std::make_shared<qv::InflightSites>();
  auto runtime = std::make_shared<qv::AsyncRuntime>(std::chrono::milliseconds(200));
  qv::LookupExecutors executors = qv::default_lookup_executors();
  executors.direct = [&options](const qv::LookupRequest& request) { return qv::run_direct_lookup(request, options); };
  auto routes = [&](std::string_view carrier, const nlohmann::json& query_type) -> std::optional<std::string> {
    if (carrier == route_carrier && query_type == route_type) return std::string("native-direct");
    return std::nullopt;
  };
  qv::LookupService service(clock, diagnostics, inflight, runtime, routes, std::move(executors));

  qv::LookupPayload payload{nlohmann::json{{"carrier", positional[0]}, {"queryType", positional[1]},
                                           {"reference", positional[2]}}};
  auto result = qv::run_single_lookup(service, payload);
  if (auto* error = std::get_if<qv::LookupRequestError>(&result)) {
    std::printf("%s\n", std::string(qv::lookup_request_error_word(*error)).c_str());
    return 1;
  }
  std::string line = qv::to_compact_json(std::get<nlohmann::json>(result));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}
