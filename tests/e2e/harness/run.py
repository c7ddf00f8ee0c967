"""The whole run: set-up of the three PCs and their network, scenario plumbing, the steps the
scenarios share, and teardown whatever happens."""

import os
import re
import shutil
import signal
import subprocess
import time
import traceback

from .common import Fail, log, run, stop, wait_for
from .floors import FloorDesk
from .junit import Suite
from .netns import Network
from .pc import NAMES, PC, PORT, SHARED_KEY, SUBNET, WINE_ENV, injected_move_at, near


class Run:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.state = os.path.abspath(os.path.join(args.state, "run"))
        self.logs = os.path.abspath(os.path.join(args.state, "logs"))
        self.results_dir = os.path.abspath(args.results)
        self.pcs = {}
        self.floors = None  # the desktop of Wine's floors (harness/floors.py), made with the PCs
        self.network = Network(f"tle2e{os.getpid()}", SUBNET, {n.lower(): 10 + i for i, n in enumerate(NAMES)})
        self.user_name = "root"  # the prefix's own user folder, once the template exists
        self.suite = Suite("e2e")
        self.connected_once = False

    # --- left-overs of an earlier run that was killed before it could tidy up
    def pid_file(self):
        return os.path.join(self.state, "pids")

    def note_pid(self, pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                start = f.read().rsplit(")", 1)[1].split()[19]
        except (OSError, IndexError):
            return
        with open(self.pid_file(), "a") as f:
            f.write(f"{pid} {start}\n")

    def clean_leftovers(self):
        # Processes that an earlier run started, known by id and start time (so a reused id is spared).
        try:
            with open(self.pid_file()) as f:
                noted = [line.split() for line in f if line.strip()]
        except OSError:
            noted = []
        for pid, start in noted:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    now = f.read().rsplit(")", 1)[1].split()[19]
                if now == start:
                    os.kill(int(pid), signal.SIGKILL)
            except (OSError, IndexError, ValueError):
                pass
        if os.path.isdir(self.state):
            for d in os.listdir(self.state):
                prefix = os.path.join(self.state, d, "prefix")
                if os.path.isdir(prefix):
                    subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        # Namespaces of runs whose harness is gone.
        out = run(["ip", "netns", "list"], check=False).stdout
        for line in out.splitlines():
            m = re.match(r"(tle2e(\d+)(?:a|b|c|br))\b", line)
            if m and not os.path.exists(f"/proc/{m.group(2)}"):
                subprocess.run(["ip", "netns", "del", m.group(1)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

    # --- set-up
    def setup(self):
        for f in [os.path.join(self.build, "src", "app", "Tarnlink.exe"),
                  os.path.join(self.build, "tests", "e2e", "e2e_helper.exe")]:
            if not os.path.isfile(f):
                raise RuntimeError(f"{f} is missing (build the Windows build first)")
        self.clean_leftovers()
        shutil.rmtree(self.state, ignore_errors=True)
        shutil.rmtree(self.logs, ignore_errors=True)
        os.makedirs(self.state)
        os.makedirs(self.logs)
        t0 = time.monotonic()
        self.pcs = {name: PC(self, name, i) for i, name in enumerate(NAMES)}
        self.floors = FloorDesk(self)
        for attempt in (1, 2):
            template, template_home = self.make_template(attempt)
            log(f"template prefix in {time.monotonic() - t0:.1f} s")
            try:
                for pc in [*self.pcs.values(), self.floors]:
                    shutil.rmtree(pc.dir, ignore_errors=True)
                    os.makedirs(pc.dir)
                    pc.make_prefix(template, template_home)
                break
            except RuntimeError as e:
                # Once seen under heavy load: files of a finished template vanished during the copy.
                # A second template, made from scratch, is the cure; a second failure is reported.
                if attempt == 2:
                    raise
                log(f"copying the template failed ({str(e).splitlines()[0]}); making a new one")
            finally:
                shutil.rmtree(template, ignore_errors=True)
        self.network.create()
        self.network.check_broadcast("a", PORT - 1)
        for pc in self.pcs.values():
            pc.install_programs(self.build)
            pc.write_config(SHARED_KEY)
            pc.start_display()
            pc.start_wineserver()
        for pc in self.pcs.values():
            pc.start_helper()
        for pc in self.pcs.values():
            pc.helper.wait("ready", 0, lambda e: e.get("ev") == "ready", timeout=60, interval=0.2)
        for pc in self.pcs.values():
            pc.helper.command("focus")
        for pc in self.pcs.values():
            pc.start_engine()
        log(f"three PCs up in {time.monotonic() - t0:.1f} s")

    def make_template(self, attempt=1):
        template = os.path.join(self.state, f"template{attempt}")
        home = os.path.join(self.state, f"template{attempt}-home")
        os.makedirs(home)
        env = dict(os.environ, **WINE_ENV, WINEPREFIX=template, HOME=home)
        env.pop("DISPLAY", None)
        out = open(os.path.join(self.state, f"template{attempt}.out"), "wb")
        try:
            subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                           timeout=180)
            subprocess.run(["wineserver", "-w"], env=env, stdout=out, stderr=out, timeout=60)
        finally:
            out.close()
        if not os.path.isfile(os.path.join(template, "user.reg")):
            raise RuntimeError("the template Wine prefix was not created")
        users = [u for u in os.listdir(os.path.join(template, "drive_c", "users")) if u != "Public"]
        if users:
            self.user_name = users[0]
        # Every program of a PC runs in one virtual desktop, where low-level hooks see X input.
        with open(os.path.join(template, "user.reg"), "a") as f:
            f.write(f'\n[Software\\\\Wine\\\\Explorer] {int(time.time())}\n"Desktop"="Default"\n')
        return template, home

    # --- teardown: every step on its own, so one failure does not leave the rest behind
    def teardown(self):
        for pc in self.pcs.values():
            for role in ("engine", "helper"):
                stop(pc.procs.get(role), 3)
            if pc.display:
                try:
                    subprocess.run(pc.in_ns("wineserver", "-k"), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=20)
                except (subprocess.TimeoutExpired, OSError):
                    pass
            stop(pc.procs.get("wineserver"), 5)
            stop(pc.procs.get("xvfb"), 3)
            for role, p in pc.procs.items():
                if p.poll() is None:
                    stop(p, 2)
            self.keep_logs(pc)
        if self.floors:
            self.floors.teardown()
        self.network.delete()
        if not self.args.keep:
            shutil.rmtree(self.state, ignore_errors=True)

    def keep_logs(self, pc):
        d = os.path.join(self.logs, f"pc-{pc.name.lower()}")
        os.makedirs(d, exist_ok=True)
        if not os.path.isdir(pc.dir):
            return
        keep = [pc.helper.log_path] + [os.path.join(pc.data_dir, f) for f in
                                       ("tarnlink.log", "tarnlink.log.1", "config.json")]
        keep += [os.path.join(pc.dir, f) for f in os.listdir(pc.dir) if f.endswith(".out")]
        for src in keep:
            if os.path.isfile(src):
                shutil.copy2(src, d)

    # --- scenario plumbing
    def scenario(self, name, fn):
        if self.args.only and name not in self.args.only:
            return
        t0 = time.monotonic()
        try:
            fn(self)
            ok, msg = True, ""
        except Fail as e:
            ok, msg = False, str(e)
        except Exception as e:  # a harness fault fails the scenario, not the run
            ok, msg = False, f"{type(e).__name__}: {e}\n{traceback.format_exc()}"
        # An engine that ended by itself fails the scenario it ended in, and is started again so
        # that the next scenario tests its own feature.
        for pc in self.pcs.values():
            p = pc.procs.get("engine")
            if p is not None and p.poll() is not None and not pc.stopped:
                died = f"{pc.name}'s engine ended during the scenario (exit code {p.returncode})"
                ok, msg = False, died + ("; " + msg if msg else "")
                try:
                    restart(pc, SHARED_KEY)
                except Fail as e:
                    msg += f"; restarting it failed: {e}"
        dt = time.monotonic() - t0
        self.suite.add(name, dt, failure=None if ok else (msg or "failed"))
        log(f"{'PASS' if ok else 'FAIL'} {name} ({dt:.1f} s)" + (f": {msg}" if msg else ""))

    def figure(self, text):
        """A figure of the run: printed now, and written to the results."""
        self.suite.out.append(text)
        log(text)

    def write_junit(self):
        self.suite.write(self.results_dir)
        if self.suite.out:
            with open(os.path.join(self.results_dir, "e2e-figures.txt"), "w") as f:
                f.write("".join(line + "\n" for line in self.suite.out))

    # --- shared steps of the scenarios
    def require_connected(self, pairs=None):
        """Waits until the given PCs show each other as connected; short when they never were."""
        pairs = pairs or [("A", "B"), ("B", "A"), ("A", "C"), ("C", "A"), ("B", "C"), ("C", "B")]

        def ok():
            bad = []
            for me, other in pairs:
                s = self.pcs[me].status_of(other)
                if s != "Connected":
                    bad.append(f"{me} shows {other} as {s!r}")
            if bad:
                raise Fail("; ".join(bad))
            return True
        wait_for("PCs connected", ok, 40 if self.connected_once else 10, 0.5)
        self.connected_once = True

    def focus(self, name="A"):
        return self.pcs[name].state().get("focus")

    def go_home(self):
        a = self.pcs["A"]
        st = a.state()
        if st.get("gameLock"):
            a.api("POST", "/api/gamelock", {"on": False})
        if st.get("focus"):
            a.api("POST", "/api/release", {})
        wait_for("A's focus home", lambda: self.focus() == "", 8)

    def enter_b(self, y=300):
        """Pushes A's pointer against its right edge at height y; returns B's expected entry point."""
        self.require_connected([("A", "B"), ("B", "A")])
        self.go_home()
        a, b = self.pcs["A"], self.pcs["B"]
        # A window that another program opened (Explorer after a transfer) must not hold the keys.
        for pc in (a, b):
            pc.helper.command("focus")
        m = b.helper.mark()
        a.xdo("mousemove", a.screen.w - 200, y)
        a.xdo("mousemove", a.screen.w - 1, y)
        wait_for("A's focus on B after pushing its right edge", lambda: self.focus() == "B", 8)
        ex, ey = b.screen.entry("right", a.screen.frac_y(y))
        entry = self.wait_entry(b, m, ex, ey, a.screen.w - 1, y)
        return Cursor(self, "B", *self.after_entry(b, entry, ex, ey, a.screen.w - 1, y))

    def echo_of_push(self, pc, ex, ey, x, y):
        """Where `pc`'s pointer goes when Wine's report of A's X pointer at the edge (x, y) follows
        the entry at (ex, ey) (see after_entry)."""
        px, py = self.pcs["A"].screen.park
        rx, ry, _ = pc.screen.move(ex, ey, x - px, y - py)
        return rx, ry

    def wait_entry(self, pc, mark, ex, ey, x, y):
        """The injected move that enters `pc` at (ex, ey), after A's push to (x, y). When Wine's
        report of the X pointer follows so closely that the receiver injects both as one move (it
        injects only the last of consecutive moves), that one move lands where the report takes
        the pointer."""
        rx, ry = self.echo_of_push(pc, ex, ey, x, y)
        at_entry, merged = injected_move_at(ex, ey), injected_move_at(rx, ry)
        return pc.helper.wait(f"injected move to the entry point ({ex}, {ey}), or merged with the next to "
                              f"({rx}, {ry})", mark, lambda e: at_entry(e) or merged(e))

    def after_entry(self, b, entry, ex, ey, x, y):
        """Where B's pointer rests once A's push has settled.

        On Windows the swallowed push leaves A's cursor parked. Under Wine the X pointer stays at
        the edge, and once the engine has parked the cursor Wine reports the X pointer once more:
        a move of the whole way from the park point to the edge, which the engine rightly forwards.
        That one move, and nothing else, is allowed here."""
        i = b.helper.read().index(entry)
        rx, ry = self.echo_of_push(b, ex, ey, x, y)
        if not near(entry, ex, ey):
            ex, ey = rx, ry  # the entry and the report came as one move

        def settled():
            # Each move shows twice (hook, then window): one list per kind.
            moves = [e for e in b.helper.since(i + 1, entry["ev"]) if e.get("inj")]
            quiet = time.time() - (moves[-1] if moves else entry)["t"] / 1e6
            if quiet < 0.8:
                return None
            return moves or [entry]
        moves = wait_for("B's pointer at rest after the entry", settled, 5, 0.05)
        if moves == [entry]:
            return ex, ey
        if len(moves) > 1 or not near(moves[-1], rx, ry) or (ex, ey) == (rx, ry):
            raise Fail(f"after the entry B's pointer also went to {[(e['x'], e['y']) for e in moves]}")
        return rx, ry



class Cursor:
    """The virtual cursor that A drives on another PC, stepped as park + delta on A's display."""

    def __init__(self, run, on, x, y):
        self.run = run
        self.on = on
        self.x, self.y = x, y
        self.last = None

    def step(self, dx, dy, wait=True):
        """One physical move on A. Returns the direction in which the virtual cursor hit an outer
        edge of the PC it was on ("" if none); on a plain move, waits for the injected move there."""
        a = self.run.pcs["A"]
        px, py = a.screen.park
        target = (px + dx, py + dy)
        if target == self.last or target == (px, py):
            raise RuntimeError(f"step {dx},{dy} would not move the X pointer")
        pc = self.run.pcs[self.on]
        nx, ny, hit = pc.screen.move(self.x, self.y, dx, dy)
        m = pc.helper.mark()
        a.xdo("mousemove", *target)
        self.last = target
        self.x, self.y = nx, ny
        if not hit and wait:
            pc.helper.wait(f"injected move to ({nx}, {ny})", m, injected_move_at(nx, ny))
        return hit

    def park(self):
        """Puts A's X pointer on the park point, where the engine holds the cursor."""
        a = self.run.pcs["A"]
        if self.last != a.screen.park:
            a.xdo("mousemove", *a.screen.park)
            self.last = a.screen.park

    def push(self, dx, limit=20):
        """Steps horizontally until an edge is hit, varying the size so the X pointer always moves."""
        px, py = self.run.pcs["A"].screen.park
        for i in range(limit):
            d = dx
            if (px + d, py) == self.last:
                d += 7 if dx > 0 else -7
            hit = self.step(d, 0)
            if hit:
                return hit
        raise RuntimeError("no edge reached")

    def cross(self, dx):
        """Pushes off the side of the current PC; returns the PC it left and the fraction there."""
        hit = self.push(dx)
        left = self.run.pcs[self.on]
        return hit, left.screen.frac_y(self.y)



def quit_engine(pc):
    pc.stopped = True
    pc.api("POST", "/api/quit", {})
    p = pc.procs["engine"]
    try:
        rc = p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        raise Fail(f"{pc.name}'s engine still runs 20 s after /api/quit")
    if rc != 0:
        raise Fail(f"{pc.name}'s engine ended with exit code {rc} after /api/quit")


def restart(pc, key):
    p = pc.procs.get("engine")
    if p is not None and p.poll() is None:
        stop(p, 5)
    pc.write_config(key)
    pc.start_engine()
    wait_for(f"{pc.name}'s engine answering after a restart", lambda: pc.state(), 30, 0.5)
