#pragma once
// The installed capability advertisement: the compiled-in manifest of commands,
// lookup executors and carrier routes. Parsed afresh on every use. Its keys
// (an executor's "specification" record of limits and method bindings among
// them) are the format the product's pages read, so they stay as they are.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

// The manifest as a JSON value (object keys in ascending byte order).
using InstalledAdvertisement = nlohmann::json;

// Parses the compiled-in manifest; aborts with "Installed advertisement must be
// valid" when it does not parse or has text after the object.
InstalledAdvertisement load_installed_advertisement();

// The execution word ("native-direct" or "native-window") of the first route
// whose "carrier" equals `carrier` byte for byte, whose "queryType" equals
// `query_type` (JSON equality) and whose execution is one of those two words;
// nullopt when none qualifies. Routes with other executions are passed over.
std::optional<std::string> find_native_route(const InstalledAdvertisement& advertisement,
                                             std::string_view carrier, const nlohmann::json& query_type);
// The same over a freshly loaded advertisement.
std::optional<std::string> find_native_route(std::string_view carrier, const nlohmann::json& query_type);

// The top-frame initialization script of window "main": defines the read-only
// global __QUOLVAT_NATIVE__ (the advertisement, compact, keys sorted) when the
// page's origin is the product origin.
std::string native_global_script(const InstalledAdvertisement& advertisement);

}  // namespace qv
