// The conversions behind financial, operating and news: report rows from
// Yahoo tables, quarter records from statements, flat article records.
#include "stravik/cmds/quotes/news.h"
#include "stravik/cmds/quotes/operating.h"
#include "stravik/cmds/quotes/yfinance_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using corvane::Column;
using corvane::Table;
using corvane::Value;
using stravik::cmds::quotes::YFinanceData;
namespace operating = stravik::cmds::quotes::operating;
namespace news = stravik::cmds::quotes::news;

// Feeds small hand-built tables and article lists to the converters and compares the records that
// come back, often down to key order and number type. The report reader's static methods turn a
// labelled table or a list into plain records, while computeKpis joins an income and a balance
// statement by quarter column and derives ratios from them. statement() builds the quarterly
// tables, keysOf() reads back a record's key order, and articleList() goes to both news
// flatteners, so one input shows where their answers differ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns the keys in iteration order, so a comparison with a list pins their order as well as
// their presence.
std::vector<std::string> keysOf(const Value& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A statement: rows are line items, columns the quarter ends given, cells
// row by row.
Table statement(const std::vector<std::string>& quarters, const std::vector<std::pair<std::string, std::vector<double>>>& rows) {
  // Input comes by line item but the table is built by column, so this loop transposes it. Each
  // row needs a cell for every quarter, because row.second[c] is not bounds-checked.
  std::vector<std::pair<corvane::ColumnName, Column>> cols;
  for (size_t c = 0; c < quarters.size(); ++c) {
    std::vector<double> cells;
    for (const auto& row : rows) cells.push_back(row.second[c]);
    // The midnight suffix becomes part of the column name. computeKpis returns that name as
    // "quarter", and income and balance columns meet only when the names agree.
    cols.emplace_back(quarters[c] + " 00:00:00", Column::doubles(cells));
  }
  Table t = Table::fromColumns(std::move(cols));
  std::vector<Value> labels;
  for (const auto& row : rows) labels.emplace_back(row.first);
  t.setLabels(std::move(labels));
  return t;
}

// ---- actions ----

TEST(FinancialReader, ActionsAreDatedOnTheirOwnClockAndKeepTheirKind) {
  // Row by row: a dividend of 0.24, a split of 4.0, a row of zeros, and a negative dividend beside
  // a NaN split. Only the first two may leave a record, so a value has to be above zero to count.
  Table t = Table::fromColumns({{"Dividends", Column::doubles({0.24, 0.0, 0.0, -1.0})},
                                {"Stock Splits", Column::doubles({0.0, 4.0, 0.0, kNaN})}});
  // Midnight in Tokyo is still 2024-02-08 in UTC.
  t.setLabels({corvane::makeDateTime("2024-02-09T00:00:00+09:00"), corvane::makeDateTime("2020-08-31T00:00:00-04:00"),
               corvane::makeDateTime("2014-06-09T00:00:00-04:00"), corvane::makeDateTime("2001-01-02T00:00:00-05:00")});
  Value a = YFinanceData::_filter_zero_actions(t);
  // The dividend stays a number while the split ratio becomes text, which is why 4.0 appears in
  // quotes with its decimal point.
  EXPECT_EQ(a.dump(), R"({"dividends":[{"date":"2024-02-09","dividend":0.24}],)"
                      R"("splits":[{"date":"2020-08-31","stockSplit":"4.0"}]})");

  // A ratio held as an integer is written without a point.
  Table ints = Table::fromColumns({{"Dividends", Column::ints({0})}, {"Stock Splits", Column::ints({2})}});
  // A plain date label is accepted as well as a date with a time.
  ints.setLabels({corvane::makeDate("2014-06-09")});
  EXPECT_EQ(YFinanceData::_filter_zero_actions(ints)["splits"][0]["stockSplit"], "2");

  Table zeros = Table::fromColumns({{"Dividends", Column::doubles({0.0})}, {"Stock Splits", Column::doubles({0.0})}});
  zeros.setLabels({corvane::makeDateTime("2024-01-02T00:00:00-05:00")});
  // With nothing to report both keys are still there, each holding an empty list, so a reader need
  // not test for them.
  EXPECT_EQ(YFinanceData::_filter_zero_actions(zeros).dump(), R"({"dividends":[],"splits":[]})");
}

TEST(FinancialReader, ActionsWithoutAColumnOrADatedRowFail) {
  // The dividend alone would give a record, yet the missing Stock Splits column makes the whole
  // call throw.
  Table noSplits = Table::fromColumns({{"Dividends", Column::doubles({0.24})}});
  noSplits.setLabels({corvane::makeDateTime("2024-02-09T00:00:00+09:00")});
  EXPECT_THROW(YFinanceData::_filter_zero_actions(noSplits), std::exception);
  Table undated = Table::fromColumns({{"Dividends", Column::doubles({0.24})}, {"Stock Splits", Column::doubles({0.0})}});
  // This label is text that merely looks like a date. It is not parsed; the row's label has to be
  // a date value.
  undated.setLabels({Value("2024-02-09")});
  EXPECT_THROW(YFinanceData::_filter_zero_actions(undated), std::exception);
}

// ---- holders and recommendations ----

TEST(FinancialReader, HolderCountsBecomeIntegersOnlyUnderCount) {
  // The label decides the conversion and its case matters: "institutionsCount" contains "Count",
  // "holder count" does not. So 812.0 becomes 812 while 77.0 stays a float.
  Table t = Table::fromColumns({{"Value", Column::doubles({812.0, 0.0123, 77.0})}});
  t.setLabels({Value("institutionsCount"), Value("insidersPercentHeld"), Value("holder count")});
  Value rows = YFinanceData::_format_holders(t);
  EXPECT_EQ(rows.dump(), R"([{"category":"institutionsCount","value":812},{"category":"insidersPercentHeld","value":0.0123},)"
                         R"({"category":"holder count","value":77.0}])");
  // The type is tested separately because 812 and 812.0 are equal as numbers.
  EXPECT_TRUE(rows[0]["value"].is_number_integer());
  EXPECT_TRUE(rows[2]["value"].is_number_float()) << "lower-case count is not converted";

  // A count with no integer form fails instead of converting.
  for (double bad : {kNaN, kInf, 1e19}) {
    // 1e19 is finite but lies above the signed 64-bit maximum of about 9.22e18, so it is refused
    // along with NaN and infinity.
    Table b = Table::fromColumns({{"Value", Column::doubles({bad})}});
    b.setLabels({Value("institutionsCount")});
    EXPECT_THROW(YFinanceData::_format_holders(b), std::exception) << bad;
  }
}

TEST(FinancialReader, RecommendationRowsCountAbsentColumnsAsZero) {
  // Counts are cut, not rounded (9.9 gives 9), and numeric text is read (the text 21 gives 21).
  // Neither record has strongSell, so that key comes out as 0 in both rows.
  Table t = Table::fromRecords({{{"period", "0m"}, {"strongBuy", 10.0}, {"buy", 20}, {"hold", 12}, {"sell", 1}},
                                {{"period", "-1m"}, {"strongBuy", 9.9}, {"buy", "21"}, {"hold", 11}, {"sell", 2}}});
  Value rows = YFinanceData::_format_recommendations(t);
  EXPECT_EQ(rows.dump(), R"([{"period":"0m","strongBuy":10,"buy":20,"hold":12,"sell":1,"strongSell":0},)"
                         R"({"period":"-1m","strongBuy":9,"buy":21,"hold":11,"sell":2,"strongSell":0}])");

  // An absent period column gives null, unlike an absent count column, which gives 0.
  Table noPeriod = Table::fromRecords({{{"hold", 1}}});
  EXPECT_TRUE(YFinanceData::_format_recommendations(noPeriod)[0]["period"].is_null());

  // An empty or unusable cell in a column that exists is not treated like an absent column: it
  // throws. The bad cell sits in the second row, so one good row before it does not rescue the
  // result.
  for (const Value& bad : {Value(kNaN), Value(kInf), Value(-1e19), Value(nullptr)}) {
    Table b = Table::fromRecords({{{"period", "0m"}, {"hold", 3}}, {{"period", "-1m"}, {"hold", bad}}});
    EXPECT_THROW(YFinanceData::_format_recommendations(b), std::exception) << bad.dump();
  }
}

// ---- news, as the report reader and as the news command flatten it ----

Value articleList() {
  // Five shapes of article: complete; without content; an empty summary with a description, and
  // provider and link as plain text; an empty provider map with a null link; an empty provider
  // text with a link map lacking url and a null description.
  return Value::array({
      Value{{"id", "a-1"},
            {"content", {{"title", "T"}, {"summary", "S"}, {"pubDate", "2025-03-07T14:31:00Z"},
                         {"provider", {{"displayName", "Reuters"}}}, {"clickThroughUrl", {{"url", "https://x/1"}}},
                         {"type", "STORY"}, {"relatedTickers", Value::array({"AAPL"})}}}},
      Value{{"id", "a-2"}},
      Value{{"id", "a-3"},
            {"content", {{"summary", ""}, {"description", "From description"}, {"provider", "Plain Wire"},
                         {"clickThroughUrl", "https://x/3"}}}},
      Value{{"id", "a-4"}, {"content", {{"provider", Value::object()}, {"clickThroughUrl", nullptr}}}},
      Value{{"id", "a-5"}, {"content", {{"provider", ""}, {"clickThroughUrl", {{"href", "y"}}}, {"description", nullptr}}}},
  });
}

TEST(FinancialReader, NewsRecordsFlatten) {
  Value out = YFinanceData::_flatten_news(articleList());
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(keysOf(out[0]), (std::vector<std::string>{"id", "title", "description", "provider", "published", "link"}));
  EXPECT_EQ(out[0], (Value{{"id", "a-1"}, {"title", "T"}, {"description", "S"}, {"provider", "Reuters"},
                           {"published", "2025-03-07T14:31:00Z"}, {"link", "https://x/1"}}));
  // When content is absent the description is an empty text while the other missing fields are
  // null.
  EXPECT_EQ(out[1], (Value{{"id", "a-2"}, {"title", nullptr}, {"description", ""}, {"provider", nullptr},
                           {"published", nullptr}, {"link", nullptr}}));
  // The summary of a-3 is present but empty, and an empty summary also falls back to the
  // description.
  EXPECT_EQ(out[2]["description"], "From description");
  EXPECT_EQ(out[2]["provider"], "Plain Wire");
  EXPECT_EQ(out[2]["link"], "https://x/3");
  EXPECT_TRUE(out[3]["provider"].is_null());
  EXPECT_TRUE(out[3]["link"].is_null());
  EXPECT_TRUE(out[4]["provider"].is_null()) << "an empty provider text";
  EXPECT_TRUE(out[4]["link"].is_null()) << "a map without url";
  EXPECT_TRUE(out[4]["description"].is_null()) << "the description entry as it is";

  // The outer value must be a list, even for a single article, and its items must be maps.
  EXPECT_THROW(YFinanceData::_flatten_news(Value{{"id", "x"}}), std::exception);
  EXPECT_THROW(YFinanceData::_flatten_news(Value::array({"text"})), std::exception);
  // Content that is present but null throws, whereas article a-2, with no content key at all,
  // flattens without complaint.
  EXPECT_THROW(YFinanceData::_flatten_news(Value::array({Value{{"id", "x"}, {"content", nullptr}}})), std::exception);
}

TEST(NewsCommand, ArticlesFlattenToEightKeys) {
  // Unlike the report reader, the command wraps the list in a record with its count, names the
  // text "summary", and adds type and related_tickers.
  Value r = news::flattenArticles(articleList());
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"articles", "count"}));
  EXPECT_EQ(r["count"], 5);
  const Value& a = r["articles"];
  EXPECT_EQ(a[0], (Value{{"id", "a-1"}, {"title", "T"}, {"summary", "S"}, {"provider", "Reuters"},
                         {"published", "2025-03-07T14:31:00Z"}, {"type", "STORY"}, {"link", "https://x/1"},
                         {"related_tickers", Value::array({"AAPL"})}}));
  // Without content: the id, an empty summary and null elsewhere.
  EXPECT_EQ(a[1], (Value{{"id", "a-2"}, {"title", nullptr}, {"summary", ""}, {"provider", nullptr},
                         {"published", nullptr}, {"type", nullptr}, {"link", nullptr}, {"related_tickers", nullptr}}));
  EXPECT_EQ(a[2]["summary"], "From description");
  // Article a-5 has no summary and a null description. The command turns that into an empty text
  // where _flatten_news passes the null on.
  EXPECT_EQ(a[4]["summary"], "") << "neither summary nor description";

  EXPECT_THROW(news::flattenArticles(Value::array({Value{{"id", "x"}, {"content", "text"}}})), std::exception);
  EXPECT_THROW(news::flattenArticles(Value::array({Value(3)})), std::exception);
}

// ---- operating ----

TEST(Operating, PeriodWords) {
  // The word is trimmed, its case ignored, and what follows the p is read as an integer by
  // Python's rules: a sign, a leading space and an underscore between digits are allowed. The
  // result is held to 1 through 20, so p50 gives 20 and p-3 gives 1; digits too long for an
  // integer are clamped by sign too. Anything unreadable, or lacking the p, gives 4.
  const std::pair<const char*, int> cases[] = {
      {"p8", 8},  {"P12", 12}, {" p6 ", 6}, {"p0", 1}, {"p-3", 1}, {"p50", 20}, {"p", 4},
      {"8", 4},   {"p2.5", 4}, {"", 4},     {"p+5", 5}, {"p 7", 7}, {"p1_0", 10}, {"p_1", 4},
      {"p99999999999999999999999", 20}, {"p-99999999999999999999999", 1}, {"px", 4}};
  for (auto [word, n] : cases) EXPECT_EQ(operating::_parse_periods(word), n) << '"' << word << '"';
}

TEST(Operating, QuarterRecordsScaleRoundAndComputeMargins) {
  // Amounts are divided by a million and rounded to three places: 2345678 gives 2.346. The gross
  // margin is 1000000 / 2345678, or 42.63 percent.
  Table income = statement({"2024-03-31"}, {{"Total Revenue", {2345678.0}},
                                            {"Gross Profit", {1000000.0}},
                                            {"Operating Income", {500000.0}},
                                            {"Net Income", {400000.0}},
                                            {"Diluted Average Shares", {300000.0}}});
  Table balance = statement({"2024-03-31"}, {{"Stockholders Equity", {8000000.0}}, {"Total Assets", {16000000.0}}});
  Value r = operating::computeKpis(income, balance, 4);
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"periods", "kpis", "currency", "is_quarterly"}));
  EXPECT_EQ(r["currency"], "USD million");
  EXPECT_EQ(r["is_quarterly"], true);
  const Value& q = r["kpis"][0];
  EXPECT_EQ(keysOf(q), (std::vector<std::string>{"quarter", "revenue", "gross_profit", "gross_margin_pct",
                                                 "operating_income", "operating_margin_pct", "net_income",
                                                 "net_margin_pct", "eps_diluted", "roe_pct", "roa_pct"}));
  EXPECT_EQ(q["quarter"], "2024-03-31 00:00:00");
  EXPECT_EQ(q["revenue"], 2.346);
  EXPECT_EQ(q["gross_margin_pct"], 42.63);
  // Earnings per share are not scaled to millions: 400000 / 300000 gives 1.3333, kept to four
  // places.
  EXPECT_EQ(q["eps_diluted"], 1.3333);
  // The quarter's own net income is used without annualizing: 400000 / 8000000 is 5 percent of
  // equity, and 400000 / 16000000 is 2.5 percent of assets.
  EXPECT_EQ(q["roe_pct"], 5.0);
  EXPECT_EQ(q["roa_pct"], 2.5);
}

TEST(Operating, KeepsTheLatestQuartersEarliestFirstWithGrowthOnTheFifth) {
  // Columns newest first, as Yahoo lists them.
  std::vector<std::string> q = {"2024-12-31", "2024-09-30", "2024-06-30", "2024-03-31", "2023-12-31"};
  Table income = statement(q, {{"Total Revenue", {150e6, 140e6, 130e6, 120e6, 100e6}}});
  // An empty balance table is allowed. Of the five columns the oldest, 2023-12-31, is dropped and
  // the rest are turned round to run forward in time.
  Value four = operating::computeKpis(income, Table{}, 4);
  EXPECT_EQ(four["periods"], 4);
  EXPECT_EQ(four["kpis"][0]["quarter"], "2024-03-31 00:00:00");
  EXPECT_EQ(four["kpis"][3]["quarter"], "2024-12-31 00:00:00");
  // The table does hold the quarter one year before the last, but growth is taken only among the
  // quarters kept, so four of them give none.
  for (const auto& rec : four["kpis"]) EXPECT_FALSE(rec.contains("revenue_yoy_pct"));

  Value eight = operating::computeKpis(income, Table{}, 8);
  // "periods" counts the quarters returned, five, not the eight asked for.
  ASSERT_EQ(eight["periods"], 5);
  const Value& kpis = eight["kpis"];
  EXPECT_EQ(kpis[0]["quarter"], "2023-12-31 00:00:00");
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(kpis[i].contains("revenue_yoy_pct")) << i;
  EXPECT_EQ(keysOf(kpis[4]).back(), "revenue_yoy_pct");
  // The fifth record is compared with the one four places earlier: 150e6 against 100e6 is growth
  // of 50 percent.
  EXPECT_EQ(kpis[4]["revenue_yoy_pct"], 50.0);
}

TEST(Operating, AbsentAndUnusableFiguresLeaveTheirKeysOut) {
  std::vector<std::string> q = {"2024-06-30", "2024-03-31"};
  // Cells follow q, June before March, while the records come out March first. Revenue, Net Income
  // and Basic Average Shares also show that other row names are accepted when the preferred ones
  // are absent.
  Table income = statement(q, {{"Revenue", {0.0, kNaN}}, {"Net Income", {-5e6, 2e6}}, {"Basic Average Shares", {1e6, 1e6}}});
  // Equity is negative in one quarter; the other quarter's labels do not match.
  Table balance = statement({"2024-06-30", "2024-03-30"}, {{"Total Equity", {-1e7, 1e7}}, {"Total Assets", {5e7, 5e7}}});
  Value kpis = operating::computeKpis(income, balance, 4)["kpis"];
  const Value& march = kpis[0];
  const Value& june = kpis[1];
  // NaN never equals itself, so this needs isnan rather than a comparison.
  EXPECT_TRUE(std::isnan(march["revenue"].get<double>())) << "a NaN revenue stays NaN";
  EXPECT_FALSE(march.contains("net_margin_pct"));
  EXPECT_EQ(march["eps_diluted"], 2.0) << "basic shares serve";
  EXPECT_FALSE(march.contains("roe_pct")) << "no balance column for this quarter";
  EXPECT_FALSE(march.contains("roa_pct"));
  EXPECT_EQ(june["revenue"], 0.0);
  EXPECT_FALSE(june.contains("net_margin_pct")) << "no margin on zero revenue";
  EXPECT_FALSE(june.contains("roe_pct")) << "negative equity";
  // Assets are positive, so the loss still gives a ratio: -5e6 / 5e7 is -10 percent. Only the
  // equity ratio was withheld.
  EXPECT_EQ(june["roa_pct"], -10.0);

  // Without a Net Income row, net_income and the figures built on it vanish from the record
  // instead of turning null.
  Table noNet = statement(q, {{"Operating Revenue", {3e6, 2e6}}});
  Value rec = operating::computeKpis(noNet, balance, 4)["kpis"][0];
  EXPECT_EQ(keysOf(rec), (std::vector<std::string>{"quarter", "revenue"}));

  // An empty income table is answered with an error record, not an exception, even though the
  // balance table has data.
  EXPECT_EQ(operating::computeKpis(Table{}, balance, 4), (Value{{"error", "No quarterly financial data available"}}));
}

TEST(Operating, AnIncomeCellThatIsNoNumberFails) {
  // Text in a figure's cell throws, in contrast to NaN, which is carried through as a missing
  // figure.
  Table income = Table::fromColumns({{"2024-03-31 00:00:00", Column::texts({"n/a"})}});
  income.setLabels({Value("Total Revenue")});
  EXPECT_THROW(operating::computeKpis(income, Table{}, 4), std::exception);
}

}  // namespace
