// Files built into the program: the dashboard page (with its "__TARNLINK_TOKEN__" and
// "__TARNLINK_VERSION__" placeholders) and the 32 x 32 PNG icon. The bytes are embedded at build
// time from assets/ (src/http/CMakeLists.txt).
#pragma once

#include <string_view>

namespace tarnlink::http {

std::string_view dashboardPage();
std::string_view iconPng();

}  // namespace tarnlink::http
