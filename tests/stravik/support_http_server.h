#pragma once
// A small HTTP/1.1 server on 127.0.0.1 standing in for every data service in
// tests (Tradier, Yahoo Finance, SEC EDGAR, the speech service, the fetch
// cache's sources ...). It answers each request from the answers set for its
// target, and keeps what every request carried (method, target, headers,
// body, arrival time, connection) so a test can look at them.
//
// Answers are looked up by the exact target (path and query), then by the
// path alone, then the default answer. An answer list is served in turn, its
// last answer repeating. Besides answering, an answer can misbehave the ways
// a broken server does: close the connection without a reply (status 0),
// never answer at all (`stall`), break off in the middle of the body
// (`cutOff`), close after answering (`close`), send a body without end
// (`endless`), which holds its connection until the client hangs up, or
// send its body a few bytes at a time with pauses between (`trickle`).
//
// It also serves as a forward proxy for plain http: a request whose target
// is an absolute URL ("GET http://host:port/path") is answered as if sent
// to this server directly, with the absolute URL kept in `proxyTarget`.
//
// Many connections are served at once, each kept alive for as many requests
// as its client sends, on one thread of the server's own from construction
// to destruction; a stalled request holds only its own connection.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stravik::testing {

struct CannedResponse {
  int status = 200;  // 0: close without answering
  std::string contentType = "application/json";
  std::string body;
  // Extra response headers, in order; a name may repeat (Set-Cookie).
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before the answer is written
  // Never answers: the request is read and the connection held open,
  // silent, until the client goes away or the server ends.
  bool stall = false;
  // Sends the head (declaring the whole body's length) and the first half
  // of the body, then closes the connection.
  bool cutOff = false;
  // Closes the connection after the answer, though the client would keep it.
  bool close = false;
  // Sends the body chunked: its length is declared nowhere up front.
  bool chunked = false;
  // The body is sent again and again, in chunks, until the client hangs up
  // (a body without end); `body` must not be empty.
  bool endless = false;
  // When positive: the head goes at once (declaring the whole body's
  // length), then the body `tricklePiece` bytes at a time with this pause
  // before each piece, until it is sent or the client hangs up.
  std::chrono::milliseconds trickle{0};
  std::size_t tricklePiece = 1;
};

struct SeenRequest {
  std::string method;
  std::string target;       // path and query (origin form, also when proxied)
  std::string proxyTarget;  // the absolute URL when sent to the server as a proxy, else ""
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::chrono::steady_clock::time_point at;  // when the request had been read
  // When its connection was accepted: where the server first sees a new
  // client (a kept connection's later requests share it).
  std::chrono::steady_clock::time_point accepted;
  int connection = 0;  // 1 for the first connection accepted, then 2 ...

  // The target without its query.
  std::string path() const { return target.substr(0, target.find('?')); }
};

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  unsigned short port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setDefault(CannedResponse r);
  // The answer for one target: an exact "path?query", or a path, which
  // matches that path with any query.
  void setFor(const std::string& target, CannedResponse r);
  // Answers given in turn to requests for the target; the last repeats.
  void setSequence(const std::string& target, std::vector<CannedResponse> answers);
  std::vector<SeenRequest> requests() const;
  // The requests whose path is `path`, in arrival order.
  std::vector<SeenRequest> requestsFor(const std::string& path) const;
  // Waits (at most `limit`) until `n` requests have been read.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// The server first grew up answering for Tradier; its tests keep the name.
using TradierTestServer = HttpTestServer;

// A 127.0.0.1 port on which nothing listens (bound, then closed).
unsigned short closedPort();

// A recorded-shape chain document: one record per (strike, type, open
// interest), all of the given expiration date.
struct ChainRow {
  double strike;
  const char* type;
  long long openInterest;
};
std::string chainJson(const std::vector<ChainRow>& rows, const std::string& expirationDate);

// The text of a file under tests/fixtures/ ("yahoo/chart-aapl-1d.json");
// throws std::runtime_error when it cannot be read.
std::string fixture(const std::string& relativePath);

}  // namespace stravik::testing
