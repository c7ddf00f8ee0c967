// The local API over real loopback sockets, against an App on the headless platform.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "assets/assets.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "common/wait.hpp"
#include "engine/events.hpp"
#include "engine/peer.hpp"
#include "http/engine_fixture.hpp"
#include "platform/headless/system_headless.hpp"
#include "proto/session.hpp"

namespace tarnlink::http::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds the request by hand so that the Host line can be wrong, blank or absent: nullopt leaves
// the line out, while an empty string sends the header with no value. An empty token leaves its
// header out as well, which is how the tests below ask for the paths that need none. "Connection:
// close" asks the server to end the connection after its one reply.
std::string hostRequest(const std::string& path, const std::optional<std::string>& host, const std::string& token) {
  std::string r = "GET " + path + " HTTP/1.1\r\n";
  if (host) r += "Host: " + *host + "\r\n";
  if (!token.empty()) r += "X-Tarnlink-Token: " + token + "\r\n";
  return r + "Connection: close\r\n\r\n";
}

// ---- host check, guard, routes ------------------------------------------------------------------

using HostCheck = EngineFixture;

// The Host value is compared strictly. The port may be left out, but upper case, a trailing dot,
// the IPv6 loopback address and this PC's own LAN address are all refused, and so are a blank and
// a missing Host.
TEST_F(HostCheck, OnlyRequestsNamingThisPCAreRouted) {
  struct Case {
    std::optional<std::string> host;
    bool routed;
  } cases[] = {
      {"127.0.0.1:12950", true}, {"localhost:12950", true}, {"127.0.0.1", true}, {"localhost", true},
      {"[::1]:12950", false}, {"LOCALHOST:12950", false}, {"localhost.:12950", false},
      {"192.168.1.20:12950", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The page, the ping and the icon are served without a token elsewhere in these tests, so this
    // set shows that the Host check covers the open paths as well as the API.
    for (const char* path : {"/", "/__tarnlink/ping", "/api/state", "/favicon.png"}) {
      // The right token goes along every time, so a 403 cannot be put down to a missing one.
      RawReply r = raw(hostRequest(path, c.host, token()));
      SCOPED_TRACE(std::string(path) + " Host: " + c.host.value_or("(none)"));
      ASSERT_TRUE(r.complete);
      if (c.routed) {
        EXPECT_EQ(r.status, 200);
      } else {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "forbidden\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
}

using Guard = EngineFixture;

// Each post takes away one reason for refusal. The first has no token and a wrong type, and its
// 403 rather than 415 proves that the token is looked at first. The second has the token and still
// the wrong type, and only the third has both right.
TEST_F(Guard, TokenFirstThenContentType) {
  std::string host = "Host: localhost:" + std::to_string(port()) + "\r\n";
  auto post = [&](const std::string& headers) {
    // The Content-Length of 2 counts the body {} and has to change together with it.
    return raw("POST /api/settings HTTP/1.1\r\n" + host + headers + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  };
  RawReply noToken = post("Content-Type: text/plain\r\n");
  EXPECT_EQ(noToken.status, 403);
  EXPECT_EQ(noToken.body, "forbidden\n");
  RawReply plain = post("X-Tarnlink-Token: " + token() + "\r\nContent-Type: text/plain\r\n");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "bad content type\n");
  // The charset parameter shows that the type is accepted with something after it. From here to
  // the end of the test the local variable hides the json type alias.
  RawReply json = post("X-Tarnlink-Token: " + token() + "\r\nContent-Type: application/json; charset=utf-8\r\n");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.json()["ok"], true);
  EXPECT_EQ(json.header("Cache-Control"), "no-store");

  // A GET needs no content type.
  RawReply state = raw(hostRequest("/api/state", "127.0.0.1", token()));
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.header("Content-Type"), "application/json");
  EXPECT_EQ(state.header("Cache-Control"), "no-store");
  EXPECT_TRUE(state.json().is_object());
}

// A wrong token is answered just like a missing one, with the same status and plain text, whether
// the path carries a query or names an action.
TEST_F(Guard, AStaleTokenGets403AsPlainText) {
  std::string stale = "00000000000000000000000000000000";
  // If the two were equal, the refusals below would prove nothing.
  ASSERT_NE(stale, token());
  for (const char* path : {"/api/state", "/api/tray?since=0", "/api/quit"}) {
    RawReply r = raw(hostRequest(path, "127.0.0.1", stale));
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "forbidden\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // A 403 alone would not show that the action was held back, so the quit flag is looked at too.
  EXPECT_FALSE(app_->quit.raised());
}

// The token is valid here, so these answers are about the path alone. Paths match exactly:
// /api/state and /__tarnlink/ping exist, but the same paths with a slash at the end do not.
TEST_F(Guard, UnlistedPathsGet404) {
  for (const char* path : {"/index.html", "/favicon.ico", "/api/state/", "/api/unknown", "/__tarnlink/ping/"}) {
    RawReply r = raw(hostRequest(path, "127.0.0.1", token()));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

using Page = EngineFixture;

// The page is asked for without a token because it is what hands the token to the browser, as a
// constant in its script. Later requests can then send it back in the header.
TEST_F(Page, CarriesTheTokenAndTheVersionAndNoPlaceholder) {
  RawReply r = raw(hostRequest("/", "localhost", ""));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(token().size(), 32u);
  EXPECT_NE(r.body.find("const TOKEN = \"" + token() + "\""), std::string::npos);
  // Any leftover of this prefix would mean that a placeholder in the page was not filled in.
  EXPECT_EQ(r.body.find("__TARNLINK_"), std::string::npos);
  size_t first = r.body.find(kVersion);
  ASSERT_NE(first, std::string::npos);
  // The second search starts one character past the first hit, so the version has to appear at
  // least twice in the page.
  EXPECT_NE(r.body.find(kVersion, first + 1), std::string::npos);
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
}

// Both paths answer without a token. The ping reply carries the ID from the settings, so a caller
// can tell which installation has answered.
TEST_F(Page, PingAndIcon) {
  RawReply ping = raw(hostRequest("/__tarnlink/ping", "127.0.0.1", ""));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "tarnlink:" + settings().ID);
  RawReply icon = raw(hostRequest("/favicon.png", "127.0.0.1", ""));
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/png");
  EXPECT_EQ(icon.body, assets::iconPng());
}

// ---- state -------------------------------------------------------------------------------------

using State = EngineFixture;

// This pins the full set of top-level keys, so adding one to the state or dropping one fails here
// until the list is changed too. The settingsNotice key is not in the list because it appears only
// while there is a notice.
TEST_F(State, AloneItHoldsOnlyThisPCAndExactlyItsKeys) {
  json s = state();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"version",   "machineName", "port",         "ips",      "securityKey",
                                   "layout",    "discovered",  "focus",        "gameLock", "gridW",
                                   "gridH",     "transfers",   "controlledBy", "settings", "installed",
                                   "serviceMode", "update",    "integrity",    "signedBuild", "log",
                                   "system"};
  // Both lists are sorted, so the order in which the keys are written does not matter.
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);

  ASSERT_EQ(s["layout"].size(), 1u);
  json self = s["layout"][0];
  EXPECT_EQ(self["name"], kSelf);
  EXPECT_EQ(self["status"], "This PC");
  EXPECT_EQ(self["self"], true);
  EXPECT_EQ(self["online"], true);
  EXPECT_EQ(self["version"], kVersion);
  // The layout entry joins the addresses into one string, while "ips" below gives the same two as
  // a list.
  EXPECT_EQ(self["ip"], "192.168.1.20, 10.0.0.5");
  EXPECT_EQ(self["screen"], "1920\u00d71080");
  EXPECT_EQ(self["inLayout"], true);
  EXPECT_EQ(s["discovered"], json::array());
  EXPECT_EQ(s["ips"], json({"192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(s["gridW"], 5);
  EXPECT_EQ(s["gridH"], 3);
  EXPECT_EQ(s["transfers"], json::array());
  EXPECT_EQ(s["securityKey"], settings().SecurityKey);
  EXPECT_EQ(s["settings"].size(), 8u);
}

// A settings file that could not be used at start: the page shows what the engine said about it.
TEST_F(State, NoticeAboutTheSettingsFileWhileThereIsOne) {
  // Without a notice the key is absent, not present with an empty value.
  EXPECT_FALSE(state().contains("settingsNotice"));
  const std::string notice =
      "Your settings file could not be read (line 5: syntax error while parsing object key - unexpected ','; "
      "expected string literal). It is kept as config.json.bad; Tarnlink started with new settings.";
  {
    // The lock is given back before state() asks the server. A handler that wants it on another
    // thread would otherwise wait for this one, while this one waits for the reply.
    base::MutexLock lk(app_->mu);
    app_->settingsNotice = notice;
  }
  json s = state();
  EXPECT_EQ(s["settingsNotice"], notice);
}

// Sets up one PC for each way the state can describe it. A stored status text is shown as it is, a
// PC that was only heard is "Searching…" and offline, and a connected peer is "Connected". Peers
// and heard PCs outside the layout go to the "discovered" list instead.
TEST_F(State, LayoutPeersConnectedStrangersAndStaleDiscoveries) {
  // The clock is read once, before anything is set up, so the ages given below are lower bounds by
  // the time the state is built.
  auto now = std::chrono::steady_clock::now();
  {
    base::MutexLock lk(app_->mu);
    app_->cfg.Layout = {kSelf, "BRAVO", "CHARLIE", "DELTA"};
    // An address stored for a PC comes back as "pinned" in its layout entry.
    app_->cfg.Addresses["BRAVO"] = "bravo.lan";
    app_->cfg.Positions["BRAVO"] = {3, 2};
    // CHARLIE was heard, never connected, no status.
    app_->pcs.setHeard("CHARLIE", {"192.168.1.30", "2.1.4", now});
    // DELTA is connected.
    auto d = std::make_shared<engine::Peer>("DELTA");
    // The peer's address includes the port, but the state shows only the host: 192.168.1.40.
    d->Addr = "192.168.1.40:12950";
    d->Version = "2.1.5";
    d->Screen = {0, 0, 2560, 1440, {}};
    app_->pcs.setPeer("DELTA", d);
    // Outside the layout: ECHO connected, FOXTROT heard 15 s ago, GOLF 14 s ago.
    auto e = std::make_shared<engine::Peer>("ECHO");
    // For an IPv6 peer the brackets go as well as the port, so the state shows fe80::1.
    e->Addr = "[fe80::1]:5000";
    app_->pcs.setPeer("ECHO", e);
    // These two stand on either side of the limit for being online. FOXTROT is at least 15 s old
    // when the state is built and comes out offline, yet it is still listed; GOLF at 14 s still
    // counts as online.
    app_->pcs.setHeard("FOXTROT", {"192.168.1.60", "2.1.5", now - 15s});
    app_->pcs.setHeard("GOLF", {"192.168.1.70", "2.1.5", now - 14s});
    app_->pcs.setStatus("BRAVO", "Offline — can't reach bravo.lan");
  }
  json s = state();
  ASSERT_EQ(s["layout"].size(), 4u);
  EXPECT_EQ(s["layout"][1]["status"], "Offline — can't reach bravo.lan");
  EXPECT_EQ(s["layout"][1]["pinned"], "bravo.lan");
  EXPECT_EQ(s["layout"][1]["x"], 3);
  EXPECT_EQ(s["layout"][1]["y"], 2);
  EXPECT_EQ(s["layout"][1]["online"], false);
  json charlie = s["layout"][2];
  EXPECT_EQ(charlie["status"], "Searching\u2026");
  EXPECT_EQ(charlie["online"], false);
  EXPECT_EQ(charlie["ip"], "192.168.1.30");
  EXPECT_EQ(charlie["version"], "2.1.4");
  json delta = s["layout"][3];
  EXPECT_EQ(delta["status"], "Connected");
  EXPECT_EQ(delta["online"], true);
  EXPECT_EQ(delta["ip"], "192.168.1.40");
  EXPECT_EQ(delta["screen"], "2560\u00d71440");

  // BRAVO, CHARLIE and DELTA do not turn up here, although CHARLIE was heard and DELTA is
  // connected: a PC in the layout is not listed a second time.
  ASSERT_EQ(s["discovered"].size(), 3u);  // sorted by name
  EXPECT_EQ(s["discovered"][0]["name"], "ECHO");
  EXPECT_EQ(s["discovered"][0]["status"], "Connected (not in layout)");
  EXPECT_EQ(s["discovered"][0]["online"], true);
  EXPECT_EQ(s["discovered"][0]["ip"], "fe80::1");
  EXPECT_EQ(s["discovered"][0]["inLayout"], false);
  EXPECT_EQ(s["discovered"][1]["name"], "FOXTROT");
  EXPECT_EQ(s["discovered"][1]["online"], false);
  EXPECT_EQ(s["discovered"][2]["name"], "GOLF");
  EXPECT_EQ(s["discovered"][2]["online"], true);
}

// What the page may name: the log file that is really written, and only what this system offers.
TEST_F(State, SystemFactsComeFromThePlatformAndTheLog) {
  // The platform hands out its general interface, and the setter for the desktop offers used below
  // belongs to the headless class, hence the cast and the check of its result.
  auto* locations = dynamic_cast<sys::headless::HeadlessLocations*>(host_->platform.locations);
  ASSERT_NE(locations, nullptr);
  json native = state()["system"];
  // With no log open the file name is empty, and the headless platform offers none of the desktop
  // entries until told to.
  EXPECT_EQ(native, json({{"logFile", ""}, {"startAtSignIn", false}, {"startMenu", false}, {"sendMenu", false}}));

  logger().open(dir_.string());
  locations->setDesktopOffers({.startAtSignIn = true, .startMenu = true, .sendMenu = false});
  json s = state()["system"];
  // The logger is reached through a free function and not through the fixture, so the test puts it
  // back itself, once the state has been read.
  logger().reset();
  EXPECT_EQ(s["logFile"], (dir_ / "tarnlink.log").string());
  EXPECT_EQ(s["startAtSignIn"], true);
  EXPECT_EQ(s["startMenu"], true);
  EXPECT_EQ(s["sendMenu"], false);
}

// A width of 0 gives an empty string even though the height is known. The origin plays no part: a
// desktop that starts at -1920 and is 3840 wide is shown with its full width.
TEST(ScreenStr, WidthZeroIsUnknown) {
  EXPECT_EQ(screenStr({0, 0, 0, 1080, {}}), "");
  EXPECT_EQ(screenStr({-1920, 0, 3840, 1080, {}}), "3840\u00d71080");
}

// ---- settings, layout, key -------------------------------------------------------------------------

using Settings = EngineFixture;

// The name sent is trimmed and put in upper case before it is stored. Layout and positions are
// keyed by name, so a rename has to move both entries: the old key must be gone and the new one
// must hold the same cell.
TEST_F(Settings, ARenameKeepsTheCellAndDisconnectsOnce) {
  config::Pos cell;
  {
    base::MutexLock lk(app_->mu);
    // The cell is copied before the rename, because its old key no longer exists afterwards.
    cell = app_->cfg.Positions.at(kSelf);
  }
  RawReply r = call("POST", "/api/settings", R"({"machineName":"  new-name "})");
  EXPECT_EQ(r.json()["machineName"], "NEW-NAME");
  EXPECT_EQ(r.json()["refused"], json::object());
  {
    base::MutexLock lk(app_->mu);
    EXPECT_EQ(app_->cfg.MachineName, "NEW-NAME");
    EXPECT_EQ(app_->cfg.Layout, std::vector<std::string>{"NEW-NAME"});
    EXPECT_EQ(app_->cfg.Positions.count(kSelf), 0u);
    EXPECT_EQ(app_->cfg.Positions.at("NEW-NAME"), cell);
  }
  // The menu update may come later than the reply, so it is waited for, and only then is the
  // recorder locked for the other counts.
  EXPECT_TRUE(rec_.waitFor([&] { return rec_.menuUpdates == 1; }));
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.closeAll, 1);
  ASSERT_EQ(rec_.saved.size(), 1u);
  EXPECT_EQ(rec_.saved[0].MachineName, "NEW-NAME");
}

// Three names that lead to no rename: the current one in lower case, one with no usable character,
// and null. Each request still succeeds, and the peers stay connected.
TEST_F(Settings, NoRenameForTheSameOrAnEmptyName) {
  for (const char* body : {R"({"machineName":"alpha"})", R"({"machineName":"!!!"})", R"({"machineName":null})"}) {
    EXPECT_EQ(call("POST", "/api/settings", body).status, 200) << body;
  }
  // Queued work is flushed first, so that a count of zero means nothing was asked for, and not
  // merely that it has not run yet.
  app_->tasks.flush();
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.closeAll, 0);
  EXPECT_EQ(rec_.menuUpdates, 0);
  EXPECT_EQ(settings().MachineName, kSelf);
}

TEST_F(Settings, BooleansUpdateAddressAndStartEntry) {
  bool before;
  {
    base::MutexLock lk(app_->mu);
    before = app_->cfg.AutoStart;
  }
  // Sending the opposite of the current value makes the first request a real change, whatever the
  // default is.
  std::string flip = before ? "false" : "true";
  EXPECT_EQ(call("POST", "/api/settings", R"({"hideCursor":false,"wrapAround":true,"autoStart":)" + flip + "}").status,
            200);
  {
    base::MutexLock lk(app_->mu);
    EXPECT_FALSE(app_->cfg.HideCursor);
    EXPECT_TRUE(app_->cfg.WrapAround);
    EXPECT_EQ(app_->cfg.AutoStart, !before);
  }
  // The same value again is no change of the start entry; a spaced address is stored trimmed.
  RawReply r = call("POST", "/api/settings",
                    R"({"autoStart":)" + flip + R"(,"updateURL":"  https://example.test/latest.json \t"})");
  EXPECT_EQ(r.status, 200);
  // In the raw string, \t reaches the JSON parser as an escape and becomes a tab, so trimming is
  // shown for tabs as well as spaces.
  EXPECT_EQ(r.json()["updateURL"], "https://example.test/latest.json");
  {
    base::MutexLock lk(app_->mu);
    EXPECT_EQ(app_->cfg.UpdateURL, "https://example.test/latest.json");
  }
  std::lock_guard lk(rec_.mu);
  // Two requests carried autoStart but there is a single entry: the start entry is touched only
  // when the value changes.
  EXPECT_EQ(rec_.autoStart, std::vector<bool>{!before});
  EXPECT_EQ(rec_.closeAll, 0);
}

// The answer names what was stored, so the page can say "Saved as BER", and why a name was not.
TEST_F(Settings, TheAnswerSaysWhatNameWasStoredOrWhyNot) {
  // The cases build on each other, so their order matters. Characters that are not allowed are
  // dropped and the rest is kept, so "my desk pc" becomes MYDESKPC. A name is refused only when
  // nothing is left, and the stored name is then the one from the case before. The last case sends
  // the current name, which is neither refused nor a rename.
  struct Case {
    const char* typed;
    const char* stored;
    const char* refused;  // nullptr: taken
  } cases[] = {
      {"\u00dcBER", "BER", nullptr},
      {"my desk pc", "MYDESKPC", nullptr},
      {"", "MYDESKPC", "Type a name"},
      {" \t ", "MYDESKPC", "Type a name"},
      {"!!! \u00e9\u00e9", "MYDESKPC", "Not a name: use the letters A to Z, digits, - _ and ."},
      {"MYDESKPC", "MYDESKPC", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Letting the library write the body escapes the tab and the quotes as JSON needs.
    RawReply r = call("POST", "/api/settings", json{{"machineName", c.typed}}.dump());
    ASSERT_EQ(r.status, 200);
    json j = r.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["machineName"], c.stored);
    EXPECT_EQ(j["updateURL"], settings().UpdateURL);
    EXPECT_EQ(settings().MachineName, c.stored);
    // A refusal does not change the status: the reply is still 200 with "ok" true, and only the
    // "refused" object tells the page about it.
    if (c.refused)
      EXPECT_EQ(j["refused"], json({{"machineName", c.refused}}));
    else
      EXPECT_EQ(j["refused"], json::object());
  }
  app_->tasks.flush();
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.closeAll, 2);  // two real renames
}

// An address the update check could not use is refused whole: the other members of the same
// request do not change either, and nothing is saved.
TEST_F(Settings, AnUpdateAddressThatIsNotAWebAddressIs400AndChangesNothing) {
  // A copy from before the requests, to compare with once all of them have been refused.
  const config::Config before = settings();
  // The refused addresses cover a wrong or missing scheme, no server name, a space or a non-ASCII
  // letter, a user and password, bad ports (0, empty, above 65535), bad brackets and a leading
  // dot.
  for (const char* url : {"ftp://x", "", "   ", "example.test/latest.json", "HTTPS//x", "https://", "http:///latest.json",
                          "https://exa mple.test/", "https://user:pw@example.test/", "https://example.test:0/",
                          "https://example.test:99999/", "https://example.test:/", "https://[zz::1]/", "https://[]/",
                          "https://.example.test/", "https://example.test/\u00e9", "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    // The other two members are valid changes by themselves, so applying any part of a refused
    // request would show in the comparison below.
    json body = {{"updateURL", url}, {"hideCursor", !before.HideCursor}, {"machineName", "OTHER"}};
    RawReply r = call("POST", "/api/settings", body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Not a web address: it begins with https:// (or http://) and names a server\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  config::Config after = settings();
  EXPECT_EQ(after.UpdateURL, before.UpdateURL);
  EXPECT_EQ(after.HideCursor, before.HideCursor);
  EXPECT_EQ(after.MachineName, before.MachineName);
  // Accepted addresses are stored exactly as sent, with port, IPv6 brackets, query, fragment and
  // an underscore in the host.
  for (const char* url : {"http://127.0.0.1:9/tarnlink/latest.json", "https://[::1]:8443/tarnlink/latest.json",
                          "https://releases.example.test/tarnlink/latest.json?channel=beta#x", "https://host_1.lan"}) {
    RawReply r = call("POST", "/api/settings", json{{"updateURL", url}}.dump());
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.json()["updateURL"], url);
  }
  std::lock_guard lk(rec_.mu);
  // The four saves belong to the four accepted addresses, so the refused ones saved nothing.
  EXPECT_EQ(rec_.saved.size(), 4u);
  EXPECT_EQ(rec_.closeAll, 0);
}

// Two changes from two requests at once: whichever save runs last holds both.
class SlowFirstSave : public EngineFixture {
 protected:
  // Replaces only the save step and keeps the other services. The flag sits behind a shared
  // pointer because an atomic cannot be copied; copies of the lambda then share the one flag.
  ApiServices services() override {
    ApiServices s = EngineFixture::services();
    Recorder* r = &rec_;
    s.saveConfig = [r, first = std::make_shared<std::atomic<bool>>(true)](const config::Config& c) {
      // exchange returns true for one caller alone, so just the first save is slow. It sleeps
      // before it records, which gives a second request time to overtake it.
      if (first->exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(400));
      r->bump([&] { r->saved.push_back(c); });
      return Error{};
    };
    return s;
  }
};

// If each request saved the copy it made at its own change, the slow first one could land last,
// without wrapAround, and undo the second on disk. The test does not say which save comes last,
// only that the last one holds both changes.
TEST_F(SlowFirstSave, TheLastSaveHoldsEveryChange) {
  std::thread first([&] { EXPECT_EQ(call("POST", "/api/settings", R"({"hideCursor":false})").status, 200); });
  // The first request has changed the settings and is in its slow save.
  testkit::waitUntil(
      [&] {
        // The lock is taken anew for each look, so the server's thread can get it in between and
        // make the change.
        base::MutexLock lk(app_->mu);
        return !app_->cfg.HideCursor;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
  EXPECT_EQ(call("POST", "/api/settings", R"({"wrapAround":true})").status, 200);
  first.join();
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.saved.size() == 2; }));
  std::lock_guard lk(rec_.mu);
  EXPECT_FALSE(rec_.saved.back().HideCursor);
  EXPECT_TRUE(rec_.saved.back().WrapAround);
}

// Covers an empty body, a cut-off one, an array in place of an object, and members of the wrong
// type. A number as machineName is an error, while null, as shown further up, is accepted and
// changes nothing.
TEST_F(Settings, UndecodableBodiesChangeNothing) {
  for (const char* body : {"", "{", "[]", R"({"hideCursor":"no"})", R"({"machineName":5})"}) {
    RawReply r = call("POST", "/api/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "bad json\n") << body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
  std::lock_guard lk(rec_.mu);
  EXPECT_TRUE(rec_.saved.empty());
}

using Layout = EngineFixture;

// Names are cleaned wherever they are used as keys, so "bravo " in the positions and "bravo" in
// the layout both mean BRAVO. An address is kept for DELTA although it is not in the layout, and a
// blank address, as for echo, is left out without being reported as refused.
TEST_F(Layout, ReplacesLayoutPositionsAndAddresses) {
  // One character over the limit, against okAddr, which is exactly at it.
  std::string longAddr(256, 'a');
  std::string okAddr(255, 'b');
  json body = {{"layout", {kSelf, "bravo"}},
               {"positions", {{"bravo ", {{"x", 4}, {"y", 0}}}, {kSelf, {{"x", 0}, {"y", 0}}}}},
               {"addresses", {{"bravo", "  10.0.0.2 "}, {"charlie", longAddr}, {"delta", okAddr}, {"echo", "  "}}}};
  // The count is read before the request, so that a wake-up caused by it can be told from earlier
  // ones.
  const uint64_t wakes = app_->dialWake.count();
  RawReply r = call("POST", "/api/layout", body.dump());
  json j = r.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["layout"], json({kSelf, "BRAVO"}));
  EXPECT_EQ(j["positions"], json({{kSelf, {{"x", 0}, {"y", 0}}}, {"BRAVO", {{"x", 4}, {"y", 0}}}}));
  EXPECT_EQ(j["addresses"], json({{"BRAVO", "10.0.0.2"}, {"DELTA", okAddr}}));
  // Refusals are listed under the name as it was sent, here in lower case, so the page can match
  // them to what the user typed.
  EXPECT_EQ(j["refused"], json({{"addresses", {{"charlie", "Longer than 255 characters"}}}}));
  EXPECT_NE(app_->dialWake.count(), wakes);  // a dial loop asleep with everyone connected looks again
  {
    base::MutexLock lk(app_->mu);
    EXPECT_EQ(app_->cfg.Layout, (std::vector<std::string>{kSelf, "BRAVO"}));
    EXPECT_EQ(app_->cfg.Positions.at("BRAVO"), (config::Pos{4, 0}));
    EXPECT_EQ(app_->cfg.Addresses.at("BRAVO"), "10.0.0.2");
    EXPECT_EQ(app_->cfg.Addresses.count("CHARLIE"), 0u);
    EXPECT_EQ(app_->cfg.Addresses.at("DELTA"), okAddr);
    EXPECT_EQ(app_->cfg.Addresses.count("ECHO"), 0u);
  }
  EXPECT_TRUE(rec_.waitFor([&] { return rec_.menuUpdates == 1; }));
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.closeAll, 0);  // peers stay connected
  EXPECT_EQ(rec_.saved.size(), 1u);
}

// A name that does not make it into the layout is named with its reason; the rest is applied.
TEST_F(Layout, TheAnswerSaysWhyEachNameWasNotTaken) {
  // This PC is not in the list sent but still gets the first of the eight places, which leaves
  // seven for p1 to p7. The second "P1" is refused as a repeat because names are compared after
  // being put in upper case. Repeats and unusable names take no place.
  json body = {{"layout", {"p1", "P1", "\u00dc\u00dc", "", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}},
               {"addresses", {{"\u00dc\u00dc", "10.0.0.9"}, {"p1", " 10.0.0.1 "}}}};
  RawReply r = call("POST", "/api/layout", body.dump());
  ASSERT_EQ(r.status, 200);
  json j = r.json();
  // This PC keeps its place, so the 8th and 9th names sent find none.
  EXPECT_EQ(j["layout"], json({kSelf, "P1", "P2", "P3", "P4", "P5", "P6", "P7"}));
  EXPECT_EQ(j["refused"], json({{"layout",
                                 {{"P1", "Already in the layout"},
                                  {"\u00dc\u00dc", "Not a name: use the letters A to Z, digits, - _ and ."},
                                  {"", "Type a name"},
                                  {"p8", "8 PCs at most"},
                                  {"p9", "8 PCs at most"}}},
                                {"addresses", {{"\u00dc\u00dc", "Not a name: use the letters A to Z, digits, - _ and ."}}}}));
  EXPECT_EQ(j["addresses"], json({{"P1", "10.0.0.1"}}));
  // The body had no positions, yet each of the eight PCs in the layout is given one.
  EXPECT_EQ(j["positions"].size(), 8u);
  EXPECT_EQ(settings().Layout, j["layout"].get<std::vector<std::string>>());

  // A full layout with one more, as "Add machine" sends it: refused, the layout as it was.
  std::vector<std::string> full = j["layout"];
  full.push_back("NINTH");
  // This PC is in the list this time, so eight names fit and only the ninth is refused.
  json again = call("POST", "/api/layout", json{{"layout", full}}.dump()).json();
  EXPECT_EQ(again["refused"], json({{"layout", {{"NINTH", "8 PCs at most"}}}}));
  EXPECT_EQ(again["layout"], j["layout"]);
  // Renamed on the way in is not refused: the answer's layout shows the name stored.
  json renamed = call("POST", "/api/layout", json{{"layout", {kSelf, "\u00dcBER"}}}.dump()).json();
  EXPECT_EQ(renamed["layout"], json({kSelf, "BER"}));
  EXPECT_EQ(renamed["refused"], json::object());
}

// The first request puts BRAVO in, so that the second has something to remove. A missing "layout"
// counts as an empty one, not as a wish to leave things alone.
TEST_F(Layout, WithoutALayoutOnlyThisPCStays) {
  call("POST", "/api/layout", R"({"layout":["BRAVO"]})");
  EXPECT_EQ(call("POST", "/api/layout", R"({"addresses":{}})").status, 200);
  base::MutexLock lk(app_->mu);
  EXPECT_EQ(app_->cfg.Layout, std::vector<std::string>{kSelf});
  EXPECT_TRUE(app_->cfg.Addresses.empty());
}

// 2147483648 is one more than a 32-bit int can hold, and 18446744073709551615 is the largest
// 64-bit unsigned number. A fraction such as 1.5 is refused rather than cut to 1.
TEST_F(Layout, BadBodiesAre400) {
  // A cell number that an int cannot hold is refused, the largest unsigned one too (once wrapped to -1).
  for (const char* body : {"nope", R"({"layout":"ALPHA"})", R"({"positions":{"A":{"x":"1"}}})", R"({"addresses":{"A":1}})",
                           R"({"positions":{"A":{"x":2147483648}}})", R"({"positions":{"A":{"y":18446744073709551615}}})",
                           R"({"positions":{"A":{"x":1.5}}})"}) {
    RawReply r = call("POST", "/api/layout", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "bad json\n");
  }
}

using Key = EngineFixture;

// Lengths of 7 and 129 lie just outside the range; the test below shows that 128 is accepted. The
// third key has only 3 characters once the spaces are trimmed.
TEST_F(Key, LengthLimitsShareOneMessage) {
  for (const std::string& key : {std::string(7, 'k'), std::string(129, 'k'), std::string("  abc  ")}) {
    RawReply r = call("POST", "/api/key", json{{"key", key}}.dump());
    EXPECT_EQ(r.status, 400) << key.size();
    EXPECT_EQ(r.body, "The security key must be at least 8 characters.\n");
  }
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.closeAll, 0);
  EXPECT_TRUE(rec_.saved.empty());
}

// A new key makes an earlier "doesn't match" status out of date, so BRAVO's is cleared, while
// CHARLIE's has nothing to do with the key and stays.
TEST_F(Key, StoredInUpperCaseRederivedAndPeersClosed) {
  {
    base::MutexLock lk(app_->mu);
    app_->pcs.setStatus("BRAVO", "Security key doesn't match");
    app_->pcs.setStatus("CHARLIE", "Disconnected");
  }
  // The longest key accepted, one character below the refused one above.
  std::string k128(128, 'z');
  RawReply big = call("POST", "/api/key", json{{"key", k128}}.dump());
  EXPECT_EQ(big.status, 200);
  RawReply r = call("POST", "/api/key", R"({"key":" abcd-efgh "})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json({{"ok", true}, {"key", "ABCD-EFGH"}}));
  // Derived from the stored form, so a master made from the text as typed, with its spaces and
  // lower case, would not match.
  proto::Key want = proto::DeriveMaster("ABCD-EFGH");
  {
    base::MutexLock lk(app_->mu);
    EXPECT_EQ(app_->cfg.SecurityKey, "ABCD-EFGH");
    EXPECT_TRUE(std::equal(want.begin(), want.end(), app_->master.begin()));
    EXPECT_EQ(app_->pcs.status("BRAVO"), "");
    EXPECT_EQ(app_->pcs.status("CHARLIE"), "Disconnected");
  }
  std::lock_guard lk(rec_.mu);
  // One disconnect for each of the two accepted keys, since open connections were made under the
  // key before.
  EXPECT_EQ(rec_.closeAll, 2);
  EXPECT_EQ(rec_.saved.back().SecurityKey, "ABCD-EFGH");
}

// The hooks take the App lock on every event: the slow derivation must not run under it.
class KeyDerivation : public EngineFixture {
 protected:
  // Wraps the derivation so that each call first notes whether the App lock was free, then runs
  // the real one, so that the resulting master can still be checked.
  ApiServices services() override {
    ApiServices s = EngineFixture::services();
    s.deriveMaster = [this](std::string_view key) {
      // Asked from another thread: a std::mutex may not be tried by the thread that holds it.
      bool free = std::async(std::launch::async, [this] {
                    // The lock is released at once on the thread that took it. The get() waits for
                    // this answer, so the probe is over before the derivation starts.
                    if (!app_->mu.try_lock()) return false;
                    app_->mu.unlock();
                    return true;
                  }).get();
      derivedWhileFree.push_back(free);
      return proto::DeriveMaster(key);
    };
    return s;
  }
  std::vector<bool> derivedWhileFree;  // written on the server's thread, read after the reply
};

// Runs both ways to a new key, typed and generated, and checks that the stored key and the master
// belong together after each.
TEST_F(KeyDerivation, RunsWithoutTheAppLockAndTheResultIsSwappedIn) {
  for (const char* body : {R"({"key":"first-key-1"})", R"({"generate":true})"}) {
    RawReply r = call("POST", "/api/key", body);
    ASSERT_EQ(r.status, 200) << body;
    std::string key = r.json()["key"];
    proto::Key want = proto::DeriveMaster(key);
    base::MutexLock lk(app_->mu);
    EXPECT_EQ(app_->cfg.SecurityKey, key);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), app_->master.begin())) << body;
  }
  // Exactly two entries: one derivation for each request, both with the lock free.
  EXPECT_EQ(derivedWhileFree, (std::vector<bool>{true, true}));
}

// "short" has 5 characters and would be refused if it were looked at, so the 200 shows that
// "generate" takes precedence.
TEST_F(Key, GenerateIgnoresTheSentKey) {
  RawReply r = call("POST", "/api/key", R"({"key":"short","generate":true})");
  ASSERT_EQ(r.status, 200);
  std::string key = r.json()["key"];
  EXPECT_EQ(key.size(), 19u);
  EXPECT_EQ(key[4], '-');
  base::MutexLock lk(app_->mu);
  EXPECT_EQ(app_->cfg.SecurityKey, key);
}

// ---- actions ---------------------------------------------------------------------------------------

using Actions = EngineFixture;

// Sending "on" twice leaves the lock on, so the request sets the state and does not toggle it. A
// missing "on" or an unreadable body turns it off, and the reply is 200 all the same.
TEST_F(Actions, GameLockFollowsOnAndBadBodiesMeanOff) {
  struct Step {
    const char* body;
    bool after;
  } steps[] = {{R"({"on":true})", true}, {R"({"on":true})", true}, {"{}", false},
               {R"({"on":true})", true}, {"garbage", false}, {"garbage", false}};
  for (const auto& s : steps) {
    EXPECT_EQ(call("POST", "/api/gamelock", s.body).status, 200) << s.body;
    base::MutexLock lk(app_->mu);
    EXPECT_EQ(app_->control.gameLock, s.after) << s.body;
  }
}

// The replies do not wait for the work, so the recorder is waited on afterwards. A check with an
// unreadable body still runs, as one that the user did not ask for.
TEST_F(Actions, BackgroundActionsStartAndReplyOk) {
  EXPECT_EQ(call("POST", "/api/update/check", "{}").body, "{\"ok\":true}\n");
  EXPECT_EQ(call("POST", "/api/update/check", R"({"user":true})").status, 200);
  EXPECT_EQ(call("POST", "/api/update/check", "not json").status, 200);
  EXPECT_EQ(call("POST", "/api/update/install", "{}").status, 200);
  EXPECT_EQ(call("POST", "/api/open-received", "{}").status, 200);
  EXPECT_TRUE(rec_.waitFor([&] { return rec_.updateChecks.size() == 3 && rec_.installs == 1; }));
  std::lock_guard lk(rec_.mu);
  std::vector<bool> checks = rec_.updateChecks;
  // The checks may finish in any order, so they are sorted, which puts false before true.
  std::sort(checks.begin(), checks.end());
  EXPECT_EQ(checks, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(rec_.openReceived, 1);
}

TEST_F(Actions, ReleaseAsksTheCursorWorkerToShowThePointer) {
  EXPECT_EQ(call("POST", "/api/release", "{}").status, 200);
  // tryPop does not wait, so the request must have put its value in the channel before it replied.
  auto v = app_->cursorCh.tryPop();
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(*v);
}

// The quit request reaches the loop as a window message. The test therefore needs a real tray
// window whose handler leaves the loop on wmQuit, and the App has to know that window's handle.
TEST_F(Actions, QuitRepliesFirstThenLeavesTheLoopWithTheExitCode) {
  auto* ui = host_->platform.ui;
  ASSERT_TRUE(ui->createTrayWindow(false, [ui](uint32_t msg, uintptr_t, intptr_t) {
    if (msg == platform::wmQuit) ui->quitLoop();
  }).ok());
  {
    base::MutexLock lk(app_->mu);
    app_->trayHwnd = ui->trayWindow();
    // A recognisable exit code, to show at the end that quitting does not overwrite it.
    app_->exitCode = 31;
  }
  std::atomic<bool> ended{false};
  std::chrono::steady_clock::time_point endedAt;
  std::thread loop([&] {
    ui->runLoop();
    // The time is written before the atomic flag is set and read only after the join, so it needs
    // no lock of its own.
    endedAt = std::chrono::steady_clock::now();
    ended = true;
  });
  // Read before the request is sent, so the span checked below includes the round trip.
  auto asked = std::chrono::steady_clock::now();
  RawReply r = call("POST", "/api/quit", "{}");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  bool quitByApi = testkit::waitUntil([&] { return ended.load(); }, 20s, 100ms);
  if (!quitByApi) ui->post(platform::wmQuit);  // do not leave the loop thread behind
  // The join comes before the assertion: leaving the test with the thread still joinable would end
  // the whole program.
  loop.join();
  ASSERT_TRUE(quitByApi);
  EXPECT_GE(endedAt - asked, 290ms);  // the reply had time to leave first
  base::MutexLock lk(app_->mu);
  EXPECT_EQ(app_->exitCode, 31);
  EXPECT_EQ(rec_.serviceStops, 0);
}

class AgentActions : public EngineFixture {
 protected:
  // The role is all that differs from the other action tests; it decides what a quit request does.
  Role role() const override { return Role::Agent; }
};

// In this role the reply is the same, but the service is stopped through the recorder and the
// App's own quit flag stays down.
TEST_F(AgentActions, QuitStopsTheServiceInstead) {
  RawReply r = call("POST", "/api/quit", "{}");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(rec_.waitFor([&] { return rec_.serviceStops == 1; }));
  auto lines = recentLogs(5);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // Only the end of the line is compared, since the logger may put other text in front of the
    // message.
    return l.ends_with("Quit requested from Settings; stopping the service");
  }));
  EXPECT_FALSE(app_->quit.raised());
}

}  // namespace
}  // namespace tarnlink::http::testing
