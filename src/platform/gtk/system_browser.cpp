// The system browser on the WebKitGTK shell: a URL goes to the default
// handler of its scheme.
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/os.hpp"

namespace qv::shell::gtk {

namespace {

// Runs in the started program's process before its exec.
void restore_umask(gpointer mask) { ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask))); }

}  // namespace

// The default handler of the URL's scheme, started the way the desktop
// starts it, with the user's own umask (the app keeps a stricter one for
// its files).
bool GtkShell::open_in_system_browser(const std::string& url) {
  char* scheme = g_uri_parse_scheme(url.c_str());
  GAppInfo* handler = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (handler == nullptr) return false;
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  gboolean launched = FALSE;
  if (G_IS_DESKTOP_APP_INFO(handler)) {
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                                                         G_SPAWN_SEARCH_PATH, restore_umask,
                                                         GUINT_TO_POINTER(os::user_umask()),
                                                         nullptr, nullptr, &error);
  } else {
    launched = g_app_info_launch_uris(handler, &uris, nullptr, &error);
  }
  g_clear_error(&error);
  g_object_unref(handler);
  return launched;
}

}  // namespace qv::shell::gtk
