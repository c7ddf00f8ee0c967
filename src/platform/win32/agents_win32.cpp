// Agents on Windows: processes started as the local system account inside the console session on
// "winsta0\Default" or "winsta0\Winlogon", the named stop event, the input desktop, and the
// service control manager's dispatcher and status reports.
#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <mutex>

#include "base/log.hpp"
#include "platform/agents.hpp"
#include "platform/service.hpp"
#include "platform/system.hpp"
#include "platform/system_detail.hpp"
#include "platform/win32/platform_win32.hpp"
#include "platform/win32/user_process.hpp"
#include "platform/win32/wstr.hpp"

namespace tarnlink::platform {

namespace {

constexpr wchar_t kStopEventName[] = L"Global\\TarnlinkAgentStop";

Error lastError(const char* what) { return Error(std::string(what) + ": " + tarnlink::win32::errorText(GetLastError())); }

class Win32AgentProcess final : public AgentProcess {
 public:
  explicit Win32AgentProcess(HANDLE h) : h_(h) {}
  ~Win32AgentProcess() override { CloseHandle(h_); }
  std::optional<uint32_t> exitCode() override {
    if (WaitForSingleObject(h_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(h_, &code)) return std::nullopt;
    return uint32_t(code);
  }
  bool waitExit(std::chrono::milliseconds timeout) override {
    return WaitForSingleObject(h_, DWORD(timeout.count())) == WAIT_OBJECT_0;
  }
  void terminate(uint32_t code) override {
    TerminateProcess(h_, code);
    WaitForSingleObject(h_, 1000);
  }

 private:
  HANDLE h_;
};

class Win32AgentLauncher final : public AgentLauncher {
 public:
  explicit Win32AgentLauncher(std::string program) : program_(std::move(program)) {}
  ~Win32AgentLauncher() override {
    if (event_) CloseHandle(event_);
  }

  uint32_t consoleSession() override { return WTSGetActiveConsoleSessionId(); }

  Error createStopEvent() override {
    if (!event_) event_ = CreateEventW(nullptr, TRUE, FALSE, kStopEventName);
    if (!event_) return lastError("CreateEventW");
    ResetEvent(event_);  // it may have existed, signalled
    return {};
  }

  void setStopEvent(bool signalled) override {
    if (!event_) return;
    if (signalled)
      SetEvent(event_);
    else
      ResetEvent(event_);
  }

  Result<std::unique_ptr<AgentProcess>> launchAgent(uint32_t session, const std::string& desktop) override {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return std::unexpected(lastError("OpenProcessToken"));
    HANDLE dup = nullptr;
    if (!DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup)) {
      Error e = lastError("DuplicateTokenEx");
      CloseHandle(own);
      return std::unexpected(e);
    }
    auto closeBoth = [&] {
      CloseHandle(dup);
      CloseHandle(own);
    };
    DWORD sid = session;
    if (!SetTokenInformation(dup, TokenSessionId, &sid, sizeof sid)) {
      Error e = lastError("SetTokenInformation");
      closeBoth();
      return std::unexpected(e);
    }
    auto process = tarnlink::win32::startAsUser({.token = dup,
                                                 .commandLine = agentCommandLine(program_, desktop),
                                                 .desktop = agentDesktopPath(desktop),
                                                 .workDir = sys::folderOf(program_)});
    closeBoth();
    if (!process) return std::unexpected(process.error());
    return std::unique_ptr<AgentProcess>(new Win32AgentProcess(process->release()));
  }

 private:
  std::string program_;
  HANDLE event_ = nullptr;
};

// ---- the dispatcher ----------------------------------------------------------------------------

class Win32ServiceHost final : public ServiceHostSystem {
 public:
  void registerHandler() override {
    const std::wstring name = tarnlink::win32::widen(sys::kServiceName);
    status_.store(RegisterServiceCtrlHandlerExW(name.c_str(), &Win32ServiceHost::handler, this));
  }
  void setStatus(const ServiceStatus& s) override {
    SERVICE_STATUS st{};
    st.dwServiceType = s.type;
    st.dwCurrentState = s.state;
    st.dwControlsAccepted = s.controlsAccepted;
    st.dwWaitHint = s.waitHint;
    if (SERVICE_STATUS_HANDLE h = status_.load()) SetServiceStatus(h, &st);
  }
  void runTool(const std::string& program, const std::vector<std::string>& args) override {
    (void)sys::detail::systemTools().run(program, args);
  }

  // The HandlerEx: runs on the dispatcher's thread and never blocks.
  static DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<Win32ServiceHost*>(context);
    return self->control ? self->control(control, *self) : NO_ERROR;
  }

  ServiceMainFn main;
  ServiceControlFn control;

 private:
  std::atomic<SERVICE_STATUS_HANDLE> status_{nullptr};
};

// The dispatcher calls a plain function; the one host of the process is reached through this.
Win32ServiceHost* gHost = nullptr;

void WINAPI serviceMainEntry(DWORD, LPWSTR*) {
  if (gHost && gHost->main) gHost->main(*gHost);
}

}  // namespace

Error runServiceDispatcher(const ServiceMainFn& serviceMain, const ServiceControlFn& control) {
  static Win32ServiceHost host;
  host.main = serviceMain;
  host.control = control;
  gHost = &host;
  std::wstring name = tarnlink::win32::widen(sys::kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &serviceMainEntry}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return lastError("StartServiceCtrlDispatcherW");
  return {};
}

std::unique_ptr<AgentLauncher> makeAgentLauncher(const std::string& program) {
  return std::make_unique<Win32AgentLauncher>(program);
}

// ---- the agent's side ----------------------------------------------------------------------------

namespace win32 {

class Win32StopEvent final : public StopEvent {
 public:
  explicit Win32StopEvent(HANDLE h) : h_(h) {}
  ~Win32StopEvent() override { CloseHandle(h_); }
  bool wait(std::chrono::milliseconds timeout) override {
    return WaitForSingleObject(h_, DWORD(timeout.count())) == WAIT_OBJECT_0;
  }

 private:
  HANDLE h_;
};

std::string Win32AgentSide::inputDesktopName() {
  HDESK d = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!d) return {};
  wchar_t buf[128] = {};
  DWORD needed = 0;
  BOOL ok = GetUserObjectInformationW(d, UOI_NAME, buf, sizeof buf, &needed);
  CloseDesktop(d);
  if (!ok) return {};
  buf[127] = 0;
  return tarnlink::win32::narrow(buf);
}

std::unique_ptr<StopEvent> Win32AgentSide::openStopEvent() {
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, kStopEventName);
  if (!h) return nullptr;
  return std::make_unique<Win32StopEvent>(h);
}

}  // namespace win32

}  // namespace tarnlink::platform
