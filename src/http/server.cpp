// The one file that knows the HTTP library. Everything past parsing works on Request/Response.
#include <utility>  // before asio, which GCC 12 needs

#include "http/server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include "base/text.hpp"

namespace tarnlink::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Beast's synchronous stream concepts over our Stream.
class StreamAdapter {
 public:
  explicit StreamAdapter(Stream& s) : s_(s) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = s_.read(std::span<std::byte>(static_cast<std::byte*>(b.data()), b.size()));
      if (!r) {
        ec = r.error().is(ErrEOF) ? error_code(net::error::eof) : error_code(net::error::connection_aborted);
        return 0;
      }
      return *r;
    }
    return 0;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Gathers the pieces (status line, headers, body) into one write, so a reply is one segment.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    size_t total = net::buffer_size(buffers);
    if (total == 0) return 0;
    gather_.resize(std::min(total, kGather));
    size_t n = net::buffer_copy(net::buffer(gather_.data(), gather_.size()), buffers);
    if (Error e = s_.write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(gather_.data()), n));
        e.failed()) {
      ec = net::error::connection_aborted;
      return 0;
    }
    return n;
  }

 private:
  static constexpr size_t kGather = 256 * 1024;
  Stream& s_;
  std::string gather_;
};

// A reply written before the request reached a handler (malformed or too large); the
// connection is closed after it.
void writeRefusal(StreamAdapter& st, bhttp::status status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  error_code ec;
  bhttp::write(st, res, ec);  // the caller may have gone; nothing to do about it
}

Request toRequest(const bhttp::request<bhttp::string_body>& in) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  splitTarget(r);
  for (const auto& f : in) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = in.body();
  return r;
}

}  // namespace

Server::Server(Handler handler, ServerOptions opts) : handler_(std::move(handler)), opts_(std::move(opts)) {
  watcher_ = std::thread([this] { watchLoop(); });
}

Server::~Server() { stop(); }

void Server::watchLoop() {
  base::MutexLock lk(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
      if (it->second <= now) {
        it->first->close();  // wakes the connection's reader, which then ends
        it = deadlines_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    if (next == Clock::time_point::max())
      cv_.wait(mu_);
    else
      cv_.waitUntil(mu_, next);
  }
}

void Server::arm(Stream* s, Clock::time_point at) {
  base::MutexLock lk(mu_);
  deadlines_[s] = at;
  cv_.notifyAll();
}

void Server::disarm(Stream* s) {
  base::MutexLock lk(mu_);
  deadlines_.erase(s);
}

void Server::setBusy(Stream* s, bool busy) {
  base::MutexLock lk(mu_);
  if (busy)
    busy_.insert(s);
  else
    busy_.erase(s);
}

void Server::serveConn(Stream& conn, std::span<const std::byte> prefix) {
  struct Disarm {
    Server* srv;
    Stream* s;
    ~Disarm() { srv->disarm(s); }
  } guard{this, &conn};

  try {
    StreamAdapter st(conn);
    boost::beast::flat_buffer buf;
    if (!prefix.empty()) {
      auto space = buf.prepare(prefix.size());
      std::memcpy(space.data(), prefix.data(), prefix.size());
      buf.commit(prefix.size());
    }
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opts_.headerLimit));
      // The parser checks a Content-Length against its limit while it reads the head, before the
      // path is known: lift it there and apply the path's own limit below.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // (this Beast compares against an empty limit as if it were 0)
      error_code ec;
      arm(&conn, Clock::now() + opts_.headerTimeout);
      bhttp::read_header(st, buf, parser, ec);
      disarm(&conn);
      if (ec) {
        if (ec == bhttp::error::header_limit)
          writeRefusal(st, bhttp::status::request_header_fields_too_large, "request header fields too large");
        else if (ec == bhttp::error::body_limit)
          writeRefusal(st, bhttp::status::payload_too_large, "request body too large");
        else if (ec != bhttp::error::end_of_stream && ec != net::error::eof &&
                 ec != net::error::connection_aborted && ec != bhttp::error::partial_message)
          writeRefusal(st, bhttp::status::bad_request, "bad request");
        return;
      }

      std::string_view target(parser.get().target().data(), parser.get().target().size());
      size_t limit = opts_.bodyLimit(target.substr(0, target.find('?')));
      if (auto len = parser.content_length(); len && *len > limit) {
        writeRefusal(st, bhttp::status::payload_too_large, "request body too large");
        return;
      }
      parser.body_limit(limit);
      if (parser.get().version() >= 11 &&
          equalFold(std::string_view(parser.get()[bhttp::field::expect]), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        bhttp::write(st, cont, ec);
        if (ec) return;
      }
      if (!parser.is_done()) {
        // A body that is announced and never sent is dropped like a head that never ends.
        arm(&conn, Clock::now() + opts_.headerTimeout);
        bhttp::read(st, buf, parser, ec);
        disarm(&conn);
      }
      if (ec) {
        if (ec == bhttp::error::body_limit)
          writeRefusal(st, bhttp::status::payload_too_large, "request body too large");
        else if (ec != net::error::eof && ec != net::error::connection_aborted && ec != bhttp::error::partial_message)
          writeRefusal(st, bhttp::status::bad_request, "bad request");
        return;
      }

      const auto& in = parser.get();
      bool keepAlive = in.keep_alive();
      Request req = toRequest(in);
      Response out;
      setBusy(&conn, true);
      try {
        handler_(req, out);
        setBusy(&conn, false);
      } catch (const std::exception&) {
        setBusy(&conn, false);
        out = Response{};
        out.status = 500;
        out.set("Content-Type", "text/plain; charset=utf-8");
        out.set("X-Content-Type-Options", "nosniff");
        out.body = "internal error\n";
      }

      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), in.version()};
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      res.keep_alive(keepAlive);
      if (req.method == "HEAD") {
        res.content_length(out.body.size());
        bhttp::response_serializer<bhttp::string_body> sr{res};
        bhttp::write_header(st, sr, ec);
      } else {
        res.body() = std::move(out.body);
        res.prepare_payload();
        bhttp::write(st, res, ec);
      }
      if (ec || !keepAlive) return;
    }
  } catch (const std::exception&) {
    // Out of memory or a library fault on one connection: drop that connection only.
  }
}

void Server::start(std::unique_ptr<Stream> conn, std::span<const std::byte> prefix) {
  base::MutexLock lk(mu_);
  reap();
  if (stopping_) {
    conn->close();
    return;
  }
  size_t serving = 0;
  for (const auto& l : live_)
    if (!l.done && !l.closing) ++serving;
  if (serving >= opts_.maxConnections) {
    // Full: the oldest connection that is not inside a handler (so waits for a request or its
    // body) gives way; its thread ends at once. When every one is inside a handler, the new one
    // is refused.
    Live* oldest = nullptr;
    for (auto& l : live_)
      if (!l.done && !l.closing && !busy_.count(l.conn.get())) {
        oldest = &l;
        break;
      }
    if (!oldest) {
      conn->close();
      return;
    }
    oldest->closing = true;
    oldest->conn->close();
    deadlines_.erase(oldest->conn.get());
  }
  live_.emplace_back();
  Live* l = &live_.back();
  l->conn = std::move(conn);
  std::vector<std::byte> pre(prefix.begin(), prefix.end());
  try {
    l->thread = std::thread([this, l, pre = std::move(pre)] {
      serveConn(*l->conn, pre);
      l->conn->close();
      base::MutexLock lk2(mu_);
      l->done = true;
    });
  } catch (const std::system_error&) {
    // No thread for it now: this connection is dropped, the server goes on.
    l->conn->close();
    live_.pop_back();
  }
}

void Server::reap() {
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->done) {
      it->thread.join();
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::serve(const std::function<std::unique_ptr<Stream>()>& accept) {
  for (;;) {
    std::unique_ptr<Stream> conn = accept();
    if (!conn) return;
    {
      base::MutexLock lk(mu_);
      if (stopping_) {
        conn->close();
        return;
      }
    }
    start(std::move(conn));
  }
}

void Server::stop() {
  std::list<Live> all;
  {
    base::MutexLock lk(mu_);
    if (stopping_ && live_.empty() && !watcher_.joinable()) return;
    stopping_ = true;
    for (auto& l : live_) l.conn->close();
    cv_.notifyAll();
  }
  // Threads finish without the lock held for long; join them outside it.
  for (;;) {
    std::list<Live> batch;
    {
      base::MutexLock lk(mu_);
      if (live_.empty()) break;
      batch.splice(batch.end(), live_);
    }
    for (auto& l : batch) l.thread.join();
  }
  if (watcher_.joinable()) watcher_.join();
}

Result<Response> getOnce(Stream& conn, std::string_view host, std::string_view target, size_t maxBody) {
  StreamAdapter st(conn);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, boost::beast::string_view(target.data(), target.size()), 11};
  req.set(bhttp::field::host, boost::beast::string_view(host.data(), host.size()));
  req.set(bhttp::field::connection, "close");
  error_code ec;
  bhttp::write(st, req, ec);
  if (ec) return fail("the request could not be sent: " + ec.message());
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.header_limit(64 * 1024);
  // The announced length is weighed below, once the head is in (this Boost treats "no limit" as 0).
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::read_header(st, buf, p, ec);
  if (ec) return fail("no reply: " + ec.message());
  Response res;
  res.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (p.content_length() && *p.content_length() > maxBody) return res;
  p.body_limit(maxBody);
  bhttp::read(st, buf, p, ec);  // a body that breaks off or runs past the limit stays as it arrived
  res.body = std::move(p.get().body());
  return res;
}

}  // namespace tarnlink::http
