// The send command against a real engine's local server: the port it finds, the token it reads
// from the page, what it posts, the warning when no engine answers, and the cases where it does
// nothing at all. Also the received-files command.
#include "app/send_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/install_mode.hpp"
#include "app/setup_fake.hpp"
#include "http/engine_fixture.hpp"
#include "platform/headless/headless.hpp"

namespace tarnlink::app {
namespace {

using http::testing::EngineFixture;

// A port on 127.0.0.1 where nothing listens.
uint16_t closedPort() {
  auto l = net::listen("127.0.0.1", 0);
  EXPECT_TRUE(l.has_value());
  uint16_t p = (*l)->addr().port;
  (*l)->close();
  return p;
}

class SendCommand : public EngineFixture {
 protected:
  void configure(config::Config& cfg) override { cfg.Layout = {kSelf, "BRAVO"}; }

  platform::headless::HeadlessFiles userFiles;  // the send command's own: the real file system

  void SetUp() override {
    EngineFixture::SetUp();
    settings = (dir_ / "user-config.json").string();
    deps.ui = &ui;
    deps.registry = reg.get();
    deps.files = &userFiles;
    deps.http = platform::httpRequest;  // the layer's own client: the engine fixture answers for real
    deps.settingsPath = settings;
  }

  // This user's settings name the engine's port.
  void userSettingsPort(int port) {
    config::Config c = config::defaultConfig();
    c.Port = port;
    config::normalize(c);
    ASSERT_TRUE(config::saveConfig(userFiles, c, settings).ok());
  }

  std::vector<std::pair<std::string, std::vector<std::string>>> sends() {
    std::lock_guard lk(rec_.mu);
    return rec_.sends;
  }

  platform::headless::HeadlessUi ui;
  std::unique_ptr<sys::Registry> reg = sys::makeMemoryRegistry();
  std::string settings;
  SendCommandDeps deps;
};

TEST_F(SendCommand, HandsThePathToThePerUserEngine) {
  userSettingsPort(port());
  runSendCommand(Args({"--send", "BRAVO", "/home/me/report.pdf"}), deps);
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.sends.empty(); }));
  EXPECT_EQ(sends(), (decltype(sends()){{"BRAVO", {"/home/me/report.pdf"}}}));
  EXPECT_TRUE(ui.boxes().empty());
}

TEST_F(SendCommand, FindsTheServicesPortWhenTheServiceIsInstalled) {
  userSettingsPort(closedPort());
  sys::regWriteHKLM(*reg, kTarnlinkKey, "Version", "2.1.5");
  sys::regWriteHKLM(*reg, kTarnlinkKey, "Port", std::to_string(port()));
  EXPECT_EQ(localEnginePort(*reg, userFiles, settings), port());
  runSendCommand(Args({"--send", "bravo", "/srv/a b/c.txt"}), deps);
  // The target goes as written; the engine cleans it.
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.sends.empty(); }));
  EXPECT_EQ(sends(), (decltype(sends()){{"BRAVO", {"/srv/a b/c.txt"}}}));
}

TEST_F(SendCommand, RelativePathIsMadeAbsolute) {
  userSettingsPort(port());
  deps.absolute = absoluteFromHere;
  runSendCommand(Args({"--send", "BRAVO", "notes.txt"}), deps);
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.sends.empty(); }));
  EXPECT_EQ(sends()[0].second, std::vector<std::string>{(std::filesystem::current_path() / "notes.txt").string()});
}

// What the engine refuses reaches the user with its reason (natively on standard error) and the
// command ends with 1; an accepted path ends it with 0 and shows nothing.
TEST_F(SendCommand, ShowsTheEnginesReasonWhenItRefuses) {
  userSettingsPort(port());
  EXPECT_EQ(runSendCommand(Args({"--send", "BRAVO", "/home/me/report.pdf"}), deps), 0);
  EXPECT_TRUE(ui.boxes().empty());
  EXPECT_EQ(runSendCommand(Args({"--send", "ZULU", "/home/me/report.pdf"}), deps), 1);
  auto boxes = ui.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Tarnlink");
  EXPECT_EQ(boxes[0].text, "report.pdf can't be sent to ZULU: unknown PC");
  EXPECT_EQ(boxes[0].flags, 48u);
  ASSERT_TRUE(rec_.waitFor([&] { return !rec_.sends.empty(); }));
  EXPECT_EQ(sends(), (decltype(sends()){{"BRAVO", {"/home/me/report.pdf"}}}));
}

class SendCommandChecked : public SendCommand {
 protected:
  http::ApiServices services() override {
    http::ApiServices s = SendCommand::services();
    s.sendable = nullptr;  // the engine's own check, on real files
    return s;
  }
};

TEST_F(SendCommandChecked, AFileThatCannotBeReadIsRefusedWithItsReason) {
  userSettingsPort(port());
  const std::string missing = (dir_ / "missing.txt").string();
  ::testing::internal::CaptureStderr();
  const int code = runSendCommand(Args({"--send", "BRAVO", missing}), deps);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  const std::string want = "missing.txt can't be sent to BRAVO: stat " + missing + ": file does not exist";
  EXPECT_EQ(err, "Tarnlink: " + want + "\n");
  auto boxes = ui.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, want);
  EXPECT_TRUE(sends().empty());
}

TEST(SendRefusal, TextOfTheReasonOrTheStatus) {
  EXPECT_EQ(refusalText("/a/b.txt", "LAPTOP", 404, "unknown PC\n"), "b.txt can't be sent to LAPTOP: unknown PC");
  EXPECT_EQ(refusalText("/x/y.doc", "LAPTOP", 500, ""), "y.doc can't be sent to LAPTOP: the engine answered with status 500");
  EXPECT_EQ(refusalText("/a", "PC", 400, "line\x1b[2Jtwo\r\n"), "a can't be sent to PC: line\\x1b[2Jtwo");
  EXPECT_EQ(refusalText("/a", "PC", 403, std::string(2000, 'x')).size(), std::string("a can't be sent to PC: ").size() + 500 + std::string("…").size());
}

TEST_F(SendCommand, WarnsWhenNoEngineAnswers) {
  userSettingsPort(closedPort());
  runSendCommand(Args({"--send", "BRAVO", "/home/me/report.pdf"}), deps);
  auto boxes = ui.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Tarnlink");
  EXPECT_EQ(boxes[0].text, kNotRunningText);
  EXPECT_EQ(boxes[0].flags, 48u);
}

// Without a path, without a target, or with a page that carries no token the command ends without
// a word; only the page is asked for when there is something to send.
TEST_F(SendCommand, EndsSilently) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string page;
    std::vector<std::string> wantRequests;
  };
  const Case cases[] = {
      {"no path", {"--send", "BRAVO"}, "", {}},
      {"empty target", {"--send", "", "/a"}, "", {}},
      {"--send last", {"/a", "--send"}, "", {}},
      {"no token on the page", {"--send", "BRAVO", "/a"}, "<html>const TOKEN = \"__TARNLINK_TOKEN__\";</html>",
       {"GET /"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> requests;
    deps.http = [&](const platform::HttpRequest& r) -> Result<platform::HttpResponse> {
      requests.push_back(r.method + " " + r.url.substr(r.url.find('/', 7)));
      platform::HttpResponse res;
      res.status = 200;
      res.body = c.page;
      return res;
    };
    runSendCommand(Args(c.args), deps);
    EXPECT_EQ(requests, c.wantRequests);
    EXPECT_TRUE(ui.boxes().empty());
  }
  EXPECT_TRUE(sends().empty());
}

TEST_F(SendCommand, PostCarriesTheTokenAndTheJsonBody) {
  userSettingsPort(4321);
  const std::string token(32, 'a');
  std::vector<platform::HttpRequest> requests;
  deps.http = [&](const platform::HttpRequest& r) -> Result<platform::HttpResponse> {
    requests.push_back(r);
    platform::HttpResponse res;
    res.status = 200;
    res.body = "<script>const TOKEN = \"" + token + "\";</script>";
    return res;
  };
  runSendCommand(Args({"--send", "BRAVO", "/x/\"q\".txt"}), deps);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:4321/");
  EXPECT_EQ(requests[0].timeout, std::chrono::seconds(5));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].url, "http://127.0.0.1:4321/api/send");
  EXPECT_EQ(requests[1].timeout, std::chrono::seconds(5));
  EXPECT_EQ(requests[1].headers, (decltype(requests[1].headers){{"X-Tarnlink-Token", token},
                                                                 {"Content-Type", "application/json"}}));
  auto body = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(body, (nlohmann::json{{"target", "BRAVO"}, {"paths", {"/x/\"q\".txt"}}}));
}

TEST(PageToken, OnlyTheExactForm) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string page, want;
  };
  const Case cases[] = {
      {"x const TOKEN = \"" + t + "\"; y", t},
      {"const TOKEN = \"" + t + "\"", t},
      {"const TOKEN = \"0123456789ABCDEF0123456789abcdef\"", ""},
      {"const TOKEN = \"" + t.substr(1) + "\"", ""},
      {"const TOKEN = \"" + t + "0\"", ""},
      {"const TOKEN = \"bad\"; const TOKEN = \"" + t + "\"", t},
      {"const TOKEN = \"" + t, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pageToken(c.page), c.want) << c.page;
}

// The received-files command: Downloads\Tarnlink is created and opened; nothing without Downloads.
TEST(OpenReceived, CreatesAndOpensTheFolder) {
  testkit::TempDir home("tl-open");
  struct Downloads : platform::headless::HeadlessFiles {
    std::string where;
    std::string userDownloads(bool) override { return where; }
  };
  for (bool hasDownloads : {true, false}) {
    SCOPED_TRACE(hasDownloads ? "downloads" : "none");
    Downloads files;
    files.where = hasDownloads ? home.str() + "/Downloads" : "";
    platform::headless::HeadlessUi ui;
    runOpenReceived(files, ui);
    if (hasDownloads) {
      EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Downloads" / "Tarnlink"));
      EXPECT_EQ(ui.opened(), std::vector<std::string>{home.str() + "/Downloads/Tarnlink"});
    } else {
      EXPECT_TRUE(ui.opened().empty());
    }
  }
}

}  // namespace
}  // namespace tarnlink::app
