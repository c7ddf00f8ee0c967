#include "platform/headless/clipboard_headless.hpp"

#include "base/utf16.hpp"

namespace tarnlink::platform::headless {

uint32_t HeadlessClipboard::sequenceNumber() {
  std::lock_guard lk(mu_);
  return seq_;
}

void HeadlessClipboard::waitWhileHeld(std::unique_lock<std::mutex>& lk) {
  if (!held_) return;
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return !held_; });
  --waiting_;
}

void HeadlessClipboard::hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void HeadlessClipboard::release() {
  std::lock_guard lk(mu_);
  held_ = false;
  cv_.notify_all();
}

bool HeadlessClipboard::waitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return waiting_ > 0; });
}

std::optional<std::string> HeadlessClipboard::readText(uintptr_t) {
  std::unique_lock lk(mu_);
  waitWhileHeld(lk);
  if (locked_ || !units_) return std::nullopt;
  return clipboardBlockText(*units_);
}

bool HeadlessClipboard::writeText(uintptr_t, std::string_view text) {
  auto u = utf16p(text);
  if (!u) return false;
  std::unique_lock lk(mu_);
  waitWhileHeld(lk);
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
