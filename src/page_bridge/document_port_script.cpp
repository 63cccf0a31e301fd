#include "page_bridge/document_port_script.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "base/fatal.hpp"

namespace qv::page_bridge {

namespace {

constexpr std::string_view kPortAccess = "window[Symbol.for('3vek.native.document.port')]?.";

// Replaces the one occurrence of `slot` in `text`; a template without it is a
// build fault.
void fill(std::string& text, std::string_view slot, std::string_view value) {
  auto at = text.find(slot);
  if (at == std::string::npos || text.find(slot, at + slot.size()) != std::string::npos) {
    fatal("document port script: slot missing or repeated");
  }
  text.replace(at, slot.size(), value);
}

// ", <key>" after the other arguments, or nothing for a port without a key.
std::string key_argument(std::string_view key) {
  if (key.empty()) return {};
  return ", " + port_key_literal(key);
}

}  // namespace

std::string port_key_literal(std::string_view key) {
  return nlohmann::json(std::string(key)).dump(-1, ' ', true);
}

std::string document_port_page_script(std::uint32_t max_packet_bytes, std::string_view key) {
  std::string text(asset_text("port/document_port.js"));
  fill(text, "@MAX_PACKET_BYTES@", std::to_string(max_packet_bytes));
  fill(text, "@HOST_KEY@", port_key_literal(key));
  return text;
}

std::string new_port_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fatal("no random bytes for a document port key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string document_port_drain_script(std::uint64_t document, std::string_view key) {
  return std::string(kPortAccess) + "drain(" + std::to_string(document) + key_argument(key) + ") ?? null";
}

std::string document_port_reply_script(std::uint64_t document, std::uint64_t sequence, std::string_view value_json,
                                       std::string_view key) {
  std::string s(kPortAccess);
  s += "reply(" + std::to_string(document) + ", " + std::to_string(sequence) + ", ";
  s += value_json;
  s += key_argument(key);
  s += ")";
  return s;
}

std::string document_port_settle_script(std::uint64_t document, std::string_view key) {
  return std::string(kPortAccess) + "settle(" + std::to_string(document) + key_argument(key) + ")";
}

}  // namespace qv::page_bridge
