// Command lines for child tools, the PowerShell encoding and the UTF-16LE conversions they need.
#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"

namespace tarnlink::sys {

namespace {

// Characters after which an argument needs quotes: white space and the quote split or end an
// argument for the C runtime; the rest are commands to cmd.exe outside quotes.
bool needsQuotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (char c : arg) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\v': case '"':
      case '&': case '|': case '<': case '>': case '^': case '%':
        return true;
      default:
        break;
    }
  }
  return false;
}

void appendUnit(std::string& out, uint16_t u) {
  out += static_cast<char>(u & 0xFF);
  out += static_cast<char>(u >> 8);
}

// Decodes one code point of UTF-8 at s[i], advancing i; each byte of a broken sequence gives
// U+FFFD.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  const Utf8Char c = decodeUTF8(s, i);
  i += c.valid ? c.len : 1;
  return c.valid ? c.cp : 0xFFFD;
}

}  // namespace

std::string quoteArg(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  // Inside quotes, backslashes are literal except before a quote or the closing quote: there each
  // one is doubled, and a quote of the argument gets one more backslash.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is parsed by simpler rules (no backslash escapes): quote it plainly.
  std::string out = needsQuotes(program) ? "\"" + program + "\"" : program;
  for (const auto& a : args) {
    out += ' ';
    out += quoteArg(a);
  }
  return out;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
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
  out.push_back(std::move(prog));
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
        // 2n backslashes before a quote are n and the quote counts; 2n+1 are n and a literal quote.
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
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {  // "" inside quotes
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
    out.push_back(std::move(arg));
  }
  return out;
}

std::string utf16leBytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = nextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      appendUnit(out, static_cast<uint16_t>(0xD800 | (cp >> 10)));
      appendUnit(out, static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      appendUnit(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::string utf8FromUtf16le(std::string_view bytes) {
  std::string out;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t k) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * k]) | static_cast<uint8_t>(bytes[2 * k + 1]) << 8);
  };
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUTF8(out, 0xFFFD);
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}

std::string encodePowerShell(std::string_view script) { return encodeBase64(utf16leBytes(script)); }

std::vector<std::string> powershellArgs(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          encodePowerShell(script)};
}

std::string psQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

Error ChildTools::powershell(const std::string& script) { return run("powershell.exe", powershellArgs(script)).error; }

std::vector<std::string> taskkillArgs(const std::string& image, uint32_t selfPid, uint32_t parentPid) {
  return {"/F", "/IM", image, "/FI", "PID ne " + std::to_string(selfPid), "/FI",
          "PID ne " + std::to_string(parentPid)};
}

std::vector<std::string> otherInstanceImages() { return {"Tarnlink.exe", "Tarnlink.exe.old*"}; }

bool isOtherInstanceImage(std::string_view image) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  };
  const std::string name = lower(image);
  for (const std::string& pattern : otherInstanceImages()) {
    const std::string p = lower(pattern);
    if (!p.empty() && p.back() == '*') {
      if (name.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0 && name.size() >= p.size() - 1) return true;
    } else if (name == p) {
      return true;
    }
  }
  return false;
}

namespace detail {

RunResult finishRun(const std::string& program, int exitCode, std::string output) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = output.find_last_not_of(ws);
  output.erase(b == std::string::npos ? 0 : b + 1);
  output.erase(0, output.find_first_not_of(ws) == std::string::npos ? output.size() : output.find_first_not_of(ws));
  RunResult r;
  r.exitCode = exitCode;
  if (exitCode != 0) {
    std::string text = program + ": exit status " + std::to_string(exitCode);
    if (!output.empty()) text += ": " + output;
    r.error = Error(text);
  }
  r.output = std::move(output);
  return r;
}

RunResult startFailed(const std::string& program, const std::string& reason) {
  RunResult r;
  r.error = Error(program + ": cannot start: " + reason);
  return r;
}

}  // namespace detail

}  // namespace tarnlink::sys
