// barsaver: the history table with its indicator columns, the file it
// writes under the data directory, and the level watches of the last bars.
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/utilities/bars.h"
#include "stravik/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using corvane::Table;
using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;
namespace bars = stravik::cmds::utilities::bars;
namespace fs = std::filesystem;

namespace {

const double NaN = std::nan("");

// STRAVIK_DATA_DIR for one test; the previous value comes back afterwards.
struct DataDirEnv {
  // Empty when the variable was not set at all, so that the destructor can tell an unset variable
  // from one set to an empty text.
  std::optional<std::string> saved;
  // The old value is copied before the variable is changed, since the pointer from getenv need not
  // survive setenv. Passing nullopt removes the variable for the test.
  explicit DataDirEnv(const std::optional<fs::path>& dir) {
    if (const char* v = std::getenv("STRAVIK_DATA_DIR")) saved = v;
    if (dir) ::setenv("STRAVIK_DATA_DIR", dir->c_str(), 1);
    else ::unsetenv("STRAVIK_DATA_DIR");
  }
  ~DataDirEnv() {
    if (saved) ::setenv("STRAVIK_DATA_DIR", saved->c_str(), 1);
    else ::unsetenv("STRAVIK_DATA_DIR");
  }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory that does not exist gives an empty list, so "nothing was written" holds whether or
// not the directory was made. Hidden files are listed too, which is how a leftover temporary file
// is caught. Sorting is needed because directory iteration has no fixed order.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Puts the whole log into the failure messages.
std::string joined(const Ran& r) {
  std::string out;
  for (const auto& l : r.logs) out += l + "\n";
  return out;
}

// Daily bars from the given closes, oldest first, dated from 2025-12-01;
// high and low one above and below the close, open the previous close.
std::vector<brimo::BarData> dailyBars(const std::vector<double>& closes) {
  std::vector<brimo::BarData> out;
  date::sys_days day = date::year(2025) / 12 / 1;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    brimo::BarData b;
    // One calendar day per bar, weekends included, so the row number alone gives the date.
    b.date = corvane::makeDate(date::format("%F", day + date::days(static_cast<int>(i))));
    // The first bar has no previous close and opens at its own.
    b.open = i ? closes[i - 1] : closes[i];
    b.close = closes[i];
    b.high = closes[i] + 1;
    b.low = closes[i] - 1;
    b.average = closes[i];
    b.volume = 1000;
    b.barCount = 10;
    out.push_back(b);
  }
  return out;
}

bool missingAt(const Table& t, std::size_t row, const char* col) { return corvane::isMissing(t.at(row, col)); }

TEST(BarHistory, DurationTextAndFileName) {
  // Up to 365 days the text counts days; beyond that it counts years, rounded up so that the
  // request covers at least the days asked for: 366 gives 2 Y, 730 still 2 Y, 731 gives 3 Y.
  const std::vector<std::pair<long long, std::string>> cases = {
      {365, "365 D"}, {366, "2 Y"}, {730, "2 Y"}, {731, "3 Y"}, {1, "1 D"}, {7, "7 D"}};
  for (const auto& [back, text] : cases) EXPECT_EQ(bars::durationText(back), text) << back;
  // The slash turns into a comma and the blank into an underscore, so a spread's name stays a
  // single file name and does not point into a subdirectory.
  EXPECT_EQ(bars::barFileName("ES/NQ SPREAD", 300), "ES,NQ_SPREAD.300.table.json");
  EXPECT_EQ(bars::barFileName("AAPL", 86400), "AAPL.86400.table.json");
  EXPECT_EQ(bars::barSeconds("5 mins"), 300);
  // A month counts as 30 days: 30 * 86400 = 2592000. A size that is not in the table gives nullopt
  // and not a guess.
  EXPECT_EQ(bars::barSeconds("1 month"), 2592000);
  EXPECT_EQ(bars::barSeconds("2 days"), std::nullopt);
  EXPECT_EQ(bars::duration_map().size(), 21u);
}

TEST(BarHistory, ColumnsComeInTheirOrderAndWaitForEnoughBars) {
  std::vector<double> closes;
  // Thirty bars fill the averages up to 30 and leave those of 60, 220 and 325 without a value.
  for (int i = 0; i < 30; ++i) closes.push_back(100 + (i % 7));
  Table t = bars::historyTable(dailyBars(closes), 2);
  std::vector<std::string> names;
  for (const auto& n : t.columnNames()) names.push_back(n.first);
  // A moving average is followed directly by its sign column, and the columns stay in the table
  // even when there are too few bars to fill them.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "date", "open", "high", "low", "close", "volume", "average", "barCount", "diff",
                       "sma_5", "5\u00b1", "sma_10", "10\u00b1", "sma_20", "20\u00b1", "sma_30", "30\u00b1", "sma_60",
                       "60\u00b1", "sma_220", "220\u00b1", "sma_325", "325\u00b1", "bb_2", "bb_0", "bb_-2",
                       "bb_zscore", "range", "atr"}));
  EXPECT_EQ(t.col("close").type(), corvane::ColumnType::Int) << "whole closes narrow to whole numbers";
  EXPECT_EQ(t.col("sma_5").type(), corvane::ColumnType::Double);

  EXPECT_TRUE(missingAt(t, 0, "diff"));
  EXPECT_EQ(t.at(1, "diff"), 1.0);
  // The average true range needs six bars, so row 5 is the first with a value. The columns over 20
  // closes start at row 19 for the same reason.
  for (std::size_t r = 0; r < 5; ++r) EXPECT_TRUE(missingAt(t, r, "atr")) << r;
  EXPECT_FALSE(missingAt(t, 5, "atr"));
  for (std::size_t r = 0; r < 19; ++r) {
    for (const char* c : {"bb_2", "bb_0", "bb_-2", "bb_zscore", "sma_20"}) EXPECT_TRUE(missingAt(t, r, c)) << r << c;
  }
  for (const char* c : {"bb_2", "bb_0", "bb_-2", "bb_zscore"}) EXPECT_FALSE(missingAt(t, 19, c)) << c;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    EXPECT_TRUE(missingAt(t, r, "sma_325"));
    // The sign column is filled even where the average is missing; it then reads "=", so code that
    // uses it cannot tell "equal" from "no average yet".
    EXPECT_EQ(t.at(r, "325\u00b1"), "=");
  }
  EXPECT_EQ(t.at(3, "range"), 2);
}

TEST(BarHistory, IndicatorValuesAreRoundedAndComparedAfterRounding) {
  // The mean of the last five closes is 100.0008, 100.00 at two decimals;
  // the close 100.004 lies above it.
  Table t = bars::historyTable(dailyBars({100, 100, 100, 100, 100.004}), 2);
  EXPECT_EQ(t.at(4, "sma_5").get<double>(), 100.0);
  // The sign compares the close before rounding with the mean after rounding: 100.004 against
  // 100.00 gives "+". Had the close been rounded first, both would be 100.00 and the sign "=".
  EXPECT_EQ(t.at(4, "5\u00b1"), "+");
  EXPECT_EQ(t.at(4, "close").get<double>(), 100.0) << "every number column is rounded";
  EXPECT_EQ(t.at(3, "5\u00b1"), "=") << "no mean yet";

  Table same = bars::historyTable(dailyBars(std::vector<double>(20, 100.1)), 2);
  // With a deviation of zero the z-score would be zero divided by zero, so the cell is left
  // missing, while the bands simply fall together on the mean.
  EXPECT_TRUE(missingAt(same, 19, "bb_zscore")) << "identical closes have no spread";
  EXPECT_EQ(same.at(19, "bb_2").get<double>(), 100.1);
  EXPECT_EQ(same.at(19, "5\u00b1"), "=");

  // Bollinger over 20 closes 1..20: mean 10.5, population deviation
  // sqrt(33.25) = 5.766...; band 2 = 22.03, z-score of 20 = 1.65.
  std::vector<double> ramp;
  for (int i = 1; i <= 20; ++i) ramp.push_back(i);
  Table b = bars::historyTable(dailyBars(ramp), 2);
  EXPECT_EQ(b.at(19, "bb_0").get<double>(), 10.5);
  EXPECT_EQ(b.at(19, "bb_2").get<double>(), corvane::py::round(10.5 + 2 * std::sqrt(33.25), 2));
  EXPECT_EQ(b.at(19, "bb_-2").get<double>(), corvane::py::round(10.5 - 2 * std::sqrt(33.25), 2));
  // The last close lies 20 - 10.5 = 9.5 above the mean, and 9.5 / 5.766 = 1.6475 rounds to 1.65.
  // The lower band is 10.5 - 11.53 = -1.03.
  EXPECT_EQ(b.at(19, "bb_zscore").get<double>(), corvane::py::round(9.5 / std::sqrt(33.25), 2));
}

TEST(BarHistory, AverageTrueRangeIsWildersAverageOfTheTrueRanges) {
  // Closes jump, so the true range reaches back to the previous close.
  std::vector<brimo::BarData> bs = dailyBars({10, 20, 20, 20, 20, 20, 20});
  Table t = bars::historyTable(bs, 4);
  // true ranges: 2, |21 - 10| = 11, then 2 each; Wilder with n = 6 from the
  // first: 2, 3.5, 3.25, 3.0417, 2.8681, 2.7234 (row 5), 2.6029
  double a = 2;
  // Each step moves the average by a sixth of its distance to the new range: 2 + (11 - 2) / 6 =
  // 3.5. Five steps lead from row 0 to row 5, the first row that shows a value.
  for (double tr : {11.0, 2.0, 2.0, 2.0, 2.0}) a += (tr - a) / 6;
  // The expected value is rounded to 4 digits because the table was built with 4; the running
  // average itself is carried on unrounded.
  EXPECT_EQ(t.at(5, "atr").get<double>(), corvane::py::round(a, 4));
  Table copy = corvane::Table::fromRecords({{{"high", 3}, {"low", 1}, {"close", 2}}});
  bars::atr(copy, 1);
  EXPECT_EQ(copy.cols(), 3u) << "atr leaves its table alone";
}

TEST(BarHistory, NoBarsGiveAnEmptyTable) { EXPECT_TRUE(bars::historyTable({}, 2).empty()); }

// A two-row table for the level rules: the rows carry every source column.
Table twoBars(const Value& prevDate, const Value& lastDate) {
  // The prices are offsets from a base, and the two rows use 100 and 200, so a level's price tells
  // which row and which column it came from. The long average is null on purpose: it must give no
  // level.
  auto row = [](const Value& d, double base) {
    return Value{{"date", d},         {"open", base},         {"high", base + 2},    {"low", base - 2},
                 {"close", base + 1}, {"average", base + 0.5}, {"diff", 1.0},       {"sma_5", base + 0.1},
                 {"5\u00b1", "+"},    {"sma_325", nullptr},   {"325\u00b1", "="},    {"bb_2", base + 3},
                 {"bb_0", base},      {"bb_-2", base - 3},    {"bb_zscore", 0.5},    {"range", 4.0},
                 {"atr", 3.0}};
  };
  return Table::fromRecords({row(prevDate, 100), row(lastDate, 200)});
}

// Keeps the order of the levels, so the comparisons below check their sequence as well as their
// selection.
std::vector<std::string> labels(const std::vector<brimo::LevelLevels>& ls) {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(l.label);
  return out;
}

// The start of 2 January 2026, passed in as the beginning of today. A last bar dated before it
// counts as finished, which the two daily cases rely on.
const corvane::mtime::LocalSeconds kMidnight{date::local_days(date::year(2026) / 1 / 2)};

TEST(BarLevels, RowsAndSourcesFollowTheBarLength) {
  const Value yesterday = corvane::makeDate("2026-01-01"), today = corvane::makeDate("2026-01-02");
  const Value at0930 = corvane::makeDateTime("2026-01-02T09:30:00"), at0935 = corvane::makeDateTime("2026-01-02T09:35:00");
  struct Case {
    std::string name;
    Value prev, last;
    std::int64_t secs;
    std::vector<std::string> labels;
  };
  // The bar length decides which sources count. A daily bar of today gives only its open, average
  // line and bands, but one from before today also gives high, low, close and average. One-minute
  // bars take nothing from the previous row, five-minute bars take everything from both rows, and
  // thirty-minute bars take the open and bands of both, plus the average line of the last.
  const std::vector<Case> cases = {
      {"daily, last bar today", yesterday, today, 86400,
       {"open previous", "high previous", "low previous", "close previous", "average previous", "bb_2 previous",
        "bb_0 previous", "bb_-2 previous", "open today", "sma", "bb_2 today", "bb_0 today", "bb_-2 today"}},
      {"daily, last bar before today", corvane::makeDate("2025-12-30"), yesterday, 86400,
       {"open previous", "high previous", "low previous", "close previous", "average previous", "bb_2 previous",
        "bb_0 previous", "bb_-2 previous", "open today", "high today", "low today", "close today", "average today",
        "sma", "bb_2 today", "bb_0 today", "bb_-2 today"}},
      {"one-minute bars", at0930, at0935, 60,
       {"open today", "high today", "low today", "close today", "average today", "sma", "bb_2 today", "bb_0 today",
        "bb_-2 today"}},
      {"five-minute bars today", at0930, at0935, 300,
       {"open previous", "high previous", "low previous", "close previous", "average previous", "bb_2 previous",
        "bb_0 previous", "bb_-2 previous", "open today", "high today", "low today", "close today", "average today",
        "sma", "bb_2 today", "bb_0 today", "bb_-2 today"}},
      {"thirty-minute bars today", at0930, at0935, 1800,
       {"open previous", "bb_2 previous", "bb_0 previous", "bb_-2 previous", "open today", "sma", "bb_2 today",
        "bb_0 today", "bb_-2 today"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels(bars::levelsFromHistory(twoBars(c.prev, c.last), c.secs, kMidnight)), c.labels);
  }
}

TEST(BarLevels, EntriesCarryTheirSpansAndPrices) {
  auto ls = bars::levelsFromHistory(twoBars(corvane::makeDate("2026-01-01"), corvane::makeDate("2026-01-02")), 86400,
                                    kMidnight);
  ASSERT_EQ(ls.size(), 13u);
  // Price levels carry the bar length in seconds and its name. The average line carries its
  // window, 5, and a band its number of deviations, so the second field is not a time for those.
  EXPECT_EQ(ls[0], brimo::LevelLevels("open previous", 86400, "1 day", 100.0));
  // Eight levels of the previous row and the open of today come first, which puts the average line
  // at index 9. Its price is 200 + 0.1, from the last row.
  EXPECT_EQ(ls[9], brimo::LevelLevels("sma", 5, "5", 200.1));
  EXPECT_EQ(ls[12], brimo::LevelLevels("bb_-2 today", -2, "-2", 197.0));
  // A single row gives its own "today" levels only.
  Table one = twoBars(corvane::makeDate("2026-01-01"), corvane::makeDate("2026-01-01")).take({1});
  // With two rows, 300 seconds would bring in the previous levels as well; with one row they are
  // left out and no row before the first is read.
  EXPECT_EQ(labels(bars::levelsFromHistory(one, 300, kMidnight)),
            (std::vector<std::string>{"open today", "high today", "low today", "close today", "average today", "sma",
                                      "bb_2 today", "bb_0 today", "bb_-2 today"}));
}

TEST(BarFile, ReplacingWritesTheWholeFileAndAFailureLeavesNoTrace) {
  stravik::testing::TempDir dir;
  fs::path file = dir.path / "X.60.table.json";
  bars::writeFileReplacing(file, "old");
  bars::writeFileReplacing(file, "new text");
  // The second write replaces the first completely, with nothing of the old text kept or appended
  // to.
  EXPECT_EQ(readFile(file), "new text");
  EXPECT_EQ(filesIn(dir.path), (std::vector<fs::path>{"X.60.table.json"})) << "no temporary file is left";
  // The name is taken by a directory: the rename fails, the directory and
  // its content stay, and no temporary file is left behind.
  fs::create_directories(dir.path / "Y.60.table.json" / "inner");
  // A directory with content cannot be replaced by renaming a file onto it, so the failure comes
  // at the last step, when the temporary file already exists and has to be cleaned up.
  EXPECT_THROW(bars::writeFileReplacing(dir.path / "Y.60.table.json", "x"), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir.path / "Y.60.table.json" / "inner"));
  EXPECT_EQ(filesIn(dir.path), (std::vector<fs::path>{"X.60.table.json", "Y.60.table.json"}));
  // The writer does not create a missing parent directory; the caller has to do that first.
  EXPECT_THROW(bars::writeFileReplacing(dir.path / "nosuch" / "Z.json", "x"), std::runtime_error);
}

TEST(BarSaver, SavesTheTableAndInstallsTheWatchOfTheQuote) {
  ConsoleFixture f;
  DataDirEnv env(f.dataDir());
  // The quote must be live before the command runs, or the watch would be logged but not
  // installed.
  f.run("add AAPL");
  Ran r = f.run("barsaver aapl");
  EXPECT_TRUE(r.result.is_null()) << r.result.dump();
  EXPECT_NE(r.out.find("AAPL History"), std::string::npos) << r.out;
  ASSERT_TRUE(r.logged("Bar length: 1 day (86400 seconds)")) << joined(r);
  fs::path file = f.dataDir() / "bardb" / "AAPL.86400.table.json";
  EXPECT_TRUE(r.logged("Saved to: " + file.string())) << joined(r);
  EXPECT_TRUE(r.logged("[AAPL] Created Level Breacher alerting hierarchy:\nLevelBreacher(duration=86400, enabled=True"))
      << joined(r);

  // A reference to the latest request, read in full before the next command adds another one to
  // the broker's list.
  const auto& req = f.broker().historyRequests().back();
  EXPECT_EQ(req.first.secType, "STK");
  // Without a number of days the command asks for seven, and without a bar size for one day.
  EXPECT_EQ(req.second.durationStr, "7 D");
  EXPECT_EQ(req.second.barSizeSetting, "1 day");
  EXPECT_EQ(req.second.whatToShow, "TRADES");
  EXPECT_FALSE(req.second.useRTH);
  EXPECT_FALSE(req.second.keepUpToDate);
  EXPECT_EQ(req.second.timeout, 6);

  auto doc = nlohmann::ordered_json::parse(readFile(file));
  EXPECT_EQ(doc["schema"]["primaryKey"], nlohmann::ordered_json::array({"index"}));
  // Field 0 is the row index, so the table's own columns start at 1.
  EXPECT_EQ(doc["schema"]["fields"][1]["name"], "date");
  EXPECT_EQ(doc["schema"]["fields"].back()["name"], "atr");
  ASSERT_EQ(doc["data"].size(), 7u);
  EXPECT_EQ(doc["data"][0]["index"], 0);
  // A missing cell is written as null with its key kept: the first row has no predecessor for
  // diff, and seven bars cannot fill an average over 325. The sign column has its "=" there
  // instead.
  EXPECT_TRUE(doc["data"][0]["diff"].is_null());
  EXPECT_TRUE(doc["data"][6]["sma_325"].is_null());
  EXPECT_TRUE(doc["data"][6]["sma_5"].is_number());
  EXPECT_EQ(doc["data"][6]["325\u00b1"], "=");

  // Refers to the live table, so it shows what the later commands in this test do to it.
  auto& levels = f.state().quoteState.at("AAPL").levels();
  ASSERT_TRUE(levels.contains(86400));
  EXPECT_FALSE(levels.at(86400).levels.empty());

  // Another bar length adds its own watch; the same one again replaces it.
  Ran five = f.run("barsaver AAPL 2 \"5 mins\"");
  EXPECT_TRUE(five.logged("Bar length: 5 mins (300 seconds)")) << joined(five);
  // Switched off by hand so that the next run leaves a trace: a kept watch would stay off, a new
  // one starts enabled.
  levels.at(86400).enabled = false;
  f.run("barsaver AAPL");
  ASSERT_EQ(levels.size(), 2u);
  // Replacing keeps the watch in its old place, so 86400 still comes before 300, which was added
  // after it. The table is in insertion order and not sorted by length.
  EXPECT_EQ(levels.begin()->first, 86400);
  EXPECT_TRUE(levels.at(86400).enabled) << "the new watch replaced the switched-off one";
  EXPECT_EQ(filesIn(f.dataDir() / "bardb"),
            (std::vector<fs::path>{"AAPL.300.table.json", "AAPL.86400.table.json"}));
  // Intraday times are written on their own wall clock, without an offset.
  auto intraday = nlohmann::ordered_json::parse(readFile(f.dataDir() / "bardb" / "AAPL.300.table.json"));
  std::string when = intraday["data"].back()["date"].get<std::string>();
  EXPECT_EQ(when.find('+'), std::string::npos) << when;
  // Nineteen characters are a date of ten, one separator and a time of eight; an offset would make
  // the text longer.
  EXPECT_EQ(when.size(), 19u) << when;
}

TEST(BarSaver, AFutureAsksForTheContinuousSeriesAndIsNamedByItsMonth) {
  ConsoleFixture f;
  DataDirEnv env(f.dataDir());
  f.run("add /ES");
  Ran r = f.run("barsaver /ES 10 \"5 mins\"");
  const auto& req = f.broker().historyRequests().back();
  // The request goes to the continuous series of the root, while the file and the watch take the
  // name of the contract month that is quoted.
  EXPECT_EQ(req.first.secType, "CONTFUT");
  EXPECT_EQ(req.first.symbol, "ES");
  EXPECT_EQ(req.second.durationStr, "10 D");
  EXPECT_EQ(req.second.barSizeSetting, "5 mins");
  auto files = filesIn(f.dataDir() / "bardb");
  ASSERT_EQ(files.size(), 1u) << joined(r);
  std::string name = files[0].string();
  // The comma is the slash of the future's name after the change for file names.
  EXPECT_EQ(name.substr(0, 3), ",ES") << name;
  // The ending ".300.table.json" has 15 characters, and comparing from the back leaves the month
  // in the name open.
  EXPECT_EQ(name.substr(name.size() - 15), ".300.table.json");
  // The watch lands on the future's own live quote.
  std::string key = "/" + name.substr(1, name.find('.') - 1);
  ASSERT_TRUE(f.state().quoteState.contains(key)) << key;
  EXPECT_TRUE(f.state().quoteState.at(key).levels().contains(300));
}

namespace {
// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upperCased(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

TEST(BarSaver, BadInputEndsWithItsLineAndWritesNothing) {
  ConsoleFixture f;
  DataDirEnv env(f.dataDir());
  const fs::path bardb = f.dataDir() / "bardb";

  // The failure is the result too, so --json callers can tell.
  for (const std::string word : {"NOSUCH", "../../x", "/etc/passwd"}) {
    Ran missing = f.run("barsaver " + word);
    EXPECT_EQ(missing.logs, (std::vector<std::string>{"Symbol not found? Can't perform a lookup!"})) << word;
    EXPECT_EQ(missing.result, (Value{{"error", "Symbol not found: " + upperCased(word)}})) << word;
  }

  // Monthly bars over seven days: the broker has none.
  Ran empty = f.run("barsaver AAPL 7 \"1 month\"");
  EXPECT_EQ(empty.logs, (std::vector<std::string>{"No result?"}));
  EXPECT_EQ(empty.result, (Value{{"error", "No bar history for AAPL"}}));
  // With no bars the command stops before the table is printed, so the output is empty and there
  // is no file.
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(filesIn(bardb).empty());

  // A bar size the broker takes but the bar-length table lacks: the table is
  // printed, then the command fails before writing.
  Ran odd = f.run("barsaver AAPL 30 \"2 days\"");
  EXPECT_TRUE(odd.result.contains("error")) << odd.result.dump();
  EXPECT_NE(odd.out.find("AAPL History"), std::string::npos);
  // The length is looked up after the table is printed and before it is logged, so its absence
  // from the log shows where the command stopped.
  EXPECT_FALSE(odd.logged("Bar length"));
  EXPECT_TRUE(filesIn(bardb).empty());

  // A number of days that is not a number is reported through the result and does not escape as an
  // exception.
  Ran words = f.run("barsaver AAPL seven");
  EXPECT_TRUE(words.result.contains("error")) << words.result.dump();
}

TEST(BarSaver, WithoutADataDirectoryItFailsAfterTheTableAndKeepsTheOldFile) {
  ConsoleFixture f;
  f.run("add AAPL");
  {
    // The inner block sets the directory for the first run only, which leaves a good file behind
    // for the second run to endanger.
    DataDirEnv env(f.dataDir());
    f.run("barsaver AAPL");
  }
  const fs::path file = f.dataDir() / "bardb" / "AAPL.86400.table.json";
  const std::string before = readFile(file);
  // Removes the watch of the first run, so that an empty table at the end proves that the second
  // run installed none.
  f.state().quoteState.at("AAPL").levels().clear();

  DataDirEnv unset(std::nullopt);
  // Asks for 30 days where the first run took seven, so the contents would differ if the old file
  // had been overwritten.
  Ran r = f.run("barsaver AAPL 30");
  ASSERT_TRUE(r.result.contains("error")) << r.result.dump();
  EXPECT_NE(r.result["error"].get<std::string>().find("STRAVIK_DATA_DIR"), std::string::npos);
  EXPECT_NE(r.out.find("AAPL History"), std::string::npos);
  // The length is logged before the data directory is looked up, so this line appears although the
  // saving fails.
  EXPECT_TRUE(r.logged("Bar length: 1 day (86400 seconds)"));
  EXPECT_FALSE(r.logged("Saved to"));
  EXPECT_EQ(readFile(file), before);
  EXPECT_TRUE(f.state().quoteState.at("AAPL").levels().empty()) << "no watch without a saved file";
}

TEST(BarSaver, AnUntrackedSymbolIsSavedAndItsWatchOnlyLogged) {
  ConsoleFixture f;
  DataDirEnv env(f.dataDir());
  Ran r = f.run("barsaver MSFT");
  EXPECT_TRUE(r.logged("[MSFT] Created Level Breacher alerting hierarchy:")) << joined(r);
  EXPECT_TRUE(r.logged("[MSFT] Symbol not tracked in quoteState, skipping level update (run 'add MSFT' first to enable "
                       "live tracking)"))
      << joined(r);
  EXPECT_TRUE(fs::exists(f.dataDir() / "bardb" / "MSFT.86400.table.json"));
  // Saving a symbol must not start tracking it as a side effect.
  EXPECT_FALSE(f.state().quoteState.contains("MSFT"));
}

// Hidden temporary files ".<name>.<six letters or digits>" of a writer that
// predates the pid-named ones: removed once no write can still own them (a
// fresh one is kept). Ages are on the file system's clock; "old" is five
// years back, which no faked clock of a test run undoes.
TEST(BarFile, OldTemporariesOfTheSameFileGoOnceTheyAreOld) {
  stravik::testing::TempDir dir;
  const fs::path file = dir.path / "X.60.table.json";
  const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5);
  // The rows vary one condition at a time: age, the file's name, and the form of the ending, which
  // must be exactly six letters or digits. Only the first row meets all of them and is removed.
  const struct {
    std::string name;
    bool old;
    bool kept;
  } cases[] = {
      {".X.60.table.json.Ab12Cd", true, false},
      {".X.60.table.json.Ab12Ce", false, true},  // a write may still own it
      {".Y.60.table.json.Ab12Cd", true, true},   // another file's
      {".X.60.table.json.Ab12C", true, true},    // not of the pattern
      {".X.60.table.json.Ab-2Cd", true, true},
  };
  for (const auto& c : cases) {
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the age is set. Were it still open, a later flush would make the file look new again.
    std::ofstream(dir.path / c.name) << "partial";
    if (c.old) fs::last_write_time(dir.path / c.name, longAgo);
  }
  // The clean-up is part of writing: a save of X removes the old leftovers of X and leaves those
  // of Y alone.
  bars::writeFileReplacing(file, "whole");
  EXPECT_EQ(readFile(file), "whole");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path / c.name), c.kept) << c.name;
}

// The brimo program: the saved file is 0666 less the umask, as the cache
// and the history are; a file-size limit (standing in for a full disk)
// fails the line with the cause, the console goes on with the next line and
// leaves no temporary file.
TEST(BarSaver, ProgramFileTakesTheUmaskAndASizeLimitFailsTheLineOnly) {
  // The three masks give 0600, 0644 and 0664. A temporary file made with private rights and then
  // renamed would show 0600 for all of them and fail the last two.
  for (const unsigned mask : {077u, 022u, 002u}) {
    stravik::testing::TempDir data;
    // The program is started with the mask as a setting of the run, so the test's own umask is not
    // what is being measured.
    auto run = stravik::testing::runBrimo({.input = "barsaver AAPL 30\n", .dataDir = data.path, .umask = mask});
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st{};
    // The path must exist before its mode is compared, hence the assertion; otherwise the zeroed
    // structure would be read.
    ASSERT_EQ(::stat((data.path / "bardb" / "AAPL.86400.table.json").c_str(), &st), 0) << run.err;
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask 0" << std::oct << mask;
  }
  stravik::testing::TempDir data;
  const fs::path file = data.path / "bardb" / "AAPL.86400.table.json";
  // A thousand days of bars with their indicator columns go well past 64 KiB, so the limit is hit
  // while the table is being written. The second line is there to show that the console still
  // takes commands afterwards.
  auto run = stravik::testing::runBrimo(
      {.input = "barsaver AAPL 1000\nmath 1+1\n", .dataDir = data.path, .fileSizeLimit = 64 * 1024});
  EXPECT_EQ(run.status, 1) << "the failed line fails the run, the signal does not end it: " << run.err;
  // One result for each input line, also for the failed one, so the positions below match the
  // lines.
  ASSERT_EQ(run.results.size(), 2u) << run.err;
  EXPECT_NE(run.results[0].dump().find("File too large"), std::string::npos) << run.results[0].dump();
  EXPECT_NE(run.err.find("Cannot write " + file.string() + ": File too large"), std::string::npos) << run.err;
  EXPECT_EQ(run.results[1], 2.0);
  // Neither a cut-off table under the final name nor a partial temporary file may remain after the
  // failed write.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(filesIn(data.path / "bardb"), std::vector<fs::path>{}) << "a temporary file is left";
}

}  // namespace
