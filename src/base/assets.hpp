#pragma once
// Packaged texts compiled into the binary (every file under scripts/), and the
// origins table (config/origins.txt).
#include <cstddef>
#include <string_view>

namespace qv {

struct Asset {
  std::string_view name;  // path below scripts/, e.g. "pages/update.html"
  std::string_view text;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

// The asset of that name, or nullptr.
const Asset* find_asset(std::string_view name);
// The text of an asset that must exist; aborts when it is missing.
std::string_view asset_text(std::string_view name);

// The origin of a key of config/origins.txt ("product", "site.KMTC", ...), or
// an empty view when the key is not in the table.
std::string_view origin_of(std::string_view key);

}  // namespace qv
