/*
 * Operations on the two lookup registries, run by callers that already hold the matching lock. Map
 * helpers over the flow registry insert, find, remove and evict flows by request id. InflightGuard
 * methods work on the in-flight map while the guard holds its mutex for its whole life, and keys
 * are hashed with a keyed SipHash over their three fields.
 */
#include "lookup/lookup_registry.hpp"

#include <chrono>
#include <iterator>

namespace qv {

using nlohmann::json;

// --- Flow registry --------------------------------------------------------------

std::shared_ptr<LookupFlowRegistry> new_lookup_flow_registry() { return std::make_shared<LookupFlowRegistry>(); }

// Replacing an existing id hands back the displaced flow rather than dropping it; a new id answers
// nullopt.
std::optional<LookupFlow> insert_lookup_flow(LookupFlowMap& flows, const std::string& request_id, LookupFlow flow) {
  std::optional<LookupFlow> previous;
  auto it = flows.find(request_id);
  if (it != flows.end()) {
    previous = std::move(it->second);
    it->second = std::move(flow);
  } else {
    flows.emplace(request_id, std::move(flow));
  }
  return previous;
}

bool lookup_flow_exists(const LookupFlowMap& flows, const std::string& request_id) {
  return flows.find(request_id) != flows.end();
}

LookupFlow* find_lookup_flow(LookupFlowMap& flows, const std::string& request_id) {
  auto it = flows.find(request_id);
  return it == flows.end() ? nullptr : &it->second;
}

std::optional<LookupFlow> remove_lookup_flow(LookupFlowMap& flows, const std::string& request_id) {
  auto it = flows.find(request_id);
  if (it == flows.end()) return std::nullopt;
  std::optional<LookupFlow> removed = std::move(it->second);
  flows.erase(it);
  return removed;
}

void evict_stale_lookups(LookupFlowMap& flows, const std::string& request_id, Clock::SteadyTime now) {
  for (auto it = flows.begin(); it != flows.end();) {
    const LookupFlow& flow = it->second;
    bool evict = false;
    if (flow.finished_at) {
      // Whole seconds, truncated: a flow finished 299.9 s before now counts 299 and stays unless
      // one of the other two tests holds.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *flow.finished_at).count();
      evict = it->first == request_id || (flow.progress && progress_cancelled(*flow.progress)) ||
              seconds >= kStaleFlowSeconds;
    }
    it = evict ? flows.erase(it) : std::next(it);
  }
}

bool flow_matches_request(const LookupFlow* flow, const json& request, const std::optional<std::string>& generation) {
  // A null flow or an absent generation never matches; the request comparison is JSON value
  // equality.
  return flow && generation && flow->request == request && *generation == flow->generation;
}

std::string format_generation(std::uint64_t generation) { return std::to_string(generation); }


std::size_t InflightKeyHash::operator()(const InflightKey& k) const {
  // Each text followed by 0xff, which never occurs in UTF-8, keeps the three
  // fields apart.
  std::string buf;
  buf.reserve(k.carrier.size() + k.query_type.size() + k.reference.size() + 3);
  for (const std::string* s : {&k.carrier, &k.query_type, &k.reference}) {
    buf += *s;
    buf += '\xff';
  }
  // Example: carrier ab with query type c hashes ab 0xff c 0xff, while carrier a with query type
  // bc hashes a 0xff bc 0xff, so moving bytes between fields changes the input.
  return siphash13(key, buf);
}

// --- In-flight sites ----------------------------------------------------------------

bool InflightGuard::contains(const InflightKey& key) const {
  return sites_.entries.find(key) != sites_.entries.end();
}

bool InflightGuard::insert(const InflightKey& key, std::shared_ptr<SiteCleanup> cleanup) {
  auto [it, inserted] = sites_.entries.insert_or_assign(key, std::move(cleanup));
  // insert_or_assign overwrites the record of an existing key, so true means an entry was
  // replaced.
  return !inserted;
}

bool InflightGuard::remove(const InflightKey& key) { return sites_.entries.erase(key) > 0; }

void InflightGuard::purge_finished_sites() {
  // Entries with a null record are running lookups and always stay; only records whose finished
  // flag is set are dropped.
  std::erase_if(sites_.entries, [](const auto& entry) {
    return entry.second && site_cleanup_finished(*entry.second);
  });
}

InflightGuard lock_inflight_sites(InflightSites& sites) { return InflightGuard(sites); }

}  // namespace qv
