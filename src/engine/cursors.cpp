#include "engine/cursors.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/path.hpp"
#include "base/thread_annotations.hpp"
#include "engine/app.hpp"
#include "platform/files.hpp"

namespace tarnlink::engine {

namespace fs = std::filesystem;

std::string cursorMarker(const std::string& dataDir) { return joinPath({dataDir, "cursors-hidden"}); }

namespace {

void writeMarker(const std::string& path) {
  // Failures are ignored: the worst case is a restore that finds nothing to repair.
  {
    std::ofstream f(fs::u8path(path), std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << '1';
  }
  std::error_code ec;
  fs::permissions(fs::u8path(path), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

bool markerExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::u8path(path), ec);
}

void removeMarker(const std::string& path) {
  std::error_code ec;
  fs::remove(fs::u8path(path), ec);
}

}  // namespace

SystemCursorState::SystemCursorState(platform::SystemCursors& api, std::string dataDir)
    : api_(api), marker_(cursorMarker(dataDir)) {}

void SystemCursorState::hide() {
  base::MutexLock lk(mu_);
  if (!saved_) {
    // Copies of the cursors in use before the first hide; a second hide keeps them.
    saved_.emplace();
    for (uint32_t id : kSystemCursorIds)
      if (auto h = api_.copyCursor(id)) (*saved_)[id] = h;
  }
  writeMarker(marker_);
  // The system owns a cursor handed to SetSystemCursor, so each identifier gets a fresh one.
  for (uint32_t id : kSystemCursorIds)
    if (auto h = api_.createBlankCursor()) api_.setSystemCursor(h, id);
}

void SystemCursorState::restore() {
  base::MutexLock lk(mu_);
  if (saved_) {
    for (auto& [id, h] : *saved_) api_.setSystemCursor(h, id);
    saved_.reset();
    removeMarker(marker_);
  } else if (markerExists(marker_)) {
    api_.reloadCursorScheme();
    removeMarker(marker_);
  }
}

bool SystemCursorState::saved() const {
  base::MutexLock lk(mu_);
  return saved_.has_value();
}

void restoreSystemCursors(platform::SystemCursors& api, const std::string& dataDir) {
  SystemCursorState(api, dataDir).restore();
}

void App::cursorWorker() {
  bool hidden = false;
  // Sleeps until a request comes; raiseQuit() closes the queue, which ends the wait.
  while (!quit.raised()) {
    auto reqs = cursorCh.waitDrain();
    if (reqs.empty()) {
      if (cursorCh.closed()) break;
      continue;
    }
    // A burst counts by its last request: hide then restore together does nothing at all.
    bool want = reqs.back();
    if (want == hidden) continue;
    if (want)
      cursorState->hide();
    else
      cursorState->restore();
    hidden = want;
  }
  if (hidden) cursorState->restore();
}

}  // namespace tarnlink::engine
