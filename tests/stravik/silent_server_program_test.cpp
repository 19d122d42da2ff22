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
