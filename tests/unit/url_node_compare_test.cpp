// Our URL parser against Node's built-in URL on the benchmark corpus, href by
// href. Node is run as a child process when it is on PATH; without it the
// test is skipped.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "support/url_corpus.hpp"
#include "web/url.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Inputs where Node's parser departs from the URL standard, with the reason.
// A difference not listed here fails the test.
struct KnownDifference {
  std::string_view input;
  std::string_view reason;
};
// None in the corpus today: Node 20's parser agrees with ours on every input.
// Add an entry only with the standard's reading of the input.
constexpr std::array<KnownDifference, 0> kKnownDifferences{};

bool known(std::string_view input) {
  for (const auto& k : kKnownDifferences)
    if (k.input == input) return true;
  return false;
}

TEST(UrlAgainstNode, SameHrefForEveryCorpusUrl) {
  const auto rows = testing::load_url_corpus(QV_URL_CORPUS);
  ASSERT_EQ(rows.size(), 100000u);
  const auto node = testing::find_node();
  if (!node) GTEST_SKIP() << "node is not on PATH: the comparison with Node's URL is skipped";
  const auto out = testing::run_node(*node, QV_URL_NODE_SCRIPT, "hrefs", QV_URL_CORPUS);
  ASSERT_TRUE(out) << "node failed";
  std::istringstream lines(*out);
  std::string line;
  std::size_t i = 0, differences = 0, failures = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, rows.size());
    const auto& row = rows[i++];
    const json theirs = json::parse(line);
    const auto ours = row.base ? web::parse_url(row.input, std::string_view(*row.base)) : web::parse_url(row.input);
    const json mine = ours ? json(std::string(ours->href())) : json(nullptr);
    if (!ours) ++failures;
    if (mine != theirs && !known(row.input)) {
      if (++differences <= 10) {
        ADD_FAILURE() << "input " << json(row.input).dump() << " base " << (row.base ? *row.base : "none")
                      << "\n  ours " << mine.dump() << "\n  node " << theirs.dump();
      }
    }
  }
  EXPECT_EQ(i, rows.size());
  EXPECT_EQ(differences, 0u);
  // The corpus holds inputs that fail in both (bad IPv6 zones, disallowed
  // code points), not only ones that parse.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace qv
