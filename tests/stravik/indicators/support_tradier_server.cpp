/*
 * Runs an HTTP server on a loopback port that takes one connection at a time and gives answers
 * prepared by the test. The constructor listens before it starts the thread, so clients can
 * connect as soon as it returns. The thread reads one request per connection, records it, picks an
 * answer and hangs up, while the test changes answers or copies records under the same mutex.
 * Destruction raises a flag, wakes the thread with a last connection and joins it. Two free
 * helpers supply a port without a listener and a chain document.
 */
#include "stravik/indicators/support_tradier_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace stravik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct TradierTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Guards fallback, byTarget and seen, which the server thread shares with the test's thread;
  // stopping is atomic and needs no lock.
  mutable std::mutex mu;
  CannedResponse fallback{200, "application/json", "{}", {}};
  std::map<std::string, CannedResponse> byTarget;
  std::vector<SeenRequest> seen;
  std::atomic<bool> stopping{false};

  void serve(tcp::socket sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    if (ec) return;
    SeenRequest s;
    s.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      // Lower-casing lets a test look up "authorization" however the client spelled it; a header
      // sent twice keeps its last value.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      s.headers[name] = std::string(f.value());
    }
    CannedResponse r;
    {
      // The request is recorded before the answer is written, so a client holding its response
      // will find its request in requests().
      std::lock_guard lk(mu);
      seen.push_back(s);
      auto it = byTarget.find(s.target);
      r = it == byTarget.end() ? fallback : it->second;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(false);
    // Derives the length header from the body, so it must follow the body's assignment.
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  void loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec || stopping) return;
      serve(std::move(sock));
    }
  }
};

TradierTestServer::TradierTestServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { impl_->loop(); });
}

TradierTestServer::~TradierTestServer() {
  beast::error_code ec;
  // Wake the blocking accept with one connection that the loop sees as the
  // signal to stop.
  impl_->stopping = true;
  {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  // The loop uses the acceptor, so it must have ended before the acceptor is closed.
  thread_.join();
  impl_->acceptor.close(ec);
}

void TradierTestServer::setDefault(CannedResponse r) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(r);
}

void TradierTestServer::setFor(const std::string& target, CannedResponse r) {
  std::lock_guard lk(impl_->mu);
  impl_->byTarget[target] = std::move(r);
}

std::vector<SeenRequest> TradierTestServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

unsigned short closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto p = a.local_endpoint().port();
  a.close();
  return p;
}

std::string chainJson(const std::vector<ChainRow>& rows, const std::string& expirationDate) {
  // An explicit array makes empty `rows` come out as [] rather than null.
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
