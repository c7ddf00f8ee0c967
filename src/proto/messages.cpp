#include "proto/messages.hpp"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/name.hpp"

namespace tarnlink::proto {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

size_t minLength(uint8_t type) {
  switch (type) {
    case msgEnter:
    case msgMove:
    case msgKey:
      return 9;
    case msgButton:
      return 3;
    case msgWheel:
      return 6;
    case msgHello:
    case msgScreen:
    case msgLeave:
    case msgClipboard:
    case msgPing:
    case msgZoneShow:
    case msgZoneHide:
    case msgDrop:
      return 1;
    default:
      return 0;
  }
}

namespace {

uint16_t getU16(std::span<const std::byte> m, size_t at) { return uint16_t(uint16_t(m[at]) << 8 | uint16_t(m[at + 1])); }
uint32_t getU32(std::span<const std::byte> m, size_t at) {
  return uint32_t(m[at]) << 24 | uint32_t(m[at + 1]) << 16 | uint32_t(m[at + 2]) << 8 | uint32_t(m[at + 3]);
}

Message typed(uint8_t type, size_t reserve = 0) {
  Message m;
  m.reserve(1 + reserve);
  m.push_back(std::byte(type));
  return m;
}

Message withText(uint8_t type, std::string_view text) {
  Message m = typed(type, text.size());
  auto b = std::as_bytes(std::span(text));
  m.insert(m.end(), b.begin(), b.end());
  return m;
}

// Invalid UTF-8 in a name must not stop the message: it is replaced, as a decoder would see it.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

ojson screenJSON(const Screen& s) {
  ojson j;
  j["left"] = s.Left;
  j["top"] = s.Top;
  j["width"] = s.Width;
  j["height"] = s.Height;
  if (!s.Monitors.empty()) {
    ojson list = ojson::array();
    for (const auto& r : s.Monitors) {
      ojson o;
      o["l"] = r.Left;
      o["t"] = r.Top;
      o["r"] = r.Right;
      o["b"] = r.Bottom;
      list.push_back(std::move(o));
    }
    j["monitors"] = std::move(list);
  }
  return j;
}

// Reading JSON members (readMember, base/json.hpp): a member that is absent leaves the field as it
// is; one of the wrong type (or a number outside 32 bits, or a fraction) makes the whole record
// undecodable. null counts as absent.
bool readScreen(const json& j, Screen& s) {
  if (!j.is_object()) return false;
  if (!readMember(j, "left", s.Left) || !readMember(j, "top", s.Top) || !readMember(j, "width", s.Width) ||
      !readMember(j, "height", s.Height))
    return false;
  auto it = j.find("monitors");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  s.Monitors.reserve(it->size());
  for (const auto& m : *it) {
    if (!m.is_object()) return false;
    geom::Rect r;
    if (!readMember(m, "l", r.Left) || !readMember(m, "t", r.Top) || !readMember(m, "r", r.Right) || !readMember(m, "b", r.Bottom))
      return false;
    s.Monitors.push_back(r);
  }
  return true;
}

std::optional<json> parseObject(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string_view payloadText(std::span<const std::byte> msg) {
  return std::string_view(reinterpret_cast<const char*>(msg.data()) + 1, msg.size() - 1);
}

bool isType(std::span<const std::byte> msg, uint8_t type) {
  return !msg.empty() && uint8_t(msg[0]) == type && msg.size() >= minLength(type);
}

}  // namespace

std::string encodeScreen(const Screen& s) { return dump(screenJSON(s)); }

std::string encodeHello(const Hello& h) {
  ojson j;
  j["id"] = h.ID;
  j["name"] = h.Name;
  j["version"] = h.Version;
  j["screen"] = screenJSON(h.Screen);
  return dump(j);
}

std::string encodeDropZone(const DropZone& z) {
  ojson j;
  j["dir"] = int32_t(z.Dir);
  j["target"] = z.Target;
  j["x"] = z.X;
  j["y"] = z.Y;
  return dump(j);
}

Message buildHello(const Hello& h) { return withText(msgHello, encodeHello(h)); }
Message buildScreen(const Screen& s) { return withText(msgScreen, encodeScreen(s)); }

// Writes a short message's bytes in order.
class ShortWriter {
 public:
  explicit ShortWriter(uint8_t type) { put(type); }
  ShortWriter& put(uint8_t v) {
    m_.b_[m_.n_++] = std::byte(v);
    return *this;
  }
  ShortWriter& u16(uint16_t v) { return put(uint8_t(v >> 8)).put(uint8_t(v)); }
  ShortWriter& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  ShortMessage done() const { return m_; }

 private:
  ShortMessage m_;
};

ShortMessage shortEnter(int32_t x, int32_t y) { return ShortWriter(msgEnter).u32(uint32_t(x)).u32(uint32_t(y)).done(); }
ShortMessage shortMove(int32_t x, int32_t y) { return ShortWriter(msgMove).u32(uint32_t(x)).u32(uint32_t(y)).done(); }
ShortMessage shortButton(uint8_t button, bool down) {
  return ShortWriter(msgButton).put(button).put(down ? 1 : 0).done();
}
ShortMessage shortWheel(int32_t delta, bool horizontal) {
  return ShortWriter(msgWheel).u32(uint32_t(delta)).put(horizontal ? 1 : 0).done();
}
ShortMessage shortKey(uint16_t vk, uint16_t scan, uint32_t flags) {
  return ShortWriter(msgKey).u16(vk).u16(scan).u32(flags).done();
}

Message buildEnter(int32_t x, int32_t y) { return shortEnter(x, y).message(); }
Message buildMove(int32_t x, int32_t y) { return shortMove(x, y).message(); }
Message buildLeave() { return typed(msgLeave); }
Message buildButton(uint8_t button, bool down) { return shortButton(button, down).message(); }
Message buildWheel(int32_t delta, bool horizontal) { return shortWheel(delta, horizontal).message(); }
Message buildKey(uint16_t vk, uint16_t scan, uint32_t flags) { return shortKey(vk, scan, flags).message(); }
Message buildClipboard(std::string_view text) { return withText(msgClipboard, text); }
Message buildPing() { return typed(msgPing); }
Message buildZoneShow(const DropZone& z) { return withText(msgZoneShow, encodeDropZone(z)); }
Message buildZoneHide() { return typed(msgZoneHide); }
Message buildDrop(const DropZone& z) { return withText(msgDrop, encodeDropZone(z)); }

std::optional<uint8_t> messageType(std::span<const std::byte> msg) {
  if (msg.empty()) return std::nullopt;
  return uint8_t(msg[0]);
}

std::optional<geom::Point> decodePoint(std::span<const std::byte> msg) {
  if (!isType(msg, msgEnter) && !isType(msg, msgMove)) return std::nullopt;
  return geom::Point{int32_t(getU32(msg, 1)), int32_t(getU32(msg, 5))};
}

std::optional<MouseButton> decodeButton(std::span<const std::byte> msg) {
  if (!isType(msg, msgButton)) return std::nullopt;
  return MouseButton{uint8_t(msg[1]), msg[2] == std::byte{1}};
}

std::optional<Wheel> decodeWheel(std::span<const std::byte> msg) {
  if (!isType(msg, msgWheel)) return std::nullopt;
  return Wheel{int32_t(getU32(msg, 1)), msg[5] == std::byte{1}};
}

std::optional<KeyEvent> decodeKey(std::span<const std::byte> msg) {
  if (!isType(msg, msgKey)) return std::nullopt;
  return KeyEvent{getU16(msg, 1), getU16(msg, 3), getU32(msg, 5)};
}

std::optional<std::string> decodeClipboard(std::span<const std::byte> msg) {
  if (!isType(msg, msgClipboard)) return std::nullopt;
  return std::string(payloadText(msg));
}

std::optional<Screen> parseScreen(std::string_view text) {
  auto j = parseObject(text);
  Screen s;
  if (!j || !readScreen(*j, s)) return std::nullopt;
  return s;
}

std::optional<Hello> parseHello(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return std::nullopt;
  Hello h;
  if (!readMember(*j, "id", h.ID) || !readMember(*j, "name", h.Name) || !readMember(*j, "version", h.Version))
    return std::nullopt;
  auto it = j->find("screen");
  if (it != j->end() && !it->is_null() && !readScreen(*it, h.Screen)) return std::nullopt;
  return h;
}

std::optional<DropZone> parseDropZone(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return std::nullopt;
  int32_t dir = 0;
  DropZone z;
  if (!readMember(*j, "dir", dir) || !readMember(*j, "target", z.Target) || !readMember(*j, "x", z.X) ||
      !readMember(*j, "y", z.Y))
    return std::nullopt;
  if (dir < 1 || dir > 4) return std::nullopt;
  z.Dir = geom::Dir(dir);
  z.Target = cleanName(z.Target);
  if (z.Target.empty()) return std::nullopt;
  return z;
}

std::optional<Hello> decodeHello(std::span<const std::byte> msg) {
  if (!isType(msg, msgHello)) return std::nullopt;
  return parseHello(payloadText(msg));
}

std::optional<Screen> decodeScreen(std::span<const std::byte> msg) {
  if (!isType(msg, msgScreen)) return std::nullopt;
  return parseScreen(payloadText(msg));
}

std::optional<DropZone> decodeDropZone(std::span<const std::byte> msg) {
  if (!isType(msg, msgZoneShow) && !isType(msg, msgDrop)) return std::nullopt;
  return parseDropZone(payloadText(msg));
}

}  // namespace tarnlink::proto
