/*
 * Compares the exact log lines of a Timer with virtual time. The fixture supplies a clock that
 * moves only when a test advances it and a capture of the log. A timer must be entered before use;
 * step() then counts and writes a segment line at each multiple of its interval, and leaving
 * writes any unfinished segment followed by the total.
 */
#include "corvane/jobs/timer.h"

#include "corvane/core/clock.h"
#include "corvane/core/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace std::chrono_literals;
using namespace corvane;
using corvane::jobs::Timer;
namespace clk = corvane::clock;

namespace {

struct TimerFixture : ::testing::Test {
  clk::VirtualTime vt;
  logger::ScopedCapture log;
  using Lines = std::vector<std::string>;
};

TEST_F(TimerFixture, TimesBlocksAndStepsAsTheWorkedLinesShow) {
  struct Case {
    const char* what;
    std::function<void()> run;
    Lines want;
  };
  std::vector<Case> cases{
      {"named, no steps, three seconds",
       [&] {
         Timer t("Completed!");
         Timer::Scope s(t);
         vt.advance(3s);
       },
       {"[Completed!] Duration: 3.0000"}},
      {"empty name, half a second",
       [&] {
         Timer t;
         Timer::Scope s(t);
         vt.advance(500ms);
       },
       {"Duration: 0.5000"}},
      {"every 5, twelve passes of three seconds",
       [&] {
         // The fifth step comes after four advances, 4 x 3 = 12 seconds, and the tenth after five
         // more, 15 seconds. The last three advances fall after that step, so leaving writes 9
         // seconds for count 12 and 36 in total.
         Timer t("Event Processor", 5);
         Timer::Scope s(t);
         for (int i = 0; i < 12; ++i) {
           t.step();
           vt.advance(3s);
         }
       },
       {"[Event Processor] Duration (5): 12.0000", "[Event Processor] Duration (10): 15.0000",
        "[Event Processor] Duration (12): 9.0000", "[Event Processor] Duration: 36.0000"}},
      {"default every, four steps in two seconds",
       [&] {
         // Four steps do not reach the default interval, so the only segment line is written on
         // leaving, with 4 x 0.5 = 2 seconds.
         Timer t;
         Timer::Scope s(t);
         for (int i = 0; i < 4; ++i) {
           t.step();
           vt.advance(500ms);
         }
       },
       {"Duration (4): 2.0000", "Duration: 2.0000"}},
      {"thousands in the seconds",
       [&] {
         Timer t("long");
         Timer::Scope s(t);
         vt.advance(1234500ms);
       },
       {"[long] Duration: 1,234.5000"}},
  };
  for (auto& c : cases) {
    // The capture is shared by all cases, so each starts with it emptied.
    log.sink().clear();
    c.run();
    EXPECT_EQ(log.texts(), c.want) << c.what;
  }
}

TEST_F(TimerFixture, LogShowsItsExtraValue) {
  struct Case {
    Value extra;
    const char* want;
  } cases[] = {
      {0, "Duration: 1.0000"},
      {"", "Duration: 1.0000"},
      {nullptr, "Duration: 1.0000"},
      {2.5, "Duration (2.5000): 1.0000"},
      {1000000, "Duration (1,000,000): 1.0000"},
      {"abc", "Duration (abc): 1.0000"},
  };
  Timer t;
  t.enter();
  // log() writes nothing until a step has been counted.
  t.step();
  for (auto& c : cases) {
    log.sink().clear();
    vt.advance(1s);
    // Each call starts a new segment, so every line shows one second although the clock runs on.
    t.log(c.extra);
    EXPECT_EQ(log.texts(), Lines{c.want}) << c.extra.dump();
  }
}

TEST_F(TimerFixture, LogWritesNothingBeforeTheFirstStep) {
  Timer t;
  t.enter();
  vt.advance(2s);
  t.log();
  EXPECT_TRUE(log.texts().empty());
  // The interval is still computed, even though no line is written.
  EXPECT_EQ(*t.interval, 2.0);
  EXPECT_EQ(*t.start, *t.start_global) << "the segment start is kept";
}

TEST_F(TimerFixture, AFailingBlockStillWritesItsLinesAndTheFailureGoesOn) {
  Timer t;
  EXPECT_THROW(
      {
        Timer::Scope s(t);
        for (int i = 0; i < 3; ++i) t.step();
        vt.advance(1s);
        throw std::runtime_error("work failed");
      },
      std::runtime_error);
  // The scope writes both lines while the exception unwinds it.
  EXPECT_EQ(log.texts(), (Lines{"Duration (3): 1.0000", "Duration: 1.0000"}));
}

TEST_F(TimerFixture, ASecondEntryKeepsTheCountAndRestartsTheClock) {
  Timer t("again", 2);
  {
    Timer::Scope s(t);
    t.step();
  }
  log.sink().clear();
  vt.advance(10s);
  {
    Timer::Scope s(t);
    vt.advance(1s);
    // The count goes from 1 to 2, a multiple of 2, so this step writes a line. Leaving adds a
    // segment of 0 seconds, since the clock has not moved, and the total leaves out the 10 seconds
    // between the entries.
    t.step();  // count 2
  }
  EXPECT_EQ(log.texts(), (Lines{"[again] Duration (2): 1.0000", "[again] Duration (2): 0.0000",
                                "[again] Duration: 1.0000"}));
}

TEST(TimerRefuses, EveryZeroAndUseBeforeEntry) {
  EXPECT_THROW(Timer("x", 0), std::invalid_argument);
  // With an interval of 1 the very first step is a multiple and has to log.
  Timer t("x", 1);
  EXPECT_THROW(t.log(), std::logic_error);
  EXPECT_THROW(t.step(), std::logic_error) << "a step that reaches a multiple logs";
  EXPECT_THROW(t.exit(), std::logic_error);
}

}  // namespace
