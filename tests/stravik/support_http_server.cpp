/*
 * Runs an HTTP server on one background thread, where an accept coroutine starts a separate
 * coroutine for each connection. That coroutine reads a request, records it and picks its answer
 * under a mutex, then writes the answer in the way its flags ask for and, if the connection is
 * kept, reads the next one. Test threads meet the server thread only through the mutex-guarded
 * answers and request log, and through a condition variable that announces arrivals. The listening
 * socket is open before the thread starts, and the loop is stopped and joined before its state is
 * freed.
 */
#include "stravik/support_http_server.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stravik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The loop's coroutines hold the Impl by plain pointer: they end with its
// loop, which goes with the Impl.
struct HttpTestServer::Impl {
  // Declared before the acceptor, which is built from it; destruction in reverse order also closes
  // the acceptor before its loop goes.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Guards fallback, byTarget, seen and connections, which the server thread and the test's
  // threads share.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  CannedResponse fallback{200, "application/json", "{}", {}, {}};
  struct Answers {
    std::vector<CannedResponse> list;
    // Counts the requests served and runs past the end of the list; answerFor clamps it.
    std::size_t next = 0;
  };
  std::map<std::string, Answers> byTarget;
  std::vector<SeenRequest> seen;
  int connections = 0;

  // The caller must hold mu. It returns a copy, so a test may replace the answers while this one
  // is still being written. An exact target whose list is empty gets the fallback, without a try
  // of the path alone.
  CannedResponse answerFor(const SeenRequest& s) {
    auto it = byTarget.find(s.target);
    if (it == byTarget.end()) it = byTarget.find(s.path());
    if (it == byTarget.end() || it->second.list.empty()) return fallback;
    auto& a = it->second;
    // With two answers, successive requests take indexes 0, 1, 1 and so on. The empty check above
    // keeps size() - 1 from wrapping around.
    const auto& r = a.list[std::min(a.next, a.list.size() - 1)];
    ++a.next;
    return r;
  }

  // Reads until the client goes away (or the server ends).
  static asio::awaitable<void> holdSilent(tcp::socket& sock) {
    // Reading, rather than just waiting, is what reveals that the client hung up; bytes that do
    // arrive are dropped.
    char sink[256];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // The body again and again, in chunks, until the client hangs up.
  static asio::awaitable<void> serveEndless(tcp::socket& sock, const CannedResponse& r) {
    boost::system::error_code ec;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\nContent-Type: " + r.contentType + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    std::ostringstream size;
    // A chunk is its size in hex, a line break, the data and another line break: a 26-byte body
    // starts with "1a". An empty body would yield a zero-size chunk, which in HTTP marks the end
    // of the body.
    size << std::hex << r.body.size() << "\r\n";
    const std::string chunk = size.str() + r.body + "\r\n";
    while (!ec) co_await asio::async_write(sock, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  // The head at once, then the body a piece at a time, paced.
  asio::awaitable<void> serveTrickle(tcp::socket& sock, const CannedResponse& r) {
    boost::system::error_code ec;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\nContent-Type: " + r.contentType + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    // A piece of 0 would never move `at` forward and the loop would not end, so it counts as 1.
    const std::size_t piece = std::max<std::size_t>(r.tricklePiece, 1);
    asio::steady_timer pause(io);
    for (std::size_t at = 0; !ec && at < r.body.size(); at += piece) {
      pause.expires_after(r.trickle);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // The last piece is cut to what is left: 10 bytes in pieces of 4 go out as 4, 4 and 2,
      // matching the declared length.
      co_await asio::async_write(sock, asio::buffer(r.body.data() + at, std::min(piece, r.body.size() - at)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  // The coroutine owns the socket, so each co_return also closes the connection. `id` and
  // `accepted` are stamped on every request read from it.
  asio::awaitable<void> serve(tcp::socket sock, int id, std::chrono::steady_clock::time_point accepted) {
    // Kept across requests, because one read may already take in the start of the next request; a
    // buffer made anew each turn would lose those bytes.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles a single message, so each turn needs a new one.
      http::request_parser<http::string_body> parser;
      // 64 MiB, well above Beast's default of 1 MiB for request bodies, beyond which the read
      // would fail.
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
      // Ends on a client's hang-up as well as on a malformed request; neither is recorded nor
      // answered.
      if (ec) co_return;
      auto& req = parser.get();
      SeenRequest s;
      s.at = std::chrono::steady_clock::now();
      s.accepted = accepted;
      s.connection = id;
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      if (s.target.starts_with("http://") || s.target.starts_with("https://")) {
        s.proxyTarget = s.target;
        auto slash = s.target.find('/', s.target.find("://") + 3);
        s.target = slash == std::string::npos ? "/" : s.target.substr(slash);
      }
      for (const auto& f : req) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // When a header name repeats, its last value stays.
        s.headers[name] = std::string(f.value());
      }
      s.body = req.body();
      bool keepAlive = req.keep_alive();
      CannedResponse r;
      {
        // One lock covers both steps, so the log's order agrees with the order in which a sequence
        // is used up. It is released before the next co_await, since other coroutines on this
        // thread need the same mutex.
        std::lock_guard lk(mu);
        r = answerFor(s);
        seen.push_back(std::move(s));
      }
      // Sent before any delay or write: waitForRequests reports requests read, not requests
      // answered.
      arrived.notify_all();
      boost::system::error_code wec;
      if (r.delay.count() > 0) {
        asio::steady_timer t(io, r.delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, wec));
      }
      // From here the first matching flag decides, so `stall` wins over `endless`, and `endless`
      // over `trickle`. The delay above applies to all of them.
      if (r.stall) {
        co_await holdSilent(sock);
        co_return;
      }
      if (r.status == 0) {
        sock.shutdown(tcp::socket::shutdown_both, wec);
        co_return;
      }
      if (r.endless) {
        co_await serveEndless(sock, r);
        co_return;
      }
      if (r.trickle.count() > 0) {
        co_await serveTrickle(sock, r);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      res.set(http::field::content_type, r.contentType);
      // insert keeps repeated names as separate headers, where set would replace the earlier one.
      for (const auto& [k, v] : r.headers) res.insert(k, v);
      res.body() = r.body;
      // This also settles the Connection header, and the check after the write reads it back to
      // decide whether to go on.
      res.keep_alive(keepAlive && !r.close && !r.cutOff);
      if (r.chunked)
        res.chunked(true);
      else
        res.prepare_payload();
      if (r.cutOff) {
        // The serializer sends the head alone, with the full Content-Length unless chunked. Half
        // of an 11-byte body is 5 bytes, so the client sees the connection end too early.
        http::response_serializer<http::string_body> sr(res);
        co_await http::async_write_header(sock, sr, asio::redirect_error(asio::use_awaitable, wec));
        std::string half = r.body.substr(0, r.body.size() / 2);
        co_await asio::async_write(sock, asio::buffer(half), asio::redirect_error(asio::use_awaitable, wec));
        sock.shutdown(tcp::socket::shutdown_both, wec);
        co_return;
      }
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, wec));
      if (wec || !res.keep_alive()) {
        sock.shutdown(tcp::socket::shutdown_both, wec);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto accepted = std::chrono::steady_clock::now();
      int id;
      {
        std::lock_guard lk(mu);
        id = ++connections;
      }
      // Detached, so the loop returns to accepting at once and a slow connection does not hold up
      // new ones.
      asio::co_spawn(io, serve(std::move(sock), id, accepted), asio::detached);
    }
  }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back below once bound; parallel test
  // runs therefore do not collide.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the loop has no work.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // The pending accept would keep run() going forever, so stop must come before join; the join in
  // turn must end before impl_ is destroyed.
  impl_->io.stop();
  thread_.join();
}

bool HttpTestServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // Counts all requests since construction, whatever their target, so those already read satisfy
  // it at once; returns false on timeout.
  return impl_->arrived.wait_for(lk, limit, [&] { return impl_->seen.size() >= n; });
}

void HttpTestServer::setDefault(CannedResponse r) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(r);
}

void HttpTestServer::setFor(const std::string& target, CannedResponse r) {
  setSequence(target, {std::move(r)});
}

void HttpTestServer::setSequence(const std::string& target, std::vector<CannedResponse> answers) {
  std::lock_guard lk(impl_->mu);
  // Replaces any earlier list for the target and starts again from its first answer.
  impl_->byTarget[target] = Impl::Answers{std::move(answers), 0};
}

std::vector<SeenRequest> HttpTestServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<SeenRequest> HttpTestServer::requestsFor(const std::string& path) const {
  std::vector<SeenRequest> out;
  // requests() hands back a copy, so moving entries out of it leaves the server's log intact.
  for (auto& r : requests())
    if (r.path() == path) out.push_back(std::move(r));
  return out;
}

std::string fixture(const std::string& relativePath) {
  std::string full = std::string(STRAVIK_SOURCE_DIR) + "/tests/fixtures/" + relativePath;
  // Binary mode keeps line endings and byte counts as they are on disk.
  std::ifstream in(full, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read fixture " + full);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned short closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto p = a.local_endpoint().port();
  a.close();
  return p;
}

std::string chainJson(const std::vector<ChainRow>& rows, const std::string& expirationDate) {
  // The ordered type writes fields in the order they are set. No rows give an empty array, and a
  // single row still gives an array.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json rec;
    rec["symbol"] = "SPY";
    rec["description"] = "SPY option";
    rec["exch"] = "Z";
    rec["type"] = "option";
    rec["last"] = nullptr;
    rec["strike"] = r.strike;
    rec["open_interest"] = r.openInterest;
    rec["contract_size"] = 100;
    rec["expiration_date"] = expirationDate;
    rec["expiration_type"] = "standard";
    rec["option_type"] = r.type;
    rec["root_symbol"] = "SPY";
    list.push_back(rec);
  }
  nlohmann::ordered_json doc;
  doc["options"]["option"] = list;
  return doc.dump();
}

}  // namespace stravik::testing
