// Reading typed members of a decoded JSON object (either of nlohmann's object orders).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace tarnlink {

// Reads an optional member: true when it is absent or null (`out` keeps its value) or has the
// wanted type; false when it is there with another type, or is a number `out` cannot hold.
template <class Json, class T>
bool readMember(const Json& j, const char* name, T& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else {
    static_assert(std::is_integral_v<T>, "readMember reads text, flags and whole numbers");
    if (it->is_number_unsigned()) {
      const auto v = it->template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
    } else if (it->is_number_integer()) {
      const auto v = it->template get<int64_t>();
      if (v < 0 && !std::is_signed_v<T>) return false;
      if constexpr (std::is_signed_v<T>)
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
      if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace tarnlink
