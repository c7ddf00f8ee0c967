from ..common import Fail, wait_for
from . import scenario


@scenario("discovery and connection")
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
