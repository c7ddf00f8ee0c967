from ..common import Fail, wait_for
from ..pc import SHARED_KEY
from ..run import quit_engine, restart
from . import scenario


@scenario("security key mismatch and repair")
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
