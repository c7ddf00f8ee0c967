import time

from ..common import Fail, log, wait_for
from ..pc import SHARED_KEY, VK, key_event, placed_at
from ..run import restart
from . import scenario


@scenario("focused PC killed")
def sc_kill(r):
    """Killing B while it has the focus brings A's cursor home at its centre within 9 s; no key stays
    held on A, neither one pressed at home and let go on B nor one pressed on B and let go at home."""
    a, b = r.pcs["A"], r.pcs["B"]
    # Shift goes down at home and comes up while B has the focus: the up belongs to A.
    r.go_home()
    a.helper.command("focus")
    ma = a.helper.mark()
    a.xdo("keydown", "shift")
    try:
        a.helper.wait("Shift down in A's window", ma, key_event((VK["SHIFT"], VK["LSHIFT"]), True, False))
        cur = r.enter_b(y=600)
        ma, mb = a.helper.mark(), b.helper.mark()
    finally:
        a.xdo("keyup", "shift")
    a.helper.wait("Shift up in A's window after the focus moved to B", ma,
                  key_event((VK["SHIFT"], VK["LSHIFT"]), False, False))
    # Ctrl goes down while B has the focus and stays down while B dies.
    a.xdo("keydown", "ctrl")
    try:
        b.helper.wait("injected Ctrl down", mb, key_event((VK["CONTROL"], VK["LCONTROL"]), True, True))
        shift_on_b = [e for e in b.helper.since(mb, "key") if e["vk"] in (VK["SHIFT"], VK["LSHIFT"])]
        if shift_on_b:
            raise Fail(f"the up of a Shift pressed at home went to B: {shift_on_b}")
        cur.step(120, -80)  # the X pointer stays off the park point
        ma = a.helper.mark()
        b.stopped = True
        b.procs["engine"].kill()
        t0 = time.monotonic()
        wait_for("A's focus home after B was killed", lambda: r.focus() == "", 9, 0.2)
        log(f"A's focus came home {time.monotonic() - t0:.1f} s after B was killed")
        a.helper.wait(f"A's cursor placed at the centre {a.screen.park}", ma, placed_at(*a.screen.park),
                      timeout=max(0.5, 9 - (time.monotonic() - t0)))
    finally:
        a.xdo("keyup", "ctrl")
    held = a.helper.held_keys()
    if held:
        raise Fail(f"keys still held on A: {held}")
    b.procs["engine"].wait()
    restart(b, SHARED_KEY)
