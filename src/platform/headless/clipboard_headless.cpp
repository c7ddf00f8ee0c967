#include "platform/headless/clipboard_headless.hpp"

#include "base/utf16.hpp"

namespace tarnlink::platform::headless {

uint32_t HeadlessClipboard::sequenceNumber() {
  std::lock_guard lk(mu_);
  return seq_;
}

std::optional<std::string> HeadlessClipboard::readText(uintptr_t) {
  std::lock_guard lk(mu_);
  if (locked_ || !units_) return std::nullopt;
  return clipboardBlockText(*units_);
}

bool HeadlessClipboard::writeText(uintptr_t, std::string_view text) {
  auto u = utf16p(text);
  if (!u) return false;
  std::lock_guard lk(mu_);
  if (locked_) return false;
  units_ = std::move(*u);
  // Emptying and setting are two changes on Windows; either way the number moves on.
  seq_ += 2;
  ++writes_;
  return true;
}

void HeadlessClipboard::copy(std::optional<std::string> text) {
  std::lock_guard lk(mu_);
  if (text)
    units_ = toUTF16(*text);
  else
    units_.reset();
  ++seq_;
}

std::optional<std::string> HeadlessClipboard::text() const {
  std::lock_guard lk(mu_);
  if (!units_) return std::nullopt;
  return clipboardBlockText(*units_);
}

void HeadlessClipboard::setLocked(bool locked) {
  std::lock_guard lk(mu_);
  locked_ = locked;
}

int HeadlessClipboard::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

}  // namespace tarnlink::platform::headless
