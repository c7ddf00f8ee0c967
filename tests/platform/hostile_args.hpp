// Arguments that break naive command lines: blanks, quotes, backslashes before quotes and at the
// end, and the characters cmd.exe treats as commands. Shared by the native and the Wine tests.
#pragma once

#include <string>
#include <vector>

namespace tarnlink::testing {

inline const std::vector<std::string>& hostileArgs() {
  static const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "tab\there",
      "say \"hi\"",
      "\"",
      "\"\"",
      "\\",
      "trailing\\",
      "C:\\Program Files\\Tarnlink\\",
      "a\\\\\"b",
      "\\\\\\\"",
      "\\\\server\\share\\x",
      "ends with quote\"",
      "a&b",
      "a|b",
      "100%",
      "%PATH%",
      "<in >out",
      "^caret",
      "x\" & echo INJECTED & \"",
      "\xc3\x89l\xc3\xa8ve \xe2\x82\xac",
      "name=Tarnlink",
      "*S-1-5-18:(OI)(CI)F",
  };
  return args;
}

}  // namespace tarnlink::testing
