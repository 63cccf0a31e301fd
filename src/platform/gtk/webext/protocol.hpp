#pragma once
// Messages between the UI process and the web-process extension.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qv::webext {

// Web process -> UI: a page command. Parameters "(sssb)": command, args as JSON
// text, URL of the calling frame, whether that frame is the top frame.
// Reply: kReply.
inline constexpr const char* kInvoke = "3vek.invoke";
// UI -> web process: evaluate a script in the top frame's main world.
// Parameters "(s)": the script. Reply: kReply with the JSON text of the
// completion value (ok false when it threw or has no JSON form).
inline constexpr const char* kEvaluate = "3vek.evaluate";
// Parameters "(bs)": settled ok (resolved) or not (rejected), JSON text.
inline constexpr const char* kReply = "3vek.reply";

inline constexpr const char* kInvokeSignature = "(sssb)";
inline constexpr const char* kEvaluateSignature = "(s)";
inline constexpr const char* kReplySignature = "(bs)";

// The navigation gate: before a web process sends the request of a top-frame
// navigation it asks the UI whether the navigation may go ahead. Each page has
// a channel of its own: a SOCK_SEQPACKET socket pair whose one end the page
// sends to its own webview in a kGateOpen message (parameters "(h)", the
// descriptor at that index of the message's descriptor list). The UI binds the
// channel to the webview that received it, so a page can only ask about
// itself, and reads it without ever blocking. One question is one packet: a
// GateQuestion followed by `url_bytes` bytes of URL; one answer is one packet,
// a GateAnswer with the question's serial.
inline constexpr const char* kGateOpen = "3vek.gate";
inline constexpr const char* kGateOpenSignature = "(h)";
enum class GateKind : std::uint32_t {
  TopDocument = 1,  // the request says it loads a top-level document
  PlainHttp = 2,    // an http request without fetch metadata: a navigation of
                    // unknown frame, or a subresource
};
struct GateQuestion {
  std::uint64_t serial;
  std::uint32_t kind;
  std::uint32_t url_bytes;
};
struct GateAnswer {
  std::uint64_t serial;
  std::uint8_t verdict;  // kGateAllow or kGateRefuse
  std::uint8_t unused[7];
};
// The longest URL a question may carry; a longer one is refused unasked.
inline constexpr std::uint32_t kGateMaxUrlBytes = 16u << 10;

// The packet of one question; nullopt when the URL is past the limit (the
// question is then never asked).
inline std::optional<std::string> gate_question_packet(std::uint64_t serial, GateKind kind, std::string_view url) {
  if (url.size() > kGateMaxUrlBytes) return std::nullopt;
  const GateQuestion q{serial, static_cast<std::uint32_t>(kind), static_cast<std::uint32_t>(url.size())};
  std::string packet(reinterpret_cast<const char*>(&q), sizeof(q));
  packet.append(url);
  return packet;
}

struct ReceivedQuestion {
  std::uint64_t serial = 0;
  GateKind kind = GateKind::TopDocument;
  std::string url;
};
// Reads one received packet: exactly a question and its URL, within the limit.
inline std::optional<ReceivedQuestion> read_gate_question(std::string_view packet) {
  GateQuestion q{};
  if (packet.size() < sizeof(q)) return std::nullopt;
  std::memcpy(&q, packet.data(), sizeof(q));
  if (q.url_bytes > kGateMaxUrlBytes || packet.size() != sizeof(q) + q.url_bytes) return std::nullopt;
  if (q.kind != static_cast<std::uint32_t>(GateKind::TopDocument) &&
      q.kind != static_cast<std::uint32_t>(GateKind::PlainHttp)) {
    return std::nullopt;
  }
  return ReceivedQuestion{q.serial, static_cast<GateKind>(q.kind), std::string(packet.substr(sizeof(q)))};
}
// Room for the largest question and one byte more, so that a longer packet
// shows as longer.
inline constexpr std::size_t kGateReadBytes = sizeof(GateQuestion) + kGateMaxUrlBytes + 1;

// Where the request of a refused navigation is sent instead: a scheme nobody
// serves, so the load fails without touching the network and the frame keeps
// its page.
inline constexpr const char* kGateRefusedUri = "quolvat-refused://navigation/";
inline constexpr std::uint8_t kGateAllow = 'y';
inline constexpr std::uint8_t kGateRefuse = 'n';
// How long a web process waits for the UI's answer before it refuses.
inline constexpr int kGateAnswerWaitSeconds = 5;

}  // namespace qv::webext
