"""The naming check's own parts (scripts/check-naming): which record a field clang-tidy reports is
in, read from the source, and how a run's findings are judged against the baseline."""

import os
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

check = SourceFileLoader("check_naming", os.path.join(os.path.dirname(__file__), "..", "..", "scripts",
                                                      "check-naming")).load_module()

# Each field to find is marked with @ before its name (the mark is taken out before reading), with
# the record it must be reported in.
SOURCE = """\
namespace tarnlink::engine {
struct Plain {
  int @First = 0;  // a comment with { a brace
};
class TL_CAPABILITY("mutex") Mutex final : public Base<int> {
  bool @Held;
  const char* text = "a string with } a brace";
  struct {
    int @Inner;
  } nested;
  struct Named {
    char c = '{';
    int @Deep;
  };
  int @After;
};
enum class Dir : uint8_t { None, Left };
struct alignas(64) [[nodiscard]] Aligned {
  int @Padded;
};
void f() {
  struct sockaddr_in a{};
  struct Local { int @Here; };
  auto lambda = [] { return 1; };
}
template <class T>
struct Wrap {
  T @Value;
};
union Bits { int @Word; };
struct Later;
const char* raw = R"(struct Fake {)";
struct Outside {
  int @Last;
};
}  // namespace tarnlink::engine
"""
EXPECTED = {
    "First": "Plain",
    "Held": "Mutex",
    "Inner": "Mutex::(anonymous)",
    "Deep": "Mutex::Named",
    "After": "Mutex",
    "Padded": "Aligned",
    "Here": "Local",
    "Value": "Wrap",
    "Word": "Bits",
    "Last": "Outside",
}


class RecordsAt(unittest.TestCase):
    def test_each_field_is_placed_in_its_record(self):
        marks = {}
        lines = []
        for n, line in enumerate(SOURCE.splitlines(), 1):
            while "@" in line:
                col = line.index("@")
                line = line[:col] + line[col + 1:]
                name = line[col:].split(";")[0].split()[0].rstrip(";")
                marks[name] = (n, col + 1)
            lines.append(line)
        self.assertEqual(set(marks), set(EXPECTED))
        with tempfile.NamedTemporaryFile("w", suffix=".hpp", delete=False) as f:
            f.write("\n".join(lines) + "\n")
        try:
            at = check.records_at(f.name)
            got = {name: at(*where) for name, where in marks.items()}
        finally:
            os.unlink(f.name)
        self.assertEqual(got, EXPECTED)


class Compare(unittest.TestCase):
    def test_findings_against_the_baseline(self):
        cases = [
            # (found, baseline, what the failures must name)
            ({"Peer::Name": "a.hpp:3"}, {"Peer::Name": 1}, []),
            ({"Peer::Name": "a.hpp:3", "Zone::Gen": "b.hpp:9"}, {"Peer::Name": 1}, ["b.hpp:9: the field Zone::Gen"]),
            ({}, {"Peer::Name": 4}, ["naming-baseline.txt:4: Peer::Name no longer"]),
            ({"Table::Name": "c.hpp:2"}, {"Peer::Name": 7},
             ["c.hpp:2: the field Table::Name", "naming-baseline.txt:7: Peer::Name no longer"]),
        ]
        for found, baseline, want in cases:
            with self.subTest(found=found, baseline=baseline):
                failures = check.compare(found, baseline)
                self.assertEqual(len(failures), len(want), failures)
                for text, expected in zip(failures, want):
                    self.assertIn(expected, text)


if __name__ == "__main__":
    unittest.main()
