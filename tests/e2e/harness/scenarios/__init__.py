"""The scenarios of the end-to-end run, one module each, named sNN_what.py and run in the order of
NN. A scenario is a function of the Run (harness/run.py), registered with @scenario("what it
checks"); it raises Fail when a check does not hold. Scenarios run on the same three PCs one after
the other: each starts from the state the one before left (use r.go_home(), r.require_connected()
and restart() to get the state it needs) and leaves every engine running, except the last one
(s90_quit), which ends them.

    then: a function of the Run called after the scenario passed or failed, on a full run only
          (the latency figures follow the pointer scenario)."""

import importlib
import pkgutil
import re
from dataclasses import dataclass
from typing import Callable, Optional


@dataclass
class Scenario:
    name: str
    fn: Callable
    then: Optional[Callable] = None


_registered = []


def scenario(name, then=None):
    def register(fn):
        _registered.append(Scenario(name, fn, then))
        return fn
    return register


def all_scenarios():
    """Every scenario, in the order of its module's number."""
    for name in sorted(m.name for m in pkgutil.iter_modules(__path__) if re.match(r"s\d\d_", m.name)):
        importlib.import_module(f"{__name__}.{name}")
    return list(_registered)
