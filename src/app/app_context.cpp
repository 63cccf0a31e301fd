#include "app/app_context.hpp"

#include "base/fatal.hpp"
#include "web/url.hpp"

namespace qv::config {

GeneratedContext build_generated_context() {
  GeneratedContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  auto parsed = web::parse_url(start_url());
  if (!parsed) fatal("the compiled-in start location does not parse as a URL");
  c.start_url = std::string(parsed->href());
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.plugin_config_json = R"({"deep-link":{"mobile":[{"appLink":false,"scheme":["quolvat"]}]}})";
  if (!parse_semver(kVersion, c.package_version)) fatal("the compiled-in package version does not parse");
  c.package_name = std::string(kPackageName);
  c.package_description = std::string(kDescription);
  c.package_authors = std::string(kAuthors);
  return c;
}

}  // namespace qv::config
