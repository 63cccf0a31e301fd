#pragma once
// Messages between the UI process and the web-process extension.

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

}  // namespace qv::webext
