"""Test harness of the end-to-end run and of the multi-host stage (scripts/test.d/40-netns).

    common     Fail, log, short commands, polling with a deadline, stopping a process
    netns      network namespaces on one bridge, sockets and HTTP opened inside a namespace
    junit      the JUnit results file every stage writes
    display    Xvfb displays and X input without a process per event
    pc         one simulated PC: Wine prefix, display, wineserver, helper, engine, local API
    run        the whole run: set-up, scenario plumbing, the steps scenarios share, teardown
    scenarios  one module per scenario, registered with @scenario, run in file-name order
    figures    latency through the whole stack, printed, never asserted

Standard library only."""
