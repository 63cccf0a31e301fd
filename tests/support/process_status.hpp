#pragma once
// The test process's own memory figures, read from /proc/self/status.
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qv::test {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM", "VmSize"; 0 when
// absent).
inline std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// Sets the peak resident size (VmHWM) back to the current one (VmRSS).
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qv::test
