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
// A top-frame navigation reaches the navigation hook before its request is
// sent: the web-process extension asks the UI over a socket pair of the page's
// own that it handed to its webview (the navigation gate; the app listens on
// no socket for it), so a refused navigation sends nothing to its host. Subframe navigations, and top-frame ones the gate cannot tell
// apart (local schemes, plain http inside a plain-http page), reach the hook
// when their response arrives; a refused navigation never shows. The page-load hook reports Started when a top-frame
// document commits (at its final URL, after redirects) and Finished when it has
// loaded; loads that fail before committing report nothing. A top-frame
// navigation to a scheme the engine cannot show (mailto:, tel:) reaches the
// navigation hook as a top-frame navigation and never loads.
//
// New windows (window.open, target=_blank) reach the new-window hook from the
// engine's "create" request; the request carries no size or position there:
// the page's requested geometry is applied to the popup when the page has set
// it up, before the popup is shown. A popup's pages run its opener's
// init_script (the engine shares the opener's page scripts with the popup),
// not the init_script of the popup's own options.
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
