// The few differences between Winsock and BSD sockets, for the files of this folder only.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include <string>

#include "base/error.hpp"
#include "net/net.hpp"

namespace tarnlink::net::sys {

#ifdef _WIN32
using sock_t = SOCKET;
inline constexpr sock_t badSock = INVALID_SOCKET;
using socklen = int;
using pollfd_t = WSAPOLLFD;
inline int lastError() { return WSAGetLastError(); }
inline bool isWouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEALREADY; }
inline bool isInterrupted(int e) { return e == WSAEINTR; }
// A bind refused because another socket holds the address: where either has exclusive use
// (SO_EXCLUSIVEADDRUSE, as every socket of ours), Winsock answers WSAEACCES.
inline bool isAddrInUse(int e) { return e == WSAEADDRINUSE || e == WSAEACCES; }
inline int closeSocket(sock_t s) { return ::closesocket(s); }
inline int pollOne(pollfd_t* p, int ms) { return ::WSAPoll(p, 1, ms); }
inline constexpr int shutBoth = SD_BOTH;
inline constexpr int sendFlags = 0;
#else
using sock_t = int;
inline constexpr sock_t badSock = -1;
using socklen = socklen_t;
using pollfd_t = struct pollfd;
inline int lastError() { return errno; }
inline bool isWouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }
inline bool isInterrupted(int e) { return e == EINTR; }
inline bool isAddrInUse(int e) { return e == EADDRINUSE; }
inline int closeSocket(sock_t s) { return ::close(s); }
inline int pollOne(pollfd_t* p, int ms) { return ::poll(p, 1, ms); }
inline constexpr int shutBoth = SHUT_RDWR;
inline constexpr int sendFlags = MSG_NOSIGNAL;
#endif

// Starts Winsock once per process (nothing natively). Returns the start-up error, if any.
Error startup();

// "op: text of the OS error code".
Error osError(std::string_view op, int code);

// A new socket, non-blocking and not inherited by child processes.
sock_t openSocket(int family, int type, int proto);
bool setNonBlocking(sock_t s);

// Text form of a socket address (mapped IPv4 shown as IPv4).
Addr toAddr(const sockaddr* sa);
Addr localOf(sock_t s);
Addr remoteOf(sock_t s);

}  // namespace tarnlink::net::sys
