// A system for installation and the set-up dialogs that records every child tool, elevation and
// service call in one ordered list, answers them from a script, and keeps the real registry rules
// (an in-memory registry) and real files (below a temporary folder), so a test sees what a run
// did and in which order. The child tools are a ChildTools of the platform's interface, so the
// installer reaches them exactly as it reaches the real ones. Also a Ui whose message boxes answer
// from a script.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/setup_system.hpp"
#include "common/files.hpp"
#include "common/tempdir.hpp"
#include "platform/headless/headless.hpp"
#include "platform/system.hpp"
#include "base/base64.hpp"

namespace tarnlink::app::testing {

using testkit::readFile;
using testkit::writeFile;

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

class RecordingSetup : public SetupSystem {
 public:
  RecordingSetup() {
    const std::string r = root.str();
    loc.serviceInstallDir = r + "/Program Files/Tarnlink";
    loc.serviceExe = loc.serviceInstallDir + "/Tarnlink.exe";
    loc.machineDataDir = r + "/ProgramData/Tarnlink";
    loc.installDir = r + "/Local/Programs/Tarnlink";
    loc.installedExe = loc.installDir + "/Tarnlink.exe";
    loc.startMenuShortcut = r + "/Roaming/Microsoft/Windows/Start Menu/Programs/Tarnlink.lnk";
    loc.allUsersShortcut = r + "/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnlink.lnk";
    loc.userDataDir = r + "/Roaming/Tarnlink";
    program = r + "/Downloads/Tarnlink.exe";
    writeFile(program, "the program's bytes");
  }

  InstallLocations locations() override { return loc; }
  std::string programFile() override { return program; }
  sys::Registry& registry() override { return *reg; }
  platform::Files& files() override { return *machine.platform.files; }

  sys::ChildTools& tools() override { return tools_; }

  int serviceState() override { return state; }
  bool waitServiceState(int s, std::chrono::milliseconds limit) override {
    record("wait " + std::to_string(s) + " " + std::to_string(limit.count()) + "ms");
    auto it = reaches.find({s, limit.count()});
    return it != reaches.end() && it->second;
  }
  bool startServiceNow() override {
    record("startServiceNow");
    return startWorks;
  }

  void restoreSystemCursors() override { record("restoreSystemCursors"); }
  void openSettingsWindow(const std::string& url) override { record("window " + url); }

  bool ping(int port, std::chrono::milliseconds limit) override {
    record("ping " + std::to_string(port));
    return ++pings >= answerAtPing && answerAtPing > 0;
  }
  void sleep(std::chrono::milliseconds d) override { record("sleep " + std::to_string(d.count()) + "ms"); }
  std::string today() override { return "20261231"; }

  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return calls;
  }
  // The calls that start with `prefix`, in order.
  std::vector<std::string> takenStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : taken())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  // Position of the first call starting with `prefix`, or -1.
  int indexOf(const std::string& prefix) {
    auto all = taken();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(prefix, 0) == 0) return int(i);
    return -1;
  }

  testkit::TempDir root{"tl-setup"};
  // The native build's platform, for the real file copies and the settings files.
  platform::headless::HeadlessPlatform machine;
  InstallLocations loc;
  std::string program;
  std::unique_ptr<sys::Registry> reg = sys::makeMemoryRegistry();
  // Results of child tools by the start of their command line ("sc.exe create"); others succeed.
  std::vector<std::pair<std::string, sys::RunResult>> results;
  // waitServiceState answers by (state, limit in ms); unlisted ones time out.
  std::map<std::pair<int, long long>, bool> reaches;
  Error powershellError;  // what powershell() gives
  int state = kServiceMissing;
  bool admin = true;
  bool startWorks = true;
  int elevatedCode = 0;
  int answerAtPing = 1;  // the ping that gets an answer (0: none does)
  int pings = 0;

 private:
  // The child tools: each call is one line of the list ("powershell <script>" with the script as
  // the installer wrote it, decoded from the -EncodedCommand the platform's powershell() passes).
  class Tools final : public sys::ChildTools {
   public:
    explicit Tools(RecordingSetup& s) : s_(s) {}
    sys::RunResult run(const std::string& prog, const std::vector<std::string>& args) override {
      if (prog == "powershell.exe" && !args.empty()) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(decodeBase64(args.back(), bytes)) << args.back();
        EXPECT_EQ(args, sys::powershellArgs(sys::utf8FromUtf16le(std::string(bytes.begin(), bytes.end()))));
        s_.record("powershell " + sys::utf8FromUtf16le(std::string(bytes.begin(), bytes.end())));
        sys::RunResult r;
        r.error = s_.powershellError;
        return r;
      }
      std::string line = prog;
      for (const auto& a : args) line += " " + a;
      s_.record(line);
      for (const auto& [prefix, result] : s_.results)
        if (line.rfind(prefix, 0) == 0) return result;
      return {};
    }
    Error startDetached(const std::string& prog, const std::vector<std::string>& args) override {
      std::string line = "start " + prog;
      for (const auto& a : args) line += " " + a;
      s_.record(line);
      return {};
    }
    Error startDetachedCommandLine(const std::string&, const std::string& commandLine) override {
      s_.record(commandLine);
      return {};
    }
    Error startProgram(const std::string& prog, const std::vector<std::string>& args) override {
      std::string line = "program " + prog;
      for (const auto& a : args) line += " " + a;
      s_.record(line);
      return {};
    }
    int runElevatedFile(const std::string& file, const std::string& parameters) override {
      s_.record("elevate " + file + " " + parameters);
      return s_.elevatedCode;
    }
    int runElevated(const std::string& parameters) override {
      s_.record("elevate " + parameters);
      return s_.elevatedCode;
    }
    void killOtherInstances() override { s_.record("killOtherInstances"); }
    Error copyFile(const std::string& source, const std::string& destination) override {
      s_.record("copy " + source + " -> " + destination);
      return s_.machine.platform.tools->copyFile(source, destination);
    }
    void notifyAssociationsChanged() override { s_.record("notifyAssociationsChanged"); }
    bool isUserAnAdmin() override { return s_.admin; }

   private:
    RecordingSetup& s_;
  };

  void record(std::string line) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(line));
  }
  std::mutex mu;
  std::vector<std::string> calls;
  Tools tools_{*this};
};

// A failed tool as run() reports it.
inline sys::RunResult toolFailure(const std::string& program, int status, const std::string& output) {
  sys::RunResult r;
  r.output = output;
  r.exitCode = status;
  r.error = Error(program + ": exit status " + std::to_string(status) + ": " + output);
  return r;
}

// Message boxes that answer from a script, in order, and remember what was asked.
class ScriptedUi : public platform::headless::HeadlessUi {
 public:
  struct Asked {
    std::string title, text;
    uint32_t flags;
  };
  int messageBox(const std::string& title, const std::string& text, uint32_t flags) override {
    asked.push_back({title, text, flags});
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected message box: " << text;
      return 2;  // IDCANCEL
    }
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<int> answers;
  std::vector<Asked> asked;
};

}  // namespace tarnlink::app::testing
