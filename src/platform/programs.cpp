#include "platform/programs.hpp"

namespace tarnlink::platform {

Result<HttpResponse> LayerHttpClient::request(const HttpRequest& req) { return httpRequest(req); }

std::unique_ptr<SessionLock> LayerHelperPrograms::trySessionLock(std::string_view name) {
  return platform::trySessionLock(name);
}
std::unique_ptr<TrayHost> LayerHelperPrograms::makeTrayHost() { return platform::makeTrayHost(); }
int LayerHelperPrograms::runSettingsWindow(const SettingsWindowOptions& opts) {
  return platform::runSettingsWindow(opts);
}

Error LayerServiceHosting::runServiceDispatcher(const ServiceMainFn& serviceMain, const ServiceControlFn& control) {
  return platform::runServiceDispatcher(serviceMain, control);
}
std::unique_ptr<AgentLauncher> LayerServiceHosting::makeAgentLauncher(const std::string& program) {
  return platform::makeAgentLauncher(program);
}

}  // namespace tarnlink::platform
