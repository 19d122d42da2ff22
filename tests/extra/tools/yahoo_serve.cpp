// yahoo-serve [SECONDS]: the tests' Yahoo Finance server (the recorded-shape
// fixtures of tests/fixtures/yahoo/) on 127.0.0.1, for running the Yahoo
// Finance commands by hand:
//
//   yahoo-serve &        # prints http://127.0.0.1:PORT
//   STRAVIK_YAHOO_URL=http://127.0.0.1:PORT brimo ...
//
// It answers for AAPL and MSFT (company summary, statements), 7203.T
// (dividends and splits) and the news of any symbol; anything else gets an
// empty answer. It serves until its standard input ends or SECONDS (default
// 600) pass.
// SECONDS is a whole number from 1 to a year; anything else exits 2.
#include "stravik/support_http_server.h"

#include "serve_seconds.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using stravik::testing::CannedResponse;
  using stravik::testing::fixture;
  auto given = servetools::serveSeconds(argc, argv);
  if (!given) return 2;
  const long seconds = *given;
  auto json = [](const std::string& body) { return CannedResponse{200, "application/json", body, {}}; };
  stravik::testing::HttpTestServer yahoo;
  yahoo.setFor("/", {404, "text/html", "<html/>", {{"Set-Cookie", "A3=d=AQAB; Path=/"}}});
  yahoo.setFor("/v1/test/getcrumb", {200, "text/plain", "testCrumb", {}});
  yahoo.setDefault(json(R"({"finance": {"result": [], "error": null}})"));
  for (const char* sym : {"AAPL", "MSFT"}) {
    std::string lower = sym == std::string("AAPL") ? "aapl" : "msft";
    yahoo.setFor(std::string("/v10/finance/quoteSummary/") + sym, json(fixture("yahoo/quotesummary-" + lower + ".json")));
    yahoo.setFor(std::string("/ws/fundamentals-timeseries/v1/finance/timeseries/") + sym,
                 json(fixture("yahoo/timeseries-aapl-five-quarters.json")));
  }
  yahoo.setFor("/v8/finance/chart/7203.T", json(fixture("yahoo/chart-actions.json")));
  yahoo.setFor("/xhr/ncp", json(fixture("yahoo/ncp-news-aapl.json")));
  std::cout << yahoo.baseUrl() << std::endl;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd in{0, POLLIN, 0};
    int ready = ::poll(&in, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready > 0 && ::read(0, buf, sizeof buf) <= 0) break;
  }
  std::cerr << yahoo.requests().size() << " requests served" << std::endl;
  return 0;
}
