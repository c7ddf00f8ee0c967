"""Figures of the end-to-end run, printed and written to the results, never asserted."""

import statistics
import time

from .common import Fail
from .display import XTest
from .pc import VK, key_event


def latency(r):
    """Latency through the whole stack, printed, never asserted."""
    a, b = r.pcs["A"], r.pcs["B"]
    try:
        r.enter_b(y=450)
        xt = XTest(a.display)
    except Exception as e:
        r.figure(f"latency: not measured ({e})")
        return
    try:
        px, py = a.screen.park
        steps, keys = [], []
        lost = {"pointer step": 0, "key press": 0}

        def sample(what, out, act, pred):
            # One X event on A, timed until the first matching event in B's window. A sample that
            # shows nothing within a second is counted as lost (a window is not sent a move to
            # where its cursor already is), not waited for.
            m = b.helper.mark()
            t0 = time.time()
            act()
            try:
                e = b.helper.wait(what, m, pred, timeout=1, interval=0.001)
                out.append(e["t"] / 1e6 - t0)
            except Fail:
                lost[what] += 1

        for i in range(300):
            dx = 3 if i % 2 == 0 else -3
            sample("pointer step", steps, lambda: xt.move(px + dx, py),
                   lambda e: e.get("ev") == "move" and e.get("inj"))
        for i in range(60):
            sample("key press", keys, lambda: xt.key("x", True), key_event(VK["X"], True, True))
            m = b.helper.mark()
            xt.key("x", False)
            b.helper.wait("injected key-up", m, key_event(VK["X"], False, True), timeout=5, interval=0.001)
        for what, xs in (("pointer step", steps), ("key press", keys)):
            if not xs:
                r.figure(f"latency of a {what}: no sample arrived")
                continue
            xs = sorted(xs)
            p99 = xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]
            r.figure(f"latency of a {what} (X event on A -> B's window), {len(xs)} samples"
                             f"{f' ({lost[what]} lost)' if lost[what] else ''}: "
                             f"median {statistics.median(xs) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms")
    except Fail as e:
        r.figure(f"latency: not measured ({e})")
    finally:
        xt.close()
        try:
            r.go_home()
        except Fail:
            pass
