/*
 * Checks at which moments a Throttle lets callers through, using coroutines on one io_context
 * under virtual time. The drive helper starts tasks that share a Throttle, runs the loop until
 * they finish, and returns the admissions in order. Times are seconds since t0, so waits of a
 * minute can be compared as exact numbers without really passing.
 */
#include "corvane/jobs/throttle.h"

#include "corvane/core/clock.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;
using namespace corvane;
using corvane::jobs::Throttle;
namespace clk = corvane::clock;

namespace {

// The time is relative to the fixture's t0, and waited is the value guard() returned.
struct Admission {
  double at;
  bool waited;
};

struct ThrottleFixture : ::testing::Test {
  // Declared before t0, so the virtual clock is in place when t0 is read.
  clk::VirtualTime vt;
  asio::io_context io;
  double t0 = clk::monotonic();

  // `callers` tasks, each calling guard() `each` times; admissions in order.
  std::vector<Admission> drive(Throttle& t, int callers, int each) {
    std::vector<Admission> out;
    for (int c = 0; c < callers; ++c) {
      // The coroutines refer to locals of this call, so the loop must finish them before drive
      // returns.
      asio::co_spawn(io, [&]() -> awaitable<void> {
        for (int i = 0; i < each; ++i) {
          bool w = co_await t.guard();
          out.push_back({clk::monotonic() - t0, w});
        }
      }, asio::detached);
    }
    EXPECT_TRUE(vt.run(io));
    return out;
  }
};

TEST_F(ThrottleFixture, DefaultsAdmit120AMinuteThenWaitForTheOldest) {
  Throttle t;
  auto got = drive(t, 1, 121);
  ASSERT_EQ(got.size(), 121u);
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(got[i].at, 0.0);
    EXPECT_FALSE(got[i].waited);
  }
  // The first 120 admissions all happen at 0, so the next must wait until the oldest is 60 seconds
  // old.
  EXPECT_DOUBLE_EQ(got[120].at, 60.0);
  EXPECT_TRUE(got[120].waited);
  EXPECT_EQ(t.updated(), t0) << "updated keeps its construction value";
}

TEST_F(ThrottleFixture, RateOneEveryFiveSeconds) {
  Throttle t(1, 5);
  auto got = drive(t, 1, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].at, 0.0);
  EXPECT_FALSE(got[0].waited);
  EXPECT_DOUBLE_EQ(got[1].at, 5.0);
  EXPECT_TRUE(got[1].waited);
  EXPECT_DOUBLE_EQ(got[2].at, 10.0);
}

TEST_F(ThrottleFixture, AnAdmissionExactlyOneWindowOldNoLongerCounts) {
  Throttle t(2, 10);
  std::vector<bool> waited;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    waited.push_back(co_await t.guard());
    waited.push_back(co_await t.guard());
    // At 10 seconds both earlier admissions are exactly one window old, so the third call passes
    // without waiting.
    co_await clk::sleep(10s);
    waited.push_back(co_await t.guard());
  }, asio::detached);
  EXPECT_TRUE(vt.run(io));
  EXPECT_EQ(waited, (std::vector<bool>{false, false, false}));
  EXPECT_DOUBLE_EQ(clk::monotonic() - t0, 10.0);
}

TEST_F(ThrottleFixture, ZeroOrNegativeWindowAdmitsEverythingAtOnce) {
  // No time passes in either round, so the times stay 0 for the second one as well.
  for (std::int64_t bucket : {0, -5}) {
    Throttle t(2, bucket);
    auto got = drive(t, 1, 10);
    for (auto& a : got) {
      EXPECT_EQ(a.at, 0.0);
      EXPECT_FALSE(a.waited);
    }
  }
}

TEST_F(ThrottleFixture, ConcurrentCallersNeverExceedTheRateInAnyWindow) {
  Throttle t(3, 10);
  auto got = drive(t, 4, 5);  // 20 admissions from four tasks
  ASSERT_EQ(got.size(), 20u);
  // Admissions i - 3 to i are four in a row, one more than the rate, so they must span at least a
  // full window.
  for (std::size_t i = 3; i < got.size(); ++i) {
    EXPECT_GE(got[i].at - got[i - 3].at, 10.0) << "rate + 1 admissions span a window, at " << i;
  }
  // Three are admitted every 10 seconds; the last has index 19, and 19 / 3 = 6 full windows gives
  // 60.
  EXPECT_DOUBLE_EQ(got.back().at, 60.0);
  EXPECT_LE(t.pending(), 3u);
}

TEST_F(ThrottleFixture, TwoWaitersForOnePlaceOneGetsItTheOtherWaitsAgain) {
  Throttle t(1, 5);
  std::vector<std::pair<int, double>> order;
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await t.guard(); order.push_back({0, clk::monotonic() - t0}); }, asio::detached);
  // Both are due at 5 seconds, but only one place is free, so the loser waits until 10. Which of
  // them wins is left open.
  for (int k = 1; k <= 2; ++k) {
    asio::co_spawn(io, [&, k]() -> awaitable<void> {
      co_await t.guard();
      order.push_back({k, clk::monotonic() - t0});
    }, asio::detached);
  }
  EXPECT_TRUE(vt.run(io));
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[1].second, 5.0);
  EXPECT_EQ(order[2].second, 10.0);
}

TEST_F(ThrottleFixture, ACancelledWaiterRecordsNothing) {
  Throttle t(1, 60);
  asio::cancellation_signal sig;
  bool aborted = false;
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await t.guard(); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    try {
      co_await t.guard();
    } catch (const boost::system::system_error&) {
      aborted = true;
    }
  }, asio::bind_cancellation_slot(sig.slot(), asio::detached));
  // Runs for one second only; running to the end would carry the waiter through to its admission
  // at 60.
  vt.runFor(io, 1s);
  sig.emit(asio::cancellation_type::terminal);
  vt.runFor(io, 1s);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(t.pending(), 1u);
  auto got = drive(t, 1, 1);
  // Two seconds have passed by now, yet the time counts from t0, when the first admission was
  // made.
  EXPECT_DOUBLE_EQ(got[0].at, 60.0) << "the next caller waits only for the first admission";
}

TEST(ThrottleRefuses, ARateBelowOne) {
  EXPECT_THROW(Throttle(0, 60), std::invalid_argument);
  EXPECT_THROW(Throttle(-1, 60), std::invalid_argument);
}

}  // namespace
