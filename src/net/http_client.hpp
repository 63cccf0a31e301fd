#pragma once
// The app's one HTTP(S) client, on libcurl, for all its own requests (release
// check, installer download, direct carrier requests). It never uses a proxy,
// never follows a redirect (a 3xx answer is returned as it came), never
// retries, checks certificates with the system's trust store and does not
// decode content encodings; no request can change that. Each request is
// bounded by a connect time-out and an overall time-out, and may narrow its
// own policy further: https only, a size limit on the response head, and a
// byte cap on the body past which the transfer is stopped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/ascii.hpp"

namespace qv::http {

// Header fields in the order they were added; names compare ASCII-case-insensitively.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every entry of that name with this one (at the first one's place).
  void insert(std::string name, std::string value);
  // Adds the entry only when the map has none of that name; true when added.
  bool insert_if_absent(std::string name, std::string value);
  // Adds one more entry, keeping earlier ones of the same name.
  void append(std::string name, std::string value);

  bool contains(std::string_view name) const;
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> get_all(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

using web::ascii_iequals;
// An RFC 9110 token: one or more of ALPHA DIGIT and !#$%&'*+-.^_`|~
bool is_valid_header_name(std::string_view name);
// Visible ASCII, blanks, tabs and bytes 0x80-0xFF; no other control character.
bool is_valid_header_value(std::string_view value);

struct ResponseHead {
  int status = 0;
  HeaderMap headers;
};

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  std::optional<std::string> body;
  // Replaces the client's overall time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Only an https URL is sent; any other fails with InvalidRequest before
  // anything is sent.
  bool https_only = false;
  // The largest response head accepted, counted over its fields as name
  // length + value length + 4 each (a line without a colon counts as a name).
  // A larger one stops the transfer while it is read: HeadTooLarge, with the
  // status of its status line.
  std::optional<std::uint64_t> max_head_bytes;
  // Keep at most this many body bytes; when more arrive the transfer stops
  // there and the response is marked truncated.
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
  // Called once the response head is complete, before any body byte; returns
  // the body cap for this response (it replaces max_body_bytes). A cap of 0
  // ends the transfer there: nothing of the body is read, and the response
  // is marked truncated.
  std::function<std::size_t(const ResponseHead&)> on_head;
  // When set, body bytes go here instead of into Response::body; returning
  // false stops the transfer with ErrorKind::Aborted.
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  int status = 0;
  HeaderMap headers;
  std::string body;             // empty when the request streamed to on_body
  std::uint64_t body_bytes = 0; // bytes kept (stored or streamed)
  bool body_truncated = false;  // more bytes than the cap were on their way (or a cap of 0 stopped it)
};

enum class ErrorKind {
  InvalidRequest,  // bad URL, scheme, method or header; nothing was sent
  Timeout,         // connect or overall time-out
  Connect,         // name resolution or TCP connection failed
  Tls,             // handshake or certificate check failed
  Transport,       // any other failure while sending or reading
  Aborted,         // the body sink refused more bytes
  HeadTooLarge,    // the response head passed max_head_bytes
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  // The response head had arrived when the failure happened (the body read failed).
  bool after_head = false;
  int status = 0;  // the response status when after_head, or of the head too large
  std::string message;
  bool is_timeout() const { return kind == ErrorKind::Timeout; }
};

struct Result {
  std::optional<Response> response;
  std::optional<Error> error;
  bool ok() const { return response.has_value(); }
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{180000};  // overall, per request
};

// One client; not shared between threads. Requests on it run one at a time.
class Client {
 public:
  // nullopt when libcurl cannot give a handle (`error` says why).
  static std::optional<Client> build(const ClientOptions& options, std::string* error = nullptr);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the answer; blocks until done, failed or timed out.
  Result send(const Request& request);

 private:
  struct Handle;
  Client(ClientOptions options, std::unique_ptr<Handle> handle);
  ClientOptions options_;
  std::unique_ptr<Handle> handle_;
};

// A GET of `url` with the request defaults.
Request get_request(std::string url);

}  // namespace qv::http
