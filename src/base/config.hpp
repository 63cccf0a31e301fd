#pragma once
// The compiled-in application configuration: identity, product origin, start
// page and the generated application context handed to the shell.
#include <array>
#include <string>
#include <string_view>

#include "origins_gen.hpp"

namespace qv::config {

inline constexpr std::string_view kProductName = "3VEK";
// The running version: the build's version setting (QV_VERSION, by default the
// project version), defined in the same generated object that stamps the
// executable with it, so another version is that object and a relink.
extern const std::string_view kVersion;
inline constexpr std::string_view kIdentifier = "kr.quolvat.desktop";
inline constexpr std::string_view kPackageName = "quolvat-desktop";
inline constexpr std::string_view kDescription = "3VEK desktop shell";
inline constexpr std::string_view kAuthors = "3VEK";
inline constexpr std::string_view kDeepLinkScheme = "quolvat";

// The product origin ("https://" + host, no port, no path), from config/origins.txt.
std::string_view product_origin();
// The product host (the origin without its scheme).
std::string_view product_host();
// START_URL: the product origin followed by "/mini".
const std::string& start_url();

// The hosts window "main" trusts beside the product host, from the same table:
// the login provider's host, the hosted backend's domain and the platform
// vendor's sign-in host.
std::string_view login_provider_host();
std::string_view hosted_backend_domain();
std::string_view platform_sign_in_host();

// The two local development origins that may call lookup_carrier and open_update.
inline constexpr std::array<std::string_view, 2> kDevOrigins = {"http://localhost:3000",
                                                               "http://127.0.0.1:3000"};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

// The label of the main window and of its webview.
inline constexpr std::string_view kMainLabel = "main";

// The origins whose pages may call the app's commands: the product origin and
// the two local development origins (serialised origins, compared exactly).
bool is_product_or_dev_origin(std::string_view origin);

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; false when it does not parse.
bool parse_semver(std::string_view text, SemVer& out);


}  // namespace qv::config
