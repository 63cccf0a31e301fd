#pragma once
// The direct lookup: one LookupRequest answered with plain HTTPS requests to
// the carrier's API host, driven by the packaged scripts in a recipe engine of
// its own. The host decides nothing about a carrier: the recipe runtime picks
// the strategy and normalises the reference, the direct execution script picks
// and judges every request; the host executes the requests it asks for, feeds
// the outcomes back and keeps the response bodies outside the engine until the
// envelope is assembled.
#include <chrono>
#include <functional>
#include <optional>

#include "engine/recipe_engine.hpp"
#include "lookup/lookup_outcome.hpp"
#include "lookup/direct/direct_request.hpp"

namespace qv {

// What a direct lookup runs with. Empty members take the defaults: a new
// recipe engine, the start taken now, send_direct_request.
struct DirectLookupOptions {
  std::function<std::optional<engine::RecipeEngine>()> new_engine;
  std::optional<std::chrono::steady_clock::time_point> started;
  DirectTransport send;
};

// A capture, a failure with its diagnostics, or not handled when the recipe
// offers no direct strategy (the caller then runs a site flow). Blocking; runs
// wholly on the calling thread.
LookupOutcome run_direct_lookup(const LookupRequest& request);
LookupOutcome run_direct_lookup(const LookupRequest& request, const DirectLookupOptions& options);

}  // namespace qv
