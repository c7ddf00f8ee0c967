"""What every part of the harness uses: the check failure, the log line, short commands, polling
with a deadline, and stopping a process."""

import http.client
import subprocess
import time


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


def until(fn, timeout, interval=0.05):
    """Polls fn until it returns something true or the time is up; returns its last answer."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v or time.monotonic() >= end:
            return v
        time.sleep(interval)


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
