#pragma once
// The document port's page script and the scripts the host evaluates against
// it: the bridge through which a page hands packets to the host. The site
// flow's carrier windows and the update navigation of window "main" both use
// it, so it stands below both and needs nothing but base.
// The page script is evaluated inside a function that has `nativeConfig`
// in scope ("document": the document id, "context"."requestId": the request id
// that every packet carries); it declares `port` and `documentSend` in that
// scope and defines the port on the window under
// Symbol.for('3vek.native.document.port').
//
// A port built with a key answers drain, reply, reinstall and settle only to a
// caller that passes the same key, so page code that finds the port cannot
// take its packets or answer them. A port built with an empty key answers
// every caller.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::page_bridge {

// The page script with its limit for the UTF-8 bytes of all waiting packets
// and its key filled in.
std::string document_port_page_script(std::uint32_t max_packet_bytes, std::string_view key);

// A fresh random key: 32 lower-case hex digits.
std::string new_port_key();

// The JS string literal of a key, as the page script and the host's scripts
// carry it.
std::string port_key_literal(std::string_view key);

// "window[Symbol.for('3vek.native.document.port')]?.drain(<document>[, <key>]) ?? null":
// its completion value is the drain answer, or null.
std::string document_port_drain_script(std::uint64_t document, std::string_view key);

// Resolves the promise of packet `sequence` with `value_json` (compact JSON).
std::string document_port_reply_script(std::uint64_t document, std::uint64_t sequence, std::string_view value_json,
                                       std::string_view key);

// Answers {ok: false} to every packet that a drain of `document` took and that
// is still unanswered (the host could not read that drain's answer).
std::string document_port_settle_script(std::uint64_t document, std::string_view key);

}  // namespace qv::page_bridge
