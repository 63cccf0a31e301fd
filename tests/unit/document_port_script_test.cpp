// The document port's script texts: the page script with its slots filled in,
// and the host's drain, reply and settle calls with and without a key.
#include "page_bridge/document_port_script.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace qv::page_bridge;

TEST(DocumentPortScript, PageScriptCarriesLimitAndKey) {
  std::string keyed = document_port_page_script(1010000, "ab12");
  EXPECT_NE(keyed.find("const portMaxBytes = 1010000;\n"), std::string::npos);
  EXPECT_NE(keyed.find("let hostKey = \"ab12\";\n"), std::string::npos);
  EXPECT_EQ(keyed.find('@'), std::string::npos);
  std::string open = document_port_page_script(4096, "");
  EXPECT_NE(open.find("const portMaxBytes = 4096;\n"), std::string::npos);
  EXPECT_NE(open.find("let hostKey = \"\";\n"), std::string::npos);
}

TEST(DocumentPortScript, HostCalls) {
  EXPECT_EQ(document_port_drain_script(7, ""), "window[Symbol.for('3vek.native.document.port')]?.drain(7) ?? null");
  EXPECT_EQ(document_port_drain_script(18446744073709551615ull, "k1"),
            "window[Symbol.for('3vek.native.document.port')]?.drain(18446744073709551615, \"k1\") ?? null");
  EXPECT_EQ(document_port_reply_script(3, 1, R"({"ok":true})", ""),
            "window[Symbol.for('3vek.native.document.port')]?.reply(3, 1, {\"ok\":true})");
  EXPECT_EQ(document_port_reply_script(3, 9, R"({"ok":false})", "k1"),
            "window[Symbol.for('3vek.native.document.port')]?.reply(3, 9, {\"ok\":false}, \"k1\")");
  EXPECT_EQ(document_port_settle_script(4, "k1"), "window[Symbol.for('3vek.native.document.port')]?.settle(4, \"k1\")");
  // A key is only ever quoted text, whatever it holds.
  EXPECT_EQ(port_key_literal("a\"b\\\u2028"), "\"a\\\"b\\\\\\u2028\"");
}

TEST(DocumentPortScript, FreshKeys) {
  std::set<std::string> keys;
  for (int i = 0; i < 64; ++i) {
    std::string k = new_port_key();
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 64u);
}
