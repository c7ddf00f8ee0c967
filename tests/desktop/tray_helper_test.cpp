// The tray helper against real engines on loopback: the engine's own API in this process (its
// state set directly), and the program itself run as a service agent in a child process, stopped
// and started again like a restarting service.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/version.hpp"
#include "common/tempdir.hpp"
#include "common/wait.hpp"
#include "config/config.hpp"
#include "desktop/tray_helper.hpp"
#include "engine/events.hpp"
#include "http/engine_fixture.hpp"
#include "platform/headless/helpers_headless.hpp"
#include "platform/headless/files_headless.hpp"

// POSIX leaves the declaration of this variable to the program. ChildEngine::start copies it to
// build the child's environment.
extern char** environ;

namespace tarnlink::desktop {
namespace {

using namespace std::chrono_literals;
using platform::headless::HeadlessTrayHost;
using Balloon = HeadlessTrayHost::Balloon;

// ---- texts ----------------------------------------------------------------------------------------

TEST(HelperTexts, TipFollowsTheEngineState) {
  // The statuses list version, machine, focus, controlledBy and gameLock. They fix the precedence:
  // the game lock hides everything else, and a focus beats controlledBy, as the second case sets
  // both B and C and expects B.
  struct Case {
    const char* name;
    EngineStatus status;
    std::string tip;
  } cases[] = {
      {"game lock", {"2.1.5", "A", "B", "", true}, "Tarnlink 2.1.5 \u00B7 game lock on"},
      {"controlling", {"2.1.5", "A", "B", "C", false}, "Tarnlink 2.1.5 \u00B7 controlling B"},
      {"controlled by", {"2.1.5", "A", "", "C", false}, "Tarnlink 2.1.5 \u00B7 controlled by C"},
      {"alone", {"2.1.6", "A", "", "", false}, "Tarnlink 2.1.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(helperTip(c.status), c.tip) << c.name;
}

// The token has to be exactly 32 lowercase hex digits between the quotes, with the spacing as
// written. A definition that does not fit is passed over and the search goes on, so the 31-digit
// one in the second case does not hide the good one after it.
TEST(HelperTexts, PageTokenIsTheScriptsDefinitionOnly) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string page, want;
  } cases[] = {
      {"<script>const TOKEN = \"" + tok + "\";</script>", tok},
      {"const TOKEN = \"" + tok.substr(1) + "\"; const TOKEN = \"" + tok + "\"", tok},  // the first is too short
      {"const TOKEN = \"0123456789ABCDEF0123456789abcdef\"", ""},                        // upper case
      {"const TOKEN = \"" + tok + "0\"", ""},                                              // too long
      {"const TOKEN=\"" + tok + "\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findPageToken(c.page), c.want) << c.page;
}

TEST(HelperTexts, FeedAnswersThatDoNotDecodeAreRefused) {
  // After the first two, which are no JSON object, each entry breaks one thing: boot is missing,
  // or a field has the wrong type. One bad field refuses the whole answer, so the helper does not
  // act on half a feed.
  const char* bad[] = {
      "not json",
      "[1,2]",
      R"({"version":"2.1.5","seq":1})",
      R"({"boot":"aa","seq":"1"})",
      R"({"boot":"aa","seq":1,"gameLock":"yes"})",
      R"({"boot":"aa","seq":1,"events":{"seq":1}})",
      R"({"boot":"aa","seq":1,"events":[{"seq":1,"kind":"open","items":"x"}]})",
  };
  for (const char* b : bad) EXPECT_FALSE(decodeFeed(b)) << b;
  auto ok = decodeFeed(
      R"({"version":"2.1.5","machine":"A","focus":"B","controlledBy":"","gameLock":false,"boot":"0a1b2c3d4e5f",)"
      R"("seq":7,"events":[{"seq":7,"kind":"open","path":"C:\\D","items":["x.txt"]}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, (EngineStatus{"2.1.5", "A", "B", "", false}));
  EXPECT_EQ(ok->boot, "0a1b2c3d4e5f");
  EXPECT_EQ(ok->seq, 7);
  ASSERT_EQ(ok->events.size(), 1u);
  EXPECT_EQ(ok->events[0].items, std::vector<std::string>{"x.txt"});
}

// ---- the helper's world ---------------------------------------------------------------------------

// Every request the helper sent, as "METHOD /path STATUS" (-1 when no answer came).
class HttpLog {
 public:
  // The returned function keeps a pointer to this log, so the log must outlive each helper that
  // was given it.
  std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)> client() {
    return [this](const platform::HttpRequest& r) {
      // Sent before the mutex is taken, so a slow request does not hold up take() or a request
      // from another thread.
      auto res = platform::httpRequest(r);
      std::string path = r.url.substr(r.url.find('/', 7));
      std::lock_guard lk(mu_);
      seen_.push_back(r.method + " " + path + " " + std::to_string(res ? res->status : -1));
      return res;
    };
  }
  // Hands out the list and leaves it empty, so each check sees just the requests made since the
  // previous one.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// What the helper asked of the desktop beside its icon.
struct Calls {
  // Guards the fields filled by the fakes in helperEnv, as menu commands may run on the helper's
  // own tasks while the test thread looks on. Hold it when reading them, but not across a call
  // that ends in one of those fakes, which lock it again.
  std::mutex mu;
  std::vector<platform::Launch> started, ran;
  std::vector<std::string> windows;
  std::vector<std::pair<std::string, std::string>> folders;
  std::vector<std::string> questions;
  int answer = 7;  // No
};

// Requests go to the real engine at the port, while programs, windows, folders and questions are
// only written down. The functions refer to log and calls, so both must outlive the helper.
HelperEnv helperEnv(int port, HttpLog& log, Calls& calls) {
  HelperEnv env;
  env.port = port;
  env.http = log.client();
  env.programForWindows = [] { return std::string("C:\\Program Files\\Tarnlink\\Tarnlink.exe"); };
  env.start = [&calls](const std::string& p, const std::vector<std::string>& a) {
    std::lock_guard lk(calls.mu);
    calls.started.push_back({p, a});
    return Error();
  };
  env.run = [&calls](const std::string& p, const std::vector<std::string>& a) {
    std::lock_guard lk(calls.mu);
    calls.ran.push_back({p, a});
    return sys::RunResult{"", Error(), 0};
  };
  env.openSettingsWindow = [&calls](const std::string& url) {
    std::lock_guard lk(calls.mu);
    calls.windows.push_back(url);
  };
  env.showFolder = [&calls](const std::string& folder, const std::string& item) {
    std::lock_guard lk(calls.mu);
    calls.folders.emplace_back(folder, item);
  };
  // This and exists ask the real disk, which is why the test of the open events creates its files
  // first.
  env.isFolder = [](const std::string& p) { return std::filesystem::is_directory(p); };
  env.exists = [](const std::string& p) { return std::filesystem::exists(p); };
  env.messageBox = [&calls](const std::string& title, const std::string& text, uint32_t flags) {
    std::lock_guard lk(calls.mu);
    calls.questions.push_back(title + "|" + text + "|" + std::to_string(flags));
    return calls.answer;
  };
  return env;
}

engine::TrayEvent balloonEvent(const std::string& title, const std::string& text) {
  engine::TrayEvent ev;
  ev.Kind = "balloon";
  ev.Title = title;
  ev.Text = text;
  return ev;
}

// ---- against the engine's API in this process ---------------------------------------------------

class HelperOnEngine : public http::testing::EngineFixture {
 protected:
  // The base class goes first because the handler is built from its app_ and services(). Both
  // servers then share one engine: port() gives its answers unchanged, and versionedPort() gives
  // them with the version replaced when one is set.
  void SetUp() override {
    EngineFixture::SetUp();
    // The same engine behind a server that can report another version, as a newer engine would.
    auto inner = http::httpHandler(*app_, services());
    versioned_ = std::make_unique<http::testing::LoopbackServer>(
        [this, inner](const http::Request& req, http::Response& res) {
          inner(req, res);
          std::string v = reportedVersion();
          // Only a successful feed answer is rewritten. The page with the token and refusals pass
          // through as they are, and an empty version leaves the engine's own in place.
          if (req.path == "/api/tray" && res.status == 200 && !v.empty()) {
            auto j = nlohmann::ordered_json::parse(res.body);
            j["version"] = v;
            res.body = j.dump();
          }
        },
        serverOptions());
    ASSERT_TRUE(versioned_->ok());
  }
  void TearDown() override {
    // This server's handler calls into app_, so it has to be gone before the base class takes the
    // engine down.
    versioned_.reset();
    EngineFixture::TearDown();
  }

  std::string reportedVersion() {
    // The version is read on the server's side while the test changes it, hence the lock and the
    // returned copy.
    std::lock_guard lk(versionMu_);
    return version_;
  }
  void reportVersion(std::string v) {
    std::lock_guard lk(versionMu_);
    version_ = std::move(v);
  }
  int versionedPort() const { return versioned_->port(); }

  // Helpers made here share host_tray_, log_ and calls_, so a second one in the same test adds to
  // the first one's records. The flag handOver stands for a helper that was itself started by a
  // hand-over.
  std::unique_ptr<TrayHelper> makeHelper(int port, bool handOver = false) {
    HelperEnv env = helperEnv(port, log_, calls_);
    env.handOver = handOver;
    return std::make_unique<TrayHelper>(host_tray_, env);
  }

  HttpLog log_;
  Calls calls_;
  HeadlessTrayHost host_tray_;
  std::mutex versionMu_;
  std::string version_;
  std::unique_ptr<http::testing::LoopbackServer> versioned_;
};

TEST_F(HelperOnEngine, FirstPollShowsNoBalloonLaterPollsEachNewOneOnce) {
  // These two events get the numbers 1 and 2. The first poll has to take note of them without
  // showing them, or each start of the helper would repeat old news.
  engine::pushEvent(*app_, balloonEvent("Old", "before the helper started"));
  engine::pushEvent(*app_, balloonEvent("Older", "also before"));
  auto helper = makeHelper(port());
  ASSERT_TRUE(host_tray_.create(nullptr).ok());

  EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  EXPECT_TRUE(host_tray_.balloons().empty());
  EXPECT_EQ(host_tray_.tip(), "Tarnlink 2.1.5");
  // With no token yet, the helper loads the page to get one and then asks for the feed from 0.
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"GET / 200", "GET /api/tray?since=0 200"}));

  engine::pushEvent(*app_, balloonEvent("Files received from B", "a.txt"));
  engine::pushEvent(*app_, balloonEvent("Game lock on", "The mouse stays on this PC."));
  EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  EXPECT_EQ(host_tray_.balloons(), (std::vector<Balloon>{{"Files received from B", "a.txt"},
                                                         {"Game lock on", "The mouse stays on this PC."}}));
  // The token is kept and the feed is read from the last number on.
  EXPECT_EQ(log_.take(), std::vector<std::string>{"GET /api/tray?since=2 200"});
  // Nothing was pushed since, so the balloons stay at two; the request now says 4, the number of
  // the last event shown.
  EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  EXPECT_EQ(host_tray_.balloons().size(), 2u);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"GET /api/tray?since=4 200"});
}

// A balloon's texts may come from a peer or a release server: shown and printed, they stay on
// one line and hide nothing.
TEST_F(HelperOnEngine, BalloonTextsAreShownAndPrintedEscaped) {
  HeadlessTrayHost echoing(true);  // as the native program's helper: tips and balloons on the terminal
  TrayHelper helper(echoing, helperEnv(port(), log_, calls_));
  ASSERT_TRUE(echoing.create(nullptr).ok());
  EXPECT_EQ(helper.helperPoll(), TrayHelper::Outcome::Go);  // the first poll shows no balloon

  // The text holds a terminal escape, line breaks followed by what looks like a log line of its
  // own, and U+202E, which reverses the direction of the text after it.
  engine::pushEvent(*app_, balloonEvent("Update check failed\r\n",
                                        "Bad\x1b[2J Gateway\r\n2026-12-31 23:59:59  Forged \u202eexe.txt"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(helper.helperPoll(), TrayHelper::Outcome::Go);
  const std::string printed = ::testing::internal::GetCapturedStderr();

  // Here the backslashes are doubled, so the expected text holds the visible characters: a
  // carriage return, one byte before, is now a backslash and an r.
  const std::string title = "Update check failed\\r\\n",
                    text = "Bad\\x1b[2J Gateway\\r\\n2026-12-31 23:59:59  Forged \\u202eexe.txt";
  EXPECT_EQ(echoing.balloons(), (std::vector<Balloon>{{title, text}}));
  // Other output may share the terminal, so just the balloon lines are picked out. Exactly one
  // must match in full; an unescaped line break would cut it short and put the forged part on a
  // line of its own.
  std::vector<std::string> balloonLines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[balloon] ")) balloonLines.push_back(line);
  EXPECT_EQ(balloonLines, std::vector<std::string>{"[balloon] " + title + ": " + text}) << printed;
  EXPECT_EQ(printed.find_first_of("\r\x1b"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("\u202e"), std::string::npos) << printed;
}

TEST_F(HelperOnEngine, TipAndMenuStatusFollowTheEngine) {
  auto helper = makeHelper(port());
  ASSERT_TRUE(host_tray_.create(nullptr).ok());
  struct Case {
    const char* name;
    std::string focus, controlledBy;
    bool gameLock;
    std::string tip, line;
  } cases[] = {
      {"alone", "", "", false, "Tarnlink 2.1.5", "Mouse is on this PC"},
      {"controlling", "BETA", "", false, "Tarnlink 2.1.5 \u00B7 controlling BETA", "Controlling BETA"},
      {"game lock", "BETA", "", true, "Tarnlink 2.1.5 \u00B7 game lock on", "Game lock is on"},
      {"controlled by", "", "GAMMA", false, "Tarnlink 2.1.5 \u00B7 controlled by GAMMA", "Controlled by GAMMA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The engine's server may read this state at the same time, so it is written under the
      // engine's mutex. The block ends before the poll, as a feed request answered while the test
      // holds the mutex could not get at the state.
      base::MutexLock lk(app_->mu);
      app_->control.focus = c.focus;
      app_->remote.controlledBy = c.controlledBy;
      app_->control.gameLock = c.gameLock;
    }
    EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
    EXPECT_EQ(host_tray_.tip(), c.tip);
    // The snapshot is what the last poll stored. The menu's line is made from it, so opening the
    // menu needs no request to the engine.
    auto snap = helper->snapshot();
    EXPECT_TRUE(snap.reachable);
    EXPECT_EQ(snap.status.machine, kSelf);
    EXPECT_EQ(platform::trayStatusLine(helperMenuState(snap.status, snap.reachable)), c.line);
  }
}

TEST_F(HelperOnEngine, EngineGoneShowsNotRunningOnceAndKeepsPolling) {
  auto helper = makeHelper(port());
  ASSERT_TRUE(host_tray_.create(nullptr).ok());
  EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  ASSERT_TRUE(helper->snapshot().reachable);
  // From here on nothing listens on the port, and each request is logged with -1.
  server_.reset();
  log_.take();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  auto tips = host_tray_.tips();
  EXPECT_EQ(tips.back(), kNotRunningTip);
  // The host keeps all tips it was given. Four failed polls but one such tip means the helper sets
  // it on the change to unreachable and not again at each poll.
  EXPECT_EQ(std::count(tips.begin(), tips.end(), std::string(kNotRunningTip)), 1);
  EXPECT_FALSE(helper->snapshot().reachable);
  EXPECT_EQ(platform::trayStatusLine(helperMenuState(helper->snapshot().status, false)),
            "Tarnlink service isn't running");
  // Every poll asked again (the token is still held, so only the feed).
  EXPECT_EQ(log_.take(), std::vector<std::string>(4, "GET /api/tray?since=0 -1"));
}

TEST_F(HelperOnEngine, ANewerEngineMakesTheHelperHandOverToTheProgramOfThatVersion) {
  // The helper's own version is 2.1.5, so the very first answer calls for a hand-over: the
  // installed program is started, the icon goes away and the poll reports Ended.
  reportVersion("2.1.6");
  auto helper = makeHelper(versionedPort());
  ASSERT_TRUE(host_tray_.create(nullptr).ok());
  EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Ended);
  EXPECT_FALSE(host_tray_.iconShown());
  std::lock_guard lk(calls_.mu);
  EXPECT_EQ(calls_.started, (std::vector<platform::Launch>{
                                {"C:\\Program Files\\Tarnlink\\Tarnlink.exe", {"--tray", "--wait"}}}));
}

TEST_F(HelperOnEngine, AHelperStartedByAHandOverDoesNotHandOverAgainForTheSameVersion) {
  // The program it was handed to is no newer (an update left the old file): it stays, polling,
  // instead of restarting itself once a second.
  reportVersion("2.1.6");
  auto helper = makeHelper(versionedPort(), /*handOver=*/true);
  ASSERT_TRUE(host_tray_.create(nullptr).ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  EXPECT_TRUE(host_tray_.iconShown());
  EXPECT_EQ(host_tray_.tip(), "Tarnlink 2.1.6");
  {
    // The lock is dropped at the end of this block because the hand-over below calls the start
    // fake on this same thread, and that fake takes the same mutex.
    std::lock_guard lk(calls_.mu);
    EXPECT_TRUE(calls_.started.empty());
  }
  // A later version is another hand-over, once.
  reportVersion("2.1.7");
  EXPECT_EQ(helper->helperPoll(), TrayHelper::Outcome::Ended);
  std::lock_guard lk(calls_.mu);
  EXPECT_EQ(calls_.started.size(), 1u);
  // An engine of the helper's own version never starts anything.
  reportVersion("");
  // A new helper is needed because the first one has ended. With no version to report, the server
  // passes on the engine's own 2.1.5, and the count of starts stays at 1.
  auto same = makeHelper(versionedPort(), true);
  EXPECT_EQ(same->helperPoll(), TrayHelper::Outcome::Go);
  EXPECT_EQ(calls_.started.size(), 1u);
}

TEST_F(HelperOnEngine, OpenEventsShowOnlyFoldersSelectingASingleItemThatExists) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "a.txt") << "x";
  std::ofstream(dir.path() / "tool.exe") << "x";
  auto helper = makeHelper(port());
  ASSERT_TRUE(host_tray_.create(nullptr).ok());
  // The first poll comes before the pushes, since events that are already there at the first poll
  // are not acted on.
  ASSERT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  auto open = [&](std::string path, std::vector<std::string> items) {
    engine::TrayEvent ev;
    ev.Kind = "open";
    ev.Path = std::move(path);
    ev.Items = std::move(items);
    engine::pushEvent(*app_, ev);
  };
  // The expected calls follow this order: one existing item is selected; a missing one, or two at
  // once, opens the folder with no selection; a path to a file opens nothing; and an item given as
  // a full path selects the same file as its bare name.
  open(dir.str(), {"a.txt"});
  open(dir.str(), {"missing.txt"});
  open(dir.str(), {"a.txt", "tool.exe"});
  open((dir.path() / "tool.exe").string(), {});  // a file: never handed to the shell
  open(dir.str(), {(dir.path() / "a.txt").string()});
  engine::TrayEvent other;
  // A kind the helper does not know is passed over, without a balloon and without upsetting the
  // other events. Six events therefore give four folder calls.
  other.Kind = "sound";
  engine::pushEvent(*app_, other);
  ASSERT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  std::lock_guard lk(calls_.mu);
  const std::string a = (dir.path() / "a.txt").string();
  EXPECT_EQ(calls_.folders, (std::vector<std::pair<std::string, std::string>>{
                                {dir.str(), a}, {dir.str(), ""}, {dir.str(), ""}, {dir.str(), a}}));
  EXPECT_TRUE(host_tray_.balloons().empty());
}

TEST_F(HelperOnEngine, MenuCommandsReachTheEngine) {
  auto helper = makeHelper(port());
  ASSERT_TRUE(host_tray_.create([&](uint32_t m) { helper->onIconClick(m); }).ok());
  ASSERT_EQ(helper->helperPoll(), TrayHelper::Outcome::Go);
  log_.take();
  // The loop blocks, so it gets a thread of its own while the test clicks from this one. It
  // returns after the command that hides the icon; without that click, join() would wait forever.
  std::thread ui([&] { host_tray_.runLoop(); });

  // Right click, "Game lock": the engine's lock goes on.
  host_tray_.click(517, platform::kMenuGameLock);
  // Left click: the settings window on the dashboard.
  host_tray_.click(514);
  host_tray_.click(517, 0);  // a menu closed without a choice does nothing
  // "Hide this tray icon" ends the loop.
  host_tray_.click(517, platform::kMenuHideIcon);
  ui.join();
  // Commands run as tasks beside the loop and may still be under way when it ends. Only after this
  // wait can the engine's state and the recorded calls be checked.
  helper->joinTasks();
  {
    base::MutexLock lk(app_->mu);
    EXPECT_TRUE(app_->control.gameLock);
  }
  // The three right clicks each opened a menu and the left click none. The first menu still says
  // that the mouse is on this PC, since it was built from the poll made before the lock went on.
  EXPECT_EQ(host_tray_.menus().size(), 3u);
  EXPECT_EQ(host_tray_.menus()[0][0].text, "Mouse is on this PC");
  {
    std::lock_guard lk(calls_.mu);
    EXPECT_EQ(calls_.windows, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port()) + "/"});
  }

  // The other commands, each with the copy of the status the menu was opened with.
  TrayHelper::Snapshot locked = helper->snapshot();
  // The command asks for the opposite of what its snapshot says, not of the engine's present
  // state. The copy has to say on for the next request to turn the lock off.
  locked.status.gameLock = true;
  helper->runCommand(platform::kMenuGameLock, locked);  // the copy says on: ask for off
  helper->runCommand(platform::kMenuCheckUpdates, locked);
  helper->runCommand(platform::kMenuBringBack, locked);
  // With 7 the helper asks but does nothing more. With 6 it goes ahead, so there are two questions
  // and a single sc.exe call.
  calls_.answer = 7;
  helper->runCommand(platform::kMenuQuit, locked);
  calls_.answer = 6;
  helper->runCommand(platform::kMenuQuit, locked);
  {
    base::MutexLock lk(app_->mu);
    EXPECT_FALSE(app_->control.gameLock);
  }
  EXPECT_TRUE(rec_.waitFor([&] { return rec_.updateChecks == std::vector<bool>{true}; }));
  // The first lock request came from the menu click, the second from runCommand. Quitting sends no
  // request at all; it asks Windows to stop the service.
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"POST /api/gamelock 200", "POST /api/gamelock 200",
                                                   "POST /api/update/check 200", "POST /api/release 200"}));
  std::lock_guard lk(calls_.mu);
  ASSERT_EQ(calls_.questions.size(), 2u);
  EXPECT_EQ(calls_.questions[0], "Tarnlink|" + std::string(kQuitQuestion) + "|36");
  EXPECT_EQ(calls_.ran, (std::vector<platform::Launch>{{"sc.exe", {"stop", "Tarnlink"}}}));
}

// ---- against the program itself, restarted --------------------------------------------------------

// The program run as the service's agent on 127.0.0.1 at `port`, settings in `dir`.
class ChildEngine {
 public:
  ChildEngine(int port, std::string dir) : port_(port), dir_(std::move(dir)) {}
  // A failed assertion leaves the test early, and this still ends the child and frees its port.
  ~ChildEngine() { stop(); }

  bool start() {
    // An agent is told the desktop it runs on, as the service host tells it: without it the agent takes
    // the input desktop ("Default") for another one and ends to restart there after its first look.
    std::vector<std::string> args = {TL_PROGRAM, "--agent", "--desktop", "Default", "--listen", "127.0.0.1",
                                     "--data-dir", dir_};
    // posix_spawn wants arrays of pointers ended by a null. The pointers lead into the strings of
    // args, so args must not change from here on; the same goes for env below.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The machine folder (the agents' stop event and input desktop) is this test's own, so no other
    // test's service host can stop or move this agent.
    std::vector<std::string> env;
    // The prefix is 12 characters long with its equals sign. An inherited entry is left out so
    // that the child finds one value for ProgramData, the one added next.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 12) != "ProgramData=") env.emplace_back(*e);
    env.push_back("ProgramData=" + dir_ + "/machine");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/console.txt";
    // Opened for appending, because a second child in the same folder writes to the same file.
    // Standard error is then pointed at it too, so all output stays in order in one place.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, TL_PROGRAM, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    // Up when the ping path answers.
    return testkit::waitUntil(
        [&] {
          platform::HttpRequest req;
          req.url = url("/__tarnlink/ping");
          // Limits a single try to a second, so an engine that accepts but does not answer cannot
          // use up the 30 seconds in one request. If none succeeds in that time, start() returns
          // false.
          req.timeout = 1s;
          auto r = platform::httpRequest(req);
          return r && r->status == 200;
        },
        30s, 50ms);
  }

  void stop() {
    // Makes a second call harmless: after an explicit stop() the pid is -1, and the destructor has
    // nothing left to do.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the process is really gone. The next engine in the test uses the same port, and
    // a child that was not waited for would remain as a zombie.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // A call as the dashboard makes it.
  Result<platform::HttpResponse> dashboardCall(const std::string& method, const std::string& path, const std::string& body) {
    // The token is read from the page once and kept in this object. It belongs to one run of the
    // engine, so a restarted engine gets a new ChildEngine. If the page had none, the field stays
    // empty and the next call loads the page again.
    if (token_.empty()) {
      platform::HttpRequest page;
      page.url = url("/");
      auto r = platform::httpRequest(page);
      if (!r) return r;
      token_ = findPageToken(r->body);
    }
    platform::HttpRequest req;
    req.method = method;
    req.url = url(path);
    req.headers = {{"X-Tarnlink-Token", token_}, {"Content-Type", "application/json"}};
    req.body = body;
    // The result is true as soon as an answer came, whatever its status, so callers that care
    // about the status must look at it, as waitForSeq does.
    return platform::httpRequest(req);
  }

  // Waits until the feed has reached `seq` (the engine notifies on a task of its own).
  bool waitForSeq(int64_t seq) {
    return testkit::waitUntil(
        [&] {
          auto r = dashboardCall("GET", "/api/tray?since=0", "");
          if (!r || r->status != 200) return false;
          auto f = decodeFeed(r->body);
          return f && f->seq >= seq;
        },
        20s, 20ms);
  }

 private:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
  std::string token_;
};

int freeLoopbackPort() {
  // Port 0 lets the system pick a free one. The listener is closed again so that the engine can
  // take the port; 0 is returned when listening failed.
  auto l = net::listen("127.0.0.1", 0);
  if (!l) return 0;
  int port = (*l)->addr().port;
  (*l)->close();
  return port;
}

TEST(HelperOnRestartingEngine, StaleTokenOnceThenTheNewTokenBootAndEventsFromZero) {
  testkit::TempDir dir;
  int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  config::Config cfg = config::defaultConfig();
  // The child reads its port from the saved settings, so the file has to be written before it
  // starts. Both runs use the same folder and so come up on the same port.
  cfg.Port = port;
  platform::headless::HeadlessFiles settingsFiles;
  ASSERT_TRUE(config::saveConfig(settingsFiles, cfg, dir.str() + "/config.json").ok());

  HttpLog log;
  Calls calls;
  HeadlessTrayHost tray;
  // One helper lives through both runs. What it keeps from the first, the token, the boot ID and
  // the last event number, is what the second run has to make it replace.
  TrayHelper helper(tray, helperEnv(port, log, calls));
  ASSERT_TRUE(tray.create(nullptr).ok());

  {
    // The end of this block stops the first engine, which must happen before the second can listen
    // on the port.
    ChildEngine first(port, dir.str());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.dashboardCall("POST", "/api/gamelock", R"({"on":true})"));
    // Without this wait the poll could come before event 1, and the event would then show up as a
    // balloon at the second poll.
    ASSERT_TRUE(first.waitForSeq(1));
    EXPECT_EQ(helper.helperPoll(), TrayHelper::Outcome::Go);
    EXPECT_TRUE(tray.balloons().empty());
    EXPECT_EQ(tray.tip(), "Tarnlink 2.1.5 \u00B7 game lock on");
    ASSERT_TRUE(first.dashboardCall("POST", "/api/gamelock", R"({"on":false})"));
    ASSERT_TRUE(first.waitForSeq(2));
    EXPECT_EQ(helper.helperPoll(), TrayHelper::Outcome::Go);
    EXPECT_EQ(tray.balloons(), (std::vector<Balloon>{{"Game lock off", "The mouse can move between PCs again."}}));
    EXPECT_EQ(tray.tip(), "Tarnlink 2.1.5");
  }

  ChildEngine second(port, dir.str());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.dashboardCall("POST", "/api/gamelock", R"({"on":true})"));
  ASSERT_TRUE(second.waitForSeq(1));
  log.take();
  auto tipsBefore = tray.tips();

  // The old token is refused once; nothing else changes.
  EXPECT_EQ(helper.helperPoll(), TrayHelper::Outcome::Go);
  // The helper still uses the first run's token and its last number, 2. The 403 shows that an
  // engine is there, so it stays reachable and the tip does not change; the old token is dropped.
  EXPECT_EQ(log.take(), std::vector<std::string>{"GET /api/tray?since=2 403"});
  EXPECT_EQ(tray.tips(), tipsBefore);
  EXPECT_EQ(tray.balloons().size(), 1u);
  EXPECT_TRUE(helper.snapshot().reachable);

  // The next poll reads the new token, sees the new run and reads its events from the start.
  EXPECT_EQ(helper.helperPoll(), TrayHelper::Outcome::Go);
  // The feed is asked for twice in this poll. The first answer carries another boot ID, so the
  // number 2 means nothing in this run, whose only event is number 1. Going on from 2 would miss
  // it, hence the second request from 0.
  EXPECT_EQ(log.take(), (std::vector<std::string>{"GET / 200", "GET /api/tray?since=2 200",
                                                  "GET /api/tray?since=0 200"}));
  // Unlike at the helper's own first poll, events found after a restart are shown, as they
  // happened while it was already running.
  EXPECT_EQ(tray.balloons(),
            (std::vector<Balloon>{{"Game lock off", "The mouse can move between PCs again."},
                                  {"Game lock on", "The mouse stays on this PC. Press Ctrl+Alt+G to unlock."}}));
  EXPECT_EQ(tray.tip(), "Tarnlink 2.1.5 \u00B7 game lock on");
  EXPECT_EQ(helper.helperPoll(), TrayHelper::Outcome::Go);
  EXPECT_EQ(log.take(), std::vector<std::string>{"GET /api/tray?since=1 200"});
  EXPECT_EQ(tray.balloons().size(), 2u);

  second.stop();
  // Three failed polls add one tip. The count covers the whole test, so it also shows that the
  // restart in between did not make the helper say that the service was not running.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(helper.helperPoll(), TrayHelper::Outcome::Go);
  auto tips = tray.tips();
  EXPECT_EQ(tips.back(), kNotRunningTip);
  EXPECT_EQ(std::count(tips.begin(), tips.end(), std::string(kNotRunningTip)), 1);
}

}  // namespace
}  // namespace tarnlink::desktop
