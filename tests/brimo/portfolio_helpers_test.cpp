// addRowSafe, and a simulated broker stopped before its loop first runs.
#include "brimo/helpers.h"
#include "brimo/simbroker.h"
#include "corvane/core/clock.h"

#include <gtest/gtest.h>

using corvane::Value;

TEST(AddRowSafe, AppendsALabelledRowAndNeverReplacesOne) {
  corvane::Table t = corvane::Table::fromRecords({Value{{"a", 1}, {"b", "x"}}, Value{{"a", 2}, {"b", "y"}}});
  corvane::Table before = t;
  // Row "Total" has a fractional "a", lacks "b" and brings a new "c", so one call covers widening,
  // a gap in the new row and a gap in the old rows.
  auto u = brimo::addRowSafe(t, "Total", Value{{"a", 2.5}, {"c", true}});
  EXPECT_EQ(t.rows(), before.rows()) << "the given table is a copy";
  ASSERT_EQ(u.rows(), 3u);
  EXPECT_EQ(u.label(2), Value("Total"));
  EXPECT_EQ(u.at(2, "a"), Value(2.5)) << "the column widens to hold the value";
  EXPECT_EQ(u.at(0, "a"), Value(1.0));
  EXPECT_TRUE(corvane::isMissing(u.at(2, "b")));
  ASSERT_TRUE(u.has("c")) << "a new name adds its column";
  EXPECT_TRUE(corvane::isMissing(u.at(0, "c")));
  auto again = brimo::addRowSafe(u, "Total", Value{{"a", 9}});
  ASSERT_EQ(again.rows(), 4u);
  EXPECT_EQ(again.at(2, "a"), Value(2.5)) << "a repeated label adds a row";
  // An array carries no column names, so it is refused as a row.
  EXPECT_THROW(brimo::addRowSafe(u, 1, Value::array()), corvane::TableError);
}

TEST(SimBroker, StoppedBeforeItsLoopRunsDoesNotTick) {
  // The virtual clock is set up before start(), so the five-second limit below costs no real
  // waiting.
  corvane::clock::VirtualTime vt(corvane::clock::TimePoint(std::chrono::seconds(1767364200)));
  asio::io_context io;
  brimo::SimBroker sim;
  sim.start(io);
  // Nothing has run on io yet: stop() comes after the tick loop is started but before its first
  // turn.
  sim.stop();
  EXPECT_TRUE(vt.run(io, std::chrono::seconds(5))) << "the tick loop ends at once";
  EXPECT_TRUE(sim.fills().empty());
}
