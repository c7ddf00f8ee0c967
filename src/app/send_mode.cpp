#include "app/send_mode.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/install_mode.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/version.hpp"
#include "config/config.hpp"

namespace tarnlink::app {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr size_t kPageLimit = 1048576;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

constexpr size_t kReplyLimit = 65536;

}  // namespace

std::string refusalText(const std::string& path, const std::string& target, int status, std::string_view reason) {
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
    reason.remove_suffix(1);
  std::string why = reason.empty() ? fmt::format("the engine answered with status {}", status)
                                   : outsideText(reason, kRefusalMax);
  return fmt::format("{} can't be sent to {}: {}", platform::baseName(path), outsideText(target), why);
}

int localEnginePort(sys::Registry& reg, platform::Files& files, const std::string& settingsPath) {
  if (!sys::regReadString(reg, sys::RegRoot::LocalMachine, kTarnlinkKey, "Version").empty())
    return sys::registryPort(reg);
  return config::loadConfig(files, settingsPath).Port;
}

std::string pageToken(std::string_view page) {
  constexpr std::string_view prefix = "const TOKEN = \"";
  for (size_t at = page.find(prefix); at != std::string_view::npos; at = page.find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    if (start + 33 > page.size()) return {};
    std::string_view token = page.substr(start, 32);
    bool hex = true;
    for (char c : token) hex = hex && isLowerHex(c);
    if (hex && page[start + 32] == '"') return std::string(token);
  }
  return {};
}

std::string absoluteFromHere(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(std::filesystem::u8path(path), ec);
  if (ec) return path;
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

int runSendCommand(const Args& args, const SendCommandDeps& deps) {
  // The target follows the first "--send" that has an argument after it; the path is the last
  // argument, unless that is the target itself.
  const auto& list = args.list();
  size_t targetAt = list.size();
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] == "--send") {
      targetAt = i + 1;
      break;
    }
  }
  if (targetAt >= list.size() || list[targetAt].empty() || targetAt + 1 == list.size()) return 0;
  const std::string& target = list[targetAt];
  std::string path = list.back();
  if (deps.absolute) path = deps.absolute(path);

  const int port = localEnginePort(*deps.registry, *deps.files, deps.settingsPath);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  platform::HttpRequest get;
  get.url = base + "/";
  get.timeout = kRequestLimit;
  get.maxBody = kPageLimit;
  get.followRedirects = false;
  auto page = deps.http(get);
  if (!page) {
    deps.ui->messageBox(kAppName, kNotRunningText, 48);
    return 0;
  }
  const std::string token = pageToken(page->body);
  if (token.empty()) return 0;

  platform::HttpRequest post;
  post.method = "POST";
  post.url = base + "/api/send";
  post.timeout = kRequestLimit;
  post.followRedirects = false;
  post.headers = {{"X-Tarnlink-Token", token}, {"Content-Type", "application/json"}};
  // A name or path that is not valid UTF-8 is sent with replacement characters rather than dropped.
  post.body = nlohmann::json{{"target", target}, {"paths", nlohmann::json::array({path})}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  post.maxBody = kReplyLimit;
  auto reply = deps.http(post);
  if (!reply || (reply->status >= 200 && reply->status < 300)) return 0;
  // The engine refused the path (a PC it does not know, a file it cannot read): its reason.
  deps.ui->messageBox(kAppName, refusalText(path, target, reply->status, reply->body), 48);
  return 1;
}

void runOpenReceived(platform::Files& files, platform::Ui& ui) {
  const std::string downloads = files.userDownloads(false);
  if (downloads.empty()) return;
  const std::string folder = joinPath({downloads, "Tarnlink"});
  if (Error e = files.makeDirs(folder); e.failed()) {
    logf("Could not create {}: {}", folder, e.text());
    return;
  }
  ui.shellOpen(folder);
}

}  // namespace tarnlink::app
