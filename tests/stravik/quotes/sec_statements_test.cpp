// kpi-summary and ledger-lines logic on the in-memory double of the SEC
// EDGAR client: the figure keywords, the line extraction, the words, the
// latest-filing choice and both fetch paths with their error entries.
#include "stravik/cmds/quotes/kpi_summary.h"
#include "stravik/cmds/quotes/ledger_lines.h"

#include "corvane/core/log.h"
#include "stravik/support_sec_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using corvane::Table;
using corvane::Value;
using ::testing::ElementsAre;
using namespace stravik::testing::secdouble;
namespace kpi = stravik::cmds::quotes::kpi_summary;
namespace ledger = stravik::cmds::quotes::ledger_lines;

// Used for cells and labels that count as missing. A NaN level differs from a null one in the
// ledger tests, so the two are not interchangeable.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* kIdentity = "Jane Doe jane@example.com";
// The count expected when the digits in a periods word overflow 64 bits: the parsers clamp to the
// limit instead of rejecting the word.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Gives the keys in the record's own order, so an ElementsAre check on the result pins the output
// order as well as the set of keys.
std::vector<std::string> keysOf(const Value& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

// Keep one alive across the runs whose error lines matter. errors() drops other levels and returns
// texts in logged order, which lets a test prove both how often and in what sequence failures were
// reported.
struct Logs {
  corvane::logger::ScopedCapture capture;
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& l : capture.sink().lines())
      if (l.level == corvane::logger::Level::error) out.push_back(l.text);
    return out;
  }
};

// Returns a reference into the table that KPI_KEYWORDS() hands out, so that table has to outlive
// the call. An unknown kind throws, which makes a mistyped kind in a test fail loudly instead of
// matching no rows.
const kpi::Keywords& keywordsOf(const char* kind) {
  for (const auto& [k, v] : kpi::KPI_KEYWORDS())
    if (k == kind) return v;
  throw std::out_of_range(kind);
}

// The figure one row gives for `kind` over one period column "P".
Value kpiOf(const char* kind, const Value& label, const Value& cell, const Value& conceptCell = "") {
  // The result is the whole metrics object, keyed by metric name, and is an empty object when the
  // row gives no figure. The concept cell is blank by default, so the label alone decides unless a
  // test passes a concept.
  return kpi::_extract_kpis(statementTable({"label", "concept", "P"}, {{label, conceptCell, cell}}), keywordsOf(kind), {"P"});
}

// ---- KPI extraction ---------------------------------------------------------

TEST(KpiExtraction, MillionsRoundedToThreePlacesPerShareAsFiled) {
  // When metric is null, value and unit are ignored and the row must yield nothing at all.
  struct Case {
    const char* kind;
    Value label;
    Value cell;
    const char* metric;  // nullptr: no figure
    Value value;
    const char* unit;
  };
  // Money is divided by 1e6 and then rounded: 1234567 becomes 1.234567 and then 1.235, while 400
  // becomes 0.0004 and still counts as a figure, 0.0. The tie needs 62500 because 0.0625 is exact
  // in binary. Text cells are trimmed and parsed, but a thousands comma makes them unreadable. A
  // line break inside a label matches like a space.
  const Case cases[] = {
      {"IS", "Total net sales", 391035000000.0, "Revenue", 391035.0, "USD million"},
      {"IS", "Net income", 1234567.0, "Net Income", 1.235, "USD million"},
      {"IS", "Net income", 400, "Net Income", 0.0, "USD million"},
      {"IS", "Net income", 62500.0, "Net Income", 0.062, "USD million"},  // a tie goes to the even digit
      {"IS", "Net income", " 2500000 ", "Net Income", 2.5, "USD million"},
      {"IS", "Diluted earnings per share", 6.08, "EPS (Diluted)", 6.08, "USD/share"},
      {"IS", "Net income, including noncontrolling interest", 1e6, "Net Income", 1.0, "USD million"},
      {"CF", "Net cash provided by operating\nactivities", 1e6, "Operating Cash Flow", 1.0, "USD million"},
      {"BS", "Total liabilities", 1e6, "Total Liabilities", 1.0, "USD million"},
      {"BS", "Total stockholders equity", 1e6, "Total Equity", 1.0, "USD million"},
      {"BS", "Total stockholders' equity", 1e6, nullptr, Value(), nullptr},  // the apostrophe stays
      {"IS", "Net income", "1,234", nullptr, Value(), nullptr},
      {"IS", "Net income", kNaN, nullptr, Value(), nullptr},
      {"IS", "Net income", Value(), nullptr, Value(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.dump() + " " + c.cell.dump());
    Value m = kpiOf(c.kind, c.label, c.cell);
    if (!c.metric) {
      // Comparing with the empty object also rules out a figure under some other metric name.
      EXPECT_EQ(m, Value::object());
      continue;
    }
    EXPECT_EQ(m[c.metric], (Value{{"values", {{"P", c.value}}}, {"unit", c.unit}}));
  }
  // Liabilities with equity are no "Total Liabilities"; a "Sales" line with a
  // revenue concept is no "Revenue" (labels only); a per-share concept marks the row.
  EXPECT_FALSE(kpiOf("BS", "Total liabilities and stockholders' equity", 1e6).contains("Total Liabilities"));
  // The row has a readable value, so the empty result can only come from the label failing to
  // match.
  EXPECT_EQ(kpiOf("IS", "Sales", 1e6, "us-gaap_Revenues"), Value::object());
  // The label still picks the metric, here Net Income, while the concept picks the unit. Without
  // the concept check 6.08 would be scaled as money and round to 0.0.
  EXPECT_EQ(kpiOf("IS", "Net income per diluted", 6.08, "us-gaap_EarningsPerShareDiluted")["Net Income"],
            (Value{{"values", {{"P", 6.08}}}, {"unit", "USD/share"}}));
}

TEST(KpiExtraction, TheFirstMatchingRowWithAValueWinsInMetricOrder) {
  // Each row sets up one rule. The heading matches Net Income but has no readable cell, so it must
  // not claim the metric. "Cost of revenue" contains the revenue keyword and stands before "Total
  // revenue". Operating income comes last in the table, to show that row order does not decide
  // output order.
  Table t = statementTable({"label", "concept", "A", "B"},
                           {{"Net income heading", "x", Value(), kNaN},
                            {"Cost of revenue", "x", 5e6, 6e6},
                            {"Total revenue", "x", 9e6, 9e6},
                            {"Net income", "x", Value(), 2e6},
                            {"Net income attributable to parent", "x", 3e6, 3e6},
                            {"Operating income", "x", 1e6, 1e6}});
  Value m = kpi::_extract_kpis(t, keywordsOf("IS"), {"A", "B"});
  EXPECT_THAT(keysOf(m), ElementsAre("Revenue", "Operating Income", "Net Income"));
  EXPECT_EQ(m["Revenue"]["values"], (Value{{"A", 5.0}, {"B", 6.0}}));  // the first row claims it
  // Period A is not filled in from the later "attributable to parent" row, which has 3e6 there:
  // one row supplies a metric's values, and gaps in it stay gaps.
  EXPECT_EQ(m["Net Income"]["values"], (Value{{"B", 2.0}}));            // only its readable period
  EXPECT_EQ(kpi::_extract_kpis(t, keywordsOf("CF"), {"A", "B"}), Value::object());
}

// ---- ledger lines -----------------------------------------------------------

TEST(LedgerLines, EveryLabelledLineWithALevelAndAValue) {
  // Five of these eleven rows survive. The missing-label test is case-sensitive, so "nan" is
  // dropped but "NaN" is kept. A null level drops its row quietly, even with values present.
  // Levels may arrive as 2.0 or "4" and come out as whole numbers.
  Table t = statementTable(
      {"label", "concept", "level", "col1", "col2", "col3"},
      {{"Revenue", "us-gaap_Revenues", 0, 2500000.0, kNaN, "abc"},
       {"Cost", "x", 2.0, " 12.5 ", "1,234", Value()},
       {"", "x", 1, 1e6, 1e6, 1e6},
       {"nan", "x", 1, 1e6, 1e6, 1e6},
       {kNaN, "x", 1, 1e6, 1e6, 1e6},
       {Value(), "x", 1, 1e6, 1e6, 1e6},  // null and NaN are one missing label here
       {"NaN", "x", 1, 1e6, Value(), Value()},
       {"No level", "x", Value(), 1e6, 1e6, 1e6},
       {"Heading", "x", kNaN, Value(), kNaN, "n/a"},  // no value: skipped before its level is read
       {"Diluted (in dollars per share)", "us-gaap_EarningsPerShareDiluted", 3, 6.08, Value(), Value()},
       {"Shares", "x", "4", "inf", Value(), Value()}});
  Value lines = ledger::_extract_lines(t, {"col1", "col2", "col3"});
  // An ASSERT, because the checks below index the lines by position and make no sense with a
  // different count.
  ASSERT_EQ(lines.size(), 5u) << lines.dump();
  // Unreadable cells vanish from the values instead of showing as null: col2 is NaN and col3 is
  // text, so only col1 remains.
  EXPECT_EQ(lines[0], (Value{{"level", 0}, {"label", "Revenue"}, {"values", {{"col1", 2.5}}}}));
  // Ledger values are scaled but not rounded: 12.5 / 1e6 stays 1.25e-05, where the KPI rounding to
  // three places would give 0.0.
  EXPECT_EQ(lines[1], (Value{{"level", 2}, {"label", "Cost"}, {"values", {{"col1", 1.25e-05}}}}));
  EXPECT_EQ(lines[2]["label"], "NaN");
  EXPECT_EQ(lines[3], (Value{{"level", 3}, {"label", "Diluted (in dollars per share)"}, {"values", {{"col1", 6.08}}}}));
  EXPECT_EQ(lines[4]["level"], 4);
  // Infinity counts as a readable value, unlike NaN, and dividing it by 1e6 leaves it infinite.
  EXPECT_TRUE(std::isinf(lines[4]["values"]["col1"].get<double>()));

  // A missing level with a value fails the statement; "depth" wins over "level".
  Table bad = statementTable({"label", "level", "P"}, {{"Cost", 1, 1e6}, {"Revenue", kNaN, 1e6}});
  // The valid Cost row before it does not help: the exception leaves the extraction and no partial
  // list is returned.
  EXPECT_THROW(ledger::_extract_lines(bad, {"P"}), std::invalid_argument);
  Table facts = statementTable({"label", "depth", "level", "P"}, {{"Revenue", 1, 7, 1e6}});
  EXPECT_EQ(ledger::_extract_lines(facts, {"P"})[0]["level"], 1);
  // With neither a depth nor a level column, rows are skipped just as for a null level, so the
  // result is an empty array and not an exception.
  EXPECT_EQ(ledger::_extract_lines(statementTable({"label", "P"}, {{"Revenue", 1e6}}), {"P"}), Value::array());
}

// ---- the words ----------------------------------------------------------------

TEST(SecStatementWords, PeriodWordsOfBothCommands) {
  // Both commands read the same words but fall back differently, so each word carries two
  // expectations. An empty optional also means opposite things in the two columns.
  struct Case {
    const char* word;
    kpi::Count kpi;     // nullopt: the single-period path
    kpi::Count ledger;  // nullopt: every period
  };
  // After the p, anything that reads as a whole number is accepted, including a sign, leading
  // zeros or a space. Exactly "p0" is a special word like "all", whereas "p00" is parsed and gives
  // the count 0. Words that do not parse, such as "p4.5" or a bare "4", take the fallback: the
  // single-period path for kpi-summary, 8 periods for ledger-lines.
  const Case cases[] = {
      {"", std::nullopt, 8},         {"p4", 4, 4},          {"P4", 4, 4},          {"p04", 4, 4},
      {" p8 ", 8, 8},                {"p+1", 1, 1},         {"p1", 1, 1},          {"P1", 1, 1},
      {"p00", 0, 0},                 {"p-2", -2, -2},       {"p 4", 4, 4},         {"all", std::nullopt, std::nullopt},
      {"ALL", std::nullopt, std::nullopt}, {"p0", std::nullopt, std::nullopt}, {"P0", std::nullopt, std::nullopt},
      {"p", std::nullopt, 8},        {"px", std::nullopt, 8}, {"p4.5", std::nullopt, 8}, {"p1.5", std::nullopt, 8},
      {"4", std::nullopt, 8},        {"1", std::nullopt, 8},  {"q4", std::nullopt, 8},   {"last", std::nullopt, 8},
      {"p1_0", std::nullopt, 8},     {"p99999999999999999999", kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(kpi::_parse_periods(c.word), c.kpi);
    EXPECT_EQ(ledger::_parse_periods(c.word), c.ledger);
  }
  // The test is whether a count is present, not whether it is positive, so "p00" takes the
  // company-facts path.
  EXPECT_TRUE(kpi::_is_multi_period(0));
  EXPECT_FALSE(kpi::_is_multi_period(std::nullopt));
  // Here the count 1 itself selects the latest filing. In kpi-summary the same "p1" is a
  // multi-period request for one quarter.
  EXPECT_TRUE(ledger::_is_single_period(1));
  EXPECT_FALSE(ledger::_is_single_period(std::nullopt));
}

// ---- fetching -----------------------------------------------------------------

// A company with a 10-Q (and optionally a 10-K) whose XBRL data hold the
// three statements, and company facts over 16 quarters.
struct Statements {
  FakeClient client;
  // The fixture and the client share this one object, so a test can change data between runs and
  // the next run sees it. client must stay declared above it, since members are initialised in
  // declaration order and this initialiser writes into client.
  std::shared_ptr<CompanyData> data = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  std::vector<std::string> quarters;

  // The row must hold the four leading cells and then one cell for each period, in the same order
  // as the columns.
  static Table xbrlTable(const std::vector<std::string>& periods, const std::vector<Value>& row) {
    std::vector<std::string> cols = {"label", "concept", "level", "abstract"};
    cols.insert(cols.end(), periods.begin(), periods.end());
    std::vector<Value> cells = row;
    return statementTable(cols, {cells});
  }
  // Every filing gets the same two period columns and figures whatever its form and date, so a
  // 10-K dated 2023 still reports 2024-06-29. The returned pointer lets a test break or replace
  // single statements afterwards.
  std::shared_ptr<FilingData> addFiling(const char* form, const char* date) {
    auto f = data->add(Value{{"form", form}, {"filing_date", date}});
    f->xbrl = std::make_shared<XbrlData>();
    const std::vector<std::string> periods = {"2024-06-29 (Q3)", "2023-07-01 (Q3)"};
    f->xbrl->set("income_statement", xbrlTable(periods, {"Total net sales", "us-gaap_Revenues", 1, false, 85777e6, 81797e6}));
    f->xbrl->set("balance_sheet", xbrlTable(periods, {"Total assets", "us-gaap_Assets", 1, false, 331612e6, 352583e6}));
    // This label gives a ledger line but no KPI, so the cash-flow results of the two commands
    // differ on the same filing.
    f->xbrl->set("cash_flow_statement",
                 xbrlTable(periods, {"Repurchases of common stock", "x", 1, false, 69866e6, 56547e6}));
    return f;
  }
  Statements() {
    data->selectByForm = true;
    // Newest first: i = 0 gives FY2024-Q4, i = 4 gives FY2023-Q4 and i = 15 gives FY2021-Q1.
    // Keeping the first n columns therefore keeps the latest n quarters.
    for (int i = 0; i < 16; ++i) quarters.push_back("FY" + std::to_string(2024 - i / 4) + "-Q" + std::to_string(4 - i % 4));
    // Six descriptive columns come before the quarters, and the row built below must keep that
    // layout. Nesting is given as depth here, while the filing tables use level.
    std::vector<std::string> cols = {"label", "depth", "is_abstract", "is_total", "section", "confidence"};
    cols.insert(cols.end(), quarters.begin(), quarters.end());
    auto facts = [&](const char* label) {
      std::vector<Value> row = {label, 0, false, true, "x", 1.0};
      // Quarter i holds i + 1 million, so a scaled value names its column: FY2024-Q3 is i = 1 and
      // shows as 2.0.
      for (int i = 0; i < 16; ++i) row.push_back(1e6 * (i + 1));
      return statementTable(cols, {row});
    };
    data->facts = std::make_shared<FactsData>();
    data->facts->income = std::make_shared<StatementData>();
    data->facts->income->table = facts("Revenues");
    data->facts->balance = std::make_shared<StatementData>();
    data->facts->balance->table = facts("Total Assets");
  }
  std::unique_ptr<stravik::cmds::quotes::secfilings::Company> company() { return client.company("AAPL"); }
};

TEST(KpiFetch, SinglePeriodUsesTheFirstPeriodColumnOfTheLatestFiling) {
  Statements s;
  s.addFiling("10-Q", "2024-08-02");
  // The symbol is trimmed and upper-cased before the lookup, and an empty kind word means all
  // three statements.
  Value r = kpi::_run(s.client, kIdentity, " aapl ", "", "");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  EXPECT_EQ(r["symbol"], "AAPL");
  // The filing has two period columns but only the first is used. The shortened date appears only
  // under "period"; the values keep the full column label as their key.
  EXPECT_EQ(r["IS"], (Value{{"period", "2024-06-29"},
                            {"metrics", {{"Revenue", {{"values", {{"2024-06-29 (Q3)", 85777.0}}}, {"unit", "USD million"}}}}}}));
  EXPECT_EQ(r["BS"]["metrics"]["Total Assets"]["values"]["2024-06-29 (Q3)"], 331612.0);
  EXPECT_EQ(r["CF"]["metrics"], Value::object());  // "repurchases of" is not "repurchase of"
  // The company is asked for once and then reused for all three kinds, after the identity has been
  // set.
  EXPECT_EQ(s.client.calls, (std::vector<std::string>{std::string("identity ") + kIdentity, "ticker AAPL"}));

  // Period labels: the text before " (", or the whole label.
  auto f = s.data->filings[0];
  // "2024(Q3)" has no space before the bracket, so it is not cut. In the last label everything
  // from " (" onward goes, including the trailing text.
  for (const auto& [label, shown] : std::vector<std::pair<std::string, std::string>>{
           {"FY2024", "FY2024"}, {"2024(Q3)", "2024(Q3)"}, {"FY2024-Q3 (Q3) x", "FY2024-Q3"}}) {
    f->xbrl->set("income_statement", Statements::xbrlTable({label}, {"Total net sales", "x", 1, false, 1e6}));
    EXPECT_EQ(kpi::_run(s.client, kIdentity, "AAPL", "is", "")["IS"]["period"], shown);
  }
}

TEST(KpiFetch, CashFlowNeedsATenQAndEachKindFailsAlone) {
  Statements s;
  s.addFiling("10-K", "2023-11-03");
  // Only a 10-K is on file. The income statement and balance sheet accept it, but cash flow does
  // not fall back to it.
  Value r = kpi::_run(s.client, kIdentity, "AAPL", "", "");
  EXPECT_EQ(r["IS"]["period"], "2024-06-29");
  EXPECT_EQ(r["CF"], (Value{{"error", "No filing found for CF"}}));

  s.data->filings.clear();
  auto f = s.addFiling("10-Q", "2024-08-02");
  // One filing now shows three outcomes at once: a statement that is absent, one whose table has
  // no period columns, and one that works.
  f->xbrl->statements.erase("balance_sheet");
  f->xbrl->set("cash_flow_statement", statementTable({"label", "concept", "level"}, {{"x", "x", 0}}));
  r = kpi::_run(s.client, kIdentity, "AAPL", "", "");
  EXPECT_EQ(r["BS"], (Value{{"error", "BS not available in latest filing"}}));
  EXPECT_EQ(r["CF"], (Value{{"error", "No period columns found"}}));
  EXPECT_TRUE(r["IS"].contains("metrics"));
  // A statement that is present but holds an empty table gets its own message, distinct from the
  // erased one above.
  f->xbrl->set("balance_sheet", Table());
  EXPECT_EQ(kpi::_run(s.client, kIdentity, "AAPL", "BS", "")["BS"], (Value{{"error", "BS data empty"}}));

  Logs logs;
  // The listing error is hit and caught separately for each kind, hence three log lines from one
  // run.
  s.data->filingsError = "boom";
  r = kpi::_run(s.client, kIdentity, "AAPL", "", "");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));  // no "error" of its own
  EXPECT_EQ(r["BS"], (Value{{"error", "boom"}}));
  EXPECT_THAT(logs.errors(), ElementsAre("[kpi-summary] Error in single period IS: boom",
                                         "[kpi-summary] Error in single period BS: boom",
                                         "[kpi-summary] Error in single period CF: boom"));
}

TEST(KpiFetch, MultiPeriodCutsTheSixteenQuarters) {
  Statements s;
  s.addFiling("10-Q", "2024-08-02");
  struct Case {
    const char* word;
    std::size_t periods;
  };
  // The count acts as a slice over 16 columns: 20 is more than there are and keeps all, 0 means no
  // cut, and -3 drops the three oldest and leaves 13.
  for (const auto& c : {Case{"p4", 4}, Case{"p20", 16}, Case{"p00", 16}, Case{"p-3", 13}, Case{"p1", 1}}) {
    SCOPED_TRACE(c.word);
    Value r = kpi::_run(s.client, kIdentity, "AAPL", "IS", c.word);
    EXPECT_THAT(keysOf(r["IS"]), ElementsAre("periods", "metrics"));
    EXPECT_EQ(r["IS"]["periods"].size(), c.periods);
    EXPECT_EQ(r["IS"]["metrics"]["Revenue"]["values"].size(), c.periods);  // the used columns only
  }
  EXPECT_EQ(kpi::_run(s.client, kIdentity, "AAPL", "BS", "p4")["BS"]["metrics"]["Total Assets"]["values"]["FY2024-Q3"], 2.0);
  // Sixteen periods are requested even for "p4"; the cut to four happens on the returned table.
  EXPECT_EQ(s.data->facts->asked.back(), "balance 16 false");
  // The cash-flow statement has no company-facts form: the latest filing's.
  EXPECT_EQ(kpi::_run(s.client, kIdentity, "AAPL", "CF", "p8")["CF"]["period"], "2024-06-29");
  s.data->facts->income = nullptr;
  EXPECT_EQ(kpi::_run(s.client, kIdentity, "AAPL", "IS", "p4")["IS"], (Value{{"error", "IS not available"}}));
  s.data->facts = nullptr;
  // Company facts are checked before the cash-flow fallback, so without them this kind fails even
  // though the 10-Q is still on file.
  EXPECT_EQ(kpi::_run(s.client, kIdentity, "AAPL", "CF", "p8")["CF"], (Value{{"error", "No facts for CF"}}));
  Logs logs;
  // An exception while getting the facts becomes this kind's error entry and is logged as a
  // multi-period failure, whereas the missing-data cases above are plain results.
  s.data->factsError = "facts down";
  EXPECT_EQ(kpi::_run(s.client, kIdentity, "AAPL", "IS", "p4")["IS"], (Value{{"error", "facts down"}}));
  EXPECT_THAT(logs.errors(), ElementsAre("[kpi-summary] Error in multi period IS: facts down"));
}

TEST(KpiRun, WordsAreCheckedBeforeTheCompanyIsAskedFor) {
  Statements s;
  struct Case {
    const char* symbol;
    const char* kind;
    const char* periods;
    const char* error;
  };
  // The second word is always read as the kind, so "p4" there is an invalid kind and not a period
  // count. The message quotes the upper-cased word.
  const Case cases[] = {
      {"", "", "", "Symbol is required. Usage: kpi-summary <symbol> [kind]"},
      {"  ", "IS", "", "Symbol is required. Usage: kpi-summary <symbol> [kind]"},
      {"AAPL", "xx", "", "Invalid kind 'XX'. Use IS, BS, CF, or omit for all."},
      {"AAPL", "p4", "", "Invalid kind 'P4'. Use IS, BS, CF, or omit for all."},
      {"ZZZZ", "", "", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Cleared for each case so that calls[0] and the count belong to this run alone.
    s.client.calls.clear();
    EXPECT_EQ(kpi::_run(s.client, kIdentity, c.symbol, c.kind, c.periods), (Value{{"error", c.error}}));
    EXPECT_EQ(s.client.calls[0], std::string("identity ") + kIdentity);  // always first
    // Two calls, identity and ticker, happen only when the words pass the checks; a rejected word
    // stops the run before the lookup.
    EXPECT_EQ(s.client.calls.size(), std::string(c.symbol) == "ZZZZ" ? 2u : 1u);
  }
  s.addFiling("10-Q", "2024-08-02");
  EXPECT_THAT(keysOf(kpi::_run(s.client, kIdentity, "aapl", " cf ", "")), ElementsAre("symbol", "CF"));
  // The fetch function does not validate the kind itself. _run has to reject bad words first, or
  // the caller gets an exception instead of an error entry.
  EXPECT_THROW(kpi::_fetch_kpis(*s.company(), "XX", std::nullopt), std::out_of_range);
}

TEST(LedgerFetch, LatestFilingStatementsWithEveryPeriod) {
  Statements s;
  s.addFiling("10-Q", "2024-08-02");
  // Its missing XBRL data works as a tripwire: choosing this filing would turn the whole result
  // into "No XBRL data". It is added second, so filings[0] below is still the 10-Q.
  s.addFiling("10-K", "2023-11-03")->xbrl = nullptr;  // never chosen while a 10-Q exists
  Value r = ledger::_run(s.client, kIdentity, "aapl", "all", "p1");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  // Unlike kpi-summary, the period label is kept whole and both period columns appear in the
  // values, although "p1" asks for one.
  EXPECT_EQ(r["IS"], (Value{{"statement", "Income Statement"},
                            {"period", "2024-06-29 (Q3)"},
                            {"line_count", 1},
                            {"lines", {{{"level", 1},
                                        {"label", "Total net sales"},
                                        {"values", {{"2024-06-29 (Q3)", 85777.0}, {"2023-07-01 (Q3)", 81797.0}}}}}}}));
  EXPECT_EQ(r["CF"]["statement"], "Cash Flow Statement");

  auto f = s.data->filings[0];
  Logs logs;
  f->xbrl->statements["balance_sheet"]->error = "bad balance sheet";
  f->xbrl->set("cash_flow_statement", statementTable({"label", "concept", "level"}, {{"x", "x", 0}}));
  r = ledger::_run(s.client, kIdentity, "AAPL", "ALL", "P1");
  EXPECT_EQ(r["BS"], (Value{{"error", "bad balance sheet"}}));
  EXPECT_THAT(logs.errors(), ElementsAre("[ledger-lines] Error fetching BS: bad balance sheet"));
  // No period columns is not an error on this path: the entry has an empty period and no lines,
  // where kpi-summary reports "No period columns found".
  EXPECT_EQ(r["CF"], (Value{{"statement", "Cash Flow Statement"}, {"period", ""}, {"line_count", 0}, {"lines", Value::array()}}));
  EXPECT_EQ(r["IS"]["line_count"], 1);
  f->xbrl->statements.erase("balance_sheet");
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "bs", "p1")["BS"], (Value{{"error", "Balance Sheet not available"}}));
  f->xbrl->set("balance_sheet", std::nullopt);
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "bs", "p1")["BS"], (Value{{"error", "Balance Sheet data empty"}}));
  // A level that is no whole number fails that statement only.
  f->xbrl->set("income_statement", statementTable({"label", "level", "P"}, {{"Revenue", "one", 1e6}}));
  // The parse failure surfaces as the statement's own error text, so the wording of that exception
  // is part of the output.
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "IS", "p1")["IS"]["error"], "invalid literal for int() with base 10: 'one'");

  f->xbrl = nullptr;
  // A fault in the filing as a whole replaces the entire result, without a symbol key, whereas a
  // fault in one statement stays inside that statement's entry.
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "IS", "p1"), (Value{{"error", "No XBRL data"}}));
  s.data->filings.clear();
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "IS", "p1"), (Value{{"error", "No filing found"}}));
  s.data->filingsError = "listing failed";  // outside every capture: the run fails
  // kpi-summary turns the same listing failure into one error entry per kind; here the caller must
  // be ready for an exception.
  EXPECT_THROW(ledger::_run(s.client, kIdentity, "AAPL", "IS", "p1"), std::runtime_error);
}

TEST(LedgerFetch, CompanyFactsShowTheRequestedPeriodsAndNoteTheCashFlow) {
  Statements s;
  Value r = ledger::_run(s.client, kIdentity, "AAPL", "ALL", "");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  // The requested count limits only the "periods" list, 8 by default. The lines still carry values
  // for all 16 columns.
  EXPECT_EQ(r["IS"]["periods"].size(), 8u);
  EXPECT_EQ(r["IS"]["lines"][0]["values"].size(), 16u);  // every period column of the table
  EXPECT_EQ(r["IS"]["lines"][0]["values"]["FY2024-Q4"], 1.0);
  EXPECT_EQ(r["BS"]["lines"][0]["label"], "Total Assets");
  EXPECT_EQ(r["CF"], (Value{{"statement", "Cash Flow Statement"},
                            {"note", "Multi-period CF not available via Facts API; use single-period mode"}}));
  // One request each for income and balance and none for cash flow, whose entry is just the note.
  EXPECT_EQ(s.data->facts->asked, (std::vector<std::string>{"income 16 false", "balance 16 false"}));

  struct Case {
    const char* word;
    std::size_t shown;
  };
  // Clamping makes the huge counts harmless: the positive one exceeds 16 and keeps everything, the
  // negative one drops more columns than exist and leaves 0.
  for (const auto& c : {Case{"p4", 4}, Case{"p20", 16}, Case{"all", 16}, Case{"p00", 16}, Case{"p-3", 13},
                        Case{"p-99999999999999999999", 0}, Case{"p99999999999999999999", 16}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "IS", c.word)["IS"]["periods"].size(), c.shown);
  }
  s.data->facts->income->table = statementTable({"label", "depth"}, {{"Revenues", 0}});
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "IS", "p4")["IS"], (Value{{"error", "No period columns"}}));
  s.data->facts->income = nullptr;
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "IS", "p4")["IS"], (Value{{"error", "Income Statement not available"}}));
  s.data->facts = nullptr;
  // Missing facts end the whole run with a single error, while a missing statement above affects
  // only its own entry.
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "IS", "p4"), (Value{{"error", "No company facts available"}}));
}

TEST(LedgerRun, WordsAreCheckedBeforeTheCompanyIsAskedFor) {
  Statements s;
  struct Case {
    const char* symbol;
    const char* kind;
    const char* error;
  };
  // An omitted kind takes the default, but a blank " " does not: it is trimmed to nothing and then
  // rejected, which is why the message quotes an empty word.
  const Case cases[] = {
      {"", "", "Symbol is required. Usage: ledger-lines <symbol> [kind]"},
      {" \t", "", "Symbol is required. Usage: ledger-lines <symbol> [kind]"},
      {"AAPL", "xyz", "Invalid kind 'XYZ'. Use IS, BS, CF, or ALL."},
      {"AAPL", " ", "Invalid kind ''. Use IS, BS, CF, or ALL."},
      {"ZZZZ", "", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    s.client.calls.clear();
    EXPECT_EQ(ledger::_run(s.client, kIdentity, c.symbol, c.kind, ""), (Value{{"error", c.error}}));
    EXPECT_EQ(s.client.calls[0], std::string("identity ") + kIdentity);
    EXPECT_EQ(s.client.calls.size(), std::string(c.symbol) == "ZZZZ" ? 2u : 1u);
  }
  // No kind word is the income statement; a periods word 1 is no p1.
  EXPECT_THAT(keysOf(ledger::_run(s.client, kIdentity, "aapl", "", "")), ElementsAre("symbol", "IS"));
  // This fixture has no filings, so the latest-filing path would return an error. Getting 8
  // periods shows that "1" went to company facts with the default count.
  EXPECT_EQ(ledger::_run(s.client, kIdentity, "AAPL", "Bs", "1")["BS"]["periods"].size(), 8u);
}

}  // namespace
