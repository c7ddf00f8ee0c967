#!/usr/bin/python3
"""End-to-end run of Tarnlink.exe on three simulated PCs under Wine.

Every PC (A, B, C, side by side on the layout grid) gets its own network namespace on one bridge
(10.213.0.0/24, used only inside these namespaces), its own Xvfb display with a Wine virtual desktop,
its own HOME, its own copy of one template Wine prefix and its own wineserver started inside the
namespace. On each runs Tarnlink.exe --portable --background and e2e_helper.exe, a window over the
whole desktop that logs the input and clipboard changes reaching it. The harness drives A's display
with xdotool, reads each engine's local API from inside its namespace (token read from the page),
checks what the helpers saw, and tears everything down whatever happens.

    run_e2e.py [--build DIR] [--state DIR] [--results DIR] [--only NAME,...] [--keep]

Writes DIR/e2e.xml (JUnit, one case per scenario), prints each result, the figures (printed,
never asserted, also written to DIR/e2e-figures.txt: the latency totals, Wine's own floors measured
in the same run on a desktop of their own, harness/floors.py, and the engine's share) and
`N passed, N failed`; the engines' and helpers' logs are kept in STATE/logs. Needs root (network namespaces). Standard library only; the harness is the package
harness/ beside this file, the scenarios are harness/scenarios/sNN_*.py."""

import argparse
import os
import signal
import sys
import traceback

from harness.common import log
from harness.pc import ROOT
from harness.run import Run
from harness.scenarios import all_scenarios


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "windows"))
    ap.add_argument("--state", default=os.path.join(ROOT, "build", "e2e"))
    ap.add_argument("--results", default=os.path.join(ROOT, "build", "results"))
    ap.add_argument("--only", type=lambda s: [x.strip() for x in s.split(",") if x.strip()], default=None,
                    help="comma-separated scenario names")
    ap.add_argument("--keep", action="store_true", help="keep the prefixes for a look afterwards")
    ap.add_argument("--no-figures", action="store_true")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("e2e: needs root for network namespaces")
        return 1

    scenarios = all_scenarios()
    unknown = set(args.only or []) - {s.name for s in scenarios}
    if unknown:
        print(f"e2e: no scenario named {', '.join(sorted(unknown))}")
        return 1
    r = Run(args)

    def on_signal(sig, frame):
        raise KeyboardInterrupt(f"signal {sig}")
    signal.signal(signal.SIGTERM, on_signal)
    setup_error = None
    try:
        try:
            r.setup()
        except Exception as e:
            setup_error = f"{type(e).__name__}: {e}\n{traceback.format_exc()}"
            log(f"set-up failed: {setup_error}")
        for s in scenarios:
            if setup_error:
                if not args.only or s.name in args.only:
                    r.suite.add(s.name, 0.0, failure="set-up failed: " + setup_error.splitlines()[0])
                continue
            r.scenario(s.name, s.fn)
            if s.then and not args.no_figures and not args.only:
                s.then(r)
    except KeyboardInterrupt as e:
        log(f"interrupted ({e})")
        r.suite.add("run interrupted", 0.0, failure=str(e))
    finally:
        try:
            r.teardown()
        except Exception as e:
            log(f"teardown: {type(e).__name__}: {e}")
        r.write_junit()
    print()
    for name, _, failure, _, _ in r.suite.cases:
        print(f"  {'FAIL' if failure else 'PASS'}  {name}" + (f" — {failure.splitlines()[0]}" if failure else ""))
    for f in r.suite.out:
        print(f"  figure: {f}")
    print(f"logs of the engines and helpers: {r.logs}")
    print(f"{r.suite.passed} passed, {r.suite.failed} failed")
    return 0 if r.suite.failed == 0 and r.suite.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
