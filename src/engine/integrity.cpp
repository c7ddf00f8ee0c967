// The running program file against the signed release's fingerprint.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "engine/app.hpp"
#include "engine/events.hpp"
#include "engine/update.hpp"
#include "platform/files.hpp"
#include "update/sha256.hpp"

namespace tarnlink::engine {

// Hashes the file in pieces of at most kDownloadChunk bytes, so its size does not drive memory
// use. A failed read returns the error, never the digest of a partial file.
Result<std::string> selfSHA256(platform::Files& files, const std::string& programPath) {
  if (programPath.empty()) return fail("the program file is not known");
  auto r = files.openRead(programPath);
  if (!r) return fail(r.error());
  update::Sha256 digest;
  std::vector<std::byte> buf(kDownloadChunk);
  for (;;) {
    auto n = (*r)->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.add(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
  }
  return digest.hex();
}

// Hashing comes before the lock because reading the whole file under `mu` would hold up the input
// hooks, which need it for each event. A null `m` ends as "unknown".
void Updater::checkIntegrity(const update::Manifest* m) {
  Result<std::string> sum = env_.files ? selfSHA256(*env_.files, env_.programPath) : fail("no file system");
  base::MutexLock lk(app_.mu);
  IntegrityState& st = app_.integrity;
  st.Checked = checkTimeNow();
  st.SHA256 = sum ? *sum : std::string();
  if (!sum) {
    st.Status = "unknown";
    st.Detail = "Couldn't read the program file to verify it.";
  } else if (!m || m->Version != kVersion) {
    // A manifest for another version carries another build's hash; comparing it would report an
    // intact copy as "modified".
    st.Status = "unknown";
    st.Detail = fmt::format(
        "A signed fingerprint for version {} isn't published yet; this copy verifies once it's on the latest version.",
        kVersion);
  } else if (update::equalHexFold(*sum, m->SHA256)) {
    // st.Status still holds the previous result here, so repeated passes log once; the test must
    // precede the assignment.
    if (st.Status != "verified") logf("Integrity check passed: this copy matches the signed release");
    st.Status = "verified";
    st.Detail = "This copy matches the signed release exactly.";
  } else {
    st.Status = "modified";
    st.Detail =
        "This program file does not match the signed release. It may have been edited or damaged — reinstall from " +
        config::productPageURL();
    // No look at the earlier status: each mismatching check logs and notifies again.
    logf("INTEGRITY WARNING: this copy does not match the signed release (got {}, expected {})", *sum, m->SHA256);
    // `mu` is already held, and notify() would try to lock it a second time.
    notifyLocked(app_, "Tarnlink integrity warning",
             "This copy doesn't match the signed release. Reinstall from the website if you didn't change it yourself.");
  }
}

}  // namespace tarnlink::engine
