#pragma once
// The URL corpus of bench/url_corpus.py and Node's side of it: the corpus
// rows, where Node is, and running bench/url_node.js as a child process.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::testing {

struct UrlCorpusRow {
  std::string group;
  std::string input;
  std::optional<std::string> base;
};

// One JSON array [group, input, base|null] per line.
inline std::vector<UrlCorpusRow> load_url_corpus(const std::string& path) {
  std::vector<UrlCorpusRow> rows;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto row = nlohmann::json::parse(line);
    rows.push_back({row[0].get<std::string>(), row[1].get<std::string>(),
                    row[2].is_null() ? std::nullopt : std::optional<std::string>(row[2].get<std::string>())});
  }
  return rows;
}

// The node executable on PATH, if any.
inline std::optional<std::filesystem::path> find_node() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "node";
    std::error_code ec;
    if (end > start && std::filesystem::is_regular_file(candidate, ec) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Runs `node script mode corpus` and answers its standard output, or nullopt
// when it did not exit with 0.
inline std::optional<std::string> run_node(const std::filesystem::path& node, const std::string& script,
                                           const std::string& mode, const std::string& corpus) {
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string command = quoted(node.string()) + " " + quoted(script) + " " + mode + " " + quoted(corpus);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

}  // namespace qv::testing
