// The real console on a pipe: a line scheduled three seconds ahead runs and
// removes its entry, and the automation commands answer as a user sees them.
#include "stravik/support.h"

#include "corvane/core/markettime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

using stravik::testing::brimoProgram;
using stravik::testing::TempDir;

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TEST(ScheduleProgram, AScheduledLineRunsAtThePromptAndLeavesNoEntry) {
  TempDir dir;
  auto wall = corvane::mtime::toEastern(std::chrono::system_clock::now() + std::chrono::seconds(3));
  std::string when = date::format("%F %T", wall.local);
  std::vector<std::string> first = {"cron-add soon \"" + when + "\" quote"};
  std::vector<std::string> later = {"cron-list", "whenthen AAPL last > 100000: quote AAPL", "whenlist", "joblist"};
  std::string script = "(";
  for (const auto& l : first) script += "printf '%s\\n' " + quoted(l) + "; ";
  script += "sleep 5; ";
  for (const auto& l : later) script += "printf '%s\\n' " + quoted(l) + "; ";
  script += ") | STRAVIK_DATA_DIR=" + quoted((dir.path / "data").string()) + " timeout 60 " +
            quoted(brimoProgram().string()) + " --json 2>&1";
  std::string all;
  FILE* p = popen(script.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << all;

  std::vector<std::string> lines;
  std::istringstream s(all);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  auto find = [&](const std::string& fragment) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(fragment) != std::string::npos) return i;
    return lines.size();
  };
  std::size_t running = find("[soon :: quote] RUNNING UR CMD!");
  std::size_t completed = find("[soon :: quote] Completed UR CMD!");
  std::size_t removed = find("[soon] Removed scheduled event!");
  std::size_t listing = find("Listing 0 scheduled events by name...");
  ASSERT_LT(removed, lines.size()) << all;
  ASSERT_LT(listing, lines.size()) << all;
  EXPECT_LT(running, completed);
  EXPECT_LT(completed, removed);
  EXPECT_LT(removed, listing);
  EXPECT_NE(find("{\"events\":[],\"count\":0}"), lines.size()) << all;
  EXPECT_NE(find("[1] Parsed: {'active': False,"), lines.size()) << all;
  EXPECT_NE(find("Active Predicates (1): [1]"), lines.size()) << all;
  EXPECT_NE(find("{\"tasks\":[]}"), lines.size()) << all;
}

// A scheduled line that fails fails the run, also when it runs while no
// typed line does: here the pipe stays open, the console waits for its next
// line, and the scheduled cancel finds nothing to cancel.
TEST(ScheduleProgram, AScheduledLineThatFailsFailsTheRunWithNoOtherLineRunning) {
  TempDir dir;
  auto wall = corvane::mtime::toEastern(std::chrono::system_clock::now() + std::chrono::seconds(3));
  const std::string when = date::format("%F %T", wall.local);
  const std::string script = "(printf '%s\\n' " + quoted("cron-add j1 \"" + when + "\" \"cancel 999\"") +
                             "; sleep 6) | STRAVIK_DATA_DIR=" + quoted((dir.path / "data").string()) + " timeout 60 " +
                             quoted(brimoProgram().string()) + " --json 2>&1";
  std::string all;
  FILE* p = popen(script.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(all.find("[j1 :: cancel 999] RUNNING UR CMD!"), std::string::npos) << all;
  EXPECT_NE(all.find("No match for orders cancel!"), std::string::npos) << all;
  EXPECT_EQ(WEXITSTATUS(status), 1) << all;
}

// An entry still waiting when the run ends is named with the jobs stopped.
TEST(ScheduleProgram, TheEndOfTheRunNamesTheScheduledEntriesItDrops) {
  auto run = stravik::testing::runBrimo({"cron-add k \"2099-06-01 10:00\" \"buy AAPL 100 MKT\"", "math 1+1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Stopping 1 job(s) still running: 'k' ("), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Placed"), std::string::npos) << run.err;
}

// A time alone in the real program under zones ahead of New York and behind
// it (at any hour one of them has another date than New York's): it is the
// time on New York's date, minutes away, never a day off.
TEST(ScheduleProgram, ATimeAloneIsNewYorksTimeOnNewYorksDateUnderAnyTZ) {
  namespace mtime = corvane::mtime;
  for (const char* tz : {"Pacific/Kiritimati", "Asia/Tokyo", "UTC", "Etc/GMT+12", "America/Los_Angeles", "EST5"}) {
    const auto now = std::chrono::system_clock::now();
    const auto target = mtime::toEastern(now + std::chrono::minutes(10));
    const bool sameDay = target.date() == mtime::todayEastern();
    // Past New York's midnight the same time of day is the day's own, gone.
    const auto word = date::format("%H:%M", target.local);
    stravik::testing::BrimoCall call;
    call.lines = {"cron-add j \"" + word + "\" quote"};
    call.env = {{"TZ", tz}};
    auto run = stravik::testing::runBrimo(call);
    const auto after = std::chrono::system_clock::now();
    if (sameDay) {
      const std::string day = date::format("%F", target.local);
      EXPECT_NE(run.err.find("[j :: " + day + " " + word + ":00"), std::string::npos) << tz << "\n" << run.err;
      const auto hoursAt = run.err.find("{'hours': 0, 'minutes': ");
      EXPECT_NE(hoursAt, std::string::npos) << tz << "\n" << run.err;
      EXPECT_EQ(run.status, 0) << tz << "\n" << run.err;
    } else if (mtime::toEastern(after).date() == mtime::toEastern(now).date()) {
      EXPECT_NE(run.err.find("You requested to schedule something in the past?"), std::string::npos) << tz << "\n"
                                                                                                     << run.err;
    }
  }
}
