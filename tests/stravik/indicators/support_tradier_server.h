#pragma once
// A small HTTP server on 127.0.0.1 standing in for the Tradier API in tests.
// It answers every request with the response set for the request's path and
// query (or the default response), and keeps what each request carried so a
// test can look at the query and the headers. It runs on a thread of its own
// from construction to destruction.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stravik::testing {

struct CannedResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;  // extra response headers
};

struct SeenRequest {
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // lower-cased names
};

class TradierTestServer {
 public:
  TradierTestServer();
  ~TradierTestServer();
  TradierTestServer(const TradierTestServer&) = delete;
  TradierTestServer& operator=(const TradierTestServer&) = delete;

  unsigned short port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setDefault(CannedResponse r);
  // The response for one exact target ("/v1/...chains?symbol=SPY&...").
  void setFor(const std::string& target, CannedResponse r);
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;
};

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

}  // namespace stravik::testing
