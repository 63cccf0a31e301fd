#pragma once
// The page command lookup_carrier: checks the caller, tells the four modes
// apart (diagnostics, one-shot, registered lookup, progress/cancel), validates
// the request and answers from the flow registry and the diagnostics store, or
// hands the lookup to the blocking pool.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lookup/lookup_service.hpp"
#include "lookup/carrier_request.hpp"
#include "platform/shell.hpp"

namespace qv {

// What the page's promise gets: resolved with a JSON value, or rejected with
// one request error word.
struct LookupCommandAnswer {
  bool rejected = false;
  nlohmann::json value;
  LookupRequestError error = LookupRequestError::InvalidRequest;

  static LookupCommandAnswer resolve(nlohmann::json value) { return {false, std::move(value), {}}; }
  static LookupCommandAnswer reject(LookupRequestError error) { return {true, nullptr, error}; }
  // The JSON text handed to the shell: the value (compact, keys sorted) or the
  // word as a JSON string.
  std::string json_text() const;
};

// Only the top frame may call, and only from the product origin or one of the
// two local development origins.
bool lookup_caller_allowed(std::string_view frame_url, bool is_main_frame);

// Reads the call's payload text: a JSON value, or raw bytes when it is not
// JSON. A payload nested deeper than any request can be is read as raw bytes
// (it could only be refused), so no later step walks an unbounded depth.
LookupPayload read_lookup_payload(std::string_view payload_text);

// Runs the command for one call. `deliver` is called exactly once: at once,
// or for a one-shot lookup from its blocking-pool thread when it ends.
// The tasks it starts hold the service.
void lookup_carrier(const std::shared_ptr<LookupService>& service, const shell::CommandCall& call,
                    std::function<void(LookupCommandAnswer)> deliver);

// The router's entry: runs the command as a task on the async run time and
// answers through call.responder.
void handle_lookup_carrier(const std::shared_ptr<LookupService>& service, shell::CommandCall call);

}  // namespace qv
