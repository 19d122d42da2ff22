// The simulated broker's gateway link: requests while it is down, the wait
// for an announced reconnect, request ids, and tickers across a reconnect.
#include "brimo/simbroker.h"
#include "corvane/core/clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace brimo;
using corvane::Value;
using namespace std::chrono_literals;

namespace {

// Drives a simulated broker on a virtual clock, so that waits of seconds take no real time and can
// be measured exactly. A test starts a request through run, which alternates between polling the
// loop and jumping to the next timer until the request ends, or uses pass to let feeds and timers
// go on for a set time. The clock, the loop and the broker are shared by everything in one Link,
// so coroutines spawned beside a request advance with it. Tests that need live quotes call start
// on the broker first and stop before the Link goes.
struct Link {
  corvane::clock::VirtualTime vt;
  asio::io_context io;
  SimBroker broker;

  // Starts `op`; drives the loop (stepping virtual time) until it ends or
  // `limit` of virtual time has passed.
  template <class T>
  std::optional<T> run(corvane::awaitable<T> op, std::exception_ptr& err,
                       corvane::clock::Duration limit = std::chrono::minutes(1)) {
    std::optional<T> out;
    bool done = false;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      // Written on success too, as a null pointer, so a failure left from an earlier run does not
      // linger in the caller's variable.
      err = e;
      if (!e) out = std::move(v);
      done = true;
    });
    const auto until = vt.now() + limit;
    for (;;) {
      io.restart();
      io.poll();
      // Checked before the clock moves, so virtual time stays at the moment the operation ended.
      // The waits measured below rely on this.
      if (done) break;
      auto next = vt.nextDeadline();
      // A timer due exactly at `until` still fires. With no timer left, or the next one beyond the
      // limit, the result is empty and `err` keeps what it held.
      if (!next || *next > until) break;
      vt.advance(*next - vt.now());
    }
    return out;
  }
  // Lets `d` of virtual time pass on the loop.
  void pass(corvane::clock::Duration d) {
    const auto until = vt.now() + d;
    for (;;) {
      io.restart();
      io.poll();
      auto next = vt.nextDeadline();
      if (!next || *next > until) break;
      vt.advance(*next - vt.now());
    }
    // The loop stops at the last timer within the span, which may be before its end. The rest is
    // added here so that exactly `d` has passed, then the loop is polled once more.
    if (vt.now() < until) vt.advance(until - vt.now());
    io.restart();
    io.poll();
  }
};

// Meant to be spawned beside a request: it holds a plain pointer, so the broker must outlive the
// sleep.
corvane::awaitable<void> connectAfter(SimBroker* broker, corvane::clock::Duration d) {
  co_await corvane::clock::sleep(d);
  broker->connect();
}

corvane::awaitable<void> callOffAfter(SimBroker* broker, corvane::clock::Duration d) {
  co_await corvane::clock::sleep(d);
  broker->setReconnectPending(false);
}

// A null pointer gives an empty string, so a request that did not fail cannot match an expected
// message.
std::string failureOf(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "";
}

}  // namespace

TEST(GatewayLink, WhileDownWithNoReconnectComingEveryRequestFailsAtOnce) {
  Link l;
  std::exception_ptr err;
  auto got = l.run(l.broker.qualifyContractsAsync({Stock("AAPL")}), err);
  ASSERT_TRUE(got && (*got)[0]);
  const Contract aapl = *(*got)[0];
  // One subscription and one order made while connected. The end of the test checks what became of
  // them.
  l.broker.reqMktData(aapl);
  l.broker.placeOrder(aapl, Order{});

  EXPECT_EQ(l.broker.disconnect(), Value("Disconnected from the simulated gateway (client id 1)"));
  EXPECT_EQ(l.broker.disconnect(), Value("Already disconnected from the simulated gateway"));
  EXPECT_FALSE(l.broker.isConnected());
  // Compared at the end with the clock: the refusals must not have used up any virtual time.
  const auto start = l.vt.now();
  const std::vector<std::function<void()>> syncCalls = {
      [&] { l.broker.reqMktData(aapl); },
      [&] { l.broker.placeOrder(aapl, Order{}); },
      [&] { l.broker.cancelOrder(Order{}); },
      [&] { l.broker.reqPnL("DU1234567", ""); },
      [&] { l.broker.reqPnLSingle("DU1234567", "", aapl.conId); },
      [&] { l.broker.client().reqIds(0); },
  };
  for (const auto& call : syncCalls) {
    try {
      call();
      ADD_FAILURE() << "a request went through while disconnected";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Not connected to the gateway");
    }
  }
  // Read after the synchronous refusals, so the comparison below covers the four asynchronous
  // requests.
  const auto seq = l.broker.client()._reqIdSeq;
  l.run(l.broker.qualifyContractsAsync({Stock("MSFT")}), err);
  EXPECT_EQ(failureOf(err), "Not connected to the gateway");
  l.run(l.broker.reqHistoricalDataAsync(aapl, {}), err);
  EXPECT_EQ(failureOf(err), "Not connected to the gateway");
  l.run(l.broker.reqExecutionsAsync(), err);
  EXPECT_EQ(failureOf(err), "Not connected to the gateway");
  l.run(l.broker.reqSecDefOptParamsAsync("AAPL", "", "STK", aapl.conId), err);
  EXPECT_EQ(failureOf(err), "Not connected to the gateway");
  EXPECT_EQ(l.vt.now(), start);
  EXPECT_EQ(l.broker.client()._reqIdSeq, seq);  // a refused request takes no id
  // What the client already holds stays readable.
  EXPECT_EQ(l.broker.trades().size(), 1u);
  EXPECT_TRUE(l.broker.tickers().empty());
}

TEST(GatewayLink, AnAnnouncedReconnectIsWaitedForAtMostTenSeconds) {
  struct Case {
    std::optional<std::chrono::seconds> reconnectAfter;  // none: never
    bool callOff;                                        // the reconnect is called off after 2 s instead
    bool ok;
    std::chrono::seconds waited;
  };
  // A reconnect after 3 or 9 s lets the request through at that moment. With none coming it fails
  // at 10 s, and when the reconnect is called off it fails at 2 s without waiting out the rest.
  const std::vector<Case> cases = {
      {3s, false, true, 3s},
      {9s, false, true, 9s},
      {std::nullopt, false, false, 10s},
      {std::nullopt, true, false, 2s},
  };
  for (const auto& c : cases) {
    Link l;
    l.broker.start(l.io);
    // Must be set before disconnect(). Marking the reconnect as pending is what turns the
    // immediate refusal of the previous test into a wait.
    l.broker.setDisconnectHandler([&] { l.broker.setReconnectPending(true); });
    l.broker.disconnect();
    if (c.reconnectAfter) asio::co_spawn(l.io, connectAfter(&l.broker, *c.reconnectAfter), asio::detached);
    if (c.callOff) asio::co_spawn(l.io, callOffAfter(&l.broker, 2s), asio::detached);
    const auto start = l.vt.now();
    std::exception_ptr err;
    // The limit of 11 s lies beyond the broker's own 10 s. With a shorter one, run would give up
    // first and `err` would hold no failure to check.
    auto got = l.run(l.broker.qualifyContractsAsync({Stock("AAPL")}), err, 11s);
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!c.ok) {
      EXPECT_EQ(failureOf(err), "Not connected to the gateway");
    }
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(l.vt.now() - start), c.waited);
    l.broker.stop();
  }
}

TEST(GatewayLink, RequestsTakeRequestIdsAndTheServerGivesTheNextOrderId) {
  Link l;
  auto& api = l.broker.client();
  EXPECT_EQ(api._reqIdSeq, 1);
  std::exception_ptr err;
  auto got = l.run(l.broker.qualifyContractsAsync({Stock("AAPL"), Stock("MSFT")}), err);
  ASSERT_TRUE(got);
  EXPECT_EQ(api._reqIdSeq, 3);  // one per contract
  const Contract aapl = *(*got)[0];
  l.broker.reqMktData(aapl);
  l.broker.reqMktDepth(aapl, 5, false);
  l.run(l.broker.reqHistoricalDataAsync(aapl, {}), err);
  // Market data, depth and history took one id each: 3 + 3 = 6.
  EXPECT_EQ(api._reqIdSeq, 6);
  // Both ways of asking give the same number, so asking does not use an order id up.
  EXPECT_EQ(api.reqIds(0), Value(l.broker.reqIds()));
  l.broker.placeOrder(aapl, Order{});  // orders take order ids
  EXPECT_EQ(api._reqIdSeq, 6);
  EXPECT_EQ(api.reqIds(0), Value(l.broker.reqIds()));
  // The one order placed took id 1, and the repeated questions since have not moved the next id
  // past 2.
  EXPECT_EQ(api.reqIds(0).get<std::int64_t>(), 2);
}

TEST(GatewayLink, AReconnectBringsTheSameTickerBackWhenAskedFor) {
  Link l;
  l.broker.start(l.io);
  std::exception_ptr err;
  auto got = l.run(l.broker.qualifyContractsAsync({Stock("AAPL"), Stock("MSFT")}), err);
  ASSERT_TRUE(got);
  auto aapl = l.broker.reqMktData(*(*got)[0]);
  auto msft = l.broker.reqMktData(*(*got)[1]);
  // Gives the running feed time to update both tickers, so that their times are set before the
  // link goes down.
  l.pass(2s);
  l.broker.disconnect();
  const auto aaplAt = aapl->time, msftAt = msft->time;
  l.pass(3s);
  // Three seconds without a link leave the ticker untouched, although the loop and the clock went
  // on.
  EXPECT_EQ(aapl->time, aaplAt);
  l.broker.connect();
  EXPECT_TRUE(l.broker.isConnected());
  // Compares shared pointers: the new request returns the very object held since before the
  // disconnect, so holders of the old pointer see updates again.
  EXPECT_EQ(l.broker.reqMktData(*(*got)[0]), aapl);
  l.pass(2s);
  EXPECT_GT(aapl->time, aaplAt);
  EXPECT_EQ(msft->time, msftAt);  // not asked for again: still dropped
  EXPECT_EQ(l.broker.tickers(), std::vector<std::shared_ptr<Ticker>>{aapl});
  l.broker.stop();
}
