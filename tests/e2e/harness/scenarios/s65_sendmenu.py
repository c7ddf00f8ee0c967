import os
import re

from ..common import Fail, run, wait_for
from . import scenario


def reg_default(pc, key):
    """The default value of a key in the PC's own registry (wine reg), or None."""
    p = run(pc.in_ns("wine", "reg", "query", key, "/ve"), timeout=60, check=False)
    for line in p.stdout.splitlines():
        m = re.match(r"\s*\S.*?\s+REG_SZ\s+(.*)$", line)
        if m:
            return m.group(1).strip()
    return None


@scenario("Explorer send menu and --send")
def sc_sendmenu(r):
    """A's engine wrote "Send to B" and "Send to C" into its Explorer menu; the command of B's item,
    run as Explorer runs it, lands the file on B."""
    a, b = r.pcs["A"], r.pcs["B"]
    r.require_connected([("A", "B"), ("B", "A")])
    shell = "HKCU\\Software\\Classes\\Tarnlink.SendMenu\\shell"
    exe = "\"C:\\tle2e\\Tarnlink.exe\""
    want = {
        "01_send": f"{exe} --send \"B\" \"%1\"",
        "02_send": f"{exe} --send \"C\" \"%1\"",
        "99_open": f"{exe} --open-received",
    }
    for item, command in want.items():
        got = wait_for(f"A's menu item {item}", lambda: reg_default(a, f"{shell}\\{item}\\command"), 30, 1)
        if got != command:
            raise Fail(f"A's menu item {item} runs {got!r}, expected {command!r}")

    src = os.path.join(a.prefix, "drive_c", "e2e-sendcmd")
    os.makedirs(src, exist_ok=True)
    data = ("sent from Explorer's menu \u2713\n" * 200).encode()
    with open(os.path.join(src, "menu note.txt"), "wb") as f:
        f.write(data)
    target = os.path.join(b.received_dir, "menu note.txt")
    if os.path.exists(target):
        os.remove(target)

    # The item's command with %1 filled in, as Explorer starts it.
    p = a.spawn("sendcmd", ["wine", "C:\\tle2e\\Tarnlink.exe", "--send", "B", "C:\\e2e-sendcmd\\menu note.txt"])
    try:
        code = p.wait(timeout=60)
    except Exception:
        p.kill()
        raise Fail("the send command did not end within 60 s")
    if code != 0:
        raise Fail(f"the send command ended with {code}")

    def landed():
        if not os.path.isfile(target):
            return None
        with open(target, "rb") as f:
            return f.read() == data
    wait_for("the file on B", landed, 30, 0.5)
