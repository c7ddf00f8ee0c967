#include "platform/headless/clipboard_headless.hpp"

#include "base/thread_annotations.hpp"
#include "base/utf16.hpp"

namespace tarnlink::platform::headless {

uint32_t HeadlessClipboard::sequenceNumber() {
  base::MutexLock lk(mu_);
  return seq_;
}

void HeadlessClipboard::waitWhileHeld() {
  if (!held_) return;
  ++waiting_;
  cv_.notifyAll();
  cv_.wait(mu_, [&]() REQUIRES(mu_) { return !held_; });
  --waiting_;
}

void HeadlessClipboard::hold() {
  base::MutexLock lk(mu_);
  held_ = true;
}

void HeadlessClipboard::release() {
  base::MutexLock lk(mu_);
  held_ = false;
  cv_.notifyAll();
}

bool HeadlessClipboard::waitHeld(std::chrono::milliseconds limit) {
  base::MutexLock lk(mu_);
  return cv_.waitFor(mu_, limit, [&]() REQUIRES(mu_) { return waiting_ > 0; });
}

std::optional<std::string> HeadlessClipboard::readText(uintptr_t) {
  base::MutexLock lk(mu_);
  waitWhileHeld();
  if (locked_ || !units_) return std::nullopt;
  return clipboardBlockText(*units_);
}

bool HeadlessClipboard::writeText(uintptr_t, std::string_view text) {
  auto u = utf16p(text);
  if (!u) return false;
  base::MutexLock lk(mu_);
  waitWhileHeld();
  if (locked_) return false;
  units_ = std::move(*u);
  // Emptying and setting are two changes on Windows; either way the number moves on.
  seq_ += 2;
  ++writes_;
  return true;
}

void HeadlessClipboard::copy(std::optional<std::string> text) {
  base::MutexLock lk(mu_);
  if (text)
    units_ = toUTF16(*text);
  else
    units_.reset();
  ++seq_;
}

std::optional<std::string> HeadlessClipboard::text() const {
  base::MutexLock lk(mu_);
  if (!units_) return std::nullopt;
  return clipboardBlockText(*units_);
}

void HeadlessClipboard::setLocked(bool locked) {
  base::MutexLock lk(mu_);
  locked_ = locked;
}

int HeadlessClipboard::writes() const {
  base::MutexLock lk(mu_);
  return writes_;
}

}  // namespace tarnlink::platform::headless
