// TCP connections, listeners and UDP sockets with absolute deadlines, over Winsock or BSD sockets.
//
// Deadlines are absolute points on the steady clock, as in "read until 10:00:09": a zero Deadline
// means none. A deadline may be changed while another thread is blocked; the blocked call sees the
// new value at once (within a fraction of a second under Winsock). Every socket is non-blocking
// underneath and waits in poll()/WSAPoll(), so close() from any thread wakes a blocked reader,
// writer, accept or receive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"

namespace tarnlink::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline{} = no deadline
using Duration = std::chrono::milliseconds;

// A deadline `d` from now.
inline Deadline after(Clock::duration d) { return Clock::now() + d; }

// A socket address as text: the IP (IPv4 dotted, or IPv6 without brackets; IPv4-mapped IPv6
// addresses are shown as plain IPv4) and the port.
struct Addr {
  std::string ip;
  uint16_t port = 0;
  // "1.2.3.4:12950" or "[fe80::1]:12950".
  std::string str() const;
  bool isLoopback() const;
  bool operator==(const Addr&) const = default;
};

// Host and port of "host:port", "[v6]:port" (brackets removed); nullopt when the text does not
// split (no colon, a bare IPv6 address, brackets not closed or not followed by ":port").
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view s);
// The host of "host:port" or "[v6]:port"; the whole text when it does not split (an address without
// a port).
std::string hostOf(std::string_view addr);
// "host:port", with brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
// True for 127.0.0.0/8, ::1 and ::ffff:127.x.x.x given as text.
bool isLoopbackIP(std::string_view ip);

class SocketCore;  // the OS socket and its close/wake bookkeeping (socket.cpp)

// One TCP connection. Safe for one reader, one writer and any number of closers at once.
class Conn final : public Stream {
 public:
  explicit Conn(std::unique_ptr<SocketCore> s);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // At least one byte; ErrEOF when the peer closed, ErrTimeout when the read deadline passed
  // (also when it had already passed on entry), ErrClosed after close().
  Result<size_t> read(std::span<std::byte> buf) override;
  // All of buf, or ErrTimeout / ErrClosed / the socket error.
  Error write(std::span<const std::byte> buf) override;
  // As much of buf as the socket takes now, without waiting (0 when its buffer is full); ErrClosed
  // or the socket error. The write deadline plays no part.
  Result<size_t> tryWrite(std::span<const std::byte> buf) override;
  // Shuts the connection down (waking a blocked reader or writer) and releases the socket once
  // no thread is inside it any more. Safe to call twice and from any thread.
  void close() override;

  void setReadDeadline(Deadline d);
  void setWriteDeadline(Deadline d);
  void setDeadline(Deadline d);  // both

  const Addr& remoteAddr() const { return remote_; }
  const Addr& localAddr() const { return local_; }
  // TCP_NODELAY: send small writes at once instead of waiting to coalesce them.
  Error setNoDelay(bool on = true);

 private:
  void moveDeadline(std::atomic<int64_t>& slot, Deadline d, int side);
  std::unique_ptr<SocketCore> s_;
  Addr local_, remote_;
};

// Connects to host (IPv4, IPv6 without brackets, or a name resolved by the OS) at port. Every
// address the name resolves to is tried in turn until `timeout` (for all of them) runs out.
// `fromIP`, when not empty, is the local address to connect from (addresses of the other family
// are then skipped).
Result<std::unique_ptr<Conn>> dial(const std::string& host, uint16_t port, Duration timeout,
                                   const std::string& fromIP = "");
// The same with "host:port" / "[v6]:port" text.
Result<std::unique_ptr<Conn>> dial(std::string_view hostPort, Duration timeout, const std::string& fromIP = "");

// Tests only: `hook` runs on the lookup's own thread before the system resolves a name for dial()
// (numeric addresses need no lookup and never reach it), so a test can make a lookup hang. An
// empty function removes it.
void setLookupHookForTests(std::function<void(const std::string& host)> hook);

// What a call waits for when it waits for its socket.
enum class Waiting { read, write, accept, receive, send, connect };
// Tests only: `hook` runs on the calling thread each time a read, write, accept, receive, send or
// connect is about to wait for its socket (under Winsock before each slice of the wait), so a test
// can close the socket or move a deadline once the call really waits. A plain function pointer,
// null unless a test sets one: otherwise a wait costs one load more. nullptr removes it.
using WaitHook = void (*)(Waiting what);
void setWaitHookForTests(WaitHook hook);

// A listening TCP socket with exclusive use of its address and port.
class Listener {
 public:
  explicit Listener(std::unique_ptr<SocketCore> s, Addr bound);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; ErrClosed once close() was called (also from another thread).
  Result<std::unique_ptr<Conn>> accept();
  void close();
  // The bound address; the real port when 0 was asked for.
  const Addr& addr() const { return addr_; }

 private:
  std::unique_ptr<SocketCore> s_;
  Addr addr_;
};

// The address and port are taken by another socket (found with is(); the text names the address).
extern const Error ErrAddrInUse;  // "address already in use"

// Listens on host ("" = every local address, IPv6 and IPv4 where the system has IPv6, else
// 0.0.0.0; or one address such as "127.0.0.2") at port (0 = any free port). A second listener
// on the same address and port is refused with ErrAddrInUse.
Result<std::unique_ptr<Listener>> listen(const std::string& host, uint16_t port);

struct Datagram {
  size_t size = 0;  // bytes placed in the buffer (a longer datagram is cut to the buffer)
  Addr from;
};

// An IPv4 UDP socket with broadcast enabled and exclusive use of its port.
class UdpSocket {
 public:
  explicit UdpSocket(std::unique_ptr<SocketCore> s, Addr bound);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends one datagram to ip:port (IPv4 dotted text, broadcast addresses allowed).
  Error sendTo(std::span<const std::byte> data, const std::string& ip, uint16_t port);
  // Waits for one datagram until `deadline` (none by default); ErrTimeout, ErrClosed.
  Result<Datagram> recvFrom(std::span<std::byte> buf, Deadline deadline = {});
  void close();
  const Addr& addr() const { return addr_; }

 private:
  std::unique_ptr<SocketCore> s_;
  Addr addr_;
};

// Binds UDP on host ("" = all IPv4 addresses) at port (0 = any free port).
Result<std::unique_ptr<UdpSocket>> bindUdp(const std::string& host, uint16_t port);

}  // namespace tarnlink::net
