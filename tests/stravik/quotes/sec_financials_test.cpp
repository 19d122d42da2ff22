// The sec command's logic on the in-memory double of the SEC EDGAR client:
// the words, period selection and comparisons, the key metrics, segments
// and the derived fourth quarter, the filing choice and both fetch paths.
#include "stravik/cmds/quotes/sec.h"

#include "corvane/core/log.h"
#include "stravik/support_sec_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using corvane::Table;
using corvane::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace stravik::testing::secdouble;
namespace sec = stravik::cmds::quotes::sec;
namespace edgar = stravik::edgar;

// Feeds a real NaN cell to _safe_parse, which must give no value for it, unlike the text "NaN"
// checked at the end of that test.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* kIdentity = "Jane Doe jane@example.com";
// The two ends of the count's range, for checking that cutting a period list neither overflows nor
// reads past its bounds.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Returns the keys in the record's own iteration order. ElementsAre is order-sensitive, so the
// checks built on this pin the order of the keys as well as their presence.
std::vector<std::string> keysOf(const Value& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

// Collects log lines while the object lives, so it has to be declared before the call whose
// messages are checked. lines() compares the level for equality, which keeps the info line of a
// fetch out of the warning and error expectations.
struct Logs {
  corvane::logger::ScopedCapture capture;
  std::vector<std::string> lines(corvane::logger::Level level) {
    std::vector<std::string> out;
    for (const auto& l : capture.sink().lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
};

// ---- the words ----------------------------------------------------------

TEST(SecWords, SecondWordIsAYearAQuartersWordOrAPeriodsWord) {
  struct Case {
    // Needs exactly three entries, because the loop below indexes 0 to 2 without checking the
    // size.
    std::vector<std::string> words;  // year, quarter, periods
    const char* described;
  };
  // Quarters given by both of the first two words are merged, sorted and stripped of duplicates;
  // from one word they stay as typed. In the second word each digit from 1 to 4 counts as a
  // quarter, so "2025" gives 2 and 2. In the third word "all" and "p0" mean no limit, "p00" is the
  // number 0, unreadable text falls back to 4 and an oversized number stops at the 64-bit limit.
  // Years are accepted from 1900 to 2100, both included.
  const Case cases[] = {
      {{"", "", ""}, "MSFT year=None quarters=[] periods=1"},
      {{"2025", "q1", ""}, "MSFT year=2025 quarters=[1] periods=1"},
      {{"p8", "", ""}, "MSFT year=None quarters=[] periods=8"},
      {{"q3", "q1", ""}, "MSFT year=None quarters=[1, 3] periods=1"},
      {{"Q2", "q2", ""}, "MSFT year=None quarters=[2] periods=1"},
      {{"q9", "q3q1", ""}, "MSFT year=None quarters=[3, 1] periods=1"},  // nothing to merge: as typed
      {{"2025", "2025", ""}, "MSFT year=2025 quarters=[2, 2] periods=1"},
      {{"2025", "q12", ""}, "MSFT year=2025 quarters=[1, 2] periods=1"},
      {{"2025", "q5", ""}, "MSFT year=2025 quarters=[] periods=1"},
      {{"p4", "q1", "p8"}, "MSFT year=None quarters=[1] periods=4"},  // the second word's count wins
      {{"2024", "q2", "all"}, "MSFT year=2024 quarters=[2] periods=None"},
      {{"2024", "q2", "p0"}, "MSFT year=2024 quarters=[2] periods=None"},
      {{"2024", "q2", "p00"}, "MSFT year=2024 quarters=[2] periods=0"},
      {{"2024", "q2", "P8"}, "MSFT year=2024 quarters=[2] periods=8"},
      {{"2024", "q2", "p-3"}, "MSFT year=2024 quarters=[2] periods=-3"},
      {{"2024", "q2", "x"}, "MSFT year=2024 quarters=[2] periods=4"},
      {{"2024", "q2", "p"}, "MSFT year=2024 quarters=[2] periods=4"},
      {{"2024", "q2", "px"}, "MSFT year=2024 quarters=[2] periods=4"},
      {{"2024", "q2", "p99999999999999999999"}, "MSFT year=2024 quarters=[2] periods=9223372036854775807"},
      {{"2024", "q2", "p-99999999999999999999"}, "MSFT year=2024 quarters=[2] periods=-9223372036854775808"},
      {{"1899", "", ""}, "MSFT year=None quarters=[] periods=1"},
      {{"2101", "", ""}, "MSFT year=None quarters=[] periods=1"},
      {{"25", "", ""}, "MSFT year=None quarters=[] periods=1"},
      {{"1900", "", ""}, "MSFT year=1900 quarters=[] periods=1"},
      {{"2100", "", ""}, "MSFT year=2100 quarters=[] periods=1"},
      {{"99999999999999999999", "", ""}, "MSFT year=None quarters=[] periods=1"},
      {{"all", "", ""}, "MSFT year=None quarters=[] periods=1"},  // neither year nor quarters nor periods
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1] + " " + c.words[2]);
    auto r = sec::_read_request("msft", c.words[0], c.words[1], c.words[2]);
    // The description prints all four parsed fields, so one string per case checks them together.
    // It also keeps a missing value (None) apart from an empty list ([]).
    EXPECT_EQ(sec::_describe(r.symbol, r.year, r.quarters, r.periods), c.described);
  }
  EXPECT_EQ(sec::_read_request(" msft", "", "", "").symbol, " MSFT");  // upper-cased, not trimmed
  EXPECT_TRUE(sec::_is_single_period(1));
  // No count means every period, so it is not a single one. Through _earnings a count of 1 reads a
  // filing, while 4, 8 or no count reads the company's facts.
  EXPECT_FALSE(sec::_is_single_period(std::nullopt));
  EXPECT_FALSE(sec::_is_single_period(4));
}

// ---- periods and comparisons ----------------------------------------------

TEST(SecPeriods, FiltersByYearDigitsAndQuarterThenCutsByTheCount) {
  const std::vector<std::string> labels = {"Q3 2024", "Q2 2024", "Q1 2024", "Q4 2023"};
  // The result follows the order of the labels, not of the requested quarters: asking for 1 then 3
  // still gives Q3 first. An empty quarter list, as in the next check, filters nothing.
  EXPECT_THAT(sec::_filter_periods(labels, 2024, {1, 3}), ElementsAre("Q3 2024", "Q1 2024"));
  EXPECT_THAT(sec::_filter_periods(labels, 2024, {}), ElementsAre("Q3 2024", "Q2 2024", "Q1 2024"));
  EXPECT_THAT(sec::_filter_periods(labels, std::nullopt, {4}), ElementsAre("Q4 2023"));
  // The quarter mark matches in lower case too. The second label contains the year but no quarter
  // mark, so it drops out.
  EXPECT_THAT(sec::_filter_periods({"FY2024-q3", "x2024y"}, 2024, {3}), ElementsAre("FY2024-q3"));

  std::vector<std::string> sixteen;
  // Builds four fiscal years, newest first: i = 0 gives FY2024-Q4, i = 5 gives 2024 - 1 and 4 - 1,
  // so FY2023-Q3, and i = 15 gives FY2021-Q1.
  for (int i = 0; i < 16; ++i) sixteen.push_back("FY" + std::to_string(2024 - i / 4) + "-Q" + std::to_string(4 - i % 4));
  auto count = [&](sec::Count n) { return sec::_extract_display_periods(sixteen, std::nullopt, std::nullopt, n).size(); };
  EXPECT_EQ(count(4), 4u);
  EXPECT_EQ(count(std::nullopt), 16u);
  // A count of 0 keeps everything, just as no count does; it does not mean an empty display.
  EXPECT_EQ(count(0), 16u);
  EXPECT_EQ(count(20), 16u);
  // A negative count drops that many periods from the old end: 16 - 3 leaves 13, and -16 leaves
  // none.
  EXPECT_EQ(count(-3), 13u);
  EXPECT_EQ(count(-16), 0u);
  EXPECT_EQ(count(kMax), 16u);
  // The smallest 64-bit integer has no positive counterpart, so a cut that negated the count would
  // overflow here.
  EXPECT_EQ(count(kMin), 0u);
  EXPECT_EQ(sec::_extract_display_periods(sixteen, std::nullopt, std::nullopt, 4).front(), "FY2024-Q4");
  EXPECT_TRUE(sec::_extract_display_periods(sixteen, 2019, std::nullopt, 4).empty());
  // The count applies after the filters.
  EXPECT_THAT(sec::_extract_display_periods(sixteen, 2023, sec::Quarters{1, 2, 3}, 2), ElementsAre("FY2023-Q3", "FY2023-Q2"));
}

TEST(SecComparisons, QuarterOneOnAndYearFourOnByPosition) {
  // The labels carry no dates, so the comparisons can rest on position alone: the next column is
  // the prior quarter and the fourth one after is the same quarter a year before. This holds only
  // while columns run from newest to oldest.
  const std::vector<std::string> cols = {"L0", "L1", "L2", "L3", "L4"};
  Value metrics{{"Revenue", {{"values", {{"L0", 110.0}, {"L1", 100.0}, {"L4", 80.0}}}}},
                {"Operating Margin", {{"values", {{"L0", 0.5}, {"L1", 0.25}}}, {"is_ratio", true}}},
                {"Net Income", {{"values", {{"L0", -5.0}, {"L1", -10.0}, {"L2", 0.0}}}}},
                {"EPS", {{"values", {{"L3", 1.0}}}}},
                {"Odd", {{"other", 1}}}};
  Value& out = sec::_calculate_comparisons(metrics, cols);
  // The record is changed in place and the same object is returned, so callers need not take the
  // result back.
  EXPECT_EQ(&out, &metrics);
  const Value& rev = metrics["Revenue"];
  EXPECT_THAT(keysOf(rev), ElementsAre("values", "yoy", "qoq"));
  // L1 has a value, but L2 does not, so L1 gets no quarterly entry. A comparison needs both of its
  // ends.
  EXPECT_THAT(keysOf(rev["qoq"]), ElementsAre("L0"));
  EXPECT_THAT(keysOf(rev["qoq"]["L0"]), ElementsAre("value", "prior_period", "current", "prior"));
  EXPECT_EQ(rev["qoq"]["L0"]["prior_period"], "L1");
  EXPECT_EQ(rev["qoq"]["L0"]["current"], 110.0);
  EXPECT_EQ(rev["qoq"]["L0"]["prior"], 100.0);
  // (110 - 100) / 100 = 0.1 against L1; the yearly figure below is (110 - 80) / 80 = 0.375 against
  // L4.
  EXPECT_DOUBLE_EQ(rev["qoq"]["L0"]["value"].get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(rev["yoy"]["L0"]["value"].get<double>(), 0.375);
  EXPECT_EQ(rev["yoy"]["L0"]["prior_period"], "L4");
  EXPECT_EQ(rev["yoy"].size(), 1u);  // L1 has no counterpart
  // For a metric marked is_ratio the change is 0.5 - 0.25 = 0.25 in points; a relative change
  // would have given 1.0.
  EXPECT_DOUBLE_EQ(metrics["Operating Margin"]["qoq"]["L0"]["value"].get<double>(), 0.25);  // the difference
  // The divisor keeps its sign: (-5 - -10) / -10 = -0.5, so a loss that shrank by half shows as a
  // negative change.
  EXPECT_DOUBLE_EQ(metrics["Net Income"]["qoq"]["L0"]["value"].get<double>(), -0.5);        // signed prior
  EXPECT_FALSE(metrics["Net Income"]["qoq"].contains("L1"));                                 // a zero prior
  // Where no pair of columns can be compared, the yoy and qoq keys are not added at all, not even
  // as empty records. An entry without "values" is likewise left as it was.
  EXPECT_THAT(keysOf(metrics["EPS"]), ElementsAre("values"));
  EXPECT_EQ(metrics["Odd"], (Value{{"other", 1}}));

  Value one{{"Revenue", {{"values", {{"L0", 1.0}}}}}};
  Value before = one;
  sec::_calculate_comparisons(one, {"L0"});
  EXPECT_EQ(one, before);
}

// ---- cells, metrics and segments ----------------------------------------

TEST(SecSafeParse, LenientReadingOfStatementCells) {
  struct Case {
    Value in;
    std::optional<double> out;
  };
  // The percent sign is dropped without dividing by 100, thousands commas are removed and outer
  // blanks are ignored. Accounting parentheses and currency signs are not understood and give no
  // value, so "(5)" does not become -5.
  const Case cases[] = {
      {"12.5%", 12.5}, {"1,234", 1234.0}, {" 7 ", 7.0},        {"(5)", std::nullopt}, {"$5", std::nullopt},
      {"n/a", std::nullopt}, {"N/A", std::nullopt}, {"nan", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt},
      {Value(), std::nullopt}, {kNaN, std::nullopt}, {true, 1.0}, {5, 5.0},             {2500000.0, 2500000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(sec::_safe_parse(c.in), c.out);
  }
  // NaN never equals itself, so this result cannot stand in the table above and is tested with
  // isnan. The assertion before it guards the dereference.
  auto nan = sec::_safe_parse("NaN");  // only the exact "nan" is refused
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(SecMetrics, FirstMatchingRowWithANumberClaimsEachMetric) {
  // Row order decides the outcome, since a metric belongs to the first row that matches its words
  // and holds at least one number. Later rows for the same metric are ignored even when they look
  // more fitting, as the Total revenue row shows.
  Table t = statementTable(
      {"label", "concept", "P1", "P0"},
      {{"Net sales heading", "x", Value(), Value()},                     // a match without a number claims nothing
       {"Cost of revenue", "us-gaap_CostOfRevenue", 1000000.0, "2,500,000"},  // first "revenue" row wins
       {"Total revenue", "us-gaap_Revenues", 9e6, 9e6},
       {"Non-operating income", "x", 250000.0, Value()},
       {"Net income\n(loss) per share", "x", 1.5, 1.25},               // per share: unscaled
       {"Diluted", "us-gaap_EarningsPerShareDiluted", 6.08, "abc"}});
  Value m = sec::_extract_metrics(&t, {"P1", "P0"});
  EXPECT_THAT(keysOf(m), ElementsAre("Revenue", "Operating Income", "Net Income", "EPS", "Operating Margin"));
  // Money is given in millions: 1000000 becomes 1.0 and the text "2,500,000" becomes 2.5. The 9e6
  // of the later row must not appear.
  EXPECT_EQ(m["Revenue"], (Value{{"values", {{"P1", 1.0}, {"P0", 2.5}}}}));
  EXPECT_EQ(m["Operating Income"], (Value{{"values", {{"P1", 0.25}}}}));
  EXPECT_EQ(m["Net Income"], (Value{{"values", {{"P1", 1.5}, {"P0", 1.25}}}}));
  // A cell that cannot be read leaves its period out of the values; "abc" under P0 does not become
  // zero or null.
  EXPECT_EQ(m["EPS"], (Value{{"values", {{"P1", 6.08}}}}));
  // The margin is derived from the two metrics above: 0.25 / 1.0 for P1. P0 has revenue but no
  // operating income, so it gets no margin. The is_ratio mark makes the later comparison take a
  // difference.
  EXPECT_EQ(m["Operating Margin"], (Value{{"values", {{"P1", 0.25}}}, {"is_ratio", true}}));

  // One column alone yields no metrics whatever it holds, which is why the one-column report in
  // the single-period test has an empty consolidated record.
  EXPECT_EQ(sec::_extract_metrics(&t, {"P1"}), Value::object());
  EXPECT_EQ(sec::_extract_metrics(nullptr, {"P1", "P0"}), Value::object());
  // Money is not rounded; a zero revenue gives no margin.
  Table u = statementTable({"concept", "A", "B"}, {{"us-gaap_Revenues", 1234567.0, 0.0}, {"Operating income", 1.0, 5.0}});
  Value n = sec::_extract_metrics(&u, {"A", "B"});
  EXPECT_DOUBLE_EQ(n["Revenue"]["values"]["A"].get<double>(), 1.234567);
  EXPECT_THAT(keysOf(n["Operating Margin"]["values"]), ElementsAre("A"));
  // Without a label column the row label is read.
  Table v = statementTable({"A", "B"}, {{1e6, 2e6}});
  v.setLabels({Value("Revenue, net")});
  EXPECT_EQ(sec::_extract_metrics(&v, {"A", "B"})["Revenue"], (Value{{"values", {{"A", 1.0}, {"B", 2.0}}}}));
}

// Rows shared by both segment modes. Their order matters, because a name stays with the first row
// that claims it. The last three rows must never produce a segment: one has an axis text unlike
// the others, one has no label and one has no axis, being the consolidated figure.
Table segmentRows() {
  return statementTable(
      {"label", "concept", "dimension_axis", "P1", "P0"},
      {{"Products", "us-gaap_RevenueFromContract", "srt:ProductOrServiceAxis", 2500000.0, 1.0},
       {"Products", "us-gaap_Revenues", "srt:ProductOrServiceAxis", 9e9, 9e9},            // name taken
       {"Cloud", "us-gaap_NetIncomeLoss", "us-gaap:StatementBusinessSegmentsAxis", 5e6, 5e6},  // flat: skipped, unclaimed
       {"Cloud", "us-gaap_CostOfRevenue", "us-gaap:StatementBusinessSegmentsAxis", "x", 4e6},
       {"Total operating expenses", "us-gaap_Expenses", "srt:ConsolidationItemsAxis", 3e6, Value()},
       {"Other thing", "x", "srt:ConsolidationItemsAxis", 7e6, Value()},
       {"Ignored", "us-gaap_Revenues", "businesssegments", 1e6, 1e6},
       {"", "us-gaap_Revenues", "srt:ProductOrServiceAxis", 1e6, 1e6},
       {"Consolidated", "us-gaap_Revenues", Value(), 1e6, 1e6}});
}

TEST(SecSegments, FlatModeReadsOneColumnOfQualifyingLines) {
  // An empty period list together with a column name selects the flat mode, which returns plain
  // numbers by segment name.
  Value flat = sec::_extract_segments(segmentRows(), {}, "P1");
  // The first Cloud row is skipped without claiming its name; the second
  // claims it and has no number in P1. An expenses concept does not qualify.
  EXPECT_EQ(flat, (Value{{"Products", 2.5}}));
  // The same rows read for P0 give 1.0 / 1e6 = 0.000001 for Products, unrounded, and 4.0 for
  // Cloud, whose claiming row does have a number in this column.
  EXPECT_EQ(sec::_extract_segments(segmentRows(), {}, "P0"), (Value{{"Products", 0.000001}, {"Cloud", 4.0}}));
  // Without a dimension_axis column nothing can be told apart as a segment, so the result is empty
  // even though the row has a name and a number.
  EXPECT_EQ(sec::_extract_segments(statementTable({"label", "P1"}, {{"Products", 1.0}}), {}, "P1"), Value::object());
}

TEST(SecSegments, ClassifyingModeByConceptThenName) {
  // A period list selects the classifying mode, which nests category, segment name and values by
  // period. With neither a list nor a column name the result is an empty record.
  Value rec = sec::_extract_segments(segmentRows(), {"P1", "P0"});
  // Categories appear in the order in which rows first fill them: Products opens revenue, Cloud
  // opens other, and the operating expenses line opens operating_income.
  EXPECT_THAT(keysOf(rec), ElementsAre("revenue", "other", "operating_income"));
  EXPECT_EQ(rec["revenue"], (Value{{"Products", {{"values", {{"P1", 2.5}, {"P0", 0.000001}}}}}}));
  // Cloud is claimed by its first row (a net-income concept): "other".
  EXPECT_EQ(rec["other"], (Value{{"Cloud", {{"values", {{"P1", 5.0}, {"P0", 5.0}}}}},
                                 {"Other thing", {{"values", {{"P1", 7.0}}}}}}));
  EXPECT_EQ(rec["operating_income"], (Value{{"Total operating expenses", {{"values", {{"P1", 3.0}}}}}}));
  EXPECT_EQ(sec::_extract_segments(segmentRows(), {}), Value::object());
  // CostOfRevenue names both: revenue is tried first.
  Table cor = statementTable({"label", "concept", "dimension_axis", "P1"},
                             {{"Hardware", "us-gaap_CostOfRevenue", "srt:ProductOrServiceAxis", 1e6}});
  EXPECT_TRUE(sec::_extract_segments(cor, {"P1"})["revenue"].contains("Hardware"));
}

// ---- filings ----------------------------------------------------------------

Table labelsTable(const std::vector<std::string>& periods) {
  // Gives a statement with one revenue row under the wanted labels. The quarter is read from the
  // labels, so the amounts only need to be present.
  std::vector<std::string> cols = {"label", "concept"};
  cols.insert(cols.end(), periods.begin(), periods.end());
  std::vector<Value> row = {"Revenue", "us-gaap_Revenues"};
  for (std::size_t i = 0; i < periods.size(); ++i) row.push_back(1e6 * static_cast<double>(i + 1));
  return statementTable(cols, {row});
}

TEST(SecFilingQuarter, TheFirstMarkedLabelDecides) {
  struct Case {
    std::vector<std::string> labels;
    std::optional<std::int64_t> quarter;
  };
  // FY counts as quarter 4 and wins over a Q3 mark in the same label. The search stops at the
  // first label with a mark, even if that mark cannot be read: "(Q3 YTD)" yields no quarter
  // although the second label is a plain "(Q3)". A number too large to hold also yields none, and
  // blanks inside the parentheses are accepted.
  const Case cases[] = {
      {{"2024-03-30 (Q2)", "2023-04-01 (Q2)"}, 2},
      {{"2024-09-28 (FY)"}, 4},
      {{"2024-09-28 (Q4)"}, 4},
      {{"FY2024 (Q3) (FY)"}, 4},
      {{"FY2024-Q3 (Q3 YTD)", "FY2024-Q3 (Q3)"}, std::nullopt},
      {{"FY2024-Q3 (Q99999999999999999999)"}, std::nullopt},
      {{"FY2024-Q3 (Q 13 )"}, 13},
      {{"2024", "Sep 2024"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels[0]);
    CompanyData company;
    auto f = addStatementFiling(company, Value::object(), labelsTable(c.labels));
    EXPECT_EQ(sec::_get_filing_period_quarter(FakeFiling(f)), c.quarter);
  }
  CompanyData company;
  EXPECT_EQ(sec::_get_filing_period_quarter(FakeFiling(company.add())), std::nullopt);  // no XBRL data
  auto failing = company.add();
  // A failure while loading the XBRL data ends as "no quarter", the same as a filing that has
  // none; the caller gets no error.
  failing->xbrlError = "HTTP 404 from /Archives/x";
  EXPECT_EQ(sec::_get_filing_period_quarter(FakeFiling(failing)), std::nullopt);
}

// A company whose 10-Qs of fiscal 2024 and whose 10-K carry segment lines.
struct SegmentCompany {
  // Must be declared before data, whose initializer uses it. The chained assignment makes both
  // hold the same CompanyData, so changes through data are seen by the client.
  FakeClient client;
  std::shared_ptr<CompanyData> data = client.byTicker["MSFT"] = std::make_shared<CompanyData>();
  // 10-K and 10-Q filings share one list in these tests, so the double has to select by the
  // requested form.
  SegmentCompany() { data->selectByForm = true; }

  // Appends a filing, so tests add them newest first, the order in which the searches go through
  // them. Amounts are in millions and go into both columns. The second column matters because
  // metrics are extracted only from two or more.
  std::shared_ptr<FilingData> add(const char* form, const char* date, const std::string& period,
                                  const std::vector<std::pair<std::string, double>>& lines,
                                  const std::string& second = "OLD (Q1)") {
    // This row has no axis, so it feeds the consolidated revenue and must never show up among the
    // segments.
    std::vector<std::vector<Value>> rows = {{"Total revenue", "us-gaap_Revenues", Value(), 5e9, 4e9}};
    // Every line carries a revenue concept, whatever its name. When the fourth quarter is sorted
    // into cost or operating income, it is therefore the name that decides.
    for (const auto& [name, v] : lines) rows.push_back({name, "us-gaap_Revenues", "srt:ProductOrServiceAxis", v * 1e6, v * 1e6});
    Table t = statementTable({"label", "concept", "dimension_axis", period, second}, rows);
    return addStatementFiling(*data, Value{{"form", form}, {"filing_date", date}, {"accession_number", date}}, t);
  }
  std::unique_ptr<stravik::cmds::quotes::secfilings::Company> company() { return client.company("MSFT"); }
};

TEST(SecQ4, FiscalYearLessItsThreeQuartersLineByLine) {
  SegmentCompany s;
  s.add("10-K", "2024-11-01", "2024-09-28 (FY)",
        {{"Cloud", 400.0}, {"Devices", 100.0}, {"Cost of sales", 100.0}, {"Operating income", 50.0}, {"COST", 10.0}});
  s.add("10-Q", "2024-08-01", "FY2024-Q3 (Q3)", {{"Cloud", 100.0}, {"Cost of sales", 66.6666}, {"Operating income", 60.0}, {"COST", 1.0}});
  s.add("10-Q", "2024-05-01", "FY2024-Q2 (Q2)", {{"Cloud", 100.0}});
  s.add("10-Q", "2024-02-01", "FY2024-Q1 (Q1)", {{"Cloud", 90.0}});
  auto company = s.company();
  Value q4 = sec::_calculate_q4_segments(s.client, kIdentity, *company, 2024);
  // Cloud is 400 - 100 - 100 - 90 = 110. Cost of sales is 100 - 66.6666 = 33.3334, rounded to
  // 33.333; a quarter that lacks a line counts as zero as long as another has it. Operating income
  // is 50 - 60 = -10, so negative results are kept. COST in capitals is not taken for a cost line
  // and falls under revenue.
  EXPECT_EQ(q4, (Value{{"revenue", {{"Cloud", {{"values", {{"Q4", 110.0}}}}}, {"COST", {{"values", {{"Q4", 9.0}}}}}}},
                       {"cost", {{"Cost of sales", {{"values", {{"Q4", 33.333}}}}}}},
                       {"operating_income", {{"Operating income", {{"values", {{"Q4", -10.0}}}}}}}}));
  // Devices has no quarter: left out. A wrong year finds no column at all.
  EXPECT_EQ(sec::_calculate_q4_segments(s.client, kIdentity, *company, 2023), Value::object());
}

TEST(SecQ4, TheFiscalYearIsSearchedOnceAndFailuresWarn) {
  SegmentCompany s;
  s.add("10-Q", "2024-08-01", "FY2024-Q3 (Q3)", {{"Cloud", 100.0}});
  s.add("10-K", "2023-11-01", "2023-09-30 (FY)", {{"Cloud", 300.0}});
  s.add("10-K", "2022-11-01", "2022-09-24 (FY)", {{"Cloud", 200.0}});
  auto company = s.company();
  // Drops the queries made while setting up, so that the count below covers this one calculation.
  s.data->queries.clear();
  EXPECT_EQ(sec::_calculate_q4_segments(s.client, kIdentity, *company, 2024), Value::object());
  int tenK = 0;
  // The comparison adds 1 for each 10-K query and 0 for any other.
  for (const auto& q : s.data->queries) tenK += q.form == "10-K";
  EXPECT_EQ(tenK, 2);  // the list, then one fiscal-year search (not one per 10-K)

  Logs logs;
  s.data->filingsError = "listing failed";
  EXPECT_EQ(sec::_calculate_q4_segments(s.client, kIdentity, *company, 2024), Value::object());
  // A failed listing does not stop the calculation: all three quarters and then the fiscal year
  // are still tried, each leaving one warning, and the result is an empty record. The company text
  // in the messages comes from the double's own record, not from the ticker it is stored under.
  EXPECT_THAT(logs.lines(corvane::logger::Level::warning),
              ElementsAre("[sec] Failed to get Q1 segments for Apple Inc. [320193]: listing failed",
                          "[sec] Failed to get Q2 segments for Apple Inc. [320193]: listing failed",
                          "[sec] Failed to get Q3 segments for Apple Inc. [320193]: listing failed",
                          "[sec] Failed to get FY segments: listing failed"));
}

TEST(SecSegmentSearch, QuarterColumnsNeverYearToDateAndTheFirstMatchEnds) {
  SegmentCompany s;
  // Its quarter reads 3, but its only 2024 third-quarter column is a year to date.
  auto ytd = s.add("10-Q", "2024-08-03", "FY2023-Q3 (Q3)", {{"Cloud", 1.0}}, "FY2024 (Q3) YTD");
  s.add("10-Q", "2024-08-02", "FY2024-Q3 (Q3)", {});  // a match with no lines ends the search
  s.add("10-Q", "2024-08-01", "FY2024-Q3 (Q3)", {{"Cloud", 3.0}});
  auto company = s.company();
  // The newest filing passes the quarter test but has no usable column, so the search moves on.
  // The second one matches and has no lines, which ends it; the 3.0 in the third filing is not
  // reached.
  EXPECT_EQ(sec::_get_xbrl_segments_for_filing(s.client, kIdentity, *company, "10-Q", 2024, 3), Value::object());
  EXPECT_EQ(ytd->xbrl->statements["income_statement"]->calls, 2);  // its quarter, then its columns
  // Removes the matching filing without lines, so the search now gets as far as the third one.
  s.data->filings.erase(s.data->filings.begin() + 1);
  EXPECT_EQ(sec::_get_xbrl_segments_for_filing(s.client, kIdentity, *company, "10-Q", 2024, 3), (Value{{"Cloud", 3.0}}));
  EXPECT_EQ(sec::_get_xbrl_segments_for_filing(s.client, kIdentity, *company, "10-Q", 2024, 4), Value::object());
  // Opening a company logs a ticker call, so finding the identity last shows that the segment
  // lookup sets it again by itself.
  EXPECT_EQ(s.client.calls.back(), std::string("identity ") + kIdentity);
}

// ---- the fetch paths and the orchestration -------------------------------

struct Facts16 {
  FakeClient client;
  std::shared_ptr<CompanyData> data = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  std::vector<std::string> cols;
  Facts16() {
    for (int i = 0; i < 16; ++i) cols.push_back("FY" + std::to_string(2024 - i / 4) + "-Q" + std::to_string(4 - i % 4));
    // These seven names must line up with the first seven cells of the row below. Six are skipped
    // as descriptive columns, but standard_concept is treated as a period, hence its numeric cell
    // of 99e6.
    std::vector<std::string> names = {"label", "depth", "is_abstract", "is_total", "section", "confidence", "standard_concept"};
    names.insert(names.end(), cols.begin(), cols.end());
    std::vector<Value> rev = {"Revenues", 0, false, false, "Income Statement", 1.0, 99e6};
    // Older quarters get larger amounts: 100 million for FY2024-Q4 up to 115 million for
    // FY2021-Q1, so a value shows which column it came from.
    for (int i = 0; i < 16; ++i) rev.push_back(1e6 * (100 + i));
    data->facts = std::make_shared<FactsData>();
    data->facts->income = std::make_shared<StatementData>();
    data->facts->income->table = statementTable(names, {rev});
  }
};

TEST(SecMultiPeriod, AllColumnsComparedWhileTheFiltersChooseTheDisplay) {
  Facts16 f;
  Value r = sec::_earnings(f.client, kIdentity, "aapl", 2024, sec::Quarters{1, 3}, 4);
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "filter", "periods", "consolidated"));
  EXPECT_EQ(r["symbol"], "AAPL");
  EXPECT_EQ(r["filter"], (Value{{"year", 2024}, {"quarters", {1, 3}}, {"periods", 4}}));
  // The filters narrow only this list. The consolidated values and comparisons below still cover
  // all columns, including ones that are not displayed.
  EXPECT_EQ(r["periods"], (Value{"FY2024-Q3", "FY2024-Q1"}));
  const Value& rev = r["consolidated"]["Revenue"];
  EXPECT_EQ(rev["values"].size(), 17u);  // "standard_concept" is a period column of a facts table
  EXPECT_EQ(rev["values"]["standard_concept"], 99.0);
  EXPECT_EQ(rev["values"]["FY2021-Q1"], 115.0);
  // With 17 columns, the last 4 have nothing a year earlier, leaving 13, and only the last has no
  // prior quarter, leaving 16.
  EXPECT_EQ(rev["yoy"].size(), 13u);
  EXPECT_EQ(rev["qoq"].size(), 16u);
  // Sixteen periods are requested although the caller asked for 4, since the comparisons need
  // columns older than those displayed.
  EXPECT_EQ(f.data->facts->asked, (std::vector<std::string>{"income 16 false"}));
  EXPECT_EQ(f.client.calls, (std::vector<std::string>{std::string("identity ") + kIdentity,
                                                       std::string("identity ") + kIdentity, "ticker AAPL"}));

  EXPECT_EQ(sec::_earnings(f.client, kIdentity, "AAPL", 2019, sec::Quarters{4}, 8),
            (Value{{"error", "No data found for specified filters (year=2019, quarters=[4])"}}));
  // Called directly, the path can receive no quarter list at all, which the message prints as
  // None, while an empty list would print as []. Here it is the count, not a filter, that leaves
  // nothing to show.
  EXPECT_EQ(sec::_earnings_multi_period(f.client, kIdentity, "AAPL", std::nullopt, std::nullopt, kMin),
            (Value{{"error", "No data found for specified filters (year=None, quarters=None)"}}));
  EXPECT_EQ(sec::_earnings(f.client, kIdentity, "AAPL", std::nullopt, sec::Quarters{}, std::nullopt)["filter"],
            (Value{{"year", Value()}, {"quarters", Value::array()}, {"periods", Value()}}));
}

TEST(SecMultiPeriod, CompanyFailuresAreQuietLaterOnesLogged) {
  Facts16 f;
  Logs logs;
  EXPECT_EQ(sec::_earnings(f.client, kIdentity, "ZZZZ", std::nullopt, sec::Quarters{}, 4),
            (Value{{"error", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"}}));
  // An unknown ticker is reported only in the returned record. From the facts request onwards, a
  // failure is also logged as an error.
  EXPECT_TRUE(logs.lines(corvane::logger::Level::error).empty());
  f.data->factsError = "boom";
  EXPECT_EQ(sec::_earnings(f.client, kIdentity, "AAPL", std::nullopt, sec::Quarters{}, 4),
            (Value{{"error", "Failed to fetch multi-period data: boom"}}));
  EXPECT_THAT(logs.lines(corvane::logger::Level::error),
              ElementsAre("[sec] Error fetching multi-period data for AAPL: boom"));
  // Clears the earlier failure so that the next check is reached. The following steps then take
  // away the period columns, the statement and finally the facts, each giving its own message.
  f.data->factsError.clear();
  f.data->facts->income->table = statementTable({"label", "depth"}, {{"Revenues", 0}});
  EXPECT_EQ(sec::_earnings(f.client, kIdentity, "AAPL", std::nullopt, sec::Quarters{}, 4),
            (Value{{"error", "No period columns found for AAPL"}}));
  f.data->facts->income = nullptr;
  EXPECT_EQ(sec::_earnings(f.client, kIdentity, "AAPL", std::nullopt, sec::Quarters{}, 4),
            (Value{{"error", "No income statement found for AAPL"}}));
  f.data->facts = nullptr;
  EXPECT_EQ(sec::_earnings(f.client, kIdentity, "AAPL", std::nullopt, sec::Quarters{}, 4),
            (Value{{"error", "No facts found for AAPL"}}));
}

TEST(SecSinglePeriod, TableShapesAndOverrides) {
  auto d = std::make_shared<FilingData>();
  auto x = d->xbrl = std::make_shared<XbrlData>();
  // Held in a local variable because the raw pointers passed below are valid only while it lives.
  auto xbrl = FakeFiling(d).xbrl();
  Table one = statementTable({"label", "concept", "dimension_axis", "FY2024-Q3 (Q3)"},
                             {{"Revenue", "us-gaap_Revenues", Value(), 5e6},
                              {"Products", "us-gaap_Revenues", "srt:ProductOrServiceAxis", 2e6}});
  x->set("income_statement", one);
  Value r = sec::_earnings_single_period("AAPL", xbrl.get());
  // One period column gives no consolidated metrics, but segments need just one and are still
  // extracted.
  EXPECT_EQ(r, (Value{{"symbol", "AAPL"},
                      {"periods", {"FY2024-Q3 (Q3)"}},
                      {"consolidated", Value::object()},
                      {"segments", {{"revenue", {{"Products", {{"values", {{"FY2024-Q3 (Q3)", 2.0}}}}}}}}}}));
  EXPECT_EQ(x->asked, (std::vector<std::string>{"income_statement detailed"}));

  std::vector<std::string> none;
  std::vector<std::string> q4 = {"Q4 2024"};
  Value given = Value::object();
  // A null pointer means "not given". An empty segments record does count as given and replaces
  // the extracted one, whereas an empty period list, as in the next check, is ignored and the
  // table's own columns are used.
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get(), &given, &none)["segments"], Value::object());
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get(), nullptr, &none)["periods"], (Value{"FY2024-Q3 (Q3)"}));
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get(), nullptr, &q4)["periods"], (Value{"Q4 2024"}));

  x->set("income_statement", statementTable({"label", "concept", "level"}, {{"Revenue", "x", 0}}));
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get()), (Value{{"error", "No period columns found for AAPL"}}));
  // Here confidence counts as a period column, while the facts path skips it: the two paths do not
  // share one list of descriptive columns.
  x->set("income_statement", statementTable({"label", "confidence"}, {{"Revenue", 0.5}}));
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get())["periods"], (Value{"confidence"}));
  // A table without rows and a statement that yields no table end in the same message; a missing
  // statement gets a different one.
  x->set("income_statement", statementTable({"label", "P"}, {}));
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get()),
            (Value{{"error", "Could not convert income statement to DataFrame for AAPL"}}));
  x->set("income_statement", std::nullopt);
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get()),
            (Value{{"error", "Could not convert income statement to DataFrame for AAPL"}}));
  x->statements.clear();
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get()), (Value{{"error", "No income statement found for AAPL"}}));
  Logs logs;
  x->set("income_statement", one)->error = "not XML";
  EXPECT_EQ(sec::_earnings_single_period("AAPL", xbrl.get()), (Value{{"error", "Failed to fetch single period data: not XML"}}));
  EXPECT_THAT(logs.lines(corvane::logger::Level::error), ElementsAre("[sec] Error in single period fetch for AAPL: not XML"));
}

TEST(SecFilingChoice, AThirdQuarterIsFollowedByAFourthOnlyOnceTheYearClosed) {
  // The latest 10-Q is a third quarter; the last 10-K is older: it covers
  // the year before, so the 10-Q is reported and nothing is derived.
  SegmentCompany s;
  s.add("10-Q", "2024-08-01", "FY2024-Q3 (Q3)", {{"Cloud", 100.0}});
  s.add("10-Q", "2024-05-01", "FY2024-Q2 (Q2)", {{"Cloud", 100.0}});
  s.add("10-Q", "2024-02-01", "FY2024-Q1 (Q1)", {{"Cloud", 90.0}});
  s.add("10-K", "2023-11-01", "2023-09-30 (FY)", {{"Cloud", 300.0}});
  Value r = sec::_earnings(s.client, kIdentity, "msft", std::nullopt, sec::Quarters{}, 1);
  EXPECT_EQ(r["periods"], (Value{"FY2024-Q3 (Q3)", "OLD (Q1)"}));
  EXPECT_EQ(r["segments"]["revenue"]["Cloud"]["values"]["FY2024-Q3 (Q3)"], 100.0);
  // The dates of the newest 10-Q and 10-K settle the choice, so no further search is made for a
  // quarter that cannot exist yet.
  EXPECT_EQ(s.data->queries.size(), 2u);  // the two latest-filing lists only

  // Once the 10-K of that year is filed, its fourth quarter is derived.
  auto tenK = s.add("10-K", "2024-11-01", "2024-09-28 (FY)", {{"Cloud", 400.0}});
  // Moves the filing just appended to the front, where the newest has to stand.
  std::rotate(s.data->filings.begin(), s.data->filings.end() - 1, s.data->filings.end());
  Value q4 = sec::_earnings(s.client, kIdentity, "MSFT", std::nullopt, sec::Quarters{}, 1);
  EXPECT_THAT(keysOf(q4), ElementsAre("symbol", "periods", "consolidated", "segments"));
  EXPECT_EQ(q4["periods"], (Value{"Q4 2024"}));
  // 400 - 100 - 100 - 90 = 110. The segments use the short key "Q4" while the period list says "Q4
  // 2024", and the consolidated part keeps the labels of the 10-K.
  EXPECT_EQ(q4["segments"], (Value{{"revenue", {{"Cloud", {{"values", {{"Q4", 110.0}}}}}}}}));
  EXPECT_TRUE(q4["consolidated"]["Revenue"]["values"].contains("2024-09-28 (FY)"));  // the 10-K's own labels

  // The derivation reads the 10-K's statement four times; when the report
  // of the fourth quarter then fails, its error record still names it.
  auto statement = tenK->xbrl->statements["income_statement"];
  statement->error = "bad statement";
  // Lets exactly four more reads succeed, so the fifth, made for the report itself, is the one
  // that fails. The count is relative because the calls above have already read this statement.
  statement->okCalls = statement->calls + 4;
  EXPECT_EQ(sec::_earnings(s.client, kIdentity, "MSFT", std::nullopt, sec::Quarters{}, 1),
            (Value{{"error", "Failed to fetch single period data: bad statement"}, {"periods", {"Q4 2024"}}}));
  // Confirms that the failure came on the fifth read; a change in how often the derivation reads
  // the statement shows up here.
  EXPECT_EQ(statement->calls, statement->okCalls + 1);
}

TEST(SecFilingChoice, OnlyTenKsNeitherFormAndMissingXbrl) {
  SegmentCompany s;
  s.add("10-K", "2024-11-01", "2024-09-28 (FY)", {{"Cloud", 400.0}});
  Value r = sec::_earnings(s.client, kIdentity, "MSFT", std::nullopt, sec::Quarters{}, 1);
  // With no 10-Q to subtract, the derivation yields nothing and the 10-K is reported with its own
  // two columns.
  EXPECT_EQ(r["periods"], (Value{"2024-09-28 (FY)", "OLD (Q1)"}));  // no quarters to derive from

  s.data->filings.clear();
  s.data->add(Value{{"form", "20-F"}});
  EXPECT_EQ(sec::_earnings(s.client, kIdentity, "MSFT", std::nullopt, sec::Quarters{}, 1),
            (Value{{"error", "No filings found for MSFT"}}));
  // The 10-Q is found, but it was added without XBRL data, so the message changes from no filings
  // to no data.
  s.data->add(Value{{"form", "10-Q"}, {"filing_date", "2024-08-01"}});
  EXPECT_EQ(sec::_earnings(s.client, kIdentity, "MSFT", std::nullopt, sec::Quarters{}, 1),
            (Value{{"error", "No XBRL data for MSFT"}}));

  Logs logs;
  EXPECT_EQ(sec::_earnings(s.client, kIdentity, "ZZZZ", std::nullopt, sec::Quarters{}, 1),
            (Value{{"error", "Failed to fetch XBRL data: Unknown ticker: ZZZZ"}}));
  // Unlike in the multi-period path, an unknown ticker is logged as an error here, because the
  // company lookup falls under the general failure handling of this fetch.
  EXPECT_THAT(logs.lines(corvane::logger::Level::error), ElementsAre("[sec] Error in XBRL fetch for ZZZZ: Unknown ticker: ZZZZ"));
  EXPECT_THAT(logs.lines(corvane::logger::Level::info),
              ElementsAre("[sec] Fetching earnings for ZZZZ year=None quarters=[] periods=1"));
}

TEST(SecQuarterScan, NeedsAYearAndSkipsYearToDateColumns) {
  SegmentCompany s;
  s.add("10-Q", "2025-08-01", "FY2025-Q3 (Q3)", {});
  s.add("10-Q/A", "2025-05-10", "FY2024-Q1 (Q1)", {{"Last year", 1.0}}, "FY2025-Q1 (Q1) YTD");
  s.add("10-Q/A", "2025-05-05", "FY2025-Q1 (Q1)", {{"Amended", 1.0}});
  s.add("10-Q", "2025-05-01", "FY2025-Q1 (Q1)", {{"Filed", 1.0}});
  // The newest 10-Q is a third quarter, so asking for the first quarter of 2025 forces a scan
  // through older filings. Amendments are included, and the newer amended filing is met before the
  // original one.
  Value r = sec::_earnings(s.client, kIdentity, "MSFT", 2025, sec::Quarters{1}, 1);
  // The first amendment has only a year-to-date 2025 label; the second passes.
  EXPECT_TRUE(r["segments"]["revenue"].contains("Amended")) << r.dump();
  // Guards the index in the next check, which would otherwise read an empty list.
  ASSERT_GE(s.data->queries.size(), 1u);
  EXPECT_TRUE(s.data->queries[0].amendments);

  // Without a year no label can pass: the scan is left out and the latest
  // 10-Q is reported, whatever its quarter.
  s.data->queries.clear();
  Value latest = sec::_earnings(s.client, kIdentity, "MSFT", std::nullopt, sec::Quarters{1}, 1);
  EXPECT_EQ(latest["periods"][0], "FY2025-Q3 (Q3)");
  for (const auto& q : s.data->queries) EXPECT_FALSE(q.amendments);

  // Quarter 4 scans the 10-Ks for the fiscal-year label.
  s.add("10-K", "2024-11-01", "2024-09-28 (FY)", {{"Cloud", 400.0}});
  // Having 4 among the quarters is enough to turn to the 10-Ks, even with 2 listed before it. No
  // filing here has a Cloud amount for a quarter of 2024, so no fourth quarter can be derived.
  Value fy = sec::_earnings(s.client, kIdentity, "MSFT", 2024, sec::Quarters{2, 4}, 1);
  EXPECT_EQ(fy["periods"][0], "2024-09-28 (FY)");  // nothing to derive from: the 10-K itself
}

}  // namespace
