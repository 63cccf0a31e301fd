#include "engine/stencil_cache.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace qv::engine::detail {

namespace {

// Never destroyed: the stencils are released by process_shutdown, or not at
// all when the process ends without it.
struct StencilCache {
  std::mutex mutex;
  std::vector<std::pair<const char*, RefPtr<JS::Stencil>>> stencils;
};

StencilCache& cache() {
  static StencilCache* c = new StencilCache();
  return *c;
}

}  // namespace

RefPtr<JS::Stencil> cached_stencil(const char* text) {
  StencilCache& c = cache();
  std::lock_guard lock(c.mutex);
  for (auto& [key, stencil] : c.stencils) {
    if (key == text) return stencil;
  }
  return nullptr;
}

void cache_stencil(const char* text, RefPtr<JS::Stencil> stencil) {
  StencilCache& c = cache();
  std::lock_guard lock(c.mutex);
  for (auto& entry : c.stencils) {
    if (entry.first == text) return;
  }
  c.stencils.emplace_back(text, std::move(stencil));
}

void release_stencils() {
  StencilCache& c = cache();
  std::lock_guard lock(c.mutex);
  c.stencils.clear();
}

}  // namespace qv::engine::detail
