#include <gtest/gtest.h>

#include "platform/hostile_args.hpp"
#include "platform/system.hpp"
#include "platform/winargv.hpp"

namespace tarnlink::sys {
namespace {

TEST(CommandLine, HostileArgumentsSurviveTheWindowsRules) {
  const std::string program = "C:\\Program Files\\Tarnlink\\Tarnlink.exe";
  for (const auto& arg : testing::hostileArgs()) {
    std::string line = commandLine(program, {"first", arg, "last"});
    auto argv = testing::parseWindowsCommandLine(line);
    EXPECT_EQ(argv, (std::vector<std::string>{program, "first", arg, "last"})) << "line: " << line;
  }
  // All of them at once, in one line.
  auto argv = testing::parseWindowsCommandLine(commandLine("sc.exe", testing::hostileArgs()));
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), testing::hostileArgs());
}

TEST(CommandLine, QuotesOnlyWhereNeeded) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"stop", "stop"},
      {"binPath=", "binPath="},
      {"C:\\dir\\", "C:\\dir\\"},           // no blank: backslashes stay as they are
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""}, // closing quote after a trailing backslash
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      // cmd.exe's command characters are kept inside quotes, where cmd reads them literally.
      {"a&b", "\"a&b\""},
      {"a|b", "\"a|b\""},
      {"50%", "\"50%\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.arg), c.quoted) << c.arg;
}

TEST(CommandLine, ProgramNameIsQuotedWhenItHasBlanks) {
  EXPECT_EQ(commandLine("sc.exe", {"start", "Tarnlink"}), "sc.exe start Tarnlink");
  EXPECT_EQ(commandLine("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
}

TEST(PowerShell, EncodesTheScriptAsBase64OfUtf16le) {
  EXPECT_EQ(encodePowerShell("Write-Output 'hi'"), "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAGgAaQAnAA==");
  // A letter outside ASCII and one outside the basic plane (a surrogate pair).
  EXPECT_EQ(encodePowerShell("\xc3\xa9\xf0\x9f\x98\x80"), "6QA92ADe");
  EXPECT_EQ(encodePowerShell(""), "");
  EXPECT_EQ(powershellArgs("x"), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                           "Bypass", "-EncodedCommand", encodePowerShell("x")}));
}

TEST(PowerShell, SingleQuotedStrings) {
  EXPECT_EQ(psQuote("C:\\Program Files\\Tarnlink"), "'C:\\Program Files\\Tarnlink'");
  EXPECT_EQ(psQuote("O'Brien's PC"), "'O''Brien''s PC'");
  EXPECT_EQ(psQuote(""), "''");
}

TEST(Utf16, RoundTripsAndReplacesBrokenInput) {
  for (std::string s : {"", "ascii", "\xc3\x89l\xc3\xa8ve", "\xf0\x9f\x98\x80 smile", "\xe2\x82\xac"})
    EXPECT_EQ(utf8FromUtf16le(utf16leBytes(s)), s);
  EXPECT_EQ(utf16leBytes("A"), std::string("A\0", 2));
  // A stray continuation byte, a truncated sequence and an encoded surrogate become U+FFFD.
  EXPECT_EQ(utf8FromUtf16le(utf16leBytes("a\x80z")), "a\xef\xbf\xbdz");
  EXPECT_EQ(utf8FromUtf16le(utf16leBytes("a\xe2\x82")), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8FromUtf16le(utf16leBytes("\xed\xa0\x80")), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // A byte above 0xF4 leads no sequence: each of the three bytes is replaced.
  EXPECT_EQ(utf8FromUtf16le(utf16leBytes("\xf5\x80\x80")), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // An unpaired surrogate unit read from the registry.
  EXPECT_EQ(utf8FromUtf16le(std::string("\x00\xd8x\x00", 4)), "\xef\xbf\xbdx");
}

TEST(KillOtherInstances, TaskkillSparesThisProcessAndItsParent) {
  EXPECT_EQ(otherInstanceImages(), (std::vector<std::string>{"Tarnlink.exe", "Tarnlink.exe.old*"}));
  EXPECT_EQ(taskkillArgs("Tarnlink.exe", 1234, 56),
            (std::vector<std::string>{"/F", "/IM", "Tarnlink.exe", "/FI", "PID ne 1234", "/FI", "PID ne 56"}));
}

// What is left after taskkill is matched by the same names.
TEST(KillOtherInstances, ImageNames) {
  struct Case {
    const char* image;
    bool ours;
  };
  const Case cases[] = {
      {"Tarnlink.exe", true},        {"TARNLINK.EXE", true},       {"Tarnlink.exe.old", true},
      {"Tarnlink.exe.old2", true},   {"tarnlink.exe.OLD-1", true}, {"Tarnlink.exe.ol", false},
      {"Tarnlink.exe.new", false},   {"Tarnlink", false},          {"xTarnlink.exe", false},
      {"Tarnlink.exe ", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOtherInstanceImage(c.image), c.ours) << c.image;
}

}  // namespace
}  // namespace tarnlink::sys
