#include "platform/win32/user_process.hpp"

#include "platform/win32/wstr.hpp"

namespace tarnlink::win32 {

Result<Handle> startAsUser(const UserProcess& p) {
  std::wstring desk = widen(p.desktop);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desk.data();
  std::wstring app = widen(p.application);
  std::wstring cmd = widen(p.commandLine);  // CreateProcessAsUserW may write into it
  std::wstring dir = widen(p.workDir);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessAsUserW(p.token, app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, p.environment,
                                 dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  if (!ok) return std::unexpected(Error("CreateProcessAsUserW: " + errorText(GetLastError())));
  CloseHandle(pi.hThread);
  return Handle(pi.hProcess);
}

}  // namespace tarnlink::win32
