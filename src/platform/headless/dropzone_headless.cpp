#include "platform/headless/dropzone_headless.hpp"

#include "base/thread_annotations.hpp"

namespace tarnlink::platform::headless {

void HeadlessDropZone::createDropZoneWindow(DropHandler onDrop) {
  base::MutexLock lk(mu_);
  created_ = true;
  onDrop_ = std::move(onDrop);
  view_ = View{false, {0, 0, kZoneWidth, kZoneHeight}, {}};
}

bool HeadlessDropZone::exists() {
  base::MutexLock lk(mu_);
  return created_;
}

void HeadlessDropZone::showZone(int32_t left, int32_t top, const std::string& text) {
  base::MutexLock lk(mu_);
  if (!created_) return;
  view_ = View{true, {left, top, left + kZoneWidth, top + kZoneHeight}, text};
  shows_++;
}

void HeadlessDropZone::hideZone() {
  base::MutexLock lk(mu_);
  view_.visible = false;
}

HeadlessDropZone::View HeadlessDropZone::view() const {
  base::MutexLock lk(mu_);
  return view_;
}

int HeadlessDropZone::shows() const {
  base::MutexLock lk(mu_);
  return shows_;
}

bool HeadlessDropZone::drop(std::vector<std::string> paths) {
  DropHandler h;
  {
    base::MutexLock lk(mu_);
    if (!created_) return false;
    h = onDrop_;
  }
  if (h) h(std::move(paths));
  return true;
}

}  // namespace tarnlink::platform::headless
