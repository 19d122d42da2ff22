#include "corvane/core/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace clk = corvane::clock;

TEST(VirtualClock, LongSleepsRunInstantlyInDeadlineOrder) {
  clk::VirtualTime vt;
  auto start = vt.now();
  asio::io_context io;
  std::vector<std::string> order;
  auto sleeper = [&](std::string name, clk::Duration d) -> corvane::awaitable<void> {
    co_await clk::sleep(d);
    order.push_back(name);
  };
  asio::co_spawn(io, sleeper("two days", 48h), asio::detached);
  asio::co_spawn(io, sleeper("180 s", 180s), asio::detached);
  asio::co_spawn(io, sleeper("30 s", 30s), asio::detached);
  EXPECT_TRUE(vt.run(io));
  EXPECT_EQ(order, (std::vector<std::string>{"30 s", "180 s", "two days"}));
  EXPECT_EQ(vt.now() - start, 48h);
}

TEST(VirtualClock, RunForStopsAtTheGivenInstant) {
  clk::VirtualTime vt;
  asio::io_context io;
  int woke = 0;
  asio::co_spawn(io, [&]() -> corvane::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      co_await clk::sleep(1s);
      ++woke;
    }
  }, asio::detached);
  vt.runFor(io, 3500ms);
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(vt.run(io));
  EXPECT_EQ(woke, 10);
}

TEST(VirtualClock, CancelledSleepRaisesAndLeavesNoSleeper) {
  clk::VirtualTime vt;
  asio::io_context io;
  asio::cancellation_signal sig;
  bool aborted = false;
  asio::co_spawn(io, [&]() -> corvane::awaitable<void> {
    try {
      co_await clk::sleep(1h);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(sig.slot(), asio::detached));
  io.poll();
  EXPECT_EQ(vt.sleepers(), 1u);
  sig.emit(asio::cancellation_type::all);
  EXPECT_TRUE(vt.run(io));
  EXPECT_TRUE(aborted);
  EXPECT_EQ(vt.sleepers(), 0u);
}

TEST(RealClock, ShortSleepWaits) {
  asio::io_context io;
  auto t0 = clk::monotonic();
  asio::co_spawn(io, clk::sleep(20ms), asio::detached);
  io.run();
  EXPECT_GE(clk::monotonic() - t0, 0.019);
}
