"""One simulated PC (A, B or C, side by side on the layout grid): its own network namespace, Xvfb
display with a Wine virtual desktop, HOME, copy of the template Wine prefix and wineserver started
inside the namespace. On it run Tarnlink.exe --portable --background and e2e_helper.exe, a window
over the whole desktop that logs the input and clipboard changes reaching it. Also here: the
geometry the scenarios expect of a screen, and the helper's log and commands."""

import http.client
import json
import os
import re
import shutil
import subprocess
import time

from .common import Fail, run, wait_for
from .display import start_xvfb
from .netns import NsHTTPConnection

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PORT = 12950
SHARED_KEY = "E2EK-EY22-TEST-ABCD"  # the security key all three PCs share (a test value)
SUBNET = "10.213.0"
NAMES = "ABC"

# Physical screen sizes: different on every PC so that fractions along an edge are really mapped.
SCREENS = {"A": (1920, 1080), "B": (1600, 900), "C": (1280, 1024)}
CELLS = {"A": (1, 1), "B": (2, 1), "C": (3, 1)}

VK = {"G": 71, "K": 75, "Q": 81, "X": 88, "SHIFT": 16, "LSHIFT": 160, "CONTROL": 17, "LCONTROL": 162}

WINE_ENV = {
    "WINEARCH": "win64",
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
}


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
        self.ip = run.network.address(name.lower())
        self.ns = run.network.ns(name.lower())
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
        return os.path.join(self.prefix, "drive_c", "users", self.run.user_name)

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
        w, h = self.screen.w, self.screen.h
        self.display = start_xvfb(lambda cmd: self.spawn("xvfb", cmd, ns=False), w, h, f"{self.name}'s display")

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
