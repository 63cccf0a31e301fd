// The update page: its URL forms, the URL comparisons of the update flow, the
// scheme handler and the generation counter.
#include "update/update_page.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "update/update_page.hpp"

namespace qv {
namespace {

// Only the exact texts count. A missing trailing slash, an empty query or fragment, a path, a
// different case in the scheme or host, another scheme and the empty string all fail, so no case
// folding or fragment stripping is applied.
TEST(UpdatePageUrl, OnlyTheTwoExactTexts) {
  EXPECT_EQ(update_page_url(), "quolvat-update://localhost/");
  EXPECT_TRUE(is_update_page_url("quolvat-update://localhost/"));
  EXPECT_TRUE(is_update_page_url("http://quolvat-update.localhost/"));
  for (const char* no : {"http://quolvat-update.localhost", "http://quolvat-update.localhost/#", "http://quolvat-update.localhost/#x",
                         "http://quolvat-update.localhost/?", "http://quolvat-update.localhost/index.html",
                         "HTTP://quolvat-update.localhost/", "http://QUOLVAT-UPDATE.localhost/",
                         "quolvat-update://localhost", "quolvat-update://localhost/x", "https://quolvat-update.localhost/",
                         "quolvat-offline://localhost/", ""}) {
    EXPECT_FALSE(is_update_page_url(no)) << no;
  }
  // The offline page follows the same rule with its own two forms.
  EXPECT_TRUE(is_offline_page_url("quolvat-offline://localhost/"));
  EXPECT_TRUE(is_offline_page_url("http://quolvat-offline.localhost/"));
  EXPECT_FALSE(is_offline_page_url("quolvat-offline://localhost/#x"));
  EXPECT_FALSE(is_offline_page_url("http://quolvat-offline.localhost"));
}

// URLs are compared after serialising, with the fragment dropped. A different host case or the
// default port 443 still match, while a different query, an empty '?' or an extra '/' do not. The
// custom-scheme and http forms of the offline page count as one URL, and text that does not parse
// never matches, not even itself.
TEST(UpdateFlowUrls, SameUrlWithoutFragment) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://app.quolvat.kr/mini", "https://app.quolvat.kr/mini", true},
      {"https://app.quolvat.kr/mini", "https://app.quolvat.kr/mini#top", true},
      {"https://app.quolvat.kr/mini#a", "https://app.quolvat.kr/mini#b", true},
      {"https://app.quolvat.kr/mini", "https://APP.quolvat.kr:443/mini", true},  // same after serialising
      {"https://app.quolvat.kr/mini?q=1", "https://app.quolvat.kr/mini?q=2", false},
      {"https://app.quolvat.kr/mini", "https://app.quolvat.kr/mini?", false},
      {"https://app.quolvat.kr/mini", "https://app.quolvat.kr/mini/", false},
      {"quolvat-offline://localhost/", "http://quolvat-offline.localhost/", true},
      {"quolvat-offline://localhost/", "quolvat-offline://localhost/#x", true},
      // The two offline forms match once their fragments are removed.
      {"quolvat-offline://localhost/", "http://quolvat-offline.localhost/#x", true},
      {"http://quolvat-offline.localhost/#a", "quolvat-offline://localhost/#b", true},
      {"quolvat-offline://localhost/", "http://quolvat-offline.localhost/x", false},
      {"quolvat-update://localhost/a", "quolvat-update://localhost/a#b", true},
      {"not a url", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_url_without_fragment(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// Origins compare by scheme, host and port, with 443 counting the same as no port for https, so a
// subdomain, another port or another scheme differs. A first URL on the offline page matches
// either offline form. Opaque origins, such as about:blank or the update scheme, never match, and
// an empty first URL fails.
TEST(UpdateFlowUrls, SameOriginOrOffline) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"https://app.quolvat.kr/mini", "https://app.quolvat.kr/other?x", true},
      {"https://app.quolvat.kr/mini", "https://app.quolvat.kr:443/", true},
      {"https://app.quolvat.kr/mini", "https://app.quolvat.kr:444/", false},
      {"https://app.quolvat.kr/mini", "http://app.quolvat.kr/mini", false},
      {"https://app.quolvat.kr/mini", "https://x.app.quolvat.kr/mini", false},
      {"quolvat-offline://localhost/", "http://quolvat-offline.localhost/", true},
      {"quolvat-offline://localhost/", "https://app.quolvat.kr/", false},
      // Only the first URL decides whether the offline rule applies.
      {"http://quolvat-offline.localhost/", "quolvat-offline://localhost/", true},
      {"http://quolvat-offline.localhost/x", "http://quolvat-offline.localhost/", true},
      // Opaque origins match nothing, not even themselves.
      {"quolvat-update://localhost/", "quolvat-update://localhost/", false},
      {"about:blank", "about:blank", false},
      {"", "https://app.quolvat.kr/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin_or_offline(c.first, c.second), c.same) << c.first << " vs " << c.second;
  }
}

// Every request, whatever its URL or method, gets the same 200 page with exactly one header, the
// Content-Security-Policy. The first body is kept so the others can be compared with it.
TEST(ServeUpdatePage, SamePageForEveryRequest) {
  shell::SchemeResponse first;
  bool have_first = false;
  for (auto [url, method] : {std::pair{"quolvat-update://localhost/", "GET"},
                             std::pair{"quolvat-update://localhost/other/path?x=1#f", "POST"},
                             std::pair{"http://quolvat-update.localhost/favicon.ico", "HEAD"}}) {
    shell::SchemeRequest request;
    request.scheme = "quolvat-update";
    request.url = url;
    request.method = method;
    shell::SchemeResponse r = serve_update_page(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(r.headers[0].second,
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src ipc: "
              "http://ipc.localhost; frame-ancestors 'none'");
    // The length pins the policy text, so even an added space fails.
    EXPECT_EQ(r.headers[0].second.size(), 136u);
    if (!have_first) {
      first = r;
      have_first = true;
    }
    EXPECT_EQ(r.body, first.body);
  }
  const std::string& body = first.body;
  // CR LF line ends throughout.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(body[i - 1], '\r') << "bare LF at " << i;
    }
    if (body[i] == '\r') {
      ASSERT_LT(i + 1, body.size());
      EXPECT_EQ(body[i + 1], '\n') << "bare CR at " << i;
    }
  }
  // The ids and command names that the page script relies on must be present in the served body.
  for (const char* needle : {"<html lang=\"en\">", "<title>Checking version</title>", "id=\"status\"", "role=\"status\"",
                             "id=\"versions\"", "id=\"current-label\"", "id=\"latest-label\"", "id=\"failure\"",
                             "id=\"communication\"", "id=\"update\"", "id=\"manual\"", "read_update", "start_update",
                             "download_update_manually", "width=device-width"}) {
    EXPECT_NE(body.find(needle), std::string::npos) << needle;
  }
  // The page never advertises the native global.
  EXPECT_EQ(body.find("__QUOLVAT_NATIVE__"), std::string::npos);
}

TEST(UpdateGeneration, NumbersAreUniqueAcrossThreads) {
  auto update = make_update_context({});  // its fresh state took number 1
  // Each of the four threads takes 1000 numbers into its own vector, so the vectors need no lock.
  std::vector<std::vector<std::uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& t : taken) {
    threads.emplace_back([&t, update] {
      for (int i = 0; i < 1000; ++i) t.push_back(update->take_generation());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& t : taken) all.insert(t.begin(), t.end());
  // 4000 distinct numbers lying between 2 and 4001 fill that range exactly, so no number is
  // skipped or handed out twice.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), 4001u);
}

// A fresh state: checking, nothing started, found or failed, nothing pending.
void expect_fresh(const UpdateState& s, const std::string& return_to, std::uint64_t generation) {
  EXPECT_EQ(s.phase, UpdatePhase::Checking);
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.latest);
  EXPECT_FALSE(s.failure);
  EXPECT_FALSE(s.pending_navigation);
  EXPECT_EQ(s.return_to, return_to);
  EXPECT_EQ(s.generation, generation);
}

TEST(UpdateState, FreshStateIsCheckingWithANewGeneration) {
  // The third argument becomes return_to, and the first state of each context takes generation 1.
  auto a = make_update_context({}, {}, "https://app.quolvat.kr/mini");
  expect_fresh(a->state, "https://app.quolvat.kr/mini", 1u);

  // Starting again forgets everything of the earlier state.
  const std::uint64_t first = a->state.generation;
  // Every field is moved away from its fresh value so that the reset is visible.
  a->state.phase = UpdatePhase::Failed;
  a->state.started = true;
  a->state.latest = Release{};
  a->state.failure = update_error::kHashMismatch;
  a->state.pending_navigation = PendingNavigation{};
  // start_update_state resets the state to fresh with the new return_to and takes the next number,
  // first + 1; take_generation then continues at first + 2.
  start_update_state(*a, "x");
  expect_fresh(a->state, "x", first + 1);
  EXPECT_EQ(a->take_generation(), first + 2);

  // Each context counts on its own.
  auto b = make_update_context({}, {}, "y");
  // b's state starts at 1 while a goes on to first + 3, which shows that each context keeps its
  // own counter.
  EXPECT_EQ(b->state.generation, 1u);
  EXPECT_EQ(a->take_generation(), first + 3);
}

}  // namespace
}  // namespace qv
