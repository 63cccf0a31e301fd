#pragma once
// The WebKitGTK backend of the webview shell: the GTK main loop is the UI
// thread, every window holds one WebKitWebView.
//
// Pages reach native code through `window.__3vek.invoke(command, args)`, which
// answers a Promise. The web-process extension (3vek-webext.so) installs it in
// every frame and stamps each call with the URL of the frame that made it and
// whether that frame is the top frame; the call is delivered to the webview
// that shows the frame (a popup's calls come from the popup, not its opener).
// Refused calls reject with kCommandRefusedJson.
//
// Navigation hooks run when a frame's response arrives, which is the point
// where WebKitGTK tells a top-frame load from a subframe load; a refused
// navigation never shows. The page-load hook reports Started when a top-frame
// document commits (at its final URL, after redirects) and Finished when it has
// loaded; loads that fail before committing report nothing.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace qv::shell {

struct GtkShellOptions {
  // Folder holding 3vek-webext.so. Empty: the folder "3vek-webext" next to the
  // running executable (/proc/self/exe).
  std::filesystem::path extension_dir;
  // Folder for the webviews' persistent data (cookies, storage, cache). Empty:
  // "webview" inside the app's data folder; when that cannot be determined the
  // session keeps nothing on disk.
  std::filesystem::path data_dir;
};

// Initialises GTK and builds the shell. nullptr with `error` set when there is
// no display or the web-process extension is missing; the caller reports the
// error and exits.
std::unique_ptr<Shell> make_gtk_shell(std::string* error, const GtkShellOptions& options = {});

}  // namespace qv::shell
