// A reading of a command line by the Windows rules (CommandLineToArgvW): the program name up to
// the next quote or blank, then arguments split at blanks outside quotes, where 2n backslashes
// before a quote give n backslashes and the quote toggles quoting, 2n+1 give n and a literal
// quote, other backslashes are literal, and "" inside quotes is a literal quote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnlink::testing {

inline std::vector<std::string> parseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string prog;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') prog += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') prog += line[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace tarnlink::testing
