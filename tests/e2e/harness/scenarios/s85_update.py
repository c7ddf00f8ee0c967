import json
import os
import shutil
import subprocess
import time

from ..common import Fail, log, stop, until, wait_for
from ..netns import NsHTTPConnection
from ..pc import ROOT, SHARED_KEY
from ..run import restart
from . import scenario

SERVER = os.path.join(ROOT, "tests", "update", "release_server.py")
INTEGRITY_TEXT = "downloaded file failed its integrity check — not installed"


class ReleaseServer:
    """tests/update/release_server.py inside a PC's namespace, on that PC's loopback address."""

    def __init__(self, pc, root, key):
        self.pc = pc
        self.p = subprocess.Popen(["ip", "netns", "exec", pc.ns, "python3", SERVER, "--root", root, "--key", key,
                                   "--exit-with-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(pc.dir, "release-server.out"), "ab"))
        pc.run.note_pid(self.p.pid)
        line = self.p.stdout.readline()
        if not line:
            raise Fail("the release server did not start")
        info = json.loads(line)
        self.port = info["port"]
        self.base = info["url"]

    def control(self, name, body=None):
        c = NsHTTPConnection(self.pc.ns, "127.0.0.1", self.port, 30)
        try:
            if name == "log":
                c.request("GET", "/_control/log")
            else:
                c.request("POST", f"/_control/{name}", body=json.dumps(body or {}).encode(),
                          headers={"Content-Type": "application/json"})
            r = c.getresponse()
            data = r.read()
        finally:
            c.close()
        if r.status != 200:
            raise Fail(f"release server {name}: {r.status} {data[:300]!r}")
        return json.loads(data)

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        stop(self.p, 5)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


@scenario("per-user update from a signed release")
def sc_update(r):
    """C runs a build that trusts the tests' release key, with its update address on a release server
    in C's namespace. A check finds 2.1.6 (the same program with one byte appended); installing it
    shows "installing" and rising progress, the old engine quits, the file on disk is the download,
    a new engine answers and the ".old" file is gone within 10 s. A tampered 2.1.7 is refused with
    the integrity text and the engine keeps running."""
    c = r.pcs["C"]
    key_dir = os.path.join(r.build, "tests", "e2e", "release-key")
    build_exe = os.path.join(key_dir, "Tarnlink.exe")
    if not os.path.isfile(build_exe):
        raise Fail(f"{build_exe} is missing (the Windows build makes it)")
    app_dir = os.path.join(c.prefix, "drive_c", "tleupd")
    prog = os.path.join(app_dir, "Tarnlink.exe")
    site = os.path.join(c.dir, "release-site")
    for d in (app_dir, site):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    shutil.copy2(build_exe, prog)
    original = read(prog)
    release = original + b"\0"  # an appended byte lies outside every section: the program is unchanged
    write(os.path.join(site, "files", "Tarnlink.exe"), release)

    srv = ReleaseServer(c, site, os.path.join(key_dir, "release.pem"))
    try:
        srv.control("publish", {"version": "2.1.6", "file": "Tarnlink.exe"})
        # About four seconds for the download, so the dashboard state can be seen along the way.
        srv.control("mode", {"path": "/files/Tarnlink.exe", "mode": "throttle", "rate": max(len(release) // 4, 1)})

        stop(c.procs.get("engine"), 5)
        c.write_config(SHARED_KEY)
        cfg_path = os.path.join(c.data_dir, "config.json")
        with open(cfg_path) as f:
            cfg = json.load(f)
        cfg["updateURL"] = srv.base + "/tarnlink/latest.json"
        with open(cfg_path, "w") as f:
            json.dump(cfg, f, indent=2)
        c.token = None
        c.stopped = False
        old = c.spawn("engine", ["wine", "C:\\tleupd\\Tarnlink.exe", "--portable", "--background"])
        wait_for("C's update build answering", lambda: c.state(), 30, 0.5)
        boot_before = c.api("GET", "/api/tray?since=0")["boot"]

        c.api("POST", "/api/update/check", {})
        # The check ends with the integrity check, which follows the update state's answer.
        st = wait_for("C's check finding 2.1.6", lambda: (lambda s: s if (s["update"].get("latest") or {}).get(
            "version") == "2.1.6" and s["integrity"]["checked"] else None)(c.state()), 30, 0.3)
        if not st["update"]["available"] or st["update"].get("error"):
            raise Fail(f"C's check: {st['update']}")
        if st["integrity"]["status"] != "unknown":
            raise Fail(f"C's integrity with only a newer release published: {st['integrity']}")

        c.stopped = True  # the old engine is meant to end: the new version replaces it
        c.api("POST", "/api/update/install", {})
        seen = []
        t0 = time.monotonic()
        while old.poll() is None and time.monotonic() - t0 < 60:
            try:
                u = c.state()["update"]
                seen.append((u["installing"], u["progress"]))
            except Fail:
                pass  # the old engine is on its way out
            time.sleep(0.05)
        if old.poll() is None:
            raise Fail(f"C's old engine still runs 60 s after the install began (state seen: {seen[-5:]})")
        if old.returncode != 0:
            raise Fail(f"C's old engine ended with exit code {old.returncode}")
        progress = sorted({p for inst, p in seen if inst})
        log(f"C's update: installing seen {sum(1 for i, _ in seen if i)} times, progress values {progress}")
        if not any(0 < p < 100 for p in progress):
            raise Fail(f"C's state never showed installing with progress under way: {seen}")
        if read(prog) != release:
            raise Fail("the program file on C is not the downloaded release")

        c.token = None
        wait_for("the new engine on C answering", lambda: c.state(), 40, 0.5)
        boot_after = c.api("GET", "/api/tray?since=0")["boot"]
        if boot_after == boot_before:
            raise Fail("C answers from the same engine run as before the update")
        t1 = time.monotonic()
        wait_for("C's .old file gone", lambda: not os.path.exists(prog + ".old"), 10, 0.2)
        log(f"C's .old file went {time.monotonic() - t1:.1f} s after the new engine answered")
        asked = [q for q in srv.control("log")["requests"] if q["path"] == "/files/Tarnlink.exe"]
        if not asked or asked[0]["headers"].get("User-Agent") != "Tarnlink/2.1.5":
            raise Fail(f"the download request: {asked}")

        # A tampered release is refused; nothing changes and the engine goes on.
        write(os.path.join(site, "files", "Tarnlink.exe"), original + b"\0\0")
        srv.control("publish", {"version": "2.1.7", "file": "Tarnlink.exe"})
        srv.control("mode", {"path": "/files/Tarnlink.exe", "mode": "tamper"})
        c.api("POST", "/api/update/check", {})
        wait_for("C's check finding 2.1.7", lambda: (c.state()["update"].get("latest") or {}).get("version") == "2.1.7",
                 30, 0.3)
        c.api("POST", "/api/update/install", {})
        st = wait_for("C refusing the tampered download",
                      lambda: (lambda s: s if s["update"].get("error") and not s["update"]["installing"] else None)(
                          c.state()), 30, 0.3)
        if st["update"]["error"] != INTEGRITY_TEXT:
            raise Fail(f"C's error for a tampered download: {st['update']['error']!r}")
        if read(prog) != release or os.path.exists(prog + ".new"):
            raise Fail("a refused download changed the files next to C's program")
        c.state()  # the engine goes on answering

        # A server that drips the next release a byte at a time holds nobody: /api/quit ends the
        # engine at once and the partial ".new" file goes with it. Then the scenarios that follow
        # get the ordinary program back, once the updated engine (which the harness did not start)
        # has let go of the session's single-instance lock.
        write(os.path.join(site, "files", "Tarnlink.exe"), original + b"\0\0\0")
        srv.control("publish", {"version": "2.1.8", "file": "Tarnlink.exe"})
        srv.control("mode", {"path": "/files/Tarnlink.exe", "mode": "drip", "interval": 0.9})
        c.api("POST", "/api/update/check", {})
        wait_for("C's check finding 2.1.8", lambda: (c.state()["update"].get("latest") or {}).get("version") == "2.1.8",
                 30, 0.3)
        c.api("POST", "/api/update/install", {})
        wait_for("C's dripping download under way",
                 lambda: os.path.exists(prog + ".new") and c.state()["update"]["installing"], 30, 0.2)
        running = _running_from(c, app_dir)
        if not running:
            raise Fail("no process of C's updated engine found to wait for")
        t0 = time.monotonic()
        c.api("POST", "/api/quit", {})
        if until(lambda: not _running_from(c, app_dir), 10) is False:
            raise Fail("the updated engine on C still runs 10 s after /api/quit during a dripping download")
        log(f"C's engine ended {time.monotonic() - t0:.2f} s after /api/quit during a dripping download")
        if os.path.exists(prog + ".new"):
            raise Fail("the partial download stays beside C's program after quit")
    finally:
        srv.close()
    restart(c, SHARED_KEY)


def _running_from(pc, folder):
    """Processes of pc's Wine prefix whose program lies in folder (C:\\tleupd)."""
    name = os.path.basename(folder).lower()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().decode("utf-8", "replace").lower()
            if name not in cmd or "tarnlink.exe" not in cmd:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if f"WINEPREFIX={pc.prefix}".encode() in env:
            found.append(int(pid))
    return found
