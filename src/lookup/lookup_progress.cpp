/*
 * Locked accessors over a shared LookupProgress. The cancel flag and stage words are touched only
 * under progress_mutex. The challenge check copies the binding under binding_mutex before calling
 * out, so none of these functions holds two of the record's locks at once.
 */
#include "lookup/lookup_progress.hpp"

#include <algorithm>

namespace qv {

std::shared_ptr<LookupProgress> new_lookup_progress() { return std::make_shared<LookupProgress>(); }

bool progress_cancelled(const LookupProgress& progress) {
  std::lock_guard lock(progress.progress_mutex);
  return progress.cancelled;
}

void add_progress_stages(LookupProgress& progress, const std::vector<std::string>& words) {
  std::lock_guard lock(progress.progress_mutex);
  if (progress.cancelled) return;
  for (const auto& w : words) {
    // The linear search keeps each word once, in order of first arrival: stages [a, b] plus [b, c]
    // give [a, b, c].
    if (std::find(progress.stages.begin(), progress.stages.end(), w) == progress.stages.end()) {
      progress.stages.push_back(w);
    }
  }
}

std::vector<std::string> progress_stages(const LookupProgress& progress) {
  std::lock_guard lock(progress.progress_mutex);
  return progress.stages;
}

bool flow_has_pending_challenge(const LookupProgress& progress) {
  std::optional<FlowBinding> binding;
  {
    std::lock_guard lock(progress.binding_mutex);
    binding = progress.binding;
  }
  // The binding lock is released before the slot lock is taken.
  if (!binding || !binding->challenge_pending) return false;
  // The callback runs on the copy, outside every lock of this record.
  return binding->challenge_pending(binding->label);
}

}  // namespace qv
