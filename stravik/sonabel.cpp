#include "stravik/sonabel.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace stravik {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using corvane::awaitable;
using corvane::Value;

const SonabelTimeouts SONABEL_TIMEOUTS{};

namespace {

bool isCancel(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

// Where an address sends a request.
struct Target {
  std::string host;        // without brackets
  std::uint16_t port = 80;
  std::string hostHeader;  // the authority as written
  std::string target;      // path and query
  std::string key() const { return host + " " + std::to_string(port); }
};

Target parseAddress(const std::string& address) {
  // A blank or a control byte would change what the request line says.
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f) throw SonabelError("the address holds a blank or a control character");
  const std::string scheme = "http://";
  if (address.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), address.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    throw SonabelError("only http:// addresses are supported");
  Target t;
  const std::size_t start = scheme.size();
  const std::size_t end = address.find_first_of("/?#", start);
  std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) throw SonabelError("user information in the address is not supported");
  if (authority.empty()) throw SonabelError("the address names no host");
  t.hostHeader = authority;
  std::string portText;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw SonabelError("the address has an unclosed IPv6 host");
    t.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw SonabelError("the address has text after its IPv6 host");
      portText = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (t.host.empty()) throw SonabelError("the address names no host");
  if (!portText.empty()) {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw SonabelError("the address has an invalid port");
    const long port = std::stol(portText);
    if (port < 1 || port > 65535) throw SonabelError("the address has an invalid port");
    t.port = static_cast<std::uint16_t>(port);
  }
  t.target = end == std::string::npos ? "/" : address.substr(end);
  if (t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

std::string tooLarge() { return "the answer is larger than " + std::to_string(PooledHttpClient::kBodyCap) + " bytes"; }

// "15 s", "0.5 s": a limit as set.
std::string secondsText(corvane::clock::Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", std::chrono::duration<double>(d).count());
  return buf;
}

// A gzip or deflate body, inflated a piece at a time only to be checked:
// the text is counted against the cap and dropped. Any other encoding is
// dropped unread, as the body itself is. zlib's stream points back at
// itself, so the object stays where it was made.
class BodyCheck {
 public:
  explicit BodyCheck(std::string_view encoding) {
    std::string e;
    for (unsigned char c : encoding)
      if (c != ' ' && c != '\t') e += static_cast<char>(std::tolower(c));
    if (e != "gzip" && e != "x-gzip" && e != "deflate") return;
    name_ = e == "deflate" ? "deflate" : "gzip";
    // 15 + 32: a zlib or a gzip header, as the answer has it.
    if (inflateInit2(&zs_, 15 + 32) != Z_OK) throw SonabelError("the answer could not be inflated");
    on_ = true;
  }
  ~BodyCheck() {
    if (on_) inflateEnd(&zs_);
  }
  BodyCheck(const BodyCheck&) = delete;
  BodyCheck& operator=(const BodyCheck&) = delete;

  void take(const char* data, std::size_t n) {
    if (!on_ || ended_ || n == 0) return;
    fed_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    std::array<unsigned char, 16384> out;
    do {
      zs_.next_out = out.data();
      zs_.avail_out = static_cast<uInt>(out.size());
      const int rc = ::inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw broken();
      inflated_ += out.size() - zs_.avail_out;
      if (inflated_ > PooledHttpClient::kBodyCap) throw SonabelError(tooLarge());
      if (rc == Z_STREAM_END) {
        ended_ = true;  // bytes after the end of the stream are ignored
        break;
      }
      if (rc == Z_BUF_ERROR) break;
    } while (zs_.avail_in > 0 || zs_.avail_out == 0);
  }

  // The body has ended: a stream begun must have ended too.
  void finish() const {
    if (on_ && fed_ && !ended_) throw broken();
  }

 private:
  SonabelError broken() const { return SonabelError("the answer's " + name_ + " encoding is broken"); }

  z_stream zs_{};
  std::string name_;
  bool on_ = false;
  bool fed_ = false;
  bool ended_ = false;
  std::size_t inflated_ = 0;
};

// How much of an answer has come in, for the rate floor.
struct Progress {
  std::size_t bytes = 0;
  corvane::async::Event begun;  // set at the answer's first byte
};

// Ends once the answer has come slower than the floor for one window;
// before its first byte the read's own limit is the only one.
awaitable<void> rateFloor(Progress& progress, std::size_t minRate, corvane::clock::Duration window) {
  if (minRate == 0 || window <= corvane::clock::Duration::zero()) {
    co_await corvane::clock::sleep(corvane::clock::Duration::max());
    co_return;
  }
  const double floor = static_cast<double>(minRate) * std::chrono::duration<double>(window).count();
  co_await progress.begun.wait();
  for (;;) {
    const std::size_t at = progress.bytes;
    co_await corvane::clock::sleep(window);
    if (static_cast<double>(progress.bytes - at) < floor)
      throw SonabelError("the answer came slower than " + std::to_string(minRate) + " bytes a second for " +
                         secondsText(window));
  }
}

// Awaits `op` while `watch` runs beside it: whichever ends first cancels
// the other, and a watch that ends first ends the call with its failure.
template <class T>
awaitable<T> watchedBy(awaitable<T> op, awaitable<void> watch) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                      asio::co_spawn(ex, std::move(watch), asio::deferred));
  auto [order, opError, value, watchError] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), corvane::use_awaitable);
  if (order[0] == 1) {
    if (watchError) std::rethrow_exception(watchError);
    throw SonabelError("the answer's watch ended early");
  }
  if (opError) std::rethrow_exception(opError);
  co_return std::move(value);
}

}  // namespace

// ---- The connection pool ----

// A connection is either idle (in `idle`, under its host's key) or leased to
// one call; `open` counts both. A lease that ends without `keep` closes its
// connection and gives up its place; `freed` is pulsed whenever a place or
// an idle connection becomes available.
struct PooledHttpClient::Impl : std::enable_shared_from_this<PooledHttpClient::Impl> {
  struct Conn {
    explicit Conn(const asio::any_io_executor& ex) : socket(ex) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    double idleSince = 0;
  };

  struct Lease {
    std::shared_ptr<Impl> pool;
    std::string key;
    std::unique_ptr<Conn> conn;
    bool reused = false;
    bool keep = false;

    Lease() = default;
    Lease(std::shared_ptr<Impl> p, std::string k, std::unique_ptr<Conn> c, bool r)
        : pool(std::move(p)), key(std::move(k)), conn(std::move(c)), reused(r) {}
    Lease(Lease&& o) noexcept
        : pool(std::move(o.pool)), key(std::move(o.key)), conn(std::move(o.conn)), reused(o.reused), keep(o.keep) {
      o.pool.reset();
    }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        end();
        pool = std::move(o.pool);
        o.pool.reset();
        key = std::move(o.key);
        conn = std::move(o.conn);
        reused = o.reused;
        keep = o.keep;
      }
      return *this;
    }
    ~Lease() { end(); }
    void end() {
      if (pool) pool->release(std::move(conn), key, keep);
      pool.reset();
    }
  };

  enum class Answer { kept, closed, stale };
  struct Reply {
    Answer answer = Answer::closed;
    unsigned status = 0;
  };

  Impl(SonabelTimeouts t, std::size_t max) : timeouts(t), maxConnections(std::max<std::size_t>(1, max)) {}

  SonabelTimeouts timeouts;
  std::size_t maxConnections;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;  // newest last
  std::size_t open = 0;
  corvane::async::Event freed;

  void pulse() {
    if (freed.waiters() == 0) return;
    freed.set();
    freed.clear();
  }

  static void closeConn(Conn& c) {
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
    c.socket.close(ec);
  }

  void release(std::unique_ptr<Conn> c, const std::string& key, bool keep) {
    if (keep && c && c->socket.is_open()) {
      c->idleSince = corvane::clock::monotonic();
      idle[key].push_back(std::move(c));
    } else {
      if (c) closeConn(*c);
      --open;
    }
    pulse();
  }

  // An idle connection the server has not closed: nothing waits to be read
  // on it (an end of stream or stray bytes would).
  static bool quiet(Conn& c) {
    if (!c.socket.is_open() || c.buffer.size() != 0) return false;
    boost::system::error_code ec;
    c.socket.non_blocking(true, ec);
    if (ec) return false;
    char probe;
    c.socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    const bool idleAndOpen = ec == asio::error::would_block;
    c.socket.non_blocking(false, ec);
    return idleAndOpen;
  }

  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    std::unique_ptr<Conn> found;
    while (!list.empty() && !found) {
      auto c = std::move(list.back());
      list.pop_back();
      if (corvane::clock::monotonic() - c->idleSince <= kIdleLimit && quiet(*c)) {
        found = std::move(c);
      } else {
        closeConn(*c);
        --open;
      }
    }
    if (list.empty()) idle.erase(it);
    return found;
  }

  // Closes the longest-idle connection of any host; false when none is idle.
  bool closeOldestIdle() {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it)
      if (oldest == idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince) oldest = it;
    if (oldest == idle.end()) return false;
    closeConn(*oldest->second.front());
    oldest->second.erase(oldest->second.begin());
    if (oldest->second.empty()) idle.erase(oldest);
    --open;
    return true;
  }

  static awaitable<void> connectOp(Conn& c, Target t) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(t.host, ec);
    if (!ec) {
      co_await c.socket.async_connect(tcp::endpoint(address, t.port), corvane::use_awaitable);
      co_return;
    }
    tcp::resolver resolver(c.socket.get_executor());
    auto found = co_await resolver.async_resolve(t.host, std::to_string(t.port), corvane::use_awaitable);
    co_await asio::async_connect(c.socket, found, corvane::use_awaitable);
  }

  awaitable<Lease> acquire(Target t) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = corvane::clock::now() + timeouts.pool;
    for (;;) {
      if (auto c = takeIdle(t.key())) co_return Lease(self, t.key(), std::move(c), true);
      if (open < maxConnections || closeOldestIdle()) {
        ++open;
        Lease lease(self, t.key(), std::make_unique<Conn>(ex), false);
        try {
          co_await corvane::async::withTimeout(connectOp(*lease.conn, t), timeouts.connect);
        } catch (const corvane::async::TimeoutError&) {
          throw SonabelError("timed out connecting");
        }
        co_return std::move(lease);
      }
      const auto left = deadline - corvane::clock::now();
      if (left <= corvane::clock::Duration::zero()) throw SonabelError("timed out waiting for a free connection");
      try {
        co_await corvane::async::withTimeout(freed.wait(), left);
      } catch (const corvane::async::TimeoutError&) {
        throw SonabelError("timed out waiting for a free connection");
      }
    }
  }

  static awaitable<void> writeOp(Conn& c, const http::request<http::empty_body>& req) {
    co_await http::async_write(c.socket, req, corvane::use_awaitable);
  }

  // Reads the whole answer a piece at a time, the body into a scratch
  // buffer that is checked and dropped.
  static awaitable<Reply> readOp(Conn& c, Progress& progress) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(kBodyCap);
    std::optional<BodyCheck> check;
    std::array<char, 16384> piece;
    for (;;) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [ec, n] = co_await http::async_read_some(c.socket, c.buffer, parser, asio::as_tuple(corvane::use_awaitable));
      if (n > 0) {
        progress.bytes += n;
        if (!progress.begun.isSet()) progress.begun.set();
      }
      if (ec == http::error::need_buffer) ec = {};  // the scratch buffer is full: it is checked below
      if (ec) {
        if (isCancel(ec)) throw boost::system::system_error(ec);
        if (ec == http::error::body_limit) throw SonabelError(tooLarge());
        // Closed before a byte of the answer: on a kept connection, the
        // server dropped it while it was idle.
        if (!parser.got_some() && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                   ec == asio::error::connection_reset))
          co_return Reply{Answer::stale, 0};
        throw SonabelError(ec.message());
      }
      if (parser.is_header_done() && !check) check.emplace(parser.get()[http::field::content_encoding]);
      if (check) check->take(piece.data(), piece.size() - parser.get().body().size);
      if (parser.is_done()) break;
    }
    if (check) check->finish();
    const bool keep = parser.keep_alive() && c.buffer.size() == 0;
    co_return Reply{keep ? Answer::kept : Answer::closed, parser.get().result_int()};
  }

  awaitable<void> fetch(Target t) {
    auto self = shared_from_this();
    http::request<http::empty_body> req{http::verb::get, t.target, 11};
    req.set(http::field::host, t.hostHeader);
    for (int attempt = 0;; ++attempt) {
      Lease lease = co_await acquire(t);
      const bool retryable = lease.reused && attempt == 0;
      bool sent = true;
      try {
        co_await corvane::async::withTimeout(writeOp(*lease.conn, req), timeouts.write);
      } catch (const corvane::async::TimeoutError&) {
        throw SonabelError("timed out sending the request");
      } catch (const boost::system::system_error& e) {
        if (isCancel(e.code()) || !retryable) throw;
        sent = false;
      }
      if (!sent) continue;
      Progress progress;
      Reply reply;
      try {
        auto reading = watchedBy(readOp(*lease.conn, progress),
                                 rateFloor(progress, timeouts.minRate, timeouts.minRateWindow));
        reply = co_await corvane::async::withTimeout(std::move(reading), timeouts.read);
      } catch (const corvane::async::TimeoutError&) {
        throw SonabelError("timed out reading the answer");
      }
      if (reply.answer == Answer::stale) {
        if (retryable) continue;
        throw SonabelError("the connection closed before the answer");
      }
      lease.keep = reply.answer == Answer::kept;
      if (reply.status < 200 || reply.status > 299)
        throw SonabelError("the service answered HTTP " + std::to_string(reply.status));
      co_return;
    }
  }
};

PooledHttpClient::PooledHttpClient(SonabelTimeouts timeouts, std::size_t maxConnections)
    : impl_(std::make_shared<Impl>(timeouts, maxConnections)) {}

PooledHttpClient::~PooledHttpClient() = default;

awaitable<void> PooledHttpClient::get(std::string address) {
  std::shared_ptr<Impl> pool = impl_;
  Target t = parseAddress(address);
  try {
    co_await pool->fetch(std::move(t));
  } catch (const boost::system::system_error& e) {
    if (isCancel(e.code())) throw;
    // The bare message: a system_error's own text carries its source place.
    throw SonabelError(e.code().message());
  }
}

// ---- The client record ----

std::optional<std::string> sonabelUrlFromEnvironment() {
  if (const char* v = std::getenv("STRAVIK_SONABEL_URL")) return std::string(v);
  return std::nullopt;
}

std::string sonabelQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](std::string& out, const std::string& text) {
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

namespace {

std::atomic<std::size_t> g_speechFailures{0};

std::string lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void logSpeechFailure(SonabelClient& record, const std::string& text, const std::string& message) {
  const double now = corvane::clock::epochSeconds();
  auto it = record.errorHistory.find(text);
  const double last = it == record.errorHistory.end() ? 0.0 : it->second;
  if (now - last < record.error_throttle_seconds) return;
  corvane::logger::warning("Speaking failed ({}) for: {}", lowered(message), text);
  // An entry whose window has run out throttles nothing: dropping it keeps
  // the map to the texts that failed lately.
  std::erase_if(record.errorHistory, [&](const auto& entry) { return now - entry.second >= record.error_throttle_seconds; });
  record.errorHistory[text] = now;
}

// The request itself; returns the failure's message, nullopt on success.
// Cancellation passes through.
awaitable<std::optional<std::string>> send(std::shared_ptr<SonabelHttp> client, std::string address) {
  try {
    if (!client) throw SonabelError("no HTTP client");
    co_await client->get(std::move(address));
  } catch (const boost::system::system_error& e) {
    if (isCancel(e.code())) throw;
    co_return e.code().message();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

const char* const kNoAddress = "no speech service address (STRAVIK_SONABEL_URL is not set)";

awaitable<void> sayRoutine(SonabelClient* record, std::string voice, std::string text, long long speed,
                           std::vector<std::pair<std::string, std::string>> extra) {
  std::optional<std::string> failure;
  if (!record->url) {
    failure = kNoAddress;
  } else if (std::any_of(extra.begin(), extra.end(), [](const auto& p) { return p.first == "prio"; })) {
    failure = "prio is always -100 and cannot be given";
  } else {
    std::vector<std::pair<std::string, std::string>> params{
        {"voice", voice}, {"say", text}, {"speed", std::to_string(speed)}, {"prio", "-100"}};
    params.insert(params.end(), extra.begin(), extra.end());
    std::string address = *record->url + "/say?" + sonabelQuery(params);
    failure = co_await send(record->client, std::move(address));
  }
  if (failure) {
    g_speechFailures.fetch_add(1, std::memory_order_relaxed);
    logSpeechFailure(*record, text, *failure);
  }
}

awaitable<void> soundRoutine(SonabelClient* record, std::string sound) {
  std::optional<std::string> failure;
  if (!record->url) {
    failure = kNoAddress;
  } else {
    std::string address = *record->url + "/play?" + sonabelQuery({{"sound", sound}});
    failure = co_await send(record->client, std::move(address));
  }
  if (failure) {
    g_speechFailures.fetch_add(1, std::memory_order_relaxed);
    corvane::logger::warning("Sound failed to send!");
  }
}

awaitable<void> keepingAlive(std::shared_ptr<SonabelSpeech> owner, awaitable<void> routine) {
  (void)owner;
  co_await std::move(routine);
}

}  // namespace

std::size_t speechFailures() { return g_speechFailures.load(std::memory_order_relaxed); }

awaitable<void> SonabelClient::say(SonabelSay args) {
  if (!std::isfinite(args.speed) || std::abs(args.speed) >= 9.2e18)
    throw std::invalid_argument("say() speed must be a finite number within 64 bits, not " +
                                corvane::py::floatRepr(args.speed));
  // As named arguments, an extra one can neither repeat nor take the place
  // of a parameter of its own.
  std::set<std::string> names{"voice", "say", "speed"};
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [name, value] : args.extra) {
    if (!names.insert(name).second)
      throw std::invalid_argument("say() got multiple values for argument '" + name + "'");
    extra.emplace_back(name, corvane::py::str(value));
  }
  return sayRoutine(this, std::move(args.voice), std::move(args.say), static_cast<long long>(std::trunc(args.speed)),
                    std::move(extra));
}

awaitable<void> SonabelClient::sound(std::string sound) { return soundRoutine(this, std::move(sound)); }

awaitable<void> SonabelSpeech::say(std::string text) {
  SonabelSay args;
  args.say = std::move(text);
  return keepingAlive(shared_from_this(), record_.say(std::move(args)));
}

}  // namespace stravik
