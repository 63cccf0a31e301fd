/*
 * Prints memory and thread figures for the test process on Linux. It sums the size of every
 * mapping in /proc/self/maps and lists the twelve largest in MiB. It then counts /proc/self/task
 * entries, subtracting two for "." and "..".
 */
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <dirent.h>
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"
using namespace qv::engine;
TEST(Probe, Maps) {
  std::ifstream in("/proc/self/maps"); std::string line; unsigned long total=0;
  struct M { unsigned long sz; std::string l; }; std::vector<M> ms;
  while (std::getline(in, line)) { unsigned long a,b; sscanf(line.c_str(), "%lx-%lx", &a,&b); total += b-a; ms.push_back({b-a, line}); }
  std::sort(ms.begin(), ms.end(), [](auto&x, auto&y){return x.sz>y.sz;});
  for (int i=0;i<12 && i<(int)ms.size();++i) printf("%8lu MiB %s\n", ms[i].sz>>20, ms[i].l.c_str());
  printf("total %lu MiB\n", total>>20);
  int n=0; DIR* d=opendir("/proc/self/task"); while (readdir(d)) ++n; closedir(d); printf("threads %d\n", n-2);
}
