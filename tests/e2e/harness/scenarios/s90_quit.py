from ..common import Fail
from ..pc import SHARED_KEY
from ..run import quit_engine, restart
from . import scenario


@scenario("quit through the API")
def sc_quit(r):
    """/api/quit ends every engine with exit code 0."""
    for pc in r.pcs.values():
        if not pc.engine_alive():
            restart(pc, SHARED_KEY)
    errors = []
    for pc in r.pcs.values():
        try:
            quit_engine(pc)
        except Fail as e:
            errors.append(str(e))
    if errors:
        raise Fail("; ".join(errors))
