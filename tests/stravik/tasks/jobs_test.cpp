// joblist and jobcancel over the console's background jobs.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using corvane::awaitable;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;

namespace {
// Sleeps far longer than the tests advance the clock, so a job leaves the list here only by being
// cancelled.
awaitable<void> idle() { co_await corvane::clock::sleep(std::chrono::hours(1)); }
}  // namespace

TEST(JobList, NameAndIdOfEachJobInTheConsolesOrder) {
  ConsoleFixture f;
  EXPECT_EQ(f.run("joblist").result, (Value{{"tasks", Value::array()}}));
  std::string a = f.state().task_create("first", idle());
  f.advance(std::chrono::seconds(1));
  std::string b = f.state().task_create("second", idle());
  Ran r = f.run("joblist");
  EXPECT_EQ(r.result, (Value{{"tasks", {Value{{"name", "first"}, {"id", a}}, Value{{"name", "second"}, {"id", b}}}}}));
  EXPECT_TRUE(r.logs.empty());
}

TEST(JobCancel, EachIdAsTypedInOrder) {
  ConsoleFixture f;
  std::string a = f.state().task_create("a", idle());
  // Ids are matched as text: "0" before a real id makes an unknown one. Unknown ids get a log line
  // too and land in "failed" in the order typed.
  Ran r = f.run("jobcancel " + a + " b 0" + a);
  EXPECT_EQ(r.result, (Value{{"cancelled", {a}}, {"failed", {"b", "0" + a}}}));
  EXPECT_EQ(r.logs, (std::vector<std::string>{"[" + a + "] Stopping task...", "[b] Stopping task...",
                                              "[0" + a + "] Stopping task..."}));
  // A cancelled job ends only once the loop runs again, so the clock moves before the list is
  // checked.
  f.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.run("joblist").result, (Value{{"tasks", Value::array()}}));
  EXPECT_EQ(f.run("jobcancel").result, (Value{{"cancelled", Value::array()}, {"failed", Value::array()}}));
}
