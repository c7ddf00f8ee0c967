// The control messages two connected PCs exchange over their session: one message per frame, the
// first byte its type, the rest its payload (fixed big-endian layouts or compact JSON). There is no
// error reply: a receiver ignores what it cannot use, so every decoder returns nullopt for a
// message that is too short, of another type, or whose JSON does not decode. Decoders read only
// inside the message and never size anything from a length found in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geom/geom.hpp"

namespace tarnlink::proto {

// Message type numbers.
inline constexpr uint8_t msgHello = 1;
inline constexpr uint8_t msgScreen = 2;
inline constexpr uint8_t msgEnter = 3;
inline constexpr uint8_t msgLeave = 4;
inline constexpr uint8_t msgMove = 5;
inline constexpr uint8_t msgButton = 6;
inline constexpr uint8_t msgWheel = 7;
inline constexpr uint8_t msgKey = 8;
inline constexpr uint8_t msgClipboard = 9;
inline constexpr uint8_t msgPing = 10;
inline constexpr uint8_t msgZoneShow = 11;
inline constexpr uint8_t msgZoneHide = 12;
inline constexpr uint8_t msgDrop = 13;
// The file stream's own connection (never sent on a control connection).
inline constexpr uint8_t msgFileHeader = 20;
inline constexpr uint8_t msgFileData = 21;
inline constexpr uint8_t msgFileEnd = 22;
inline constexpr uint8_t msgFileDone = 23;

// Clipboard texts are 1 to 1,048,575 bytes.
inline constexpr size_t kMaxClipboard = 1'048'575;

// Shortest message of this control type that is acted on; 0 for a type that is not a control
// message (types 20 to 23 and unknown numbers).
size_t minLength(uint8_t type);

using Message = std::vector<std::byte>;

// A PC's virtual screen: origin, size and monitors sorted by left, then top edge. JSON keys
// "left", "top", "width", "height", "monitors" (left out when there are none).
struct Screen {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  std::vector<geom::Rect> Monitors;
  friend bool operator==(const Screen&, const Screen&) = default;
};

// The greeting, first message on a control connection. JSON keys "id", "name", "version", "screen".
struct Hello {
  std::string ID, Name, Version;
  proto::Screen Screen;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// A drop-zone request (msgZoneShow) or drop report (msgDrop). JSON keys "dir", "target", "x", "y".
struct DropZone {
  geom::Dir Dir = geom::Dir::None;
  std::string Target;
  int32_t X = 0, Y = 0;
  friend bool operator==(const DropZone&, const DropZone&) = default;
};

struct MouseButton {
  uint8_t Button = 0;  // 1 left, 2 right, 3 middle, 4 and 5 the extra buttons
  bool Down = false;   // only the byte 1 means down
};

struct Wheel {
  int32_t Delta = 0;        // 120 per notch, negative towards the user or to the left
  bool Horizontal = false;  // only the byte 1 means horizontal
};

struct KeyEvent {
  uint16_t VK = 0, Scan = 0;
  uint32_t Flags = 0;  // 1 extended, 2 key up
};
inline constexpr uint32_t keyExtended = 1;
inline constexpr uint32_t keyUp = 2;

// Compact JSON of the records, members in their fixed order.
std::string encodeScreen(const Screen& s);
std::string encodeHello(const Hello& h);
std::string encodeDropZone(const DropZone& z);

// A control message of at most 9 bytes built in place, for the input path, which must not touch
// the heap per event: it reads as the bytes of the message.
class ShortMessage {
 public:
  std::span<const std::byte> bytes() const { return {b_.data(), n_}; }
  operator std::span<const std::byte>() const { return bytes(); }
  Message message() const { return Message(b_.begin(), b_.begin() + n_); }

 private:
  friend class ShortWriter;
  std::array<std::byte, 9> b_{};
  uint8_t n_ = 0;
};

ShortMessage shortEnter(int32_t x, int32_t y);
ShortMessage shortMove(int32_t x, int32_t y);
ShortMessage shortButton(uint8_t button, bool down);
ShortMessage shortWheel(int32_t delta, bool horizontal);
ShortMessage shortKey(uint16_t vk, uint16_t scan, uint32_t flags);

// --- builders: the whole message, type byte first ---
Message buildHello(const Hello& h);
Message buildScreen(const Screen& s);
Message buildEnter(int32_t x, int32_t y);
Message buildLeave();
Message buildMove(int32_t x, int32_t y);
Message buildButton(uint8_t button, bool down);
Message buildWheel(int32_t delta, bool horizontal);
Message buildKey(uint16_t vk, uint16_t scan, uint32_t flags);
Message buildClipboard(std::string_view text);
Message buildPing();
Message buildZoneShow(const DropZone& z);
Message buildZoneHide();
Message buildDrop(const DropZone& z);

// --- decoders: take the whole message, type byte included; bytes beyond the fields are ignored ---
// The type byte, or nullopt for an empty message.
std::optional<uint8_t> messageType(std::span<const std::byte> msg);
// msgEnter or msgMove: x at offset 1, y at offset 5.
std::optional<geom::Point> decodePoint(std::span<const std::byte> msg);
std::optional<MouseButton> decodeButton(std::span<const std::byte> msg);
std::optional<Wheel> decodeWheel(std::span<const std::byte> msg);
std::optional<KeyEvent> decodeKey(std::span<const std::byte> msg);
// msgClipboard: all bytes after the type byte, as received (senders keep it to 1 to 1,048,575
// bytes; the receiver writes whatever came).
std::optional<std::string> decodeClipboard(std::span<const std::byte> msg);
// msgHello; a Hello whose "screen" is missing has an empty screen.
std::optional<Hello> decodeHello(std::span<const std::byte> msg);
// msgScreen.
std::optional<Screen> decodeScreen(std::span<const std::byte> msg);
// msgZoneShow or msgDrop: valid JSON, "dir" 1 to 4, "target" not empty after cleanName (the
// cleaned name replaces the received one).
std::optional<DropZone> decodeDropZone(std::span<const std::byte> msg);

// JSON-only forms of the record decoders (the payload without its type byte).
std::optional<Screen> parseScreen(std::string_view json);
std::optional<Hello> parseHello(std::string_view json);
std::optional<DropZone> parseDropZone(std::string_view json);

}  // namespace tarnlink::proto
