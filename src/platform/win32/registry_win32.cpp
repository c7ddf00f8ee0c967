// The Windows registry behind the Registry interface, always in the 64-bit view.
#include <windows.h>

#include "platform/system.hpp"
#include "platform/system_detail.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::sys {

namespace {

HKEY rootKey(RegRoot r) { return r == RegRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// "\\"-separated parts of a key path without empty ones: the system would read "a\\\\b" as an error
// and "" as the root itself.
std::wstring keyPath(std::string_view key) {
  std::string out;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out += key.substr(i, j - i);
    }
    i = j + 1;
  }
  return win32::widen(out);
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

Error regError(const char* what, std::string_view key, LSTATUS rc) {
  return Error(std::string(what) + " " + std::string(key) + ": " + win32::errorText(static_cast<DWORD>(rc)));
}

class Win32Registry final : public Registry {
 public:
  std::optional<RegValue> getValue(RegRoot root, std::string_view key, std::string_view name) override {
    Key k;
    if (RegOpenKeyExW(rootKey(root), keyPath(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k.h) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring wname = win32::widen(name);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0, size = 0;
      if (RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
      RegValue v{static_cast<RegType>(type), std::string(size, '\0')};
      if (size == 0) return v;
      LSTATUS rc = RegQueryValueExW(k.h, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(v.data.data()), &size);
      if (rc == ERROR_MORE_DATA) continue;  // grew between the two calls
      if (rc != ERROR_SUCCESS) return std::nullopt;
      v.type = static_cast<RegType>(type);
      v.data.resize(size);
      return v;
    }
    return std::nullopt;
  }

  Error setValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& v) override {
    Key k;
    LSTATUS rc = RegCreateKeyExW(rootKey(root), keyPath(key).c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                 nullptr, &k.h, nullptr);
    if (rc != ERROR_SUCCESS) return regError("open", key, rc);
    rc = RegSetValueExW(k.h, win32::widen(name).c_str(), 0, static_cast<DWORD>(v.type),
                        reinterpret_cast<const BYTE*>(v.data.data()), static_cast<DWORD>(v.data.size()));
    if (rc != ERROR_SUCCESS) return regError("set value in", key, rc);
    return {};
  }

  Error createKey(RegRoot root, std::string_view key) override {
    Key k;
    LSTATUS rc = RegCreateKeyExW(rootKey(root), keyPath(key).c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                 nullptr, &k.h, nullptr);
    return rc == ERROR_SUCCESS ? Error() : regError("open", key, rc);
  }

  bool keyExists(RegRoot root, std::string_view key) override {
    Key k;
    return RegOpenKeyExW(rootKey(root), keyPath(key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k.h) == ERROR_SUCCESS;
  }

  Error deleteValue(RegRoot root, std::string_view key, std::string_view name) override {
    Key k;
    LSTATUS rc = RegOpenKeyExW(rootKey(root), keyPath(key).c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &k.h);
    if (rc != ERROR_SUCCESS) return regError("open", key, rc);
    rc = RegDeleteValueW(k.h, win32::widen(name).c_str());
    return rc == ERROR_SUCCESS ? Error() : regError("delete value in", key, rc);
  }

  Error deleteTree(RegRoot root, std::string_view key) override {
    std::wstring path = keyPath(key);
    // An empty path would empty the whole hive.
    if (path.empty()) return Error("refusing to delete a registry root");
    LSTATUS rc = RegDeleteTreeW(rootKey(root), path.c_str());
    return rc == ERROR_SUCCESS ? Error() : regError("delete", key, rc);
  }
};

}  // namespace

Registry& detail::systemRegistry() {
  static Win32Registry reg;
  return reg;
}

}  // namespace tarnlink::sys
