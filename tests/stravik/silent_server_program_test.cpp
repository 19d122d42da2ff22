// End to end: the brimo program against a Yahoo Finance stand-in that takes
// every request and never answers. Each command ends with an error: the
// first one after the stall limit, the ones after it at once.
#include "stravik/support.h"
#include "stravik/support_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using stravik::testing::CannedResponse;
using stravik::testing::HttpTestServer;
using stravik::testing::runBrimo;
using ::testing::HasSubstr;

TEST(SilentServerProgram, EveryYahooCommandEndsWithAnErrorAndOnlyTheFirstWaits) {
  HttpTestServer server;
  CannedResponse silent;
  silent.stall = true;
  server.setDefault(silent);
  auto run = runBrimo({"consensus AAPL", "news AAPL", "money-tide AAPL", "consensus ..", "money-tide ."},
                      {{"STRAVIK_YAHOO_URL", server.baseUrl()}});
  // Every line fails, which a scripted run reports in its status.
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.results.size(), 5u) << run.err;
  EXPECT_EQ(run.results[0]["error"], "No consensus data available") << run.results[0].dump();
  const std::string stalled = "no byte from the server for 15 s";
  EXPECT_THAT(run.results[1]["error"].get<std::string>(), HasSubstr(stalled)) << run.results[1].dump();
  EXPECT_THAT(run.results[2]["error"].get<std::string>(), HasSubstr(stalled)) << run.results[2].dump();
  EXPECT_EQ(run.results[3]["error"], "Yahoo Finance: bad symbol '..'");
  EXPECT_EQ(run.results[4]["error"], "Yahoo Finance: bad symbol '.'");
  // One request in all: the session's first, which stalled; no retry, and
  // the server was not asked again within the period.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path(), "/");
  EXPECT_THAT(run.err, Not(HasSubstr("try 2 of 3")));
}

// A slow server that answers every request, the crumb's included, with a
// busy page: the crumb that could not be had is asked for once, and every
// later read that needs it, in that command and the next, fails at once with
// the same reason instead of asking again.
TEST(SilentServerProgram, ACrumbThatCouldNotBeHadIsAskedForOnce) {
  using namespace std::chrono_literals;
  HttpTestServer server;
  CannedResponse busy{200, "text/html", "<html>busy</html>", {}};
  busy.delay = 300ms;
  server.setDefault(busy);
  auto run = runBrimo({"consensus AAPL", "consensus MSFT"}, {{"STRAVIK_YAHOO_URL", server.baseUrl()}});
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.results.size(), 2u) << run.err;
  for (const auto& r : run.results) EXPECT_EQ(r["error"], "No consensus data available") << r.dump();
  EXPECT_EQ(server.requestsFor("/").size(), 1u);
  EXPECT_EQ(server.requestsFor("/v1/test/getcrumb").size(), 1u);
  // No read that needs the crumb went out without one.
  for (const auto& seen : server.requests())
    EXPECT_THAT(seen.target, Not(HasSubstr("/v10/finance/quoteSummary/"))) << seen.target;
  // Each section says why it failed: the missing crumb, not a silence.
  EXPECT_THAT(run.err, HasSubstr("Yahoo Finance gave no crumb (HTTP 200)"));
}
