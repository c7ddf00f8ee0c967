// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace tarnlink {

// `s` without leading and trailing white space (space, tab, CR, LF, vertical tab, form feed).
std::string_view trim(std::string_view s);

// Equal ignoring letter case: ASCII and the common Latin, Greek and Cyrillic letters (UTF-8).
bool equalFold(std::string_view a, std::string_view b);

// `s` with every letter equalFold() folds in lower case, as a key: two texts of valid UTF-8 have the
// same foldCase() exactly when equalFold() takes them for equal.
std::string foldCase(std::string_view s);

// `s` with the ASCII letters A-Z in lower case; every other byte unchanged.
std::string asciiLower(std::string_view s);

}  // namespace tarnlink
