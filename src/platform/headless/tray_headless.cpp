#include "platform/headless/tray_headless.hpp"

#include "base/log.hpp"
#include "base/thread_annotations.hpp"
#include "base/utf16.hpp"
#include "base/version.hpp"

namespace tarnlink::platform::headless {

namespace {
std::string fit(const std::string& s, size_t units) { return fromUTF16(fitField(s, units)); }
}  // namespace

bool HeadlessTray::addTrayIcon(uintptr_t window) {
  base::MutexLock lk(mu_);
  // The shell refuses a second icon with the same owner and identifier.
  if (window == 0 || (present_ && owner_ == window)) return false;
  present_ = true;
  owner_ = window;
  tip_ = fit(trayTip(kVersion), kTipUnits);
  adds_++;
  return true;
}

bool HeadlessTray::setTrayTip(uintptr_t window, const std::string& tip) {
  base::MutexLock lk(mu_);
  if (!present_ || owner_ != window) return false;
  tip_ = fit(tip, kTipUnits);
  return true;
}

bool HeadlessTray::showBalloon(uintptr_t window, const std::string& title, const std::string& text) {
  Balloon b{fit(title, kBalloonTitleUnits), fit(text, kBalloonTextUnits)};
  {
    base::MutexLock lk(mu_);
    if (!present_ || owner_ != window) return false;
    balloons_.push_back(b);
    if (balloons_.size() > kKept) balloons_.pop_front();
  }
  logf("Balloon: {}: {}", outsideText(b.title, kBalloonTitleUnits), outsideText(b.text, kBalloonTextUnits));
  return true;
}

bool HeadlessTray::removeTrayIcon(uintptr_t window) {
  base::MutexLock lk(mu_);
  if (!present_ || owner_ != window) return false;
  present_ = false;
  return true;
}

uint32_t HeadlessTray::trackMenu(uintptr_t window, const std::vector<MenuItem>& items) {
  base::MutexLock lk(mu_);
  menus_.push_back(items);
  if (menus_.size() > kKept) menus_.pop_front();
  if (choices_.empty()) return kMenuNone;
  uint32_t id = choices_.front();
  choices_.pop_front();
  // Like TrackPopupMenu: a separator, a grayed item or an identifier not on the menu cannot be chosen.
  for (const auto& m : items)
    if (!m.separator && !m.grayed && m.id == id) return id;
  return kMenuNone;
}

bool HeadlessTray::present() const {
  base::MutexLock lk(mu_);
  return present_;
}
uintptr_t HeadlessTray::owner() const {
  base::MutexLock lk(mu_);
  return present_ ? owner_ : 0;
}
std::string HeadlessTray::tip() const {
  base::MutexLock lk(mu_);
  return tip_;
}
int HeadlessTray::adds() const {
  base::MutexLock lk(mu_);
  return adds_;
}
std::vector<HeadlessTray::Balloon> HeadlessTray::balloons() const {
  base::MutexLock lk(mu_);
  return {balloons_.begin(), balloons_.end()};
}
std::vector<std::vector<MenuItem>> HeadlessTray::menus() const {
  base::MutexLock lk(mu_);
  return {menus_.begin(), menus_.end()};
}
void HeadlessTray::chooseNext(uint32_t id) {
  base::MutexLock lk(mu_);
  choices_.push_back(id);
}
void HeadlessTray::shellRestarted() {
  base::MutexLock lk(mu_);
  present_ = false;
}

}  // namespace tarnlink::platform::headless
