#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>
#include <atomic>

#include "base/log.hpp"
#include "config/process.hpp"
#include "common/files.hpp"
#include "common/tempdir.hpp"
#include "platform/headless/files_headless.hpp"
#include "platform/headless/headless.hpp"

namespace tarnlink::config {

using tarnlink::testkit::readFile;
using tarnlink::testkit::TempDir;
using tarnlink::testkit::writeFile;

// Readable failure messages.
void PrintTo(const Config& c, std::ostream* os) { *os << encodeConfig(c); }

namespace {

bool matches(const std::string& s, const char* re) { return std::regex_match(s, std::regex(re)); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

bool logged(std::string_view needle) {
  for (const auto& l : recentLogs(Logger::kRecentMax))
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// A record as a previous run would have saved it.
Config saved() {
  Config c = defaultConfig();
  c.MachineName = "DESK";
  c.Layout = {"DESK", "LAPTOP"};
  c.Positions = {{"DESK", {1, 1}}, {"LAPTOP", {2, 1}}};
  c.InstallID = "0011aabb-2233ccdd-4455eeff-66778899";
  return c;
}

class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override { logger().reset(); }
  TempDir dir;
  std::string path = dir.file("config.json");
  platform::headless::HeadlessFiles settingsFiles;  // the native build's files: the real file system
};

TEST_F(LoadConfig, MissingFileIsCreatedWithFreshDefaults) {
  Config c = loadConfig(settingsFiles, path);
  EXPECT_TRUE(matches(c.ID, "[0-9a-f]{16}")) << c.ID;
  EXPECT_TRUE(matches(c.SecurityKey, "([A-HJ-NP-Z2-9]{4}-){3}[A-HJ-NP-Z2-9]{4}")) << c.SecurityKey;
  EXPECT_EQ(c.Port, 12950);
  EXPECT_EQ(c.Layout, std::vector<std::string>{c.MachineName});
  EXPECT_EQ(c.Positions, (std::map<std::string, Pos>{{c.MachineName, {1, 1}}}));
  EXPECT_TRUE(matches(c.InstallID, "([0-9a-f]{8}-){3}[0-9a-f]{8}")) << c.InstallID;
  EXPECT_EQ(c.MachineName, cleanName(c.MachineName));
  EXPECT_FALSE(c.MachineName.empty());
  EXPECT_TRUE(c.UpdateURL.ends_with("/tarnlink/latest.json")) << c.UpdateURL;

  // The file holds exactly that record, owner-only, and no temporary file is left behind.
  auto back = parseConfig(readFile(path));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A second load reads the same identity back and leaves the file as it is.
  EXPECT_EQ(loadConfig(settingsFiles, path), c);
}

TEST_F(LoadConfig, DamagedFileIsKeptAsBadAndReplaced) {
  const std::string damaged = "{\"id\": \"abc\", \"port\": 4000,";
  writeFile(path, damaged);
  Config c = loadConfig(settingsFiles, path);
  EXPECT_EQ(readFile(path + ".bad"), damaged);
  EXPECT_EQ(modeOf(path + ".bad"), 0600u);
  EXPECT_TRUE(logged("Settings file is damaged (")) ;
  EXPECT_TRUE(logged("); keeping a copy as config.json.bad"));
  // A syntax error decodes nothing: defaults, repaired and written back.
  EXPECT_EQ(c.Port, 12950);
  EXPECT_EQ(c.ID.size(), 16u);
  auto back = parseConfig(readFile(path));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
}

TEST_F(LoadConfig, DamageReportNeverQuotesTheFile) {
  // The log reaches the dashboard: a file cut short inside the security key, or a key with a bad
  // character in it, must not put any part of the key there.
  const char* files[] = {
      "{\"machineName\": \"DESK\", \"securityKey\": \"QWER-TYUP-ASDF",
      "{\"securityKey\": \"QWER-TYUP\tASDF-GHJK\"}",
      "{\"securityKey\": \"QWER-TYUP\\qASDF-GHJK\"}",
  };
  for (const char* damaged : files) {
    SCOPED_TRACE(damaged);
    logger().reset();
    writeFile(path, damaged);
    std::string notice;
    (void)loadConfig(settingsFiles, path, &notice);
    EXPECT_EQ(readFile(path + ".bad"), damaged);
    ASSERT_TRUE(logged("Settings file is damaged ("));
    EXPECT_NE(notice, "");
    EXPECT_EQ(notice.find("QWER"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("TYUP"), std::string::npos) << notice;
    for (const auto& line : recentLogs(Logger::kRecentMax)) {
      EXPECT_EQ(line.find("QWER"), std::string::npos) << line;
      EXPECT_EQ(line.find("TYUP"), std::string::npos) << line;
    }
  }
}

// What the engine tells the user (balloon, dashboard banner) about a file it could not use.
TEST_F(LoadConfig, TellsWhatWasWrongWithTheFile) {
  std::string stray = encodeConfig(saved());
  const std::string port = "\"port\": 12950,";
  ASSERT_NE(stray.find(port), std::string::npos);
  stray.replace(stray.find(port), port.size(), port + ",");  // line 5
  struct Case {
    const char* name;
    std::string file;  // "" = none
    std::string notice;
    std::string logged = {};
  } cases[] = {
      // (The values are named in the order of their keys.)
      {"missing file", "", ""},
      {"good file", encodeConfig(saved()), ""},
      {"stray comma", stray,
       "Your settings file could not be read (line 5: syntax error while parsing object key - unexpected ','; "
       "expected string literal). It is kept as config.json.bad; Tarnlink started with new settings."},
      {"not an object", "[1, 2]",
       "Your settings file could not be read (cannot use array as settings). It is kept as config.json.bad; "
       "Tarnlink started with new settings."},
      {"every value of a wrong type",
       R"({"machineName": "desk", "port": "many", "hideCursor": 1, "layout": "DESK", "wrapAround": "yes"})",
       "Some values in your settings file could not be used (cannot use number as a flag for \"hideCursor\"; cannot use "
       "string as a list for \"layout\"; cannot use string as an integer for \"port\"; cannot use string as a flag "
       "for \"wrapAround\"). Tarnlink uses the defaults for them; the file is kept as config.json.bad.",
       "cannot use string as a flag for \"wrapAround\"); keeping a copy"},
      {"the same fault twice is named once, and a long list is cut",
       R"({"addresses": {"A": 1, "B": 2}, "id": 1, "machineName": 2, "securityKey": 3, "port": "p", "hideCursor": 0,
           "clipboardSync": 0, "wrapAround": 0, "blockOnDrag": 0, "autoStart": 0, "autoUpdate": 0})",
       "Some values in your settings file could not be used (cannot use number as text for \"addresses\"; cannot use "
       "number as a flag for \"autoStart\"; cannot use number as a flag for \"autoUpdate\"; cannot use number as a "
       "flag for \"blockOnDrag\"; cannot use number as a flag for \"clipboardSync\"; cannot use number as a flag for "
       "\"hideCursor\"; cannot use number as text for \"id\"; cannot use number as text for \"machineName\"; and 3 "
       "more). Tarnlink uses the defaults for them; the file is kept as config.json.bad."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logger().reset();
    std::filesystem::remove(path);
    if (!tc.file.empty()) writeFile(path, tc.file);
    std::string notice = "unchanged";
    (void)loadConfig(settingsFiles, path, &notice);
    EXPECT_EQ(notice, tc.notice.empty() ? "unchanged" : tc.notice);
    if (!tc.logged.empty()) EXPECT_TRUE(logged(tc.logged));
  }
  // A file that cannot be read at all: defaults for now.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::string notice;
  (void)loadConfig(settingsFiles, path, &notice);
  EXPECT_TRUE(notice.starts_with("Your settings file could not be read (")) << notice;
  EXPECT_TRUE(notice.ends_with("); Tarnlink started with default settings for now.")) << notice;
}

TEST_F(LoadConfig, WrongTypeKeepsTheOtherValues) {
  const std::string damaged = R"({"machineName": "desk", "port": "many", "wrapAround": true})";
  writeFile(path, damaged);
  Config c = loadConfig(settingsFiles, path);
  EXPECT_EQ(readFile(path + ".bad"), damaged);
  EXPECT_EQ(c.MachineName, "DESK");
  EXPECT_TRUE(c.WrapAround);
  EXPECT_EQ(c.Port, 12950);
}

TEST_F(LoadConfig, OldPortIsMovedAndWrittenBack) {
  Config old = saved();
  old.Port = 12900;
  writeFile(path, encodeConfig(old));
  Config c = loadConfig(settingsFiles, path);
  EXPECT_EQ(c.Port, 12950);
  EXPECT_EQ(parseConfig(readFile(path))->Port, 12950);
  EXPECT_EQ(c.InstallID, old.InstallID);
  EXPECT_EQ(c.Layout, old.Layout);
}

TEST_F(LoadConfig, GoodFileIsNotRewritten) {
  // Compact, hand-written form: a load that has nothing to repair in the cases that force a save
  // keeps the bytes.
  const Config want = saved();
  std::string compact = encodeConfig(want);
  compact.erase(std::remove(compact.begin(), compact.end(), '\n'), compact.end());
  writeFile(path, compact);
  Config c = loadConfig(settingsFiles, path);
  EXPECT_EQ(c, want);
  EXPECT_EQ(readFile(path), compact);
}

TEST_F(LoadConfig, AFileWithoutAUsableLayoutPlacesOnlyThisPC) {
  // The defaults were made with the host name; the file's own machine name is the one to place.
  const char* files[] = {
      R"({"machineName": "desk-pc"})",
      R"({"layout": null, "machineName": "desk-pc"})",
      R"({"machineName": "desk-pc", "layout": "DESK-PC"})",  // damaged: not a list
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    writeFile(path, text);
    Config c = loadConfig(settingsFiles, path);
    EXPECT_EQ(c.MachineName, "DESK-PC");
    EXPECT_EQ(c.Layout, std::vector<std::string>{"DESK-PC"});
    EXPECT_EQ(c.Positions, (std::map<std::string, Pos>{{"DESK-PC", {1, 1}}}));
    EXPECT_EQ(parseConfig(readFile(path))->Layout, std::vector<std::string>{"DESK-PC"});
  }
  // A layout that the file does give is kept as it is.
  writeFile(path, R"({"machineName": "desk-pc", "layout": ["LAPTOP"]})");
  EXPECT_EQ(loadConfig(settingsFiles, path).Layout, (std::vector<std::string>{"DESK-PC", "LAPTOP"}));
}

TEST_F(LoadConfig, UnreadableFileGivesDefaultsAndWritesNothing) {
  std::filesystem::create_directory(path);  // reading a folder fails, and not with "missing"
  Config c = loadConfig(settingsFiles, path);
  EXPECT_TRUE(logged("Can't read settings ("));
  EXPECT_TRUE(logged("); using defaults for now without saving"));
  EXPECT_EQ(c.Port, 12950);
  EXPECT_EQ(c.InstallID.size(), 35u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(ConfigFile, EncodedFormIsOrderedIndentedAndSorted) {
  Config c;
  c.ID = "0123456789abcdef";
  c.MachineName = "B";
  c.SecurityKey = "AAAA-BBBB-CCCC-DDDD";
  c.Port = 12950;
  c.Layout = {"B", "a", "A"};
  c.Positions = {{"b", {0, 2}}, {"B", {1, 1}}, {"A", {2, 0}}};
  c.Addresses = {{"b", "10.0.0.2"}, {"A", "10.0.0.1"}};
  c.UpdateURL = "https://example.test/tarnlink/latest.json";
  c.InstallID = "00000000-11111111-22222222-33333333";
  const char* want = R"({
  "id": "0123456789abcdef",
  "machineName": "B",
  "securityKey": "AAAA-BBBB-CCCC-DDDD",
  "port": 12950,
  "layout": [
    "B",
    "a",
    "A"
  ],
  "positions": {
    "A": {
      "x": 2,
      "y": 0
    },
    "B": {
      "x": 1,
      "y": 1
    },
    "b": {
      "x": 0,
      "y": 2
    }
  },
  "addresses": {
    "A": "10.0.0.1",
    "b": "10.0.0.2"
  },
  "hideCursor": true,
  "clipboardSync": true,
  "wrapAround": false,
  "blockOnDrag": true,
  "autoStart": true,
  "autoUpdate": true,
  "updateURL": "https://example.test/tarnlink/latest.json",
  "shareStats": true,
  "installId": "00000000-11111111-22222222-33333333"
})";
  EXPECT_EQ(encodeConfig(c), want);
  EXPECT_EQ(parseConfig(want).value(), c);
}

TEST(ConfigFile, KeysMatchWithoutCaseAndUnknownOnesAreIgnored) {
  auto c = parseConfig(R"({"PORT": 4000, "MachineName": "x", "HIDECURSOR": false, "extra": {"deep": [1, 2]},
                           "Positions": {"X": {"X": 4, "y": 2}}, "addresses": {"X": "192.0.2.1"}, "installID": "i"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Port, 4000);
  EXPECT_EQ(c->MachineName, "x");
  EXPECT_FALSE(c->HideCursor);
  EXPECT_EQ(c->Positions, (std::map<std::string, Pos>{{"X", {4, 2}}}));
  EXPECT_EQ(c->Addresses, (std::map<std::string, std::string>{{"X", "192.0.2.1"}}));
  EXPECT_EQ(c->InstallID, "i");
  // Keys the file lacks keep their defaults.
  EXPECT_TRUE(c->ClipboardSync);
  EXPECT_EQ(c->SecurityKey.size(), 19u);
}

TEST(ConfigFile, ParseErrors) {
  for (const char* text : {"", "{", "[1]", "\"text\"", "{\"port\": 1.5}", "{\"layout\": \"PC\"}",
                           "{\"positions\": {\"A\": 3}}", "{\"hideCursor\": 1}", "{\"id\" \xff}"})
    EXPECT_FALSE(parseConfig(text)) << text;
  // Text that is not UTF-8 reads as U+FFFD; the rest of the file still counts.
  auto latin1 = parseConfig("{\"addresses\": {\"PC\": \"caf\xe9\"}, \"port\": 4000}");
  ASSERT_TRUE(latin1) << latin1.error().text();
  EXPECT_EQ(latin1->Addresses.at("PC"), "caf\xef\xbf\xbd");
  EXPECT_EQ(latin1->Port, 4000);
  // Ports beyond any integer are repaired like any other port out of range, not an error.
  auto big = parseConfig("{\"port\": 99999999999999}");
  ASSERT_TRUE(big);
  normalize(*big);
  EXPECT_EQ(big->Port, 12950);
}

TEST(SaveConfig, ReplacesAnExistingFile) {
  platform::headless::HeadlessFiles settingsFiles;
  TempDir dir;
  const std::string path = dir.file("config.json");
  writeFile(path, "old contents");
  Config c = saved();
  ASSERT_TRUE(saveConfig(settingsFiles, c, path).ok());
  EXPECT_EQ(readFile(path), encodeConfig(c));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(SaveConfig, ConcurrentSavesEachLandWhole) {
  platform::headless::HeadlessFiles settingsFiles;
  // The settings endpoints save from the HTTP threads, outside the App lock, so two saves can
  // overlap. Each must succeed and the file must end as one of the records, never a mixture.
  TempDir dir;
  const std::string path = dir.file("config.json");
  constexpr int kThreads = 4, kRounds = 10;
  std::vector<Config> records;
  for (int t = 0; t < kThreads; ++t) {
    Config c = saved();
    c.Port = 1000 + t;
    // A large record makes every write take several system calls.
    for (int i = 0; i < 3000; ++i) c.Addresses[fmt::format("PC{:04}", i)] = fmt::format("10.{}.{}.{}", t, i / 250, i % 250);
    records.push_back(std::move(c));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        if (saveConfig(settingsFiles, records[t], path).failed()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto back = parseConfig(readFile(path));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_NE(std::find(records.begin(), records.end(), *back), records.end());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(SaveConfig, FailedWriteLeavesTheOldFile) {
  platform::headless::HeadlessFiles settingsFiles;
  TempDir dir;
  const std::string path = dir.file("config.json");
  writeFile(path, "old contents");
  std::filesystem::create_directory(path + ".tmp");  // the temporary file cannot be written
  Error e = saveConfig(settingsFiles, saved(), path);
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(readFile(path), "old contents");
}

struct NormalizeCase {
  const char* name;
  Config in;
  std::function<void(const Config&)> check;
};

Config withLayout(std::vector<std::string> layout, std::map<std::string, Pos> positions = {}) {
  Config c = saved();
  c.MachineName = "DESK";
  c.Layout = std::move(layout);
  c.Positions = std::move(positions);
  return c;
}

TEST(Normalize, Rules) {
  using P = std::map<std::string, Pos>;
  std::vector<NormalizeCase> cases = {
      {"layout entries cleaned, empties and repeats dropped, this PC first",
       withLayout({" pc-a ", "PC-A", "", "pc b"}),
       [](const Config& c) { EXPECT_EQ(c.Layout, (std::vector<std::string>{"DESK", "PC-A", "PCB"})); }},
      {"three names without positions", withLayout({"DESK", "B", "C"}),
       [](const Config& c) { EXPECT_EQ(c.Positions, (P{{"DESK", {1, 1}}, {"B", {2, 1}}, {"C", {3, 1}}})); }},
      {"fifth name goes to the free cell nearest (5,1)", withLayout({"DESK", "B", "C", "D", "E"}, P{{"D", {0, 0}}}),
       [](const Config& c) { EXPECT_EQ(c.Positions.at("E"), (Pos{4, 1})); }},
      {"fifth name when (4,1) is taken", withLayout({"DESK", "B", "C", "D", "E"}),
       [](const Config& c) { EXPECT_EQ(c.Positions.at("E"), (Pos{4, 0})); }},
      {"off-grid and doubled cells are replaced",
       withLayout({"DESK", "B", "C"}, P{{"DESK", {5, 0}}, {"B", {-1, 1}}, {"C", {2, 1}}}),
       [](const Config& c) {
         // C keeps (2,1); DESK (k=0) gets (1,1); B (k=1) wants the taken (2,1) and gets the nearest.
         EXPECT_EQ(c.Positions, (P{{"DESK", {1, 1}}, {"B", {3, 1}}, {"C", {2, 1}}}));
       }},
      {"second name on an occupied cell", withLayout({"DESK", "B"}, P{{"DESK", {0, 0}}, {"B", {0, 0}}}),
       [](const Config& c) { EXPECT_EQ(c.Positions, (P{{"DESK", {0, 0}}, {"B", {2, 1}}})); }},
      {"positions of names off the layout are dropped", withLayout({"DESK"}, P{{"DESK", {0, 2}}, {"GONE", {3, 2}}}),
       [](const Config& c) { EXPECT_EQ(c.Positions, (P{{"DESK", {0, 2}}})); }},
      {"at most 8 names", withLayout({"DESK", "A", "B", "C", "D", "E", "F", "G", "H", "I"}),
       [](const Config& c) {
         EXPECT_EQ(c.Layout.size(), 8u);
         EXPECT_EQ(c.Layout.back(), "G");
         std::set<Pos> cells;
         for (auto& [n, p] : c.Positions) cells.insert(p);
         EXPECT_EQ(cells.size(), 8u);
       }},
      {"this PC listed ninth or later keeps its place, the others are cut to 7",
       withLayout({"A", "B", "C", "D", "E", "F", "G", "H", "I", "desk", "J"}, P{{"DESK", {0, 2}}}),
       [](const Config& c) {
         EXPECT_EQ(c.Layout, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "DESK"}));
         EXPECT_EQ(c.Positions.at("DESK"), (Pos{0, 2}));
         EXPECT_EQ(c.Positions.size(), 8u);
       }},
      {"this PC eighth of nine", withLayout({"A", "B", "C", "D", "E", "F", "G", "DESK", "H"}),
       [](const Config& c) {
         EXPECT_EQ(c.Layout, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "DESK"}));
       }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    normalize(tc.in);
    tc.check(tc.in);
  }
}

TEST(Normalize, RepairsValues) {
  for (int port : {0, -1, 65536, 100000}) {
    Config c = saved();
    c.Port = port;
    normalize(c);
    EXPECT_EQ(c.Port, 12950) << port;
  }
  Config c = saved();
  c.Port = 65535;
  c.ID.clear();
  c.MachineName = " !! ";
  c.SecurityKey = " \t ";
  c.UpdateURL.clear();
  c.InstallID.clear();
  normalize(c);
  EXPECT_EQ(c.Port, 65535);
  EXPECT_EQ(c.ID.size(), 16u);
  EXPECT_FALSE(c.MachineName.empty());
  EXPECT_EQ(c.MachineName, cleanName(c.MachineName));
  EXPECT_EQ(c.Layout.front(), c.MachineName);
  EXPECT_EQ(c.SecurityKey.size(), 19u);
  EXPECT_EQ(c.UpdateURL, defaultUpdateURL());
  EXPECT_EQ(c.InstallID.size(), 35u);

  // A key of the user's own is never touched, not even its spaces.
  Config k = saved();
  k.SecurityKey = " my key ";
  normalize(k);
  EXPECT_EQ(k.SecurityKey, " my key ");
}

TEST(FreeCell, NearestFreeCell) {
  struct {
    std::set<Pos> taken;
    Pos want, got;
  } cases[] = {
      {{}, {2, 1}, {2, 1}},
      {{{1, 1}, {2, 1}, {3, 1}}, {5, 1}, {4, 1}},
      {{{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {5, 1}, {4, 0}},  // (4,0) and (4,2) cost the same: row order
      {{{2, 1}}, {2, 1}, {1, 1}},                          // left and right tie: (1,1) comes first
      {{}, {-3, 7}, {0, 2}},
  };
  for (auto& tc : cases) {
    Pos p = freeCell(tc.taken, tc.want);
    EXPECT_EQ(p, tc.got) << tc.want.X << "," << tc.want.Y;
  }
}

TEST(RandomIds, Formats) {
  EXPECT_TRUE(matches(randomHex(8), "[0-9a-f]{16}"));
  EXPECT_EQ(randomHex(0), "");
  EXPECT_NE(randomHex(8), randomHex(8));
  EXPECT_NE(NewSecurityKey(), NewSecurityKey());
  // Over many keys every letter of the alphabet shows up and nothing else does.
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string k = NewSecurityKey();
    ASSERT_TRUE(matches(k, "([A-HJ-NP-Z2-9]{4}-){3}[A-HJ-NP-Z2-9]{4}")) << k;
    for (char ch : k)
      if (ch != '-') seen.insert(ch);
  }
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_TRUE(matches(newInstallID(), "([0-9a-f]{8}-){3}[0-9a-f]{8}"));
}

// Folder variables are process state: each case sets what it needs and restores the rest.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"APPDATA", "XDG_CONFIG_HOME", "HOME", "ProgramData"}) {
      const char* x = std::getenv(v);
      saved_.emplace_back(v, x ? std::optional<std::string>(x) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [k, v] : saved_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
  }
  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DataDir, FollowsTheFolderVariables) {
  platform::headless::HeadlessPlatform plat;
  ::setenv("APPDATA", dir.file("roaming").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.file("xdg").c_str(), 1);
  ::setenv("ProgramData", dir.file("machine").c_str(), 1);
  EXPECT_EQ(dataDir(plat.platform, Role::User), dir.file("roaming") + "/Tarnlink");
  EXPECT_EQ(configPath(plat.platform, Role::User), dir.file("roaming") + "/Tarnlink/config.json");
  EXPECT_EQ(modeOf(dataDir(plat.platform, Role::User)), 0700u);

  ::setenv("APPDATA", "", 1);
  EXPECT_EQ(dataDir(plat.platform, Role::User), dir.file("xdg") + "/Tarnlink");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", dir.file("home").c_str(), 1);
  EXPECT_EQ(dataDir(plat.platform, Role::User), dir.file("home") + "/.config/Tarnlink");

  EXPECT_EQ(plat.platform.locations->machineDataDir(), dir.file("machine") + "/Tarnlink");
  EXPECT_FALSE(std::filesystem::exists(plat.platform.locations->machineDataDir()));  // not created by asking
  // The service host, its agents and the elevated installer share the machine's folder.
  for (Role r : {Role::Agent, Role::ServiceHost, Role::Installer}) {
    SCOPED_TRACE(int(r));
    EXPECT_EQ(dataDir(plat.platform, r), dir.file("machine") + "/Tarnlink");
    EXPECT_EQ(configPath(plat.platform, r), dir.file("machine") + "/Tarnlink/config.json");
    EXPECT_TRUE(std::filesystem::is_directory(plat.platform.locations->machineDataDir()));
  }
  EXPECT_EQ(dataDir(plat.platform, Role::User), dir.file("home") + "/.config/Tarnlink");
  ::unsetenv("ProgramData");
  EXPECT_EQ(plat.platform.locations->machineDataDir(), "/var/lib/tarnlink");
}

}  // namespace
}  // namespace tarnlink::config
