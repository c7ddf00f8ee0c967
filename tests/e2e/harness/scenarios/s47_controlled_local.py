from ..common import Fail, wait_for
from ..pc import VK, injected_move_at
from . import scenario


@scenario("the controlled PC's own keyboard and mouse still work")
def sc_controlled_local(r):
    """While A controls B, B's own keyboard toggles B's game lock (its G reaching no window) and
    B's own mouse, pushed over B's right edge, takes B's focus on to C; A keeps B all along."""
    a, b, c = r.pcs["A"], r.pcs["B"], r.pcs["C"]
    r.require_connected([("B", "C"), ("C", "B")])
    r.enter_b(y=300)
    wait_for("B's state shows A in control", lambda: b.state().get("controlledBy") == "A", 5)
    mb = b.helper.mark()
    try:
        for on in (True, False):
            b.xdo("key", "ctrl+alt+g")
            wait_for(f"B's game lock {'on' if on else 'off'} from B's own keyboard",
                     lambda: b.state().get("gameLock") is on, 5)
        g = [("down" if e["down"] else "up") + (" injected" if e["inj"] else "")
             for e in b.helper.since(mb, "key") if e["vk"] == VK["G"]]
        if g:
            raise Fail(f"the G of Ctrl+Alt+G typed on B reached B's window ({', '.join(g)})")

        mc = c.helper.mark()
        y = 450
        b.xdo("mousemove", b.screen.w - 200, y)
        b.xdo("mousemove", b.screen.w - 1, y)
        wait_for("B's focus on C after B's own mouse pushed B's right edge", lambda: r.focus("B") == "C", 8)
        ex, ey = c.screen.entry("right", b.screen.frac_y(y))
        # B's own push: the X pointer at B's edge, and B's park point, play A's parts there.
        px, py = b.screen.park
        rx, ry, _ = c.screen.move(ex, ey, b.screen.w - 1 - px, y - py)
        at_entry, merged = injected_move_at(ex, ey), injected_move_at(rx, ry)
        c.helper.wait(f"injected move to C's entry point ({ex}, {ey}), or merged with the next to ({rx}, {ry})",
                      mc, lambda e: at_entry(e) or merged(e))
        if r.focus() != "B":
            raise Fail(f"A's focus moved to {r.focus()!r} when B's own mouse took B's focus on")
        if b.state().get("controlledBy") != "A":
            raise Fail(f"B shows {b.state().get('controlledBy')!r} in control after its own mouse moved on")
    finally:
        try:
            st = b.state()
            if st.get("gameLock"):
                b.api("POST", "/api/gamelock", {"on": False})
            if st.get("focus"):
                b.api("POST", "/api/release", {})
            wait_for("B's focus home", lambda: r.focus("B") == "", 8)
        except Fail:
            pass
    r.go_home()
