#pragma once
// The direct request executor: one request of a direct lookup, asked for by
// the direct execution script, vetted by the scripts and the recipe's security
// section, sent over HTTPS through the app's one HTTP client (net/) and judged
// by the script. Each request gets a client of its own with the client's fixed
// rules (certificate and host checks on, no proxy, no redirect, no retry, no
// content decoding) and the direct path's policy: https only, a head limit,
// and the head and body rules applied as the response arrives, so nothing past
// the caps is read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "engine/recipe_engine.hpp"
#include "lookup/direct/direct_records.hpp"

namespace qv {

// Time budget of a whole direct lookup, from its start.
inline constexpr std::chrono::seconds DIRECT_LOOKUP_BUDGET{30};
inline constexpr std::uint64_t kDirectResponseCapCeiling = 1'000'000;
inline constexpr std::chrono::seconds kDirectConnectTimeoutCeiling{10};
// The body is read up to the cap plus this many bytes.
inline constexpr std::uint64_t kDirectBodyReadSlack = 4;
// Largest accepted sum over the response's header entries of name + value + 4.
inline constexpr std::uint64_t kDirectHeaderSizeLimit = 65'536;
// How much of a non-2xx body is read (and only counted).
inline constexpr std::uint64_t kDirectErrorBodyPrefix = 1'024;

// What the transport step returns. `text` is `body` decoded as UTF-8 with
// every invalid sequence replaced by U+FFFD and one leading U+FEFF removed.
struct DirectResponse {
  std::string content_type;
  std::string body;
  std::uint16_t status = 0;
  std::string text;
};

using DirectSendResult = std::variant<DirectResponse, LookupErrorCode>;

// Sends one request and applies the host's response rules.
using DirectTransport = std::function<DirectSendResult(const RequestSpec& spec, std::uint64_t cap,
                                                       std::chrono::steady_clock::duration remaining,
                                                       LookupFailureDiagnostics& diagnostics)>;

// What every request of one direct lookup needs. `send` is the transport; the
// lookup always uses send_direct_request.
struct DirectSession {
  engine::RecipeEngine& engine;
  const LookupRequest& request;
  Security security;
  std::chrono::steady_clock::time_point started;
  DirectTransport send;
};

// The browser text, one blank, the product token.
std::string direct_user_agent();

// Decodes `bytes` as UTF-8 (one U+FFFD per maximal invalid subpart) and drops
// one leading U+FEFF.
std::string decode_direct_body(std::string_view bytes);

using DirectExecution = std::variant<EvidenceCapture, LookupErrorCode>;

// Executes one request of the lookup: contract, origin, user-info, budget and
// shape checks, then the transport, then the script's acceptResponse.
DirectExecution execute_direct_request(DirectSession& session, const RequestSpec& spec,
                                       const nlohmann::json& transition, LookupFailureDiagnostics& diagnostics);

// Sends the request over HTTPS with the app's HTTP client. Blocking.
DirectSendResult send_direct_request(const RequestSpec& spec, std::uint64_t cap,
                                     std::chrono::steady_clock::duration remaining,
                                     LookupFailureDiagnostics& diagnostics);

}  // namespace qv
