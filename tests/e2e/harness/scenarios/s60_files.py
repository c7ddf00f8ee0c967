import os
import random
import shutil

from ..common import Fail, wait_for
from . import scenario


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


@scenario("file and folder transfer")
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
