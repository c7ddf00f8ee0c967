// The registry's value-type rules, the readers and writers on any Registry, and the in-memory
// registry used by the native build and by tests.
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "platform/os.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"

namespace tarnlink::sys {

namespace {

constexpr std::string_view kTarnlinkKey = "Software\\Tarnlink";
constexpr int kDefaultPort = 12950;

std::string littleEndian(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

RegValue text(RegType type, std::string_view utf8) {
  RegValue v;
  v.type = type;
  v.data = utf16leBytes(utf8);
  v.data.append(2, '\0');
  return v;
}

}  // namespace

RegValue RegValue::string(std::string_view utf8) { return text(RegType::String, utf8); }
RegValue RegValue::expandString(std::string_view utf8) { return text(RegType::ExpandString, utf8); }
RegValue RegValue::dword(uint32_t v) { return {RegType::Dword, littleEndian(v, 4)}; }
RegValue RegValue::qword(uint64_t v) { return {RegType::Qword, littleEndian(v, 8)}; }
RegValue RegValue::binary(std::string_view bytes) { return {RegType::Binary, std::string(bytes)}; }

std::string regValueText(const RegValue& v) {
  if (v.data.empty() || v.data.size() > 65536) return {};
  switch (v.type) {
    case RegType::String:
    case RegType::ExpandString: {
      size_t end = 0;
      while (end + 1 < v.data.size() && (v.data[end] != '\0' || v.data[end + 1] != '\0')) end += 2;
      return std::string(trim(utf8FromUtf16le(std::string_view(v.data).substr(0, end))));
    }
    case RegType::Dword: {
      if (v.data.size() < 4) return {};
      uint32_t n = 0;
      for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(v.data[static_cast<size_t>(i)]);
      return std::to_string(n);
    }
    default:
      return {};
  }
}

std::string regReadString(Registry& reg, RegRoot root, std::string_view key, std::string_view name) {
  auto v = reg.getValue(root, key, name);
  return v ? regValueText(*v) : std::string();
}

void regWriteHKLM(Registry& reg, std::string_view key, std::string_view name, std::string_view text) {
  (void)reg.setValue(RegRoot::LocalMachine, key, name, RegValue::string(text));
}

int parseRegistryPort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 65535)
    return kDefaultPort;
  return static_cast<int>(n);
}

int registryPort(Registry& reg) {
  return parseRegistryPort(regReadString(reg, RegRoot::LocalMachine, kTarnlinkKey, "Port"));
}

OsVersion osVersionIn(Registry& reg) {
  constexpr std::string_view key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  auto number = [&](std::string_view name) -> uint32_t {
    std::string text = regReadString(reg, RegRoot::LocalMachine, key, name);
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || v > 0xffffffffULL / 10) return 0;
      v = v * 10 + uint64_t(c - '0');
    }
    return v > 0xffffffffULL ? 0 : uint32_t(v);
  };
  return OsVersion{number("CurrentMajorVersionNumber"), number("CurrentMinorVersionNumber"),
                   number("CurrentBuildNumber")};
}

Result<RegKey> regOpen(Registry& reg, std::string_view key) {
  if (Error e = reg.createKey(RegRoot::CurrentUser, key); e.failed()) return fail(e);
  return RegKey{&reg, std::string(key)};
}

Error regSetString(const RegKey& key, std::string_view name, std::string_view text) {
  if (!key.reg) return Error("registry key not open");
  return key.reg->setValue(RegRoot::CurrentUser, key.path, name, RegValue::string(text));
}

void regDeleteValue(Registry& reg, std::string_view key, std::string_view name) {
  (void)reg.deleteValue(RegRoot::CurrentUser, key, name);
}

void regDeleteTree(Registry& reg, std::string_view key) { (void)reg.deleteTree(RegRoot::CurrentUser, key); }

std::string autoStartCommand(const std::string& programFile) { return "\"" + programFile + "\" --background"; }

Error setAutoStart(Registry& reg, bool on, const std::string& programFile) {
  if (!on) {
    regDeleteValue(reg, kRunKey, kRunValue);
    return {};
  }
  auto key = regOpen(reg, kRunKey);
  if (!key) return key.error();
  return regSetString(*key, kRunValue, autoStartCommand(programFile));
}

// ---- the in-memory registry ----------------------------------------------------------------------

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    out += d[static_cast<uint8_t>(c) >> 4];
    out += d[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class MemoryRegistry final : public Registry {
 public:
  std::optional<RegValue> getValue(RegRoot root, std::string_view key, std::string_view name) override {
    base::MutexLock lock(mu_);
    auto k = keys_.find(id(root, key));
    if (k == keys_.end()) return std::nullopt;
    auto v = k->second.values.find(asciiLower(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second.value;
  }

  Error setValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& v) override {
    base::MutexLock lock(mu_);
    Node& node = create(root, key);
    node.values[asciiLower(name)] = Value{std::string(name), v};
    return save();
  }

  Error createKey(RegRoot root, std::string_view key) override {
    base::MutexLock lock(mu_);
    create(root, key);
    return save();
  }

  bool keyExists(RegRoot root, std::string_view key) override {
    base::MutexLock lock(mu_);
    return keys_.contains(id(root, key));
  }

  Error deleteValue(RegRoot root, std::string_view key, std::string_view name) override {
    base::MutexLock lock(mu_);
    auto k = keys_.find(id(root, key));
    if (k == keys_.end() || k->second.values.erase(asciiLower(name)) == 0) return Error("registry value not found");
    return save();
  }

  Error deleteTree(RegRoot root, std::string_view key) override {
    base::MutexLock lock(mu_);
    std::string base = id(root, key);
    if (!keys_.contains(base) || parts(key).empty()) return Error("registry key not found");
    std::string prefix = base + "\\";
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (it->first == base || it->first.starts_with(prefix))
        it = keys_.erase(it);
      else
        ++it;
    }
    return save();
  }

  // Reads the file of `folder` (if any) and keeps it up to date from now on.
  Error attach(const std::string& folder) {
    base::MutexLock lock(mu_);
    file_ = (fsPath(folder) / "registry.json");
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return save();
    std::ifstream in(file_, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
    if (!load(doc)) {
      // Keep the unreadable file for inspection and start empty rather than lose it on the next save.
      auto bad = file_;
      bad += ".bad";
      std::filesystem::rename(file_, bad, ec);
      keys_.clear();
      return Error("registry file unreadable; moved to registry.json.bad");
    }
    return {};
  }

 private:
  struct Value {
    std::string name;
    RegValue value;
  };
  struct Node {
    RegRoot root;
    std::string path;
    std::map<std::string, Value> values;
  };

  static std::vector<std::string_view> parts(std::string_view key) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= key.size()) {
      size_t j = key.find('\\', i);
      if (j == std::string_view::npos) j = key.size();
      if (j > i) out.push_back(key.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  static std::string id(RegRoot root, std::string_view key) {
    std::string out = root == RegRoot::CurrentUser ? "hkcu" : "hklm";
    for (auto p : parts(key)) {
      out += '\\';
      out += asciiLower(p);
    }
    return out;
  }

  Node& create(RegRoot root, std::string_view key) {
    std::string idText = root == RegRoot::CurrentUser ? "hkcu" : "hklm";
    std::string path;
    Node* node = nullptr;
    auto ps = parts(key);
    if (ps.empty()) {
      auto [it, _] = keys_.try_emplace(idText, Node{root, "", {}});
      return it->second;
    }
    for (auto p : ps) {
      idText += '\\';
      idText += asciiLower(p);
      if (!path.empty()) path += '\\';
      path += p;
      auto [it, _] = keys_.try_emplace(idText, Node{root, path, {}});
      node = &it->second;
    }
    return *node;
  }

  Error save() {
    if (file_.empty()) return {};
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& [_, node] : keys_) {
      nlohmann::json values = nlohmann::json::array();
      for (const auto& [__, v] : node.values)
        values.push_back({{"name", v.name}, {"type", static_cast<uint32_t>(v.value.type)}, {"data", hex(v.value.data)}});
      keys.push_back({{"root", node.root == RegRoot::CurrentUser ? "HKCU" : "HKLM"},
                      {"path", node.path},
                      {"values", values}});
    }
    std::string text = nlohmann::json{{"keys", keys}}.dump(1);
    auto tmp = file_;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if (!out) return Error("cannot write " + tmp.string());
    }
    auto u8 = [](const std::filesystem::path& p) {
      auto s = p.u8string();
      return std::string(s.begin(), s.end());
    };
    return os::replaceFile(u8(tmp), u8(file_));
  }

  bool load(const nlohmann::json& doc) {
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) return false;
    try {
      for (const auto& k : doc["keys"]) {
        RegRoot root = k.at("root").get<std::string>() == "HKLM" ? RegRoot::LocalMachine : RegRoot::CurrentUser;
        Node& node = create(root, k.at("path").get<std::string>());
        for (const auto& v : k.at("values")) {
          auto data = unhex(v.at("data").get<std::string>());
          if (!data) return false;
          std::string name = v.at("name").get<std::string>();
          node.values[asciiLower(name)] = Value{name, RegValue{static_cast<RegType>(v.at("type").get<uint32_t>()), *data}};
        }
      }
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    return true;
  }

  base::Mutex mu_;
  std::map<std::string, Node> keys_;
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<Registry> makeMemoryRegistry(std::optional<std::string> folder) {
  auto reg = std::make_unique<MemoryRegistry>();
  if (folder) (void)reg->attach(*folder);
  return reg;
}

Error detail::attachMemoryRegistry(Registry& reg, const std::string& folder) {
  auto* mem = dynamic_cast<MemoryRegistry*>(&reg);
  if (!mem) return Error("not an in-memory registry");
  return mem->attach(folder);
}

}  // namespace tarnlink::sys
