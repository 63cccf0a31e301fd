#pragma once
// What every webview of the WebKitGTK shell shares: the web-process extension
// that each web process loads, and the web context with the webviews'
// persistent data (cookies, storage, cache).
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::shell::gtk {

// The folder holding 3vek-webext.so: `configured`, or when it is empty the
// folder "3vek-webext" next to the running executable. nullopt with `error`
// set when the extension is not there.
std::optional<std::filesystem::path> extension_folder(const std::filesystem::path& configured, std::string* error);

// A new web context (the caller owns its reference) whose web processes run
// sandboxed and load the extension of `extension_dir`. Their data goes to
// `data_dir`, or when it is empty to "webview" inside the app's data folder;
// a folder that cannot be determined or made keeps the session's data in
// memory only (the latter is reported on standard error). Call after GTK is
// initialised.
WebKitWebContext* new_web_context(const std::filesystem::path& extension_dir, const std::filesystem::path& data_dir);

}  // namespace qv::shell::gtk
