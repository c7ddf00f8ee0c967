"""The closing count of `make test` (scripts/summarize.py) on results files made here: GoogleTest's
XML, a JUnit file of a stage, and exit statuses."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import summarize  # noqa: E402

# What GoogleTest writes for one pass, one failure and two skips (GTEST_SKIP puts the file and line
# first, then "Skipped", then the text).
GTEST = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="4" failures="1" disabled="0" errors="0" name="AllTests">
  <testsuite name="Net" tests="4" failures="1" disabled="0" skipped="2" errors="0">
    <testcase name="Passes" status="run" result="completed" classname="Net" />
    <testcase name="Fails" status="run" result="completed" classname="Net">
      <failure message="boom" type="" />
    </testcase>
    <testcase name="NoIPv6" status="run" result="skipped" classname="Net">
      <skipped message="tests/net/socket_test.cpp:331&#x0A;Skipped&#x0A;no IPv6 loopback here" />
    </testcase>
    <testcase name="DISABLED_Probe" status="notrun" result="suppressed" classname="Net" />
    <testcase name="NoProgram" status="run" result="skipped" classname="Net">
      <skipped message="tests/app/x.cpp:9&#x0A;Skipped&#x0A;no program at /x" />
    </testcase>
  </testsuite>
</testsuites>
"""

JUNIT = """<?xml version="1.0" encoding="utf-8"?>
<testsuite name="netns" tests="2" failures="0" skipped="1">
  <testcase classname="netns" name="three hosts" time="1.0" />
  <testcase classname="netns" name="cut link" time="0.0"><skipped message="not permitted here" /></testcase>
</testsuite>
"""


class Summary(unittest.TestCase):
    def run_summary(self, files):
        with tempfile.TemporaryDirectory() as d:
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = summarize.main([d])
            return rc, out.getvalue().splitlines()

    def test_skips_are_counted_and_listed_with_their_reasons(self):
        rc, lines = self.run_summary({"net.xml": GTEST, "netns.xml": JUNIT})
        self.assertEqual(lines[-1], "2 passed, 1 failed, 3 skipped")
        self.assertIn("SKIPPED: Net.NoIPv6: tests/net/socket_test.cpp:331 no IPv6 loopback here", lines)
        self.assertIn("SKIPPED: Net.NoProgram: tests/app/x.cpp:9 no program at /x", lines)
        self.assertIn("SKIPPED: netns.cut link: not permitted here", lines)
        self.assertIn("FAILED: Net.Fails", lines)
        self.assertFalse([l for l in lines if "DISABLED_Probe" in l])  # a probe that tests start is no test
        self.assertEqual(rc, 1)

    def test_a_clean_run_says_zero_skipped_and_succeeds(self):
        rc, lines = self.run_summary({"netns.xml": JUNIT.replace(
            '<testcase classname="netns" name="cut link" time="0.0"><skipped message="not permitted here" /></testcase>', "")})
        self.assertEqual(lines, ["1 passed, 0 failed, 0 skipped"])
        self.assertEqual(rc, 0)

    def test_a_program_that_failed_without_results_counts_as_a_failure(self):
        rc, lines = self.run_summary({"win32.status": "3\n"})
        self.assertEqual(lines[-1], "0 passed, 1 failed, 0 skipped")
        self.assertIn("FAILED: win32: exited with 3 without reporting a failing test", lines)
        self.assertEqual(rc, 1)


if __name__ == "__main__":
    unittest.main()
