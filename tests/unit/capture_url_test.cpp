// The host's copy of the relay's URL sanitiser: the stored document URL is
// sanitised the same way before a capture's URL is compared with it.
#include <gtest/gtest.h>

#include "site_flow/capture_url.hpp"

namespace {

TEST(CaptureUrl, SanitisesAsTheRelayDoes) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"https://www.cma-cgm.com/ebusiness/tracking/search", "https://www.cma-cgm.com/ebusiness/tracking/search"},
      {"https://a.test/c;jsessionid=AB12?x=1&csrf=9#top", "https://a.test/c?x=1#top"},
      {"https://a.test/a;x=1;y=2/b;z/c", "https://a.test/a/b/c"},
      {"https://a.test/p?sessionToken=1", "https://a.test/p"},
      {"https://a.test/p?lang=en&Session%49d=2&q=token", "https://a.test/p?lang=en&q=token"},
      {"https://a.test/p?x+csrf=1&y", "https://a.test/p?y"},
      {"https://a.test/p#access_token=abc&view=list", "https://a.test/p#view=list"},
      {"https://a.test/p?#", "https://a.test/p"},
      {"https://a.test/p?&", "https://a.test/p?&"},
      {"https://a.test/p#a?b", "https://a.test/p#a?b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::site_flow::sanitize_capture_url(c.raw), c.want) << c.raw;
  }
}

TEST(CaptureUrl, SensitiveIdentifiers) {
  EXPECT_TRUE(qv::site_flow::holds_sensitive_identifier("X-CSRF-Token"));
  EXPECT_TRUE(qv::site_flow::holds_sensitive_identifier("__VIEWSTATE"));
  EXPECT_FALSE(qv::site_flow::holds_sensitive_identifier("reference"));
}

}  // namespace
