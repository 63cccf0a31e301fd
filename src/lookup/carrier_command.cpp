#include "lookup/carrier_command.hpp"

#include <atomic>

#include "base/async_runtime.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "base/config.hpp"
#include "web/url_compare.hpp"

namespace qv {

using nlohmann::json;

namespace {

// No request is nested deeper than two levels ({"queryType": {"bl": null}}).
constexpr std::size_t kMaxPayloadDepth = 64;

// True when the JSON text opens more than `limit` arrays or objects at once.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool is_diagnostics_payload(const LookupPayload& payload) {
  if (!payload.value || !payload.value->is_object() || payload.value->size() != 1) return false;
  auto it = payload.value->find("action");
  return it != payload.value->end() && it->is_string() && it->get_ref<const std::string&>() == "diagnostics";
}

json site_busy_answer() {
  return json{{"ok", false}, {"reason", lookup_error_word(LookupErrorCode::SiteBusy)}};
}

json engine_unavailable_answer() {
  return json{{"ok", false}, {"reason", lookup_error_word(LookupErrorCode::EngineUnavailable)}};
}

// Registers a new lookup; the registry lock is held by the caller and released
// here before the answer is built.
LookupCommandAnswer register_lookup(const std::shared_ptr<LookupService>& handle, std::unique_lock<std::mutex> lock,
                                    const LookupCommandRequest& command, const json& request) {
  LookupService& service = *handle;
  LookupFlowMap& flows = service.registry->flows;
  if (command.generation) return LookupCommandAnswer::reject(LookupRequestError::InvalidRequest);
  evict_stale_lookups(flows, command.request_id, service.clock.steady_now());
  if (flows.size() >= kMaxRegisteredFlows || lookup_flow_exists(flows, command.request_id)) {
    return LookupCommandAnswer::resolve(site_busy_answer());
  }
  std::string generation = format_generation(service.take_generation());
  auto progress = new_lookup_progress();
  {
    std::lock_guard id_lock(progress->request_id_mutex);
    progress->request_id = command.request_id;
  }
  service.diagnostics->begin_attempt(command.request_id, uppercase_carrier_code(trim_white_space(command.carrier)),
                                    generation);
  insert_lookup_flow(flows, command.request_id,
                     LookupFlow{generation, std::nullopt, request, std::nullopt, progress, nullptr});
  lock.unlock();
  // The page learns of the attempt once it is on disk; the wait happens here,
  // with no lock held, so no progress poll waits for it.
  service.diagnostics->flush();

  json answer{{"ok", true}, {"generation", generation}, {"attemptId", nullptr}};
  if (auto id = service.diagnostics->attempt_id_for(command.request_id)) answer["attemptId"] = *id;
  spawn_lookup_flow_task(handle, LookupFlowTask{command.request_id, generation, request, progress,
                                                service.registry});
  return LookupCommandAnswer::resolve(std::move(answer));
}

// Answers a progress or cancel call; the registry lock is held by the caller
// for the whole answer, so that the stages, the result and its hand-over
// (the removal) are one step against the flow task storing its result. The
// challenge question goes to the site flow under it (the binding's callback
// takes the Flows lock, which comes after the registry's in the lock order;
// nothing holding Flows takes the registry).
LookupCommandAnswer progress_or_cancel(LookupService& service, const LookupCommandRequest& command,
                                       const json& request, bool cancel) {
  LookupFlowMap& flows = service.registry->flows;
  LookupFlow* flow = find_lookup_flow(flows, command.request_id);
  if (!flow_matches_request(flow, request, command.generation)) return LookupCommandAnswer::resolve({{"ok", false}});

  json answer{{"ok", true}};
  {
    std::lock_guard progress_lock(flow->progress->progress_mutex);
    if (cancel) {
      flow->progress->cancelled = true;
      service.diagnostics->record_event(command.request_id, "cancel_received", "main_ipc");
    }
    answer["stages"] = strings_to_json_array(flow->progress->stages);
  }
  if (!cancel && !flow->result && flow_has_pending_challenge(*flow->progress)) answer["challenge"] = true;
  std::optional<CleanupStatus> status;
  if (flow->cleanup) status = read_cleanup_status(*flow->cleanup);
  if (flow->result) {
    service.diagnostics->record_event(command.request_id, "host_to_main_reply", "progress_ipc");
    json result = *flow->result;
    if (status) result["cleanup"] = cleanup_status_word(*status);
    answer["result"] = std::move(result);
    // Handed over, unless the windows are still being destroyed: then later
    // calls see the final cleanup word.
    if (status != CleanupStatus::Pending) remove_lookup_flow(flows, command.request_id);
  }
  return LookupCommandAnswer::resolve(std::move(answer));
}

LookupCommandAnswer run_flow_mode(const std::shared_ptr<LookupService>& handle, const json& payload) {
  LookupService& service = *handle;
  auto command = read_lookup_command_request(payload);
  if (!command || !valid_request_id(command->request_id)) {
    return LookupCommandAnswer::reject(LookupRequestError::InvalidRequest);
  }
  json request = request_object(*command);
  auto parsed = parse_lookup_request(request);
  if (auto* error = std::get_if<LookupRequestError>(&parsed)) return LookupCommandAnswer::reject(*error);

  std::unique_lock lock(service.registry->mutex);
  if (!command->action) return register_lookup(handle, std::move(lock), *command, request);
  if (*command->action == "progress") return progress_or_cancel(service, *command, request, false);
  if (*command->action == "cancel") return progress_or_cancel(service, *command, request, true);
  return LookupCommandAnswer::reject(LookupRequestError::InvalidRequest);
}

// Answers a call exactly once; a task that ends without answering (it failed
// unexpectedly) answers as a lookup that delivered nothing.
class AnswerOnce {
 public:
  explicit AnswerOnce(std::shared_ptr<shell::CommandResponder> responder) : responder_(std::move(responder)) {}
  ~AnswerOnce() {
    if (!answered_.exchange(true) && responder_) responder_->resolve(to_compact_json(engine_unavailable_answer()));
  }
  void deliver(const LookupCommandAnswer& answer) {
    if (answered_.exchange(true) || !responder_) return;
    if (answer.rejected) {
      responder_->reject(answer.json_text());
    } else {
      responder_->resolve(answer.json_text());
    }
  }

 private:
  std::shared_ptr<shell::CommandResponder> responder_;
  std::atomic<bool> answered_{false};
};

}  // namespace

std::string LookupCommandAnswer::json_text() const {
  if (rejected) return to_compact_json(json(std::string(lookup_request_error_word(error))));
  return to_compact_json(value);
}

bool lookup_caller_allowed(std::string_view frame_url, bool is_main_frame) {
  // The origin is that of the frame that sent the call, as the shell reports
  // it; a subframe never speaks for the page, whatever its origin.
  if (!is_main_frame) return false;
  auto origin = tuple_origin(frame_url);
  return origin && config::is_product_or_dev_origin(*origin);
}

LookupPayload read_lookup_payload(std::string_view payload_text) {
  if (nested_deeper_than(payload_text, kMaxPayloadDepth)) return LookupPayload{};
  json value = json::parse(payload_text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return LookupPayload{};
  return LookupPayload{std::move(value)};
}

void lookup_carrier(const std::shared_ptr<LookupService>& service, const shell::CommandCall& call,
                    std::function<void(LookupCommandAnswer)> deliver) {
  if (!lookup_caller_allowed(call.frame_url, call.is_main_frame)) {
    return deliver(LookupCommandAnswer::reject(LookupRequestError::InvalidRequest));
  }
  LookupPayload payload = read_lookup_payload(call.payload_json);
  if (is_diagnostics_payload(payload)) return deliver(LookupCommandAnswer::resolve(service->diagnostics->answer()));

  bool one_shot = payload.is_bytes() || !payload.value->is_object() || !payload.value->contains("requestId");
  if (!one_shot) return deliver(run_flow_mode(service, *payload.value));

  using Single = std::variant<json, LookupRequestError>;
  service->runtime->spawn_blocking<Single>(
      [service, payload = std::move(payload)]() { return run_single_lookup(*service, payload); },
      [deliver = std::move(deliver)](std::optional<Single> result) {
        if (!result) return deliver(LookupCommandAnswer::resolve(engine_unavailable_answer()));
        if (auto* error = std::get_if<LookupRequestError>(&*result)) return deliver(LookupCommandAnswer::reject(*error));
        deliver(LookupCommandAnswer::resolve(std::move(std::get<json>(*result))));
      });
}

void handle_lookup_carrier(const std::shared_ptr<LookupService>& service, shell::CommandCall call) {
  auto once = std::make_shared<AnswerOnce>(call.responder);
  service->runtime->spawn([service, call = std::move(call), once]() {
    lookup_carrier(service, call, [once](LookupCommandAnswer answer) { once->deliver(answer); });
  });
}

}  // namespace qv
