#!/usr/bin/env python3
"""Adds up the test results of one `make test` run and prints `N passed, N failed, N skipped`.

Reads every *.xml (GoogleTest or JUnit form) in the result folders given, and every *.status file
(the exit status of a test program). A program that failed without reporting a failing case (a crash,
a time-out, no results written) counts as one failure of its own. Every skipped test is listed by name
with its reason: a skipped test did not run, and on a machine set up by scripts/bootstrap none should."""
import glob
import os
import sys
import xml.etree.ElementTree as ET

def skip_reason(case):
    """The reason a skipped case gives: its <skipped> message (GoogleTest puts the file and line
    first, then the text given to GTEST_SKIP), or its text."""
    node = case.find("skipped")
    if node is None:
        return "not run"
    reason = (node.get("message") or node.text or "").strip()
    # GoogleTest's message is "FILE:LINE\nSkipped\nTEXT"; keep the text and where it was said.
    lines = [l.strip() for l in reason.splitlines() if l.strip() and l.strip() != "Skipped"]
    return " ".join(lines) or "no reason given"


def count_xml(path):
    """(passed, failed, names of the failed, [(name, reason)] of the skipped) of one results file."""
    passed = failed = 0
    names = []
    skipped = []
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        return 0, 1, [os.path.basename(path) + ": unreadable results"], []
    for case in root.iter("testcase"):
        name = f"{case.get('classname', '')}.{case.get('name', '')}"
        if case.get("name", "").startswith("DISABLED_"):
            continue  # a child-process probe that other tests start by name, not a test of this run
        if case.get("status") == "notrun" or case.get("result") == "skipped" or case.find("skipped") is not None:
            skipped.append((name, skip_reason(case)))
            continue
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
            names.append(name)
        else:
            passed += 1
    return passed, failed, names, skipped

def main(dirs):
    passed = failed = 0
    failures = []
    skips = []
    for d in dirs:
        xml_failed = {}
        for path in sorted(glob.glob(os.path.join(d, "*.xml"))):
            p, f, names, skipped = count_xml(path)
            passed += p
            failed += f
            failures += names
            skips += skipped
            xml_failed[os.path.splitext(os.path.basename(path))[0]] = (p, f)
        for path in sorted(glob.glob(os.path.join(d, "*.status"))):
            name = os.path.splitext(os.path.basename(path))[0]
            try:
                with open(path) as fh:
                    rc = int(fh.read().strip() or "1")
            except ValueError:
                rc = 1
            p, f = xml_failed.get(name, (0, 0))
            if rc != 0 and f == 0:
                failed += 1
                failures.append(f"{name}: exited with {rc} without reporting a failing test")
    for name, reason in skips:
        print(f"SKIPPED: {name}: {reason}")
    for name in failures:
        print(f"FAILED: {name}")
    print(f"{passed} passed, {failed} failed, {len(skips)} skipped")
    return 0 if failed == 0 and passed > 0 else 1

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
