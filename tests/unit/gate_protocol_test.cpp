// The navigation gate's questions: what a web process may ask and what the UI
// reads from a page's channel (the UI drops a channel on anything else).
#include "platform/gtk/webext/protocol.hpp"

#include <gtest/gtest.h>

namespace qv::webext {
namespace {

TEST(GateProtocol, QuestionsUpToTheLimitGoThroughWhole) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{kGateMaxUrlBytes}}) {
    const std::string url(size, 'u');
    auto packet = gate_question_packet(7, GateKind::PlainHttp, url);
    ASSERT_TRUE(packet) << size;
    auto read = read_gate_question(*packet);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(read->serial, 7u);
    EXPECT_EQ(read->kind, GateKind::PlainHttp);
    EXPECT_EQ(read->url, url);
  }
  EXPECT_FALSE(gate_question_packet(1, GateKind::TopDocument, std::string(kGateMaxUrlBytes + 1, 'u')));
}

TEST(GateProtocol, TheUiReadsNothingButOneWholeQuestion) {
  const std::string good = *gate_question_packet(3, GateKind::TopDocument, "https://example.org/");
  auto with_header = [&](std::uint32_t kind, std::uint32_t url_bytes, std::string_view tail) {
    GateQuestion q{3, kind, url_bytes};
    return std::string(reinterpret_cast<const char*>(&q), sizeof(q)) + std::string(tail);
  };
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"a header cut short", good.substr(0, sizeof(GateQuestion) - 1)},
      {"a URL cut short", good.substr(0, good.size() - 1)},
      {"bytes after the URL", good + "x"},
      {"a length past the limit", with_header(1, kGateMaxUrlBytes + 1, std::string(kGateMaxUrlBytes + 1, 'u'))},
      {"an unknown kind", with_header(9, 1, "u")},
  };
  for (const auto& [what, packet] : bad) EXPECT_FALSE(read_gate_question(packet)) << what;
  // The UI's read buffer holds the largest question and shows a longer packet as longer.
  EXPECT_EQ(kGateReadBytes, gate_question_packet(1, GateKind::TopDocument, std::string(kGateMaxUrlBytes, 'u'))->size() + 1);
}

}  // namespace
}  // namespace qv::webext
