// The short-lived modes that Explorer's menu starts: "--send <PC> <path>" hands one path to the
// engine running for this user through its local API; "--open-received" opens the folder where
// received files land.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/modes.hpp"
#include "platform/files.hpp"
#include "platform/httpclient.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace tarnlink::app {

// The port of the engine that runs for this user: the installed service's recorded port when the
// service is installed (a non-empty "Version" under HKLM\Software\Tarnlink), else the port of this
// user's settings file at `settingsPath`.
int localEnginePort(sys::Registry& reg, platform::Files& files, const std::string& settingsPath);

// The dashboard token as the page carries it: the 32 lower-case hex characters of the first
// `const TOKEN = "..."` that has exactly that form; "" when there is none.
std::string pageToken(std::string_view page);

struct SendCommandDeps {
  platform::Ui* ui = nullptr;
  sys::Registry* registry = nullptr;
  platform::Files* files = nullptr;  // reads the settings file
  std::string settingsPath;  // this user's settings file
  std::function<Result<platform::HttpResponse>(const platform::HttpRequest&)> http;
  // Makes a path absolute against the current folder (unchanged when that fails).
  std::function<std::string(const std::string&)> absolute;
};

// `path` made absolute against the current folder; unchanged when that fails.
std::string absoluteFromHere(const std::string& path);

inline constexpr const char* kNotRunningText =
    "Tarnlink isn't running, so the file can't be sent.\n\nStart it from the Start menu and try again.";

// The whole "--send" mode: finds the engine, reads its token from the page and posts the path to
// "/api/send". Shows a warning when no engine answers, and the engine's reason (exit code 1) when
// it refuses the path; ends silently on every other failure. The exit code of the mode.
int runSendCommand(const Args& args, const SendCommandDeps& deps);

// The warning for a path the engine refused: "report.pdf can't be sent to LAPTOP: unknown PC",
// with the reply's text, or its status when it has none.
inline constexpr size_t kRefusalMax = 500;
std::string refusalText(const std::string& path, const std::string& target, int status, std::string_view reason);

// The whole "--open-received" mode: creates Downloads\Tarnlink of the signed-in user and opens it;
// nothing when there is no Downloads folder.
void runOpenReceived(platform::Files& files, platform::Ui& ui);

}  // namespace tarnlink::app
