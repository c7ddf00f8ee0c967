// The settings record and its file "config.json": where it lives, the defaults, loading with
// repair, the normalisation every change passes through, atomic saving, machine-name cleaning and
// the random identifiers. The file itself is read and written through the platform's Files.
#pragma once

#include <compare>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/name.hpp"
#include "base/role.hpp"
#include "geom/geom.hpp"

namespace tarnlink::platform {
class Files;     // platform/files.hpp
struct Platform;  // platform/platform.hpp
}  // namespace tarnlink::platform

namespace tarnlink::config {

inline constexpr int kDefaultPort = 12950;
// The port of earlier versions; a file that still names it is moved to kDefaultPort.
inline constexpr int kLegacyPort = 12900;
// The layout grid: 5 columns (x 0..4), 3 rows (y 0..2), at most 8 PCs on it.
inline constexpr int kGridCols = 5;
inline constexpr int kGridRows = 3;
inline constexpr size_t kMaxLayout = 8;
// The name rule (kMaxNameLength, cleanName) is base/name.hpp's; config:: names it as well.
using tarnlink::kMaxNameLength;

// A grid cell of the layout (JSON "x", "y"): the desk geometry's own cell type, so the layout's
// positions go to geom::Neighbor as they stand.
using Pos = geom::Pos;

// All persistent settings. Field order is the file's member order.
struct Config {
  std::string ID;                               // "id"
  std::string MachineName;                      // "machineName"
  std::string SecurityKey;                      // "securityKey"
  int Port = kDefaultPort;                      // "port"
  std::vector<std::string> Layout;              // "layout"
  std::map<std::string, Pos> Positions;         // "positions"
  std::map<std::string, std::string> Addresses; // "addresses"
  bool HideCursor = true;                       // "hideCursor"
  bool ClipboardSync = true;                    // "clipboardSync"
  bool WrapAround = false;                      // "wrapAround"
  bool BlockOnDrag = true;                      // "blockOnDrag"
  bool AutoStart = true;                        // "autoStart"
  bool AutoUpdate = true;                       // "autoUpdate"
  std::string UpdateURL;                        // "updateURL"
  bool ShareStats = true;                       // "shareStats"
  std::string InstallID;                        // "installId"

  friend bool operator==(const Config&, const Config&) = default;
};

// The release server's manifest address built into this program (path ends in "/tarnlink/latest.json").
std::string defaultUpdateURL();
// The product page, a build setting: where the uninstall record and the integrity warning send people.
std::string productPageURL();

// The data folder of `role`: per user the application data folder's Tarnlink
// (Locations::appDataFolder: $APPDATA, else the system's own; "." when there is none), or
// Locations::machineDataDir() for a machine-wide role. Created (owner-only) through the platform's
// files if missing; a failure to create it shows up later as a read or save error.
std::string dataDir(platform::Platform& plat, Role role);
// dataDir(plat, role) + "config.json".
std::string configPath(platform::Platform& plat, Role role);

// A new record with the defaults; draws a fresh ID and SecurityKey on every call. InstallID stays
// empty (normalize fills it).
Config defaultConfig();

// Decodes settings JSON over `cfg` (the defaults): keys matched without regard to letter case,
// unknown keys ignored, map entries added. Values decoded before an error stay in `cfg`; the
// error says what was wrong. Never throws; safe on any input.
Error decodeConfig(std::string_view json, Config& cfg);
// Pure parse: JSON text to a record over fresh defaults, or the decoding error.
Result<Config> parseConfig(std::string_view json);
// The file's bytes: every key in order, two-space indent, map entries in ascending byte order.
std::string encodeConfig(const Config& cfg);

// Loads the settings file at `path` with repair, through `files`; never fails.
// A damaged file is kept as path + ".bad"; the record is saved back when the file was missing,
// named the old port, or had no install id. When the file could not be read or used as it stands,
// `notice` (if given) receives what the user is told about it; otherwise it is left as it is.
Config loadConfig(platform::Files& files, const std::string& path, std::string* notice = nullptr);

// Applies the repair rules in place: id, machine name, port, key, install id, update address,
// layout (cleaned, unique, this PC included, at most 8) and grid positions.
void normalize(Config& cfg);

// Writes path + ".tmp" (owner-only) and renames it over `path`, through `files`. The old file is
// untouched unless the new one was written completely.
Error saveConfig(platform::Files& files, const Config& cfg, const std::string& path);

using tarnlink::cleanName;

// The free grid cell nearest to `want` (cost dx^2 + 2*dy^2, first in row order on a tie).
Pos freeCell(const std::set<Pos>& taken, Pos want);

// n random bytes as 2n lower-case hex characters.
std::string randomHex(size_t n);
// Four groups of four characters from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" joined by "-".
std::string NewSecurityKey();
// Four randomHex(4) joined by "-" (35 characters).
std::string newInstallID();

}  // namespace tarnlink::config
