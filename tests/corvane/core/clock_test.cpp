/*
 * Coroutines that sleep are spawned on an io_context, driven to a chosen point, and checked by
 * what they recorded and by the clock. Most tests first create a VirtualTime and let its run or
 * runFor drive the context, so hours of sleep pass without waiting. The sleep calls are not handed
 * that object, so it is created before anything is spawned and outlives the run. One test creates
 * none and waits on the real clock.
 */
#include "corvane/core/clock.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace clk = corvane::clock;

TEST(VirtualClock, LongSleepsRunInstantlyInDeadlineOrder) {
  clk::VirtualTime vt;
  auto start = vt.now();
  asio::io_context io;
  std::vector<std::string> order;
  // The coroutine reaches order through the lambda object, so sleeper has to outlive the run. The
  // name and duration are taken by value and live in the coroutine's own frame.
  auto sleeper = [&](std::string name, clk::Duration d) -> corvane::awaitable<void> {
    co_await clk::sleep(d);
    order.push_back(name);
  };
  // The longest sleep is spawned first, so the expected order cannot come from spawn order.
  asio::co_spawn(io, sleeper("two days", 48h), asio::detached);
  asio::co_spawn(io, sleeper("180 s", 180s), asio::detached);
  asio::co_spawn(io, sleeper("30 s", 30s), asio::detached);
  EXPECT_TRUE(vt.run(io));
  EXPECT_EQ(order, (std::vector<std::string>{"30 s", "180 s", "two days"}));
  // The sleeps overlap, so the clock moves by the longest one, 48h, and not by the sum of all
  // three.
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
  // Wake-ups fall at 1 s, 2 s, 3 s and 4 s, so 3.5 s covers three; the run that follows finishes
  // the other seven.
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
  // The coroutine has to reach its sleep before the signal is emitted, and poll runs it that far
  // without blocking.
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
  // The bound allows 1 ms less than the 20 ms asked for. There is no upper bound, as a busy
  // machine may wake the sleeper late.
  EXPECT_GE(clk::monotonic() - t0, 0.019);
}

TEST(VirtualClock, OutOfRangeSleepLengthsNeitherOverflowNorWakeEarly) {
  clk::VirtualTime vt;
  asio::io_context io;
  asio::cancellation_signal sig;
  std::vector<std::string> events;
  auto probe = [&](std::string name, double secs) -> corvane::awaitable<void> {
    try {
      co_await clk::sleepSeconds(secs);
      events.push_back(name + " woke");
    } catch (const boost::system::system_error&) {
      events.push_back(name + " aborted");
    } catch (const std::invalid_argument&) {
      events.push_back(name + " refused");
    }
  };
  asio::co_spawn(io, probe("nan", std::nan("")), asio::detached);
  asio::co_spawn(io, probe("-inf", -INFINITY), asio::detached);
  asio::co_spawn(io, probe("-5", -5), asio::detached);
  // Only this sleeper is bound to the signal, so the later emit ends it and leaves the
  // Duration::max() one pending: two sleepers become one.
  asio::co_spawn(io, probe("inf", INFINITY), asio::bind_cancellation_slot(sig.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> corvane::awaitable<void> {
    co_await clk::sleep(clk::Duration::max());
    events.push_back("max woke");
  }, asio::detached);
  EXPECT_FALSE(vt.run(io, 1000h)) << "the endless sleepers are still pending";
  EXPECT_EQ(events, (std::vector<std::string>{"nan refused", "-inf woke", "-5 woke"}));
  EXPECT_EQ(vt.sleepers(), 2u);
  sig.emit(asio::cancellation_type::all);
  vt.runFor(io, 1s);
  EXPECT_EQ(events.back(), "inf aborted");
  EXPECT_EQ(vt.sleepers(), 1u);
  io.stop();
}

TEST(VirtualClock, RunGivesUpOnRealWorkThatNeverArrives) {
  clk::VirtualTime vt;
  asio::io_context io;
  // Without the guard the context would have no work left and run could finish at once instead of
  // giving up.
  auto guard = asio::make_work_guard(io);  // outstanding work that never ends
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(vt.run(io, 24h, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}
