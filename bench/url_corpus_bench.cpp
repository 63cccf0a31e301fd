// The URL parser on a realistic corpus of 100,000 URLs (bench/url_corpus.py,
// fixed seed), per group and whole, and side by side with Node's built-in URL
// on the same corpus when Node is on PATH: both medians of 5 rounds, in CPU
// nanoseconds per URL, and their ratio (the target is at most 0.8).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "node_child.hpp"
#include "support/url_corpus.hpp"
#include "web/url.hpp"

namespace {

using qv::testing::UrlCorpusRow;

// One group's inputs back to back in one buffer, in corpus order, as a
// program holds the URLs it parses (Node's side holds its strings the same
// way); bases are shared.
struct Group {
  std::string bytes;
  struct Item {
    std::size_t offset, size;
    const std::string* base;
  };
  std::vector<Item> items;
  std::size_t size() const { return items.size(); }
};

std::size_t parse_all(const Group& group) {
  std::size_t bytes = 0;
  for (const auto& item : group.items) {
    const std::string_view input(group.bytes.data() + item.offset, item.size);
    // As Node's `new URL(input, base)`, the base is parsed with every input.
    const auto url = item.base ? qv::web::parse_url(input, std::string_view(*item.base)) : qv::web::parse_url(input);
    if (url) bytes += url->href().size();
  }
  return bytes;
}

double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Node running bench/url_node.js in its "serve" mode: one timed round over
// a group per request.
class NodeRounds {
 public:
  explicit NodeRounds(const std::filesystem::path& node)
      : node_({node.string(), QV_URL_NODE_SCRIPT, "serve", QV_URL_CORPUS}) {}

  // CPU nanoseconds per URL of one round over `group`; nullopt on failure.
  std::optional<double> round(const std::string& group) {
    if (!node_.started()) return std::nullopt;
    const std::optional<std::string> line = node_.ask(group);
    if (!line) return std::nullopt;
    return qv::bench::leading_number(*line);
  }

 private:
  qv::bench::NodeChild node_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Five rounds per group on each side, taken in turn (ours, then Node's), so
// that each pair runs under the same load; each timed pass follows an untimed
// one over the same group. The medians are compared.
void side_by_side(const std::map<std::string, Group>& groups) {
  std::optional<NodeRounds> node;
  const auto node_path = qv::testing::find_node();
  if (node_path) {
    node.emplace(*node_path);
  } else {
    std::printf("\nnode is not on PATH: the Node side is skipped\n");
  }
  parse_all(groups.at("all"));  // warm-up, as Node's side has one
  std::printf("\nURL corpus, median of 5 rounds, CPU ns per URL (Node: new URL(input, base).href)\n");
  std::printf("%-10s %8s %10s %10s %8s\n", "group", "urls", "ours", "node", "ratio");
  std::size_t sink = 0;
  for (const auto& [name, rows] : groups) {
    std::vector<double> ours, theirs;
    for (int r = 0; r < 5; ++r) {
      sink += parse_all(rows);  // untimed, as on Node's side
      const double start = thread_cpu_ns();
      sink += parse_all(rows);
      ours.push_back((thread_cpu_ns() - start) / static_cast<double>(rows.size()));
      if (node) {
        if (auto ns = node->round(name)) theirs.push_back(*ns);
      }
    }
    if (theirs.size() == ours.size()) {
      const double ratio = median(ours) / median(theirs);
      std::printf("%-10s %8zu %10.1f %10.1f %8.2f%s\n", name.c_str(), rows.size(), median(ours), median(theirs),
                  ratio, ratio <= 0.8 ? "" : "  (above 0.8)");
    } else {
      if (node) std::printf("node failed\n");
      std::printf("%-10s %8zu %10.1f %10s %8s\n", name.c_str(), rows.size(), median(ours), "-", "-");
    }
  }
  benchmark::DoNotOptimize(sink);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static const std::vector<UrlCorpusRow> corpus = qv::testing::load_url_corpus(QV_URL_CORPUS);
  static std::map<std::string, Group> groups;
  for (const auto& row : corpus) {
    for (Group* g : {&groups["all"], &groups[row.group]}) {
      g->items.push_back({g->bytes.size(), row.input.size(), row.base ? &*row.base : nullptr});
      g->bytes += row.input;
    }
  }
  for (const auto& [name, rows] : groups) {
    const auto* list = &rows;
    benchmark::RegisterBenchmark(("BM_UrlCorpus/" + name).c_str(), [list](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(parse_all(*list));
      state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list->size()));
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  side_by_side(groups);
  benchmark::Shutdown();
  return 0;
}
