/*
 * Sends one HTTP request at a time over a reused libcurl easy handle and turns the transfer into a
 * Response or an Error. send checks the method, URL and header fields, builds the header list and
 * options, then lets libcurl drive two callbacks that share a Transfer. on_header_line rebuilds
 * the final header block and counts it against max_head_bytes, and on_body_bytes stores or streams
 * body bytes up to a cap fixed once from on_head or max_body_bytes. Both callbacks stop the
 * transfer by answering 0, and send afterwards tells those stops apart from real failures.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "web/ascii.hpp"

namespace qv::http {

namespace {

// Token characters of HTTP field names and methods: digits, letters and the fifteen listed
// symbols.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Spaces and tabs go from both ends but CR and LF only from the end: two spaces, text/html, CR LF
// gives text/html.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init_once() {
  static std::once_flag once;
  // curl_global_init must run before any easy handle exists; call_once makes concurrent first
  // builds wait for the single call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-transfer state shared with the libcurl callbacks.
struct Transfer {
  const Request* request = nullptr;
  ResponseHead head;
  std::vector<HeaderMap::Entry> fields;  // of the header block being read
  bool in_header_block = false;
  bool head_complete = false;   // the final (non-1xx) header block ended
  bool head_delivered = false;  // on_head ran and the cap is fixed
  std::uint64_t head_bytes = 0;  // of the header block being read, as max_head_bytes counts
  bool head_too_large = false;
  bool stopped_at_head = false;  // on_head answered a cap of 0
  std::size_t cap = 0;
  std::string body;
  std::uint64_t body_bytes = 0;
  bool truncated = false;
  bool sink_refused = false;

  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    // The cap fixed here bounds every later body chunk, and a cap of 0 stops the transfer at the
    // end of the head.
    cap = request->on_head ? request->on_head(head) : request->max_body_bytes;
  }

  // Counts a field; false once the head is past its limit.
  bool count_head(std::uint64_t bytes) {
    head_bytes += bytes;
    // An unset max_head_bytes means no limit; once exceeded the flag stays set, and send reports
    // HeadTooLarge ahead of any other result.
    if (request->max_head_bytes && head_bytes > *request->max_head_bytes) head_too_large = true;
    return !head_too_large;
  }
};

// Parses the status code of a status line "HTTP/x[.y] NNN reason".
int parse_status_line(std::string_view line) {
  // Reads three digits after the first space: HTTP/1.1 404 Not Found gives 404. A missing space or
  // a non-digit gives 0, which send treats as no response head.
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    char c = rest[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

size_t on_header_line(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  // Any answer other than n makes libcurl abort with a write error.
  if (t->head_complete) return n;  // trailers and anything after the head
  // A status line opens a new block and discards the fields and byte count of any earlier one, so
  // a 100 Continue block's fields never reach the response.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->head.status = parse_status_line(trim_ows(line));
    t->fields.clear();
    t->head_bytes = 0;
    t->in_header_block = true;
    return n;
  }
  std::string_view trimmed = trim_ows(line);
  // Requiring the raw line to start with CR or LF keeps a line of only spaces, which also trims to
  // empty, out of this branch.
  if (trimmed.empty() && (line.empty() || line.front() == '\r' || line.front() == '\n')) {
    // End of a header block; an informational (1xx) block is followed by another.
    const bool final_block = t->in_header_block && !(t->head.status >= 100 && t->head.status < 200);
    t->in_header_block = false;
    if (final_block) {
      t->head_complete = true;
      for (auto& [name, value] : t->fields) t->head.headers.append(std::move(name), std::move(value));
      t->fields.clear();
      t->deliver_head();
      // send treats the write error from this stop as a normal end and marks the response
      // truncated.
      if (t->cap == 0) {
        t->stopped_at_head = true;
        return 0;  // nothing of the body is wanted: stop here
      }
    }
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding: continues the previous field's value.
    if (!t->count_head(trimmed.size() + 1)) return 0;
    if (!t->fields.empty() && !trimmed.empty()) {
      auto& value = t->fields.back().second;
      if (!value.empty()) value += ' ';
      value.append(trimmed);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    // Lines with no colon, or with the colon first, are not stored but still count against the
    // head limit.
    return t->count_head(trimmed.size() + 4) ? n : 0;
  }
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));
  // Content-Length: 42 counts 14 + 2 + 4 = 20 bytes.
  if (!t->count_head(name.size() + value.size() + 4)) return 0;
  t->fields.emplace_back(std::string(name), std::string(value));
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  t->deliver_head();
  // Example: a cap of 10 with 8 bytes taken and a 5-byte chunk gives room 2 and take 2, then sets
  // truncated and stops; a cap of 0 leaves room for no byte.
  const std::uint64_t room = t->body_bytes < t->cap ? t->cap - t->body_bytes : 0;
  const size_t take = static_cast<size_t>(std::min<std::uint64_t>(n, room));
  if (take > 0) {
    std::string_view chunk(data, take);
    // With a sink the bytes are streamed to it and body stays empty; a refusal is later reported
    // as Aborted.
    if (t->request->on_body) {
      if (!t->request->on_body(chunk)) {
        t->sink_refused = true;
        return 0;
      }
    } else {
      t->body.append(chunk);
    }
    t->body_bytes += take;
  }
  if (take < n) {
    // Past the cap: stop the transfer here (libcurl reports a write error).
    t->truncated = true;
    return 0;
  }
  return n;
}

ErrorKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidRequest;
    default:
      return ErrorKind::Transport;
  }
}

// after_head and status tell the caller whether a response head was seen before the failure; the
// result holds no response.
Result fail(ErrorKind kind, std::string message, bool after_head = false, int status = 0) {
  Result r;
  r.error = Error{kind, after_head, status, std::move(message)};
  return r;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// ---------------------------------------------------------------------------
// HeaderMap

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Tab and bytes from 0x20 up pass except DEL, so CR, LF and NUL never reach a header line,
    // while bytes above 0x7f are allowed.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Replaces the first case-insensitive match in place, taking the new name's spelling, and drops
// every other match: [(a,1),(B,2),(A,3)] with insert(A,x) becomes [(A,x),(B,2)].
void HeaderMap::insert(std::string name, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return ascii_iequals(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  const std::string kept = first->first;  // a copy: the entries move below
  auto idx = static_cast<std::size_t>(first - entries_.begin());
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != idx && ascii_iequals(entries_[i].first, kept)) continue;
    out.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(out);
}

bool HeaderMap::insert_if_absent(std::string name, std::string value) {
  if (contains(name)) return false;
  entries_.emplace_back(std::move(name), std::move(value));
  return true;
}

// Keeps duplicates, so repeated response fields survive for get_all.
void HeaderMap::append(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

bool HeaderMap::contains(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return ascii_iequals(e.first, name); });
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (ascii_iequals(e.first, name)) return e.second;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (ascii_iequals(e.first, name)) out.push_back(e.second);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Client

struct Client::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Client::Client(ClientOptions options, std::unique_ptr<Handle> handle)
    : options_(options), handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// A failed curl_easy_init answers nullopt, with the message written to error when one is given.
std::optional<Client> Client::build(const ClientOptions& options, std::string* error) {
  global_init_once();
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) {
    if (error) *error = "curl_easy_init failed";
    return std::nullopt;
  }
  return Client(options, std::move(handle));
}

Request get_request(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Result Client::send(const Request& request) {
  if (!handle_ || !handle_->curl) return fail(ErrorKind::Transport, "client released");
  const auto overall = request.timeout.value_or(options_.timeout);
  // The request's timeout overrides the client's; zero or less fails as Timeout before any network
  // work.
  if (overall.count() <= 0) return fail(ErrorKind::Timeout, "no time left for the request");
  if (request.method.empty() || !is_valid_header_name(request.method)) {
    return fail(ErrorKind::InvalidRequest, "bad method");
  }
  // The explicit length 5 keeps NUL in the set beside CR, LF, space and tab.
  if (request.url.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos) {
    return fail(ErrorKind::InvalidRequest, "bad URL");
  }

  // Header list: the caller's fields, then switch off libcurl's own
  // Content-Type and Expect unless the caller set them.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  // After the first call curl_slist_append returns the head already owned, so releasing first
  // stops reset from freeing that list. On a NULL answer the old list stays owned and is freed on
  // return.
  auto add = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers.entries()) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
      return fail(ErrorKind::InvalidRequest, "bad header field");
    }
    // "Name;" is libcurl's way to send a field with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return fail(ErrorKind::Transport, "out of memory");
  }
  if (!request.headers.contains("Content-Type") && !add("Content-Type:")) {
    return fail(ErrorKind::Transport, "out of memory");
  }
  if (!request.headers.contains("Expect") && !add("Expect:")) return fail(ErrorKind::Transport, "out of memory");

  CURL* c = handle_->curl;
  // The handle is reused across sends; reset clears the previous send's options while keeping its
  // connection cache.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.request = &request;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  // No proxy at all, whatever the environment says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Redirects are not followed: a 3xx comes back as the response.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // With decoding off, the body and its cap count the bytes as sent, compressed or not.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // At least 1 ms, because 0 would make libcurl fall back to its default connect timeout.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, options_.connect_timeout.count())));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  // GET or HEAD without a body use their plain modes. Every other case sends POST fields and,
  // unless it is POST with a body, a custom method word: PUT with a body sends the body under PUT.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      // libcurl does not copy POSTFIELDS, so the body must stay alive until perform returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method != "POST" || !request.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // The handle keeps pointers into this frame; drop them before leaving.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  // A head over its limit wins over every other outcome, including the write error its stop
  // caused.
  if (t.head_too_large) return fail(ErrorKind::HeadTooLarge, "response head too large", false, t.head.status);
  // A write error counts as success only when these callbacks stopped at the cap or at the head,
  // not when the sink refused.
  const bool stopped_at_cap =
      rc == CURLE_WRITE_ERROR && (t.truncated || t.stopped_at_head) && !t.sink_refused;
  // Stopping at the head means a body may have followed but none was wanted, so it is reported as
  // truncated.
  if (t.stopped_at_head) t.truncated = true;
  if (rc != CURLE_OK && !stopped_at_cap) {
    if (t.sink_refused) return fail(ErrorKind::Aborted, "body sink refused the data", true, t.head.status);
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // after_head is true, and the status is passed, only when the final head had ended.
    return fail(classify(rc), std::move(message), t.head_complete, t.head_complete ? t.head.status : 0);
  }
  // A transfer that ends cleanly without a final head, or with an unreadable status, still fails.
  if (!t.head_complete || t.head.status == 0) {
    return fail(ErrorKind::Transport, "no response head", false, 0);
  }
  t.deliver_head();

  Result r;
  Response resp;
  resp.status = t.head.status;
  resp.headers = std::move(t.head.headers);
  // body is empty when a sink took the bytes; body_bytes counts them either way.
  resp.body = std::move(t.body);
  resp.body_bytes = t.body_bytes;
  resp.body_truncated = t.truncated;
  r.response = std::move(resp);
  return r;
}

}  // namespace qv::http
