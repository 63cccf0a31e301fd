#include "lookup/direct/direct_request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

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

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int parse_status_line(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  LookupFailureDiagnostics* diagnostics = nullptr;
  std::uint64_t cap = 0;

  // The header block being read (reset at every status line).
  int status = 0;
  std::uint64_t header_total = 0;
  std::vector<std::string> content_types;
  std::vector<std::string> content_encodings;
  enum class Last { None, ContentType, ContentEncoding, Other } last = Last::None;

  bool head_complete = false;
  // Our own stop: the response was judged before its end.
  std::optional<LookupErrorCode> verdict;
  bool prefix_mode = false;      // non-2xx: count at most 1,024 body bytes
  std::uint64_t prefix_bytes = 0;
  bool prefix_done = false;      // the prefix limit was reached
  std::string body;
  bool body_capped = false;      // cap + 4 bytes were kept, the rest left unread
  std::string content_type;

  // Judges the completed head of the final response.
  void judge_head() {
    head_complete = true;
    diagnostics->status = static_cast<std::uint16_t>(status);
    diagnostics->failure_point = "read_response";
    if (!is_2xx(status)) {
      prefix_mode = true;
      return;
    }
    if (header_total > kDirectHeaderSizeLimit || content_types.size() > 1) {
      verdict = LookupErrorCode::InvalidResponse;
      return;
    }
    for (const auto& e : content_encodings) {
      if (e.size() != 8 || !web::ascii_iequals(e, "identity")) {
        verdict = LookupErrorCode::InvalidResponse;
        return;
      }
    }
    if (!content_types.empty()) {
      for (char ch : content_types.front()) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) {
          verdict = LookupErrorCode::InvalidResponse;
          return;
        }
      }
      content_type = content_types.front();
    }
  }
};

size_t on_header(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  if (t->head_complete) return n;  // trailers
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->status = parse_status_line(trim_ows(line));
    t->header_total = 0;
    t->content_types.clear();
    t->content_encodings.clear();
    t->last = Transfer::Last::None;
    return n;
  }
  std::string_view trimmed = trim_ows(line);
  if (trimmed.empty() && (line.empty() || line.front() == '\r' || line.front() == '\n')) {
    // The end of a header block; an informational (1xx) block is followed by another.
    if (t->status >= 200 || t->status < 100) {
      t->judge_head();
      if (t->verdict) return 0;
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the text continues the previous field's value.
    t->header_total += trimmed.size() + 1;
    if (t->last == Transfer::Last::ContentType && !t->content_types.empty()) {
      t->content_types.back().append(" ").append(trimmed);
    } else if (t->last == Transfer::Last::ContentEncoding && !t->content_encodings.empty()) {
      t->content_encodings.back().append(" ").append(trimmed);
    }
  } else {
    auto colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? trim_ows(line) : line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : trim_ows(line.substr(colon + 1));
    t->header_total += name.size() + value.size() + 4;
    t->last = Transfer::Last::Other;
    if (web::ascii_iequals(name, "content-type")) {
      t->content_types.emplace_back(value);
      t->last = Transfer::Last::ContentType;
    } else if (web::ascii_iequals(name, "content-encoding")) {
      t->content_encodings.emplace_back(value);
      t->last = Transfer::Last::ContentEncoding;
    }
  }
  if (t->header_total > kDirectHeaderSizeLimit) {
    // Too large already: nothing more of this response is read.
    t->head_complete = true;
    t->diagnostics->status = static_cast<std::uint16_t>(t->status);
    t->diagnostics->failure_point = "read_response";
    if (!is_2xx(t->status)) {
      t->diagnostics->body_prefix_bytes = 0;
      t->diagnostics->body_prefix_read_failed = false;
    }
    t->verdict = LookupErrorCode::InvalidResponse;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (t->verdict) return 0;
  if (t->prefix_mode) {
    const std::uint64_t room = kDirectErrorBodyPrefix - t->prefix_bytes;
    const std::uint64_t take = std::min<std::uint64_t>(n, room);
    t->prefix_bytes += take;
    if (t->prefix_bytes >= kDirectErrorBodyPrefix) {
      t->prefix_done = true;
      return 0;
    }
    return n;
  }
  const std::uint64_t limit = t->cap + kDirectBodyReadSlack;
  const std::uint64_t room = limit - t->body.size();
  const std::uint64_t take = std::min<std::uint64_t>(n, room);
  t->body.append(data, static_cast<size_t>(take));
  if (take < n) {
    // Past cap + 4: the rest is never read.
    t->body_capped = true;
    return 0;
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

long whole_ms_at_least_one(SteadyClock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<long long>(1, ms));
}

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
  // 1. A fresh handle for this one request.
  const auto t0 = SteadyClock::now();
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return LookupErrorCode::TransportUnavailable;
  CURL* c = handle.get();

  // 2. The time left once the handle exists.
  const auto remaining2 = remaining - (SteadyClock::now() - t0);
  if (remaining2 <= SteadyClock::duration::zero()) return LookupErrorCode::Timeout;

  // 3. The URL: https, no user information; libcurl gets its serialisation.
  auto url = web::parse_url(spec.url);
  if (!url || url->scheme() != "https" || url->has_credentials()) return LookupErrorCode::RequestDenied;

  // 4-5. Header fields.
  http::HeaderMap headers;
  if (spec.headers) {
    for (const auto& [name, value] : *spec.headers) {
      if (!is_spec_header_name(name)) return LookupErrorCode::RequestDenied;
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return LookupErrorCode::RequestDenied;
      }
      if (is_forbidden_header(name)) return LookupErrorCode::RequestDenied;
      if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) {
        return LookupErrorCode::RequestDenied;
      }
      headers.insert(name, value);
    }
  }
  headers.insert_if_absent("accept-encoding", "identity");
  headers.insert_if_absent("user-agent", direct_user_agent());

  // 6. The request.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool built = true;
  for (const auto& [name, value] : headers.entries()) {
    // "Name;" is libcurl's way to send a field with an empty value.
    built = built && add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No Content-Type or Expect of libcurl's own.
  if (!headers.contains("Content-Type")) built = built && add("Content-Type:");
  if (!headers.contains("Expect")) built = built && add("Expect:");
  if (!built) return LookupErrorCode::RequestDenied;

  const std::string target(url->href());
  Transfer t;
  t.diagnostics = &diagnostics;
  t.cap = cap;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(c, option, value) == CURLE_OK; };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, target.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy, whatever the environment says.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      whole_ms_at_least_one(std::min<SteadyClock::duration>(remaining, kDirectConnectTimeoutCeiling)));
  set(CURLOPT_TIMEOUT_MS, whole_ms_at_least_one(remaining2));
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  if (spec.method == RequestMethod::Post) {
    set(CURLOPT_POST, 1L);
    // Never a null pointer: libcurl would then read the body from stdin.
    static const char kNoBody[] = "";
    const char* body = spec.body ? spec.body->c_str() : kNoBody;
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body ? spec.body->size() : 0));
    set(CURLOPT_POSTFIELDS, body);
  } else if (spec.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body->size()));
    set(CURLOPT_POSTFIELDS, spec.body->c_str());
    set(CURLOPT_CUSTOMREQUEST, "GET");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (!ok) return LookupErrorCode::RequestDenied;

  // 7. Send and read; the callbacks judge the head and bound the body.
  const CURLcode rc = curl_easy_perform(c);

  if (!t.head_complete) {
    return rc == CURLE_OPERATION_TIMEDOUT ? LookupErrorCode::Timeout : LookupErrorCode::TransportFailed;
  }
  // 9. A status outside 2xx: only a prefix of the body was counted.
  if (t.prefix_mode) {
    diagnostics.body_prefix_bytes = t.prefix_bytes;
    diagnostics.body_prefix_read_failed = rc != CURLE_OK && !t.prefix_done;
    return LookupErrorCode::InvalidResponse;
  }
  // 10-13. The head's own rules.
  if (t.verdict) return *t.verdict;
  // 14. The body read ended.
  if (rc != CURLE_OK && !t.body_capped) {
    return rc == CURLE_OPERATION_TIMEDOUT ? LookupErrorCode::Timeout : LookupErrorCode::TransportFailed;
  }
  // 15. The decoded text within the cap.
  std::string text = decode_direct_body(t.body);
  if (text.size() > cap) return LookupErrorCode::ResponseTooLarge;
  return DirectResponse{std::move(t.content_type), std::move(t.body), static_cast<std::uint16_t>(t.status),
                        std::move(text)};
}

DirectExecution execute_direct_request(DirectSession& session, const RequestSpec& spec, const json& transition,
                                       LookupFailureDiagnostics& diagnostics) {
  // 1. A new request: its fields start empty.
  diagnostics.stage = "acquisition";
  diagnostics.failure_point = "request_contract";
  diagnostics.status.reset();
  diagnostics.byte_length.reset();
  diagnostics.body_prefix_bytes.reset();
  diagnostics.body_prefix_read_failed.reset();

  // 2. The capture contract that declares the request.
  json state = nullptr;
  if (transition.is_object()) {
    auto it = transition.find("state");
    if (it != transition.end()) state = *it;
  }
  const json spec_json = request_spec_to_json(spec);
  auto contract = engine::call_engine_method(session.engine, "QUOLVAT_DIRECT_EXECUTION", "requestContract",
                                             {state, spec_json});
  if (!contract || contract->is_null()) return LookupErrorCode::RequestDenied;

  // 3-5. URL, origin and user information.
  auto url = web::parse_url(spec.url);
  if (!url) return LookupErrorCode::RequestDenied;
  const std::string origin = url->origin();
  const auto& allowed = session.security.allowed_request_origins;
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) return LookupErrorCode::RequestDenied;
  if (url->has_credentials()) return LookupErrorCode::RequestDenied;

  // 6-7. Cap and budget.
  const std::uint64_t cap = std::min(session.security.max_response_bytes, kDirectResponseCapCeiling);
  const auto remaining = DIRECT_LOOKUP_BUDGET - (SteadyClock::now() - session.started);
  if (remaining <= SteadyClock::duration::zero()) return LookupErrorCode::Timeout;

  // 8. The carrier's request shapes.
  auto shape = engine::call_engine_method(session.engine, "QUOLVAT_DIRECT_REQUEST_SHAPES",
                                          "assertAllowedDirectRequest",
                                          {json(std::string(session.request.carrier_text())), spec_json});
  if (!shape) return LookupErrorCode::RequestDenied;

  // 9. The transport.
  diagnostics.failure_point = "transport";
  DirectSendResult sent = session.send ? session.send(spec, cap, remaining, diagnostics)
                                       : send_direct_request(spec, cap, remaining, diagnostics);
  if (auto* code = std::get_if<LookupErrorCode>(&sent)) return *code;
  auto& response = std::get<DirectResponse>(sent);

  // 10-12. The script's verdict on the response.
  diagnostics.status = response.status;
  diagnostics.byte_length = response.body.size();
  diagnostics.failure_point = "accept_response";
  json judged = json::object();
  judged["status"] = response.status;
  judged["contentType"] = response.content_type;
  judged["byteLength"] = response.text.size();
  judged["text"] = std::move(response.text);
  auto verdict = engine::call_engine_method(session.engine, "QUOLVAT_DIRECT_EXECUTION", "acceptResponse",
                                            {transition, judged});
  if (!verdict) return LookupErrorCode::EngineUnavailable;

  // 13-14. An error word, or the capture.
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

}  // namespace qv
