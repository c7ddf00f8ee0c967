"""Wine's own floors, measured in the same run as the latency totals, and the engine's share.

The floors run on a desktop of their own (FloorDesk): a copy of the same template prefix, its own
Xvfb display of B's size and its own wineserver, with no engine and no helper on it, so nothing but
Wine sits in the path. floor_probe.exe (tests/e2e/floor_probe.cpp) plays one part at a time:

  (a) an X event to a window on the same virtual desktop       (X side -> a window's message)
  (b) an X event to another process's low-level hook            (X side -> a hook in another process)
  (c) a SendInput to a window while another process holds a low-level hook (the helper's set-up on
      B: one process with the window and a mouse hook; keys: no keyboard hook, as on B)

A's side of a sample is (b) (A's engine sees the X event in its hook), B's side is (c) (B's engine
injects, the helper's hook and window receive it), so the engine's own share of a total is the
total minus (b) minus (c), medians of the same run (B's own hooks are the engine's, so what they
cost stays in its share); (a) is the reference for a program that reads X input in a window of its
own. Also measured: what one more process costs that holds low-level
hooks and lets every event through at once (what the controlled PC's own hooks cost in the path of
the events it injects), and what one more process costs that reads raw mouse input instead (the
other way to notice the local user's mouse), in latency and in CPU per event; and injection from a
thread that holds the pass-through hooks itself.

figures.py runs the floors in rounds between blocks of the totals. CPU figures are read from
/proc/PID/task/*/schedstat (nanoseconds on the CPU) of the Wine processes the harness started, of
their wineserver and of the display's Xvfb."""

import glob
import os
import shutil
import statistics
import subprocess
import time

from .common import Fail, stop, until, wait_for
from .display import XTest
from .pc import PC, SCREENS, Helper, Screen, near, winpath

# Samples of each floor per round; the run interleaves rounds of floors with blocks of the totals,
# so a load that changes during the run weighs on both alike.
SAMPLES = 100
KEY_SAMPLES = 20
INJECT_GAP_MS = 5
SHARE_GOAL_MS = 0.25  # what the engine itself may add to an event's latency


def cpu_ns(pid):
    """Nanoseconds on the CPU of every thread of a process; None when it is gone."""
    total = 0
    tasks = glob.glob(f"/proc/{pid}/task/*/schedstat")
    if not tasks:
        return None
    for t in tasks:
        try:
            with open(t) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def is_wine_process(pid, exe):
    """True when pid runs the Windows program exe (the harness's pid is the program's own after the
    execs of ip netns exec, env and wine)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return exe.lower() in f.read().decode("utf-8", "replace").lower()
    except OSError:
        return False


def stats(xs):
    """(median, p99) of a list of seconds, in milliseconds."""
    xs = sorted(xs)
    p99 = xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]
    return statistics.median(xs) * 1000, p99 * 1000


class Samples:
    """Latencies (seconds) and lost samples of one figure, pooled over the rounds; CPU per event
    (nanoseconds) by process, pooled the same way."""

    def __init__(self):
        self.xs, self.lost, self.calls = [], 0, []
        self.cpu, self.cpu_events = {}, 0
        self.unmarked = 0  # pointer moves without the marker that reached the window meanwhile

    def add(self, xs, lost, calls=(), cpu=None, events=0, unmarked=0):
        self.xs += xs
        self.lost += lost
        self.calls += list(calls)
        for k, v in (cpu or {}).items():
            self.cpu[k] = self.cpu.get(k, 0) + v
        self.cpu_events += events
        self.unmarked += unmarked

    def cpu_per_event(self, k):
        return self.cpu[k] / self.cpu_events if k in self.cpu and self.cpu_events else None


class FloorDesk(PC):
    """A desktop of its own for the probes: no namespace (no network is needed), no engine."""

    def __init__(self, run):
        self.run = run
        self.name = "floor desk"
        self.index = None
        self.screen = Screen(*SCREENS["B"])
        self.dir = os.path.join(run.state, "floors")
        self.prefix = os.path.join(self.dir, "prefix")
        self.home = os.path.join(self.dir, "home")
        self.display = None
        self.procs = {}
        self.helper = None
        self.stopped = True
        self.logs = 0

    def in_ns(self, *cmd):
        return ["env", "-i", *self.env(), *cmd]

    def install_programs(self, build):
        d = os.path.join(self.prefix, "drive_c", "tle2e")
        os.makedirs(d, exist_ok=True)
        shutil.copy2(os.path.join(build, "tests", "e2e", "floor_probe.exe"), d)

    def start(self, build):
        self.install_programs(build)
        self.start_display()
        self.start_wineserver()

    def probe(self, role, *args, ready=True):
        """Starts floor_probe.exe with a fresh log; returns (process, log reader)."""
        self.logs += 1
        path = os.path.join(self.dir, f"{role}-{self.logs}.log")
        open(path, "w").close()
        log = Helper(self, path, None)
        p = self.spawn(role, ["wine", "C:\\tle2e\\floor_probe.exe", args[0], winpath(path), *args[1:]])
        if ready:
            log.wait(f"{role} ready", 0, lambda e: e.get("ev") == "ready", timeout=60, interval=0.1)
        return p, log

    def end(self, role):
        stop(self.procs.pop(role, None), 3)

    def teardown(self):
        for role in [r for r in self.procs if r not in ("wineserver", "xvfb")]:
            stop(self.procs.get(role), 3)
        if self.display:
            try:
                subprocess.run(self.in_ns("wineserver", "-k"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                pass
        stop(self.procs.get("wineserver"), 5)
        stop(self.procs.get("xvfb"), 3)
        d = os.path.join(self.run.logs, "floors")
        os.makedirs(d, exist_ok=True)
        if os.path.isdir(self.dir):
            for f in os.listdir(self.dir):
                if f.endswith((".log", ".out")):
                    shutil.copy2(os.path.join(self.dir, f), d)


def x_samples(desk, log, what, count, pred, act_for):
    """Times `count` X events on the desk's display until the first matching line of `log`.
    act_for(xt, i) sends sample i; returns the latencies in seconds and the number lost."""
    xt = XTest(desk.display)
    out, lost = [], 0
    try:
        for i in range(count):
            m = log.mark()
            t0 = time.time()
            act_for(xt, i)
            try:
                e = log.wait(what, m, pred(i), timeout=1, interval=0.001)
                out.append(e["t"] / 1e6 - t0)
            except Fail:
                lost += 1
    finally:
        xt.close()
    return out, lost


def x_moves(desk, log, ev):
    px, py = desk.screen.park

    def x_of(i):
        return px + (3 if i % 2 == 0 else -3)
    return x_samples(desk, log, f"X move to {ev}", SAMPLES,
                     lambda i: lambda e: e.get("ev") == ev and not e.get("inj") and e.get("x") == x_of(i),
                     lambda xt, i: xt.move(x_of(i), py))


def x_keys(desk, log, ev):
    def act(xt, i):
        xt.key("x", True)
        xt.key("x", False)
    return x_samples(desk, log, f"X key to {ev}", KEY_SAMPLES,
                     lambda i: lambda e: e.get("ev") == ev and e.get("vk") == 88 and e.get("down"), act)


def inject(desk, kind, log, watched, *opts):
    """Runs the injector (moves or keys, one every INJECT_GAP_MS; opts: its further options) and
    times each SendInput until `log` shows it. Returns (latencies in s, lost, times inside
    SendInput in s, CPU in ns over the batch of each watched process and of the injector, number
    of events sent, moves without the marker that reached the window meanwhile)."""
    count = SAMPLES if kind == "move" else 2 * KEY_SAMPLES
    ev = "move" if kind == "move" else "key"
    m = log.mark()
    p, ilog = desk.probe("injector", "inject", kind, str(count), str(INJECT_GAP_MS), *opts, ready=False)
    watched = dict(watched, injector=p)
    try:
        # The injector pauses after "ready" and after "done": the CPU is read in those pauses.
        ilog.wait("injector ready", 0, lambda e: e.get("ev") == "ready", timeout=60, interval=0.01)
        before = {role: cpu_ns(w.pid) for role, w in watched.items()}
        ilog.wait("injector done", 0, lambda e: e.get("ev") == "done", timeout=30 + count * INJECT_GAP_MS / 1000 * 3,
                  interval=0.01)
        after = {role: cpu_ns(w.pid) for role, w in watched.items()}
        p.wait(timeout=30)
    except (Fail, subprocess.TimeoutExpired):
        stop(p, 2)
        raise Fail("the injector did not finish")
    sent = [e for e in ilog.read() if e.get("ev") == "sent"]
    # The last event reaches the window (or is lost) before the log is read.
    until(lambda: sent and log.find(m, lambda e: e.get("ev") == ev and e.get("inj") and e["t"] >= sent[-1]["t"]), 1)
    batch = log.read()[m:]
    got = [e for e in batch if e.get("inj") and e.get("ev") == ev]
    # Under Wine an injected move may come back once more without the marker (its warp of the X
    # pointer, seen as input): a program could not tell it from the local user's own mouse.
    unmarked = sum(1 for e in batch if e.get("ev") == "move" and not e.get("inj")) if kind == "move" else 0
    out, lost, j = [], 0, 0
    for s in sent:
        if kind == "key" and not s["down"]:
            continue
        k = j
        while k < len(got) and not (got[k]["t"] >= s["t"] and
                                    (near(got[k], s["x"], s["y"]) if kind == "move" else got[k].get("down"))):
            k += 1
        if k == len(got):
            lost += 1
            continue
        out.append((got[k]["t"] - s["t"]) / 1e6)
        j = k + 1
    cpu = {role: after[role] - before[role] for role in watched
           if before[role] is not None and after[role] is not None}
    return out, lost, [s["call"] / 1e6 for s in sent], cpu, len(sent), unmarked


FLOORS = {
    "a": "(a) X move -> a window on the same virtual desktop",
    "a-key": "(a) X key -> a window on the same virtual desktop",
    "b": "(b) X move -> another process's low-level hook",
    "b-key": "(b) X key -> another process's low-level hook",
    "c": "(c) SendInput move -> a window while another process holds a low-level hook",
    "c-key": "(c) SendInput key -> a window, no keyboard hook (as on B)",
    "pass": "injected moves with one more process holding a pass-through hook",
    "pass-key": "injected keys with one more process holding a pass-through keyboard hook",
    "raw": "injected moves with one more process reading raw mouse input",
    "own": "injected moves from a thread that holds pass-through hooks itself",
    "sibling": "injected moves from a thread while another thread of its process holds pass-through hooks",
    "handoff": "injected moves handed to the thread of the process that holds pass-through hooks",
}


def floor_round(r, got):
    """One round of every floor on the floor desk, added to got[name] (Samples)."""
    desk = r.floors
    if "wineserver" not in desk.procs:
        desk.start(r.build)
    for name in FLOORS:
        got.setdefault(name, Samples())
    try:
        # (a) and (b): X events, first to a window alone, then to hooks in another process.
        _, wlog = desk.probe("window0", "window")
        got["a"].add(*x_moves(desk, wlog, "move"))
        got["a-key"].add(*x_keys(desk, wlog, "key"))
        _, hlog = desk.probe("hook", "hook")
        got["b"].add(*x_moves(desk, hlog, "hmove"))
        got["b-key"].add(*x_keys(desk, hlog, "hkey"))
        desk.end("hook")

        # (c): the window's process also holds a mouse hook, as the helper on B does.
        _, wlog = desk.probe("window1", "window", "hook")
        desk.end("window0")
        ws = desk.procs["wineserver"]
        base = {"wineserver": ws, "xvfb": desk.procs["xvfb"]}
        for kind, name in (("move", "c"), ("key", "c-key")):
            batch = inject(desk, kind, wlog, base)
            got[name].add(*batch)

        # One more process whose hooks let everything through at once: the cheapest the
        # controlled PC's own hooks can be in the path of the events it injects.
        desk.probe("passhook", "hook", "quiet")
        watched = dict(base, hook=desk.procs["passhook"])
        for kind, name in (("move", "pass"), ("key", "pass-key")):
            batch = inject(desk, kind, wlog, watched)
            got[name].add(*batch)
        desk.end("passhook")

        # Instead of a hook, a process that notices input through raw input (what would have to
        # watch for the local user's mouse if the controlled PC's mouse hook were taken out).
        desk.probe("raw", "raw", "quiet")
        batch = inject(desk, "move", wlog, dict(base, hook=desk.procs["raw"]))
        got["raw"].add(*batch)
        desk.end("raw")

        # Hooks in the injecting process itself: on the injecting thread (its own events come
        # back to it inside SendInput); on another thread with a message loop, as the engine's
        # hooks are today; and on that thread, which also injects what the first hands it.
        for how in ("own", "sibling", "handoff"):
            batch = inject(desk, "move", wlog, base, how)
            got[how].add(*batch)
    finally:
        for role in [x for x in desk.procs if x not in ("wineserver", "xvfb")]:
            desk.end(role)


# The figures that add one process to the path of (c): the floor each is compared with.
COMPARED = {"pass": "c", "pass-key": "c-key", "raw": "c", "own": "c", "sibling": "c", "handoff": "c"}


def report(r, got):
    """Prints the floors; returns {name: (median ms, p99 ms)}."""
    floors = {}
    for name, label in FLOORS.items():
        s = got.get(name)
        if not s or not s.xs:
            r.figure(f"Wine floor {label}: no sample arrived")
            continue
        med, p99 = stats(s.xs)
        floors[name] = (med, p99)
        text = (f"{label}, {len(s.xs)} samples{f' ({s.lost} lost)' if s.lost else ''}: "
                f"median {med:.2f} ms, p99 {p99:.2f} ms")
        if s.calls:
            text += f"; {statistics.median(s.calls) * 1e6:.0f} µs inside SendInput (median)"
        if s.unmarked:
            text += f"; {s.unmarked} moves without the marker also reached the window"
        base = COMPARED.get(name)
        if base is None:
            cpu = [f"the {role} {s.cpu_per_event(role) / 1000:.0f} µs" for role in ("injector", "wineserver", "xvfb")
                   if s.cpu_per_event(role) is not None]
            r.figure("Wine floor " + text + ("; CPU per event: " + ", ".join(cpu) if cpu else ""))
            continue
        if base in floors:
            text += f"; {med - floors[base][0]:+.2f} ms on {FLOORS[base].split(' ')[0]}"
        cpu = []
        if s.cpu_per_event("hook") is not None:
            cpu.append(f"the added process {s.cpu_per_event('hook') / 1000:.0f} µs")
        for role in ("injector", "wineserver", "xvfb"):
            v, v0 = s.cpu_per_event(role), got[base].cpu_per_event(role)
            if v is not None and v0 is not None:
                cpu.append(f"the {role} {v / 1000:.0f} µs ({(v - v0) / 1000:+.0f})")
        if cpu:
            text += "; CPU per event: " + ", ".join(cpu)
        r.figure(text)
    return floors


def engine_share(r, totals, floors):
    """Prints each total's engine share: total minus (b) minus (c), medians of this run."""
    for what, b, c in (("pointer step", "b", "c"), ("key press", "b-key", "c-key")):
        if what not in totals or b not in floors or c not in floors:
            r.figure(f"engine's own share of a {what}: not measured")
            continue
        total = totals[what]
        share = total - floors[b][0] - floors[c][0]
        r.figure(f"engine's own share of a {what}: median {share:.2f} ms "
                 f"(total {total:.2f} - X to hook {floors[b][0]:.2f} - SendInput to window {floors[c][0]:.2f}; "
                 f"goal ≤ {SHARE_GOAL_MS:.2f} ms)")
