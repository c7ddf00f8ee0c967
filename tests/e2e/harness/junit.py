"""The JUnit results file every stage writes: one test case a check, with its time, its failure or
the reason it was skipped, and what it printed; figures go into the suite's own output."""

import os
import xml.etree.ElementTree as ET


class Suite:
    def __init__(self, name):
        self.name = name
        self.cases = []  # (name, seconds, failure, skipped, out)
        self.out = []

    def add(self, name, seconds, failure=None, skipped=None, out=""):
        self.cases.append((name, seconds, failure, skipped, out))

    @property
    def failed(self):
        return sum(1 for c in self.cases if c[2])

    @property
    def passed(self):
        return sum(1 for c in self.cases if not c[2] and not c[3])

    def write(self, results_dir, status=False):
        """Writes RESULTS_DIR/NAME.xml and, with status, NAME.status (1 when a case failed)."""
        os.makedirs(results_dir, exist_ok=True)
        seconds = sum(c[1] for c in self.cases)
        suite = ET.Element("testsuite", name=self.name, tests=str(len(self.cases)), failures=str(self.failed),
                           skipped=str(sum(1 for c in self.cases if c[3])), time=f"{seconds:.3f}")
        for name, secs, failure, skipped, out in self.cases:
            tc = ET.SubElement(suite, "testcase", classname=self.name, name=name, time=f"{secs:.3f}")
            if failure:
                ET.SubElement(tc, "failure", message=failure.splitlines()[0]).text = failure
            if skipped:
                ET.SubElement(tc, "skipped", message=skipped)
            if out:
                ET.SubElement(tc, "system-out").text = out
        if self.out:
            ET.SubElement(suite, "system-out").text = "\n".join(self.out)
        ET.ElementTree(suite).write(os.path.join(results_dir, f"{self.name}.xml"), encoding="utf-8",
                                    xml_declaration=True)
        if status:
            with open(os.path.join(results_dir, f"{self.name}.status"), "w") as f:
                f.write("1\n" if self.failed else "0\n")
