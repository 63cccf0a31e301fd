#pragma once
// The router of page commands: the four update commands against UpdateState,
// and lookup_carrier handed to the lookup service.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "update/update_page.hpp"

namespace qv {

struct LookupService;

// Routes one permitted call. True when the command is one of the five page
// commands (the call is then answered exactly once, now or later); false for
// any other name (the call is left unanswered for the caller to refuse).
// The update commands act on `update`.
bool route_page_command(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update,
                        const std::shared_ptr<LookupService>& lookup, shell::CommandCall& call);

// True exactly when the payload is an empty JSON object.
bool is_empty_object_payload(std::string_view payload_json);

// The update page caller: window and webview "main", the URL of the calling
// top-level document (nullopt for a frame) that is one of the two update page
// texts, and an empty-object payload.
bool check_update_page_caller(std::string_view window_label, std::string_view webview_label,
                              const std::optional<std::string>& url, std::string_view payload_json);

// The app caller (open_update): window and webview "main", the URL of the
// calling top-level document whose origin is the product origin or one of the
// two development origins, and an empty-object payload.
bool check_app_caller(std::string_view window_label, std::string_view webview_label,
                      const std::optional<std::string>& url, std::string_view payload_json);

// The text read_update answers: {"phase","current","latest","failure"} in this
// order, compact.
std::string compose_update_state_json(UpdatePhase phase, const std::optional<std::string>& latest_version,
                                      const std::optional<UpdateError>& failure);

// Starts the update runner with an optional navigation target and the
// generation the command took: the context's starter, else a detached thread
// that holds the shell and the context (nothing starts once the shell is
// gone).
void spawn_update_runner(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update,
                         std::optional<std::string> target, std::uint64_t generation);

// Every permitted page command arrives here; the update commands go to
// `update`, lookup_carrier to `lookup`.
void route_command(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update,
                   const std::shared_ptr<LookupService>& lookup, shell::CommandCall call);

}  // namespace qv
