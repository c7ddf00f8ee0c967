import random

from ..common import Fail, wait_for
from . import scenario


def clipboard_is(pc, text):
    got = pc.helper.clipboard()
    if got != text:
        raise Fail(f"{pc.name}'s clipboard holds {got!r}")
    return True


@scenario("clipboard follows the focus")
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
