// The system wrappers against the real Win32 registry, processes and files. Some checks start
// copies of this binary that run one of the disabled probe tests below and print what they saw.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/hostile_args.hpp"
#include "platform/os.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::sys {
namespace {

namespace fs = std::filesystem;
using win32::narrow;
using win32::widen;

constexpr const char* kTestKey = "Software\\TarnlinkSystemTest";

std::string hexOf(const std::string& s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The Windows platform's own child tools, registry and locations, as the modes reach them.
platform::Platform& plat() {
  static std::unique_ptr<platform::PlatformHost> host = platform::makePlatform();
  return host->platform;
}
ChildTools& tools() { return *plat().tools; }
Registry& registry() { return *plat().registry; }
Locations& locations() { return *plat().locations; }

std::vector<std::string> probeArgs(const char* probe) {
  return {"--gtest_also_run_disabled_tests", std::string("--gtest_filter=Win32SystemProbe.") + probe};
}

fs::path tempDir(const char* name) {
  auto dir = fs::temp_directory_path() / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// ---- probes, run only as children ---------------------------------------------------------------

TEST(Win32SystemProbe, DISABLED_PrintArgs) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) std::printf("arg:%s\n", hexOf(narrow(argv[i])).c_str());
  LocalFree(argv);
}

TEST(Win32SystemProbe, DISABLED_PrintInstalled) {
  std::printf("installed=%d\n", locations().installed() ? 1 : 0);
}

TEST(Win32SystemProbe, DISABLED_Sleep) { std::this_thread::sleep_for(std::chrono::seconds(60)); }

// Starts the killer as its child and waits for it: both must outlive killOtherInstances.
TEST(Win32SystemProbe, DISABLED_Parent) {
  auto r = tools().run(os::programFilePath(), probeArgs("DISABLED_Killer"));
  std::printf("%s\nparent alive\n", r.output.c_str());
}

TEST(Win32SystemProbe, DISABLED_Killer) {
  tools().killOtherInstances();
  std::printf("killer alive\n");
}

TEST(Win32SystemProbe, DISABLED_Exit7) {
  std::fflush(stdout);
  ExitProcess(7);
}

// ---- registry -----------------------------------------------------------------------------------

class Win32Registry : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, widen(kTestKey).c_str()); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, widen(kTestKey).c_str()); }
  // Writes a value with the raw Win32 call, independently of our writers.
  void rawSet(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, widen(kTestKey).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
  }
};

TEST_F(Win32Registry, ReadsEachValueTypeByTheRules) {
  DWORD five = 5;
  const wchar_t expand[] = L"%SystemRoot%\\system32";
  const wchar_t padded[] = L"  12951 \r\n";
  const BYTE binary[] = {'1', '2', 0, 0};
  ULONGLONG big = 5;
  rawSet(L"dword", REG_DWORD, &five, sizeof five);
  rawSet(L"expand", REG_EXPAND_SZ, expand, sizeof expand);
  rawSet(L"padded", REG_SZ, padded, sizeof padded);
  rawSet(L"binary", REG_BINARY, binary, sizeof binary);
  rawSet(L"qword", REG_QWORD, &big, sizeof big);
  rawSet(L"", REG_SZ, L"default", 16);

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"dword", "5"}, {"expand", "%SystemRoot%\\system32"}, {"padded", "12951"}, {"binary", ""},
      {"qword", ""},  {"missing", ""},                       {"", "default"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(regReadString(registry(), RegRoot::CurrentUser, kTestKey, c.name), c.text) << c.name;
  EXPECT_EQ(regReadString(registry(), RegRoot::CurrentUser, "Software\\TarnlinkNoSuchKey", "dword"), "");
}

TEST_F(Win32Registry, WritersUseTheRealRegistry) {
  auto key = regOpen(registry(), std::string(kTestKey) + "\\Sub");
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_TRUE(regSetString(*key, "Name", "\xc3\x89l\xc3\xa8ve").ok());
  wchar_t buf[64];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, widen(key->path).c_str(), L"Name", RRF_RT_ANY, &type, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(buf), L"\u00c9l\u00e8ve");

  regDeleteValue(registry(), key->path, "Name");
  EXPECT_EQ(regReadString(registry(), RegRoot::CurrentUser, key->path, "Name"), "");
  regDeleteValue(registry(), key->path, "Name");  // again: ignored
  regDeleteTree(registry(), kTestKey);
  EXPECT_FALSE(registry().keyExists(RegRoot::CurrentUser, kTestKey));
  // An empty path names the hive itself: refused, never emptied.
  EXPECT_TRUE(registry().deleteTree(RegRoot::CurrentUser, "").failed());
  EXPECT_TRUE(registry().keyExists(RegRoot::CurrentUser, "Software"));
}

TEST_F(Win32Registry, MachineKeyAndPortInThe64BitView) {
  const wchar_t* key = L"Software\\TarnlinkSystemTestHKLM";
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
  regWriteHKLM(registry(), "Software\\TarnlinkSystemTestHKLM", "Port", "12951");
  EXPECT_EQ(regReadString(registry(), RegRoot::LocalMachine, "Software\\TarnlinkSystemTestHKLM", "Port"), "12951");
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &k), ERROR_SUCCESS);
  if (k) RegCloseKey(k);
  k = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_32KEY, &k), ERROR_SUCCESS)
      << "written into the 32-bit view";
  if (k) RegCloseKey(k);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);

  // The real port value, put back as it was.
  std::string before = regReadString(registry(), RegRoot::LocalMachine, "Software\\Tarnlink", "Port");
  struct Case {
    const char* stored;
    int port;
  } cases[] = {{"0", 12950}, {"65536", 12950}, {"abc", 12950}, {"12951", 12951}};
  for (const auto& c : cases) {
    regWriteHKLM(registry(), "Software\\Tarnlink", "Port", c.stored);
    EXPECT_EQ(registryPort(registry()), c.port) << c.stored;
  }
  if (before.empty())
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarnlink", L"Port");
  else
    regWriteHKLM(registry(), "Software\\Tarnlink", "Port", before);
  if (before.empty()) {
    EXPECT_EQ(registryPort(registry()), 12950) << "missing";
  }
}

TEST_F(Win32Registry, AutoStartWritesAndDeletesTheRunValue) {
  const wchar_t* run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_TRUE(setAutoStart(registry(), true, locations().programFile()).ok());
  wchar_t buf[1024];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, run, L"Tarnlink", RRF_RT_ANY, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  std::string expected = "\"";
  expected += os::programFilePath();
  expected += "\" --background";
  EXPECT_EQ(narrow(buf), expected);
  ASSERT_TRUE(setAutoStart(registry(), false, locations().programFile()).ok());
  size = sizeof buf;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, run, L"Tarnlink", RRF_RT_ANY, &type, buf, &size), ERROR_FILE_NOT_FOUND);
}

// ---- child tools --------------------------------------------------------------------------------

TEST(Win32Run, CommandLinesParseBackByCommandLineToArgvW) {
  const std::string program = "C:\\Program Files\\Tarnlink\\Tarnlink.exe";
  for (const auto& arg : testing::hostileArgs()) {
    std::string line = commandLine(program, {arg, "next"});
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(widen(line).c_str(), &n);
    ASSERT_TRUE(argv);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(narrow(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(got, (std::vector<std::string>{program, arg, "next"})) << line;
  }
}

TEST(Win32Run, HostileArgumentsReachAChildUnchanged) {
  std::vector<std::string> args = probeArgs("DISABLED_PrintArgs");
  for (const auto& a : testing::hostileArgs()) args.push_back(a);
  auto r = tools().run(os::programFilePath(), args);
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  std::vector<std::string> seen;
  size_t at = 0;
  while ((at = r.output.find("arg:", at)) != std::string::npos) {
    size_t end = r.output.find_first_of("\r\n", at);
    seen.push_back(r.output.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4));
    at += 4;
  }
  ASSERT_EQ(seen.size(), args.size() + 1) << r.output;
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(seen[i + 1], hexOf(args[i])) << args[i];
}

TEST(Win32Run, ConsoleToolOutputAndExitStatus) {
  auto r = tools().run("cmd.exe", {"/c", "echo", "hello"});
  EXPECT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.output, "hello");
  EXPECT_EQ(r.exitCode, 0);

  r = tools().run("cmd.exe", {"/c", "echo oops& exit 3"});
  ASSERT_TRUE(r.error.failed());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "oops");
  EXPECT_NE(r.error.text().find("oops"), std::string::npos) << r.error.text();

  // An argument with cmd's command characters stays one quoted word for cmd too.
  r = tools().run("cmd.exe", {"/c", "echo", "x&echo INJECTED"});
  EXPECT_EQ(r.output.find("\nINJECTED"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("x&echo INJECTED"), std::string::npos) << r.output;
}

TEST(Win32Run, ToolsAreNotTakenFromTheCurrentFolder) {
  auto dir = tempDir("tl-run-cwd");
  fs::copy_file(fs::path(widen(os::programFilePath())), dir / "tlplanted.exe");
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  SetCurrentDirectoryW(dir.wstring().c_str());
  auto r = tools().run("tlplanted.exe", probeArgs("DISABLED_PrintArgs"));
  SetCurrentDirectoryW(old);
  EXPECT_TRUE(r.error.failed());
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output.find("arg:"), std::string::npos) << "the planted file ran";
  EXPECT_TRUE(tools().startDetached("tlplanted.exe", {}).failed());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Win32Run, ElevatedCopyReportsItsExitCode) {
  // Wine has no elevation prompt: the copy simply runs.
  EXPECT_EQ(tools().runElevated("--gtest_also_run_disabled_tests --gtest_filter=Win32SystemProbe.DISABLED_Exit7"), 7);
}

TEST(Win32Run, KillOtherInstancesSparesItselfAndItsParent) {
  auto dir = tempDir("tl-kill");
  auto exe = dir / "Tarnlink.exe";
  fs::copy_file(fs::path(widen(os::programFilePath())), exe);

  // A victim: another Tarnlink.exe that would sleep for a minute.
  std::wstring line = widen(commandLine(u8(exe), probeArgs("DISABLED_Sleep")));
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi));
  CloseHandle(pi.hThread);

  auto r = tools().run(u8(exe), probeArgs("DISABLED_Parent"));
  EXPECT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_NE(r.output.find("killer alive"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("parent alive"), std::string::npos) << r.output;

  // Ended by taskkill on Windows; under Wine, whose taskkill rejects /FI, by what follows it.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hProcess);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---- files and locations ------------------------------------------------------------------------

class Win32CopyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir("tl-copyfile");
    std::ofstream(dir_ / "new.exe", std::ios::binary) << "new program";
    std::ofstream(dir_ / "Tarnlink.exe", std::ios::binary) << "old program";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  HANDLE holdWithoutSharing() {
    return CreateFileW((dir_ / "Tarnlink.exe").wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  fs::path dir_;
};

TEST_F(Win32CopyFile, GivesUpAfterAboutSixSecondsAndLeavesNoTemporaryFile) {
  HANDLE h = holdWithoutSharing();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto start = std::chrono::steady_clock::now();
  Error e = tools().copyFile(u8(dir_ / "new.exe"), u8(dir_ / "Tarnlink.exe"));
  auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(h);
  EXPECT_TRUE(e.failed());
  EXPECT_GE(took, std::chrono::milliseconds(5000)) << "15 attempts 400 ms apart";
  std::printf("copyFile gave up after %lld ms: %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              e.text().c_str());
  EXPECT_FALSE(fs::exists(dir_ / "Tarnlink.exe.tmp"));
  EXPECT_EQ(read(dir_ / "Tarnlink.exe"), "old program");
}

TEST_F(Win32CopyFile, SucceedsOnceTheDestinationIsReleased) {
  HANDLE h = holdWithoutSharing();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread release([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    CloseHandle(h);
  });
  Error e = tools().copyFile(u8(dir_ / "new.exe"), u8(dir_ / "Tarnlink.exe"));
  release.join();
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(read(dir_ / "Tarnlink.exe"), "new program");
  EXPECT_FALSE(fs::exists(dir_ / "Tarnlink.exe.tmp"));
}

// Sets a variable for the duration of a test.
struct EnvVar {
  std::wstring name;
  std::optional<std::string> old;
  EnvVar(const char* n, const std::string& value) : name(widen(n)), old(os::getEnv(n)) {
    SetEnvironmentVariableW(name.c_str(), widen(value).c_str());
  }
  ~EnvVar() { SetEnvironmentVariableW(name.c_str(), old ? widen(*old).c_str() : nullptr); }
};

TEST(Win32Locations, JoinedWithBackslashes) {
  EnvVar a("ProgramW6432", ""), b("ProgramFiles", "D:/PF\\"), c("ProgramData", "C:\\ProgramData");
  EXPECT_EQ(locations().paths().serviceInstallDir, "D:\\PF\\Tarnlink");
  EXPECT_EQ(locations().serviceExe(), "D:\\PF\\Tarnlink\\Tarnlink.exe");
  EXPECT_EQ(locations().paths().allUsersShortcut,
            "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Tarnlink.lnk");
}

TEST(Win32Locations, InstalledForThePerUserFileInOtherLetterCase) {
  auto base = tempDir("tl-installed");
  auto dir = base / "Programs" / "Tarnlink";
  fs::create_directories(dir);
  fs::copy_file(fs::path(widen(os::programFilePath())), dir / "Tarnlink.exe");
  // The folder variable in upper case with forward slashes and a trailing separator.
  std::string local = u8(base);
  for (char& ch : local) {
    if (ch == '\\') ch = '/';
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  {
    EnvVar v("LOCALAPPDATA", local + "/");
    auto r = tools().run(u8(dir / "Tarnlink.exe"), probeArgs("DISABLED_PrintInstalled"));
    EXPECT_NE(r.output.find("installed=1"), std::string::npos) << r.output;
  }
  {
    EnvVar v("LOCALAPPDATA", u8(base / "Elsewhere"));
    auto r = tools().run(u8(dir / "Tarnlink.exe"), probeArgs("DISABLED_PrintInstalled"));
    EXPECT_NE(r.output.find("installed=0"), std::string::npos) << r.output;
  }
  EXPECT_FALSE(locations().installed()) << "this test binary is not in the per-user folder";
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace tarnlink::sys
