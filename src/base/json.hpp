// Reading typed members of a decoded JSON object (either of nlohmann's object orders).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace tarnlink {

// What readWhole made of a JSON value.
enum class WholeNumber {
  Taken,       // a whole number that `out` holds now
  OutOfRange,  // a whole number `out` cannot hold; `out` is unchanged
  NotWhole,    // a fraction, text or any other value; `out` is unchanged
};

// The one reading of a whole number from JSON, in either of nlohmann's number forms. A caller
// decides what a number out of range means: readMember, the wire codec and the local API refuse it,
// the settings file puts -1 in its place for the repair rules.
template <class Json, class T>
WholeNumber readWhole(const Json& v, T& out) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "readWhole reads whole numbers");
  if (v.is_number_unsigned()) {
    const auto n = v.template get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return WholeNumber::OutOfRange;
    out = static_cast<T>(n);
    return WholeNumber::Taken;
  }
  if (v.is_number_integer()) {
    const auto n = v.template get<int64_t>();
    if (n < 0 && !std::is_signed_v<T>) return WholeNumber::OutOfRange;
    if constexpr (std::is_signed_v<T>)
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min())) return WholeNumber::OutOfRange;
    if (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return WholeNumber::OutOfRange;
    out = static_cast<T>(n);
    return WholeNumber::Taken;
  }
  return WholeNumber::NotWhole;
}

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
    return readWhole(*it, out) == WholeNumber::Taken;
  }
  return true;
}

}  // namespace tarnlink
