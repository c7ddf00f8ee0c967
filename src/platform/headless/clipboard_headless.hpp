// An in-memory clipboard with a sequence number, for tests and the Linux node. A test can play the
// user (copy a text, copy an image) or another program that keeps the clipboard open.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.hpp"
#include "platform/clipboard.hpp"

namespace tarnlink::platform::headless {

class HeadlessClipboard : public Clipboard {
 public:
  uint32_t sequenceNumber() override;
  std::optional<std::string> readText(uintptr_t owner) override;
  bool writeText(uintptr_t owner, std::string_view text) override;

  // The user copies a text (or, with nullopt, something that is not text, such as an image).
  void copy(std::optional<std::string> text);
  // What the clipboard holds now (nullopt: no text).
  std::optional<std::string> text() const;
  // While locked, every open fails, as when another program keeps the clipboard open.
  void setLocked(bool locked);
  // While held, every read and write waits inside until release(), as for a clipboard whose
  // owner does not answer.
  void hold();
  void release();
  // Waits up to `limit` until a read or write waits inside a hold.
  bool waitHeld(std::chrono::milliseconds limit);
  // How many writes succeeded.
  int writes() const;

 private:
  mutable base::Mutex mu_;
  std::optional<std::u16string> units_ GUARDED_BY(mu_);  // as CF_UNICODETEXT would hold it, without the zero
  uint32_t seq_ GUARDED_BY(mu_) = 0;
  bool locked_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
  base::CondVar cv_;
  // Caller holds mu_ (in `lk`): waits while held.
  void waitWhileHeld() REQUIRES(mu_);
  int writes_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarnlink::platform::headless
