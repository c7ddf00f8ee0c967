// The path check for received files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/paths.hpp"

namespace tarnlink::proto {
namespace {

// Several rows break more than one rule, so the expected text also fixes which check answers
// first: "\\x.txt" would split into an empty first segment, yet it must be reported as an absolute
// path.
TEST(SafeRelPath, RefusesWithTheRightReason) {
  // Some literals below are split in two, as in "\xAA" "b", because a hex escape takes in every
  // hex digit that follows it and would swallow the next letter.
  struct Case {
    // A std::string carries its own length, so the row built with an explicit length of 3 keeps
    // its NUL byte; a plain C string would end there and test just "a".
    std::string path;
    const char* error;
  } cases[] = {
      {std::string(1025, 'a'), "bad path length"},
      {"", "bad path length"},
      {"..\\x.txt", "bad path segment"},
      {"\\x.txt", "absolute path"},
      {"/etc/passwd", "absolute path"},
      {"D:\\x.txt", "bad character in name"},
      {"a//b", "bad path segment"},
      {"a/./b", "bad path segment"},
      {"a/b/", "bad path segment"},
      {"a/../../b", "bad path segment"},
      {"file.txt:stream", "bad character in name"},
      {"what?.txt", "bad character in name"},
      {"a|b", "bad character in name"},
      {"a\"b", "bad character in name"},
      {std::string("a\0b", 3), "bad character in name"},
      {"tab\there", "control character in name"},
      {"x/line\nbreak", "control character in name"},
      // Bidirectional controls reorder what the user sees: "x\u202Etxt.exe" shows as "xexe.txt".
      {"x\xE2\x80\xAEtxt.exe", "bidirectional control in name"},
      {"docs/a\xE2\x80\xAA" "b", "bidirectional control in name"},
      {"\xE2\x80\x8Fname", "bidirectional control in name"},
      {"n\xE2\x81\xA6x\xE2\x81\xA9", "bidirectional control in name"},
      {"arabic\xD8\x9Cmark", "bidirectional control in name"},
      {"trailing.", "name ends with dot or space"},
      {"dir./x", "name ends with dot or space"},
      {"trailing ", "name ends with dot or space"},
      {"con.txt", "reserved device name"},
      {"Con", "reserved device name"},
      {"LPT1.log", "reserved device name"},
      {"docs/nul.tar.gz", "reserved device name"},
      {"aux", "reserved device name"},
      {"COM9", "reserved device name"},
      // Superscript port numbers and the console's own names are devices as well.
      {"COM\xC2\xB9", "reserved device name"},
      {"lpt\xC2\xB2.txt", "reserved device name"},
      {"Com\xC2\xB3", "reserved device name"},
      {"CONIN$", "reserved device name"},
      {"conout$.log", "reserved device name"},
      // Spaces between the device name and the extension do not make it a file.
      {"nul .txt", "reserved device name"},
      {"x/COM1  .tar.gz", "reserved device name"},
  };
  for (const auto& c : cases) {
    auto r = SafeRelPath(c.path);
    // Stops the test at the first path wrongly accepted, since a result that holds a value has no
    // error to read on the next line.
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.path;
  }
}

// Many rows sit just beyond a refusal above: 1024 bytes pass where 1025 fail, COM10 and COM0 pass
// where COM9 is reserved, and "con x.txt" passes where "nul .txt" does not.
TEST(SafeRelPath, AcceptsOrdinaryNamesAndSplitsThem) {
  struct Case {
    std::string path;
    // Both slash kinds separate, and the pieces keep their bytes unchanged, even the invalid UTF-8
    // byte 0xFF.
    std::vector<std::string> segments;
  } cases[] = {
      {"console.txt", {"console.txt"}},
      {"COM10", {"COM10"}},
      {"COM0", {"COM0"}},
      {"COM\xC2\xB9" "0", {"COM\xC2\xB9" "0"}},
      {"x/y/z.txt", {"x", "y", "z.txt"}},
      {"Fotos\\Sommer 2024\\Strand.jpg", {"Fotos", "Sommer 2024", "Strand.jpg"}},
      {"Gr\xC3\xBC\xC3\x9F" "e.txt", {"Gr\xC3\xBC\xC3\x9F" "e.txt"}},
      {".profile", {".profile"}},
      {"con x.txt", {"con x.txt"}},
      {"bad\xff" "utf8", {"bad\xff" "utf8"}},
      // Neighbours of the bidirectional controls: an en dash, a left double quote, a Hebrew name.
      {"a\xE2\x80\x93" "b", {"a\xE2\x80\x93" "b"}},
      {"\xE2\x80\x9Cq", {"\xE2\x80\x9Cq"}},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt"}},
      {std::string(1024, 'a'), {std::string(1024, 'a')}},
  };
  for (const auto& c : cases) {
    auto r = SafeRelPath(c.path);
    // The streamed error text is evaluated only when the assertion fails, so it is never read from
    // a successful result.
    ASSERT_TRUE(r) << c.path << ": " << r.error().text();
    EXPECT_EQ(*r, c.segments);
  }
}

}  // namespace
}  // namespace tarnlink::proto
