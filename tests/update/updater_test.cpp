// The update check, download, swap and restart, the integrity check and the check-in, against the
// test release server over loopback, with a clock the test moves and the launch of programs
// recorded instead of done.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "common/files.hpp"
#include "common/tempdir.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/checkin.hpp"
#include "platform/headless/headless.hpp"
#include "platform/headless/httpclient_curl.hpp"
#include "platform/system.hpp"
#include "update/release_fixture.hpp"
#include "update/sha256.hpp"

namespace tarnlink::engine {
namespace {

namespace fs = std::filesystem;
namespace hl = platform::headless;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ReleaseServer;
using nlohmann::json;

// What the rig writes as the program file. The tests compare the file with it byte for byte to
// tell whether a swap took place. The text is never executed, and the version the engine reports
// does not come from it.
const std::string kOld = "the running program, version 2.1.5\n";

// A program file of some size whose bytes are not all alike.
std::string programBytes(size_t n, char seed) {
  // The same `n` and `seed` give the same bytes on each call, so a test can keep the string, or
  // build it again, as the expected content of the installed file.
  std::string s(n, '\0');
  // The arithmetic is unsigned 32-bit and wraps, which C++ defines. The added 1 keeps the start
  // value from being 0 for a zero seed.
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly: with an odd
    // factor and an odd addend, the lowest bit of `x` merely alternates between 0 and 1.
    c = char(x >> 24);
  }
  return s;
}
// Counts log lines that contain `needle`, not occurrences within a line. The logger is shared by
// the whole process. The Rig constructor resets it, so the count covers what happened since the
// newest Rig was built.
size_t countLog(std::string_view needle) {
  size_t n = 0;
  for (auto& l : logger().recent(Logger::kRecentMax))
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

// A task of the test's own; ends with the App's quit signal at the latest.
struct Task {
  // The thread starts running inside this constructor. Whatever `fn` captures by reference must
  // outlive the Task, so tests declare the Rig and the captured variables before it.
  Task(App& app, std::function<void()> fn) : app(app), thread(std::move(fn)) {}
  // Raises quit before joining. A failed ASSERT returns from the test early, and the join would
  // otherwise wait for work that may be asleep on a clock nobody moves any more.
  ~Task() {
    app.quit.raise();
    join();
  }
  // May be called more than once: a test joins to see the result, and the destructor then finds
  // nothing left to join.
  void join() {
    if (thread.joinable()) thread.join();
  }
  App& app;
  std::thread thread;
};

// One recorded call of `env.launch`. No process is started, so tests compare these values with the
// command the engine would have run.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  bool hidden;
};

// One engine's update work against the test server: a program file of its own in a temporary
// folder, the App on a headless platform, the Updater with the fake clock.
struct Rig {
  // The server starts here, in the member initialiser, and its constructor waits for the child's
  // first output line. If that fails, the rig is still built, with an empty public key and no
  // usable address, so tests assert `server.ok()` before anything else.
  Rig() : server(root.str()) {
    // Drops the lines of earlier rigs, so that `countLog` can expect exact numbers.
    logger().reset();
    config::Config c = config::defaultConfig();
    c.MachineName = "PC-A";
    c.InstallID = "install-id-1";
    c.UpdateURL = server.manifestURL();
    // Three machines, which the check-in test expects back as "machines": 3.
    c.Layout = {"PC-A", "PC-B", "PC-C"};
    app = newApp(c, plat.platform, dir.str());
    // The notifier keeps a reference to this rig and writes into `notes` under `mu`. The
    // destructor therefore stops the App's tasks before those members go away.
    app->notifier = std::make_unique<Notes>(*this);
    testkit::writeFile(program, kOld);
    registry = sys::makeMemoryRegistry();
    env.clock = clock;
    // Records the call first and then returns `launchError`, so a launch that is told to fail is
    // still counted. The lock is needed because the install may run on a Task while the test
    // thread reads.
    env.launch = [this](const std::string& p, const std::vector<std::string>& a, bool hidden) -> Error {
      std::lock_guard lk(mu);
      launches.push_back({p, a, hidden});
      return launchError;
    };
    env.programPath = program.string();
    env.publicKey = server.publicKey();
    env.registry = registry.get();
    env.files = &plat.files;
    env.http = [http = plat.platform.http](const platform::HttpRequest& req) { return http->request(req); };
    // Looks at the rig's flag at the time of the call, so a test can change `installed` while the
    // Updater lives on. Plain members such as `serviceMode` are set before the first `up()`, or
    // followed by `updater.reset()`.
    env.installed = [this] { return installed; };
    // Fixed values, so that the check-in test can expect them whatever machine it runs on.
    env.sysInfo = [] { return SysInfo{"Windows 11 23H2 (build 22631)", "Intel Core i7-9700K", "Intel", 8, "MSI", 2}; };
  }
  // The order matters: quit ends sleeps and requests, then the tasks are stopped, then the tray
  // loop is ended. The loop is skipped if the test never started it or has joined it already. A
  // std::thread destroyed while still joinable would terminate the process.
  ~Rig() {
    app->quit.raise();
    app->tasks.stop();
    if (loop.joinable()) plat.ui.quitLoop(), loop.join();
  }
  // Builds the Updater on first use, so a test can still change `env` after making the Rig. There
  // is no lock around the creation: tests that run the Updater on a Task call this once on their
  // own thread first.
  Updater& up() {
    if (!updater) updater = std::make_shared<Updater>(*app, env);
    return *updater;
  }
  // A release of `bytes` as files/Tarnlink.exe, signed as `version`.
  json release(const std::string& version, const std::string& bytes, json more = json::object()) {
    // The file has to be in place before the publish call, which signs it. A second release
    // overwrites the first, both the file and what the server publishes.
    testkit::writeFile(root.path() / "files" / "Tarnlink.exe", bytes);
    json m = server.publish(version, "Tarnlink.exe", std::move(more));
    EXPECT_FALSE(m.contains("error")) << m.dump();
    return m;
  }
  // Runs the tray window's loop, so a quit request is seen.
  void runTray() {
    // Stands in for the engine's message loop. The loop ends when `wmQuit` arrives, so a test that
    // joins `loop` waits for the engine's own request to quit. Without such a request the join
    // would not return; `~Rig` ends the loop in the other cases.
    ASSERT_TRUE(plat.ui.createTrayWindow(false, [this](uint32_t msg, uintptr_t, intptr_t) {
      if (msg == platform::wmQuit) {
        quitPosted = true;
        plat.ui.quitLoop();
      }
    }).ok());
    {
      // The handle is stored before the loop thread starts, and under the App's lock because the
      // update work may run on another thread.
      base::MutexLock lk(app->mu);
      app->trayHwnd = plat.ui.trayWindow();
    }
    loop = std::thread([this] { plat.ui.runLoop(); });
  }
  // Returns a copy made under the lock, so a test can look while a check or install is running.
  // Two calls are two snapshots and may differ.
  UpdateState upd() {
    base::MutexLock lk(app->mu);
    return app->upd;
  }
  IntegrityState integrity() {
    base::MutexLock lk(app->mu);
    return app->integrity;
  }
  std::vector<TrayEvent> events() {
    base::MutexLock lk(app->mu);
    return app->feed.events;
  }
  // Changes the App's settings under its lock, as the API does.
  void configure(const std::function<void(config::Config&)>& change) {
    base::MutexLock lk(app->mu);
    change(app->cfg);
  }
  // The App's notices, kept in `notes`.
  struct Notes final : Notifier {
    explicit Notes(Rig& r) : rig(r) {}
    // May be called from the thread that runs the check. It takes the rig's `mu`, which is
    // separate from the App's lock.
    void notify(const std::string& title, const std::string& text) override {
      std::lock_guard lk(rig.mu);
      rig.notes.emplace_back(title, text);
    }
    Rig& rig;
  };
  std::vector<std::pair<std::string, std::string>> notesSoFar() {
    std::lock_guard lk(mu);
    return notes;
  }
  std::vector<Launch> launched() {
    std::lock_guard lk(mu);
    return launches;
  }
  // Lists the folder of the program file to show what an install left there. The names are sorted
  // because a directory iterator promises no order; "Tarnlink.exe" thus comes before
  // "Tarnlink.exe.old".
  std::vector<std::string> besideProgram() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(program.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first because `server` and `program` are built from these two folders. Members are
  // destroyed in reverse order, so the folders also outlive the server, the App and the Updater
  // that use them.
  testkit::TempDir dir{"tl-update"}, root{"tl-release"};
  ReleaseServer server;
  hl::HeadlessPlatform plat;
  std::unique_ptr<App> app;
  // Shared with `env.clock`: the test advances the same clock the Updater sleeps on.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<sys::Registry> registry;
  UpdateEnv env;
  std::shared_ptr<Updater> updater;
  // In a subfolder of `dir`. The App gets `dir` itself, so what `besideProgram` lists is limited
  // to the program file and what an install puts next to it.
  fs::path program = dir.path() / "bin" / "Tarnlink.exe";
  // Guards `notes` and `launches`. The App's own state is under `app->mu` instead.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<Launch> launches;
  // The default value means success. A test assigns an error to make the restart fail.
  Error launchError;
  bool installed = false;
  // Atomic because the loop thread sets it while the test thread reads it.
  std::atomic<bool> quitPosted{false};
  std::thread loop;
};

// ---- the schedule --------------------------------------------------------------------------------

TEST(UpdateLoop, FirstCheckAfterTwentySecondsThenEverySixHoursEachFollowedByACheckin) {
  Rig r;
  ASSERT_TRUE(r.server.ok());
  r.release("2.1.5", kOld);
  Updater& up = r.up();
  // The loop blocks in its sleeps, so it runs on a Task while this thread moves the clock.
  Task loop(*r.app, [&] { up.updateLoop(); });

  // The clock starts at 0, so the first deadline equals the first delay. If no sleeper turns up
  // within 30 real seconds, `waitSleeper` returns -1 ms and the comparison fails.
  ASSERT_EQ(r.clock->waitSleeper(), 20s);
  r.clock->advance(19999ms);  // still asleep: the loop cannot have asked yet
  EXPECT_TRUE(r.server.requestsTo("/tarnlink/latest.json").empty());
  r.clock->advance(1ms);
  // Asking for a deadline later than 20 s skips the sleeper that is just waking and may still be
  // listed. It also means the check is over, since the loop has gone back to sleep, so the request
  // count below is final.
  auto next = r.clock->waitSleeper(20s);
  // The fake clock stands still during the check, so the deadline is exact: 20 s + 21,600 s =
  // 21,620 s.
  EXPECT_EQ(next, 20s + std::chrono::milliseconds(6h));
  auto asked = r.server.requestsTo("/tarnlink/latest.json");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["headers"]["User-Agent"], "Tarnlink/2.1.5");
  EXPECT_EQ(asked[0]["headers"]["Cache-Control"], "no-cache");
  // Waits for the report to show in the server's log, so the test does not depend on how the
  // check-in is timed against the next sleep.
  EXPECT_TRUE(r.server.waitLog([](const json& l) { return l["checkins"].size() == 1; }));

  // Stops one millisecond short of the deadline, at 21,619,999 ms, to show that the second check
  // does not come early.
  r.clock->advance(std::chrono::milliseconds(6h) - 1ms);
  EXPECT_EQ(r.server.requestsTo("/tarnlink/latest.json").size(), 1u);
  r.clock->advance(1ms);
  // The third deadline is 20 s + 43,200 s = 43,220 s: the interval counts from the previous
  // wake-up and does not drift.
  EXPECT_EQ(r.clock->waitSleeper(next), 20s + 2 * std::chrono::milliseconds(6h));
  EXPECT_EQ(r.server.requestsTo("/tarnlink/latest.json").size(), 2u);
  EXPECT_TRUE(r.server.waitLog([](const json& l) { return l["checkins"].size() == 2; }));

  r.app->quit.raise();  // ends the six-hour wait at once
  // Join before reading the final state, so that nothing is still writing to it.
  loop.join();
  EXPECT_FALSE(r.upd().Available);
  EXPECT_FALSE(r.upd().LastCheck.empty());
}

// ---- the check -----------------------------------------------------------------------------------

TEST(CheckUpdate, SameOrOlderVersionIsNotAvailableAndOnlyAUsersCheckSaysSo) {
  struct Case {
    const char* version;
    bool user;
  } cases[] = {{"2.1.5", true}, {"2.1.5", false}, {"2.1.4", true}, {"2.1.5.0", true}, {"1.9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.user ? " user" : " loop"));
    Rig r;
    ASSERT_TRUE(r.server.ok());
    // These bytes differ from `kOld`. What decides against an update is the version, not the
    // content of the file.
    r.release(c.version, programBytes(1000, 'a'));
    r.up().checkUpdate(c.user);
    UpdateState s = r.upd();
    EXPECT_FALSE(s.Available);
    // The manifest is kept even when it offers nothing newer; `Available` alone tells whether
    // there is something to install.
    ASSERT_TRUE(s.Latest);
    EXPECT_EQ(s.Latest->Version, c.version);
    EXPECT_EQ(s.Error, "");
    EXPECT_FALSE(s.Checking);
    auto notes = r.notesSoFar();
    if (c.user) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].first, "Tarnlink");
      EXPECT_EQ(notes[0].second, "You're on the latest version (2.1.5).");
    } else {
      EXPECT_TRUE(notes.empty());
    }
    // No download was even begun.
    EXPECT_TRUE(r.server.requestsTo("/files/Tarnlink.exe").empty());
  }
}

// Two ways to an announcement without an install: a user's check does not install even with
// auto-update on, and the loop's check does not when it is off. The install test below covers the
// remaining pair, the loop's check with auto-update on.
TEST(CheckUpdate, NewerVersionIsAnnouncedWithoutInstallingWhenAskedByTheUserOrAutoUpdateIsOff) {
  for (bool user : {true, false}) {
    SCOPED_TRACE(user ? "user's check, auto-update on" : "loop's check, auto-update off");
    Rig r;
    ASSERT_TRUE(r.server.ok());
    // `user` serves both purposes: true gives a user's check with auto-update on, false gives the
    // loop's check with auto-update off.
    r.configure([&](config::Config& c) { c.AutoUpdate = user; });
    r.release("2.1.6", programBytes(5000, 'n'));
    r.up().checkUpdate(user);
    EXPECT_TRUE(r.upd().Available);
    auto notes = r.notesSoFar();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, "Update available");
    EXPECT_EQ(notes[0].second, "Version 2.1.6 is ready. Open Tarnlink to install it.");
    EXPECT_EQ(countLog("Update available: 2.1.6"), 1u);
    EXPECT_TRUE(r.server.requestsTo("/files/Tarnlink.exe").empty());
    EXPECT_EQ(testkit::readFile(r.program), kOld);
    EXPECT_TRUE(r.launched().empty());
  }
}

// Each case first makes a good check, then breaks one thing and checks again. The failure must
// show as the same text in the state, the notice and the log, while the manifest of the good check
// stays in place.
TEST(CheckUpdate, FailuresEndAsTheirTextAndKeepTheLastGoodManifest) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string error;  // the whole text, or its beginning when it ends in "*"
  };
  // Shared by the two cases whose scheme is http but which carry no usable host name.
  const std::string bad = "download URL must be an http(s) address with a host name";
  // Each setup changes either the rig or the server, after the good check. The padded manifest has
  // 1,100,000 extra bytes, more than the 1,048,576 of 1 MiB.
  std::vector<Case> cases = {
      {"placeholder", [](Rig& r) { r.configure([](config::Config& c) { c.UpdateURL = "https://YOUR-WEBSITE/tarnlink/latest.json"; }); },
       "update URL is not set yet (dashboard: Updates → Advanced → Update address)"},
      {"not a web address", [](Rig& r) { r.configure([](config::Config& c) { c.UpdateURL = "file:///etc/latest.json"; }); },
       "update URL is not a valid http(s) address: file:///etc/latest.json"},
      {"unreachable", [](Rig& r) { r.configure([](config::Config& c) { c.UpdateURL = "http://127.0.0.1:1/tarnlink/latest.json"; }); },
       "can't reach update server: *"},
      {"404", [](Rig& r) { r.server.mode("/tarnlink/latest.json", {{"mode", "status"}, {"status", 404}}); },
       "update server returned 404 Not Found"},
      {"500", [](Rig& r) { r.server.mode("/tarnlink/latest.json", {{"mode", "status"}, {"status", 500}}); },
       "update server returned 500 Internal Server Error"},
      // The server's own words are shown escaped: no control byte reaches the log or a balloon.
      {"reason phrase with control bytes",
       [](Rig& r) {
         // In a C++ literal a hex escape takes in all hex digits that follow it. Here "[" and "]"
         // end it; a digit or a letter from a to f straight after would become part of the escape.
         r.server.mode("/tarnlink/latest.json", {{"mode", "status"}, {"status", 503}, {"reason", "Busy\x1b[2J\x1b]0;owned\x07"}});
       },
       "update server returned 503 Busy\\x1b[2J\\x1b]0;owned\\x07"},
      {"JSON quoting control bytes",
       [](Rig& r) {
         // Replaces the published file with bytes that are not JSON. A parser's message may quote
         // its input, so this text needs the same escaping as a reason phrase.
         testkit::writeFile(r.root.path() / "tarnlink" / "latest.json", "\x1b[31m");
       },
       "latest.json is not valid: *"},
      {"over 1 MiB", [](Rig& r) { r.server.mode("/tarnlink/latest.json", {{"mode", "pad"}, {"bytes", 1100000}}); },
       "latest.json is not valid: *"},
      {"slow", [](Rig& r) {
         // Shortened so that the request times out well before the delayed answer.
         r.env.manifestTimeout = 300ms;
         r.server.mode("/tarnlink/latest.json", {{"mode", "slow"}, {"delay", 3}});
       },
       "can't reach update server: http request timed out"},
      {"no HTTP library", [](Rig&) { hl::setHttpLibrary("libtarnlink-missing.so.9"); },
       "can't reach update server: the HTTP client library libtarnlink-missing.so.9 could not be loaded (*"},
      {"other signer", [](Rig& r) { r.env.publicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="; },
       "manifest signature is invalid"},
      {"unsigned build", [](Rig& r) { r.env.publicKey = ""; }, "updater public key is not configured in this build"},
      {"file: download", [](Rig& r) { r.release("2.1.6", "x", {{"raw", true}, {"url", "file:///C:/Tarnlink.exe"}}); },
       "download URL must be http(s)"},
      {"UNC download", [](Rig& r) { r.release("2.1.6", "x", {{"raw", true}, {"url", "\\\\server\\share\\T.exe"}}); },
       "download URL must be http(s)"},
      {"http UNC download", [](Rig& r) { r.release("2.1.6", "x", {{"url", "http://\\\\server\\share\\T.exe"}}); }, bad},
      {"empty host", [](Rig& r) { r.release("2.1.6", "x", {{"url", "http:///Tarnlink.exe"}}); }, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.server.ok());
    r.release("2.1.6", programBytes(3000, 'q'));
    // A user's check, because the loop's check would go on to install the release.
    r.up().checkUpdate(true);  // a good check first: its manifest stays
    ASSERT_TRUE(r.upd().Available);
    r.notes.clear();
    c.setup(r);
    r.updater.reset();  // the next check uses the changed settings of the rig
    r.up().checkUpdate(true);
    // The library name is a setting of the whole process. It is put back before the first ASSERT
    // below can leave the test, or every later request in this process would fail too.
    hl::setHttpLibrary(hl::kHttpLibrary);  // a case may have named a library that is not there
    UpdateState s = r.upd();
    // A trailing "*" is cut off and the rest compared as a prefix, for messages whose end comes
    // from the system or a library.
    if (c.error.ends_with("*"))
      EXPECT_TRUE(s.Error.starts_with(c.error.substr(0, c.error.size() - 1))) << s.Error;
    else
      EXPECT_EQ(s.Error, c.error);
    // Covers the prefix cases as well, where the compared beginning would not show a raw ESC or
    // BEL byte further on.
    EXPECT_EQ(s.Error.find_first_of("\x1b\x07"), std::string::npos) << s.Error;
    EXPECT_TRUE(s.Available);
    ASSERT_TRUE(s.Latest);
    // Some cases publish a second manifest with another download address. Finding the first
    // address here shows that a refused manifest did not replace the good one.
    EXPECT_EQ(s.Latest->URL, r.server.url("/files/Tarnlink.exe"));
    EXPECT_FALSE(s.LastCheck.empty());
    auto notes = r.notesSoFar();
    ASSERT_EQ(notes.size(), 1u);
    // The notice carries the text from the state unchanged, so what the user sees and what the
    // dashboard can show agree.
    EXPECT_EQ(notes[0], std::make_pair(std::string("Update check failed"), s.Error));
    EXPECT_EQ(countLog("Update check failed: " + s.Error), 1u);
    EXPECT_TRUE(r.server.requestsTo("/files/Tarnlink.exe").empty());
  }
}

// The configured address answers with a redirect. The manifest found at its target passes the same
// signature check as one fetched directly.
TEST(CheckUpdate, FollowsARedirectToTheManifest) {
  Rig r;
  ASSERT_TRUE(r.server.ok());
  r.release("2.1.6", programBytes(100, 'r'));
  r.configure([&](config::Config& c) { c.UpdateURL = r.server.url("/tarnlink/moved.json"); });
  r.server.mode("/tarnlink/moved.json", {{"mode", "redirect"}, {"to", "/tarnlink/latest.json"}});
  r.up().checkUpdate(false);
  EXPECT_EQ(r.upd().Error, "");
  ASSERT_TRUE(r.upd().Latest);
  EXPECT_EQ(r.upd().Latest->Version, "2.1.6");
}

// ---- installing ----------------------------------------------------------------------------------

TEST(AutoUpdate, InstallsOnlyOnceThisPCNeitherControlsNorIsControlled) {
  Rig r;
  ASSERT_TRUE(r.server.ok());
  // Kept for comparison: the installed file must equal it byte for byte.
  const std::string fresh = programBytes(300000, 'z');
  r.release("2.1.6", fresh);
  // The install ends by asking the engine to quit. Without the tray loop nothing would take that
  // request.
  r.runTray();
  {
    base::MutexLock lk(r.app->mu);
    // Focus on another PC means this one is controlling it, the first of the two reasons to wait.
    r.app->control.focus = "PC-B";
  }
  // Fetched on this thread, so the Updater exists before the Task starts.
  Updater& up = r.up();
  Task check(*r.app, [&] { up.checkUpdate(false); });

  // The sleep shows that the first idle test found the PC busy. Its deadline, 30 s on a clock
  // starting at 0, is the retry interval.
  auto first = r.clock->waitSleeper();
  EXPECT_EQ(first, 30s);
  EXPECT_TRUE(r.server.requestsTo("/files/Tarnlink.exe").empty());
  {
    // Both members change under one hold of the lock, so no idle test can fall between them and
    // find the PC free.
    base::MutexLock lk(r.app->mu);
    r.app->control.focus.clear();
    r.app->remote.controlledBy = "PC-C";  // home again, but driven by another PC now
  }
  r.clock->advance(30s);
  // Passing `first` skips the sleeper that is just ending. The new deadline is 30 s + 30 s, so the
  // second test found the PC busy too, this time because it is controlled.
  EXPECT_EQ(r.clock->waitSleeper(first), 60s);
  EXPECT_TRUE(r.server.requestsTo("/files/Tarnlink.exe").empty());
  EXPECT_EQ(testkit::readFile(r.program), kOld);
  {
    base::MutexLock lk(r.app->mu);
    r.app->remote.controlledBy.clear();
  }
  // Moves the clock to 60 s. The third idle test finds neither reason left and the install goes
  // ahead on the Task.
  r.clock->advance(30s);
  check.join();

  EXPECT_EQ(testkit::readFile(r.program), fresh);
  // The old program is renamed, not deleted: a failed restart can bring it back, and
  // `cleanupOldBinary` removes it later.
  EXPECT_EQ(testkit::readFile(r.program.string() + ".old"), kOld);
  EXPECT_FALSE(fs::exists(r.program.string() + ".new"));
  auto l = r.launched();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].program, r.program.string());
  EXPECT_EQ(l[0].args, (std::vector<std::string>{"--updated", "--background"}));
  EXPECT_FALSE(l[0].hidden);
  UpdateState s = r.upd();
  EXPECT_FALSE(s.Installing);
  EXPECT_EQ(s.Progress, 100);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(countLog("Updated to 2.1.6, restarting"), 1u);
  // Returns once `wmQuit` has been handled.
  r.loop.join();  // the engine was asked to quit: the new version runs already
  EXPECT_TRUE(r.quitPosted);
  EXPECT_EQ(r.server.requestsTo("/files/Tarnlink.exe")[0]["headers"]["User-Agent"], "Tarnlink/2.1.5");
}

TEST(AutoUpdate, GivesUpSilentlyAfterOneHundredAndTwentyBusyTests) {
  // A PC that stays busy must not keep the check waiting for ever. The release remains available,
  // and giving up is neither announced nor reported as an error.
  Rig r;
  ASSERT_TRUE(r.server.ok());
  r.release("2.1.6", programBytes(1000, 'b'));
  {
    base::MutexLock lk(r.app->mu);
    r.app->remote.controlledBy = "PC-B";
  }
  Updater& up = r.up();
  Task check(*r.app, [&] { up.checkUpdate(false); });
  std::chrono::milliseconds last{-1};
  // Runs up to `kIdleTries` - 1 because there is one sleep between two tests: 120 tests have 119
  // sleeps.
  for (int i = 1; i < kIdleTries; ++i) {
    last = r.clock->waitSleeper(last);
    // The deadlines grow by one interval each round: 30 s, 60 s, and so on up to 119 * 30 s = 3570
    // s. An ASSERT, since after a missing sleep each further round would wait 30 real seconds.
    ASSERT_EQ(last, i * std::chrono::milliseconds(kIdleRetry)) << i;
    r.clock->advance(kIdleRetry);
  }
  check.join();  // the 120th busy test ends the wait without sleeping again
  EXPECT_TRUE(r.server.requestsTo("/files/Tarnlink.exe").empty());
  EXPECT_TRUE(r.notesSoFar().empty());
  EXPECT_EQ(testkit::readFile(r.program), kOld);
  EXPECT_TRUE(r.upd().Available);
}

// In each case the manifest is good and the download of the file fails. Nothing may be swapped
// before the whole file has arrived with the right size and digest, and the partial file must be
// gone afterwards.
TEST(Install, ABrokenDownloadLeavesTheRunningFileAndNothingBeside) {
  struct Case {
    const char* name;
    json mode;  // of /files/Tarnlink.exe
    std::string error;
  };
  std::vector<Case> cases = {
      {"one byte more than the size", {{"mode", "extra"}}, "download is larger than the manifest says"},
      {"wrong digest", {{"mode", "tamper"}}, "downloaded file failed its integrity check — not installed"},
      {"cut short", {{"mode", "cut"}, {"bytes", 70000}}, "download interrupted: *"},
      {"404", {{"mode", "status"}, {"status", 404}}, "download returned 404 Not Found"},
      {"500", {{"mode", "status"}, {"status", 500}}, "download returned 500 Internal Server Error"},
      {"reason phrase with control bytes", {{"mode", "status"}, {"status", 502}, {"reason", "Gone\x1b[2J\u009b"}},
       "download returned 502 Gone\\x1b[2J\\x9b"},
      {"stalled", {{"mode", "stall"}, {"bytes", 1000}}, "download interrupted: http request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.server.ok());
    // Set before the first `up()`. It lets the stalled case end after about a second.
    r.env.stallTimeout = 1s;
    r.release("2.1.6", programBytes(200000, 'x'));
    // The fault is set up after this check, which announces the release but does not download it.
    r.up().checkUpdate(true);
    r.server.mode("/files/Tarnlink.exe", c.mode);
    Error e = r.up().installUpdate();
    // Sent before the first ASSERT, so that a case that fails has done it too.
    r.server.control("release");
    ASSERT_TRUE(e.failed());
    if (c.error.ends_with("*"))
      EXPECT_TRUE(e.text().starts_with(c.error.substr(0, c.error.size() - 1))) << e.text();
    else
      EXPECT_EQ(e.text(), c.error);
    // The caller and the dashboard state get the same text.
    EXPECT_EQ(r.upd().Error, e.text());
    EXPECT_FALSE(r.upd().Installing);
    EXPECT_EQ(testkit::readFile(r.program), kOld);
    // Neither a ".new" nor an ".old" is left over.
    EXPECT_EQ(r.besideProgram(), std::vector<std::string>{"Tarnlink.exe"});
    EXPECT_TRUE(r.launched().empty());
    EXPECT_EQ(countLog("Update failed: " + e.text()), 1u);
  }
}

// Variations that must not stop an install: a redirected download, a manifest without a size, and
// a digest written in capital letters.
TEST(Install, DownloadsThatSucceed) {
  struct Case {
    const char* name;
    json publish;  // extra members of the publish call
    json mode;
    int progress;
  };
  // With size 0 in the manifest there is no total to work out a percentage from, so the progress
  // stays at 0 even though the install succeeds.
  std::vector<Case> cases = {
      {"plain", json::object(), {{"mode", "normal"}}, 100},
      {"through a redirect", json::object(), {{"mode", "redirect"}, {"to", "/files/Tarnlink.exe"}}, 100},
      {"size not stated", {{"raw", true}, {"size", 0}}, {{"mode", "normal"}}, 0},
      {"digest in upper case", {{"raw", true}, {"upper", true}}, {{"mode", "normal"}}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.server.ok());
    const std::string fresh = programBytes(700001, 'f');
    json more = c.publish;
    // In the redirect case the signed address itself is the one that redirects. Each case must
    // have a "mode" member: `c` is const, and nlohmann's const `operator[]` requires the key to
    // exist.
    if (c.mode["mode"] == "redirect") more["url"] = r.server.url("/files/elsewhere");
    r.release("2.1.6", fresh, more);
    r.server.mode(c.mode["mode"] == "redirect" ? "/files/elsewhere" : "/files/Tarnlink.exe", c.mode);
    // The new file must be able to run as the old one did.
    fs::permissions(r.program, fs::perms(0750));
    r.up().checkUpdate(true);
    ASSERT_TRUE(r.upd().Available) << r.upd().Error;
    Error e = r.up().installUpdate();
    EXPECT_TRUE(e.ok()) << e.text();
    EXPECT_EQ(testkit::readFile(r.program), fresh);
    // The swap puts a newly created file in place, so the mode has to be carried over from the old
    // program: 0750 must come out as 0750. Without the execute bit the restart would fail.
    EXPECT_EQ(fs::status(r.program).permissions(), fs::perms(0750));
    EXPECT_EQ(access(r.program.c_str(), X_OK), 0);
    EXPECT_EQ(testkit::readFile(r.program.string() + ".old"), kOld);
    EXPECT_EQ(r.upd().Progress, c.progress);
    EXPECT_EQ(r.launched().size(), 1u);
  }
}

// A refused install differs from a failed one: it returns its reason to the caller but writes no
// log line and leaves the error in the state alone.
TEST(Install, RefusalsChangeNothing) {
  Rig r;
  ASSERT_TRUE(r.server.ok());
  {
    base::MutexLock lk(r.app->mu);
    // Planted by hand, so that a refusal that overwrote or cleared the error would be noticed.
    r.app->upd.Error = "earlier error";
  }
  EXPECT_EQ(r.up().installUpdate().text(), "no update available");
  EXPECT_EQ(r.upd().Error, "earlier error");
  r.release("2.1.5", kOld);
  r.up().checkUpdate(false);  // the same version: nothing to install
  EXPECT_EQ(r.up().installUpdate().text(), "no update available");
  r.release("2.1.6", programBytes(10, 'i'));
  r.up().checkUpdate(true);
  {
    base::MutexLock lk(r.app->mu);
    // Set by hand to look like an install in progress, which makes the refusal testable without
    // timing.
    r.app->upd.Installing = true;
    r.app->upd.Error = "earlier error";
  }
  EXPECT_EQ(r.up().installUpdate().text(), "already installing");
  EXPECT_EQ(r.upd().Error, "earlier error");
  // A successful check would have cleared the planted error, so finding it unchanged below shows
  // that no check took place.
  r.up().checkUpdate(true);  // no check while installing
  EXPECT_EQ(r.upd().Error, "earlier error");
  EXPECT_EQ(countLog("Update failed"), 0u);
  EXPECT_TRUE(r.server.requestsTo("/files/Tarnlink.exe").empty());
}

// Follows the last step of an install, after the file has been swapped. If the restart cannot be
// started, the file and the version values must go back together, or the registry would name a
// version that is not running.
TEST(Install, RestartAndItsRollBack) {
  struct Case {
    const char* name;
    bool service, installed;
    bool launchFails;
    std::string error;
    // The default lets most cases leave it out. The last case sets it to false, to tell restoring
    // a value from removing one that was not there.
    bool recorded = true;  // the installation wrote the version values (2.1.5) before
  };
  std::vector<Case> cases = {
      {"per-user", false, false, false, ""},
      {"per-user installed", false, true, false, ""},
      {"per-user, new process fails", false, false, true, "couldn't start the new version: no such program"},
      {"per-user installed, new process fails", false, true, true, "couldn't start the new version: no such program"},
      {"service", true, false, false, ""},
      {"service, restart fails", true, false, true, "couldn't restart the service: no such program"},
      {"service, restart fails, no values before", true, false, true, "couldn't restart the service: no such program",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.server.ok());
    r.env.serviceMode = c.service;
    r.installed = c.installed;
    if (c.launchFails) r.launchError = Error("no such program");
    // The version values as the installation wrote them.
    const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnlink";
    if (c.recorded) sys::regWriteHKLM(*r.registry, uninstall, "DisplayVersion", "2.1.5");
    if (c.recorded) sys::regWriteHKLM(*r.registry, "Software\\Tarnlink", "Version", "2.1.5");
    // The per-user value lives under the current user, apart from the machine-wide ones written
    // above. The checks below read both places.
    if (c.installed) (void)sys::regSetString(*sys::regOpen(*r.registry, uninstall), "DisplayVersion", "2.1.5");
    const std::string fresh = programBytes(4096, 's');
    r.release("2.1.6", fresh);
    r.runTray();
    r.up().checkUpdate(true);
    Error e = r.up().installUpdate();
    EXPECT_EQ(e.text(), c.error);
    auto l = r.launched();
    ASSERT_EQ(l.size(), 1u);
    // A restart that failed leaves every version value as it was: the old program runs on.
    const std::string before = c.recorded ? "2.1.5" : "";
    // The version expected wherever this kind of installation keeps its own values: the new one
    // after a good restart, otherwise what stood there before. For the last case that is the empty
    // string.
    const std::string now = c.launchFails ? before : "2.1.6";
    auto hklm = [&](std::string_view key, std::string_view name) {
      return sys::regReadString(*r.registry, sys::RegRoot::LocalMachine, key, name);
    };
    const std::string perUser = sys::regReadString(*r.registry, sys::RegRoot::CurrentUser, uninstall, "DisplayVersion");
    if (c.service) {
      EXPECT_EQ(l[0].program, "cmd.exe");
      // The stop ends this very process, so the restart is handed to a separate command. In cmd,
      // "&" runs the second command whatever the first returned, so a failed stop does not keep
      // the start from being tried.
      EXPECT_EQ(l[0].args, (std::vector<std::string>{"/C", "net stop Tarnlink & net start Tarnlink"}));
      EXPECT_TRUE(l[0].hidden);
      EXPECT_EQ(hklm(uninstall, "DisplayVersion"), now);
      EXPECT_EQ(hklm("Software\\Tarnlink", "Version"), now);
      // Values that were not there before are gone again, not left empty.
      if (c.launchFails && !c.recorded) {
        // `regReadString` gives an empty string here for a missing value, which would not tell it
        // from one left empty. `getValue` shows that the value itself is gone.
        EXPECT_FALSE(r.registry->getValue(sys::RegRoot::LocalMachine, uninstall, "DisplayVersion"));
        EXPECT_FALSE(r.registry->getValue(sys::RegRoot::LocalMachine, "Software\\Tarnlink", "Version"));
      }
      EXPECT_EQ(perUser, "");
    } else {
      EXPECT_EQ(l[0].program, r.program.string());
      EXPECT_EQ(perUser, c.installed ? now : "");
      // A per-user engine leaves the machine-wide values alone, whether its restart worked or not.
      EXPECT_EQ(hklm(uninstall, "DisplayVersion"), before);
    }
    if (c.launchFails) {
      // The program that could not start is not kept beside the old one.
      EXPECT_EQ(testkit::readFile(r.program), kOld);
      // The roll-back moves the old file back under its own name, so no ".old" remains either.
      EXPECT_EQ(r.besideProgram(), std::vector<std::string>{"Tarnlink.exe"});
      EXPECT_EQ(r.upd().Error, c.error);
    } else {
      EXPECT_EQ(testkit::readFile(r.program), fresh);
      EXPECT_EQ(testkit::readFile(r.program.string() + ".old"), kOld);
    }
    // Only a per-user engine that started its successor quits; an agent is ended by the service.
    bool quits = !c.service && !c.launchFails;
    // Waits for the quit request to be handled, so the check below cannot come too early. In the
    // other cases the loop is still running here and `~Rig` ends it.
    if (quits) r.loop.join();
    EXPECT_EQ(r.quitPosted.load(), quits);
  }
}

TEST(Install, ProblemsNextToTheProgramFile) {
  {
    SCOPED_TRACE("the .new name is taken by a folder");
    Rig r;
    ASSERT_TRUE(r.server.ok());
    // A folder of that name keeps the download file from being created there. The folder is not
    // the install's own work, so it must still exist afterwards.
    fs::create_directories(r.program.string() + ".new");
    r.release("2.1.6", programBytes(1000, 'p'));
    r.up().checkUpdate(true);
    Error e = r.up().installUpdate();
    EXPECT_TRUE(e.text().starts_with("can't write next to " + r.program.string() + " (is it in a protected folder?): "))
        << e.text();
    EXPECT_EQ(testkit::readFile(r.program), kOld);
    EXPECT_TRUE(fs::is_directory(r.program.string() + ".new"));
    EXPECT_TRUE(r.launched().empty());
  }
  {
    SCOPED_TRACE("a left-over .old that cannot be deleted");
    Rig r;
    ASSERT_TRUE(r.server.ok());
    // The old program can then not take the name ".old". The install must go on under another name
    // and not fail because of a leftover.
    testkit::writeFile(r.program.string() + ".old/inside", "held");  // a folder with content: not deletable as a file
    const std::string fresh = programBytes(1000, 'o');
    r.release("2.1.6", fresh);
    r.up().checkUpdate(true);
    EXPECT_TRUE(r.up().installUpdate().ok());
    EXPECT_EQ(testkit::readFile(r.program), fresh);
    std::vector<std::string> names = r.besideProgram();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "Tarnlink.exe");
    EXPECT_EQ(names[1], "Tarnlink.exe.old");
    // The fallback name is "Tarnlink.exe.old-", 17 characters, followed by 8 hexadecimal digits,
    // 25 in all. The search below therefore starts at index 17.
    ASSERT_EQ(names[2].size(), std::string("Tarnlink.exe.old-").size() + 8) << names[2];
    EXPECT_TRUE(names[2].starts_with("Tarnlink.exe.old-"));
    EXPECT_EQ(names[2].find_first_not_of("0123456789abcdef", 17), std::string::npos) << names[2];
    EXPECT_EQ(testkit::readFile(r.program.parent_path() / names[2]), kOld);
  }
}

// ---- hostile release servers and the engine's end -----------------------------------------------

// A server that drips a byte now and then cannot keep an installation going past its deadline,
// and a user's check meanwhile says why it does not run.
TEST(Install, ADrippingDownloadEndsAtItsDeadlineAndAUsersCheckSaysWhyItWaits) {
  Rig r;
  ASSERT_TRUE(r.server.ok());
  r.env.downloadMinTime = 1500ms;
  // For 200,000 bytes the share from the size is 200000 / 2^30, about 0.0002, so the 1500 ms above
  // set the deadline.
  r.env.downloadMinRate = int64_t{1} << 30;  // the size takes no time: the shortest time decides
  r.release("2.1.6", programBytes(200000, 'd'));
  r.up().checkUpdate(true);
  ASSERT_TRUE(r.upd().Available);
  r.notes.clear();
  // Bytes keep coming, so the limit for a silent connection does not apply. The overall deadline
  // has to end this download.
  r.server.mode("/files/Tarnlink.exe", {{"mode", "drip"}, {"interval", 0.1}});
  // Declared before the Task that writes to it, and read after the join, so it needs no lock.
  Error e;
  Task install(*r.app, [&] { e = r.up().installUpdate(); });
  // Once the server has seen the download request the install is under way, and the check below is
  // sure to meet it.
  ASSERT_TRUE(r.server.waitLog([](const json& l) {
    for (auto& q : l["requests"])
      if (q["path"] == "/files/Tarnlink.exe") return true;
    return false;
  }));
  r.up().checkUpdate(true);
  EXPECT_EQ(r.notesSoFar(),
            (std::vector<std::pair<std::string, std::string>>{{"Tarnlink", "Not checking now: an update is being installed."}}));
  auto start = std::chrono::steady_clock::now();
  install.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Printed for information. The time is not asserted, since it starts at the user's check and not
  // at the download.
  std::printf("dripping download ended %lld ms after the user's check (deadline 1500 ms)\n", (long long)took.count());
  EXPECT_EQ(e.text(), "download interrupted: http request timed out");
  EXPECT_FALSE(r.upd().Installing);
  EXPECT_EQ(r.besideProgram(), std::vector<std::string>{"Tarnlink.exe"});
  r.server.control("release");
  r.server.mode("/files/Tarnlink.exe", {{"mode", "normal"}});
  r.notes.clear();
  r.up().checkUpdate(true);  // checks run again
  ASSERT_EQ(r.notesSoFar().size(), 1u);
  EXPECT_EQ(r.notesSoFar()[0].first, "Update available");
}

// A raised quit ends every wait of the update work at once, whatever the server does: the request
// is cancelled, a partial download removed, and nothing is announced.
TEST(Quit, EndsEveryRequestOfTheUpdateWorkAtOnce) {
  // `run` starts the work and `path` names the request it must be stuck in before quit is raised.
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    const char* path;  // the request that hangs
    std::function<void(Updater&)> run;
  };
  auto install = [](Updater& u) { (void)u.installUpdate(); };
  std::vector<Case> cases = {
      {"manifest never answered", [](Rig& r) { r.server.mode("/tarnlink/latest.json", {{"mode", "hang"}}); },
       "/tarnlink/latest.json", [](Updater& u) { u.checkUpdate(true); }},
      {"download dripping", [](Rig& r) { r.server.mode("/files/Tarnlink.exe", {{"mode", "drip"}, {"interval", 0.9}}); },
       "/files/Tarnlink.exe", install},
      {"download gone silent", [](Rig& r) { r.server.mode("/files/Tarnlink.exe", {{"mode", "stall"}, {"bytes", 70000}}); },
       "/files/Tarnlink.exe", install},
      {"download head never sent", [](Rig& r) { r.server.mode("/files/Tarnlink.exe", {{"mode", "hang"}}); },
       "/files/Tarnlink.exe", install},
      {"check-in never answered", [](Rig& r) { r.server.control("checkin", {{"status", 200}, {"hold", true}}); },
       "/tarnlink/api/checkin", [](Updater& u) { u.sendCheckin(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.server.ok());
    r.release("2.1.6", programBytes(200000, 'h'));
    r.up().checkUpdate(true);  // a user's check: it never installs by itself
    ASSERT_TRUE(r.upd().Available);
    r.notes.clear();
    // The good check has already asked for latest.json, and the wait below is for the request that
    // hangs. The case's setup comes after the reset, so the reset cannot undo it.
    r.server.control("reset");
    c.setup(r);
    Updater& up = r.up();
    Task work(*r.app, [&] { c.run(up); });
    const std::string path = c.path;
    ASSERT_TRUE(r.server.waitLog([&](const json& l) {
      for (auto& q : l["requests"])
        if (q["path"] == path) return true;
      return false;
    }));
    // Comparing with a std::string compares the text and not two pointers. The case without a
    // response head is left out because no partial file is waited for there.
    if (path == "/files/Tarnlink.exe" && c.name != std::string("download head never sent")) {
      // Quit while the partial file is there.
      testkit::waitUntil([&] { return fs::exists(r.program.string() + ".new"); }, 5s);
      ASSERT_TRUE(fs::exists(r.program.string() + ".new"));
    }
    // The server has logged the request, but the client may not be waiting for the answer yet.
    std::this_thread::sleep_for(200ms);  // the client waits on the server now
    auto start = std::chrono::steady_clock::now();
    r.app->raiseQuit();
    work.join();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s: the work ended %lld ms after quit\n", c.name, (long long)took.count());
    EXPECT_LT(took, 5s);  // a generous ceiling; without the cancel each of these waits 10 s to for ever
    UpdateState s = r.upd();
    EXPECT_FALSE(s.Installing);
    EXPECT_FALSE(s.Checking);
    EXPECT_EQ(testkit::readFile(r.program), kOld);
    EXPECT_EQ(r.besideProgram(), std::vector<std::string>{"Tarnlink.exe"});
    EXPECT_TRUE(r.notesSoFar().empty());
    EXPECT_TRUE(r.launched().empty());
    r.server.control("release");
  }
}

// ---- the old program file -----------------------------------------------------------------------

// Real file operations, except that the first `failures` deletions of ".old" names fail.
class StubbornFiles : public hl::HeadlessFiles {
 public:
  // `failures` is a budget over all ".old" names together, not per file.
  explicit StubbornFiles(int failures) : failures_(failures) {}
  Error removeFile(const std::string& path) override {
    // Looks for ".old" anywhere in the path, so the temporary folder's own name must not contain
    // it.
    if (path.find(".old") != std::string::npos && failures_ > 0) {
      --failures_;
      return Error("file is in use");
    }
    return HeadlessFiles::removeFile(path);
  }

 private:
  // Atomic because the clean-up job calls `removeFile` from its own thread.
  std::atomic<int> failures_;
};

// The clean-up must match ".old" and ".old-" names of this program and nothing that merely looks
// similar, such as another program's ".old" or a name that stops at ".ol".
TEST(CleanupOldBinary, DeletesEveryOldNameAndRetriesFiveSecondsLater) {
  testkit::TempDir dir("tl-cleanup");
  fs::path prog = dir.path() / "Tarnlink.exe";
  for (const char* name : {"Tarnlink.exe", "Tarnlink.exe.old", "Tarnlink.exe.old-1a2b3c4d", "Tarnlink.exe.new",
                           "Other.exe.old", "Tarnlink.exe.ol"})
    testkit::writeFile(dir.path() / name, name);
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Kept in sorted order, as `names()` returns it: ".new" comes before ".ol".
  const std::vector<std::string> kept = {"Other.exe.old", "Tarnlink.exe", "Tarnlink.exe.new", "Tarnlink.exe.ol"};

  StubbornFiles files(1);  // one file is still in use at the first pass
  auto clock = std::make_shared<FakeClock>();
  auto job = cleanupOldBinary(files, prog.string(), clock);
  // The job sleeps after its first pass, so the folder can be looked at now without a race. One
  // failed deletion leaves 4 + 1 = 5 names.
  EXPECT_EQ(clock->waitSleeper(), 5s);
  EXPECT_EQ(names().size(), kept.size() + 1);  // the one still in use
  clock->advance(5s);
  job->join();
  EXPECT_EQ(names(), kept);

  hl::HeadlessFiles plain;
  // Even without a path a job is returned, so the caller can join it in either case.
  auto none = cleanupOldBinary(plain, "", clock);  // no known path: nothing to do
  none->join();
  EXPECT_EQ(names(), kept);
}

TEST(CleanupOldBinary, StopsWhenTheEngineEnds) {
  testkit::TempDir dir("tl-cleanup");
  testkit::writeFile(dir.path() / "Tarnlink.exe.old", "x");
  // More failures than this test will have passes, so the file stays undeletable throughout.
  StubbornFiles files(1000);
  auto clock = std::make_shared<FakeClock>();
  auto job = cleanupOldBinary(files, (dir.path() / "Tarnlink.exe").string(), clock);
  EXPECT_EQ(clock->waitSleeper(), 5s);
  // The clock is not advanced, so this returns because the stop ended the sleep and not because
  // the five seconds went by.
  job.reset();  // joins: the wait ends with the stop
  EXPECT_TRUE(fs::exists(dir.path() / "Tarnlink.exe.old"));
}

// ---- integrity -----------------------------------------------------------------------------------

TEST(Integrity, StatesFromTheSignedFingerprint) {
  EXPECT_EQ(IntegrityState{}.Status, "");  // before any check: all members empty
  struct Case {
    const char* name;
    const char* version;
    json more;
    bool changeProgram;  // one byte of the running file differs from the release
    bool missingProgram;
    const char* status;
  };
  // A fingerprint counts for the running version alone, matched as text: "v2.1.5" is not "2.1.5"
  // and gives "unknown", not "modified". A newer release says nothing about the copy that runs
  // now.
  std::vector<Case> cases = {
      {"matching", "2.1.5", json::object(), false, false, "verified"},
      {"matching, digest in upper case", "2.1.5", {{"raw", true}, {"upper", true}}, false, false, "verified"},
      {"only a newer release", "2.1.6", json::object(), false, false, "unknown"},
      {"v2.1.5", "v2.1.5", json::object(), false, false, "unknown"},
      {"one byte changed", "2.1.5", json::object(), true, false, "modified"},
      {"unreadable", "2.1.5", json::object(), false, true, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.server.ok());
    const std::string running = programBytes(150000, 'm');
    // The release holds the bytes of `running` in each case. Even if the loop's check installs a
    // newer version, the program file keeps the same content and digest.
    r.release(c.version, running, c.more);
    std::string onDisk = running;
    // Flips the lowest bit of one byte. The length of 150,000 stays the same, so only the digest
    // can give the change away.
    if (c.changeProgram) onDisk[70000] ^= 1;
    testkit::writeFile(r.program, onDisk);
    if (c.missingProgram) r.env.programPath = (r.dir.path() / "gone.exe").string();
    // Two checks tell messages that appear once per run from those repeated at each check.
    for (int check = 0; check < 2; ++check) {
      r.up().checkUpdate(false);
      IntegrityState s = r.integrity();
      EXPECT_EQ(s.Status, c.status);
      EXPECT_FALSE(s.Checked.empty());
      // The digest of the file on disk is filled in even when there is no fingerprint to compare
      // it with; it is empty when the file could not be read.
      EXPECT_EQ(s.SHA256, c.missingProgram ? "" : update::sha256Hex(onDisk));
    }
    IntegrityState s = r.integrity();
    std::string status = c.status;
    std::vector<TrayEvent> feed = r.events();
    size_t events = feed.size();
    if (status == "verified") {
      EXPECT_EQ(s.Detail, "This copy matches the signed release exactly.");
      EXPECT_EQ(countLog("Integrity check passed: this copy matches the signed release"), 1u);  // once per run
      EXPECT_EQ(events, 0u);
    } else if (status == "modified") {
      EXPECT_EQ(s.Detail,
                "This program file does not match the signed release. It may have been edited or damaged — "
                "reinstall from " + config::productPageURL());
      EXPECT_EQ(countLog("INTEGRITY WARNING: this copy does not match the signed release (got " +
                         update::sha256Hex(onDisk) + ", expected " + update::sha256Hex(running) + ")"),
                2u);  // at every check
      // An ASSERT, because `feed[1]` is read next.
      ASSERT_EQ(events, 2u);
      EXPECT_EQ(feed[1].Title, "Tarnlink integrity warning");
      EXPECT_EQ(feed[1].Text,
                "This copy doesn't match the signed release. Reinstall from the website if you didn't change it "
                "yourself.");
    } else if (c.missingProgram) {
      EXPECT_EQ(s.Detail, "Couldn't read the program file to verify it.");
    } else {
      EXPECT_EQ(s.Detail,
                "A signed fingerprint for version 2.1.5 isn't published yet; this copy verifies once it's on the "
                "latest version.");
      EXPECT_EQ(events, 0u);
    }
  }
}

// Without a fresh signed manifest there is nothing to compare with, so a server outage must not
// change what the user is told about the copy.
TEST(Integrity, AFailedCheckLeavesTheStateAsItWas) {
  Rig r;
  ASSERT_TRUE(r.server.ok());
  r.release("2.1.5", kOld);
  r.up().checkUpdate(false);
  IntegrityState before = r.integrity();
  ASSERT_EQ(before.Status, "verified");
  // Were the integrity check to run after the failed fetch, it would report this content as
  // "modified" and the comparison below would fail.
  testkit::writeFile(r.program, "changed since");
  r.server.mode("/tarnlink/latest.json", {{"mode", "status"}, {"status", 503}});
  r.up().checkUpdate(false);
  EXPECT_EQ(r.upd().Error, "update server returned 503 Service Unavailable");
  IntegrityState after = r.integrity();
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.SHA256, before.SHA256);
  EXPECT_EQ(after.Checked, before.Checked);
}

// ---- the check-in --------------------------------------------------------------------------------

UsageCounters someUsage() { return UsageCounters{3, 2, 5000, 1, 4, 7}; }

// `someUsage` gives the values in the order of the struct: switches 3, files sent 2, bytes sent
// 5000, files received 1, game locks 4, clip syncs 7. They differ, so a mix-up in the report would
// show.
void setUsage(App& app, UsageCounters u) {
  base::MutexLock lk(app.mu);
  app.usage = u;
}
UsageCounters usageOf(App& app) {
  base::MutexLock lk(app.mu);
  return app.usage;
}
// Compares the counters one by one. A counter added to `UsageCounters` has to be added here too,
// or the tests will not notice a wrong value in it.
bool sameUsage(const UsageCounters& a, const UsageCounters& b) {
  return a.Switches == b.Switches && a.FilesSent == b.FilesSent && a.BytesSent == b.BytesSent &&
         a.FilesReceived == b.FilesReceived && a.GameLocks == b.GameLocks && a.ClipSyncs == b.ClipSyncs;
}

TEST(Checkin, TheReportItsAddressAndItsMembersInOrder) {
  Rig r;
  ASSERT_TRUE(r.server.ok());
  setUsage(*r.app, someUsage());
  r.up().sendCheckin();
  auto got = r.server.checkins();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(r.server.requestsTo("/tarnlink/api/checkin").size(), 1u);
  EXPECT_EQ(got[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(got[0]["headers"]["User-Agent"], "Tarnlink/2.1.5");
  // Parsed as `ordered_json` because plain `json` sorts its keys and would hide the order in which
  // they were sent.
  auto body = nlohmann::ordered_json::parse(got[0]["body"].get<std::string>());
  std::vector<std::string> keys, sysKeys, usageKeys;
  for (auto& [k, _] : body.items()) keys.push_back(k);
  for (auto& [k, _] : body["sys"].items()) sysKeys.push_back(k);
  for (auto& [k, _] : body["usage"].items()) usageKeys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "v", "mode", "sys", "machines", "online", "usage", "uptimeMin"}));
  EXPECT_EQ(sysKeys, (std::vector<std::string>{"os", "cpu", "cpuVendor", "cores", "board", "monitors"}));
  EXPECT_EQ(usageKeys,
            (std::vector<std::string>{"switches", "filesSent", "bytesSent", "filesReceived", "gameLocks", "clipSyncs"}));
  EXPECT_EQ(body["id"], "install-id-1");
  EXPECT_EQ(body["v"], "2.1.5");
  EXPECT_EQ(body["mode"], "portable");
  EXPECT_EQ(body["machines"], 3);
  // None of the three machines of the layout is connected in this rig.
  EXPECT_EQ(body["online"], 0);
  EXPECT_EQ(body["sys"]["cpu"], "Intel Core i7-9700K");
  EXPECT_EQ(body["sys"]["monitors"], 2);
  EXPECT_EQ(body["usage"]["switches"], 3);
  EXPECT_EQ(body["usage"]["bytesSent"], 5000);
  EXPECT_EQ(body["usage"]["clipSyncs"], 7);
  EXPECT_GE(body["uptimeMin"].get<int64_t>(), 0);
  EXPECT_TRUE(sameUsage(usageOf(*r.app), UsageCounters{}));  // accepted: all sent counters subtracted

  r.installed = true;
  r.up().sendCheckin();
  // `installed` is still true here, so the third report also shows that service mode takes
  // precedence over it. The reset makes the next `up()` build an Updater from the changed `env`.
  r.env.serviceMode = true;
  r.updater.reset();
  r.up().sendCheckin();
  got = r.server.checkins();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(json::parse(got[1]["body"].get<std::string>())["mode"], "installed");
  EXPECT_EQ(json::parse(got[2]["body"].get<std::string>())["mode"], "service");
}

// Both rules are tested with counters that are not empty, so there would be something to send.
TEST(Checkin, NoRequestWithSharingOffOrWithoutAReleaseServer) {
  struct Case {
    const char* name;
    std::function<void(config::Config&, const ReleaseServer&)> set;
  };
  std::vector<Case> cases = {
      {"sharing off", [](config::Config& c, const ReleaseServer&) { c.ShareStats = false; }},
      {"placeholder", [](config::Config& c, const ReleaseServer& s) {
         // The path leads to the running test server, so a request sent in spite of the
         // placeholder would turn up in its log and fail the test.
         c.UpdateURL = s.url("/YOUR-WEBSITE/tarnlink/latest.json");  // would reach the server but for the rule
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.server.ok());
    setUsage(*r.app, someUsage());
    {
      base::MutexLock lk(r.app->mu);
      c.set(r.app->cfg, r.server);
    }
    r.up().sendCheckin();
    EXPECT_TRUE(r.server.control("log")["requests"].empty());
    EXPECT_TRUE(sameUsage(usageOf(*r.app), someUsage()));
  }
}

// A report that was not accepted must not lose any use. 204 is a success code too, but the
// counters are subtracted for 200 alone.
TEST(Checkin, CountersStayUnlessTheServerAnswers200) {
  for (int status : {204, 500}) {
    SCOPED_TRACE(status);
    Rig r;
    ASSERT_TRUE(r.server.ok());
    r.server.control("checkin", {{"status", status}});
    setUsage(*r.app, someUsage());
    r.up().sendCheckin();
    {
      base::MutexLock lk(r.app->mu);
      // 3 + 2 = 5. The second report carries the full 5, not just the 2 added since the first.
      r.app->usage.Switches += 2;  // more use before the next report
    }
    r.up().sendCheckin();
    auto got = r.server.checkins();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(json::parse(got[0]["body"].get<std::string>())["usage"]["switches"], 3);
    EXPECT_EQ(json::parse(got[1]["body"].get<std::string>())["usage"]["switches"], 5);
    EXPECT_EQ(json::parse(got[1]["body"].get<std::string>())["usage"]["filesSent"], 2);
    EXPECT_EQ(usageOf(*r.app).Switches, 5);
  }
}

// The engine subtracts what it sent and does not set the counters to zero, so use counted between
// sending and the answer is kept for the next report.
TEST(Checkin, ASwitchCountedWhileTheReportIsInFlightStays) {
  Rig r;
  ASSERT_TRUE(r.server.ok());
  r.server.control("checkin", {{"status", 200}, {"hold", true}});
  setUsage(*r.app, someUsage());
  Updater& up = r.up();
  Task send(*r.app, [&] { up.sendCheckin(); });
  // The report has arrived with 3 switches and its answer is held back, which places the next
  // switch exactly between the two.
  ASSERT_TRUE(r.server.waitLog([](const json& l) { return l["checkins"].size() == 1; }));
  {
    base::MutexLock lk(r.app->mu);
    r.app->usage.Switches++;  // as focus switching counts it
  }
  // Must come before the join, since the sender is waiting for this answer.
  r.server.control("release");
  send.join();
  UsageCounters left = usageOf(*r.app);
  // Switches went from 3 to 4 and the 3 that were sent are taken off, which leaves 1. The other
  // counters did not move and end at 0.
  EXPECT_TRUE(sameUsage(left, UsageCounters{1, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tarnlink::engine
