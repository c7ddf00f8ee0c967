// Desk geometry: the monitor rectangles of one PC, which outer edge of them a point is on, how a
// virtual cursor moves across the monitors without falling into the gaps between them, where along
// an edge the cursor left (as a fraction), where it enters the neighbouring PC, and which PC is the
// neighbour on the layout grid.
//
// Pure arithmetic: no state, no locks, no OS calls; safe to call from any thread, including the
// hook procedures. Coordinates are physical pixels of the PC's virtual screen as signed 32-bit
// values; negative coordinates are normal (monitors left of or above the primary one). Every
// function works on any input, including extreme coordinates and empty desks, without overflow.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlink::geom {

// The layout grid that PCs are placed on.
inline constexpr int32_t GridColumns = 5;  // x 0 to 4
inline constexpr int32_t GridRows = 3;     // y 0 to 2

// An edge direction. The integer values travel in messages and settings.
enum class Dir : int32_t { None = 0, Left = 1, Right = 2, Up = 3, Down = 4 };

// "none", "left", "right", "up" or "down" (any value outside 0 to 4 reads as "none").
std::string_view String(Dir d);
// The inverse of String: the exact lower-case texts; anything else is nullopt.
std::optional<Dir> ParseDir(std::string_view text);
// The direction with this integer value, or nullopt outside 0 to 4.
std::optional<Dir> DirFromInt(int64_t v);

// A point of the virtual screen.
struct Point {
  int32_t X = 0;
  int32_t Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A monitor rectangle (JSON "l", "t", "r", "b"). Right and Bottom are exclusive: (x, y) is inside
// when Left <= x < Right and Top <= y < Bottom. A rectangle with Right <= Left or Bottom <= Top
// contains nothing.
struct Rect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;

  bool Contains(int64_t x, int64_t y) const { return Left <= x && x < Right && Top <= y && y < Bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A grid cell of the layout (JSON "x", "y").
struct Pos {
  int32_t X = 0;
  int32_t Y = 0;

  // Whether the cell lies on the 5 x 3 layout grid.
  bool OnGrid() const { return X >= 0 && X < GridColumns && Y >= 0 && Y < GridRows; }
  friend bool operator==(const Pos&, const Pos&) = default;
  friend auto operator<=>(const Pos&, const Pos&) = default;
};

// The result of Desk::Move: the new point and the outer edge at which the step was stopped
// (None when it was not stopped).
struct MoveResult {
  int32_t X = 0;
  int32_t Y = 0;
  Dir Hit = Dir::None;
  friend bool operator==(const MoveResult&, const MoveResult&) = default;
};

// The monitors of one PC, in order. The PC that measures its desk sorts it by Left, then Top
// (Sorted); a peer's desk is used in the order it arrives. Wherever two monitors tie, the earlier
// one wins. A desk may be empty: then Nearest and Bounds give the all-zero rectangle, OuterEdge
// gives None, Move leaves the point where it is, AlongEdge gives 0.5 and Entry gives (0, 0).
struct Desk {
  std::vector<Rect> Monitors;

  // The monitors sorted by Left, then Top, ascending; equal rectangles keep their order.
  static Desk Sorted(std::vector<Rect> monitors);

  bool Empty() const { return Monitors.empty(); }
  // Whether some monitor contains the point.
  bool Contains(int64_t x, int64_t y) const;
  // The bounding box: smallest Left and Top, largest Right and Bottom over all monitors.
  Rect Bounds() const;

  // The monitor nearest to the point (the first that contains it, when one does); on equal
  // distances the earlier monitor wins.
  Rect Nearest(int32_t x, int32_t y) const;

  // Whether the point is at or beyond an edge of its monitor that has no other monitor right
  // across it. Left and right are tested before up and down, so a bare corner reports left or
  // right.
  Dir OuterEdge(int32_t x, int32_t y) const;

  // Moves the point by a relative step, horizontal part first. A point outside every monitor is
  // first pulled to its nearest point. A step into a gap jumps to the monitor across it; a step
  // against an outer edge stops on the edge pixel and reports it, and then the vertical part of
  // the same step is dropped. Only the coordinate that moved is clamped into the monitor reached,
  // so after a jump the point may lie outside every monitor until the next Move.
  MoveResult Move(int32_t x, int32_t y, int32_t dx, int32_t dy) const;

  // The position along the bounding box in [0, 1]: horizontal for Up and Down, vertical for every
  // other dir. 0.5 when that span is 1 pixel or less.
  double AlongEdge(int32_t x, int32_t y, Dir dir) const;

  // The point at which a cursor that travelled in direction dir on the PC it left enters this
  // desk, frac being AlongEdge on that PC. It lies 2 or 3 pixels inside the edge it comes through, so
  // it is not itself on the outer edge leading back. A frac outside [0, 1] is taken as it stands
  // (the point is still pulled into a monitor); NaN counts as 0.
  Point Entry(Dir dir, double frac) const;
};

// Machine name -> grid cell, as in the settings.
using Positions = std::map<std::string, Pos>;
// Whether a PC, given by machine name, may be entered.
using Usable = std::function<bool(const std::string& name)>;

// The neighbour of `name` in direction dir on the layout grid, or "" when there is none.
// The adjacent cell decides when it is occupied: its PC if usable, else "" (an unusable neighbour
// is never skipped over). Only when the adjacent cell is empty and wrap is set does the step wrap
// round to the farthest PC on the opposite side of the same row (left/right) or column (up/down),
// if usable. Two names on one cell: the first in name order counts. An empty `usable` accepts
// every name.
std::string Neighbor(const Positions& positions, const std::string& name, Dir dir, bool wrap,
                     const Usable& usable);

// Readable forms for test failure messages and logs.
std::ostream& operator<<(std::ostream& os, Dir d);
std::ostream& operator<<(std::ostream& os, const Point& p);
std::ostream& operator<<(std::ostream& os, const Rect& r);
std::ostream& operator<<(std::ostream& os, const Pos& p);
std::ostream& operator<<(std::ostream& os, const MoveResult& m);

}  // namespace tarnlink::geom
