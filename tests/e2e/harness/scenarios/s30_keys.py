from ..common import Fail, wait_for
from ..pc import VK, key_event
from . import scenario


# Keys typed on A while B has the focus: X key name, then the virtual key, scan code and extended
# flag that B's window must see. The two Left keys differ only in the extended flag (the keypad
# one, with Num Lock off).
TYPED = [("x", 88, 45, False), ("q", 81, 16, False), ("Left", 37, 75, True), ("KP_Left", 37, 75, False)]


@scenario("keys follow the focus")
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
