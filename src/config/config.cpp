#include "config/config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "base/utf16.hpp"
#include "base/version.hpp"
#include "platform/files.hpp"
#include "platform/machine.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

#ifndef TL_UPDATE_URL
#define TL_UPDATE_URL "https://YOUR-WEBSITE/"
#endif
#ifndef TL_PRODUCT_URL
#define TL_PRODUCT_URL "https://YOUR-WEBSITE/tarnlink/"
#endif

namespace tarnlink::config {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The machine name of a fresh record: the host name in upper case, or "PC-" and 4 hex digits.
std::string defaultMachineName() {
  std::string h = platform::hostName();
  for (char& c : h) c = upper(c);
  if (h.empty()) {
    h = "PC-" + randomHex(2);
    for (char& c : h) c = upper(c);
  }
  return h;
}

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Collects every value of the wrong type and keeps going, so that every other value still lands.
struct Decoder {
  std::vector<std::string> problems;  // each text once, in the order found

  void mismatch(std::string_view key, const json& v, std::string_view want) {
    std::string p = fmt::format("cannot use {} as {} for \"{}\"", typeName(v), want, key);
    if (std::find(problems.begin(), problems.end(), p) == problems.end()) problems.push_back(std::move(p));
  }

  // null leaves a value unchanged, as do values of the wrong type (after noting the error).
  void text(std::string_view key, const json& v, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return mismatch(key, v, "text");
    out = v.get<std::string>();
  }
  void flag(std::string_view key, const json& v, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return mismatch(key, v, "a flag");
    out = v.get<bool>();
  }
  // Integers out of range become -1, which the repair rules replace; fractions are an error.
  void integer(std::string_view key, const json& v, std::int32_t& out) {
    if (v.is_null()) return;
    switch (readWhole(v, out)) {
      case WholeNumber::Taken: break;
      case WholeNumber::OutOfRange: out = -1; break;
      case WholeNumber::NotWhole: mismatch(key, v, "an integer"); break;
    }
  }
  // True when the list was taken from the file (null counts: it empties the list).
  bool list(std::string_view key, const json& v, std::vector<std::string>& out) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) {
      mismatch(key, v, "a list");
      return false;
    }
    out.clear();
    for (const auto& e : v) {
      std::string s;
      text(key, e, s);
      out.push_back(std::move(s));
    }
    return true;
  }
  void pos(std::string_view key, const json& v, Pos& out) {
    if (v.is_null()) return;
    if (!v.is_object()) return mismatch(key, v, "a position");
    for (const auto& [k, e] : v.items()) {
      if (equalFold(k, "x")) integer(key, e, out.X);
      else if (equalFold(k, "y")) integer(key, e, out.Y);
    }
  }
  void positions(std::string_view key, const json& v, std::map<std::string, Pos>& out) {
    if (v.is_null()) return out.clear();
    if (!v.is_object()) return mismatch(key, v, "a map of positions");
    for (const auto& [k, e] : v.items()) {
      Pos p = out.count(k) ? out[k] : Pos{};
      pos(key, e, p);
      out[k] = p;
    }
  }
  void texts(std::string_view key, const json& v, std::map<std::string, std::string>& out) {
    if (v.is_null()) return out.clear();
    if (!v.is_object()) return mismatch(key, v, "a map of texts");
    for (const auto& [k, e] : v.items()) text(key, e, out[k]);
  }
};

std::string parseErrorText(const std::exception& e) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest reads well on its own.
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  // The text goes to the log and the dashboard: drop the quoted piece of the file that the parser
  // appends ("; last read: '...'"), which can be part of the security key.
  if (auto quoted = s.find("; last read:"); quoted != std::string_view::npos) s = s.substr(0, quoted);
  // "parse error at line 3, column 5: syntax error ..." reads "line 3: syntax error ...": the line
  // is what a person looks for in an editor.
  constexpr std::string_view at = "parse error at line ";
  if (s.starts_with(at)) {
    std::string_view rest = s.substr(at.size());
    auto comma = rest.find(", column ");
    auto colon = rest.find(": ");
    if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon)
      return "line " + std::string(rest.substr(0, comma)) + std::string(rest.substr(colon));
  }
  return std::string(s);
}

// What decoding found wrong: the file is no JSON object at all (nothing of it was used), or some
// values had the wrong type (the defaults stay for those).
struct DecodeProblems {
  std::string unreadable;
  std::vector<std::string> wrongTypes;
  bool any() const { return !unreadable.empty() || !wrongTypes.empty(); }
  Error error() const {
    if (!unreadable.empty()) return Error(unreadable);
    if (wrongTypes.empty()) return {};
    std::string all;
    for (const auto& p : wrongTypes) all += (all.empty() ? "" : "; ") + p;
    return Error(all);
  }
};

// The wrong values for the user, at most `limit` of them and a count of the rest.
std::string listProblems(const std::vector<std::string>& ps, size_t limit = 8) {
  std::string out;
  for (size_t i = 0; i < ps.size() && i < limit; ++i) out += (i ? "; " : "") + ps[i];
  if (ps.size() > limit) out += fmt::format("; and {} more", ps.size() - limit);
  return out;
}

}  // namespace

std::string defaultUpdateURL() {
  std::string base = TL_UPDATE_URL;
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base + "tarnlink/latest.json";
}

std::string productPageURL() { return TL_PRODUCT_URL; }

std::string dataDir(platform::Platform& plat, Role role) {
  std::string dir;
  if (machineWide(role)) {
    dir = plat.locations->machineDataDir();
  } else {
    std::string base = plat.locations->appDataFolder();
    if (base.empty()) base = ".";
    dir = joinPath({base, "Tarnlink"});
  }
  (void)plat.files->makePrivateDirs(dir);  // a failure surfaces as the read or save error that follows
  return dir;
}

std::string configPath(platform::Platform& plat, Role role) { return joinPath({dataDir(plat, role), "config.json"}); }

std::string randomHex(size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<std::byte> b(n);
  platform::randomBytes(b);
  std::string out;
  out.reserve(2 * n);
  for (std::byte x : b) {
    auto v = std::to_integer<unsigned>(x);
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

std::string NewSecurityKey() {
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::array<std::byte, 16> b;
  platform::randomBytes(b);
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(alphabet[std::to_integer<unsigned>(b[i]) & 31]);
  }
  return out;
}

std::string newInstallID() {
  return randomHex(4) + "-" + randomHex(4) + "-" + randomHex(4) + "-" + randomHex(4);
}

Config defaultConfig() {
  Config c;
  c.ID = randomHex(8);
  c.MachineName = defaultMachineName();
  c.SecurityKey = NewSecurityKey();
  c.Port = kDefaultPort;
  c.Layout = {c.MachineName};
  c.UpdateURL = defaultUpdateURL();
  return c;
}

Pos freeCell(const std::set<Pos>& taken, Pos want) {
  std::optional<Pos> best;
  long long bestCost = 0;
  for (int y = 0; y < kGridRows; ++y)
    for (int x = 0; x < kGridCols; ++x) {
      if (taken.count(Pos{x, y})) continue;
      long long dx = x - want.X, dy = y - want.Y;
      long long cost = dx * dx + 2 * dy * dy;
      if (!best || cost < bestCost) best = Pos{x, y}, bestCost = cost;
    }
  return best.value_or(want);  // only when every cell is taken
}

void normalize(Config& c) {
  if (c.ID.empty()) c.ID = randomHex(8);
  c.MachineName = cleanName(c.MachineName);
  if (c.MachineName.empty()) {
    // The fresh default is cleaned too, so the name always satisfies the rule it stands for.
    c.MachineName = cleanName(defaultMachineName());
    if (c.MachineName.empty()) c.MachineName = cleanName("PC-" + randomHex(2));
  }
  if (c.Port < 1 || c.Port > 65535) c.Port = kDefaultPort;
  {
    auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
    bool blank = std::all_of(c.SecurityKey.begin(), c.SecurityKey.end(), ws);
    if (blank) c.SecurityKey = NewSecurityKey();
  }
  if (c.InstallID.empty()) c.InstallID = newInstallID();
  if (c.UpdateURL.empty()) c.UpdateURL = defaultUpdateURL();

  std::vector<std::string> layout;
  for (const auto& raw : c.Layout) {
    std::string n = cleanName(raw);
    if (n.empty() || std::find(layout.begin(), layout.end(), n) != layout.end()) continue;
    layout.push_back(std::move(n));
  }
  if (std::find(layout.begin(), layout.end(), c.MachineName) == layout.end())
    layout.insert(layout.begin(), c.MachineName);
  if (layout.size() > kMaxLayout) {
    // This PC always keeps its place: without it the pointer could never leave this PC. The
    // others are cut to the first ones that fit beside it.
    std::vector<std::string> kept;
    size_t others = 0;
    for (auto& n : layout) {
      if (n == c.MachineName)
        kept.push_back(std::move(n));
      else if (others < kMaxLayout - 1) {
        kept.push_back(std::move(n));
        ++others;
      }
    }
    layout = std::move(kept);
  }
  c.Layout = std::move(layout);

  std::map<std::string, Pos> positions;
  std::set<Pos> taken;
  for (const auto& n : c.Layout) {
    auto it = c.Positions.find(n);
    if (it == c.Positions.end()) continue;
    Pos p = it->second;
    if (p.X >= 0 && p.X < kGridCols && p.Y >= 0 && p.Y < kGridRows && !taken.count(p)) {
      positions[n] = p;
      taken.insert(p);
    }
  }
  for (size_t k = 0; k < c.Layout.size(); ++k) {
    const auto& n = c.Layout[k];
    if (positions.count(n)) continue;
    Pos want{static_cast<int>(k) + 1, 1};
    Pos p = (want.X < kGridCols && !taken.count(want)) ? want : freeCell(taken, want);
    positions[n] = p;
    taken.insert(p);
  }
  c.Positions = std::move(positions);
}

namespace {

DecodeProblems decodeInto(std::string_view text, Config& c) {
  DecodeProblems out;
  // A file saved by an editor in another encoding still loads: bytes that are not UTF-8 read as
  // U+FFFD instead of making the whole file damaged.
  const std::string utf8 = fromUTF16(toUTF16(text));
  json doc;
  try {
    doc = json::parse(utf8.begin(), utf8.end());
  } catch (const std::exception& e) {
    out.unreadable = parseErrorText(e);
    return out;
  }
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    out.unreadable = fmt::format("cannot use {} as settings", typeName(doc));
    return out;
  }

  Decoder d;
  // The default layout is this PC alone. A file that names this PC but holds no usable layout
  // gets the name it gives, not the host name the defaults were made with (a PC that does not
  // exist would stay beside it).
  const bool defaultLayout = c.Layout == std::vector<std::string>{c.MachineName};
  bool layoutRead = false;
  for (const auto& [key, v] : doc.items()) {
    if (equalFold(key, "id")) d.text(key, v, c.ID);
    else if (equalFold(key, "machineName")) d.text(key, v, c.MachineName);
    else if (equalFold(key, "securityKey")) d.text(key, v, c.SecurityKey);
    else if (equalFold(key, "port")) d.integer(key, v, c.Port);
    else if (equalFold(key, "layout")) layoutRead = d.list(key, v, c.Layout);
    else if (equalFold(key, "positions")) d.positions(key, v, c.Positions);
    else if (equalFold(key, "addresses")) d.texts(key, v, c.Addresses);
    else if (equalFold(key, "hideCursor")) d.flag(key, v, c.HideCursor);
    else if (equalFold(key, "clipboardSync")) d.flag(key, v, c.ClipboardSync);
    else if (equalFold(key, "wrapAround")) d.flag(key, v, c.WrapAround);
    else if (equalFold(key, "blockOnDrag")) d.flag(key, v, c.BlockOnDrag);
    else if (equalFold(key, "autoStart")) d.flag(key, v, c.AutoStart);
    else if (equalFold(key, "autoUpdate")) d.flag(key, v, c.AutoUpdate);
    else if (equalFold(key, "updateURL")) d.text(key, v, c.UpdateURL);
    else if (equalFold(key, "shareStats")) d.flag(key, v, c.ShareStats);
    else if (equalFold(key, "installId")) d.text(key, v, c.InstallID);
  }
  if (defaultLayout && !layoutRead) c.Layout = {c.MachineName};
  out.wrongTypes = std::move(d.problems);
  return out;
}

}  // namespace

Error decodeConfig(std::string_view text, Config& c) { return decodeInto(text, c).error(); }

Result<Config> parseConfig(std::string_view text) {
  Config c = defaultConfig();
  if (Error e = decodeConfig(text, c); e.failed()) return fail(e);
  return c;
}

std::string encodeConfig(const Config& c) {
  ordered_json positions = ordered_json::object();
  for (const auto& [name, p] : c.Positions) positions[name] = ordered_json{{"x", p.X}, {"y", p.Y}};
  ordered_json addresses = ordered_json::object();
  for (const auto& [name, a] : c.Addresses) addresses[name] = a;
  ordered_json j = ordered_json::object();
  j["id"] = c.ID;
  j["machineName"] = c.MachineName;
  j["securityKey"] = c.SecurityKey;
  j["port"] = c.Port;
  j["layout"] = c.Layout;
  j["positions"] = std::move(positions);
  j["addresses"] = std::move(addresses);
  j["hideCursor"] = c.HideCursor;
  j["clipboardSync"] = c.ClipboardSync;
  j["wrapAround"] = c.WrapAround;
  j["blockOnDrag"] = c.BlockOnDrag;
  j["autoStart"] = c.AutoStart;
  j["autoUpdate"] = c.AutoUpdate;
  j["updateURL"] = c.UpdateURL;
  j["shareStats"] = c.ShareStats;
  j["installId"] = c.InstallID;
  // Invalid UTF-8 in a text is written as U+FFFD rather than failing the save.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Error saveConfig(platform::Files& files, const Config& c, const std::string& path) {
  const std::string tmp = path + ".tmp";
  std::string data;
  try {
    data = encodeConfig(c);
  } catch (const std::exception& e) {
    return Error(std::string("encode settings: ") + e.what());
  }
  // The HTTP threads save outside the App lock: one save at a time, or two would write the same
  // temporary file at once and the rename would publish a mixture (or fail).
  static base::Mutex saveMu;
  base::MutexLock lock(saveMu);
  if (Error e = files.writePrivateFile(tmp, data); e.failed()) {
    (void)files.removeFile(tmp);  // best effort: the error that matters is the write's
    return e;
  }
  if (Error e = files.replaceFile(tmp, path); e.failed()) {
    (void)files.removeFile(tmp);  // best effort: the error that matters is the rename's
    return e;
  }
  return {};
}

Config loadConfig(platform::Files& files, const std::string& path, std::string* notice) {
  Config c = defaultConfig();
  auto raw = files.readFile(path);
  bool missing = false;
  bool keepFile = false;  // a damaged file that could not be copied aside is never overwritten
  auto tell = [&](std::string text) {
    if (notice) *notice = std::move(text);
  };
  if (!raw) {
    if (!raw.error().is(ErrNotExist)) {
      logf("Can't read settings ({}); using defaults for now without saving", raw.error().text());
      tell(fmt::format("Your settings file could not be read ({}); {} started with default settings for now.",
                       raw.error().text(), kAppName));
      normalize(c);
      return c;
    }
    missing = true;
  } else if (DecodeProblems p = decodeInto(*raw, c); p.any()) {
    logf("Settings file is damaged ({}); keeping a copy as config.json.bad", p.error().text());
    Error copyErr = files.writePrivateFile(path + ".bad", *raw);
    if (copyErr.failed()) keepFile = true;
    if (!p.unreadable.empty() && copyErr.ok())
      tell(fmt::format("Your settings file could not be read ({}). It is kept as config.json.bad; {} started with "
                       "new settings.",
                       p.unreadable, kAppName));
    else if (!p.unreadable.empty())
      tell(fmt::format("Your settings file could not be read ({}), nor copied to config.json.bad ({}); {} started "
                       "with new settings.",
                       p.unreadable, copyErr.text(), kAppName));
    else if (copyErr.ok())
      tell(fmt::format("Some values in your settings file could not be used ({}). {} uses the defaults for them; "
                       "the file is kept as config.json.bad.",
                       listProblems(p.wrongTypes), kAppName));
    else
      tell(fmt::format("Some values in your settings file could not be used ({}). {} uses the defaults for them.",
                       listProblems(p.wrongTypes), kAppName));
  }
  bool noInstallID = c.InstallID.empty();
  bool legacyPort = c.Port == kLegacyPort;
  if (legacyPort) c.Port = kDefaultPort;
  normalize(c);
  if ((missing || legacyPort || noInstallID) && !keepFile) (void)saveConfig(files, c, path);
  return c;
}

}  // namespace tarnlink::config
