#pragma once
// The packaged scripts compiled into the program, as process-wide constant
// tables in their fixed order.
#include <array>
#include <cstddef>
#include <string_view>

namespace qv {

// The four packaged texts, in this order: carrier recipes, request shapes with
// the direct execution, recipe runtime, carrier relay. Read-only UTF-8 texts
// of process lifetime.
struct PackagedScripts {
  static constexpr std::size_t kCount = 4;
  static constexpr std::size_t kCarrierRecipes = 0;
  static constexpr std::size_t kRequestShapes = 1;
  static constexpr std::size_t kRecipeRuntime = 2;
  static constexpr std::size_t kCarrierRelay = 3;

  std::array<std::string_view, kCount> texts;

  std::string_view operator[](std::size_t index) const { return texts[index]; }
};

// Asset names (below scripts/) of the four packaged texts, in table order.
inline constexpr std::array<std::string_view, PackagedScripts::kCount> kPackagedScriptAssets = {
    "recipes/carrier_recipes.js",
    "direct/request_shapes.js",
    "recipes/recipe_runtime.js",
    "relay/carrier_relay.js",
};

// Asset names of the site-flow script table, in order: bridge protocol,
// carrier configs, carrier runtime, RCL capture, GSL capture, WHL site flow.
inline constexpr std::size_t kSiteFlowScriptCount = 6;
inline constexpr std::array<std::string_view, kSiteFlowScriptCount> kSiteFlowScriptAssets = {
    "siteflow/bridge_protocol.js", "siteflow/carrier_configs.js", "siteflow/carrier_runtime.js",
    "siteflow/rcl_capture.js",     "siteflow/gsl_capture.js",     "siteflow/whl_site_flow.js",
};

// Asset name of the relay's detail stages (`QUOLVAT_RELAY_STAGES`): part of
// the per-document script of carrier pages, where the relay uses them; no
// engine evaluates them.
inline constexpr std::string_view kRelayStagesAsset = "siteflow/detail_stages.js";

// Asset name of the request web-globals prelude.
inline constexpr std::string_view kRequestWebGlobalsAsset = "web/request_globals.js";

// The process-wide table of the four packaged texts.
const PackagedScripts& packaged_scripts();

// The site-flow scripts in table order.
const std::array<std::string_view, kSiteFlowScriptCount>& site_flow_scripts();

// The request web-globals prelude (its completion value is the install
// function).
std::string_view request_web_globals_script();

// The relay's detail stages.
std::string_view relay_stages_script();

}  // namespace qv
