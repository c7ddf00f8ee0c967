// Control messages: the worked byte layouts, the JSON records and what decoders refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/messages.hpp"

namespace tarnlink::proto {
namespace {

// Reads two hex digits every three characters, so pairs must be parted by exactly one character,
// which is skipped unchecked. The bound i + 1 lets the last pair stand without a trailing
// separator: "04" gives one byte. A pair that doesn't start with a hex digit can make std::stoi
// throw.
Message hexMsg(std::string_view h) {
  Message m;
  for (size_t i = 0; i + 1 < h.size(); i += 3) m.push_back(std::byte(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return m;
}
// Puts the text behind the type byte without checking it, so tests can feed decoders broken JSON
// that the builders would not produce.
Message textMsg(uint8_t type, std::string_view json) {
  Message m{std::byte(type)};
  for (char c : json) m.push_back(std::byte(c));
  return m;
}
// Skips the type byte. The message must not be empty, or size() - 1 would wrap around.
std::string payload(const Message& m) { return std::string(reinterpret_cast<const char*>(m.data()) + 1, m.size() - 1); }

TEST(Messages, FixedLayoutsBuildAndDecodeAsOnTheWire) {
  // A move to (1920, -100).
  EXPECT_EQ(buildMove(1920, -100), hexMsg("05 00 00 07 80 FF FF FF 9C"));
  // Coordinates are four bytes each, high byte first, in two's complement: 1920 is 00 00 07 80 and
  // -100 is FF FF FF 9C.
  auto p = decodePoint(hexMsg("05 00 00 07 80 FF FF FF 9C"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->X, 1920);
  EXPECT_EQ(p->Y, -100);
  EXPECT_EQ(buildEnter(-1, 0x7FFFFFFF), hexMsg("03 FF FF FF FF 7F FF FF FF"));
  // The lowest 32-bit value is spelled as a subtraction because the literal 2147483648 does not
  // fit in a 32-bit int. This also shows decodePoint taking an enter message as well as a move.
  EXPECT_EQ(decodePoint(buildEnter(-2147483647 - 1, 5)), (geom::Point{-2147483647 - 1, 5}));

  // Right Ctrl up: key code 163, scan code 29, extended and up.
  EXPECT_EQ(buildKey(163, 29, keyExtended | keyUp), hexMsg("08 00 A3 00 1D 00 00 00 03"));
  // Key code and scan code take two bytes each (163 is 00 A3, 29 is 00 1D), the flags four. The
  // flags value 3 has both the extended and the up bit set.
  auto k = decodeKey(hexMsg("08 00 A3 00 1D 00 00 00 03"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->VK, 163);
  EXPECT_EQ(k->Scan, 29);
  EXPECT_EQ(k->Flags, 3u);

  // One notch towards the user on the vertical wheel.
  EXPECT_EQ(buildWheel(-120, false), hexMsg("07 FF FF FF 88 00"));
  // The delta is a signed four-byte value, -120 being FF FF FF 88, and the last byte carries the
  // direction.
  auto w = decodeWheel(hexMsg("07 FF FF FF 88 00"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Delta, -120);
  EXPECT_FALSE(w->Horizontal);
  EXPECT_TRUE(decodeWheel(hexMsg("07 00 00 00 78 01"))->Horizontal);
  EXPECT_FALSE(decodeWheel(hexMsg("07 00 00 00 78 02"))->Horizontal) << "only the byte 1 means horizontal";

  EXPECT_EQ(buildButton(4, true), hexMsg("06 04 01"));
  EXPECT_TRUE(decodeButton(hexMsg("06 01 01"))->Down);
  EXPECT_FALSE(decodeButton(hexMsg("06 01 02"))->Down) << "a down byte of 2 means up";
  EXPECT_EQ(decodeButton(hexMsg("06 03 00"))->Button, 3);

  EXPECT_EQ(buildLeave(), hexMsg("04"));
  EXPECT_EQ(buildPing(), hexMsg("0A"));
  EXPECT_EQ(buildZoneHide(), hexMsg("0C"));
}

TEST(Messages, ShortOrForeignMessagesDecodeToNothing) {
  EXPECT_FALSE(decodeButton(hexMsg("06 01")));  // two bytes
  EXPECT_FALSE(decodePoint(hexMsg("05 00 00 07 80 FF FF FF")));
  EXPECT_FALSE(decodeWheel(hexMsg("07 FF FF FF 88")));
  EXPECT_FALSE(decodeKey(hexMsg("08 00 A3 00 1D 00 00 00")));
  // With no type byte to look at, the decoder has to check the length first.
  EXPECT_FALSE(decodePoint(Message{}));
  // Key and point messages are both nine bytes long, so only the type byte tells them apart.
  EXPECT_FALSE(decodePoint(hexMsg("08 00 A3 00 1D 00 00 00 03"))) << "a key message is not a point";
  EXPECT_FALSE(decodeKey(hexMsg("05 00 00 07 80 FF FF FF 9C")));
  // Bytes beyond the fixed fields are ignored.
  EXPECT_EQ(decodePoint(hexMsg("05 00 00 00 01 00 00 00 02 EE EE")), (geom::Point{1, 2}));
}

// The minimum counts the type byte: a move is 1 + 4 + 4 = 9, a wheel 1 + 4 + 1 = 6. Messages with
// a JSON or text body need just 1, and the types listed with 0 have no minimum here.
TEST(Messages, MinimumLengths) {
  struct Case {
    uint8_t type;
    size_t min;
  } cases[] = {{msgHello, 1},  {msgScreen, 1}, {msgEnter, 9},     {msgLeave, 1},  {msgMove, 9},
               {msgButton, 3}, {msgWheel, 6},  {msgKey, 9},       {msgClipboard, 1}, {msgPing, 1},
               {msgZoneShow, 1}, {msgZoneHide, 1}, {msgDrop, 1}, {14, 0}, {msgFileHeader, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(minLength(c.type), c.min) << int(c.type);
}

TEST(Messages, HelloJsonHasFixedOrderAndOmitsEmptyMonitors) {
  Hello h{"a1b2", "DESK-1", "2.1.5", Screen{0, 0, 1920, 1080, {}}};
  EXPECT_EQ(payload(buildHello(h)),
            R"({"id":"a1b2","name":"DESK-1","version":"2.1.5","screen":{"left":0,"top":0,"width":1920,"height":1080}})");
  // The screen is given by origin and size, monitors by their edges: from -1280 to 1920 makes the
  // width 3200.
  h.Screen = Screen{-1280, 0, 3200, 1080, {{-1280, 0, 0, 1024}, {0, 0, 1920, 1080}}};
  const Message m = buildHello(h);
  EXPECT_EQ(payload(m),
            R"({"id":"a1b2","name":"DESK-1","version":"2.1.5","screen":{"left":-1280,"top":0,"width":3200,)"
            R"("height":1080,"monitors":[{"l":-1280,"t":0,"r":0,"b":1024},{"l":0,"t":0,"r":1920,"b":1080}]}})");
  auto back = decodeHello(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  EXPECT_EQ(uint8_t(m[0]), msgHello);
}

TEST(Messages, ScreenJsonDecoding) {
  struct Case {
    const char* json;
    bool ok;
    Screen want;
  } cases[] = {
      {R"({"left":0,"top":0,"width":0,"height":1080})", true, {0, 0, 0, 1080, {}}},
      {R"({"width":800,"height":600,"extra":[1,2]})", true, {0, 0, 800, 600, {}}},
      {R"({"width":800,"height":600,"monitors":null})", true, {0, 0, 800, 600, {}}},
      {R"({"width":800,"height":600,"monitors":[{"l":1,"t":2,"r":3,"b":4}]})", true, {0, 0, 800, 600, {{1, 2, 3, 4}}}},
      {R"({"width":"800"})", false, {}},
      {R"({"width":2147483648})", false, {}},
      {R"({"left":-2147483649})", false, {}},
      {R"({"width":1.5})", false, {}},
      {R"({"monitors":{"l":1}})", false, {}},
      {R"({"monitors":[5]})", false, {}},
      {R"([1,2])", false, {}},
      {R"({"width":800)", false, {}},
      {"", false, {}},
  };
  // Missing fields read as 0 and unknown ones are skipped, but a wrong type, a fraction or a
  // number one past the 32-bit range fails the whole message rather than being clamped.
  for (const auto& c : cases) {
    auto s = decodeScreen(textMsg(msgScreen, c.json));
    EXPECT_EQ(s.has_value(), c.ok) << c.json;
    // Keeps a failed expectation above from dereferencing an empty result.
    if (s && c.ok) {
      EXPECT_EQ(*s, c.want) << c.json;
    }
  }
  EXPECT_FALSE(decodeScreen(textMsg(msgHello, R"({"width":1})"))) << "type byte must match";
}

TEST(Messages, HelloRejectsWrongTypes) {
  EXPECT_FALSE(decodeHello(textMsg(msgHello, R"({"id":1,"name":"A"})")));
  EXPECT_FALSE(decodeHello(textMsg(msgHello, R"({"id":"x","screen":"big"})")));
  auto h = decodeHello(textMsg(msgHello, R"({"id":"x","name":"A","version":"2.1.5"})"));
  ASSERT_TRUE(h);
  // A missing screen leaves the default one, whereas a screen of the wrong type rejects the
  // greeting.
  EXPECT_EQ(h->Screen, Screen{});
  // Invalid UTF-8 in a name is replaced, not a reason to lose the greeting.
  Hello bad{"id", std::string("PC\xff"), "2.1.5", {}};
  auto round = decodeHello(buildHello(bad));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->Name, "PC\xEF\xBF\xBD");
}

TEST(Messages, DropZoneDecoding) {
  DropZone z{geom::Dir::Right, "LAPTOP", 1919, 500};
  EXPECT_EQ(payload(buildZoneShow(z)), R"({"dir":2,"target":"LAPTOP","x":1919,"y":500})");
  EXPECT_EQ(uint8_t(buildDrop(z)[0]), msgDrop);
  // Show and drop messages share one JSON body, and decodeDropZone accepts either type byte.
  EXPECT_EQ(decodeDropZone(buildDrop(z)), z);

  struct Case {
    const char* json;
    bool ok;
    const char* target;
  } cases[] = {
      {R"({"dir":1,"target":"  office pc ","x":0,"y":0})", true, "OFFICEPC"},
      {R"({"dir":4,"target":"b","x":-5,"y":7})", true, "B"},
      {R"({"dir":0,"target":"B","x":0,"y":0})", false, ""},
      {R"({"dir":5,"target":"B","x":0,"y":0})", false, ""},
      {R"({"dir":-1,"target":"B"})", false, ""},
      {R"({"dir":2,"target":"!!!"})", false, ""},
      {R"({"dir":2,"target":""})", false, ""},
      {R"({"dir":2})", false, ""},
      {R"({"dir":"2","target":"B"})", false, ""},
      {R"({"dir":2,"target":"B")", false, ""},
  };
  // Directions run from 1 to 4. Targets come back normalised, "  office pc " as "OFFICEPC", and a
  // target such as "!!!" is refused just like an empty one.
  for (const auto& c : cases) {
    auto got = decodeDropZone(textMsg(msgZoneShow, c.json));
    EXPECT_EQ(got.has_value(), c.ok) << c.json;
    if (got && c.ok) {
      EXPECT_EQ(got->Target, c.target);
    }
  }
  EXPECT_FALSE(decodeDropZone(textMsg(msgScreen, R"({"dir":1,"target":"B"})")));
}

TEST(Messages, ClipboardCarriesTextUnchanged) {
  std::string text = "zwei\nZeilen \xE2\x9C\x93";
  Message m = buildClipboard(text);
  EXPECT_EQ(uint8_t(m[0]), msgClipboard);
  // The body is raw bytes, not JSON, so the line break and the multi-byte character need no
  // escaping.
  EXPECT_EQ(decodeClipboard(m), text);
  // An empty optional would not equal "", so this also proves that decoding succeeded.
  EXPECT_EQ(decodeClipboard(hexMsg("09")), "") << "a bare type byte is an empty text";
  EXPECT_FALSE(decodeClipboard(hexMsg("0A 41")));
}

}  // namespace
}  // namespace tarnlink::proto
