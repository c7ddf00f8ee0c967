#include "base/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "common/files.hpp"
#include "common/tempdir.hpp"

namespace tarnlink {
namespace {

using tarnlink::testkit::readFile;
using tarnlink::testkit::TempDir;
using tarnlink::testkit::writeFile;

class LogTest : public ::testing::Test {
 protected:
  TempDir dir;
  Logger log;
  std::string file = dir.file("tarnlink.log");
};

TEST_F(LogTest, LinesCarryTheTimeAndEndWithCRLF) {
  log.open(dir.str());
  log.log("Listen failed: bind: address in use");
  log.log("two\nlines");
  const std::string text = readFile(file);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  Listen failed: bind: address "
                                                "in use\r\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  two\nlines\r\n")))
      << text;
  auto recent = log.recent(10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_TRUE(recent[1].ends_with("  two\nlines"));  // one entry, no line ending
  EXPECT_EQ(text.substr(0, text.find("\r\n")), recent[0]);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, RecentKeepsTheLast200InOrder) {
  for (int i = 0; i < 250; ++i) log.log(fmt::format("line {}", i));
  auto all = log.recent(1000);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_TRUE(all.front().ends_with("  line 50"));
  EXPECT_TRUE(all.back().ends_with("  line 249"));
  auto last = log.recent(40);
  ASSERT_EQ(last.size(), 40u);
  for (size_t i = 0; i < last.size(); ++i) EXPECT_TRUE(last[i].ends_with(fmt::format("  line {}", 210 + i))) << last[i];
  EXPECT_TRUE(log.recent(0).empty());
}

TEST_F(LogTest, LinesBeforeOpenStayInMemoryOnly) {
  log.log("early");
  EXPECT_EQ(log.filePath(), "");
  log.open(dir.str());
  EXPECT_EQ(log.filePath(), file);  // the dashboard names the file the lines go to
  log.log("later");
  EXPECT_EQ(log.recent(5).size(), 2u);
  const std::string text = readFile(file);
  EXPECT_EQ(text.find("early"), std::string::npos);
  EXPECT_NE(text.find("later"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileLeavesTheListWorking) {
  log.open(dir.file("no/such/folder"));
  log.log("still here");
  EXPECT_EQ(log.recent(1).size(), 1u);
  EXPECT_EQ(log.filePath(), "");  // no file to point anyone to
}

TEST_F(LogTest, RotationAtOpen) {
  struct {
    size_t size;
    bool rotated;
  } cases[] = {{3u << 20, true}, {2097152, false}, {2097153, true}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    std::filesystem::remove(file + ".1");
    writeFile(file + ".1", "older generation");
    writeFile(file, std::string(tc.size, 'x'));
    log.open(dir.str());
    if (tc.rotated) {
      EXPECT_EQ(std::filesystem::file_size(file), 0u);
      EXPECT_EQ(std::filesystem::file_size(file + ".1"), tc.size);
    } else {
      log.log("appended");
      EXPECT_GT(std::filesystem::file_size(file), tc.size);
      EXPECT_EQ(readFile(file + ".1"), "older generation");
    }
    log.reset();
  }
}

// Lines in the file, ended by CRLF.
size_t countLines(const std::string& text) {
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  return lines;
}

TEST_F(LogTest, RotatesWhileRunningOncePastTheLimit) {
  log.open(dir.str());
  // Distinct lines (repeats are collapsed), about 5 MiB of them: the file moves to ".1" twice.
  const std::string pad(200, 'p');
  size_t written = 0, bytes = 0;
  while (bytes < 5u << 20) {
    std::string m = fmt::format("line {} {}", written++, pad);
    bytes += m.size();
    log.log(m);
  }
  const auto size = std::filesystem::file_size(file), older = std::filesystem::file_size(file + ".1");
  // Each generation ends with the line that took it past the limit.
  EXPECT_LE(size, Logger::kRotateBytes + 300);
  EXPECT_LE(older, Logger::kRotateBytes + 300);
  EXPECT_GT(older, Logger::kRotateBytes);
  // The current file continues where ".1" ends: no line lost at the move.
  const std::string last = readFile(file), prev = readFile(file + ".1");
  const size_t inLast = countLines(last), inPrev = countLines(prev);
  EXPECT_TRUE(last.find(fmt::format("  line {} ", written - 1)) != std::string::npos);
  EXPECT_TRUE(prev.find(fmt::format("  line {} ", written - inLast - 1)) != std::string::npos);
  EXPECT_TRUE(prev.find(fmt::format("  line {} ", written - inLast - inPrev)) != std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A clock the test moves.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  Logger::Clock fn() {
    return [this] { return now; };
  }
};

// The end of a summary: the time span of the copies it stands for.
const std::string kSpan = R"( (at \d\d:\d\d:\d\d|from \d\d:\d\d:\d\d to \d\d:\d\d:\d\d)\))";

TEST_F(LogTest, RepeatsAreCountedAndSummedUpOnceTheWindowEnds) {
  FakeClock clk;
  log.setClock(clk.fn());
  log.open(dir.str());
  const std::string rejected = "Rejected 10.0.0.9: security key does not match";
  struct Step {
    int copies;        // of `rejected`, 1 ms apart, nothing between them
    std::string want;  // the summary expected after the window, up to its time span ("" = none)
  } steps[] = {
      {5000, rejected + " (repeated 4,997 times"},
      {4, rejected + " (repeated 1 time"},
      {2, ""},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.copies);
    const size_t before = countLines(readFile(file));
    for (int i = 0; i < st.copies; ++i) {
      log.log(rejected);
      clk.now += std::chrono::milliseconds(1);
    }
    const std::string during = readFile(file);
    EXPECT_EQ(countLines(during) - before, size_t(std::min(st.copies, Logger::kRepeatBurst)));
    clk.now += Logger::kRepeatWindow;
    auto recent = log.recent(Logger::kRecentMax);  // the dashboard sees the count without a new line
    const std::string after = readFile(file);
    if (st.want.empty()) {
      EXPECT_EQ(after, during);
    } else {
      ASSERT_FALSE(recent.empty());
      const std::string& last = recent.back();
      const size_t at = last.find("  " + st.want);
      ASSERT_NE(at, std::string::npos) << last;
      EXPECT_TRUE(std::regex_match(last.substr(at + 2 + st.want.size()), std::regex(kSpan))) << last;
      EXPECT_EQ(countLines(after), countLines(during) + 1);
      EXPECT_TRUE(after.ends_with(last + "\r\n"));
    }
  }
}

// A summary stands where the copies it counts ended: before the next line that is written, or
// after a quiet spell, never after a line about what came later. Copies counted after a summary
// in the same minute are summed up again; the burst of written copies is not repeated.
TEST_F(LogTest, ASummaryComesWhereItsRunEnds) {
  FakeClock clk;
  log.setClock(clk.fn());
  const std::string rejected = "Rejected 10.0.0.9: security key does not match";
  const std::string connected = "Connected to B (10.0.0.9) v2.1.5";
  struct Action {
    int copies = 0;                    // of `rejected`, 1 ms apart
    std::chrono::milliseconds wait{};  // then the clock moves on this far
    bool realPause = false;            // then a real second passes (a span of two times)
    bool other = false;                // then `connected` is logged
  };
  struct Case {
    std::string name;
    std::vector<Action> actions;
    std::vector<std::string> want;  // the lines, in order: "R" a copy, "S<n>" a summary of n, "C" connected
    bool span = false;              // the summary names two different times
  } cases[] = {
      {"the next line ends the run", {{.copies = 5, .other = true}}, {"R", "R", "R", "S2", "C"}},
      {"ten quiet seconds end it", {{.copies = 5, .wait = Logger::kRepeatQuiet}}, {"R", "R", "R", "S2"}},
      {"nine seconds do not", {{.copies = 5, .wait = Logger::kRepeatQuiet - std::chrono::seconds(1)}},
       {"R", "R", "R"}},
      {"copies after a summary are counted again",
       {{.copies = 5, .other = true}, {.copies = 2, .other = true}},
       {"R", "R", "R", "S2", "C", "S2", "C"}},
      {"the span runs from the first to the last copy",
       {{.copies = 4, .realPause = true}, {.copies = 1, .other = true}},
       {"R", "R", "R", "S2", "C"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.reset();
    log.setClock(clk.fn());
    clk.now += Logger::kRepeatWindow * 2;  // nothing left of the case before
    for (const auto& a : c.actions) {
      for (int i = 0; i < a.copies; ++i) {
        log.log(rejected);
        clk.now += std::chrono::milliseconds(1);
      }
      clk.now += a.wait;
      if (a.realPause) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      if (a.other) log.log(connected);
    }
    const auto lines = log.recent(Logger::kRecentMax);
    std::vector<std::string> got;
    for (const auto& l : lines) {
      const std::string text = l.substr(l.find("  ") + 2);
      std::smatch m;
      if (text == rejected) {
        got.push_back("R");
      } else if (text == connected) {
        got.push_back("C");
      } else if (std::regex_match(text, m, std::regex(R"(Rejected 10\.0\.0\.9: security key does not match \(repeated (\d+) times?)" + kSpan))) {
        got.push_back("S" + m[1].str());
        const bool twoTimes = text.find(" from ") != std::string::npos;
        if (c.span) {
          EXPECT_TRUE(twoTimes) << text;
        }
        if (twoTimes) {
          auto from = text.find(" from ") + 6, to = text.find(" to ") + 4;
          EXPECT_NE(text.substr(from, 8), text.substr(to, 8)) << text;
        }
      } else {
        got.push_back("? " + text);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LogTest, ManyDifferentRepeatingMessagesStayBounded) {
  FakeClock clk;
  log.setClock(clk.fn());
  log.open(dir.str());
  // More sources than the logger follows at once, each repeating: every line is either written
  // or counted in a summary, and nothing grows without bound.
  const int sources = int(Logger::kRepeatTrack) * 2, rounds = 10;
  for (int r = 0; r < rounds; ++r)
    for (int s = 0; s < sources; ++s) log.log(fmt::format("Rejected 10.0.{}.{}: security key does not match", s / 256, s % 256));
  clk.now += Logger::kRepeatWindow;
  (void)log.recent(1);
  const std::string text = readFile(file);
  unsigned long long total = 0;
  for (size_t at = 0; (at = text.find("security key does not match", at)) != std::string::npos; ++at) {
    size_t eol = text.find("\r\n", at);
    std::string_view rest(text.data() + at, eol - at);
    auto rep = rest.find("(repeated ");
    if (rep == std::string_view::npos) {
      ++total;
    } else {
      std::string n;
      for (char c : rest.substr(rep + 10))
        if (c >= '0' && c <= '9') n += c;
        else if (c != ',') break;
      total += std::stoull(n);
    }
  }
  EXPECT_EQ(total, static_cast<unsigned long long>(sources) * rounds);
}

TEST_F(LogTest, ManyThreadsLoseNoLine) {
  log.open(dir.str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) log.log(fmt::format("t{} {}", t, i));
    });
  for (auto& th : threads) th.join();
  const std::string text = readFile(file);
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 400u);
  EXPECT_EQ(log.recent(1000).size(), 200u);
}

TEST(ProcessLog, LogfFormatsIntoTheSharedLogger) {
  logger().reset();
  logf("Port {} conflict: answered by {}", 12950, "nginx");
  logf("plain text with {braces}");
  auto recent = recentLogs(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_TRUE(recent[0].ends_with("  Port 12950 conflict: answered by nginx")) << recent[0];
  EXPECT_TRUE(recent[1].ends_with("  plain text with {braces}")) << recent[1];
  logger().reset();
}

TEST(OutsideText, EscapesWhatCouldForgeOrHideALine) {
  struct {
    std::string in, want;
  } cases[] = {
      {"2.1.5", "2.1.5"},
      {"M\u00fcller \u6771\u4eac \U0001f600", "M\u00fcller \u6771\u4eac \U0001f600"},  // text stays text
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0x\x1b[31m\x7f", 11), "nul\\x00x\\x1b[31m\\x7f"},
      {"x\u202etxt.exe", "x\\u202etxt.exe"},                       // right-to-left override
      {"a\u2028b\u0085c\u2066d", "a\\u2028b\\u0085c\\u2066d"},  // line separator, NEL, isolate
      {"\xc3\x28 \xe2\x82 \xed\xa0\x80 \xc0\xaf \xf8", "\\xc3( \\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf \\xf8"},
      {"C:\\Users\\x", "C:\\Users\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(outsideText(c.in), c.want) << c.in;
}

TEST(OutsideText, QuotedFormEscapesQuotesAndBackslashesToo) {
  struct {
    std::string in, want;
  } cases[] = {
      {"../x.txt", R"("../x.txt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("nul\0x\x1b", 6), R"("nul\x00x\x1b")"},
      {"Gr\u00fc\u00dfe/\u65e5\u672c.txt", "\"Gr\u00fc\u00dfe/\u65e5\u672c.txt\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"x\u202etxt.exe", R"("x\u202etxt.exe")"},
      {"\u061c\u2066\u0085\u2028", R"("\u061c\u2066\u0085\u2028")"},  // what reorders or breaks a line
      {std::string(1024, 'p'), "\"" + std::string(1024, 'p') + "\""},         // a whole path, uncut
  };
  for (const auto& c : cases) EXPECT_EQ(quotedOutsideText(c.in), c.want) << c.in;
}

TEST(OutsideText, CutsAtTheLimitInCharacters) {
  struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {std::string(10, 'a'), 10, std::string(10, 'a')},
      {std::string(11, 'a'), 10, std::string(10, 'a') + "\u2026"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},  // never inside a character
      {"\n\n\n", 2, "\\n\\n\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(outsideText(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(outsideText(std::string(100'055, 'v')).size(), kOutsideTextMax + std::string_view("\u2026").size());
}

}  // namespace
}  // namespace tarnlink
