// The service queries and programs started in the console user's session, on Windows.
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <thread>

#include "platform/service.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"
#include "platform/win32/user_process.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::sys {

namespace {

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

class Win32ServiceControl final : public ServiceControl {
 public:
  uint32_t serviceState() override {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.h) return kServiceNone;
    const std::wstring name = win32::widen(kServiceName);
    ScHandle svc(OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_STATUS));
    if (!svc.h) return kServiceNone;
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc.h, &st)) return kServiceNone;
    return st.dwCurrentState;
  }

  void startService() override { (void)detail::systemTools().run("sc.exe", {"start", std::string(kServiceName)}); }

  uint32_t currentSession() override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
    return session;
  }

  uint32_t consoleSession() override { return WTSGetActiveConsoleSessionId(); }

  bool launchInUserSession(const std::string& application, const std::string& commandLine,
                           const std::string& workDir) override {
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token)) return false;
    void* env = nullptr;
    if (!CreateEnvironmentBlock(&env, token, FALSE)) env = nullptr;
    auto process = win32::startAsUser({.token = token,
                                       .application = application,
                                       .commandLine = commandLine,
                                       .desktop = "winsta0\\default",
                                       .workDir = workDir,
                                       .environment = env});
    if (env) DestroyEnvironmentBlock(env);
    CloseHandle(token);
    if (!process) return false;
    return true;
  }

  void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

ServiceControl& detail::systemServiceControl() {
  static Win32ServiceControl sc;
  return sc;
}

}  // namespace tarnlink::sys
