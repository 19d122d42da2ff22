// rid: the client's request id and the server's next valid id, logged in
// that order and returned under fixed keys.
#include "stravik/session.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;

// Runs the rid command and checks the two ids it logs and returns: the client's request counter
// and the next id the broker gives. The tests take it through a working connection, a client whose
// request gives null, a stopped connection and a pending reconnect. The fixture's virtual clock
// shows whether the command waited.
TEST(RequestIds, TheClientsIdAndTheServersNextIdAreLoggedAndReturned) {
  ConsoleFixture f;
  auto first = f.run("rid");
  const auto seq = f.broker().client()._reqIdSeq;
  EXPECT_EQ(first.result, (Value{{"request_id", seq}, {"next_request_id", f.broker().reqIds()}}));
  ASSERT_EQ(first.result.begin().key(), "request_id");
  EXPECT_EQ(first.logs, (std::vector<std::string>{"CLI Request ID: " + std::to_string(seq),
                                                  "Server Next Request ID: " + std::to_string(f.broker().reqIds()) +
                                                      " (see server log)"}));

  // Requests take request ids; orders move the server's next id.
  f.run("add AAPL");
  f.broker().placeOrder(stravik::testing::qualified(f, brimo::Stock("AAPL")), brimo::Order{});
  auto second = f.run("rid");
  // The amount added to the client's counter is left open, because several kinds of requests use
  // it. The server's id must rise by exactly one for the one order placed.
  EXPECT_GT(second.result["request_id"].get<std::int64_t>(), seq);
  EXPECT_EQ(second.result["next_request_id"], first.result["next_request_id"].get<std::int64_t>() + 1);

  EXPECT_TRUE(f.run("rid 1").result.contains("error"));  // no arguments
}

TEST(RequestIds, WhateverTheServerRequestGivesIsShownAndReturned) {
  // A client whose request for the next id gives no value.
  struct Silent : brimo::SimBroker {
    struct Api : brimo::ApiClient {
      Value reqIds(int) override { return nullptr; }
    } api;
    brimo::ApiClient& client() override { return api; }
  };
  corvane::clock::VirtualTime vt;
  stravik::testing::TempDir dir;
  asio::io_context io;
  stravik::Session session(io, {.dataDir = dir.path}, std::make_unique<Silent>());
  corvane::logger::ScopedCapture capture;
  std::optional<Value> got;
  // The callback runs inside io.poll() below, so got has to outlive that call. The optional tells
  // a command that has not finished from one that returned null.
  asio::co_spawn(io, session.runLine("rid"), [&](std::exception_ptr, Value v) { got = std::move(v); });
  io.restart();
  io.poll();
  ASSERT_TRUE(got);
  // The null passes through to the result unchanged, while the log line prints it as None.
  EXPECT_EQ(*got, (Value{{"request_id", 1}, {"next_request_id", nullptr}}));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"CLI Request ID: 1", "Server Next Request ID: None (see server log)"}));
}

TEST(RequestIds, TheServerRequestFailsWhileDisconnected) {
  ConsoleFixture f;
  f.run("reconnect stop");
  const auto start = f.time().now();
  EXPECT_EQ(f.run("rid").result["error"], "Not connected to the gateway");
  EXPECT_EQ(f.time().now(), start) << "no reconnect is coming: no wait";
}

TEST(RequestIds, RightAfterAReconnectTheRequestWaitsForIt) {
  using namespace std::chrono_literals;
  ConsoleFixture f;
  f.run("reconnect");
  // The reconnect must still be pending here, otherwise the wait measured below would prove
  // nothing.
  ASSERT_FALSE(f.broker().isConnected());
  const auto start = f.time().now();
  auto r = f.run("rid");
  EXPECT_TRUE(f.broker().isConnected());
  EXPECT_EQ(r.result, (Value{{"request_id", f.broker().client()._reqIdSeq}, {"next_request_id", f.broker().reqIds()}}))
      << r.result.dump();
  EXPECT_GE(f.time().now() - start, 500ms) << "it waited for the reconnect";
  EXPECT_LE(f.time().now() - start, brimo::Broker::kReconnectWait);
}
