// reconnect: drops the gateway connection; the console reconnects after a
// pause and brings the live quotes back, unless a shutdown word came first.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using namespace std::chrono_literals;

TEST(Reconnect, ShutdownWordsMarkTheConsoleExitingBeforeTheDisconnect) {
  struct Case {
    std::string line;
    bool before;  // exiting before the line
    bool after;
  };
  const std::vector<Case> cases = {
      {"reconnect", false, false},   {"reconnect now", false, false},   {"reconnect false", false, false},
      {"reconnect now", true, true},  // a plain reconnect leaves an earlier value alone
      {"reconnect stop", false, true}, {"reconnect STOP", false, true},  {"reconnect Bye", false, true},
      {"reconnect true", false, true}, {"reconnect goodbye", false, true}, {"reconnect ShutDown", false, true},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    f.state().exiting = c.before;
    std::optional<bool> atDisconnect;
    f.broker().setDisconnectHandler([&] { atDisconnect = f.state().exiting; });
    auto r = f.run(c.line);
    EXPECT_TRUE(r.result.is_null()) << c.line;
    EXPECT_EQ(f.state().exiting, c.after) << c.line;
    EXPECT_EQ(atDisconnect, std::optional<bool>(c.after)) << c.line;
    EXPECT_FALSE(f.broker().isConnected()) << c.line;
    // The warning shows what the disconnect returned.
    EXPECT_EQ(r.logs, std::vector<std::string>{"Disconnected from the simulated gateway (client id 1)"}) << c.line;
  }
  ConsoleFixture f;
  EXPECT_TRUE(f.run("reconnect stop now").result.contains("error"));  // one word at most
}

TEST(Reconnect, TheConsoleReconnectsAfterAPauseAndTheQuotesLiveOn) {
  ConsoleFixture f;
  f.run("add AAPL");
  f.advance(2s);
  auto ticker = f.state().quoteState.at("AAPL").ticker;
  ASSERT_FALSE(std::isnan(ticker->bid));

  corvane::logger::ScopedCapture capture;
  f.run("reconnect");
  EXPECT_FALSE(f.broker().isConnected());
  const auto frozen = ticker->time;
  f.advance(900ms);
  EXPECT_FALSE(f.broker().isConnected());
  EXPECT_EQ(ticker->time, frozen);  // no updates while the link is down
  f.advance(200ms);
  EXPECT_TRUE(f.broker().isConnected());
  EXPECT_TRUE(capture.contains("Reconnected to the gateway; live quotes resubscribed: 1"));
  f.advance(2s);
  EXPECT_EQ(f.state().quoteState.at("AAPL").ticker, ticker);  // the same live ticker
  EXPECT_GT(ticker->time, frozen);

  // A command right after a reconnect waits for it, then works.
  f.run("reconnect");
  const auto start = f.time().now();
  auto r = f.run("add MSFT");
  EXPECT_EQ(r.result["added"], Value::array({"MSFT"})) << r.result.dump();
  EXPECT_GE(f.time().now() - start, 1s);
  EXPECT_LT(f.time().now() - start, 2s);
}

TEST(Reconnect, AfterStopRequestsFailAtOnceAndTheConsoleGoesOn) {
  ConsoleFixture f;
  f.run("add AAPL");
  f.run("reconnect stop");
  const auto start = f.time().now();
  auto r = f.run("add MSFT");
  EXPECT_EQ(r.result["error"], "Not connected to the gateway");
  EXPECT_EQ(f.time().now(), start);
  f.advance(5s);
  EXPECT_FALSE(f.broker().isConnected());
  EXPECT_TRUE(f.run("set x 1").result.is_null());
  // A later plain reconnect finds the console exiting: it stays down.
  auto again = f.run("reconnect");
  EXPECT_EQ(again.logs, std::vector<std::string>{"Already disconnected from the simulated gateway"});
  f.advance(5s);
  EXPECT_FALSE(f.broker().isConnected());
}

TEST(Reconnect, AStopDuringThePauseReleasesTheWaitingRequests) {
  ConsoleFixture f;
  f.run("reconnect");
  std::optional<Value> added;
  asio::co_spawn(f.io(), f.session().runLine("add AAPL"), [&](std::exception_ptr, Value v) { added = std::move(v); });
  f.advance(200ms);
  ASSERT_FALSE(added) << "waits for the reconnect";
  const auto start = f.time().now();
  f.run("reconnect stop");
  f.advance(0s);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["error"], "Not connected to the gateway");
  EXPECT_EQ(f.time().now(), start);
  f.advance(3s);
  EXPECT_FALSE(f.broker().isConnected());
}
