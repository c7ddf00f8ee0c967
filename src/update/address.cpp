/*
 * Decides whether a string has the form of an http or https address with a host, by cutting it
 * into scheme, authority, host and port; nothing is decoded or looked up.
 */
#include "update/address.hpp"

namespace tarnlink::update {

namespace {
// Only `s` is folded, so `prefix` must be lower case.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}
}  // namespace

bool isWebAddress(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  std::string_view rest;
  if (startsWithFold(url, "https://"))
    rest = url.substr(8);
  else if (startsWithFold(url, "http://"))
    rest = url.substr(7);
  else
    return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information: "a@b:80" leaves "b:80", so the host checked is "b".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    // Refuses an unclosed bracket and the empty "[]"; colons inside brackets are not port
    // separators.
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace tarnlink::update
