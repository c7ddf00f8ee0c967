// The Platform's HTTP client, desktop helpers and service hosting, the same for both builds: each
// hands its calls to the layer's own functions (httpclient.hpp, helpers.hpp, agents.hpp). Each
// build's platform object holds one ProgramsOfThisBuild. Only the layers include this.
#pragma once

#include "platform/agents.hpp"
#include "platform/helpers.hpp"
#include "platform/httpclient.hpp"

namespace tarnlink::platform {

class LayerHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> request(const HttpRequest& req) override;
};

class LayerHelperPrograms final : public HelperPrograms {
 public:
  std::unique_ptr<SessionLock> trySessionLock(std::string_view name) override;
  std::unique_ptr<TrayHost> makeTrayHost() override;
  int runSettingsWindow(const SettingsWindowOptions& opts) override;
};

class LayerServiceHosting final : public ServiceHosting {
 public:
  Error runServiceDispatcher(const ServiceMainFn& serviceMain, const ServiceControlFn& control) override;
  std::unique_ptr<AgentLauncher> makeAgentLauncher(const std::string& program) override;
};

struct ProgramsOfThisBuild {
  LayerHttpClient http;
  LayerHelperPrograms helpers;
  LayerServiceHosting serviceHost;
};

}  // namespace tarnlink::platform
