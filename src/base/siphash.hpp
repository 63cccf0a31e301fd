#pragma once
// SipHash-1-3 with a key drawn at random per map, so that outside texts cannot
// be chosen to collide.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct SipKey {
  std::uint64_t k0 = 0, k1 = 0;
  static SipKey random();
};
std::uint64_t siphash13(const SipKey& key, std::string_view bytes);

struct KeyedStringHash {
  SipKey key = SipKey::random();
  std::size_t operator()(const std::string& s) const { return siphash13(key, s); }
};

}  // namespace qv
