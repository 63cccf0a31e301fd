/*
 * Looks up compiled-in asset texts and origins by exact name with linear scans; asset_text aborts
 * on a missing asset, while find_asset and origin_of report absence as null or empty.
 */
#include "base/assets.hpp"

#include <cstdio>
#include <cstdlib>

#include "origins_gen.hpp"

namespace qv {

const Asset* find_asset(std::string_view name) {
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    if (kAssets[i].name == name) return &kAssets[i];
  }
  return nullptr;
}

std::string_view asset_text(std::string_view name) {
  const Asset* a = find_asset(name);
  if (!a) {
    std::fprintf(stderr, "missing packaged asset: %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return a->text;
}

std::string_view origin_of(std::string_view key) {
  for (const auto& e : gen::kOrigins) {
    if (e.key == key) return e.origin;
  }
  // An empty view means the key is absent.
  return {};
}

}  // namespace qv
