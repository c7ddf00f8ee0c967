from ..common import Fail, wait_for
from ..pc import VK, injected_move_at, placed_at
from . import scenario


@scenario("game lock and bring-back hot key")
def sc_gamelock(r):
    """Ctrl+Alt+G freezes the focus on B and reaches nobody; Ctrl+Alt+Home brings the focus home."""
    a, b = r.pcs["A"], r.pcs["B"]
    cur = r.enter_b(y=400)
    ma, mb = a.helper.mark(), b.helper.mark()
    try:
        a.xdo("key", "ctrl+alt+g")
        wait_for("A's state shows the game lock", lambda: a.state().get("gameLock") is True, 5)
        # Pushing against both sides of B changes nothing.
        mb2 = b.helper.mark()
        hit = cur.push(400)
        b.helper.wait("B's pointer held at its right edge", mb2, injected_move_at(b.screen.w - 1, cur.y))
        hit = cur.push(-400)
        b.helper.wait("B's pointer held at its left edge", mb2, injected_move_at(0, cur.y))
        # A later step inward must still reach B: events are handled in order, so once it has
        # arrived a wrong crossing at either edge would already show in the state.
        cur.step(15, 0)
        if r.focus() != "B":
            raise Fail(f"with the game lock on the focus moved to {r.focus()!r} (edge {hit})")
        # A G that reached a window is reported at the end; the bring-back key is checked anyway.
        leaks = []
        for pc, m in ((a, ma), (b, mb)):
            g = [("down" if e["down"] else "up") + (" injected" if e["inj"] else "")
                 for e in pc.helper.since(m, "key") if e["vk"] == VK["G"]]
            if g:
                leaks.append(f"the G of Ctrl+Alt+G reached {pc.name}'s window ({', '.join(g)})")
        ma = a.helper.mark()
        a.xdo("key", "ctrl+alt+Home")
        wait_for("A's focus home after Ctrl+Alt+Home", lambda: r.focus() == "", 8)
        a.helper.wait(f"A's cursor placed at the centre {a.screen.park}", ma, placed_at(*a.screen.park))
        if leaks:
            raise Fail("; ".join(leaks))
    finally:
        try:
            if a.state().get("gameLock"):
                a.api("POST", "/api/gamelock", {"on": False})
        except Fail:
            pass
