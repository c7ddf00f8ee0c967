/*
 * Checks the monitor geometry and the neighbour lookup through tables of inputs and expected
 * results, each row run under a SCOPED_TRACE that names it on failure. Rectangles include Left and
 * Top and exclude Right and Bottom, so the last pixel of a 1920-wide monitor at 0 is x 1919.
 * OuterEdge tells which side of the desk a point touches, and Move walks a point and reports the
 * side that stopped it. AlongEdge then turns the point into a fraction of the desk's box, which
 * Entry turns back into a pixel on another desk. Neighbor is tested apart from that path, on grid
 * positions and a callback that may veto a name.
 */
#include "geom/geom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarnlink::geom {
namespace {

// The two ends of the range drive the overflow rows below. Their difference is 2^32 - 1, which
// doesn't fit in int32_t, so distances, spans and sums of coordinates have to be computed in a
// wider type.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Desks that the cases below share.
const Desk kSingle{{{0, 0, 1920, 1080}}};
// The shared coordinate 1920 is no overlap: x 1919 is the last column of the first monitor and x
// 1920 the first column of the second.
const Desk kSideBySide{{{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}};
const Desk kStacked{{{0, 0, 1920, 1080}, {0, 1080, 1920, 2160}}};
// The right monitor is taller and starts lower.
const Desk kDifferentHeights{{{0, 0, 1920, 1080}, {1920, 200, 3200, 1224}}};
// An 80-pixel gap between the two monitors.
const Desk kGap{{{0, 0, 1920, 1080}, {2000, 0, 3920, 1080}}};
// A secondary monitor left of the primary one.
const Desk kNegative{{{-1920, 0, 0, 1080}, {0, 0, 1920, 1080}}};
// The right monitor sits below the left one's bottom: nothing covers y 1080 to 1199.
const Desk kDiagonal{{{0, 0, 1920, 1080}, {1920, 1200, 3840, 2280}}};
// A desk without monitors is a valid input with a defined answer in each query tested below: a
// zero Rect, Dir::None, an unmoved point, the fraction 0.5 or the point {0, 0}.
const Desk kEmpty{};

// The integers are pinned as well as the texts, so reordering the enumerators fails here.
// EntryIsInsideAndNotOnTheEdgeLeadingBack also relies on these values, as it indexes an array by
// them.
TEST(Dir, TextFormsAndIntegersRoundTrip) {
  struct Case {
    Dir d;
    int32_t value;
    std::string_view text;
  } cases[] = {
      {Dir::None, 0, "none"}, {Dir::Left, 1, "left"}, {Dir::Right, 2, "right"},
      {Dir::Up, 3, "up"},     {Dir::Down, 4, "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int32_t>(c.d), c.value);
    EXPECT_EQ(String(c.d), c.text);
    EXPECT_EQ(ParseDir(c.text), c.d);
    EXPECT_EQ(DirFromInt(c.value), c.d);
  }
}

// Parsing is exact: another case, surrounding blanks and a number written as text all give nullopt
// instead of a near match.
TEST(Dir, RejectsUnknownTextsAndValues) {
  for (std::string_view t : {"", "Left", "RIGHT", " up", "down ", "north", "2"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ParseDir(t), std::nullopt);
  }
  // The value 2^32 has 32 zero low bits. Narrowed to int32_t before the range check it would
  // become 0 and pass as Dir::None, so the check has to be made on the 64-bit value.
  for (int64_t v : {int64_t{-1}, int64_t{5}, int64_t{1} << 32, int64_t{kMin}}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(DirFromInt(v), std::nullopt);
  }
  // Unlike the two parsers, String has no way to report failure, so a value outside the
  // enumeration falls back to the text of Dir::None.
  EXPECT_EQ(String(static_cast<Dir>(9)), "none");
}

// The two monitors at {0, 0} differ only in size, and size must not take part in the comparison. A
// sort that isn't stable, or one that also compared Right and Bottom, could put the 800-pixel one
// first. The order matters because Nearest settles ties by position in the list.
TEST(Desk, SortedOrdersByLeftThenTopAndKeepsTies) {
  Desk d = Desk::Sorted({{1920, 0, 3840, 1080},
                         {0, 1080, 1920, 2160},
                         {-1280, 0, 0, 1024},
                         {0, 0, 1920, 1080},
                         {0, 0, 800, 600}});
  std::vector<Rect> want{{-1280, 0, 0, 1024},
                         {0, 0, 1920, 1080},
                         {0, 0, 800, 600},  // same Left and Top: stays after the earlier one
                         {0, 1080, 1920, 2160},
                         {1920, 0, 3840, 1080}};
  EXPECT_EQ(d.Monitors, want);
}

// The box is the smallest rectangle around all monitors and may include areas that none of them
// covers. For the desk of different heights it reaches y 1224, although the left monitor ends at
// 1080.
TEST(Desk, BoundsCoverEveryMonitor) {
  EXPECT_EQ(kNegative.Bounds(), (Rect{-1920, 0, 1920, 1080}));
  EXPECT_EQ(kDifferentHeights.Bounds(), (Rect{0, 0, 3200, 1224}));
  EXPECT_EQ(kEmpty.Bounds(), Rect{});
}

// Distance is measured to the closest pixel inside a monitor, not to its excluded Right or Bottom.
// In the tie rows x 14 is 5 from pixel 9 and 5 from pixel 19, so list order decides, and swapping
// the monitors swaps the answer. Below the shorter monitor, (1910, 1200) is 121 rows under the
// left one but only 10 columns from the right one, which wins. In the far corner row both
// differences to the first monitor are 2^32 - 1, so even the sum of their squares exceeds 64 bits.
TEST(Desk, NearestPicksTheClosestMonitorAndTheEarlierOnTies) {
  struct Case {
    const char* name;
    Desk desk;
    int32_t x, y;
    Rect want;
  } cases[] = {
      {"inside the second", kSideBySide, 2000, 500, {1920, 0, 3840, 1080}},
      {"first pixel of the second", kSideBySide, 1920, 0, {1920, 0, 3840, 1080}},
      {"beyond the right end", kSideBySide, 9000, 500, {1920, 0, 3840, 1080}},
      {"in the gap, nearer the left", kGap, 1950, 500, {0, 0, 1920, 1080}},
      {"in the gap, nearer the right", kGap, 1970, 500, {2000, 0, 3920, 1080}},
      // 1919 is 40 from x 1959 and 2000 is 41 away: distances count to the last pixel inside.
      {"in the gap, 40 against 41", kGap, 1959, 500, {0, 0, 1920, 1080}},
      {"equidistant: the earlier wins", Desk{{{0, 0, 10, 10}, {19, 0, 29, 10}}}, 14, 5, {0, 0, 10, 10}},
      {"equidistant, other order", Desk{{{19, 0, 29, 10}, {0, 0, 10, 10}}}, 14, 5, {19, 0, 29, 10}},
      {"left of the primary", kNegative, -5, 10, {-1920, 0, 0, 1080}},
      {"below the shorter monitor", kDifferentHeights, 1910, 1200, {1920, 200, 3200, 1224}},
      // Overlapping monitors: the first that contains the point wins.
      {"overlap", Desk{{{0, 0, 100, 100}, {50, 50, 150, 150}}}, 60, 60, {0, 0, 100, 100}},
      {"empty desk", kEmpty, 5, 5, {}},
      // Differences of nearly 2^32 must not wrap.
      {"far right end", Desk{{{kMin, 0, kMin + 100, 100}, {kMax - 100, 0, kMax, 100}}}, kMax, 50,
       {kMax - 100, 0, kMax, 100}},
      {"far left end", Desk{{{kMax - 100, 0, kMax, 100}, {kMin, 0, kMin + 100, 100}}}, kMin, 50,
       {kMin, 0, kMin + 100, 100}},
      {"far corner", Desk{{{kMin, kMin, kMin + 1, kMin + 1}, {kMax - 1, kMin, kMax, kMin + 1}}}, kMax, kMax,
       {kMax - 1, kMin, kMax, kMin + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.desk.Nearest(c.x, c.y), c.want);
  }
}

// A side counts as outer when no monitor covers the pixel just across it, so the answer depends on
// where along the side the point is. At (1919, 100) the right monitor hasn't begun yet and the
// result is Right, while at (1919, 500) it is across and the result is None. Left and Right take
// precedence over Up and Down in corners. The extreme rows put that neighbouring pixel at or past
// the end of the int32_t range, where a plain x - 1 or x + 1 could overflow.
TEST(Desk, OuterEdge) {
  struct Case {
    const char* name;
    Desk desk;
    int32_t x, y;
    Dir want;
  } cases[] = {
      {"side by side: inner edge", kSideBySide, 1919, 500, Dir::None},
      {"side by side: inner edge from the right", kSideBySide, 1920, 500, Dir::None},
      {"side by side: right edge", kSideBySide, 3839, 500, Dir::Right},
      {"side by side: corner reports left", kSideBySide, 0, 0, Dir::Left},
      {"side by side: top-right corner reports right", kSideBySide, 3839, 0, Dir::Right},
      {"side by side: top", kSideBySide, 2500, 0, Dir::Up},
      {"side by side: bottom", kSideBySide, 1000, 1079, Dir::Down},
      {"side by side: middle", kSideBySide, 1000, 500, Dir::None},
      {"side by side: beyond the right", kSideBySide, 5000, 500, Dir::Right},
      {"side by side: above", kSideBySide, 1000, -40, Dir::Up},
      {"stacked: inner edge", kStacked, 500, 1079, Dir::None},
      {"stacked: inner edge from below", kStacked, 500, 1080, Dir::None},
      {"stacked: bottom", kStacked, 500, 2159, Dir::Down},
      {"stacked: top", kStacked, 500, 0, Dir::Up},
      {"stacked: left of the lower", kStacked, 0, 1500, Dir::Left},
      {"heights: nothing right of the upper part", kDifferentHeights, 1919, 100, Dir::Right},
      {"heights: shared part", kDifferentHeights, 1919, 500, Dir::None},
      {"heights: under the shorter monitor", kDifferentHeights, 1000, 1079, Dir::Down},
      {"heights: taller monitor's top", kDifferentHeights, 2500, 200, Dir::Up},
      {"heights: taller monitor's left below the shorter", kDifferentHeights, 1920, 1100, Dir::Left},
      {"gap: an edge facing a gap is outer", kGap, 1919, 500, Dir::Right},
      {"gap: other side", kGap, 2000, 500, Dir::Left},
      {"negative: far left", kNegative, -1920, 500, Dir::Left},
      {"negative: inner edge", kNegative, -1, 500, Dir::None},
      {"negative: inner edge from the primary", kNegative, 0, 500, Dir::None},
      {"empty desk", kEmpty, 0, 0, Dir::None},
      {"extreme left", Desk{{{kMin, 0, kMin + 100, 100}}}, kMin, 50, Dir::Left},
      {"extreme right", Desk{{{kMax - 100, 0, kMax, 100}}}, kMax - 1, 50, Dir::Right},
      {"extreme bottom", Desk{{{0, kMax - 100, 100, kMax}}}, 50, kMax, Dir::Down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.desk.OuterEdge(c.x, c.y), c.want);
  }
}

// The horizontal part is applied first, and if it is stopped the vertical part is dropped: from
// (10, 10) a step of (-30, 5) ends at (0, 10), not (0, 15). A target in no monitor is resolved
// through the nearest one. If that is the monitor the point started on, the point stops at its
// edge and Hit is set, as 1910 + 20 = 1930 does before the gap. If it is another monitor, the
// point jumps there with Hit None, as 1910 + 100 = 2010 does at y 990, where the third monitor is
// just 10 rows away.
TEST(Desk, Move) {
  // Two monitors with a narrow one between; the third lies beyond a 100-pixel gap and lower down.
  const Desk jump{{{0, 0, 1920, 1080}, {1920, 0, 1930, 1080}, {2000, 1000, 3920, 2080}}};
  struct Case {
    const char* name;
    Desk desk;
    int32_t x, y, dx, dy;
    // The expected point followed by the side that stopped it. Pulling an outside starting point
    // back onto the desk isn't a hit: (-50, 500) is first moved to x 0, then by 10, and reports
    // None.
    MoveResult want;
  } cases[] = {
      {"heights: stopped where nothing is across", kDifferentHeights, 1900, 100, 50, 0, {1919, 100, Dir::Right}},
      {"heights: crosses in the shared part", kDifferentHeights, 1900, 500, 50, 0, {1950, 500, Dir::None}},
      {"vertical part dropped at an edge", kSingle, 10, 10, -30, 5, {0, 10, Dir::Left}},
      {"plain diagonal step", kSingle, 10, 10, 5, 7, {15, 17, Dir::None}},
      {"no step", kSingle, 10, 10, 0, 0, {10, 10, Dir::None}},
      {"horizontal then stopped at the bottom", kSingle, 1915, 1075, 3, 10, {1918, 1079, Dir::Down}},
      {"stopped at the top", kSingle, 500, 5, 0, -10, {500, 0, Dir::Up}},
      {"stopped at the right", kSingle, 1910, 500, 100, 0, {1919, 500, Dir::Right}},
      {"side by side: crosses", kSideBySide, 1910, 500, 20, 0, {1930, 500, Dir::None}},
      {"side by side: crosses back", kSideBySide, 1925, 500, -20, 0, {1905, 500, Dir::None}},
      {"stacked: crosses down", kStacked, 500, 1070, 0, 20, {500, 1090, Dir::None}},
      {"stacked: stopped at the bottom", kStacked, 500, 2150, 0, 20, {500, 2159, Dir::Down}},
      {"stacked: crosses up", kStacked, 500, 1085, 0, -10, {500, 1075, Dir::None}},
      {"gap stops the cursor", kGap, 1910, 500, 20, 0, {1919, 500, Dir::Right}},
      {"gap: a step long enough lands on the far monitor", kGap, 1910, 500, 200, 0, {2110, 500, Dir::None}},
      {"negative: crosses to the left monitor", kNegative, 5, 500, -10, 0, {-5, 500, Dir::None}},
      {"negative: stopped at the far left", kNegative, -1915, 500, -10, 0, {-1920, 500, Dir::Left}},
      // A big step past the narrow monitor lands in a gap: it jumps to the nearest monitor and only
      // x is clamped, so y stays outside every monitor.
      {"jump across a gap", jump, 1910, 990, 100, 0, {2010, 990, Dir::None}},
      {"jump lands in the narrow monitor", jump, 1910, 100, 100, 0, {1929, 100, Dir::None}},
      {"outside point pulled back first", jump, 2010, 990, 0, 0, {2010, 1000, Dir::None}},
      {"outside point pulled back, then moved", kSingle, -50, 500, 10, 0, {10, 500, Dir::None}},
      {"outside corner pulled back", kSingle, -50, -50, 0, 0, {0, 0, Dir::None}},
      {"empty desk leaves the point", kEmpty, 7, 8, 5, 5, {7, 8, Dir::None}},
      // x + dx leaves the 32-bit range.
      {"extreme right", Desk{{{kMax - 100, 0, kMax, 100}}}, kMax - 2, 50, kMax, 0, {kMax - 1, 50, Dir::Right}},
      {"extreme left", Desk{{{kMin, 0, kMin + 100, 100}}}, kMin + 1, 50, kMin, 0, {kMin, 50, Dir::Left}},
      {"extreme down", Desk{{{0, kMax - 100, 100, kMax}}}, 50, kMax - 2, 0, kMax, {50, kMax - 1, Dir::Down}},
      {"step past the end of the range", Desk{{{kMin, 0, 0, 100}, {0, 0, kMax, 100}}}, 10, 50, kMax, 0,
       {kMax - 1, 50, Dir::Right}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.desk.Move(c.x, c.y, c.dx, c.dy), c.want);
  }
}

TEST(Desk, MoveNeverLeavesTheDeskAlongAWalk) {
  // A long walk of large steps over an awkward desk: every result stays within the desk's box, and a
  // point left in a gap after a jump is back on a monitor at the next Move.
  const Desk desk{{{-1280, -300, 0, 724}, {0, 0, 1920, 1080}, {1920, 200, 3200, 1224}, {2000, 1224, 2500, 1500}}};
  // The start lies on the second monitor; from here on each result is the start of the next step.
  int32_t x = 100, y = 100;
  const int32_t steps[][2] = {{-700, 30}, {900, -400}, {2500, 900}, {-50, 300}, {400, 400}, {-3000, -2000}};
  // Sixty steps go through the six moves ten times, each lap starting from wherever the last one
  // ended, so the same move is tried from different places.
  for (int i = 0; i < 60; ++i) {
    auto [dx, dy] = steps[i % 6];
    MoveResult m = desk.Move(x, y, dx, dy);
    SCOPED_TRACE(testing::Message() << "step " << i << " from (" << x << ", " << y << ") -> " << m);
    // Only the box is required here, not a monitor, because a jump clamps x alone and may leave y
    // in a gap.
    Rect box = desk.Bounds();
    EXPECT_TRUE(box.Contains(m.X, m.Y)) << box;
    // A zero step isolates the pull-back that Move does before moving: the point has to end on a
    // monitor, and with no movement there is no edge to report.
    MoveResult still = desk.Move(m.X, m.Y, 0, 0);
    EXPECT_TRUE(desk.Contains(still.X, still.Y)) << still;
    EXPECT_EQ(still.Hit, Dir::None);
    // The walk goes on from m and not from the corrected point, so that a position left in a gap
    // is also used as the start of a real step.
    x = m.X;
    y = m.Y;
  }
}

// The fraction is the offset from the box's first pixel divided by the span minus one, so the
// first pixel gives 0 and the last exactly 1: y 1079 of 1080 rows is 1079 / 1079. A span of one
// pixel would divide by zero and gives 0.5 instead. Up and Down measure along x, the other
// directions along y. The box of the whole desk is the measure, not the monitor under the point,
// so x 1920 on two monitors is 1920 / 3839.
TEST(Desk, AlongEdge) {
  struct Case {
    const char* name;
    Desk desk;
    int32_t x, y;
    Dir dir;
    double want;
  } cases[] = {
      {"one pixel wide, up", Desk{{{0, 0, 1, 1080}}}, 0, 500, Dir::Up, 0.5},
      {"one pixel wide, down", Desk{{{0, 0, 1, 1080}}}, 0, 500, Dir::Down, 0.5},
      {"one pixel wide, left uses the height", Desk{{{0, 0, 1, 1080}}}, 0, 539, Dir::Left, 539.0 / 1079},
      {"top", kSingle, 1919, 0, Dir::Right, 0.0},
      {"bottom", kSingle, 1919, 1079, Dir::Right, 1.0},
      {"middle", kSingle, 0, 540, Dir::Left, 540.0 / 1079},
      {"none uses the height", kSingle, 0, 540, Dir::None, 540.0 / 1079},
      {"up uses the width", kSingle, 1919, 0, Dir::Up, 1.0},
      {"down across two monitors", kSideBySide, 1920, 1079, Dir::Down, 1920.0 / 3839},
      {"below the box clamps to 1", kSingle, 0, 5000, Dir::Left, 1.0},
      {"above the box clamps to 0", kSingle, 0, -5, Dir::Left, 0.0},
      {"box of different heights", kDifferentHeights, 3199, 612, Dir::Right, 612.0 / 1223},
      {"negative origin", kNegative, -1920, 0, Dir::Up, 0.0},
      {"negative origin, middle", kNegative, 0, 0, Dir::Down, 1920.0 / 3839},
      {"empty desk", kEmpty, 0, 0, Dir::Right, 0.5},
      // Spans of nearly 2^32 pixels must not wrap.
      {"full range, right end", Desk{{{kMin, kMin, kMax, kMax}}}, kMax - 1, 0, Dir::Up, 1.0},
      {"full range, left end", Desk{{{kMin, kMin, kMax, kMax}}}, kMin, 0, Dir::Down, 0.0},
      {"full range, bottom", Desk{{{kMin, kMin, kMax, kMax}}}, 0, kMax - 1, Dir::Left, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(c.desk.AlongEdge(c.x, c.y, c.dir), c.want);
  }
}

// The direction is that of travel, so Right enters at the left side. Entry points keep 2 pixels
// off the monitor's border: x 2 on the left, and 1919 - 2 = 1917 on the right. The place along the
// side is the fraction of the box's span minus one, truncated: 0.5 * 1079 = 539.5 gives 539. With
// a negative origin the offset is truncated before the origin is added, so -1080 + 539 = -541,
// whereas truncating -540.5 would give -540. Fractions outside 0 to 1 are clamped and NaN counts
// as 0.
TEST(Desk, Entry) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Desk desk;
    Dir dir;
    double frac;
    // On the 5-pixel monitor both sides lead to x 2, and y stays at 4 or 0 because there is no
    // room for an inset. On the desk of different heights, fraction 0 from the right selects the
    // left monitor, since the right one doesn't reach up to row 0.
    Point want;
  } cases[] = {
      {"single: from the left side", kSingle, Dir::Right, 0.5, {2, 539}},
      {"single: from the right side", kSingle, Dir::Left, 0.5, {1917, 539}},
      {"single: from the top", kSingle, Dir::Down, 0, {2, 2}},
      {"single: from the bottom", kSingle, Dir::Up, 1, {1917, 1077}},
      {"single: none enters at the bottom", kSingle, Dir::None, 0.5, {959, 1077}},
      {"single: top of the left side keeps 2 pixels", kSingle, Dir::Right, 0, {2, 2}},
      {"single: bottom of the right side keeps 3 pixels", kSingle, Dir::Left, 1, {1917, 1077}},
      {"heights: right side at the top is the left monitor", kDifferentHeights, Dir::Left, 0, {1917, 2}},
      {"heights: right side at the bottom", kDifferentHeights, Dir::Left, 1, {3197, 1221}},
      {"heights: left side at the bottom", kDifferentHeights, Dir::Right, 1, {1922, 1221}},
      {"heights: left side in the middle", kDifferentHeights, Dir::Right, 0.5, {2, 611}},
      {"heights: right side in the middle", kDifferentHeights, Dir::Left, 0.5, {3197, 611}},
      {"stacked: from the top", kStacked, Dir::Down, 0.5, {959, 2}},
      {"stacked: from the bottom", kStacked, Dir::Up, 0.5, {959, 2157}},
      {"stacked: none takes the first monitor", kStacked, Dir::None, 0.5, {959, 1077}},
      {"side by side: from the top over the second", kSideBySide, Dir::Down, 0.75, {2879, 2}},
      // yy = 1139 lies between the monitors: the nearest monitor to that side's end is taken.
      {"no monitor at that height, left side", kDiagonal, Dir::Right, 0.5, {2, 1077}},
      {"no monitor at that height, right side", kDiagonal, Dir::Left, 0.5, {3837, 1202}},
      {"no monitor under that x, from the top", Desk{{{0, 0, 1000, 1000}, {2000, 500, 3000, 1500}}}, Dir::Down,
       0.5, {997, 2}},
      {"no monitor under that x, from the bottom", Desk{{{0, 0, 1000, 1000}, {2000, 500, 3000, 1500}}}, Dir::Up,
       0.5, {2002, 1497}},
      {"negative origin", Desk{{{-1920, -1080, 0, 0}}}, Dir::Right, 0.5, {-1918, -541}},
      {"negative origin, from the right", kNegative, Dir::Left, 0.5, {1917, 539}},
      {"negative origin, from the left", kNegative, Dir::Right, 0.5, {-1918, 539}},
      {"tiny monitor: no inset", Desk{{{0, 0, 5, 5}}}, Dir::Right, 1, {2, 4}},
      {"tiny monitor: right side", Desk{{{0, 0, 5, 5}}}, Dir::Left, 0, {2, 0}},
      {"one pixel monitor", Desk{{{10, 10, 11, 11}}}, Dir::Right, 0.5, {10, 10}},
      {"one pixel monitor, from the top", Desk{{{10, 10, 11, 11}}}, Dir::Down, 0.5, {10, 10}},
      {"empty desk", kEmpty, Dir::Right, 0.5, {0, 0}},
      {"NaN counts as 0", kSingle, Dir::Right, nan, {2, 2}},
      {"fraction above 1 stays on the desk", kSingle, Dir::Right, 5.0, {2, 1077}},
      {"infinite fraction", kSingle, Dir::Left, inf, {1917, 1077}},
      {"negative infinite fraction", kSingle, Dir::Down, -inf, {2, 2}},
      {"full range", Desk{{{kMin, kMin, kMax, kMax}}}, Dir::Left, 1, {kMax - 3, kMax - 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.desk.Entry(c.dir, c.frac), c.want);
  }
}

// Guards against bouncing: a point that entered on its way in must not at once count as touching
// the side that leads back. Every direction but None is combined with fractions from end to end,
// on desks with gaps and uneven sides too.
TEST(Desk, EntryIsInsideAndNotOnTheEdgeLeadingBack) {
  struct {
    const char* name;
    Desk desk;
  } desks[] = {{"single", kSingle},         {"side by side", kSideBySide}, {"stacked", kStacked},
               {"heights", kDifferentHeights}, {"gap", kGap},           {"negative", kNegative},
               {"diagonal", kDiagonal}};
  // Indexed by the integer value of Dir, so the order must follow None, Left, Right, Up, Down;
  // each entry is the opposite direction.
  const Dir back[] = {Dir::None, Dir::Right, Dir::Left, Dir::Down, Dir::Up};
  for (const auto& d : desks) {
    for (Dir dir : {Dir::Left, Dir::Right, Dir::Up, Dir::Down}) {
      // The ends 0.0 and 1.0 aim at the corners, where a point could touch two sides at once.
      for (double f : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) {
        Point p = d.desk.Entry(dir, f);
        SCOPED_TRACE(testing::Message() << d.name << " " << dir << " " << f << " -> " << p);
        EXPECT_TRUE(d.desk.Contains(p.X, p.Y));
        EXPECT_NE(d.desk.OuterEdge(p.X, p.Y), back[static_cast<int>(dir)]);
        // Moving one pixel back towards the edge it came through must not leave the desk yet.
        int32_t dx = dir == Dir::Right ? -1 : dir == Dir::Left ? 1 : 0;
        // Y grows downwards, so a point that entered travelling Down goes back with -1. One of dx
        // and dy is 0 in each direction.
        int32_t dy = dir == Dir::Down ? -1 : dir == Dir::Up ? 1 : 0;
        EXPECT_EQ(d.desk.Move(p.X, p.Y, dx, dy).Hit, Dir::None);
      }
    }
  }
}

TEST(Desk, CrossingKeepsTheFractionAlongTheEdge) {
  // Leaving a 1080-pixel desk at its right edge and entering a 1440-pixel desk: the entry height
  // follows the fraction, so the middle maps to the middle.
  const Desk other{{{0, 0, 2560, 1440}}};
  // Here f is 540 / 1079, about 0.50046, and times 1439 that is 720.17, which truncates to row
  // 720.
  double f = kSingle.AlongEdge(1919, 540, Dir::Right);
  Point p = other.Entry(Dir::Right, f);
  EXPECT_EQ(p, (Point{2, 720}));
  // And back again; the truncation may cost a pixel.
  double back = other.AlongEdge(p.X, p.Y, Dir::Left);
  // On the way back 720 / 1439 times 1079 is about 539.9, which truncates to 539: one row above
  // the 540 the trip started from.
  EXPECT_EQ(kSingle.Entry(Dir::Left, back), (Point{1917, 539}));
}

// GoogleTest builds a new fixture object for each TEST_F, so both lists start empty in each test
// and nothing recorded in one reaches another.
class NeighborTest : public testing::Test {
 protected:
  // Names that the usable callback rejects, and every name it was asked about.
  std::vector<std::string> unusable;
  // Kept in call order with repeats, so a test can prove which names were consulted and which were
  // not.
  std::vector<std::string> asked;
  // The callback captures the fixture itself, so changes a test makes to unusable take effect at
  // the next call without building it again.
  Usable usable = [this](const std::string& n) {
    asked.push_back(n);
    return std::find(unusable.begin(), unusable.end(), n) == unusable.end();
  };
};

// The adjacent cell is tried first. Only if it is free and wrap is set does the search go to the
// far end of the same row or column. In the row with a gap, P1 going Right finds cell 1 free, and
// the leftmost PC of the row is P1 itself, so there is no neighbour; going Left it reaches P3.
TEST_F(NeighborTest, GridSteps) {
  const Positions row{{"P1", {1, 1}}, {"P2", {2, 1}}, {"P3", {3, 1}}};
  const Positions gapRow{{"P1", {0, 1}}, {"P3", {2, 1}}};
  const Positions column{{"A", {2, 0}}, {"B", {2, 1}}, {"C", {2, 2}}};
  const Positions scattered{{"A", {0, 0}}, {"B", {4, 1}}, {"C", {1, 1}}, {"D", {3, 1}}};
  // C is listed before B on purpose: the answer B shows that name order decides a shared cell, not
  // the order of listing.
  const Positions shared{{"A", {1, 1}}, {"C", {2, 1}}, {"B", {2, 1}}};
  // In 32 bits kMax + 1 could wrap round to kMin, and R would seem to have L as its direct right
  // neighbour even with wrap off.
  const Positions extreme{{"L", {kMin, 0}}, {"R", {kMax, 0}}};
  struct Case {
    const char* name;
    Positions pos;
    std::string from;
    Dir dir;
    bool wrap;
    std::string want;
  } cases[] = {
      {"adjacent right", row, "P1", Dir::Right, false, "P2"},
      {"adjacent left", row, "P2", Dir::Left, true, "P1"},
      {"wrap right from the end", row, "P3", Dir::Right, true, "P1"},
      {"wrap left from the start", row, "P1", Dir::Left, true, "P3"},
      {"no wrap", row, "P3", Dir::Right, false, ""},
      {"nothing below", row, "P2", Dir::Down, true, ""},
      {"gap in the row is not jumped", gapRow, "P1", Dir::Right, true, ""},
      {"wrap finds the far side across the gap", gapRow, "P1", Dir::Left, true, "P3"},
      {"column down", column, "A", Dir::Down, false, "B"},
      {"column wraps down", column, "C", Dir::Down, true, "A"},
      {"column wraps up", column, "A", Dir::Up, true, "C"},
      {"wrap stays in the row", scattered, "B", Dir::Right, true, "C"},
      {"wrap stays in the column", scattered, "A", Dir::Up, true, ""},
      {"none", row, "P1", Dir::None, true, ""},
      {"unknown name", row, "P9", Dir::Right, true, ""},
      {"unknown direction value", row, "P1", static_cast<Dir>(7), true, ""},
      {"shared cell: first in name order", shared, "A", Dir::Right, false, "B"},
      {"extreme right: no wrap", extreme, "R", Dir::Right, false, ""},
      {"extreme right wraps the whole range", extreme, "R", Dir::Right, true, "L"},
      {"extreme left wraps", extreme, "L", Dir::Left, true, "R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Neighbor(c.pos, c.from, c.dir, c.wrap, usable), c.want);
  }
}

// An unusable PC still occupies its cell. The search ends at the first candidate, and a veto there
// means no neighbour, not a reason to look further.
TEST_F(NeighborTest, UnusableNeighboursAreNeverSkipped) {
  const Positions pos{{"P0", {0, 1}}, {"P1", {1, 1}}, {"P2", {2, 1}}, {"P3", {3, 1}}};
  unusable = {"P0", "P2"};
  // The adjacent cell is taken by an unusable PC: no wrap-around to the usable P3.
  EXPECT_EQ(Neighbor(pos, "P1", Dir::Left, true, usable), "");
  EXPECT_EQ(Neighbor(pos, "P1", Dir::Right, true, usable), "");
  // One question per call: P3, which wrapping left from P1 would have reached, was never asked
  // about.
  EXPECT_EQ(asked, (std::vector<std::string>{"P0", "P2"}));

  // The wrap target itself must be usable too.
  asked.clear();
  EXPECT_EQ(Neighbor(pos, "P3", Dir::Right, true, usable), "");
  // P0 is the far end of the row and is refused; P1, the next usable one along, isn't tried in its
  // place.
  EXPECT_EQ(asked, (std::vector<std::string>{"P0"}));
  unusable.clear();
  EXPECT_EQ(Neighbor(pos, "P3", Dir::Right, true, usable), "P0");
}

// Without a callback there is no filter, so callers that accept every PC need not supply one. A
// map without positions doesn't contain the starting name either and gives no neighbour.
TEST_F(NeighborTest, EmptyCallbackAcceptsEveryName) {
  const Positions pos{{"A", {0, 0}}, {"B", {1, 0}}};
  EXPECT_EQ(Neighbor(pos, "A", Dir::Right, false, Usable{}), "B");
  EXPECT_EQ(Neighbor(Positions{}, "A", Dir::Right, true, Usable{}), "");
}

// The grid has columns 0 to 4 and rows 0 to 2, both ends included. Neighbor doesn't depend on this
// limit: GridSteps gives it positions at kMin and kMax.
TEST(Pos, OnGrid) {
  EXPECT_TRUE((Pos{0, 0}.OnGrid()));
  EXPECT_TRUE((Pos{4, 2}.OnGrid()));
  EXPECT_FALSE((Pos{5, 0}.OnGrid()));
  EXPECT_FALSE((Pos{0, 3}.OnGrid()));
  EXPECT_FALSE((Pos{-1, 1}.OnGrid()));
}

}  // namespace
}  // namespace tarnlink::geom
