/*
 * Puts the socket calls that differ between Winsock and POSIX behind one set of functions, and
 * turns OS error codes and socket addresses into the library's Error and Addr values. The dial and
 * bind paths call startup() before they open a socket. Sockets then come from openSocket() already
 * non-blocking, which the wait loops rely on, since they poll only after a call reports that it
 * would block. A failed openSocket() leaves its cause in the thread's last error, and the caller
 * passes that to osError() for the text.
 */
#include "net/sys.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tarnlink::net::sys {

Error startup() {
#ifdef _WIN32
  static std::once_flag once;
  static Error err;
  // Runs once even when several threads dial or bind at the same moment. The result stays in
  // `err`, so a failed start is reported to each later caller and not tried again.
  std::call_once(once, [] {
    WSADATA d;
    int rc = ::WSAStartup(MAKEWORD(2, 2), &d);
    if (rc != 0) err = osError("WSAStartup", rc);
  });
  return err;
#else
  return {};
#endif
}

namespace {

// The texts people see most, the same on both systems.
const char* commonText(int code) {
  switch (code) {
#ifdef _WIN32
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEACCES: return "permission denied";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAENOTCONN: return "socket is not connected";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
#else
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ECONNABORTED: return "software caused connection abort";
    case EADDRINUSE: return "address already in use";
    case EACCES: return "permission denied";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ETIMEDOUT: return "connection timed out";
    case ENOTCONN: return "socket is not connected";
    case EPIPE: return "broken pipe";
    case EAFNOSUPPORT: return "address family not supported by protocol";
#endif
    default: return nullptr;
  }
}

}  // namespace

Error osError(std::string_view op, int code) {
  if (const char* t = commonText(code)) return Error(fmt::format("{}: {}", op, t));
#ifdef _WIN32
  return Error(fmt::format("{}: Winsock error {}", op, code));
#else
  char buf[256];
  // The GNU form may return a static string and leave `buf` untouched, so the returned pointer is
  // what must be printed.
  const char* t = ::strerror_r(code, buf, sizeof buf);  // GNU form
  return Error(fmt::format("{}: {}", op, t));
#endif
}

bool setNonBlocking(sock_t s) {
#ifdef _WIN32
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
#else
  int fl = ::fcntl(s, F_GETFL, 0);
  // Adds the flag to those already set, as F_SETFL replaces the whole set of status flags.
  return fl >= 0 && ::fcntl(s, F_SETFL, fl | O_NONBLOCK) == 0;
#endif
}

sock_t openSocket(int family, int type, int proto) {
#ifdef _WIN32
  sock_t s = ::WSASocketW(family, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
#else
  sock_t s = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (s < 0) return badSock;
#endif
  if (!setNonBlocking(s)) {
    // Closing the socket can overwrite the last error, so it is saved first and put back for the
    // caller to read.
    int e = lastError();
    closeSocket(s);
#ifdef _WIN32
    WSASetLastError(e);
#else
    errno = e;
#endif
    return badSock;
  }
  return s;
}

Addr toAddr(const sockaddr* sa) {
  Addr a;
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    a.ip = buf;
    a.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      in_addr v4;
      std::memcpy(&v4, b + 12, 4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    a.ip = buf;
    a.port = ntohs(in6->sin6_port);
  }
  return a;
}

Addr localOf(sock_t s) {
  sockaddr_storage ss{};
  socklen len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return toAddr(reinterpret_cast<sockaddr*>(&ss));
}

// Gives a default Addr when the socket has no peer, for example if the connection is already gone;
// the failure is not reported.
Addr remoteOf(sock_t s) {
  sockaddr_storage ss{};
  socklen len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return toAddr(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace tarnlink::net::sys
