// Web addresses of the release server: only http:// and https:// with a host name are ever asked for.
#pragma once

#include <string_view>

namespace tarnlink::update {

// True when `url` begins with "http://" or "https://" (any letter case) followed by a host name
// (optionally user information and a port), and holds no white space, control character or
// backslash anywhere: so "file:" addresses, UNC paths and "http:///x" or "http://\\\\server\\share"
// are refused before any request is made.
bool isWebAddress(std::string_view url);

}  // namespace tarnlink::update
