#include "lookup/direct/direct_request.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/config.hpp"
#include "net/http_client.hpp"
#include "web/ascii.hpp"
#include "web/url.hpp"
#include "web/utf8.hpp"

namespace qv {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool is_2xx(int status) { return status >= 200 && status <= 299; }

long long whole_ms_at_least_one(SteadyClock::duration d) {
  return std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

// The host's rules for one response, applied as its head and body arrive.
struct Judging {
  LookupFailureDiagnostics& diagnostics;
  std::uint64_t cap = 0;
  bool head_seen = false;
  std::optional<LookupErrorCode> verdict{};  // the head broke a rule
  bool prefix_mode = false;                // non-2xx: count at most 1,024 body bytes
  std::uint64_t prefix_bytes = 0;
  bool prefix_done = false;                // the prefix limit was reached
  std::string body{};
  std::string content_type{};
  int status = 0;

  // Answers how much of the body to read: the error prefix, cap + 4, or
  // nothing once a rule is broken.
  std::size_t on_head(const http::ResponseHead& head) {
    head_seen = true;
    status = head.status;
    diagnostics.status = static_cast<std::uint16_t>(status);
    diagnostics.failure_point = "read_response";
    if (!is_2xx(status)) {
      prefix_mode = true;
      return kDirectErrorBodyPrefix;
    }
    const std::vector<std::string> types = head.headers.get_all("content-type");
    if (types.size() > 1) return refuse();
    for (const std::string& e : head.headers.get_all("content-encoding")) {
      if (e.size() != 8 || !web::ascii_iequals(e, "identity")) return refuse();
    }
    if (!types.empty()) {
      for (char ch : types.front()) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return refuse();
      }
      content_type = types.front();
    }
    return static_cast<std::size_t>(cap + kDirectBodyReadSlack);
  }

  bool on_body(std::string_view bytes) {
    if (!prefix_mode) {
      body.append(bytes);
      return true;
    }
    prefix_bytes += bytes.size();  // the client hands at most the 1,024 asked for
    if (prefix_bytes < kDirectErrorBodyPrefix) return true;
    prefix_done = true;
    return false;  // enough read
  }

  std::size_t refuse() {
    verdict = LookupErrorCode::InvalidResponse;
    return 0;
  }

  LookupErrorCode error_prefix_read(bool read_failed) {
    diagnostics.body_prefix_bytes = prefix_bytes;
    diagnostics.body_prefix_read_failed = read_failed;
    return LookupErrorCode::InvalidResponse;
  }
};

bool is_spec_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_forbidden_header(std::string_view name) {
  return web::ascii_iequals(name, "cookie") || web::ascii_iequals(name, "cookie2") ||
         web::ascii_iequals(name, "authorization") || web::ascii_iequals(name, "proxy-authorization");
}

// The script's header fields, each checked again here (the host sends no
// field the rules forbid, whatever the script asked for), then the host's own
// defaults where the script set none. False refuses the request.
bool add_header_fields(const RequestSpec& spec, http::Request& request) {
  if (spec.headers) {
    for (const auto& [name, value] : *spec.headers) {
      if (!is_spec_header_name(name)) return false;
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
      if (is_forbidden_header(name)) return false;
      if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) return false;
      request.headers.insert(name, value);
    }
  }
  request.headers.insert_if_absent("accept-encoding", "identity");
  request.headers.insert_if_absent("user-agent", direct_user_agent());
  return true;
}

// What a request the host admitted may use: the response cap and the time left
// of the lookup's budget.
struct Admitted {
  std::uint64_t cap = 0;
  SteadyClock::duration remaining{};
};

// The host's checks of one request before it is sent: the execution script
// names a capture contract for it, the URL is of an origin the recipe allows
// and carries no user information, time is left of the lookup's budget, and
// the carrier's request shapes allow it.
std::variant<Admitted, LookupErrorCode> admit_direct_request(DirectSession& session, const RequestSpec& spec,
                                                             const json& transition, const json& spec_json) {
  json state = nullptr;
  if (transition.is_object()) {
    auto it = transition.find("state");
    if (it != transition.end()) state = *it;
  }
  auto contract = engine::call_engine_method(session.engine, "QUOLVAT_DIRECT_EXECUTION", "requestContract",
                                             {state, spec_json});
  if (!contract || contract->is_null()) return LookupErrorCode::RequestDenied;

  auto url = web::parse_url(spec.url);
  if (!url) return LookupErrorCode::RequestDenied;
  const std::string origin = url->origin();
  const auto& allowed = session.security.allowed_request_origins;
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) return LookupErrorCode::RequestDenied;
  if (url->has_credentials()) return LookupErrorCode::RequestDenied;

  Admitted admitted;
  admitted.cap = std::min(session.security.max_response_bytes, kDirectResponseCapCeiling);
  admitted.remaining = DIRECT_LOOKUP_BUDGET - (SteadyClock::now() - session.started);
  if (admitted.remaining <= SteadyClock::duration::zero()) return LookupErrorCode::Timeout;

  auto shape = engine::call_engine_method(session.engine, "QUOLVAT_DIRECT_REQUEST_SHAPES",
                                          "assertAllowedDirectRequest",
                                          {json(std::string(session.request.carrier_text())), spec_json});
  if (!shape) return LookupErrorCode::RequestDenied;
  return admitted;
}

// The execution script's verdict on a response: an error word, or the
// evidence it captured from it.
DirectExecution judge_direct_response(DirectSession& session, const json& transition, DirectResponse& response) {
  json judged = json::object();
  judged["status"] = response.status;
  judged["contentType"] = response.content_type;
  judged["byteLength"] = response.text.size();
  judged["text"] = std::move(response.text);
  auto verdict = engine::call_engine_method(session.engine, "QUOLVAT_DIRECT_EXECUTION", "acceptResponse",
                                            {transition, judged});
  if (!verdict) return LookupErrorCode::EngineUnavailable;
  if (verdict->is_object()) {
    auto error = verdict->find("error");
    if (error != verdict->end() && error->is_string()) return direct_error_code(error->get_ref<const std::string&>());
  }
  json capture = nullptr;
  if (verdict->is_object()) {
    auto it = verdict->find("capture");
    if (it != verdict->end()) capture = std::move(*it);
  }
  auto parsed = parse_evidence_capture(capture);
  if (!parsed) return LookupErrorCode::EngineUnavailable;
  return std::move(*parsed);
}

}  // namespace

std::string direct_user_agent() {
  std::string ua(kBrowserUserAgent);
  ua += ' ';
  ua += config::kProductName;
  ua += "-Desktop/";
  ua += config::kVersion;
  return ua;
}

std::string decode_direct_body(std::string_view bytes) {
  std::string text = web::utf8_decode_lossy(bytes);
  if (text.compare(0, kUtf8Bom.size(), kUtf8Bom) == 0) text.erase(0, kUtf8Bom.size());
  return text;
}

DirectSendResult send_direct_request(const RequestSpec& spec, std::uint64_t cap, SteadyClock::duration remaining,
                                     LookupFailureDiagnostics& diagnostics) {
  // A client of the app's one HTTP client for this one request, its timeouts
  // taken from the lookup's remaining budget.
  const auto t0 = SteadyClock::now();
  http::ClientOptions options;
  options.connect_timeout =
      std::chrono::milliseconds(whole_ms_at_least_one(std::min<SteadyClock::duration>(remaining, kDirectConnectTimeoutCeiling)));
  options.timeout = std::chrono::milliseconds(whole_ms_at_least_one(remaining));
  auto client = http::Client::build(options);
  if (!client) return LookupErrorCode::TransportUnavailable;

  // Making the client counts against the budget.
  const auto remaining_after_client = remaining - (SteadyClock::now() - t0);
  if (remaining_after_client <= SteadyClock::duration::zero()) return LookupErrorCode::Timeout;

  // Only https without user information is sent; the client gets the URL's
  // serialisation.
  auto url = web::parse_url(spec.url);
  if (!url || url->scheme() != "https" || url->has_credentials()) return LookupErrorCode::RequestDenied;

  http::Request request;
  if (!add_header_fields(spec, request)) return LookupErrorCode::RequestDenied;

  // The direct path's policy: https only, a bounded head, and the response
  // judged by the host's rules as its head and body arrive.
  request.method = spec.method == RequestMethod::Post ? "POST" : "GET";
  request.url = std::string(url->href());
  // A POST always carries a body, an empty one when the request has none.
  if (spec.body || spec.method == RequestMethod::Post) request.body = spec.body.value_or(std::string());
  request.timeout = std::chrono::milliseconds(whole_ms_at_least_one(remaining_after_client));
  request.https_only = true;
  request.max_head_bytes = kDirectHeaderSizeLimit;
  Judging judging{.diagnostics = diagnostics, .cap = cap};
  request.on_head = [&judging](const http::ResponseHead& head) { return judging.on_head(head); };
  request.on_body = [&judging](std::string_view bytes) { return judging.on_body(bytes); };

  const http::Result result = client->send(request);
  if (!result.ok()) {
    const http::Error& e = *result.error;
    if (e.kind == http::ErrorKind::HeadTooLarge) {
      // Nothing more of this response is read.
      diagnostics.status = static_cast<std::uint16_t>(e.status);
      diagnostics.failure_point = "read_response";
      if (!is_2xx(e.status)) judging.error_prefix_read(false);
      return LookupErrorCode::InvalidResponse;
    }
    if (e.kind == http::ErrorKind::InvalidRequest) return LookupErrorCode::RequestDenied;
    if (judging.head_seen) {
      // A status outside 2xx, whose body prefix read ended early or failed.
      if (judging.prefix_mode) return judging.error_prefix_read(!judging.prefix_done);
      if (judging.verdict) return *judging.verdict;
    }
    return e.is_timeout() ? LookupErrorCode::Timeout : LookupErrorCode::TransportFailed;
  }
  if (judging.prefix_mode) return judging.error_prefix_read(false);
  if (judging.verdict) return *judging.verdict;
  // The decoded text must stay within the cap too.
  std::string text = decode_direct_body(judging.body);
  if (text.size() > cap) return LookupErrorCode::ResponseTooLarge;
  return DirectResponse{std::move(judging.content_type), std::move(judging.body),
                        static_cast<std::uint16_t>(judging.status), std::move(text)};
}

DirectExecution execute_direct_request(DirectSession& session, const RequestSpec& spec, const json& transition,
                                       LookupFailureDiagnostics& diagnostics) {
  // A new request: the diagnostics speak of this one only.
  diagnostics.stage = "acquisition";
  diagnostics.failure_point = "request_contract";
  diagnostics.status.reset();
  diagnostics.byte_length.reset();
  diagnostics.body_prefix_bytes.reset();
  diagnostics.body_prefix_read_failed.reset();

  const json spec_json = request_spec_to_json(spec);
  auto admitted = admit_direct_request(session, spec, transition, spec_json);
  if (auto* code = std::get_if<LookupErrorCode>(&admitted)) return *code;
  const auto [cap, remaining] = std::get<Admitted>(admitted);

  diagnostics.failure_point = "transport";
  DirectSendResult sent = session.send ? session.send(spec, cap, remaining, diagnostics)
                                       : send_direct_request(spec, cap, remaining, diagnostics);
  if (auto* code = std::get_if<LookupErrorCode>(&sent)) return *code;
  auto& response = std::get<DirectResponse>(sent);

  diagnostics.status = response.status;
  diagnostics.byte_length = response.body.size();
  diagnostics.failure_point = "accept_response";
  return judge_direct_response(session, transition, response);
}

}  // namespace qv
