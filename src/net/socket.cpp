// Connections, listeners and UDP sockets. Every socket is non-blocking and a call that must wait
// does so in poll()/WSAPoll(). Natively a waiting call sleeps until the socket is ready or its
// deadline passes: close() wakes it through shutdown(), which Linux reports to every poll of the
// socket (listening and unconnected UDP sockets included), and a connection's deadline moved
// sooner wakes it through a waker of its own (an eventfd per direction, made when a connection
// first waits in it). Under Winsock, where shutdown() does not wake a waiting poll on listening
// and UDP sockets and there is no such descriptor to add, a call waits in slices of at most 100 ms.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/thread_annotations.hpp"
#include "net/net.hpp"
#include "net/sys.hpp"

#ifndef _WIN32
#include <sys/eventfd.h>
#endif

namespace tarnlink::net {

using namespace std::chrono;

namespace {
constexpr int kSliceMs = 100;

int64_t toTicks(Deadline d) { return d == Deadline{} ? 0 : d.time_since_epoch().count(); }

std::atomic<WaitHook> waitHook{nullptr};

// Tells a test's hook, if any, that the calling thread is about to wait for `what`.
void aboutToWait(Waiting what) {
  if (WaitHook h = waitHook.load(std::memory_order_acquire)) h(what);
}
}  // namespace

void setWaitHookForTests(WaitHook hook) { waitHook.store(hook, std::memory_order_release); }

// The OS socket. Threads "enter" it for the length of a call; close() shuts it down at once and
// the OS handle is released only when the last thread has left, so a handle number is never
// reused under a thread that is still waiting on it.
class SocketCore {
 public:
  // Who waits: a connection has at most one reader and one writer at a time (listeners and UDP
  // sockets wait as readers), and each kind has a waker of its own.
  enum Side { kRead = 0, kWrite = 1 };

  explicit SocketCore(sys::sock_t fd) : fd_(fd) {}
  ~SocketCore() {
    shut();
  }

  // Marks the calling thread as inside; false once closed.
  bool enter() {
    base::MutexLock lk(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void leave() {
    base::MutexLock lk(mu_);
    if (--users_ == 0 && closed_) release();
  }
  void shut() {
    base::MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    closedFlag_.store(true, std::memory_order_release);
    ::shutdown(fd_, sys::shutBoth);
    wakeLocked(kRead);
    wakeLocked(kWrite);
    if (users_ == 0) release();
  }
  bool closed() const { return closedFlag_.load(std::memory_order_acquire); }
  sys::sock_t fd() const { return fd_; }

  // Wakes a call of `side` that waits, so that it looks at its deadline again.
  void wake(Side side) {
    base::MutexLock lk(mu_);
    wakeLocked(side);
  }

  // Waits until the socket is ready for `events`, the deadline (ticks of the steady clock, 0 =
  // none) passes, or the socket is closed. `movable`: the deadline is one that another thread may
  // move while this call waits (a connection's), so the call needs the waker of `side`. Call only
  // while entered. `what` is only told to a test's wait hook.
  Error wait(short events, const std::atomic<int64_t>& deadline, Side side, bool movable, Waiting what) {
#ifndef _WIN32
    const int waker = movable ? wakerOf(side) : -1;
#else
    (void)side;
    (void)movable;
#endif
    for (;;) {
      if (closed()) return ErrClosed;
      int ms = -1;
      if (int64_t dl = deadline.load(std::memory_order_acquire); dl != 0) {
        auto left = Deadline(Clock::duration(dl)) - Clock::now();
        if (left <= Clock::duration::zero()) return ErrTimeout;
        ms = int(std::min<int64_t>(INT32_MAX, duration_cast<milliseconds>(left).count() + 1));
      }
#ifdef _WIN32
      ms = ms < 0 ? kSliceMs : std::min(ms, kSliceMs);
      sys::pollfd_t p{};
      p.fd = fd_;
      p.events = events;
      aboutToWait(what);
      int r = sys::pollOne(&p, ms);
      if (r > 0) return closed() ? ErrClosed : Error{};
#else
      if (movable && waker < 0) ms = ms < 0 ? kSliceMs : std::min(ms, kSliceMs);  // no waker to be had
      sys::pollfd_t p[2]{};
      p[0].fd = fd_;
      p[0].events = events;
      p[1].fd = waker;
      p[1].events = POLLIN;
      aboutToWait(what);
      int r = ::poll(p, waker < 0 ? 1 : 2, ms);
      if (r > 0) {
        if (p[1].revents & POLLIN) {
          uint64_t v;
          [[maybe_unused]] auto n = ::read(waker, &v, sizeof v);
        }
        if (closed()) return ErrClosed;
        if (p[0].revents != 0) return {};
        continue;  // woken: the deadline may have moved
      }
#endif
      if (r < 0) {
        int e = sys::lastError();
        if (!sys::isInterrupted(e)) return sys::osError("poll", e);
      }
    }
  }

  static bool passed(const std::atomic<int64_t>& deadline) {
    int64_t dl = deadline.load(std::memory_order_acquire);
    return dl != 0 && Clock::now().time_since_epoch().count() >= dl;
  }

  std::atomic<int64_t> readDeadline{0}, writeDeadline{0};

 private:
  void release() REQUIRES(mu_) {
    if (fd_ != sys::badSock) sys::closeSocket(fd_);
    fd_ = sys::badSock;
#ifndef _WIN32
    for (int& w : waker_) {
      if (w >= 0) ::close(w);
      w = -1;
    }
#endif
  }

  void wakeLocked(Side side) REQUIRES(mu_) {
#ifndef _WIN32
    if (waker_[side] >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(waker_[side], &one, sizeof one);
    }
#else
    (void)side;
#endif
  }

#ifndef _WIN32
  // The waker of `side`, made on first use; -1 when the system has no descriptor to spare (the
  // wait then falls back to slices).
  int wakerOf(Side side) {
    base::MutexLock lk(mu_);
    if (waker_[side] < 0) waker_[side] = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return waker_[side];
  }
  int waker_[2] GUARDED_BY(mu_) = {-1, -1};
#endif

  base::Mutex mu_;
  sys::sock_t fd_;  // set again only when the last thread has left
  int users_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> closedFlag_{false};
};

namespace {

// Holds the calling thread inside a socket for one call.
class Inside {
 public:
  explicit Inside(SocketCore& s) : s_(s), ok_(s.enter()) {}
  ~Inside() {
    if (ok_) s_.leave();
  }
  explicit operator bool() const { return ok_; }

 private:
  SocketCore& s_;
  bool ok_;
};

}  // namespace

// ---- Conn ----

Conn::Conn(std::unique_ptr<SocketCore> s) : s_(std::move(s)) {
  local_ = sys::localOf(s_->fd());
  remote_ = sys::remoteOf(s_->fd());
}

Conn::~Conn() { close(); }

Result<size_t> Conn::read(std::span<std::byte> buf) {
  Inside in(*s_);
  if (!in) return fail(ErrClosed);
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (SocketCore::passed(s_->readDeadline)) return fail(ErrTimeout);
    int len = int(std::min<size_t>(buf.size(), 1 << 30));
    auto n = ::recv(s_->fd(), reinterpret_cast<char*>(buf.data()), len, 0);
    if (s_->closed()) return fail(ErrClosed);
    if (n > 0) return size_t(n);
    if (n == 0) return fail(ErrEOF);
    int e = sys::lastError();
    if (sys::isInterrupted(e)) continue;
    if (!sys::isWouldBlock(e)) return fail(sys::osError("read", e));
    if (Error w = s_->wait(POLLIN, s_->readDeadline, SocketCore::kRead, true, Waiting::read); w.failed())
      return fail(w);
  }
}

Error Conn::write(std::span<const std::byte> buf) {
  Inside in(*s_);
  if (!in) return ErrClosed;
  size_t off = 0;
  while (off < buf.size()) {
    if (SocketCore::passed(s_->writeDeadline)) return ErrTimeout;
    int len = int(std::min<size_t>(buf.size() - off, 1 << 30));
    auto n = ::send(s_->fd(), reinterpret_cast<const char*>(buf.data() + off), len, sys::sendFlags);
    if (s_->closed()) return ErrClosed;
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    int e = sys::lastError();
    if (sys::isInterrupted(e)) continue;
    if (!sys::isWouldBlock(e)) return sys::osError("write", e);
    if (Error w = s_->wait(POLLOUT, s_->writeDeadline, SocketCore::kWrite, true, Waiting::write); w.failed()) return w;
  }
  return {};
}

Result<size_t> Conn::tryWrite(std::span<const std::byte> buf) {
  Inside in(*s_);
  if (!in) return fail(ErrClosed);
  size_t off = 0;
  while (off < buf.size()) {
    int len = int(std::min<size_t>(buf.size() - off, 1 << 30));
    auto n = ::send(s_->fd(), reinterpret_cast<const char*>(buf.data() + off), len, sys::sendFlags);
    if (s_->closed()) return fail(ErrClosed);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    int e = sys::lastError();
    if (sys::isInterrupted(e)) continue;
    if (sys::isWouldBlock(e)) break;
    return fail(sys::osError("write", e));
  }
  return off;
}

void Conn::close() { s_->shut(); }

void Conn::setReadDeadline(Deadline d) { moveDeadline(s_->readDeadline, d, SocketCore::kRead); }
void Conn::setWriteDeadline(Deadline d) { moveDeadline(s_->writeDeadline, d, SocketCore::kWrite); }

// A waiting call only needs waking when its deadline comes sooner: one that moves later or goes
// is seen when the call wakes at the earlier one.
void Conn::moveDeadline(std::atomic<int64_t>& slot, Deadline d, int side) {
  const int64_t next = toTicks(d);
  const int64_t was = slot.exchange(next, std::memory_order_acq_rel);
  if (next != 0 && (was == 0 || next < was)) s_->wake(SocketCore::Side(side));
}
void Conn::setDeadline(Deadline d) {
  setReadDeadline(d);
  setWriteDeadline(d);
}

Error Conn::setNoDelay(bool on) {
  Inside in(*s_);
  if (!in) return ErrClosed;
  int v = on ? 1 : 0;
  if (::setsockopt(s_->fd(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v) != 0)
    return sys::osError("setsockopt TCP_NODELAY", sys::lastError());
  return {};
}

// ---- name resolution ----

namespace {

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) ::freeaddrinfo(head);
  }
};

base::Mutex lookupHookMu;
std::function<void(const std::string&)> lookupHook GUARDED_BY(lookupHookMu);

Error lookupError(const std::string& host, int rc, int err) {
#ifdef _WIN32
  (void)err;
  return sys::osError(fmt::format("lookup {}", host), rc);
#else
  return Error(fmt::format("lookup {}: {}", host, rc == EAI_SYSTEM ? std::strerror(err) : ::gai_strerror(rc)));
#endif
}

// A name lookup that the system runs on a thread of its own, so that the caller can stop waiting
// for it at its deadline. The thread owns its half of the record and ends when the system answers.
struct PendingLookup {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0, err GUARDED_BY(mu) = 0;
  addrinfo* head GUARDED_BY(mu) = nullptr;
  ~PendingLookup() {
    if (head) ::freeaddrinfo(head);
  }
};

// Resolves host and port for a connect. Numeric addresses are read at once; a name is looked up by
// the system, waited for until `deadline` at most: a resolver that hangs must not hold up a dial
// longer than its time-out.
Error resolve(const std::string& host, const std::string& port, int socktype, Deadline deadline, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo numeric = hints;
  numeric.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, &out.head) == 0 && out.head) return {};
  if (out.head) {
    ::freeaddrinfo(out.head);
    out.head = nullptr;
  }
  std::function<void(const std::string&)> hook;
  {
    base::MutexLock lk(lookupHookMu);
    hook = lookupHook;
  }
  auto pending = std::make_shared<PendingLookup>();
  auto work = [pending, host, port, hints, hook] {
    if (hook) hook(host);
    addrinfo* head = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &head);
    int err = errno;
    base::MutexLock lk(pending->mu);
    pending->rc = rc;
    pending->err = err;
    pending->head = head;
    pending->done = true;
    pending->cv.notifyAll();
  };
  try {
    // Not joined: a lookup cannot be cancelled, and the thread touches nothing but its record.
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();  // no thread to be had: look up here, unbounded, rather than not at all
  }
  base::MutexLock lk(pending->mu);
  if (deadline == Deadline{})
    pending->cv.wait(pending->mu, [&]() REQUIRES(pending->mu) { return pending->done; });
  else if (!pending->cv.waitUntil(pending->mu, deadline, [&]() REQUIRES(pending->mu) { return pending->done; }))
    return Error(fmt::format("lookup {}: i/o timeout", host));
  if (pending->rc != 0 || !pending->head) return lookupError(host, pending->rc, pending->err);
  out.head = std::exchange(pending->head, nullptr);
  return {};
}

// One non-blocking connect, waited for until `deadline`.
Result<std::unique_ptr<Conn>> connectOne(const addrinfo* ai, Deadline deadline, const std::string& what,
                                         const sockaddr_storage* from, sys::socklen fromLen) {
  sys::sock_t fd = sys::openSocket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd == sys::badSock) return fail(sys::osError("dial tcp " + what, sys::lastError()));
  auto core = std::make_unique<SocketCore>(fd);
  Inside in(*core);
  if (from && ::bind(fd, reinterpret_cast<const sockaddr*>(from), fromLen) != 0)
    return fail(sys::osError("dial tcp " + what, sys::lastError()));
  int rc = ::connect(fd, ai->ai_addr, sys::socklen(ai->ai_addrlen));
  if (rc != 0) {
    int e = sys::lastError();
    if (!sys::isWouldBlock(e)) return fail(sys::osError("dial tcp " + what, e));
#ifdef _WIN32
    // WSAPoll does not report a failed connect before Windows 10 2004; select() does, through
    // the exception set.
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return fail(Error(fmt::format("dial tcp {}: i/o timeout", what)));
      auto us = std::min<int64_t>(duration_cast<microseconds>(left).count() + 1, kSliceMs * 1000);
      timeval tv{long(us / 1000000), long(us % 1000000)};
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(fd, &wr);
      FD_SET(fd, &ex);
      aboutToWait(Waiting::connect);
      int r = ::select(0, nullptr, &wr, &ex, &tv);
      if (r > 0) break;
      if (r < 0) return fail(sys::osError("dial tcp " + what, sys::lastError()));
    }
#else
    std::atomic<int64_t> dl{toTicks(deadline)};
    if (Error w = core->wait(POLLOUT, dl, SocketCore::kWrite, false, Waiting::connect); w.failed()) {
      if (w.is(ErrTimeout)) return fail(Error(fmt::format("dial tcp {}: i/o timeout", what)));
      return fail(w);
    }
#endif
    int soerr = 0;
    sys::socklen len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0)
      soerr = sys::lastError();
    if (soerr != 0) return fail(sys::osError("dial tcp " + what, soerr));
  }
  return std::make_unique<Conn>(std::move(core));
}

}  // namespace

static Result<std::unique_ptr<Conn>> dialService(const std::string& host, const std::string& port,
                                                 Duration timeout, const std::string& fromIP) {
  if (Error e = sys::startup(); e.failed()) return fail(e);
  const std::string what = joinHostPort(host, port);
  Deadline deadline = after(timeout);
  AddrInfoList list;
  if (Error e = resolve(host, port, SOCK_STREAM, deadline, list); e.failed()) return fail(e.wrap("dial tcp " + what));
  sockaddr_storage from{};
  sys::socklen fromLen = 0;
  int fromFamily = AF_UNSPEC;
  if (!fromIP.empty()) {
    auto* f4 = reinterpret_cast<sockaddr_in*>(&from);
    auto* f6 = reinterpret_cast<sockaddr_in6*>(&from);
    if (::inet_pton(AF_INET, fromIP.c_str(), &f4->sin_addr) == 1) {
      f4->sin_family = AF_INET;
      fromLen = sizeof(sockaddr_in);
      fromFamily = AF_INET;
    } else if (::inet_pton(AF_INET6, fromIP.c_str(), &f6->sin6_addr) == 1) {
      f6->sin6_family = AF_INET6;
      fromLen = sizeof(sockaddr_in6);
      fromFamily = AF_INET6;
    } else {
      return fail(Error(fmt::format("dial tcp {}: not an IP address: {}", what, fromIP)));
    }
  }
  Error last;
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (fromFamily != AF_UNSPEC && ai->ai_family != fromFamily) continue;
    if (Clock::now() >= deadline) break;
    auto c = connectOne(ai, deadline, what, fromFamily == AF_UNSPEC ? nullptr : &from, fromLen);
    if (c) return c;
    last = c.error();
  }
  if (last.ok()) last = Error(fmt::format("dial tcp {}: i/o timeout", what));
  return fail(last);
}

void setLookupHookForTests(std::function<void(const std::string& host)> hook) {
  base::MutexLock lk(lookupHookMu);
  lookupHook = std::move(hook);
}

Result<std::unique_ptr<Conn>> dial(const std::string& host, uint16_t port, Duration timeout,
                                   const std::string& fromIP) {
  return dialService(host, std::to_string(port), timeout, fromIP);
}

Result<std::unique_ptr<Conn>> dial(std::string_view hostPort, Duration timeout, const std::string& fromIP) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return fail(Error(fmt::format("dial tcp {}: missing port in address", hostPort)));
  return dialService(hp->host, hp->port, timeout, fromIP);
}

// ---- binding ----

namespace {

// Exclusive use of the address. Winsock: SO_EXCLUSIVEADDRUSE, so no other program can take over
// the port. Linux refuses a second bind of an address in use by default; a TCP listener also sets
// SO_REUSEADDR, which on Linux only lets it rebind over connections left in TIME_WAIT by an
// earlier run (a second live listener is still refused).
Error makeExclusive(sys::sock_t fd, bool tcp) {
  int one = 1;
#ifdef _WIN32
  (void)tcp;
  if (::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return sys::osError("setsockopt SO_EXCLUSIVEADDRUSE", sys::lastError());
#else
  if (tcp && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return sys::osError("setsockopt SO_REUSEADDR", sys::lastError());
#endif
  return {};
}

struct Bound {
  std::unique_ptr<SocketCore> core;
  Addr addr;
};

Result<Bound> bindOne(int family, int type, const sockaddr* sa, sys::socklen len, bool dualStack,
                      const std::string& what) {
  const bool tcp = type == SOCK_STREAM;
  sys::sock_t fd = sys::openSocket(family, type, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd == sys::badSock) return fail(sys::osError(what, sys::lastError()));
  auto core = std::make_unique<SocketCore>(fd);
  if (family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
  }
  if (Error e = makeExclusive(fd, tcp); e.failed()) return fail(e.wrap(what));
  if (::bind(fd, sa, len) != 0) {
    int e = sys::lastError();
    if (sys::isAddrInUse(e)) return fail(ErrAddrInUse.wrap(what));
    return fail(sys::osError(what, e));
  }
  Addr a = sys::localOf(fd);
  return Bound{std::move(core), a};
}

Result<Bound> bindAddr(const std::string& host, uint16_t port, int type, bool allowDual, const std::string& what) {
  if (Error e = sys::startup(); e.failed()) return fail(e);
  if (host.empty() || host == "0.0.0.0") {
    if (allowDual && host.empty()) {
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_any;
      a6.sin6_port = htons(port);
      auto b = bindOne(AF_INET6, type, reinterpret_cast<sockaddr*>(&a6), sizeof a6, true, what);
      if (b) return b;
      // No IPv6 on this system: IPv4 alone.
    }
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(port);
    return bindOne(AF_INET, type, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false, what);
  }
  sockaddr_in a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    return bindOne(AF_INET, type, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false, what);
  }
  sockaddr_in6 a6{};
  if (allowDual && ::inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    return bindOne(AF_INET6, type, reinterpret_cast<sockaddr*>(&a6), sizeof a6, false, what);
  }
  return fail(Error(fmt::format("{}: not an IP address: {}", what, host)));
}

}  // namespace

const Error ErrAddrInUse("address already in use");

// ---- Listener ----

Listener::Listener(std::unique_ptr<SocketCore> s, Addr bound) : s_(std::move(s)), addr_(std::move(bound)) {}
Listener::~Listener() { close(); }

Result<std::unique_ptr<Conn>> Listener::accept() {
  Inside in(*s_);
  if (!in) return fail(ErrClosed);
  for (;;) {
#ifdef _WIN32
    sys::sock_t fd = ::accept(s_->fd(), nullptr, nullptr);
#else
    sys::sock_t fd = ::accept4(s_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
    if (s_->closed()) {
      if (fd != sys::badSock) sys::closeSocket(fd);
      return fail(ErrClosed);
    }
    if (fd != sys::badSock) {
#ifdef _WIN32
      sys::setNonBlocking(fd);
#endif
      return std::make_unique<Conn>(std::make_unique<SocketCore>(fd));
    }
    int e = sys::lastError();
    if (sys::isInterrupted(e)) continue;
    if (!sys::isWouldBlock(e)) return fail(sys::osError("accept", e));
    static const std::atomic<int64_t> none{0};
    if (Error w = s_->wait(POLLIN, none, SocketCore::kRead, false, Waiting::accept); w.failed()) return fail(w);
  }
}

void Listener::close() { s_->shut(); }

Result<std::unique_ptr<Listener>> listen(const std::string& host, uint16_t port) {
  const std::string what = fmt::format("listen tcp {}", joinHostPort(host, std::to_string(port)));
  auto b = bindAddr(host, port, SOCK_STREAM, true, what);
  if (!b) return fail(b.error());
  if (::listen(b->core->fd(), SOMAXCONN) != 0) return fail(sys::osError(what, sys::lastError()));
  return std::make_unique<Listener>(std::move(b->core), b->addr);
}

// ---- UdpSocket ----

UdpSocket::UdpSocket(std::unique_ptr<SocketCore> s, Addr bound) : s_(std::move(s)), addr_(std::move(bound)) {}
UdpSocket::~UdpSocket() { close(); }

Error UdpSocket::sendTo(std::span<const std::byte> data, const std::string& ip, uint16_t port) {
  Inside in(*s_);
  if (!in) return ErrClosed;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return Error("write udp: not an IPv4 address: " + ip);
  for (;;) {
    auto n = ::sendto(s_->fd(), reinterpret_cast<const char*>(data.data()), int(data.size()), sys::sendFlags,
                      reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n >= 0) return {};
    int e = sys::lastError();
    if (sys::isInterrupted(e)) continue;
    if (!sys::isWouldBlock(e)) return sys::osError(fmt::format("write udp {}:{}", ip, port), e);
    std::atomic<int64_t> dl{toTicks(after(seconds(5)))};
    if (Error w = s_->wait(POLLOUT, dl, SocketCore::kWrite, false, Waiting::send); w.failed()) return w;
  }
}

Result<Datagram> UdpSocket::recvFrom(std::span<std::byte> buf, Deadline deadline) {
  Inside in(*s_);
  if (!in) return fail(ErrClosed);
  std::atomic<int64_t> dl{toTicks(deadline)};
  for (;;) {
    if (SocketCore::passed(dl)) return fail(ErrTimeout);
    sockaddr_storage from{};
    sys::socklen len = sizeof from;
    auto n = ::recvfrom(s_->fd(), reinterpret_cast<char*>(buf.data()), int(buf.size()), 0,
                        reinterpret_cast<sockaddr*>(&from), &len);
    if (s_->closed()) return fail(ErrClosed);
    int e = n >= 0 ? 0 : sys::lastError();
#ifdef _WIN32
    // A longer datagram was cut to the buffer; an ICMP "port unreachable" for an earlier send
    // is no error of this socket.
    if (n < 0 && e == WSAEMSGSIZE) n = int(buf.size()), e = 0;
    if (n < 0 && e == WSAECONNRESET) continue;
#endif
    if (n >= 0) return Datagram{size_t(n), sys::toAddr(reinterpret_cast<sockaddr*>(&from))};
    if (sys::isInterrupted(e)) continue;
    if (!sys::isWouldBlock(e)) return fail(sys::osError("read udp", e));
    if (Error w = s_->wait(POLLIN, dl, SocketCore::kRead, false, Waiting::receive); w.failed()) return fail(w);
  }
}

void UdpSocket::close() { s_->shut(); }

Result<std::unique_ptr<UdpSocket>> bindUdp(const std::string& host, uint16_t port) {
  const std::string what = fmt::format("listen udp {}", joinHostPort(host.empty() ? "0.0.0.0" : host, std::to_string(port)));
  auto b = bindAddr(host, port, SOCK_DGRAM, false, what);
  if (!b) return fail(b.error());
  int one = 1;
  if (::setsockopt(b->core->fd(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return fail(sys::osError(what + ": setsockopt SO_BROADCAST", sys::lastError()));
#ifdef _WIN32
  BOOL off = FALSE;
  DWORD ret = 0;
  ::WSAIoctl(b->core->fd(), _WSAIOW(IOC_VENDOR, 12) /* SIO_UDP_CONNRESET */, &off, sizeof off, nullptr, 0, &ret,
             nullptr, nullptr);
#endif
  return std::make_unique<UdpSocket>(std::move(b->core), b->addr);
}

}  // namespace tarnlink::net
