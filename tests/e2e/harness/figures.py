"""Figures of the end-to-end run, printed and written to the results, never asserted."""

import statistics
import time

from .common import Fail
from .display import XTest
from .floors import Samples, cpu_ns, engine_share, floor_round, is_wine_process, report, stats
from .pc import VK, key_event

ROUNDS = 5          # blocks of totals, each followed by a round of Wine's floors
STEPS = 60          # pointer steps a block
KEYS = 12           # key presses a block


class CpuWatch:
    """CPU of B's engine, wineserver and Xvfb over blocks of samples, less their idle rate
    (measured once over a quiet second), pooled per sample."""

    def __init__(self, pc):
        self.procs = {}
        for role, exe in (("engine", "Tarnlink.exe"), ("wineserver", "wineserver"), ("xvfb", "Xvfb")):
            p = pc.procs.get(role)
            if p is not None and p.poll() is None and is_wine_process(p.pid, exe):
                self.procs[role] = p.pid
        t0, c0 = time.monotonic(), self.read()
        time.sleep(1.0)  # a quiet second: the idle rate
        dt, c1 = time.monotonic() - t0, self.read()
        self.idle = {k: (c1[k] - c0[k]) / dt for k in c0 if k in c1}
        self.used = {k: 0.0 for k in self.idle}
        self.samples = 0

    def read(self):
        out = {}
        for role, pid in self.procs.items():
            ns = cpu_ns(pid)
            if ns is not None:
                out[role] = ns
        return out

    def block(self, fn):
        t0, c0 = time.monotonic(), self.read()
        n = fn()
        dt, c1 = time.monotonic() - t0, self.read()
        for k in self.used:
            if k in c0 and k in c1:
                self.used[k] += c1[k] - c0[k] - self.idle[k] * dt
        self.samples += n

    def per_sample(self):
        return {k: v / self.samples for k, v in self.used.items()} if self.samples else {}


def latency_and_floors(r):
    """Latency through the whole stack (X event on A -> B's window), Wine's floors measured in
    rounds between its blocks, and the engine's share: printed, never asserted."""
    a, b = r.pcs["A"], r.pcs["B"]
    try:
        r.enter_b(y=450)
        xt = XTest(a.display)
    except Exception as e:
        r.figure(f"latency: not measured ({e})")
        return
    totals = {"pointer step": Samples(), "key press": Samples()}
    got = {}
    floors_error = None
    try:
        px, py = a.screen.park

        def sample(what, act, pred):
            # One X event on A, timed until the first matching event in B's window. A sample that
            # shows nothing within a second is counted as lost (a window is not sent a move to
            # where its cursor already is), not waited for.
            m = b.helper.mark()
            t0 = time.time()
            act()
            try:
                e = b.helper.wait(what, m, pred, timeout=1, interval=0.001)
                totals[what].add([e["t"] / 1e6 - t0], 0)
            except Fail:
                totals[what].add([], 1)

        def steps():
            for i in range(STEPS):
                dx = 3 if i % 2 == 0 else -3
                sample("pointer step", lambda: xt.move(px + dx, py),
                       lambda e: e.get("ev") == "move" and e.get("inj"))
            return STEPS

        watch = CpuWatch(b)
        for _ in range(ROUNDS):
            watch.block(steps)
            for i in range(KEYS):
                sample("key press", lambda: xt.key("x", True), key_event(VK["X"], True, True))
                m = b.helper.mark()
                xt.key("x", False)
                b.helper.wait("injected key-up", m, key_event(VK["X"], False, True), timeout=5, interval=0.001)
            if floors_error is None:
                try:
                    floor_round(r, got)
                except Exception as e:  # a floor that cannot be measured is reported, never fails the run
                    floors_error = f"{type(e).__name__}: {e}"
        medians = {}
        for what, s in totals.items():
            if not s.xs:
                r.figure(f"latency of a {what}: no sample arrived")
                continue
            med, p99 = stats(s.xs)
            medians[what] = med
            r.figure(f"latency of a {what} (X event on A -> B's window), {len(s.xs)} samples"
                     f"{f' ({s.lost} lost)' if s.lost else ''}: median {med:.2f} ms, p99 {p99:.2f} ms")
        cpu = watch.per_sample()
        if cpu:
            r.figure("CPU on B per injected pointer step (less the idle rate): " +
                     ", ".join(f"{k} {v / 1000:.0f} µs" for k, v in cpu.items()))
        else:
            r.figure("CPU on B per injected pointer step: not measured (B's processes not found)")
        if floors_error:
            r.figure(f"Wine floors: not measured ({floors_error})")
        engine_share(r, medians, report(r, got))
    except Fail as e:
        r.figure(f"latency: not measured ({e})")
    finally:
        xt.close()
        try:
            r.go_home()
        except Fail:
            pass
