// The event feed and "/api/send" with its batching, over real loopback sockets.
#include <gtest/gtest.h>

#include <fstream>

#include "config/process.hpp"
#include "engine/events.hpp"
#include "engine/sendqueue.hpp"
#include "http/engine_fixture.hpp"
#include "platform/headless/headless.hpp"

namespace tarnlink::http::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- feed ------------------------------------------------------------------------------------------

using Feed = EngineFixture;

// pushEvent numbers the events itself from 1 (the Seq passed in is 0), and the feed drops its
// oldest entry once it holds 50. After 51 pushes event 1 is gone: the reply runs from 2 to 51,
// while "seq" still gives the newest number.
TEST_F(Feed, KeepsTheLast50AndAnswersFromSince) {
  for (int i = 1; i <= 51; ++i) engine::pushEvent(*app_, {0, "balloon", "t" + std::to_string(i), "x", "", {}});
  json all = call("GET", "/api/tray?since=0").json();
  EXPECT_EQ(all["seq"], 51);
  ASSERT_EQ(all["events"].size(), 50u);
  EXPECT_EQ(all["events"][0]["seq"], 2);
  EXPECT_EQ(all["events"][0]["title"], "t2");
  EXPECT_EQ(all["events"][49]["seq"], 51);
  EXPECT_EQ(all["boot"], config::bootID());
  EXPECT_EQ(all["machine"], kSelf);
  EXPECT_EQ(all["events"][0].count("path"), 0u);  // empty members are left out

  // The query counts by its leading digits. "12abc" is read as 12 and leaves events 13 to 51,
  // which is 39 of them. "abc", an empty value and a missing one are read as 0 and give the 50
  // events still held. A number too long for an integer gives nothing instead of starting again
  // from the oldest.
  struct Case {
    const char* query;
    size_t count;
    int first;
  } cases[] = {{"?since=12abc", 39, 13}, {"?since=abc", 50, 2}, {"?since=", 50, 2}, {"", 50, 2}, {"?since=50", 1, 51},
               {"?since=99999999999999999999999", 0, 0}};
  for (const auto& c : cases) {
    json r = call("GET", std::string("/api/tray") + c.query).json();
    // An answer without events carries null, not an empty array, so there is no first event to
    // compare. The 0 in "first" of that case is a filler.
    if (c.count == 0) {
      EXPECT_TRUE(r["events"].is_null()) << c.query;
      continue;
    }
    ASSERT_EQ(r["events"].size(), c.count) << c.query;
    EXPECT_EQ(r["events"][0]["seq"], c.first) << c.query;
  }
}

// "since" is exclusive: asking with the newest number gives null. "seq" is sent even then, and is
// 0 before the first push, so a client can take its next "since" from it.
TEST_F(Feed, NoNewEventsIsNull) {
  json r = call("GET", "/api/tray?since=0").json();
  EXPECT_TRUE(r["events"].is_null());
  EXPECT_EQ(r["seq"], 0);
  engine::pushEvent(*app_, {0, "balloon", "a", "", "", {}});
  r = call("GET", "/api/tray?since=1").json();
  EXPECT_TRUE(r["events"].is_null());
  EXPECT_EQ(r["seq"], 1);
}

// Three outcomes are told apart: notify in the per-user App shows a balloon and leaves the feed
// empty, notifyLocked there does both, and an App with the agent role only feeds. The feed is read
// under the App's mu each time.
TEST_F(Feed, NotifyFeedsForTheAgentAndShowsABalloonOtherwise) {
  auto* ui = host_->platform.ui;
  // This handler is what ends runLoop. If it did not call quitLoop on wmQuit, the join at the end
  // of the test would wait for ever.
  ASSERT_TRUE(ui->createTrayWindow(true, [ui](uint32_t msg, uintptr_t, intptr_t) {
    if (msg == platform::wmQuit) ui->quitLoop();
  }).ok());
  {
    base::MutexLock lk(app_->mu);
    app_->trayHwnd = ui->trayWindow();
  }
  std::thread loop([ui] { ui->runLoop(); });
  // Counts what the window has handled, not what was posted, so the number is final only once the
  // loop thread has been joined.
  auto balloons = [&] {
    auto h = static_cast<platform::headless::HeadlessUi*>(ui)->handled();
    return std::count(h.begin(), h.end(), platform::wmBalloon);
  };

  engine::notify(*app_, "Title", "Text");
  {
    base::MutexLock lk(app_->mu);
    EXPECT_TRUE(app_->feed.events.empty());
    EXPECT_EQ(app_->feed.balloon, (std::pair<std::string, std::string>{"Title", "Text"}));
  }
  {
    base::MutexLock lk(app_->mu);
    // notifyLocked is called with mu held, while notify above is called without it.
    engine::notifyLocked(*app_, "Locked", "Both");
    EXPECT_EQ(app_->feed.events.size(), 1u);
    EXPECT_EQ(app_->feed.balloon.first, "Locked");
  }
  // The service's agent, with a tray window of its own all the same: the feed only.
  std::unique_ptr<engine::App> agent = engine::newApp(settings(), host_->platform, dir_.string(), Role::Agent);
  {
    // The agent gets a working window on purpose: if no balloon appears, the cause is its role and
    // not a missing trayHwnd.
    base::MutexLock lk(agent->mu);
    agent->trayHwnd = ui->trayWindow();
  }
  engine::notify(*agent, "Agent", "Feed only");
  {
    base::MutexLock lk(agent->mu);
    engine::notifyLocked(*agent, "Agent locked", "Feed only too");
    ASSERT_EQ(agent->feed.events.size(), 2u);
    EXPECT_EQ(agent->feed.events[0].Title, "Agent");
    EXPECT_EQ(agent->feed.events[1].Title, "Agent locked");
    // Each App numbers its own events. app_ has already numbered one, so a shared count would give
    // 3 here.
    EXPECT_EQ(agent->feed.events[1].Seq, 2);
    EXPECT_EQ(agent->feed.balloon.first, "");
  }
  {
    // The agent's two notices must leave the first App's feed and balloon text as they were.
    base::MutexLock lk(app_->mu);
    EXPECT_EQ(app_->feed.events.size(), 1u);
    EXPECT_EQ(app_->feed.balloon.first, "Locked");
  }
  ui->post(platform::wmQuit);  // handled after the balloons posted before it
  loop.join();
  // The two are "Title" and "Locked"; the agent's notices posted none.
  EXPECT_EQ(balloons(), 2);
}

// Reading stops at the first character that is not a digit, and no digits at all means 0. A sign
// or a space in front is such a character, so "-3" and " 5" both give 0 and not a negative number
// or 5. Leading zeros do not make the number octal.
TEST(ParseSince, LeadingDigits) {
  EXPECT_EQ(engine::parseSince("12abc"), 12);
  EXPECT_EQ(engine::parseSince("007"), 7);
  EXPECT_EQ(engine::parseSince("-3"), 0);
  EXPECT_EQ(engine::parseSince(""), 0);
  EXPECT_EQ(engine::parseSince(" 5"), 0);
}

// ---- send ------------------------------------------------------------------------------------------

class Send : public EngineFixture {
 protected:
  // BRAVO must be in the layout, because "/api/send" answers 404 for a PC it does not find there.
  // SetUp calls this after normalize and before the App is built.
  void configure(config::Config& cfg) override {
    cfg.Layout = {kSelf, "BRAVO"};
  }
  // dump() escapes the backslashes for JSON, so callers pass plain Windows paths.
  RawReply send(const std::string& target, const std::vector<std::string>& paths) {
    return call("POST", "/api/send", json{{"target", target}, {"paths", paths}}.dump());
  }
  size_t sendCount() {
    std::lock_guard lk(rec_.mu);
    return rec_.sends.size();
  }
};

// The five requests are answered at once and the transfer follows later, when no new path has come
// for a while. The batch keeps the order of arrival.
TEST_F(Send, PathsArrivingCloseTogetherMakeOneTransfer) {
  for (int i = 1; i <= 5; ++i) {
    RawReply r = send("BRAVO", {"C:\\Users\\me\\f" + std::to_string(i) + ".txt"});
    ASSERT_EQ(r.body, "{\"ok\":true}\n");
  }
  // By the time this wait returns, the first batch has been handed over, so f6 can no longer join
  // it and has to open a second one.
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.sends.size() == 1; }));
  std::this_thread::sleep_for(1s);  // a sixth path a second after the fifth
  EXPECT_EQ(send("BRAVO", {"C:\\Users\\me\\f6.txt"}).status, 200);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.sends.size() == 2; }));
  // Taken after the last waitFor, which locks the same mutex itself; holding it across that call
  // would deadlock.
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.sends[0].first, "BRAVO");
  EXPECT_EQ(rec_.sends[0].second.size(), 5u);
  EXPECT_EQ(rec_.sends[0].second[0], "C:\\Users\\me\\f1.txt");
  EXPECT_EQ(rec_.sends[0].second[4], "C:\\Users\\me\\f5.txt");
  EXPECT_EQ(rec_.sends[1].second, std::vector<std::string>{"C:\\Users\\me\\f6.txt"});
}

TEST_F(Send, DuplicatesInAnotherCaseGoOnceAndRelativePathsAreDropped) {
  EXPECT_EQ(send("bravo", {"C:\\Data\\Report.DOCX"}).status, 200);  // a lower-case target is found
  // The first path cleans to c:\data\report.docx, equal to the queued one but for case, so the
  // earlier spelling stays. A relative path, a rooted path without a drive and a bare drive are
  // dropped silently: the reply is still ok.
  EXPECT_EQ(send("BRAVO", {"c:/data/./x/../report.docx", "relative\\file.txt", "\\rooted\\only", "D:"}).body,
            "{\"ok\":true}\n");
  EXPECT_EQ(send("BRAVO", {"\\\\server\\share\\dir\\\\a.txt", "\\\\.\\pipe\\x", "\\\\?\\C:\\x"}).status, 200);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.sends.size() == 1; }));
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.sends[0].second, (std::vector<std::string>{"C:\\Data\\Report.DOCX", "\\\\server\\share\\dir\\a.txt"}));
}

TEST_F(Send, RefusalsAndLimits) {
  // A body of the wrong shape is 400, a well-formed one naming no known PC is 404. The empty
  // target falls in the second group because it is still a string. In these raw literals the two
  // backslashes are JSON's escape for one.
  struct Case {
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"not json", 400, "bad request\n"},
      {R"({"target":"BRAVO","paths":[]})", 400, "bad request\n"},
      {R"({"target":"BRAVO"})", 400, "bad request\n"},
      {R"({"target":"BRAVO","paths":"C:\\x"})", 400, "bad request\n"},
      {R"({"target":7,"paths":["C:\\x"]})", 400, "bad request\n"},
      {R"({"target":"ZULU","paths":["C:\\x"]})", 404, "unknown PC\n"},
      {R"({"target":"","paths":["C:\\x"]})", 404, "unknown PC\n"},
  };
  for (const auto& c : cases) {
    RawReply r = call("POST", "/api/send", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // One more than the limit of 10,000. The paths are all the same, so the limit applies to the
  // list as sent, before duplicates are removed.
  std::vector<std::string> many(10001, "C:\\x");
  EXPECT_EQ(send("BRAVO", many).status, 400);
  // 10,000 long paths fit in a request.
  std::vector<std::string> longOnes;
  // The number at the end keeps the paths distinct, or they would collapse into one. At up to 257
  // characters each the body comes to about 2.6 MB, which the body limit for this path must let
  // through.
  for (int i = 0; i < 10000; ++i) longOnes.push_back("C:\\" + std::string(250, 'p') + std::to_string(i));
  RawReply big = send("BRAVO", longOnes);
  EXPECT_EQ(big.status, 200) << big.complete << " " << big.body << " " << big.headers.size();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.sends.size() == 1; }));
  std::lock_guard lk(rec_.mu);
  // An exact count also shows that the refused requests queued nothing: their C:\x would make it
  // 10,001.
  EXPECT_EQ(rec_.sends[0].second.size(), 10000u);
}

TEST_F(Send, EachNewPathPostponesTheFlush) {
  // A queue of its own with a wider window, so the gaps below stay well inside it under load:
  // three paths 1.2 s apart outlast one window, and still make one batch.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  // Declared after the mutex, the condition variable and the list that its callback uses, so it is
  // destroyed before them.
  engine::SendQueue q(*app_, [&](engine::App&, const std::string&, const std::vector<std::string>& paths) {
    std::lock_guard lk(mu);
    batches.push_back(paths);
    cv.notify_all();
    return Error{};
  }, 2s);
  q.queueSend("BRAVO", {"C:\\a"});
  std::this_thread::sleep_for(1200ms);
  q.queueSend("BRAVO", {"C:\\b"});
  q.queueSend("CHARLIE", {"C:\\c"});  // another PC has a batch of its own
  std::this_thread::sleep_for(1200ms);
  // This comes 2.4 s after the first path. A window fixed at the first path would have closed at 2
  // s and split the batch; here each new path restarts it, so BRAVO's goes at about 4.4 s. C:\A
  // repeats C:\a and is left out.
  q.queueSend("BRAVO", {"C:\\A", "C:\\d"});
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return batches.size() == 2; }));
  // CHARLIE's batch is due first, at about 3.2 s. Sorting makes the checks independent of that
  // order.
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches[0], (std::vector<std::string>{"C:\\a", "C:\\b", "C:\\d"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"C:\\c"}));
}

// The engine's own check of each path, on real files.
class SendChecked : public Send {
 protected:
  ApiServices services() override {
    ApiServices s = Send::services();
    s.sendable = nullptr;
    return s;
  }
};

// An item that cannot be read is refused with its reason when it is posted; what other requests
// queued beside it goes, as it would alone.
TEST_F(SendChecked, AnItemThatCannotBeReadIsRefusedAloneWhenQueued) {
  const std::string good = (dir_ / "good.txt").string(), other = (dir_ / "other.txt").string();
  const std::string missing = (dir_ / "missing.txt").string();
  std::filesystem::create_directories(dir_ / "folder");
  for (const auto& p : {good, other}) std::ofstream(p) << "content";

  // The refusal comes in the reply to the request itself, with the path and the reason in the
  // body, and not later from the queue.
  RawReply r = send("BRAVO", {missing});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "stat " + missing + ": file does not exist\n");
  EXPECT_EQ(send("BRAVO", {good}).body, "{\"ok\":true}\n");
  // A request with a bad item among good ones is refused whole: none of it is queued.
  r = send("BRAVO", {other, good + "/below"});
  EXPECT_EQ(r.status, 422);
  // good.txt is a regular file, so nothing can exist below it. The reply names that item, not the
  // readable one sent with it.
  EXPECT_NE(r.body.find(good + "/below"), std::string::npos) << r.body;
  EXPECT_EQ(send("BRAVO", {(dir_ / "folder").string()}).status, 200);

  ASSERT_TRUE(rec_.waitFor([&] { return rec_.sends.size() == 1; }));
  // Nothing else follows: a path sent now makes the next batch alone, with nothing left over from
  // the refused requests before it.
  const std::string marker = (dir_ / "marker.txt").string();
  std::ofstream(marker) << "content";
  EXPECT_EQ(send("BRAVO", {marker}).status, 200);
  // Waiting for two or more lets an unwanted third batch reach the exact check below; waiting for
  // exactly two could miss it and end in a time-out.
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.sends.size() >= 2; }));
  std::lock_guard lk(rec_.mu);
  ASSERT_EQ(rec_.sends.size(), 2u);
  EXPECT_EQ(rec_.sends[0].second, (std::vector<std::string>{good, (dir_ / "folder").string()}));
  EXPECT_EQ(rec_.sends[1].second, std::vector<std::string>{marker});
}

TEST(SendPaths, WindowsAbsoluteAndCleaned) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\a\\b.txt", "C:\\a\\b.txt"},     {"c:/a//b/./c/../d", "c:\\a\\b\\d"}, {"C:\\..\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},                     {"C:\\a\\", "C:\\a"},              {"\\\\srv\\share", "\\\\srv\\share\\"},
      {"//srv/share/a/../b", "\\\\srv\\share\\b"}, {"C:rel", ""},              {"rel\\x", ""},
      {"\\x", ""},                          {"\\\\srv", ""},                   {"\\\\.\\COM1", ""},
      {"\\\\?\\C:\\x", ""},                 {"", ""},                          {"1:\\x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptSendPath(c.in), c.out) << c.in;
}

// The comparison folds letters beyond ASCII too, so ä matches Ä. The spelling that came first is
// the one kept.
TEST(SendPaths, UniqueIgnoringCaseKeepsFirstAndOrder) {
  EXPECT_EQ(engine::uniqueIgnoringCase({"C:\\A.txt", "c:\\b", "c:\\a.TXT", "C:\\B", "C:\\Ä", "c:\\ä"}),
            (std::vector<std::string>{"C:\\A.txt", "c:\\b", "C:\\Ä"}));
}

// ---- port owner ------------------------------------------------------------------------------------

TEST(PortOwner, NamesAnotherProgramByItsServerHeader) {
  const std::string id = "abcd";
  // An empty answer means no other program holds the port. The body decides first: "tarnlink:"
  // with our own id is us, whatever the Server header says. Otherwise the header names the owner,
  // or "an unknown program" stands in for it. The id followed by 300 spaces is no match.
  struct Case {
    std::string body;
    std::string server;
    std::string want;
  } cases[] = {
      {"tarnlink:abcd", "", ""},
      {"tarnlink:abcd", "Whatever/1", ""},
      {"tarnlink:other", "", "an unknown program"},
      {"hello", "nginx/1.22", "nginx/1.22"},
      {"tarnlink:abcd" + std::string(300, ' '), "", "an unknown program"},
  };
  for (const auto& c : cases) {
    LoopbackServer srv([&](const Request& req, Response& res) {
      EXPECT_EQ(req.path, "/__tarnlink/ping");
      if (!c.server.empty()) res.set("Server", c.server);
      res.body = c.body;
    });
    ASSERT_TRUE(srv.ok());
    EXPECT_EQ(portOwnerCheck(srv.port(), id), c.want) << c.body.substr(0, 20) << " / " << c.server;
  }
  // Nothing listening: nobody else holds it.
  auto l = net::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // Port 0 made the system choose a free port. Its number has to be read before the listener
  // closes.
  uint16_t free = (*l)->addr().port;
  (*l)->close();
  EXPECT_EQ(portOwnerCheck(free, id), "");
}

}  // namespace
}  // namespace tarnlink::http::testing

namespace tarnlink::http::testing {
namespace {

using Dashboard = EngineFixture;

TEST_F(Dashboard, OpensTheConfiguredPortInTheBrowser) {
  {
    // The address must follow the setting, not the free port on which this test's own server
    // listens.
    base::MutexLock lk(app_->mu);
    app_->cfg.Port = 12961;
  }
  EXPECT_EQ(engine::dashboardURL(*app_), "http://127.0.0.1:12961/");
  engine::openDashboard(*app_);
  auto opened = static_cast<platform::headless::HeadlessUi*>(host_->platform.ui)->opened();
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:12961/"});
}

}  // namespace
}  // namespace tarnlink::http::testing
