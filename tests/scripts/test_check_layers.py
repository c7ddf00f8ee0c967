"""The layering check (scripts/check-layers) on the real tree and on small trees made here, each with
one include planted where the order forbids or allows it."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-layers")

DOC = """\
# Small

## Layers

Each folder may use the rows below it.

    top        the program
    mid        one half                 side    the other half
    low        the bottom

## Next

    not        a layer list
"""


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


class Tree:
    """A temporary tree with docs/ARCHITECTURE.md and src/<folder>/ files."""

    def __init__(self, doc=DOC, files=None, exceptions=None):
        self.dir = tempfile.mkdtemp(prefix="layers-")
        self.write("docs/ARCHITECTURE.md", doc)
        for folder in ("top", "mid", "side", "low"):
            os.makedirs(os.path.join(self.dir, "src", folder), exist_ok=True)
        for path, text in (files or {}).items():
            self.write(path, text)
        if exceptions is not None:
            self.write("scripts/layers-exceptions", exceptions)

    def write(self, path, text):
        full = os.path.join(self.dir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def close(self):
        shutil.rmtree(self.dir)


class SmallTrees(unittest.TestCase):
    def check(self, files, exceptions=None, doc=DOC):
        t = Tree(doc, files, exceptions)
        self.addCleanup(t.close)
        return run(t.dir)

    def test_each_include_against_the_order(self):
        ok = '#include "low/a.hpp"\n'
        cases = [
            # (file, text, passes, what the output must name)
            ("src/top/a.cpp", '#include "mid/b.hpp"\n#include "side/c.hpp"\n#include "low/d.hpp"\n', True, "layers:"),
            ("src/mid/a.cpp", '#include "mid/own.hpp"\n' + ok, True, "layers:"),
            ("src/low/a.cpp", '#include <vector>\n#include "gen/x.cpp"\n', True, "layers:"),  # not a src folder
            ("src/low/a.cpp", '// x\n\n#include "top/app.hpp"\n', False,
             "src/low/a.cpp:3: low includes top/app.hpp (top is above low)"),
            ("src/mid/deep/a.hpp", ok + '#  include "top/x.hpp"\n', False,
             "src/mid/deep/a.hpp:2: mid includes top/x.hpp (top is above mid)"),
            ("src/mid/a.cpp", '#include "side/x.hpp"\n', False,
             "src/mid/a.cpp:1: mid includes side/x.hpp (side is a peer of mid)"),
            ("src/low/a.cpp", '#ifdef _WIN32\n#include "mid/x.hpp"\n#endif\n', False,
             "src/low/a.cpp:2: low includes mid/x.hpp (mid is above low)"),
        ]
        for path, text, passes, want in cases:
            with self.subTest(path=path, text=text):
                rc, out = self.check({path: text})
                self.assertEqual(rc == 0, passes, out)
                self.assertIn(want, out)

    def test_a_folder_missing_from_the_list_fails(self):
        rc, out = self.check({"src/extra/a.cpp": '#include "low/a.hpp"\n'})
        self.assertEqual(rc, 1, out)
        self.assertIn("src/extra/: the folder is not in the Layers list", out)

    def test_only_the_indented_list_of_the_layers_section_counts(self):
        # "not" sits in a later section: a folder of that name is not in the order.
        rc, out = self.check({"src/not/a.cpp": "\n"})
        self.assertEqual(rc, 1, out)
        self.assertIn("src/not/: the folder is not in the Layers list", out)

    def test_exceptions_excuse_only_what_they_name_and_must_still_match(self):
        up = {"src/low/a.cpp": '#include "top/x.hpp"\n#include "mid/y.hpp"\n'}
        rc, out = self.check(up, "# comment\nsrc/low/a.cpp: top/x.hpp  moves down with the seam\n")
        self.assertEqual(rc, 1, out)
        self.assertNotIn("top/x.hpp (", out)
        self.assertIn("src/low/a.cpp:2: low includes mid/y.hpp", out)

        rc, out = self.check(up, "src/low/a.cpp: top/x.hpp  one\nsrc/low/a.cpp: mid/y.hpp  two\n")
        self.assertEqual(rc, 0, out)

        rc, out = self.check({"src/low/a.cpp": "\n"}, "src/low/a.cpp: top/x.hpp  fixed since\n")
        self.assertEqual(rc, 1, out)
        self.assertIn("top/x.hpp matches no include any more", out)

        rc, out = self.check({"src/low/a.cpp": "\n"}, "src/low/a.cpp top/x.hpp\n")
        self.assertNotEqual(rc, 0, out)
        self.assertIn("layers-exceptions:1", out)

    def test_a_doc_without_the_list_is_an_error(self):
        rc, out = self.check({}, doc="# Small\n\n## Layers\n\nNo list here.\n")
        self.assertNotEqual(rc, 0, out)
        self.assertIn("no list", out)


class RealTree(unittest.TestCase):
    def test_the_tree_follows_its_order(self):
        rc, out = run(ROOT)
        self.assertEqual(rc, 0, out)
        self.assertIn("follow the order of docs/ARCHITECTURE.md", out)

    def test_an_upward_include_planted_in_a_copy_fails(self):
        d = tempfile.mkdtemp(prefix="layers-real-")
        self.addCleanup(shutil.rmtree, d)
        shutil.copytree(os.path.join(ROOT, "src"), os.path.join(d, "src"))
        os.makedirs(os.path.join(d, "docs"))
        shutil.copy(os.path.join(ROOT, "docs", "ARCHITECTURE.md"), os.path.join(d, "docs"))
        if os.path.exists(os.path.join(ROOT, "scripts", "layers-exceptions")):
            os.makedirs(os.path.join(d, "scripts"))
            shutil.copy(os.path.join(ROOT, "scripts", "layers-exceptions"), os.path.join(d, "scripts"))
        self.assertEqual(run(d)[0], 0)
        path = os.path.join(d, "src", "base", "error.cpp")
        with open(path) as f:
            lines = f.read().splitlines()
        lines.insert(1, '#include "engine/app.hpp"')
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        rc, out = run(d)
        self.assertEqual(rc, 1, out)
        self.assertIn("src/base/error.cpp:2: base includes engine/app.hpp (engine is above base)", out)


if __name__ == "__main__":
    unittest.main()
