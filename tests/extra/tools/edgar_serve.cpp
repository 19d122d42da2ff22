// edgar-serve [SECONDS]: the tests' SEC EDGAR server (the recorded-shape
// fixtures of tests/fixtures/edgar/) on 127.0.0.1, for running the SEC
// commands by hand:
//
//   edgar-serve &        # prints http://127.0.0.1:PORT
//   STRAVIK_SEC_URL=http://127.0.0.1:PORT brimo ...
//
// It serves until its standard input ends or SECONDS (default 600) pass.
// SECONDS is a whole number from 1 to a year; anything else exits 2.
#include "stravik/support_edgar_server.h"

#include "serve_seconds.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  auto given = servetools::serveSeconds(argc, argv);
  if (!given) return 2;
  const long seconds = *given;
  stravik::testing::EdgarServer sec;
  std::cout << sec.server.baseUrl() << std::endl;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd in{0, POLLIN, 0};
    int ready = ::poll(&in, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready > 0 && ::read(0, buf, sizeof buf) <= 0) break;
  }
  std::cerr << sec.server.requests().size() << " requests served" << std::endl;
  return 0;
}
