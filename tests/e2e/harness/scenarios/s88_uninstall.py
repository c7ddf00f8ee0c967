import json
import os
import shutil
import subprocess
import time

from ..common import Fail, log, stop, until, wait_for
from ..netns import NsHTTPConnection
from ..pc import SHARED_KEY
from ..run import quit_engine, restart
from . import scenario

# The installed service's own port: its beacons and peers stay apart from the three PCs' 12950.
SERVICE_PORT = 12977
SERVICE_ID = "0c0c0c0c0c0c0c0c"
INSTALLED = "C:\\Program Files\\Tarnlink\\Tarnlink.exe"


def service_config():
    return {
        "id": SERVICE_ID,
        "machineName": "C",
        "securityKey": "UNIN-STAL-LTES-TKEY",
        "port": SERVICE_PORT,
        "layout": ["C"],
        "positions": {"C": {"x": 2, "y": 1}},
        "addresses": {},
        "autoStart": False,
        "autoUpdate": False,
        "updateURL": "http://127.0.0.1:9/tarnlink/latest.json",
        "shareStats": False,
    }


def ping(pc):
    c = NsHTTPConnection(pc.ns, "127.0.0.1", SERVICE_PORT, 2)
    try:
        c.request("GET", "/__tarnlink/ping")
        return c.getresponse().read().decode(errors="replace")
    finally:
        c.close()


def running_from(pc, folder_win):
    """Wine processes of this PC's prefix whose command line names a file in folder_win."""
    found = []
    needle = folder_win.lower()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            if f"WINEPREFIX={pc.prefix}".encode() not in env:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if needle in cmd.lower():
            found.append(cmd)
    return found


def wine(pc, *args, timeout=180):
    """Runs a Wine program of the PC inside its namespace and returns its exit code."""
    p = start_wine(pc, *args)
    try:
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(p, 3)
        raise Fail(f"{pc.name}: wine {' '.join(args)} still ran after {timeout} s")


def start_wine(pc, *args):
    """Starts a Wine program of the PC inside its namespace, without waiting."""
    out = open(os.path.join(pc.dir, "uninstall.out"), "ab")
    try:
        p = subprocess.Popen(pc.in_ns("wine", *args), stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    finally:
        out.close()
    pc.run.note_pid(p.pid)
    return p


def install(r, c, machine_data):
    rc = wine(c, "C:\\tlinst\\Tarnlink.exe", "--install-service")
    if rc != 0:
        raise Fail(f"--install-service ended with {rc}: {tail(machine_data)}")
    wait_for("the installed service's agent answering", lambda: ping(c) == f"tarnlink:{SERVICE_ID}", 60, 0.5)
    # The agent keeps a tray helper running from the installed file as well.
    until(lambda: len(running_from(c, INSTALLED)) >= 3, 20, 0.5)
    return len(running_from(c, INSTALLED))


REMOVE_Q = "Remove Tarnlink from this PC?"
SETTINGS_Q = "Also delete your settings and security key?"


def box(c, what, pred, answer=None, timeout=30):
    """Waits until C's desktop shows a message box whose text satisfies pred, then clicks `answer`
    (a button's number) on it; returns what the helper saw."""
    seen = []

    def shown():
        e = c.helper.command("box")
        if e.get("found"):
            seen.append(e.get("text"))
            if pred(e.get("text", "")):
                return e
        return None
    try:
        e = wait_for(f"C's message box {what}", shown, timeout, 0.3)
    except Fail as f:
        raise Fail(f"{f} (boxes seen: {sorted(set(seen))})")
    if answer:
        c.helper.command("box", answer)
    return e


def await_removal(r, c, folder, t_end, how):
    gone = until(lambda: not os.path.exists(folder), 75, 0.25)
    t_gone = time.monotonic()
    if not gone:
        left = running_from(c, "C:\\Program Files\\Tarnlink")
        raise Fail(f"{how}: C:\\Program Files\\Tarnlink still there {t_gone - t_end:.0f} s after the uninstaller "
                   f"ended (contents {os.listdir(folder)}, running from it: {left})")
    return t_gone - t_end


@scenario("uninstall from the installed file removes its folder")
def sc_uninstall(r):
    """C installs the downloaded Tarnlink.exe as the service (its agent answers on a port of its own,
    and its tray helper runs from the installed file), then removes it from the installed file
    itself, twice: answering the dialogs (Yes, keep the settings, then the last message stays open
    for a while as a user reads it), and with the uninstall record's quiet command. Each time the
    program folder is gone within a minute of the uninstaller's end, although the uninstaller ran
    from it, the last message says only that the removal was done, and the machine log holds the
    removal's steps."""
    c = r.pcs["C"]
    drive = os.path.join(c.prefix, "drive_c")
    folder = os.path.join(drive, "Program Files", "Tarnlink")
    machine_data = os.path.join(drive, "ProgramData", "Tarnlink")
    # Wine hands services "ProgramData" = C:\users\Public: the agent's settings live there.
    service_data = os.path.join(drive, "users", "Public", "Tarnlink")
    download = os.path.join(drive, "tlinst")

    # C's engine is a Tarnlink.exe too, which installation and removal end like every other copy.
    if c.engine_alive():
        wait_for("C's engine answering", lambda: c.state(), 30, 0.5)
        quit_engine(c)
    c.stopped = True
    try:
        for d in (machine_data, service_data):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            with open(os.path.join(d, "config.json"), "w") as f:
                json.dump(service_config(), f, indent=2)
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        shutil.copy2(os.path.join(r.build, "src", "app", "Tarnlink.exe"), download)

        # 1. The dialogs, answered as a user does.
        n = install(r, c, machine_data)
        t0 = time.monotonic()
        p = start_wine(c, INSTALLED, "--uninstall")
        box(c, "asking to remove", lambda t: t == REMOVE_Q, "6")
        box(c, "asking about the settings", lambda t: t.startswith(SETTINGS_Q), "7")
        last = box(c, "after the removal", lambda t: t != REMOVE_Q and not t.startswith(SETTINGS_Q))
        if (last["title"], last["text"]) != ("Tarnlink", "Tarnlink has been removed."):
            raise Fail(f"the last message: {last['title']!r}: {last['text']!r} (log: {tail(machine_data)})")
        # Read for a while, longer than the one-shot removal used to wait.
        time.sleep(4)
        box(c, "after the removal, to close it", lambda t: t == last["text"], "1")
        try:
            rc = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            stop(p, 3)
            raise Fail("the uninstaller still ran 30 s after its last message was closed")
        t_end = time.monotonic()
        if rc != 0:
            raise Fail(f"--uninstall ended with {rc}")
        after = await_removal(r, c, folder, t_end, "answered in the dialogs")
        r.figure(f"uninstall with dialogs: {n} processes ran from the installed file; the uninstaller ran "
                 f"{t_end - t0:.1f} s (its last message open 4 s); the folder went {after:.1f} s after it ended")
        if not os.path.isfile(os.path.join(machine_data, "config.json")):
            raise Fail("the settings went although the answer was to keep them")

        # 2. The uninstall record's quiet command.
        n = install(r, c, machine_data)
        t0 = time.monotonic()
        rc = wine(c, INSTALLED, "--uninstall", "--quiet")
        t_end = time.monotonic()
        if rc != 0:
            raise Fail(f"--uninstall --quiet ended with {rc}")
        after = await_removal(r, c, folder, t_end, "quiet")
        r.figure(f"uninstall --quiet: {n} processes ran from the installed file; the uninstaller ran "
                 f"{t_end - t0:.1f} s; the folder went {after:.1f} s after it ended")

        text = tail(machine_data, 80)
        for want in ("Removing Tarnlink 2.1.5", "Removed", "once nothing runs from it"):
            if want not in text:
                raise Fail(f"the machine log lacks {want!r}: {text}")
        left = running_from(c, INSTALLED)
        if left:
            raise Fail(f"still running from the removed file: {left}")
    finally:
        # Whatever the outcome, C leaves no service and no machine settings behind for the
        # scenarios after this one (both calls fail harmlessly when the removal did its work).
        for args in (("sc", "stop", "Tarnlink"), ("sc", "delete", "Tarnlink")):
            try:
                wine(c, *args, timeout=60)
            except Fail:
                pass
        for d in (service_data, machine_data, download):
            shutil.rmtree(d, ignore_errors=True)
        restart(c, SHARED_KEY)


def tail(data_dir, n=20):
    try:
        with open(os.path.join(data_dir, "tarnlink.log"), encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError as e:
        return f"(no machine log: {e})"
