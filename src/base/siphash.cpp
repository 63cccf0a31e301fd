/*
 * Computes SipHash-1-3 over a byte string: one compression round per 8-byte word, three
 * finalisation rounds, and the four state words XORed into the 64-bit result. SipKey::random fills
 * the key from std::random_device.
 */
#include "base/siphash.hpp"

#include <random>

namespace qv {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

SipKey SipKey::random() {
  std::random_device rd;
  // Each key word joins two draws, the first in the high half.
  auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
  return SipKey{word(), word()};
}

std::uint64_t siphash13(const SipKey& key, std::string_view bytes) {
  SipState s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1,
             0x6c7967656e657261ULL ^ key.k0, 0x7465646279746573ULL ^ key.k1};
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Loads each word little-endian on any host: bytes 01 02 … 08 give 0x0807060504030201.
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + j];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last block holds the length mod 256 in its top byte and the 0–7 remaining bytes below it;
  // 11 bytes give top byte 0x0B and the last three bytes in bits 0–23.
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; j < n % 8; ++j) b |= static_cast<std::uint64_t>(p[whole + j]) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qv
