/*
 * Runs a small HTTP/1.1 server as coroutines on one io_context, driven by a single thread.
 * accept() takes connections and starts a serve() for each, which reads requests in turn, records
 * them, and answers by the mode set for the path. Test threads meet the loop in the recorded
 * requests and the modes, both guarded by one mutex; a condition variable wakes a waiting test.
 * The socket must be listening before the thread starts, and the loop must stop before the thread
 * is joined.
 */
#include "stravik/support_sonabel_server.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <map>
#include <mutex>

namespace stravik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The loop's coroutines hold the Impl by plain pointer: they end with its
// loop, which goes with the Impl.
struct SonabelTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, Mode> modes;
  std::vector<Seen> seen;
  int connections = 0;

  // Cuts the query off before the lookup, so "/say?text=hi" finds "/say"; without a '?' the whole
  // target is the key. It locks mu itself, so the caller must not hold it.
  Mode modeFor(const std::string& target) {
    std::lock_guard lk(mu);
    auto it = modes.find(target.substr(0, target.find('?')));
    return it == modes.end() ? Mode::ok : it->second;
  }

  static http::response<http::string_body> answer(http::status status, std::string body) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(body);
    res.keep_alive(true);
    // Sets Content-Length from the body, so it must follow the body's assignment; on a kept-alive
    // connection the client needs it to find the answer's end.
    res.prepare_payload();
    return res;
  }

  asio::awaitable<void> serve(tcp::socket sock, int id) {
    // Lives as long as the connection, because a read may take in bytes of the next request too.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string target(req.target());
      {
        // The lock ends with this block: modeFor() locks the same mutex, and no lock may be held
        // across a co_await. Recording comes before answering, so stalled requests count as well.
        std::lock_guard lk(mu);
        seen.push_back({target, id});
      }
      arrived.notify_all();
      boost::system::error_code wec;
      switch (modeFor(target)) {
        case Mode::ok:
          co_await http::async_write(sock, answer(http::status::ok, "OK"), asio::redirect_error(asio::use_awaitable, wec));
          break;
        case Mode::status500:
          co_await http::async_write(sock, answer(http::status::internal_server_error, "broken"),
                                     asio::redirect_error(asio::use_awaitable, wec));
          break;
        case Mode::stall: {
          // Holds the request unanswered until the client goes away.
          char sink[256];
          for (;;) {
            // Reading is how the client's leaving is noticed; whatever bytes still arrive are
            // dropped.
            auto [rec, got] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            if (rec) co_return;
          }
        }
        case Mode::cutOff: {
          // Promises 100 bytes and sends 10, then the connection ends, so the client is left 90
          // short.
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nonly ten b";
          co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, wec));
          sock.shutdown(tcp::socket::shutdown_both, wec);
          co_return;
        }
        case Mode::hugeBody:
          co_await http::async_write(sock, answer(http::status::ok, std::string(2u << 20, 'x')),
                                     asio::redirect_error(asio::use_awaitable, wec));
          break;
        case Mode::closeAfter:
          co_await http::async_write(sock, answer(http::status::ok, "OK"), asio::redirect_error(asio::use_awaitable, wec));
          sock.shutdown(tcp::socket::shutdown_both, wec);
          co_return;
      }
      if (wec) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      int id;
      {
        std::lock_guard lk(mu);
        id = ++connections;
      }
      // Detached, so a stalled connection does not keep the next one from being accepted.
      asio::co_spawn(io, serve(std::move(sock), id), asio::detached);
    }
  }
};

SonabelTestServer::SonabelTestServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Port 0 had the system pick a free port, so the number is known only after bind.
  port_ = impl_->acceptor.local_endpoint().port();
  // Must be queued before the thread starts: run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SonabelTestServer::~SonabelTestServer() {
  impl_->io.stop();
  thread_.join();
}

void SonabelTestServer::setMode(const std::string& path, Mode mode) {
  std::lock_guard lk(impl_->mu);
  impl_->modes[path] = mode;
}

std::vector<SonabelTestServer::Seen> SonabelTestServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

// Counts requests since construction, not since the last call, so it returns at once if enough
// have come; false means the limit passed first.
bool SonabelTestServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->arrived.wait_for(lk, limit, [&] { return impl_->seen.size() >= n; });
}

}  // namespace stravik::testing
