/*
 * Implements the shared update-state transitions declared in the header. Each start builds a fresh
 * state carrying a generation taken from the context's atomic counter. The later writes check that
 * generation first, so a thread still holding an older one cannot change a newer state. Every
 * write holds UpdateContext::mutex. A generation mismatch, or for advance_phase a phase mismatch,
 * turns the call into a silent no-op.
 */
#include "update/update_state.hpp"

#include <utility>

namespace qv {

std::string_view update_phase_word(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Checking: return "checking";
    case UpdatePhase::Required: return "required";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Verifying: return "verifying";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::Restarting: return "restarting";
    case UpdatePhase::Failed: return "failed";
    case UpdatePhase::Ready: return "ready";
  }
  // Reached only for a value outside the eight enumerators the switch covers; such a value then
  // reads as the first phase.
  return "checking";
}

UpdateContext::UpdateContext(std::weak_ptr<shell::Shell> shell_handle, UpdateHooks update_hooks)
    : shell(std::move(shell_handle)), hooks(std::move(update_hooks)) {}

std::uint64_t UpdateContext::take_generation() { return next_generation_.fetch_add(1); }

void start_update_state(UpdateContext& update, std::string return_to) {
  // Taken before the lock: the counter is atomic, so concurrent starts still receive distinct
  // numbers.
  const std::uint64_t generation = update.take_generation();
  std::lock_guard<std::mutex> g(update.mutex);
  update.state = UpdateState{};
  update.state.return_to = std::move(return_to);
  update.state.generation = generation;
  update.state.started = false;
  update.state.phase = UpdatePhase::Checking;
}

std::shared_ptr<UpdateContext> make_update_context(std::weak_ptr<shell::Shell> shell, UpdateHooks hooks,
                                                   std::string return_to) {
  auto update = std::make_shared<UpdateContext>(std::move(shell), std::move(hooks));
  start_update_state(*update, std::move(return_to));
  return update;
}

void store_release(UpdateContext& update, std::uint64_t generation, Release release) {
  std::lock_guard<std::mutex> g(update.mutex);
  // A release fetched for an older generation is dropped, so a restart made in the meantime keeps
  // its own phase and release.
  if (update.state.generation != generation) return;
  update.state.latest = std::move(release);
  update.state.phase = UpdatePhase::Downloading;
}

void advance_phase(UpdateContext& update, std::uint64_t generation, UpdatePhase from, UpdatePhase to) {
  std::lock_guard<std::mutex> g(update.mutex);
  if (update.state.generation == generation && update.state.phase == from) update.state.phase = to;
}

void mark_restarting(UpdateContext& update, std::uint64_t generation) {
  advance_phase(update, generation, UpdatePhase::Installing, UpdatePhase::Restarting);
}

}  // namespace qv
