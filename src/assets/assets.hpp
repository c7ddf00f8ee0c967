// Files built into the program: the dashboard page (with its "__TARNLINK_TOKEN__" and
// "__TARNLINK_VERSION__" placeholders) and the 32 x 32 PNG icon. The bytes are embedded at build
// time from assets/ (src/assets/CMakeLists.txt). A library of its own at the bottom of the
// layers, so that both the local server and the notification icon read them from below.
#pragma once

#include <string_view>

namespace tarnlink::assets {

std::string_view dashboardPage();
std::string_view iconPng();

}  // namespace tarnlink::assets
