from ..common import Fail, wait_for
from ..pc import injected_move_at, injected_moves, near, placed_at
from ..figures import latency_and_floors
from . import scenario


# X button -> what B's window must log for that click: (event, button or wheel delta, down or
# horizontal, injected).
CLICKS = [
    ("1", [("button", 1, True, True), ("button", 1, False, True)]),
    ("3", [("button", 2, True, True), ("button", 2, False, True)]),
    ("2", [("button", 3, True, True), ("button", 3, False, True)]),
    ("8", [("button", 4, True, True), ("button", 4, False, True)]),
    ("9", [("button", 5, True, True), ("button", 5, False, True)]),
    ("4", [("wheel", 120, False, True)]),
    ("5", [("wheel", -120, False, True)]),
    ("6", [("wheel", -120, True, True)]),
    ("7", [("wheel", 120, True, True)]),
]


@scenario("pointer crosses from A over B to C and back", then=latency_and_floors)
def sc_pointer(r):
    """A's pointer crosses to B, on to C, and back to B and A at matching heights."""
    a, b, c = r.pcs["A"], r.pcs["B"], r.pcs["C"]
    cur = r.enter_b(y=300)
    # Moves on A drive B's pointer by the same amounts.
    for dx, dy in [(100, 0), (0, 60), (-40, -25), (250, 120), (-15, 0), (5, -5)]:
        if cur.step(dx, dy):
            raise Fail(f"step ({dx}, {dy}) hit an edge of B unexpectedly")
    if r.focus() != "B":
        raise Fail("focus left B during plain moves")
    # Buttons and wheel turns on A reach B's window, injected, in order; none reaches A's. Under
    # Wine a click also reports the X pointer's position as a move, so the X pointer is put on
    # the park point first (an echo that the engine ignores), where Windows would hold the cursor.
    cur.park()
    ma, mb = a.helper.mark(), b.helper.mark()
    a.xdo(*[w for x_button, _ in CLICKS for w in ("click", x_button)])
    want = [w for _, ws in CLICKS for w in ws]

    def got_all():
        got = [(e["ev"], e.get("b", e.get("delta")), e.get("down", e.get("h")), e["inj"])
               for e in b.helper.since(mb) if e["ev"] in ("button", "wheel")]
        if got[:len(want)] != want:
            raise Fail(f"B's window got {got}, expected {want}")
        return True
    wait_for("buttons and wheel on B", got_all, 6, 0.2)
    moved = [(e["x"], e["y"]) for e in injected_moves(b.helper.since(mb)) if not near(e, cur.x, cur.y)]
    if moved:
        raise Fail(f"clicking on A moved B's pointer from ({cur.x}, {cur.y}) to {moved}")
    stray = [e for e in a.helper.since(ma) if e["ev"] in ("button", "wheel")]
    if stray:
        raise Fail(f"buttons or wheel turns also reached A's window: {stray}")
    # On across B's right edge to C.
    mc = c.helper.mark()
    hit, frac = cur.cross(400)
    if hit != "right":
        raise Fail(f"pushing right on B hit {hit!r}")
    ex, ey = c.screen.entry("right", frac)
    wait_for("A's focus on C after crossing B's right edge", lambda: r.focus() == "C", 8)
    c.helper.wait(f"injected move to the entry point ({ex}, {ey})", mc, injected_move_at(ex, ey))
    cur.on, cur.x, cur.y = "C", ex, ey
    if cur.step(30, 40):
        raise Fail("a small step on C hit an edge")
    # Back left: B at its right side, then A.
    mb = b.helper.mark()
    hit, frac = cur.cross(-400)
    ex, ey = b.screen.entry("left", frac)
    wait_for("A's focus on B after crossing C's left edge", lambda: r.focus() == "B", 8)
    b.helper.wait(f"injected move to the entry point ({ex}, {ey})", mb, injected_move_at(ex, ey))
    cur.on, cur.x, cur.y = "B", ex, ey
    ma = a.helper.mark()
    hit, frac = cur.cross(-400)
    wait_for("A's focus home after crossing B's left edge", lambda: r.focus() == "", 8)
    ex, ey = a.screen.entry("left", frac)
    a.helper.wait(f"A's cursor placed at its right side ({ex}, {ey})", ma, placed_at(ex, ey))
