// The challenge window's rectangle beside its reference window and the outer
// placement that makes a window's frame cover it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "site_flow/window_ops.hpp"

namespace qv::site_flow {
namespace {

// Pairs a reference window's position, size and monitor with the challenge rectangle expected for
// that input.
struct RectCase {
  const char* name;
  shell::Position reference_position;
  shell::Size reference_size;
  shell::Monitor monitor;
  ChallengeRect expected;
};

// Worked examples: a 1000-wide reference at x 0 gives x 1000 and width 600; at x 920 the right
// edge would reach 2520, so x is pulled to 1920 minus 600, giving 1320; a reference at y 900 and
// 700 tall ends at 1780, so y becomes 1080 minus 700, giving 380; a 4000-wide reference gives
// width 2400, which is clamped to 1920.
TEST(ChallengeGeometry, RectangleBesideTheReferenceClampedToItsMonitor) {
  const shell::Monitor hd{{0, 0}, {1920, 1080}, 1.0};
  const RectCase cases[] = {
      {"to the right, 0.6 of the width", {0, 0}, {1000, 700}, hd, {1000, 0, 600, 700}},
      {"keeps the reference's y", {100, 200}, {800, 500}, hd, {900, 200, 480, 500}},
      {"right edge at the monitor's: pulled left over the reference", {920, 0}, {1000, 700}, hd,
       {1320, 0, 600, 700}},
      {"taller than the monitor and above it", {0, -300}, {1000, 1500}, hd, {1000, 0, 600, 1080}},
      {"below the monitor's bottom", {0, 900}, {1000, 700}, hd, {1000, 380, 600, 700}},
      {"left of the monitor", {-2000, 10}, {1000, 700}, hd, {0, 10, 600, 700}},
      {"wider than the monitor", {0, 0}, {4000, 700}, hd, {0, 0, 1920, 700}},
      {"second monitor at an offset", {2000, 100}, {1000, 800}, {{1920, 0}, {1280, 1024}, 1.0},
       {2600, 100, 600, 800}},
      {"odd width keeps the fraction", {0, 0}, {1001, 700}, hd, {1001, 0, 600.6, 700}},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChallengeRect r = challenge_rect_for(c.reference_position, c.reference_size, c.monitor);
    // Exact double comparison works because 0.6 of the width can be fractional, as 600.6 is for
    // 1001.
    EXPECT_DOUBLE_EQ(r.x, c.expected.x);
    EXPECT_DOUBLE_EQ(r.y, c.expected.y);
    EXPECT_DOUBLE_EQ(r.width, c.expected.width);
    EXPECT_DOUBLE_EQ(r.height, c.expected.height);
  }
}

struct PlacementCase {
  const char* name;
  ChallengeRect rect;
  shell::Size outer;
  shell::Size inner;
  OuterPlacement expected;
};

// The frame is outer size minus inner size, here 16 by 39, and it is taken off the rectangle's
// size only; x and y pass through after rounding.
TEST(ChallengeGeometry, OuterPlacementSubtractsTheFrameAndRoundsHalfAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PlacementCase cases[] = {
      {"frame 16 x 39", {1000, 0, 600, 700}, {1016, 739}, {1000, 700}, {1000, 0, 584, 661}},
      {"no frame", {10, 20, 600, 700}, {800, 600}, {800, 600}, {10, 20, 600, 700}},
      {"frame wider than the rectangle gives 1", {0, 0, 10, 700}, {1016, 739}, {1000, 700}, {0, 0, 1, 661}},
      {"frame taller than the rectangle gives 1", {0, 0, 600, 20}, {1016, 739}, {1000, 700}, {0, 0, 584, 1}},
      {"outer smaller than inner counts as no frame", {0, 0, 600, 700}, {900, 600}, {1000, 700}, {0, 0, 600, 700}},
      {"halves away from zero", {2.5, -2.5, 600.5, 700.5}, {600, 600}, {600, 600}, {3, -3, 601, 701}},
      {"below half", {2.4, -2.4, 600.4, 700.4}, {600, 600}, {600, 600}, {2, -2, 600, 700}},
      {"fraction of the 0.6 width", {1001, 0, 600.6, 700}, {1016, 739}, {1000, 700}, {1001, 0, 585, 661}},
      {"saturates", {1e12, -1e12, 1e12, 700}, {600, 600}, {600, 600},
       {2147483647, -2147483647 - 1, 4294967295u, 700}},
      {"not a number", {nan, nan, nan, nan}, {600, 600}, {600, 600}, {0, 0, 0, 0}},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    OuterPlacement p = outer_placement_for(c.rect, c.outer, c.inner);
    EXPECT_EQ(p.x, c.expected.x);
    EXPECT_EQ(p.y, c.expected.y);
    EXPECT_EQ(p.width, c.expected.width);
    EXPECT_EQ(p.height, c.expected.height);
  }
}

}  // namespace
}  // namespace qv::site_flow
