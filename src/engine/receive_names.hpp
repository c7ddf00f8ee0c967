// The names of a reception: a top-level name already in the folder is never reused (it is
// reserved atomically, so two receptions at once never pick the same one), and each file is
// written under a partial name until it is complete.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace tarnlink::engine {

// Suffix of a file being written.
inline constexpr std::string_view kPartialSuffix = ".tlpart";
// The longest name of a file that the file systems take: 255 bytes on Linux, 255 UTF-16 units on
// Windows.
inline constexpr size_t kNameMax = 255;

// The partial file of `dest`: `dest` followed by ".tlpart", or, when that name would be longer
// than kNameMax (in bytes or in UTF-16 units), a name no longer than the final one in either: its
// start, "~", 8 hexadecimal digits of a hash of the whole name, and ".tlpart". Whatever name the
// file system takes can then be received.
std::string partialPath(const std::string& dest);

// A partial file that a running reception of this process is writing. Partial files are ours by
// their suffix: one that no running reception holds was left by a reception that ended with the
// program, and may be replaced or removed. Released when destroyed.
class PartialClaim {
 public:
  PartialClaim() = default;
  // Claims `path`; nullopt while another running reception holds it.
  static std::optional<PartialClaim> take(const std::string& path);
  PartialClaim(PartialClaim&& o) noexcept : key_(std::exchange(o.key_, {})) {}
  PartialClaim& operator=(PartialClaim&& o) noexcept;
  PartialClaim(const PartialClaim&) = delete;
  PartialClaim& operator=(const PartialClaim&) = delete;
  ~PartialClaim() { release(); }
  void release();
  explicit operator bool() const { return !key_.empty(); }

 private:
  std::string key_;
};

// The top-level names of one reception: announced name to the one actually used by the latest
// top-level item of that name, so the entries under a folder land in that folder.
struct TopName {
  std::string used;
  bool dir = false;
};
using TopNames = std::map<std::string, TopName>;

// The result of uniqueTop: the name to use, and for a top-level file the partial file that
// reserves it (created exclusively, open for writing) with its claim.
struct TopChoice {
  std::string name;
  std::unique_ptr<platform::FileWriter> partial;
  PartialClaim claim;
};

// The name to use in `folder` for the announced top-level `name`: the one already chosen in this
// reception, else the first of name, "stem (2)ext", "stem (3)ext", ... that is free and could be
// reserved: a folder (`dir`) by creating it, a file by finding nothing of that name, claiming its
// partial file and creating it exclusively (a partial file that no running reception holds is
// replaced). An error other than "the name is taken" ends the search; a name whose test fails
// otherwise counts as taken, and after 10,000 candidates the search ends with that failure (or
// "no free name for <name>").
Result<TopChoice> uniqueTop(platform::Files& files, const std::string& folder, const std::string& name,
                            TopNames& table, bool dir);

// Removes every regular file ending in ".tlpart" in `root` and the folders under it (links are
// not followed) that no running reception holds. Stops early once `stop` returns true. Returns
// how many were removed.
int removeStalePartials(platform::Files& files, const std::string& root, const std::function<bool()>& stop = {});

}  // namespace tarnlink::engine
