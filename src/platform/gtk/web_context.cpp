#include "platform/gtk/web_context.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/os.hpp"

namespace qv::shell::gtk {

namespace {

constexpr const char* kExtensionFile = "3vek-webext.so";
constexpr const char* kExtensionFolder = "3vek-webext";

}  // namespace

std::optional<std::filesystem::path> extension_folder(const std::filesystem::path& configured, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<std::filesystem::path> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::filesystem::path ext_dir = configured;
  if (ext_dir.empty()) {
    auto exe = os::executable_path();
    if (!exe) return fail("cannot read the path of the running executable");
    ext_dir = exe->parent_path() / kExtensionFolder;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ext_dir / kExtensionFile, ec)) {
    return fail("the web-process extension is missing: " + (ext_dir / kExtensionFile).string());
  }
  return ext_dir;
}

WebKitWebContext* new_web_context(const std::filesystem::path& extension_dir, const std::filesystem::path& configured) {
  std::filesystem::path data_dir = configured;
  if (data_dir.empty()) {
    if (auto d = os::data_dir()) data_dir = *d / "webview";
  }
  // A data folder that cannot be made (a file in its place, no permission)
  // would make every web process fail to start in its sandbox: the pages then
  // keep their data in memory only, and the user is told why.
  if (!data_dir.empty() && g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) {
    const int why = errno;
    std::fprintf(stderr, "3VEK: the data folder %s cannot be used (%s); cookies and site data are kept only until "
                         "the app ends\n", data_dir.c_str(), g_strerror(why));
    data_dir.clear();
  }
  WebKitWebsiteDataManager* data =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", (data_dir / "cache").c_str(), nullptr);
  if (!data_dir.empty()) {
    // Cookies are kept in memory unless told otherwise; sign-ins should last.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (data_dir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_web_extensions_directory(context, extension_dir.c_str());
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  return context;
}

}  // namespace qv::shell::gtk
