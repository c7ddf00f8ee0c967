#!/usr/bin/env python3
"""Adds up the test results of one `make test` run and prints `N passed, N failed`.

Reads every *.xml (GoogleTest or JUnit form) in the result folders given, and every *.status file
(the exit status of a test program). A program that failed without reporting a failing case (a crash,
a time-out, no results written) counts as one failure of its own."""
import glob
import os
import sys
import xml.etree.ElementTree as ET

def count_xml(path):
    passed = failed = 0
    names = []
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        return 0, 1, [os.path.basename(path) + ": unreadable results"]
    for case in root.iter("testcase"):
        if case.get("status") == "notrun" or case.find("skipped") is not None:
            continue
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
            names.append(f"{case.get('classname', '')}.{case.get('name', '')}")
        else:
            passed += 1
    return passed, failed, names

def main(dirs):
    passed = failed = 0
    failures = []
    for d in dirs:
        xml_failed = {}
        for path in sorted(glob.glob(os.path.join(d, "*.xml"))):
            p, f, names = count_xml(path)
            passed += p
            failed += f
            failures += names
            xml_failed[os.path.splitext(os.path.basename(path))[0]] = (p, f)
        for path in sorted(glob.glob(os.path.join(d, "*.status"))):
            name = os.path.splitext(os.path.basename(path))[0]
            try:
                rc = int(open(path).read().strip() or "1")
            except ValueError:
                rc = 1
            p, f = xml_failed.get(name, (0, 0))
            if rc != 0 and f == 0:
                failed += 1
                failures.append(f"{name}: exited with {rc} without reporting a failing test")
    for name in failures:
        print(f"FAILED: {name}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
