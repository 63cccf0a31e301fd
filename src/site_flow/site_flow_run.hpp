#pragma once
// One lookup inside the carrier's tracking site. The set-up checks the recipe
// and the carrier configuration in a fresh site-flow engine and assembles the
// flow's settings; the run takes the one flow slot, opens the carrier window,
// and loops on its thread (a document-port poll pass and at most 25 ms of
// waiting for flow events per pass) until a capture is judged, a failure point
// is recorded, the lookup is cancelled or the flow deadline passes. Whatever
// ends it, the flow's windows are destroyed through the clean-up, whose state
// goes with the answer.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "lookup/lookup_outcome.hpp"
#include "lookup/lookup_progress.hpp"
#include "lookup/carrier_request.hpp"
#include "site_flow/flow_state.hpp"
#include "site_flow/site_windows.hpp"

namespace qv::site_flow {

// The longest single wait for a flow event in one pass of the loop.
inline constexpr std::chrono::milliseconds kReceivePass{25};

// One document-port poll pass of the flow: no error, or the error word that
// ends the run ("timeout" once the flow deadline passed).
using PollPass = std::function<std::optional<LookupErrorCode>(const FlowRunContext& context)>;

// The set-up: the flow's settings, or the outcome that ends the lookup at once
// (not handled, or a failure with stage "selection" and failurePoint
// "prepare"). Every site-flow engine of the flow is built with `engine`.
std::variant<FlowSettings, LookupOutcome> prepare_site_flow(const LookupRequest& request,
                                                            const engine::EngineOptions& engine = {});

// The run over prepared settings: flow start, window, receive loop, end.
LookupOutcome run_prepared_site_flow(const SiteFlowApp& app, FlowSettings settings,
                                     const std::shared_ptr<LookupProgress>& progress, const PollPass& poll);

// The set-up, then the run.
LookupOutcome run_site_flow_lookup(const SiteFlowApp& app, const LookupRequest& request,
                                   const std::shared_ptr<LookupProgress>& progress, const PollPass& poll);
// The same with the document port's poll pass.
LookupOutcome run_site_flow_lookup(const SiteFlowApp& app, const LookupRequest& request,
                                   const std::shared_ptr<LookupProgress>& progress);

// The step word a flow that ran out of time was at (under the lock).
std::string receive_timeout_stage(Flows& flows, const std::string& label, const Clock& clock);

// The answer of a flow that ran out of time: the held list (and detail and
// history) captures judged, or "challenge_required" / "timeout". The captures
// are copied under the lock and judged after it is released.
std::variant<CarrierCapture, LookupErrorCode> finish_with_held_captures(const SiteFlowApp& app,
                                                                        const std::string& label,
                                                                        std::chrono::nanoseconds elapsed);

// The UTF-8 byte length of a JSON string, else of the value's compact text.
std::optional<std::uint64_t> payload_text_length(const std::optional<nlohmann::json>& value);

}  // namespace qv::site_flow
