/*
 * Loads each packaged script's text from its asset once, on first use, into a function-local
 * static table. C++ makes that first initialization thread-safe. Callers then get references or
 * views that last for the process, in the order of the header's asset-name arrays.
 */
#include "engine/packaged_scripts.hpp"

#include "base/assets.hpp"

namespace qv {

const PackagedScripts& packaged_scripts() {
  static const PackagedScripts table = [] {
    PackagedScripts t;
    // Slot i takes kPackagedScriptAssets[i], so the index constants in PackagedScripts select the
    // matching text.
    for (std::size_t i = 0; i < PackagedScripts::kCount; ++i) t.texts[i] = asset_text(kPackagedScriptAssets[i]);
    return t;
  }();
  return table;
}

const std::array<std::string_view, kSiteFlowScriptCount>& site_flow_scripts() {
  static const std::array<std::string_view, kSiteFlowScriptCount> table = [] {
    std::array<std::string_view, kSiteFlowScriptCount> t;
    for (std::size_t i = 0; i < kSiteFlowScriptCount; ++i) t[i] = asset_text(kSiteFlowScriptAssets[i]);
    return t;
  }();
  return table;
}

std::string_view request_web_globals_script() {
  static const std::string_view text = asset_text(kRequestWebGlobalsAsset);
  return text;
}

std::string_view relay_stages_script() {
  static const std::string_view text = asset_text(kRelayStagesAsset);
  return text;
}

}  // namespace qv
