#include "geom/geom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <utility>

namespace tarnlink::geom {
namespace {

// Internally every coordinate is 64-bit: an edge pixel's neighbour (Left - 1, Right) and a point
// plus a step can leave the 32-bit range, and squared distances need even more room.
using I64 = int64_t;

// The clamp used throughout: lo if hi < lo or v < lo, otherwise the smaller of v and hi.
I64 clampTo(I64 v, I64 lo, I64 hi) {
  if (hi < lo || v < lo) return lo;
  return std::min(v, hi);
}

// Results go back as 32-bit coordinates. They are in range except on degenerate monitors
// (Right <= Left) at the very ends of the range; saturate there instead of wrapping.
int32_t to32(I64 v) {
  return static_cast<int32_t>(
      std::clamp<I64>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Squared distance from (x, y) to the nearest point of r. The differences reach about 2^34 here,
// so their squares and the sum are taken in 128 bits.
unsigned __int128 distance2(const Rect& r, I64 x, I64 y) {
  I64 dx = x - clampTo(x, r.Left, I64{r.Right} - 1);
  I64 dy = y - clampTo(y, r.Top, I64{r.Bottom} - 1);
  auto sq = [](I64 d) {
    auto m = static_cast<unsigned __int128>(d < 0 ? -d : d);
    return m * m;
  };
  return sq(dx) + sq(dy);
}

const Rect& nearestOf(const std::vector<Rect>& ms, I64 x, I64 y) {
  static const Rect none{};
  const Rect* best = nullptr;
  unsigned __int128 bestD = 0;
  for (const Rect& r : ms) {
    auto d = distance2(r, x, y);
    if (!best || d < bestD) {
      best = &r;
      bestD = d;
      if (d == 0) break;  // inside: nothing later can be strictly nearer
    }
  }
  return best ? *best : none;
}

bool anyContains(const std::vector<Rect>& ms, I64 x, I64 y) {
  return std::any_of(ms.begin(), ms.end(), [&](const Rect& r) { return r.Contains(x, y); });
}

struct Box {
  I64 Left = 0, Top = 0, Right = 0, Bottom = 0;
};

Box boxOf(const std::vector<Rect>& ms) {
  if (ms.empty()) return {};
  Box b{ms[0].Left, ms[0].Top, ms[0].Right, ms[0].Bottom};
  for (const Rect& r : ms) {
    b.Left = std::min<I64>(b.Left, r.Left);
    b.Top = std::min<I64>(b.Top, r.Top);
    b.Right = std::max<I64>(b.Right, r.Right);
    b.Bottom = std::max<I64>(b.Bottom, r.Bottom);
  }
  return b;
}

// The offset into a span of `extent` pixels at fraction frac, truncated towards zero. NaN counts
// as 0 and absurd fractions are capped well outside any desk, so the conversion is always defined.
I64 offsetAt(I64 extent, double frac) {
  double t = static_cast<double>(extent) * frac;
  if (std::isnan(t)) return 0;
  constexpr double cap = 1e12;
  return static_cast<I64>(std::clamp(t, -cap, cap));
}

// Clamps a coordinate into [lo, hi) of a monitor, keeping `inset` pixels off each side when the
// monitor is more than 6 pixels long: 2 at the low side, 3 at the high side.
I64 clampInset(I64 v, I64 lo, I64 hi) {
  if (hi - lo > 6) return clampTo(v, lo + 2, hi - 3);
  return clampTo(v, lo, hi - 1);
}

}  // namespace

std::string_view String(Dir d) {
  switch (d) {
    case Dir::Left: return "left";
    case Dir::Right: return "right";
    case Dir::Up: return "up";
    case Dir::Down: return "down";
    default: return "none";
  }
}

std::optional<Dir> ParseDir(std::string_view text) {
  for (Dir d : {Dir::None, Dir::Left, Dir::Right, Dir::Up, Dir::Down})
    if (text == String(d)) return d;
  return std::nullopt;
}

std::optional<Dir> DirFromInt(int64_t v) {
  if (v < 0 || v > 4) return std::nullopt;
  return static_cast<Dir>(v);
}

Desk Desk::Sorted(std::vector<Rect> monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const Rect& a, const Rect& b) {
    return a.Left != b.Left ? a.Left < b.Left : a.Top < b.Top;
  });
  return Desk{std::move(monitors)};
}

bool Desk::Contains(int64_t x, int64_t y) const { return anyContains(Monitors, x, y); }

Rect Desk::Bounds() const {
  Box b = boxOf(Monitors);
  return Rect{to32(b.Left), to32(b.Top), to32(b.Right), to32(b.Bottom)};
}

Rect Desk::Nearest(int32_t x, int32_t y) const { return nearestOf(Monitors, x, y); }

Dir Desk::OuterEdge(int32_t x, int32_t y) const {
  if (Monitors.empty()) return Dir::None;
  const Rect& r = nearestOf(Monitors, x, y);
  I64 cy = clampTo(y, r.Top, I64{r.Bottom} - 1);
  I64 cx = clampTo(x, r.Left, I64{r.Right} - 1);
  if (x <= r.Left && !Contains(I64{r.Left} - 1, cy)) return Dir::Left;
  if (x >= I64{r.Right} - 1 && !Contains(r.Right, cy)) return Dir::Right;
  if (y <= r.Top && !Contains(cx, I64{r.Top} - 1)) return Dir::Up;
  if (y >= I64{r.Bottom} - 1 && !Contains(cx, r.Bottom)) return Dir::Down;
  return Dir::None;
}

MoveResult Desk::Move(int32_t x0, int32_t y0, int32_t dx, int32_t dy) const {
  if (Monitors.empty()) return {x0, y0, Dir::None};
  I64 x = x0, y = y0;
  if (!Contains(x, y)) {
    const Rect& r = nearestOf(Monitors, x, y);
    x = clampTo(x, r.Left, I64{r.Right} - 1);
    y = clampTo(y, r.Top, I64{r.Bottom} - 1);
  }

  // One coordinate of a step: on into the monitor that lies across the edge it reaches, else
  // stopped on that edge (true: an outer edge held it).
  auto stepAlong = [&](bool horizontal, I64 d) {
    I64& pos = horizontal ? x : y;
    auto inside = [&](I64 p) { return horizontal ? Contains(p, y) : Contains(x, p); };
    auto low = [&](const Rect& r) { return I64{horizontal ? r.Left : r.Top}; };
    auto high = [&](const Rect& r) { return I64{horizontal ? r.Right : r.Bottom}; };
    const I64 next = pos + d;
    if (inside(next)) {
      pos = next;
      return false;
    }
    const Rect r = nearestOf(Monitors, x, y);
    if (inside(d < 0 ? low(r) - 1 : high(r))) {
      const Rect& r2 = horizontal ? nearestOf(Monitors, next, y) : nearestOf(Monitors, x, next);
      pos = clampTo(next, low(r2), high(r2) - 1);
      return false;
    }
    pos = d < 0 ? low(r) : high(r) - 1;
    return true;
  };

  Dir hit = Dir::None;
  if (dx != 0 && stepAlong(true, dx)) hit = dx < 0 ? Dir::Left : Dir::Right;
  // A step stopped at an outer edge drops its vertical part.
  if (dy != 0 && hit == Dir::None && stepAlong(false, dy)) hit = dy < 0 ? Dir::Up : Dir::Down;
  return {to32(x), to32(y), hit};
}

double Desk::AlongEdge(int32_t x, int32_t y, Dir dir) const {
  Box b = boxOf(Monitors);
  bool horizontal = dir == Dir::Up || dir == Dir::Down;
  I64 lo = horizontal ? b.Left : b.Top;
  I64 span = horizontal ? b.Right - b.Left : b.Bottom - b.Top;
  I64 v = horizontal ? x : y;
  if (span <= 1) return 0.5;
  double f = static_cast<double>(v - lo) / static_cast<double>(span - 1);
  return std::clamp(f, 0.0, 1.0);
}

Point Desk::Entry(Dir dir, double frac) const {
  if (Monitors.empty()) return {};
  Box b = boxOf(Monitors);

  if (dir == Dir::Left || dir == Dir::Right) {
    I64 yy = b.Top + offsetAt(b.Bottom - b.Top - 1, frac);
    // Entering from the left side (travelling right) takes the left-most monitor at that
    // height, entering from the right side the right-most one.
    const Rect* pick = nullptr;
    for (const Rect& r : Monitors) {
      if (!(r.Top <= yy && yy < r.Bottom)) continue;
      if (!pick || (dir == Dir::Right ? r.Left < pick->Left : r.Right > pick->Right)) pick = &r;
    }
    const Rect& m = pick ? *pick : nearestOf(Monitors, dir == Dir::Right ? b.Left : b.Right, yy);
    I64 y = clampInset(yy, m.Top, m.Bottom);
    I64 x = dir == Dir::Right ? std::min<I64>(I64{m.Left} + 2, I64{m.Right} - 1)
                              : std::max<I64>(m.Left, I64{m.Right} - 3);
    return {to32(x), to32(y)};
  }

  I64 xx = b.Left + offsetAt(b.Right - b.Left - 1, frac);
  const Rect* pick = nullptr;
  for (const Rect& r : Monitors) {
    if (!(r.Left <= xx && xx < r.Right)) continue;
    if (!pick) {
      pick = &r;
    } else if (dir == Dir::Down ? r.Top < pick->Top : dir == Dir::Up && r.Bottom > pick->Bottom) {
      pick = &r;
    }
  }
  const Rect& m = pick ? *pick : nearestOf(Monitors, xx, dir == Dir::Up ? b.Bottom : b.Top);
  I64 x = clampInset(xx, m.Left, m.Right);
  I64 y = dir == Dir::Down ? std::min<I64>(I64{m.Top} + 2, I64{m.Bottom} - 1)
                           : std::max<I64>(m.Top, I64{m.Bottom} - 3);
  return {to32(x), to32(y)};
}

std::string Neighbor(const Positions& positions, const std::string& name, Dir dir, bool wrap,
                     const Usable& usable) {
  auto self = positions.find(name);
  if (self == positions.end()) return {};
  I64 sx = 0, sy = 0;
  switch (dir) {
    case Dir::Left: sx = -1; break;
    case Dir::Right: sx = 1; break;
    case Dir::Up: sy = -1; break;
    case Dir::Down: sy = 1; break;
    default: return {};
  }
  auto ok = [&](const std::string& n) { return !usable || usable(n); };
  const I64 x = self->second.X, y = self->second.Y;

  // Cell -> name; where two names share a cell, the first in name order keeps it.
  std::map<std::pair<I64, I64>, const std::string*> cells;
  for (const auto& [n, p] : positions) cells.emplace(std::pair<I64, I64>{p.X, p.Y}, &n);

  if (auto adj = cells.find({x + sx, y + sy}); adj != cells.end())
    return ok(*adj->second) ? *adj->second : std::string{};

  if (!wrap) return {};
  // Wrap round to the farthest PC on the opposite side of the same row or column.
  const std::string* best = nullptr;
  I64 bestScore = 0;
  for (const auto& [n, p] : positions) {
    if (n == name) continue;
    if (sx != 0 ? p.Y != y : p.X != x) continue;
    I64 score = sx * (x - p.X) + sy * (y - p.Y);
    if (score > bestScore) {
      bestScore = score;
      best = &n;
    }
  }
  if (best && ok(*best)) return *best;
  return {};
}

std::ostream& operator<<(std::ostream& os, Dir d) {
  return os << String(d) << '(' << static_cast<int32_t>(d) << ')';
}
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << '(' << p.X << ", " << p.Y << ')'; }
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << '[' << r.Left << ", " << r.Top << ", " << r.Right << ", " << r.Bottom << ']';
}
std::ostream& operator<<(std::ostream& os, const Pos& p) { return os << '(' << p.X << ", " << p.Y << ')'; }
std::ostream& operator<<(std::ostream& os, const MoveResult& m) {
  return os << '(' << m.X << ", " << m.Y << ", " << String(m.Hit) << ')';
}

}  // namespace tarnlink::geom
