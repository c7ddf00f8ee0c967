/*
 * Runs the layer beneath the engine against the real Windows API: data folders, settings, log,
 * random identifiers, UTF-16 copies, program arguments and DPI awareness. Tests that need files
 * share a fixture, which makes a folder per process and remembers two environment variables. Such
 * a test may point those variables into the folder, call the config functions, and then look at
 * the disk directly through std::filesystem. Teardown restores the variables and resets the shared
 * logger before it deletes the folder, so no test sees another's settings. The text, argument and
 * DPI tests work without the fixture.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.hpp"
#include "base/utf16.hpp"
#include "common/files.hpp"
#include "config/config.hpp"
#include "config/process.hpp"
#include "platform/machine.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/system_detail.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink {
namespace {

namespace fs = std::filesystem;

// A folder whose name is not plain ASCII, so every path passes through the UTF-8/UTF-16 seam.
class Foundation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps two test runs at the same time out of each other's folder.
    root = fs::temp_directory_path() / (L"tl-foundation-\u00e9l\u00e8ve-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(root);
    for (const wchar_t* v : {L"APPDATA", L"ProgramData"}) {
      wchar_t buf[1024];
      DWORD n = GetEnvironmentVariableW(v, buf, 1024);
      // A length of 0 is stored as no value, so TearDown removes such a variable instead of
      // setting it to an empty string.
      saved.emplace_back(v, n ? std::optional<std::wstring>(std::wstring(buf, n)) : std::nullopt);
    }
  }
  void TearDown() override {
    // A null value makes SetEnvironmentVariableW delete the variable.
    for (auto& [k, v] : saved) SetEnvironmentVariableW(k.c_str(), v ? v->c_str() : nullptr);
    // The logger goes first: a log file still open in the folder could keep Windows from deleting
    // it.
    logger().reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string rootUtf8() const { return win32::narrow(root.wstring()); }

  fs::path root;
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  // Built before SetUp and before a test redirects the variables, so the tests also rely on the
  // folders being looked up at each call, not once at the start.
  std::unique_ptr<platform::PlatformHost> plat = platform::makePlatform();
};

TEST_F(Foundation, DataFoldersFollowTheFolderVariables) {
  SetEnvironmentVariableW(L"APPDATA", (root / L"Roaming").c_str());
  SetEnvironmentVariableW(L"ProgramData", (root / L"Machine").c_str());
  // dataDir creates the folder it names, which the next check confirms.
  EXPECT_EQ(config::dataDir(plat->platform, Role::User), rootUtf8() + "\\Roaming\\Tarnlink");
  EXPECT_TRUE(fs::is_directory(root / L"Roaming" / L"Tarnlink"));
  EXPECT_EQ(config::configPath(plat->platform, Role::User), rootUtf8() + "\\Roaming\\Tarnlink\\config.json");

  EXPECT_EQ(plat->platform.locations->machineDataDir(), rootUtf8() + "\\Machine\\Tarnlink");
  // machineDataDir only names the folder; the dataDir call for the agent below is what creates it.
  EXPECT_FALSE(fs::exists(root / L"Machine"));
  EXPECT_EQ(config::dataDir(plat->platform, Role::Agent), rootUtf8() + "\\Machine\\Tarnlink");
  EXPECT_TRUE(fs::is_directory(root / L"Machine" / L"Tarnlink"));

  // A variable that is set but empty counts as missing and gives the fixed default path.
  SetEnvironmentVariableW(L"ProgramData", L"");
  EXPECT_EQ(plat->platform.locations->machineDataDir(), "C:\\ProgramData\\Tarnlink");
  // No APPDATA: the roaming folder as the system reports it.
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  std::string fallback = os::userConfigDir();
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(config::dataDir(plat->platform, Role::User), fallback + "\\Tarnlink");
}

TEST_F(Foundation, SettingsAreCreatedThenSavedOverTheExistingFile) {
  SetEnvironmentVariableW(L"APPDATA", root.c_str());
  // Neither the folder nor the file exists at this point, so this line has to create both, with
  // default settings.
  config::Config c = config::loadConfig(*plat->platform.files, config::configPath(plat->platform, Role::User));
  const fs::path file = root / L"Tarnlink" / L"config.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(c.Port, 12950);
  EXPECT_EQ(c.InstallID.size(), 35u);
  EXPECT_FALSE(c.MachineName.empty());
  // The host name is the machine name when it is a valid one.
  EXPECT_EQ(c.MachineName, config::cleanName(platform::hostName()));

  c.Port = 4242;
  c.Addresses["LAPTOP"] = "192.168.1.20";
  // The second save, in the message, runs only when the first has failed, because gtest evaluates
  // streamed operands only on failure.
  ASSERT_TRUE(config::saveConfig(*plat->platform.files, c, config::configPath(plat->platform, Role::User)).ok()) << config::saveConfig(*plat->platform.files, c, config::configPath(plat->platform, Role::User)).text();
  EXPECT_EQ(testkit::readFile(file), config::encodeConfig(c));
  EXPECT_FALSE(fs::exists(root / L"Tarnlink" / L"config.json.tmp"));
  // Compares the whole structure, so the new port and the added address must both survive the
  // round trip.
  EXPECT_EQ(config::loadConfig(*plat->platform.files, config::configPath(plat->platform, Role::User)), c);
}

TEST_F(Foundation, DamagedSettingsAreKeptAside) {
  SetEnvironmentVariableW(L"APPDATA", root.c_str());
  fs::create_directories(root / L"Tarnlink");
  // The temporary stream closes at the end of the statement, so the cut-off JSON is on disk before
  // loadConfig reads it.
  std::ofstream(root / L"Tarnlink" / L"config.json", std::ios::binary) << "{\"port\":";
  config::Config c = config::loadConfig(*plat->platform.files, config::configPath(plat->platform, Role::User));
  // The damaged text must survive byte for byte under the new name, while config.json itself is
  // replaced by one that parses.
  EXPECT_EQ(testkit::readFile(root / L"Tarnlink" / L"config.json.bad"), "{\"port\":");
  EXPECT_TRUE(config::parseConfig(testkit::readFile(root / L"Tarnlink" / L"config.json")).has_value());
  EXPECT_EQ(c.Port, 12950);
}

TEST_F(Foundation, WritableFolderCheck) {
  EXPECT_TRUE(os::checkWritableFolder(rootUtf8()).ok()) << os::checkWritableFolder(rootUtf8()).text();
  EXPECT_TRUE(fs::is_empty(root)) << "the probe is gone again";
  std::ofstream(root / L"file") << "x";
  EXPECT_EQ(os::checkWritableFolder(rootUtf8() + "\\file").text(), "it is a file, not a folder");
  // A folder below a plain file cannot be made, so this reaches the system's own error. Only the
  // fixed "(error " is compared, as the number and wording come from the system.
  Error missing = os::checkWritableFolder(rootUtf8() + "\\file\\Tarnlink");
  EXPECT_TRUE(missing.failed());
  EXPECT_NE(missing.text().find("(error "), std::string::npos) << missing.text();
}

TEST_F(Foundation, LogOpensInAUnicodeFolder) {
  Logger log;
  log.open(rootUtf8());
  log.log("Shutting down");
  // The match covers the whole file: one line, two spaces after the time, CRLF at the end. It is
  // read while the logger is still open, so the line must already be written and the file readable
  // by others.
  EXPECT_TRUE(std::regex_match(testkit::readFile(root / L"tarnlink.log"),
                               std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  Shutting down\r\n")));
  // The dashboard names this file in the system's own form.
  EXPECT_EQ(log.filePath(), win32::narrow((root / L"tarnlink.log").wstring()));
  EXPECT_EQ(log.filePath().find('/'), std::string::npos) << log.filePath();
}

TEST_F(Foundation, LogHeldByAnotherProcessKeepsItsOlderGeneration) {
  // The service host and its agent share the machine folder's log. An agent that starts while the
  // host holds a large log cannot move it aside; the older generation must survive that.
  const fs::path log = root / L"tarnlink.log", older = root / L"tarnlink.log.1";
  std::ofstream(older, std::ios::binary) << "older generation";
  std::ofstream(log, std::ios::binary) << std::string(3u << 20, 'x');
  // Sharing leaves out FILE_SHARE_DELETE: others may read and append, but renaming or deleting the
  // file fails while this handle is open.
  HANDLE held = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Logger second;
  second.open(rootUtf8());
  second.log("Shutting down");
  second.reset();
  CloseHandle(held);
  EXPECT_EQ(testkit::readFile(older), "older generation");
  // 3u << 20 is 3 MiB, the size written above, so only an append to the same file can make it
  // larger.
  EXPECT_GT(fs::file_size(log), 3u << 20);  // appended to instead
}

TEST_F(Foundation, RandomSourceFeedsTheIdentifiers) {
  // Both start as zeros, so a source that wrote nothing would leave them equal and fail the check.
  std::array<std::byte, 32> a{}, b{};
  platform::randomBytes(a);
  platform::randomBytes(b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(config::randomHex(8), std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(config::NewSecurityKey(), std::regex("([A-HJ-NP-Z2-9]{4}-){3}[A-HJ-NP-Z2-9]{4}")));
  EXPECT_TRUE(std::regex_match(config::bootID(), std::regex("[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(config::dashboardToken(), std::regex("[0-9a-f]{32}")));
}

TEST(FoundationText, WideCopiesForWin32Calls) {
  auto p = utf16p("C:\\Users\\\xc3\xa9l\xc3\xa8ve\\\xf0\x9f\x98\x80.txt");
  ASSERT_TRUE(p);
  const wchar_t* w = reinterpret_cast<const wchar_t*>(p->c_str());
  EXPECT_EQ(std::wstring(w), L"C:\\Users\\\u00e9l\u00e8ve\\\U0001F600.txt");
  // 9 for "C:\Users\", 5 for the name, 1 for the backslash, 2 for the emoji and 4 for ".txt" make
  // 21.
  EXPECT_EQ(lstrlenW(w), 21);  // the emoji takes two elements
  // An embedded zero is refused, since a Win32 call would stop there and use "a" alone.
  EXPECT_FALSE(utf16p(std::string("a\0b", 3)));

  // A tooltip-sized buffer: the cut keeps the zero last and never splits the pair.
  std::array<wchar_t, 4> tip;
  // Four elements less the closing zero leave three. "ab" takes two, and the emoji needs two where
  // one is left, so it is dropped whole and 2 is returned.
  size_t n = copyUTF16(std::span(reinterpret_cast<char16_t*>(tip.data()), tip.size()), "ab\xf0\x9f\x98\x80");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::wstring(tip.data()), L"ab");
}

TEST(FoundationProcess, ProgramFileAndArguments) {
  sys::Locations& loc = sys::detail::systemLocations();
  EXPECT_EQ(loc.currentProgramFile(), os::programFilePath());
  EXPECT_TRUE(loc.currentProgramFile().ends_with("tarnlink_win32_tests.exe")) << loc.currentProgramFile();
  // The arguments come from the process's own command line, not from argv.
  auto args = os::programArgs(0, nullptr);
  // Holds only when the runner passes at least one --gtest_ option, such as a filter.
  bool sawGtest = false;
  for (auto& a : args) sawGtest = sawGtest || a.starts_with("--gtest_");
  EXPECT_TRUE(sawGtest) << ::testing::PrintToString(args);
  EXPECT_FALSE(platform::hostName().empty());
}

TEST(FoundationProcess, DpiAwareness) {
  os::setDPIAware();
  using GetCtx = DPI_AWARENESS_CONTEXT(WINAPI*)();
  using GetAwareness = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // The functions are looked up at run time, so a user32 without them gives the message below
  // instead of a program that cannot load.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto ctx = reinterpret_cast<GetCtx>(reinterpret_cast<void*>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
  auto aw = reinterpret_cast<GetAwareness>(reinterpret_cast<void*>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
  ASSERT_TRUE(ctx && aw && GetProcAddress(user32, "SetProcessDpiAwarenessContext")) << "no DPI awareness API in this Wine";
  // Per-monitor version 2 also reports this value, so either per-monitor mode passes.
  EXPECT_EQ(aw(ctx()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

}  // namespace
}  // namespace tarnlink
