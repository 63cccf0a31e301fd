#pragma once
// The two registries of the lookup service:
//  - the flow registry of lookups registered under a request id, with their
//    generation, request, result and progress;
//  - the in-flight site registry that keeps one lookup per carrier, query type
//    and reference, with the intake-closed flag of the update installer.
//
// Their locks keep the app's lock order, written in src/THREADS.md.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/siphash.hpp"
#include "lookup/lookup_outcome.hpp"
#include "lookup/lookup_progress.hpp"
#include "platform/clock.hpp"

namespace qv {

// --- Flow registry --------------------------------------------------------------

inline constexpr std::size_t kMaxRegisteredFlows = 32;
inline constexpr std::int64_t kStaleFlowSeconds = 300;

// One registered lookup.
struct LookupFlow {
  std::string generation;
  std::optional<Clock::SteadyTime> finished_at;
  nlohmann::json request;  // the request object as the page sent it
  std::optional<nlohmann::json> result;
  std::shared_ptr<LookupProgress> progress;
  std::shared_ptr<SiteCleanup> cleanup;
};

using LookupFlowMap = std::unordered_map<std::string, LookupFlow, KeyedStringHash>;

struct LookupFlowRegistry {
  std::mutex mutex;
  LookupFlowMap flows;
};

std::shared_ptr<LookupFlowRegistry> new_lookup_flow_registry();

// Under the registry lock.
std::optional<LookupFlow> insert_lookup_flow(LookupFlowMap& flows, const std::string& request_id, LookupFlow flow);
bool lookup_flow_exists(const LookupFlowMap& flows, const std::string& request_id);
LookupFlow* find_lookup_flow(LookupFlowMap& flows, const std::string& request_id);
std::optional<LookupFlow> remove_lookup_flow(LookupFlowMap& flows, const std::string& request_id);
// Removes finished flows registered under `request_id`, cancelled, or finished
// at least 300 whole seconds before `now`. Unfinished flows stay.
void evict_stale_lookups(LookupFlowMap& flows, const std::string& request_id, Clock::SteadyTime now);
// There is a flow, its request equals `request` (JSON equality) and the
// generation is present and equal to the flow's.
bool flow_matches_request(const LookupFlow* flow, const nlohmann::json& request,
                          const std::optional<std::string>& generation);
std::string format_generation(std::uint64_t generation);

// --- In-flight sites ----------------------------------------------------------------

// Carrier code, query type word and trimmed reference; equal byte for byte.
struct InflightKey {
  std::string carrier;
  std::string query_type;
  std::string reference;
  bool operator==(const InflightKey&) const = default;
};

struct InflightKeyHash {
  SipKey key = SipKey::random();
  std::size_t operator()(const InflightKey& k) const;
};

// Running lookups by key. An entry without a cleanup record is a running lookup
// (or one whose window close failed); one with a record is a finished site flow
// whose windows are still being destroyed.
struct InflightSites {
  std::mutex mutex;
  std::unordered_map<InflightKey, std::shared_ptr<SiteCleanup>, InflightKeyHash> entries;
  // Set by the update installer for the length of an install; read and written
  // only while `mutex` is held. While set, no lookup may claim a key.
  std::atomic<bool> intake_closed{false};
};

// A hold of the in-flight lock with the registry's operations.
class InflightGuard {
 public:
  explicit InflightGuard(InflightSites& sites) : sites_(sites), lock_(sites.mutex) {}
  bool contains(const InflightKey& key) const;
  // Inserts or replaces; answers whether the key was present.
  bool insert(const InflightKey& key, std::shared_ptr<SiteCleanup> cleanup);
  bool remove(const InflightKey& key);
  // Removes every entry whose cleanup record reports its windows destroyed.
  void purge_finished_sites();
  bool empty() const { return sites_.entries.empty(); }
  std::size_t size() const { return sites_.entries.size(); }
  bool intake_closed() const { return sites_.intake_closed.load(); }
  void set_intake_closed(bool closed) { sites_.intake_closed.store(closed); }

 private:
  InflightSites& sites_;
  std::unique_lock<std::mutex> lock_;
};

InflightGuard lock_inflight_sites(InflightSites& sites);

}  // namespace qv
