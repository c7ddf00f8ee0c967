// The request checks, the route table, JSON escaping and the page filling, called directly.
#include <gtest/gtest.h>

#include "assets/assets.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"

namespace tarnlink::http {
namespace {

// The guard cases below cut this by one character or add one, to show that the whole token has to
// match.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Builds a request without the parser. splitTarget has to come after the target is set, since it
// derives from it the path and query that the routes and queryValue work with.
Request req(std::string method, std::string target, Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  splitTarget(r);
  return r;
}

TEST(HostRule, OnlyThisPCByExactName) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:12950", true}, {"localhost:12950", true}, {"127.0.0.1", true}, {"localhost", true},
      {"localhost:", true},  // cut at the last colon leaves the name
      {"[::1]:12950", false}, {"[::1]", false}, {"LOCALHOST:12950", false}, {"localhost.:12950", false},
      {"192.168.1.20:12950", false}, {"", false}, {"127.0.0.2", false}, {"evil.example", false},
      {"127.0.0.1:12950:1", false}, {" localhost", false}, {"localhost.evil:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host), c.ok) << "Host: " << c.host;
}

TEST(HostRule, RefusesAMissingOrDoubledHostBeforeAnyRoute) {
  bool reached = false;
  Handler h = withHostCheck([&](const Request&, Response&) { reached = true; });
  // No Host, two of them, and a wrong one. The pair is refused although its first value would pass
  // alone.
  for (const Headers& hs : {Headers{}, Headers{{"Host", "localhost"}, {"Host", "evil"}}, Headers{{"Host", "evil"}}}) {
    Response res;
    h(req("GET", "/__tarnlink/ping", hs), res);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "forbidden\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
  // Has to be checked before the valid request below, which sets the flag.
  EXPECT_FALSE(reached);
  Response res;
  // The header's name is matched without regard to case, unlike its value.
  h(req("GET", "/", {{"host", "127.0.0.1:12950"}}), res);
  EXPECT_TRUE(reached);
}

// The token is checked first, so a request that is wrong in both ways gets 403 and not 415. After
// that, any method other than exactly "GET" needs a JSON content type. Its value is case-sensitive
// but may carry parameters such as a charset; header names may be in any case.
TEST(TokenGuard, TokenFirstThenContentType) {
  int calls = 0;
  Handler h = withTokenGuard(kToken, [&](const Request&, Response& res) {
    ++calls;
    writeOK(res);
  });
  struct Case {
    const char* method;
    Headers headers;
    int status;
    const char* body;
  } cases[] = {
      {"POST", {{"Content-Type", "text/plain"}}, 403, "forbidden\n"},
      {"POST", {{"X-Tarnlink-Token", kToken.substr(0, 31)}, {"Content-Type", "application/json"}}, 403, "forbidden\n"},
      {"POST", {{"X-Tarnlink-Token", kToken + "0"}, {"Content-Type", "application/json"}}, 403, "forbidden\n"},
      {"GET", {{"X-Tarnlink-Token", "ffffffffffffffffffffffffffffffff"}}, 403, "forbidden\n"},
      {"POST", {{"X-Tarnlink-Token", kToken}, {"Content-Type", "text/plain"}}, 415, "bad content type\n"},
      {"POST", {{"X-Tarnlink-Token", kToken}}, 415, "bad content type\n"},
      {"get", {{"X-Tarnlink-Token", kToken}}, 415, "bad content type\n"},  // methods are exact
      {"POST", {{"X-Tarnlink-Token", kToken}, {"Content-Type", "Application/JSON"}}, 415, "bad content type\n"},
      {"POST", {{"X-Tarnlink-Token", kToken}, {"Content-Type", "application/json; charset=utf-8"}}, 200, "{\"ok\":true}\n"},
      {"PUT", {{"x-tarnlink-token", kToken}, {"content-type", "application/json"}}, 200, "{\"ok\":true}\n"},
      {"GET", {{"X-Tarnlink-Token", kToken}}, 200, "{\"ok\":true}\n"},
  };
  int expectCalls = 0;
  for (const auto& c : cases) {
    Response res;
    h(req(c.method, "/api/settings", c.headers), res);
    EXPECT_EQ(res.status, c.status) << c.method;
    EXPECT_EQ(res.body, c.body);
    if (c.status == 200) {
      ++expectCalls;
      EXPECT_EQ(res.header("Cache-Control"), "no-store");
      EXPECT_EQ(res.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      // The no-store mark belongs to answers that passed the guard; refusals go without it.
      EXPECT_FALSE(res.has("Cache-Control"));
    }
  }
  // Equal counts show that a refused request did not reach the inner handler.
  EXPECT_EQ(calls, expectCalls);
}

TEST(Routes, ExactPathsElseThePageRouteWhichAnswers404) {
  Mux mux;
  mux.handle("/api/state", [](const Request&, Response& res) { res.body = "state"; });
  // The Mux hands any path it does not know to this fallback, so the 404s below come from
  // servePage, which serves the page for "/" alone. A trailing slash, another case or a doubled
  // slash is not corrected to a known path.
  mux.fallback([](const Request& r, Response& res) { servePage(r, res, "page __TARNLINK_TOKEN__", kToken, "2.1.5"); });
  for (const char* path : {"/index.html", "/favicon.ico", "/api/state/", "/api/State", "/api", "//", "/api/state/x"}) {
    Response res;
    mux(req("GET", path), res);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
  Response res;
  // Routes are matched on the path after the query has been split off.
  mux(req("GET", "/api/state?x=1"), res);
  EXPECT_EQ(res.body, "state");
  Response page;
  mux(req("DELETE", "/?q"), page);  // any method, query ignored
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "page " + kToken);
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The token is filled into a script written in the page itself, which a browser would not run
  // under this policy without 'unsafe-inline'. frame-ancestors 'none' forbids framing, as
  // X-Frame-Options does.
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; frame-ancestors 'none'");
}

TEST(PageFill, EveryPlaceholderIsFilled) {
  // The version stands in the template twice, so replacing the first match would not be enough.
  EXPECT_EQ(fillPage("a__TARNLINK_TOKEN__b__TARNLINK_VERSION__c__TARNLINK_VERSION__", "T", "2.1.5"), "aTb2.1.5c2.1.5");
  // A token that happens to contain a placeholder's text is not filled again.
  EXPECT_EQ(fillPage("__TARNLINK_TOKEN__", "__TARNLINK_TOKEN__", "v"), "__TARNLINK_TOKEN__");

  // The real page is searched for the common prefix of the placeholders, so one that fillPage does
  // not know would show up as well.
  std::string page = fillPage(assets::dashboardPage(), kToken, "2.1.5");
  EXPECT_EQ(page.find("__TARNLINK_"), std::string::npos);
  EXPECT_NE(page.find("const TOKEN = \"" + kToken + "\""), std::string::npos);
  size_t first = page.find("2.1.5");
  ASSERT_NE(first, std::string::npos);
  // The search starts one past the first match, so this demands a second place that shows the
  // version.
  EXPECT_NE(page.find("2.1.5", first + 1), std::string::npos);
}

TEST(Icon, IsTheEmbeddedPNG) {
  std::string_view png = assets::iconPng();
  ASSERT_GT(png.size(), 8u);
  // These eight bytes are the signature with which a PNG file begins.
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

TEST(WriteJSON, EscapesMarkupCharactersInsideStringsOnly) {
  Response res;
  // The ordered type keeps "b" before "a" in the output. The byte 0xff is not valid UTF-8; the
  // library's default would throw on it, while writeJSON puts U+FFFD (ef bf bd) in its place.
  nlohmann::ordered_json v{{"b", "</script><b>&amp;"}, {"a", 1}, {"bad", std::string("x\xff", 2)}};
  writeJSON(res, v);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"b\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;\",\"a\":1,\"bad\":\"x\xef\xbf\xbd\"}\n");
  // What was written reads back as what was meant.
  EXPECT_EQ(nlohmann::json::parse(res.body)["b"], "</script><b>&amp;");
}

// writeError adds the line feed itself, so callers pass the bare text.
TEST(WriteError, IsPlainTextWithALineFeed) {
  Response res;
  writeError(res, "unknown PC", 404);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "unknown PC\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

// The first "since" wins over the later 9, and %33 decodes to 3, giving "123abc". A name without
// "=" is present with an empty value, which differs from a missing name. "+" becomes a space, and
// an escape cut short, such as "%2", stays as it is.
TEST(Query, FirstValueDecoded) {
  Request r = req("GET", "/api/tray?x=1&since=12%33abc&since=9&flag");
  EXPECT_EQ(r.queryValue("since"), "123abc");
  EXPECT_EQ(r.queryValue("flag"), "");
  EXPECT_EQ(r.queryValue("none"), std::nullopt);
  EXPECT_EQ(queryUnescape("a+b%2"), "a b%2");
}

}  // namespace
}  // namespace tarnlink::http
