#pragma once
// The progress record a registered lookup shares between the command, the
// flow task and the site flow that runs it: the request id, the binding to the
// running flow, the cancel flag and the stage words. This is all of the lookup
// core a site flow sees besides the outcome records.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The binding of a registered lookup to the site flow that runs it. The site
// flow supplies `challenge_pending`, which holds its handles to the flow slot
// and answers, under the slot's lock, whether the flow labelled `label` is
// still the running one, not stopped, has a challenged document and has its
// challenge revealed (or needs no reveal).
struct FlowBinding {
  std::string label;
  std::function<bool(const std::string& label)> challenge_pending;
};

// Shared by the command, the flow task and the site flow. Three independent
// locks; no party holds two of them at once.
struct LookupProgress {
  mutable std::mutex request_id_mutex;
  std::optional<std::string> request_id;

  mutable std::mutex binding_mutex;
  std::optional<FlowBinding> binding;

  mutable std::mutex progress_mutex;
  bool cancelled = false;            // never cleared
  std::vector<std::string> stages;   // each word once; none added once cancelled
};

std::shared_ptr<LookupProgress> new_lookup_progress();
bool progress_cancelled(const LookupProgress& progress);
// Appends each word not yet in the list; nothing once cancelled.
void add_progress_stages(LookupProgress& progress, const std::vector<std::string>& words);
std::vector<std::string> progress_stages(const LookupProgress& progress);
// Whether the page should be told that a human check is waiting.
bool flow_has_pending_challenge(const LookupProgress& progress);

}  // namespace qv
