/*
 * Checks the build configuration: the product origin must be a bare HTTPS origin with the start
 * URL under it, each trusted host must parse back as the exact hostname of an HTTPS URL, the
 * generated context must carry the expected identity fields, and semantic-version parsing must
 * accept or reject a fixed set of strings.
 */
#include "base/config.hpp"
#include "app/app_context.hpp"

#include <gtest/gtest.h>

#include "web/url.hpp"

namespace qv::config {
namespace {

TEST(ConfigTest, ProductOriginIsABareHttpsOrigin) {
  auto url = web::parse_url(product_origin());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->protocol(), "https:");
  // An empty port means either no port was written or the scheme's default was, so the origin
  // carries no explicit port.
  EXPECT_EQ(url->port(), "");
  // Round-tripping through the URL parser proves the origin has no path, query or trailing slash.
  EXPECT_EQ(url->origin(), product_origin());
  EXPECT_EQ(std::string("https://") + std::string(product_host()), product_origin());
  EXPECT_EQ(start_url(), std::string(product_origin()) + "/mini");
}

TEST(ConfigTest, TrustedHostsAreBareHostNamesOfTheOriginsTable) {
  EXPECT_EQ(login_provider_host(), "accounts.google.com");
  EXPECT_EQ(hosted_backend_domain(), "supabase.co");
  EXPECT_EQ(platform_sign_in_host(), "login.microsoftonline.com");
  for (std::string_view host : {login_provider_host(), hosted_backend_domain(), platform_sign_in_host()}) {
    auto url = web::parse_url(std::string("https://") + std::string(host) + "/");
    ASSERT_TRUE(url) << host;
    // A host with a scheme, path or port fused into it would parse to a different hostname and
    // fail this check.
    EXPECT_EQ(url->hostname(), host);
  }
}

TEST(ConfigTest, GeneratedContextHoldsTheIdentity) {
  GeneratedContext c = build_generated_context();
  EXPECT_EQ(c.product_name, "3VEK");
  EXPECT_EQ(c.version, "0.2.38");
  EXPECT_EQ(c.identifier, "kr.quolvat.desktop");
  EXPECT_EQ(c.start_url, start_url());
  EXPECT_EQ(c.package_version.major, 0u);
  EXPECT_EQ(c.package_version.minor, 2u);
  EXPECT_EQ(c.package_version.patch, 38u);
  EXPECT_TRUE(c.package_version.pre.empty());
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  // The plugin configuration is compared as exact text, so its key order and spacing are part of
  // the contract.
  EXPECT_EQ(c.plugin_config_json, R"({"deep-link":{"mobile":[{"appLink":false,"scheme":["quolvat"]}]}})");
}

TEST(ConfigTest, SemverParsing) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.2.38", true},   {"1.0.0-rc.1+b5", true}, {"01.2.3", false}, {"1.2", false},
               {"1.2.3.4", false}, {"1.2.x", false},        {"1.2.3-", false}, {"", false}};
  for (const auto& c : cases) {
    SemVer v;
    // Only the success flag is checked; the SemVer it fills is not inspected for the rejected
    // inputs.
    EXPECT_EQ(parse_semver(c.text, v), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace qv::config
