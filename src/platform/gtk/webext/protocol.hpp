#pragma once
// Messages between the UI process and the web-process extension.
#include <cstdint>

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
// navigation it asks the UI, over a Unix socket whose path the UI hands to the
// extension as its initialization data (a string), whether the navigation may
// go ahead. One question at a time per connection: a GateQuestion followed by
// `url_bytes` bytes of URL; the answer is one byte, kGateAllow or kGateRefuse.
enum class GateKind : std::uint32_t {
  TopDocument = 1,  // the request says it loads a top-level document
  PlainHttp = 2,    // an http request without fetch metadata: a navigation of
                    // unknown frame, or a subresource
};
struct GateQuestion {
  std::uint64_t page_id;
  std::uint32_t kind;
  std::uint32_t url_bytes;
};
inline constexpr std::uint32_t kGateMaxUrlBytes = 8u << 20;
// Where the request of a refused navigation is sent instead: a scheme nobody
// serves, so the load fails without touching the network and the frame keeps
// its page.
inline constexpr const char* kGateRefusedUri = "quolvat-refused://navigation/";
inline constexpr char kGateAllow = 'y';
inline constexpr char kGateRefuse = 'n';
// How long a web process waits for the UI's answer before it refuses.
inline constexpr int kGateAnswerWaitSeconds = 5;

}  // namespace qv::webext
