#!/usr/bin/python3
"""End-to-end run of Tarnlink.exe on three simulated PCs under Wine.

Every PC (A, B, C, side by side on the layout grid) gets its own network namespace on one bridge
(10.213.0.0/24, used only inside these namespaces), its own Xvfb display with a Wine virtual desktop,
its own HOME, its own copy of one template Wine prefix and its own wineserver started inside the
namespace. On each runs Tarnlink.exe --portable --background and e2e_helper.exe, a window over the
whole desktop that logs the input and clipboard changes reaching it. The harness drives A's display
with xdotool, reads each engine's local API from inside its namespace (token read from the page),
checks what the helpers saw, and tears everything down whatever happens.

    run_e2e.py [--build DIR] [--state DIR] [--results DIR] [--only NAME,...] [--keep]

Writes DIR/e2e.xml (JUnit, one case per scenario), prints each result, the latency figures
(printed, never asserted) and `N passed, N failed`; the engines' and helpers' logs are kept in
STATE/logs. Needs root (network namespaces). Standard library only."""

import argparse
import ctypes
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import traceback
from xml.sax.saxutils import escape, quoteattr

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = 12950
SHARED_KEY = "E2EK-EY22-TEST-ABCD"  # the security key all three PCs share (a test value)
SUBNET = "10.213.0"
USER_DIR = "root"  # replaced by the prefix's own user folder once the template exists

# Physical screen sizes: different on every PC so that fractions along an edge are really mapped.
SCREENS = {"A": (1920, 1080), "B": (1600, 900), "C": (1280, 1024)}
CELLS = {"A": (1, 1), "B": (2, 1), "C": (3, 1)}

VK = {"G": 71, "K": 75, "Q": 81, "X": 88, "SHIFT": 16, "LSHIFT": 160, "CONTROL": 17, "LCONTROL": 162}

WINE_ENV = {
    "WINEARCH": "win64",
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
}


class Fail(Exception):
    """A scenario's check did not hold."""


def log(msg):
    print(f"e2e: {msg}", flush=True)


def run(cmd, timeout=30, check=True, **kw):
    """Runs a short command and returns its completed process; output is captured (never a pipe
    left to a background process: callers do not use this for Wine programs)."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True, **kw)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({p.returncode}): {p.stdout.strip()}")
    return p


def wait_for(what, fn, timeout, interval=0.2):
    """Polls fn until it returns something true; raises Fail with the last detail otherwise."""
    end = time.monotonic() + timeout
    last = None
    while True:
        try:
            v = fn()
            if v:
                return v
        except Fail as e:
            last = str(e)
        except (OSError, http.client.HTTPException, ValueError) as e:
            last = f"{type(e).__name__}: {e}"
        if time.monotonic() >= end:
            raise Fail(f"{what}: not within {timeout:g} s" + (f" ({last})" if last else ""))
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Network namespaces: sockets opened inside a namespace without starting a process there.

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def ns_socket(ns, kind=socket.SOCK_STREAM):
    """A socket that belongs to the network namespace ns (a socket keeps the namespace it was
    made in, so the calling thread only visits the namespace for the socket() call)."""
    with open("/proc/thread-self/ns/net") as own, open(f"/run/netns/{ns}") as target:
        if _libc.setns(target.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns}")
        try:
            return socket.socket(socket.AF_INET, kind)
        finally:
            if _libc.setns(own.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")


class NsHTTPConnection(http.client.HTTPConnection):
    def __init__(self, ns, host, port, timeout):
        super().__init__(host, port, timeout=timeout)
        self.ns = ns

    def connect(self):
        s = ns_socket(self.ns)
        s.settimeout(self.timeout)
        try:
            s.connect((self.host, self.port))
        except OSError:
            s.close()
            raise
        self.sock = s


# ---------------------------------------------------------------------------------------------
# X input without a process per event, for the latency figures (xdotool does the rest).

class XTest:
    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise OSError(f"cannot open display {display}")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x11.XSync(self.dpy, 0)

    def key(self, name, down):
        code = self.x11.XKeysymToKeycode(self.dpy, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1 if down else 0, 0)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


# ---------------------------------------------------------------------------------------------
# The geometry the scenarios expect, for a PC with one monitor at the origin.

class Screen:
    def __init__(self, w, h):
        self.w, self.h = w, h

    @property
    def park(self):
        return (self.w // 2, self.h // 2)

    def move(self, x, y, dx, dy):
        """A relative step of the virtual cursor; returns (x, y, hit) with hit "" or a direction."""
        if dx:
            nx = x + dx
            if nx < 0:
                return 0, y, "left"
            if nx > self.w - 1:
                return self.w - 1, y, "right"
            x = nx
        if dy:
            ny = y + dy
            if ny < 0:
                return x, 0, "up"
            if ny > self.h - 1:
                return x, self.h - 1, "down"
            y = ny
        return x, y, ""

    def frac_y(self, y):
        return min(1.0, max(0.0, y / (self.h - 1)))

    def entry(self, dir_, frac):
        """Where a cursor travelling in dir_ (left or right) comes in on this screen."""
        yy = int((self.h - 1) * frac)
        y = min(max(yy, 2), self.h - 3)
        return (2 if dir_ == "right" else self.w - 3), y


# ---------------------------------------------------------------------------------------------
# The helper program's log and commands.

class Helper:
    def __init__(self, pc, log_path, cmd_path):
        self.pc = pc
        self.log_path = log_path
        self.cmd_path = cmd_path
        self.events = []
        self._buf = b""
        self._off = 0
        self._ids = 0

    def read(self):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self._off)
                data = f.read()
        except FileNotFoundError:
            return self.events
        self._off += len(data)
        self._buf += data
        *lines, self._buf = self._buf.split(b"\n")
        for line in lines:
            if line.strip():
                try:
                    self.events.append(json.loads(line))
                except ValueError:
                    self.events.append({"ev": "garbled", "raw": line.decode("utf-8", "replace")})
        return self.events

    def mark(self):
        return len(self.read())

    def since(self, mark, ev=None):
        return [e for e in self.read()[mark:] if ev is None or e.get("ev") == ev]

    def find(self, mark, pred):
        for e in self.read()[mark:]:
            if pred(e):
                return e
        return None

    def wait(self, what, mark, pred, timeout=6.0, interval=0.05):
        return wait_for(f"{self.pc.name}'s helper: {what}", lambda: self.find(mark, pred), timeout, interval)

    def command(self, verb, *args, timeout=10.0):
        self._ids += 1
        cid = f"{verb}{self._ids}"
        m = self.mark()
        with open(self.cmd_path, "a") as f:
            f.write(" ".join([verb, cid, *map(str, args)]) + "\n")
        return self.wait(f"answer to {verb}", m, lambda e: e.get("id") == cid, timeout)

    def clipboard(self):
        e = self.command("clip")
        return e["text"] if e.get("ok") else None

    def copy(self, text):
        e = self.command("copy", text.encode().hex())
        if not e.get("ok"):
            raise Fail(f"{self.pc.name}'s helper could not set the clipboard")

    def held_keys(self):
        return self.command("keys")["down"]


def placed_at(x, y):
    """The engine put this PC's cursor there (SetCursorPos shows as a plain move in the window).
    GetCursorPos is no witness under Wine: it follows the X pointer."""
    return lambda e: e.get("ev") == "move" and not e.get("inj") and near(e, x, y)


def near(e, x, y, tol=2):
    return abs(e["x"] - x) <= tol and abs(e["y"] - y) <= tol


def injected_move_at(x, y):
    """An injected move to (x, y), seen by the helper's hook or its window."""
    return lambda e: e.get("ev") in ("move", "hmove") and e.get("inj") and near(e, x, y)


def injected_moves(events):
    return [e for e in events if e.get("ev") in ("move", "hmove") and e.get("inj")]


def key_event(vk, down=None, inj=None):
    """vk: one virtual key, or a tuple of the codes that may stand for it in window messages."""
    vks = vk if isinstance(vk, tuple) else (vk,)

    def pred(e):
        return (e.get("ev") == "key" and e.get("vk") in vks and (down is None or e.get("down") == down)
                and (inj is None or e.get("inj") == inj))
    return pred


# ---------------------------------------------------------------------------------------------
# One simulated PC.

class PC:
    def __init__(self, run, name, index):
        self.run = run
        self.name = name
        self.index = index
        self.ip = f"{SUBNET}.{10 + index}"
        self.ns = f"tle2e{os.getpid()}{name.lower()}"
        self.screen = Screen(*SCREENS[name])
        self.dir = os.path.join(run.state, f"pc-{name.lower()}")
        self.prefix = os.path.join(self.dir, "prefix")
        self.home = os.path.join(self.dir, "home")
        self.display = None
        self.procs = {}  # role -> Popen
        self.helper = Helper(self, os.path.join(self.dir, "helper.log"), os.path.join(self.dir, "helper.cmd"))
        self.token = None
        self.stopped = False  # the harness itself ended the engine

    # --- paths inside the prefix
    @property
    def user_dir(self):
        return os.path.join(self.prefix, "drive_c", "users", USER_DIR)

    @property
    def data_dir(self):
        return os.path.join(self.user_dir, "AppData", "Roaming", "Tarnlink")

    @property
    def received_dir(self):
        return os.path.join(self.user_dir, "Downloads", "Tarnlink")

    def env(self):
        e = dict(WINE_ENV, WINEPREFIX=self.prefix, HOME=self.home, DISPLAY=self.display,
                 PATH=os.environ.get("PATH", "/usr/bin:/bin"))
        return [f"{k}={v}" for k, v in e.items()]

    def in_ns(self, *cmd):
        return ["ip", "netns", "exec", self.ns, "env", "-i", *self.env(), *cmd]

    def spawn(self, role, cmd, ns=True):
        out = open(os.path.join(self.dir, f"{role}.out"), "ab")
        p = subprocess.Popen(self.in_ns(*cmd) if ns else cmd, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        out.close()
        self.procs[role] = p
        self.run.note_pid(p.pid)
        return p

    # --- set-up
    def make_prefix(self, template, template_home):
        os.makedirs(self.home)
        run(["cp", "-a", template, self.prefix], timeout=120)
        # The user folders (Downloads, Desktop, ...) link to the template's HOME: point them here.
        for n in os.listdir(self.user_dir):
            p = os.path.join(self.user_dir, n)
            if os.path.islink(p) and os.readlink(p).rstrip("/") == template_home.rstrip("/"):
                os.unlink(p)
                os.symlink(self.home, p)
        w, h = self.screen.w, self.screen.h
        with open(os.path.join(self.prefix, "user.reg"), "a") as f:
            f.write(f'\n[Software\\\\Wine\\\\Explorer\\\\Desktops] {int(time.time())}\n"Default"="{w}x{h}"\n')

    def start_display(self):
        """Xvfb on the first free display number from 150 on. Another test run may pick the same
        number at the same moment: the display is ours only when its lock file names our Xvfb."""
        w, h = self.screen.w, self.screen.h
        for number in range(150, 400):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            p = self.spawn("xvfb", ["Xvfb", f":{number}", "-screen", "0", f"{w}x{h}x24", "-nolisten", "tcp"],
                           ns=False)

            def up():
                if p.poll() is not None:
                    return "lost"
                try:
                    with open(f"/tmp/.X{number}-lock") as f:
                        mine = int(f.read().strip() or 0) == p.pid
                except (OSError, ValueError):
                    return None
                return "ours" if mine and os.path.exists(f"/tmp/.X11-unix/X{number}") else None
            if wait_for(f"{self.name}'s display :{number}", up, 15, 0.1) == "ours":
                self.display = f":{number}"
                return
            stop(p, 2)
        raise RuntimeError("no free display number")

    def start_wineserver(self):
        # Wine opens sockets in the wineserver: it must run inside the namespace.
        self.spawn("wineserver", ["wineserver", "-f", "-p"])

    def install_programs(self, build):
        d = os.path.join(self.prefix, "drive_c", "tle2e")
        os.makedirs(d, exist_ok=True)
        shutil.copy2(os.path.join(build, "src", "app", "Tarnlink.exe"), d)
        shutil.copy2(os.path.join(build, "tests", "e2e", "e2e_helper.exe"), d)

    def start_helper(self):
        open(self.helper.cmd_path, "w").close()
        self.spawn("helper", ["wine", "C:\\tle2e\\e2e_helper.exe", winpath(self.helper.log_path),
                              winpath(self.helper.cmd_path)])

    def write_config(self, key):
        os.makedirs(self.data_dir, exist_ok=True)
        cfg = {
            "id": f"{self.index + 1:02x}" * 8,
            "machineName": self.name,
            "securityKey": key,
            "port": PORT,
            "layout": ["A", "B", "C"],
            "positions": {n: {"x": c[0], "y": c[1]} for n, c in CELLS.items()},
            "addresses": {},
            "hideCursor": True,
            "clipboardSync": True,
            "wrapAround": False,
            "blockOnDrag": True,
            "autoStart": False,
            "autoUpdate": False,
            # Nothing answers here: the update check fails quietly inside the namespace.
            "updateURL": "http://127.0.0.1:9/tarnlink/latest.json",
            "shareStats": False,
            "installId": f"e2e0000{self.index}-0000-0000-0000-00000000",
        }
        with open(os.path.join(self.data_dir, "config.json"), "w") as f:
            json.dump(cfg, f, indent=2)

    def start_engine(self):
        self.token = None
        self.stopped = False
        self.spawn("engine", ["wine", "C:\\tle2e\\Tarnlink.exe", "--portable", "--background"])

    def engine_alive(self):
        p = self.procs.get("engine")
        return p is not None and p.poll() is None

    # --- local API, from inside the namespace
    def http(self, method, path, body=None, token=None, timeout=5.0):
        c = NsHTTPConnection(self.ns, "127.0.0.1", PORT, timeout)
        try:
            headers = {}
            data = None
            if token:
                headers["X-Tarnlink-Token"] = token
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            c.request(method, path, body=data, headers=headers)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def api(self, method, path, body=None):
        try:
            return self._api(method, path, body)
        except (OSError, http.client.HTTPException) as e:
            alive = "running" if self.engine_alive() else "not running"
            raise Fail(f"{self.name}'s local API: {method} {path}: {type(e).__name__}: {e} (engine {alive})")

    def _api(self, method, path, body=None):
        for _ in range(2):
            if not self.token:
                status, page = self.http("GET", "/")
                m = re.search(rb'const TOKEN = "([0-9a-f]{32})"', page)
                if not m:
                    raise Fail(f"{self.name}: the page (status {status}) carries no token")
                self.token = m.group(1).decode()
            status, data = self.http(method, path, body, self.token)
            if status == 403:
                self.token = None  # the engine restarted: a new token
                continue
            if status != 200:
                raise Fail(f"{self.name}: {method} {path} answered {status}: {data[:200]!r}")
            return json.loads(data) if data.strip() else {}
        raise Fail(f"{self.name}: {method} {path} refused with 403")

    def state(self):
        return self.api("GET", "/api/state")

    def status_of(self, name, st=None):
        st = st or self.state()
        for v in st.get("layout") or []:
            if v.get("name") == name:
                return v.get("status")
        return None

    def xdo(self, *args):
        run(["xdotool", *map(str, args)], timeout=10, env=dict(os.environ, DISPLAY=self.display))


def winpath(p):
    return "Z:" + p.replace("/", "\\")


# ---------------------------------------------------------------------------------------------
# The run: set-up, scenarios, teardown.

class Run:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.state = os.path.abspath(os.path.join(args.state, "run"))
        self.logs = os.path.abspath(os.path.join(args.state, "logs"))
        self.results_dir = os.path.abspath(args.results)
        self.pcs = {}
        self.bridge_ns = f"tle2e{os.getpid()}br"
        self.namespaces = []
        self.results = []
        self.figures = []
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
        self.pcs = {name: PC(self, name, i) for i, name in enumerate("ABC")}
        for attempt in (1, 2):
            template, template_home = self.make_template(attempt)
            log(f"template prefix in {time.monotonic() - t0:.1f} s")
            try:
                for pc in self.pcs.values():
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
        self.make_network()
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
        global USER_DIR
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
            USER_DIR = users[0]
        # Every program of a PC runs in one virtual desktop, where low-level hooks see X input.
        with open(os.path.join(template, "user.reg"), "a") as f:
            f.write(f'\n[Software\\\\Wine\\\\Explorer] {int(time.time())}\n"Desktop"="Default"\n')
        return template, home

    def make_network(self):
        br = self.bridge_ns
        run(["ip", "netns", "add", br])
        self.namespaces.append(br)
        run(["ip", "-n", br, "link", "set", "lo", "up"])
        run(["ip", "-n", br, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", br, "link", "set", "br0", "up"])
        for i, name in enumerate("ABC"):
            ns = f"tle2e{os.getpid()}{name.lower()}"
            ip = f"{SUBNET}.{10 + i}"
            run(["ip", "netns", "add", ns])
            self.namespaces.append(ns)
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", f"v{name.lower()}",
                 "netns", br])
            run(["ip", "-n", br, "link", "set", f"v{name.lower()}", "master", "br0"])
            run(["ip", "-n", br, "link", "set", f"v{name.lower()}", "up"])
            run(["ip", "-n", ns, "addr", "add", f"{ip}/24", "broadcast", f"{SUBNET}.255", "dev", "eth0"])
            run(["ip", "-n", ns, "link", "set", "eth0", "up"])
            # The limited broadcast 255.255.255.255 needs a route.
            run(["ip", "-n", ns, "route", "add", "default", "dev", "eth0"])
        self.check_network()

    def check_network(self):
        """One limited broadcast from A's namespace must reach B and C: if it does not, the network
        of this harness is at fault, not the engines."""
        ns = {n: f"tle2e{os.getpid()}{n.lower()}" for n in "ABC"}
        rx = {}
        try:
            for n in "BC":
                rx[n] = ns_socket(ns[n], socket.SOCK_DGRAM)
                rx[n].bind(("0.0.0.0", PORT - 1))
                rx[n].settimeout(5)
            tx = ns_socket(ns["A"], socket.SOCK_DGRAM)
            tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            tx.sendto(b"e2e-check", ("255.255.255.255", PORT - 1))
            tx.close()
            for n, s in rx.items():
                data, (ip, _) = s.recvfrom(64)
                if data != b"e2e-check" or ip != f"{SUBNET}.10":
                    raise RuntimeError(f"network check: {n} got {data!r} from {ip}")
        except socket.timeout:
            raise RuntimeError("network check: a broadcast from A's namespace did not arrive")
        finally:
            for s in rx.values():
                s.close()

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
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.namespaces = []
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
        self.results.append((name, ok, msg, dt))
        log(f"{'PASS' if ok else 'FAIL'} {name} ({dt:.1f} s)" + (f": {msg}" if msg else ""))

    def write_junit(self):
        os.makedirs(self.results_dir, exist_ok=True)
        failed = sum(1 for r in self.results if not r[1])
        total_time = sum(r[3] for r in self.results)
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 f'<testsuites name="e2e" tests="{len(self.results)}" failures="{failed}" time="{total_time:.3f}">',
                 f'  <testsuite name="e2e" tests="{len(self.results)}" failures="{failed}" time="{total_time:.3f}">']
        for name, ok, msg, dt in self.results:
            lines.append(f'    <testcase classname="e2e" name={quoteattr(name)} time="{dt:.3f}">')
            if not ok:
                first = msg.splitlines()[0] if msg else "failed"
                lines.append(f'      <failure message={quoteattr(first)}>{escape(msg)}</failure>')
            lines.append("    </testcase>")
        if self.figures:
            lines.append(f"    <system-out>{escape(chr(10).join(self.figures))}</system-out>")
        lines += ["  </testsuite>", "</testsuites>"]
        with open(os.path.join(self.results_dir, "e2e.xml"), "w") as f:
            f.write("\n".join(lines) + "\n")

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
        entry = b.helper.wait(f"injected move to the entry point ({ex}, {ey})", m, injected_move_at(ex, ey))
        return Cursor(self, "B", *self.after_entry(b, entry, ex, ey, a.screen.w - 1, y))

    def after_entry(self, b, entry, ex, ey, x, y):
        """Where B's pointer rests once A's push has settled.

        On Windows the swallowed push leaves A's cursor parked. Under Wine the X pointer stays at
        the edge, and once the engine has parked the cursor Wine reports the X pointer once more:
        a move of the whole way from the park point to the edge, which the engine rightly forwards.
        That one move, and nothing else, is allowed here."""
        a = self.pcs["A"]
        i = b.helper.read().index(entry)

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
        px, py = a.screen.park
        rx, ry, _ = b.screen.move(ex, ey, x - px, y - py)
        if len(moves) > 1 or not near(moves[-1], rx, ry):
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


def stop(p, grace):
    if p is None or p.poll() is not None:
        if p is not None:
            p.wait()
        return
    try:
        p.terminate()
        p.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        p.kill()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


# ---------------------------------------------------------------------------------------------
# Scenarios

def sc_discovery(r):
    """All three find each other by broadcast and connect."""
    def ok():
        bad = []
        for me in "ABC":
            st = r.pcs[me].state()
            for other in "ABC":
                if other == me:
                    continue
                s = r.pcs[me].status_of(other, st)
                if s != "Connected":
                    bad.append(f"{me} shows {other} as {s!r}")
        if bad:
            raise Fail("; ".join(bad))
        return True
    wait_for("all three show each other \"Connected\"", ok, 60, 0.5)
    r.connected_once = True
    # The connections came from broadcast discovery: no address is configured anywhere.
    for me in "ABC":
        st = r.pcs[me].state()
        ips = {v["name"]: v.get("ip") for v in st["layout"]}
        for other in "ABC":
            if other != me and ips.get(other) != r.pcs[other].ip:
                raise Fail(f"{me} shows {other} at {ips.get(other)!r}, expected {r.pcs[other].ip}")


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


# Keys typed on A while B has the focus: X key name, then the virtual key, scan code and extended
# flag that B's window must see. The two Left keys differ only in the extended flag (the keypad
# one, with Num Lock off).
TYPED = [("x", 88, 45, False), ("q", 81, 16, False), ("Left", 37, 75, True), ("KP_Left", 37, 75, False)]


def sc_keys(r):
    """Keys typed on A while B has the focus reach B only; a key held across the return is released on B."""
    a, b = r.pcs["A"], r.pcs["B"]
    r.go_home()
    # With the focus home, A's helper window does receive A's keys (so their absence later means something).
    if not a.helper.command("focus").get("front"):
        raise Fail("A's helper window could not be brought to the front")
    ma = a.helper.mark()
    a.xdo("key", "q")
    a.helper.wait("the key Q typed on A with the focus home", ma, key_event(VK["Q"], True, False))
    cur = r.enter_b(y=500)
    ma, mb = a.helper.mark(), b.helper.mark()
    a.xdo("key", *[k for k, *_ in TYPED])
    want = [(vk, scan, ext, down) for _, vk, scan, ext in TYPED for down in (True, False)]

    def arrived():
        got = [(e["vk"], e["scan"], e["ext"], e["down"]) for e in b.helper.since(mb, "key") if e["inj"]]
        if got[:len(want)] != want:
            raise Fail(f"B's window got {got}, expected {want}")
        return True
    wait_for("the typed keys in B's window", arrived, 6, 0.2)
    stray = [e for e in a.helper.since(ma, "key") if e["vk"] in [vk for _, vk, *_ in TYPED]]
    if stray:
        raise Fail(f"keys typed while B had the focus also reached A's window: {stray}")
    # Hold K on A, bring the focus home: B must see K go up.
    mb = b.helper.mark()
    a.xdo("keydown", "k")
    try:
        b.helper.wait("injected key-down K", mb, key_event(VK["K"], True, True))
        mb = b.helper.mark()
        cur.cross(-400)
        wait_for("A's focus home", lambda: r.focus() == "", 8)
        b.helper.wait("injected key-up K after the focus returned home", mb, key_event(VK["K"], False, True))
    finally:
        a.xdo("keyup", "k")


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
        time.sleep(0.5)  # let a wrong crossing, if any, show in the state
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


def clipboard_is(pc, text):
    got = pc.helper.clipboard()
    if got != text:
        raise Fail(f"{pc.name}'s clipboard holds {got!r}")
    return True


def sc_clipboard(r):
    """Text copied on A is on B once the focus enters B; text copied on B comes back to A."""
    a, b = r.pcs["A"], r.pcs["B"]
    r.go_home()
    t1 = f"from A {random.randrange(10**9)} \u00e9\u00e8 \u2192"
    a.helper.copy(t1)
    cur = r.enter_b(y=200)
    problems = []
    try:
        wait_for("A's text in B's clipboard", lambda: clipboard_is(b, t1), 6, 0.3)
    except Fail as e:
        problems.append(str(e))  # the way back is a check of its own
    t2 = f"from B {random.randrange(10**9)}\nsecond line"
    b.helper.copy(t2)
    cur.cross(-400)
    wait_for("A's focus home", lambda: r.focus() == "", 8)
    try:
        wait_for("B's text in A's clipboard", lambda: clipboard_is(a, t2), 6, 0.3)
    except Fail as e:
        problems.append(str(e))
    if problems:
        raise Fail("; ".join(problems))


def tree(root):
    """Relative path -> file bytes (None for folders) under root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            out[rel] = None
        for fn in filenames:
            with open(os.path.join(dirpath, fn), "rb") as f:
                out[os.path.normpath(os.path.join(rel, fn))] = f.read()
    return out


def sc_files(r):
    """A file and a folder sent from A land on B with the same bytes; a second send lands in "(2)"."""
    a, b = r.pcs["A"], r.pcs["B"]
    r.require_connected([("A", "B"), ("B", "A")])
    src = os.path.join(a.prefix, "drive_c", "e2e-send")
    shutil.rmtree(src, ignore_errors=True)
    rnd = random.Random(7)
    os.makedirs(os.path.join(src, "Photos", "2026", "empty"))
    files = {
        "report.bin": bytes(rnd.getrandbits(8) for _ in range(1_500_000)),  # more than one 1 MiB chunk
        "Photos/a.txt": "caf\u00e9 notes\n".encode(),
        "Photos/zero.dat": b"",
        "Photos/2026/p1.raw": bytes(rnd.getrandbits(8) for _ in range(70_000)),
    }
    for rel, data in files.items():
        with open(os.path.join(src, *rel.split("/")), "wb") as f:
            f.write(data)
    if os.path.isdir(b.received_dir):
        shutil.rmtree(b.received_dir)

    def records(pc, tid=None):
        return [t for t in pc.state().get("transfers") or [] if tid is None or t.get("id") == tid]

    def send_and_wait(paths, what):
        before = {t["id"] for t in records(a)}
        a.api("POST", "/api/send", {"target": "B", "paths": paths})

        def new_done():
            fresh = [t for t in records(a) if t["id"] not in before and t.get("send")]
            if not fresh:
                raise Fail("no new send record on A")
            t = fresh[0]
            if t["state"] == "failed":
                raise RuntimeError(f"A's send record failed: {t.get('error')}")
            return t if t["state"] == "done" else None
        try:
            t = wait_for(f"A's send record of {what} \"done\"", new_done, 30, 0.5)
        except RuntimeError as e:
            raise Fail(str(e))
        rb = wait_for("B's receive record \"done\"",
                      lambda: [x for x in records(b, t["id"]) if not x.get("send") and x["state"] == "done"], 15,
                      0.5)[0]
        if rb.get("peer") != "A" or t.get("peer") != "B":
            raise Fail(f"records name the wrong peers: sender {t.get('peer')!r}, receiver {rb.get('peer')!r}")
        for side, rec in (("A's", t), ("B's", rb)):
            if rec.get("bytes") != rec.get("total"):
                raise Fail(f"{side} record of {what} ends at {rec.get('bytes')} of {rec.get('total')} bytes")
        if not str(rb.get("folder", "")).lower().endswith("\\downloads\\tarnlink"):
            raise Fail(f"B's record names the folder {rb.get('folder')!r}")
        return t, rb

    t, rb = send_and_wait(["C:\\e2e-send\\report.bin", "C:\\e2e-send\\Photos"], "a file and a folder")
    if t["files"] != 4 or t["total"] != sum(len(v) for v in files.values()):
        raise Fail(f"A's record counts {t['files']} files, {t['total']} bytes")
    got = tree(b.received_dir)
    want = tree(src)
    if got != want:
        raise Fail(f"B received {sorted(got)} (sizes {[len(v) if v else 0 for v in got.values()]}), "
                   f"expected {sorted(want)}")
    send_and_wait(["C:\\e2e-send\\Photos"], "the folder again")
    again = tree(os.path.join(b.received_dir, "Photos (2)"))
    if again != tree(os.path.join(src, "Photos")):
        raise Fail(f"the second send did not land whole in \"Photos (2)\": {sorted(again)}")
    if tree(os.path.join(b.received_dir, "Photos")) != tree(os.path.join(src, "Photos")):
        raise Fail("the second send changed the first \"Photos\"")
    leftovers = [k for k in tree(b.received_dir) if k.endswith(".tlpart")]
    if leftovers:
        raise Fail(f"partial files left behind: {leftovers}")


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


def sc_keymismatch(r):
    """B with another security key: both show the mismatch; setting the key through /api/key connects them."""
    a, b = r.pcs["A"], r.pcs["B"]
    r.require_connected([("A", "B"), ("B", "A")])
    quit_engine(b)
    restart(b, "WRNG-WRNG-WRNG-WRNG")
    want = "Security key doesn't match"

    def both():
        sa, sb = a.status_of("B"), b.status_of("A")
        if sa != want or sb != want:
            raise Fail(f"A shows B as {sa!r}, B shows A as {sb!r}")
        return True
    wait_for("both show the key mismatch", both, 30, 0.5)
    reply = b.api("POST", "/api/key", {"key": SHARED_KEY.lower()})
    if reply.get("key") != SHARED_KEY:
        raise Fail(f"/api/key answered {reply}")
    r.require_connected([("A", "B"), ("B", "A"), ("B", "C"), ("C", "B")])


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


def sc_quit(r):
    """/api/quit ends every engine with exit code 0."""
    for pc in r.pcs.values():
        if not pc.engine_alive():
            restart(pc, SHARED_KEY)
    errors = []
    for pc in r.pcs.values():
        try:
            quit_engine(pc)
        except Fail as e:
            errors.append(str(e))
    if errors:
        raise Fail("; ".join(errors))


def figures(r):
    """Latency through the whole stack, printed, never asserted."""
    a, b = r.pcs["A"], r.pcs["B"]
    try:
        r.enter_b(y=450)
        xt = XTest(a.display)
    except Exception as e:
        r.figures.append(f"latency: not measured ({e})")
        log(r.figures[-1])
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
                r.figures.append(f"latency of a {what}: no sample arrived")
                continue
            xs = sorted(xs)
            p99 = xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]
            r.figures.append(f"latency of a {what} (X event on A -> B's window), {len(xs)} samples"
                             f"{f' ({lost[what]} lost)' if lost[what] else ''}: "
                             f"median {statistics.median(xs) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms")
            log(r.figures[-1])
    except Fail as e:
        r.figures.append(f"latency: not measured ({e})")
        log(r.figures[-1])
    finally:
        xt.close()
        try:
            r.go_home()
        except Fail:
            pass


SCENARIOS = [
    ("discovery and connection", sc_discovery),
    ("pointer crosses from A over B to C and back", sc_pointer),
    ("keys follow the focus", sc_keys),
    ("game lock and bring-back hot key", sc_gamelock),
    ("clipboard follows the focus", sc_clipboard),
    ("file and folder transfer", sc_files),
    ("security key mismatch and repair", sc_keymismatch),
    ("focused PC killed", sc_kill),
    ("quit through the API", sc_quit),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "windows"))
    ap.add_argument("--state", default=os.path.join(ROOT, "build", "e2e"))
    ap.add_argument("--results", default=os.path.join(ROOT, "build", "results"))
    ap.add_argument("--only", type=lambda s: [x.strip() for x in s.split(",") if x.strip()], default=None,
                    help="comma-separated scenario names")
    ap.add_argument("--keep", action="store_true", help="keep the prefixes for a look afterwards")
    ap.add_argument("--no-figures", action="store_true")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("e2e: needs root for network namespaces")
        return 1

    r = Run(args)

    def on_signal(sig, frame):
        raise KeyboardInterrupt(f"signal {sig}")
    signal.signal(signal.SIGTERM, on_signal)
    setup_error = None
    try:
        try:
            r.setup()
        except Exception as e:
            setup_error = f"{type(e).__name__}: {e}\n{traceback.format_exc()}"
            log(f"set-up failed: {setup_error}")
        for name, fn in SCENARIOS:
            if setup_error:
                if not args.only or name in args.only:
                    r.results.append((name, False, "set-up failed: " + setup_error.splitlines()[0], 0.0))
                continue
            r.scenario(name, fn)
            if fn is sc_pointer and not args.no_figures and not args.only:
                figures(r)
    except KeyboardInterrupt as e:
        log(f"interrupted ({e})")
        r.results.append(("run interrupted", False, str(e), 0.0))
    finally:
        try:
            r.teardown()
        except Exception as e:
            log(f"teardown: {type(e).__name__}: {e}")
        r.write_junit()
    passed = sum(1 for x in r.results if x[1])
    failed = len(r.results) - passed
    print()
    for name, ok, msg, dt in r.results:
        print(f"  {'PASS' if ok else 'FAIL'}  {name}" + ("" if ok else f" — {msg.splitlines()[0] if msg else ''}"))
    for f in r.figures:
        print(f"  figure: {f}")
    print(f"logs of the engines and helpers: {r.logs}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
