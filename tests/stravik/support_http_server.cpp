#include "stravik/support_http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stravik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mu;
  CannedResponse fallback{200, "application/json", "{}", {}, {}};
  struct Answers {
    std::vector<CannedResponse> list;
    std::size_t next = 0;
  };
  std::map<std::string, Answers> byTarget;
  std::vector<SeenRequest> seen;
  std::atomic<bool> stopping{false};

  CannedResponse answerFor(const SeenRequest& s) {
    auto it = byTarget.find(s.target);
    if (it == byTarget.end()) it = byTarget.find(s.path());
    if (it == byTarget.end() || it->second.list.empty()) return fallback;
    auto& a = it->second;
    const auto& r = a.list[std::min(a.next, a.list.size() - 1)];
    ++a.next;
    return r;
  }

  void serve(tcp::socket sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    SeenRequest s;
    s.at = std::chrono::steady_clock::now();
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
      s.headers[name] = std::string(f.value());
    }
    s.body = req.body();
    CannedResponse r;
    {
      std::lock_guard lk(mu);
      seen.push_back(s);
      r = answerFor(s);
    }
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    if (r.status == 0) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    if (r.endless) {
      serveEndless(sock, r);
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.body() = r.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  void serveEndless(tcp::socket& sock, const CannedResponse& r) {
    beast::error_code ec;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\nContent-Type: " + r.contentType + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(head), ec);
    std::ostringstream size;
    size << std::hex << r.body.size() << "\r\n";
    const std::string chunk = size.str() + r.body + "\r\n";
    while (!ec && !stopping) asio::write(sock, asio::buffer(chunk), ec);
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

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { impl_->loop(); });
}

HttpTestServer::~HttpTestServer() {
  beast::error_code ec;
  // Wake the blocking accept with one connection that the loop sees as the
  // signal to stop.
  impl_->stopping = true;
  {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  thread_.join();
  impl_->acceptor.close(ec);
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
  impl_->byTarget[target] = Impl::Answers{std::move(answers), 0};
}

std::vector<SeenRequest> HttpTestServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<SeenRequest> HttpTestServer::requestsFor(const std::string& path) const {
  std::vector<SeenRequest> out;
  for (auto& r : requests())
    if (r.path() == path) out.push_back(std::move(r));
  return out;
}

std::string fixture(const std::string& relativePath) {
  std::string full = std::string(STRAVIK_SOURCE_DIR) + "/tests/fixtures/" + relativePath;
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
