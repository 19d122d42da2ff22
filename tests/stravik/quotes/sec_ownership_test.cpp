// The filing, form-four and investors logic on an in-memory double of the
// SEC EDGAR client: filings that fail, reports of another type, members that
// are missing, tables shaped to show one rule each.
#include "stravik/cmds/quotes/filing.h"
#include "stravik/cmds/quotes/form_four.h"
#include "stravik/cmds/quotes/investors.h"

#include "corvane/core/log.h"
#include "stravik/support_sec_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using corvane::Table;
using corvane::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sf = stravik::cmds::quotes::secfilings;
namespace sv = stravik::cmds::quotes::secvalues;
namespace filing = stravik::cmds::quotes::filing;
namespace form_four = stravik::cmds::quotes::form_four;
namespace investors = stravik::cmds::quotes::investors;
namespace edgar = stravik::edgar;
using namespace stravik::testing::secdouble;

// NaN is unequal even to itself, so results that should be NaN are checked with std::isnan and not
// with EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Stands for a cell that has no whole-number form; integer conversions must refuse it and not
// produce an arbitrary number.
const double kInf = std::numeric_limits<double>::infinity();

// Log lines written while it lives, as "LEVEL text".
struct LogCapture {
  corvane::logger::ScopedCapture capture;
  // Lines pile up for the life of the capture, so a check covers all calls made since: two failing
  // commands give two lines. Tests open a block per capture to keep the cases apart.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Levels other than warning and error become "OTHER" and are not dropped, so an unexpected
    // message still breaks an exact comparison.
    for (const auto& l : capture.sink().lines())
      out.push_back(std::string(l.level == corvane::logger::Level::warning ? "WARNING " : l.level == corvane::logger::Level::error ? "ERROR " : "OTHER ") + l.text);
    return out;
  }
};

// Gives the keys in the record's own order, so tests can hold the order of the output apart from
// its values.
std::vector<std::string> keysOf(const Value& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

// The double records the identity as a call of its own, "identity " plus this text, which lets
// tests check that it comes before any lookup.
const char* kIdentity = "Jane Doe jane@example.com";

// ---- filing -----------------------------------------------------------

Table filingsTable(std::size_t rows) {
  // Rows 0 and 1 carry the odd cells: row 0 has a null isXBRL and the float size 812.0, row 1 a
  // null size. There is no "reportDate" column at all. Accession numbers end in 100000 + i, so row
  // 29 ends in 100029 and rows can be told apart.
  std::vector<Value> records;
  for (std::size_t i = 0; i < rows; ++i)
    records.push_back(Value{{"form", "10-Q"},
                            {"filing_date", "2024-08-02"},
                            {"accession_number", "0000320193-24-" + std::to_string(100000 + i).substr(0, 6)},
                            {"isXBRL", i == 0 ? Value() : Value(true)},
                            {"isInlineXBRL", i % 2 == 0},
                            {"size", i == 0 ? Value(812.0) : i == 1 ? Value() : Value(static_cast<double>(1000 + i))},
                            {"primaryDocument", "doc.htm"}});
  return Table::fromRecords(records);
}

TEST(FilingListing, FirstThirtyRowsInOrderWithTolerantCells) {
  FakeClient client;
  // The test and the client share this company object, so changes made through the pointer later
  // are seen by the next command.
  auto aapl = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  aapl->members["tickers"] = {"AAPL", "APC"};
  // More rows than the listing shows, so the cut at 30 is visible.
  aapl->table = filingsTable(45);

  Value r = filing::_run(client, kIdentity, " aapl ", "", "");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "count", "filings"));
  EXPECT_EQ(r["symbol"], "AAPL");
  EXPECT_EQ(r["count"], 30);
  ASSERT_EQ(r["filings"].size(), 30u);
  const Value& first = r["filings"][0];
  EXPECT_THAT(keysOf(first), ElementsAre("form", "filing_date", "period_of_report", "accession_number", "is_xbrl",
                                         "is_inline_xbrl", "size", "primary_document"));
  EXPECT_EQ(first["size"], 812);
  // Checked apart from the value, because 812 and 812.0 compare equal as JSON numbers.
  EXPECT_TRUE(first["size"].is_number_integer());
  EXPECT_EQ(first["is_xbrl"], false);       // a null cell
  EXPECT_EQ(first["period_of_report"], "");  // no "reportDate" column
  EXPECT_EQ(r["filings"][1]["size"], 0);     // a null size
  EXPECT_EQ(r["filings"][1]["is_xbrl"], true);
  // The last row kept is the table's row 29: the cut takes the front of the table and leaves its
  // order alone.
  EXPECT_EQ(r["filings"][29]["accession_number"], filingsTable(45).cell(29, "accession_number"));

  // The listing asks for every form, never the full history.
  EXPECT_THAT(client.calls, ElementsAre(std::string("identity ") + kIdentity, "ticker AAPL"));
  ASSERT_EQ(aapl->queries.size(), 1u);
  EXPECT_EQ(aapl->queries[0].form, "");
  EXPECT_FALSE(aapl->queries[0].trigger_full_load);

  aapl->table = filingsTable(7);
  EXPECT_EQ(filing::_run(client, kIdentity, "AAPL", "", "")["count"], 7);
  // A table without rows or columns is a valid answer with a count of 0, not an error.
  aapl->table = Table();
  EXPECT_EQ(filing::_run(client, kIdentity, "AAPL", "", ""),
            (Value{{"symbol", "AAPL"}, {"count", 0}, {"filings", Value::array()}}));
}

TEST(FilingCommand, WordsChooseTheModeTheFormAndTheSymbol) {
  struct Case {
    const char* symbol;
    const char* type;
    const char* accession;
    const char* form;       // the listing's form query; nullptr: detail mode
    const char* asked;      // the detail's accession query
  };
  // Form words are trimmed and put in upper case, and "detail" is recognised in any case. Detail
  // mode without an accession still sends its query, with an empty accession.
  const Case cases[] = {
      {"aapl", "10-q", "", "10-Q", ""},
      {"AAPL", " s-1 ", "", "S-1", ""},
      {"AAPL", "10-K", "0000320193-24-000081", "10-K", ""},  // an accession in list mode is ignored
      {"AAPL", "DETAIL", " 0000320193-24-000081 ", nullptr, "0000320193-24-000081"},
      {"AAPL", "Detail", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + c.accession);
    // A fresh client for each case, so the single recorded query belongs to that case.
    FakeClient client;
    auto aapl = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
    aapl->add(Value{{"accession_number", "0000320193-24-000081"}, {"form", "10-Q"}});
    // The returned record is ignored: what matters is the query that the words lead to.
    filing::_run(client, kIdentity, c.symbol, c.type, c.accession);
    ASSERT_EQ(aapl->queries.size(), 1u);
    const auto& q = aapl->queries[0];
    EXPECT_FALSE(q.trigger_full_load);
    if (c.form) {
      EXPECT_EQ(q.form, c.form);
      EXPECT_EQ(q.accession_number, "");
    } else {
      EXPECT_EQ(q.form, "");
      // Detail mode narrows by the trimmed accession and leaves the form empty, the reverse of the
      // listing.
      EXPECT_EQ(q.accession_number, c.asked);
    }
  }

  // A company without tickers is reported under the symbol as typed, normalised.
  FakeClient client;
  auto msft = client.byTicker["MSFT"] = std::make_shared<CompanyData>();
  // With no ticker on record, the listing falls back to the typed symbol: "  msft " is shown as
  // "MSFT".
  msft->members["tickers"] = Value::array();
  msft->table = filingsTable(1);
  EXPECT_EQ(filing::_run(client, kIdentity, "  msft ", "", "")["symbol"], "MSFT");
}

TEST(FilingCommand, FailuresBecomeErrorRecordsWithTheirLogLine) {
  // One client serves all blocks and its call list keeps growing, so the block that expects
  // nothing but the identity call has to come first.
  FakeClient client;
  auto aapl = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  {
    LogCapture log;
    EXPECT_EQ(filing::_run(client, kIdentity, "   ", "10-K", ""),
              (Value{{"error", "Symbol is required. Usage: filing <symbol> [type]"}}));
    // The identity goes first, even when nothing is fetched after it.
    EXPECT_THAT(client.calls, ElementsAre(std::string("identity ") + kIdentity));
    EXPECT_TRUE(log.lines().empty());
  }
  {
    LogCapture log;
    // A failed lookup is both returned and logged, and both carry the symbol in upper case.
    EXPECT_EQ(filing::_run(client, kIdentity, "zzzz", "", ""),
              (Value{{"error", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"}}));
    EXPECT_THAT(log.lines(), ElementsAre("ERROR [filing] Failed to get company ZZZZ: Unknown ticker: ZZZZ"));
  }
  {
    LogCapture log;
    // From here the double fails when it is asked for filings, although the company itself is
    // found. Listing and detail both pass the text on as the error and log one line each, with the
    // symbol added in the log.
    aapl->filingsError = "HTTP 503 from /submissions/CIK0000320193.json";
    EXPECT_EQ(filing::_run(client, kIdentity, "AAPL", "", ""),
              (Value{{"error", "HTTP 503 from /submissions/CIK0000320193.json"}}));
    EXPECT_EQ(filing::_run(client, kIdentity, "AAPL", "detail", "0000320193-24-000081")["error"],
              "HTTP 503 from /submissions/CIK0000320193.json");
    EXPECT_THAT(log.lines(), ElementsAre("ERROR [filing] Error for AAPL: HTTP 503 from /submissions/CIK0000320193.json",
                                         "ERROR [filing] Error for AAPL: HTTP 503 from /submissions/CIK0000320193.json"));
    // If this stayed set, the size cases below would get an error record for the wrong reason.
    aapl->filingsError.clear();
  }
  {
    // A size that is no whole number fails the listing; an infinite one too.
    for (Value size : {Value("812 bytes"), Value(kInf)}) {
      LogCapture log;
      // One bad cell is enough: the whole listing becomes an error, and the row is not just left
      // out. A null size, by contrast, counts as 0.
      aapl->table = Table::fromRecords({Value{{"form", "4"}, {"size", size}}});
      Value r = filing::_run(client, kIdentity, "AAPL", "", "");
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(log.lines().size(), 1u);
    }
  }
}

TEST(FilingDetail, RecordKeysDefaultsAndExhibitsInOrder) {
  FakeClient client;
  auto aapl = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  // The first ticker in the list is the one shown as the symbol.
  aapl->members["tickers"] = {"AAPL", "APC"};
  // The filing date is a date value and the period is text; both must come out as plain text in
  // the same form.
  auto full = aapl->add(Value{{"form", "10-Q"},
                              {"filing_date", corvane::makeDate("2024-08-02")},
                              {"period_of_report", "2024-06-29"},
                              {"accession_number", "0000320193-24-000081"},
                              {"is_xbrl", true},
                              {"url", "https://www.sec.gov/x.htm"}});
  // The second exhibit has no description and must still show the key, with an empty text. The
  // order given here is the order expected in the record.
  full->exhibits = {Value{{"number", "31.1"}, {"description", "EX-31.1"}}, Value{{"number", "32.1"}},
                    Value{{"number", "99"}, {"description", "Press release"}}};
  // Holds nothing but the accession needed to find it, so every other filing member has to fall
  // back to a default.
  aapl->add(Value{{"accession_number", "0000320193-24-000079"}});  // no other member

  Value r = filing::_run(client, kIdentity, "aapl", "detail", "0000320193-24-000081");
  EXPECT_EQ(r, (Value{{"symbol", "AAPL"},
                      {"company", "Apple Inc."},
                      {"cik", 320193},
                      {"form", "10-Q"},
                      {"filing_date", "2024-08-02"},
                      {"period_of_report", "2024-06-29"},
                      {"accession_number", "0000320193-24-000081"},
                      {"is_xbrl", true},
                      {"url", "https://www.sec.gov/x.htm"},
                      {"exhibits",
                       {Value{{"number", "31.1"}, {"description", "EX-31.1"}}, Value{{"number", "32.1"}, {"description", ""}},
                        Value{{"number", "99"}, {"description", "Press release"}}}}}));
  // Compared separately, because the check on the whole record is about values and this one is
  // about the order of keys.
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "company", "cik", "form", "filing_date", "period_of_report",
                                     "accession_number", "is_xbrl", "url", "exhibits"));

  // Members a filing or company lacks take their defaults.
  aapl->members = Value{{"cik", 320193}, {"tickers", Value::array()}};
  Value bare = filing::_run(client, kIdentity, "AAPL", "detail", "0000320193-24-000079");
  // Unlike the listing, the detail record does not fall back to the typed symbol: a company
  // without tickers gives an empty one here.
  EXPECT_EQ(bare, (Value{{"symbol", ""},
                         {"company", ""},
                         {"cik", 320193},
                         {"form", ""},
                         {"filing_date", ""},
                         {"period_of_report", ""},
                         {"accession_number", "0000320193-24-000079"},
                         {"is_xbrl", false},
                         {"url", ""},
                         {"exhibits", Value::array()}}));

  // An accession the company does not have, whatever its shape, finds nothing.
  for (const char* acc : {"0000000000-00-000000", "../../x"})
    EXPECT_EQ(filing::_run(client, kIdentity, "AAPL", "detail", acc), (Value{{"error", std::string("Filing not found: ") + acc}}));
}

TEST(SecText, TheOneTextFormOfACell) {
  struct Case {
    Value in;
    const char* text;
  };
  // A null becomes an empty text while NaN becomes "nan", so the two stay distinct. Floats keep
  // their decimal point, 15.0 giving "15.0", and true is written with a capital letter.
  const Case cases[] = {
      {Value(), ""},           {Value("10-K"), "10-K"},         {Value(12345), "12345"}, {Value(-7), "-7"},
      {Value(true), "True"},   {Value(15.0), "15.0"},           {Value(kNaN), "nan"},    {Value(0.1), "0.1"},
      {corvane::makeDate("2024-03-05"), "2024-03-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(filing::_safe_str(c.in), c.text) << c.in.dump();
}

// ---- form-four --------------------------------------------------------

TEST(FormFourCount, CountWordsOfAnyLength) {
  struct Case {
    const char* word;
    std::int64_t count;
  };
  // A word made of digits alone is a count, cut to 200 at most; anything else, signs and inner
  // spaces included, gives the default of 20. So "-5" is 20 and not 0. Twenty nines do not fit
  // into 64 bits and still give 200, while a long run of zeros before 12 gives 12: the number
  // decides, not the length of the word.
  const Case cases[] = {{"", 20},   {"50", 50},  {"200", 200},  {"250", 200}, {"99999999999999999999", 200},
                        {"007", 7}, {"0", 0},    {"-5", 20},    {"1.5", 20},  {"ten", 20},
                        {"1 0", 20}, {"+5", 20}, {"000000000000000000000000000000000000012", 12}};
  for (const auto& c : cases) EXPECT_EQ(form_four::_parse_count(c.word), c.count) << c.word;
}

// A Form 4 table of `rows` transactions, numbered from `first` in "Shares".
Table form4Table(int rows, int first = 1) {
  // Shares run first, first + 1 and so on, so a trade in the output can be traced back to its
  // filing and row. The day cycles from 01 to 09, which keeps the date valid for any number of
  // rows.
  std::vector<Value> records;
  for (int i = 0; i < rows; ++i)
    records.push_back(Value{{"Date", "2024-08-0" + std::to_string(1 + i % 9)},
                            {"Transaction Type", "Sale"},
                            {"Code", "S"},
                            {"Shares", static_cast<double>(first + i)},
                            {"Price", 213.25},
                            {"Value", 213.25 * (first + i)},
                            {"Insider", "LEVY ANNA M"},
                            {"Position", "SVP"},
                            {"Remaining Shares", 62000.0}});
  return Table::fromRecords(records);
}

// Adds a filing at the end of the company's list, which is the order in which the walk meets it.
// std::nullopt means a report with no table, which is a different case from an empty table. The
// pointer is returned so that a test can read how often the report was obtained.
std::shared_ptr<FilingData> form4(CompanyData& c, std::optional<Table> table) {
  auto f = c.add(Value{{"form", "4"}});
  f->report = FilingData::Report::Form4;
  f->table = std::move(table);
  return f;
}

// Shares serve as the identity of a trade in these tests; a list of them shows which rows were
// kept and in what order.
std::vector<std::int64_t> sharesOf(const Value& r) {
  std::vector<std::int64_t> out;
  for (const auto& t : r["trades"]) out.push_back(t["shares"].get<std::int64_t>());
  return out;
}

TEST(FormFourWalk, StopsAtTheCountWithoutObtainingFurtherReports) {
  FakeClient client;
  auto aapl = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  // The default count of 20 is filled by 8 + 9 trades from the first two filings and 3 from the
  // third, shares 300 to 302. The fourth filing is not needed, so its report must not be obtained.
  auto a = form4(*aapl, form4Table(8, 100));
  auto b = form4(*aapl, form4Table(9, 200));
  auto c = form4(*aapl, form4Table(6, 300));
  auto d = form4(*aapl, form4Table(4, 400));

  Value r = form_four::_run(client, kIdentity, "aapl", "");
  EXPECT_EQ(r["symbol"], "AAPL");
  EXPECT_EQ(r["count"], 20);
  auto shares = sharesOf(r);
  ASSERT_EQ(shares.size(), 20u);
  EXPECT_EQ(shares[0], 100);
  EXPECT_EQ(shares[8], 200);
  EXPECT_EQ(shares[17], 300);
  EXPECT_EQ(shares[19], 302);
  // Obtaining a report can mean a download, so stopping early is checked on the number of calls
  // and not just on the output.
  EXPECT_EQ(d->objCalls, 0);
  ASSERT_EQ(aapl->queries.size(), 1u);
  EXPECT_EQ(aapl->queries[0].form, "4");
  EXPECT_FALSE(aapl->queries[0].trigger_full_load);

  // Fewer than asked: all of them, in filing and row order.
  EXPECT_EQ(form_four::_run(client, kIdentity, "AAPL", "200")["count"], 27);
  // A count of 0 obtains no report at all.
  a->objCalls = 0;
  EXPECT_EQ(form_four::_run(client, kIdentity, "AAPL", "0"),
            (Value{{"symbol", "AAPL"}, {"count", 0}, {"trades", Value::array()}}));
  EXPECT_EQ(a->objCalls, 0);
}

TEST(FormFourWalk, SkippedFilingsCostNothingAndFailingOnesAreBounded) {
  FakeClient client;
  auto aapl = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  // The first four filings yield nothing but do not count as errors. If they did, the failures
  // that follow would pass the limit of five and the walk would end before the last filing.
  aapl->add();                                              // no report
  aapl->add()->report = FilingData::Report::Other;          // a report of another type
  form4(*aapl, std::nullopt);                               // no table
  form4(*aapl, Table());                                    // an empty table
  Table badDate = form4Table(4, 10);
  // Index 2 is the third row. Shares 10 and 11 come before it and are kept; the fourth row, 13, is
  // lost with the rest of that filing.
  badDate.set(2, "Date", "not a date");
  form4(*aapl, badDate);                                    // fails at its third row: 1 error
  for (int i = 0; i < 4; ++i) aapl->add()->objError = "SEC EDGAR document is not XML";  // errors 2-5
  form4(*aapl, form4Table(1, 50));
  {
    LogCapture log;
    // Five errors are still tolerated, and without a log line, so the good filing behind them is
    // reached.
    Value r = form_four::_run(client, kIdentity, "AAPL", "");
    EXPECT_THAT(sharesOf(r), ElementsAre(10, 11, 50));
    EXPECT_TRUE(log.lines().empty());
  }
  // A sixth failing filing ends the walk with one warning, and keeps what came before.
  aapl->add()->objError = "HTTP 404 from /Archives/x";
  auto after = form4(*aapl, form4Table(1, 60));
  {
    LogCapture log;
    Value r = form_four::_run(client, kIdentity, "AAPL", "");
    EXPECT_THAT(sharesOf(r), ElementsAre(10, 11, 50));
    EXPECT_THAT(log.lines(), ElementsAre("WARNING [form-four] Too many parse errors, stopping"));
    // The walk ends at the sixth failure and does not go on to this filing, although it could be
    // read.
    EXPECT_EQ(after->objCalls, 0);
  }
}

TEST(FormFourTrade, CellConversionsAndKeyOrder) {
  // The first row mixes cell types for one conversion each, the second holds nulls and text that
  // is no number, and the third has a padded date and a fraction.
  Table t = Table::fromRecords({
      Value{{"Date", corvane::makeDateTime("2024-03-05T14:30:00-05:00")},
            {"Transaction Type", "Purchase"},
            {"Code", "P"},
            {"Shares", 15.0},
            {"Price", kNaN},
            {"Value", 10},
            {"Insider", kNaN},
            {"Position", Value()},
            {"Remaining Shares", "4251"}},
      Value{{"Date", Value()}, {"Shares", kNaN}, {"Price", 1.5}, {"Insider", kNaN}, {"Remaining Shares", "4,251"}},
      Value{{"Date", " 2024-03-06 "}, {"Shares", -3.7}, {"Insider", kNaN}},
  });
  // A column of NaN alone reads as nulls; a float column keeps them.
  t.drop({"Insider"});
  // Built as a column of doubles so that the cells really hold NaN when the trade is formed.
  t.addColumn("Insider", corvane::Column::doubles({kNaN, kNaN, kNaN}));
  Value first = form_four::_trade(t, 0);
  EXPECT_THAT(keysOf(first), ElementsAre("transaction_type", "code", "shares", "price", "value", "date", "insider",
                                         "position", "remaining_shares"));
  EXPECT_EQ(first["date"], "2024-03-05");
  // Counts become whole numbers while price and value stay floats, whatever type the cell had:
  // 15.0 turns into 15, and 10 into 10.0.
  EXPECT_EQ(first["shares"], 15);
  EXPECT_TRUE(first["shares"].is_number_integer());
  EXPECT_TRUE(std::isnan(first["price"].get<double>()));
  EXPECT_EQ(first["value"], 10.0);
  EXPECT_TRUE(first["value"].is_number_float());
  // A text member made from NaN reads "nan", while the null position below gives an empty text.
  EXPECT_EQ(first["insider"], "nan");
  EXPECT_EQ(first["position"], "");
  // A text cell counts if it is a plain whole number. "4251" is read, but "4,251" in the next row
  // is not and gives 0.
  EXPECT_EQ(first["remaining_shares"], 4251);

  Value second = form_four::_trade(t, 1);
  EXPECT_EQ(second["date"], "");
  // NaN becomes 0 for a share count, although the price above keeps it.
  EXPECT_EQ(second["shares"], 0);
  EXPECT_EQ(second["transaction_type"], "");
  EXPECT_EQ(second["remaining_shares"], 0);
  EXPECT_EQ(form_four::_trade(t, 2)["date"], "2024-03-06");
  // The fraction is cut off towards zero: -3.7 gives -3, not -4.
  EXPECT_EQ(form_four::_trade(t, 2)["shares"], -3);

  // No "Price" column at all: 0.0.
  Value noPrice = form_four::_trade(Table::fromRecords({Value{{"Shares", 1.0}}}), 0);
  // A missing column is not the same as NaN: it gives a plain 0.0, and still as a float.
  EXPECT_EQ(noPrice["price"], 0.0);
  EXPECT_TRUE(noPrice["price"].is_number_float());

  // An infinite share count fails its filing instead of converting.
  EXPECT_THROW(form_four::_trade(Table::fromRecords({Value{{"Shares", kInf}}}), 0), std::overflow_error);
  EXPECT_THROW(form_four::_trade(Table::fromRecords({Value{{"Remaining Shares", -kInf}}}), 0), std::overflow_error);
  // A number in the date column is refused and not read as a date, even if its digits look like
  // one.
  EXPECT_THROW(form_four::_trade(Table::fromRecords({Value{{"Date", 20240305}}}), 0), std::exception);

  FakeClient client;
  auto aapl = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  Table inf = form4Table(3, 1);
  // The failure is in the middle row: share 1 before it is kept, share 3 after it is dropped, and
  // the walk goes on to the next filing with share 9.
  inf.set(1, "Shares", kInf);
  form4(*aapl, inf);
  form4(*aapl, form4Table(1, 9));
  EXPECT_THAT(sharesOf(form_four::_run(client, kIdentity, "AAPL", "")), ElementsAre(1, 9));
}

TEST(FormFourCommand, UsageLookupAndListingFailures) {
  FakeClient client;
  auto aapl = client.byTicker["AAPL"] = std::make_shared<CompanyData>();
  // One capture spans the whole test: form-four returns these failures without logging them,
  // unlike filing.
  LogCapture log;
  EXPECT_EQ(form_four::_run(client, kIdentity, " ", "5"),
            (Value{{"error", "Symbol is required. Usage: form-four <symbol> [count]"}}));
  // Has to follow the first command directly, since each later one adds to the recorded calls.
  EXPECT_THAT(client.calls, ElementsAre(std::string("identity ") + kIdentity));
  EXPECT_EQ(form_four::_run(client, kIdentity, "zzzz", ""),
            (Value{{"error", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"}}));
  // A company that has no Form 4 filings gives an empty list, not an error.
  EXPECT_EQ(form_four::_run(client, kIdentity, "AAPL", ""),
            (Value{{"symbol", "AAPL"}, {"count", 0}, {"trades", Value::array()}}));
  aapl->filingsError = "SEC EDGAR request failed: timed out";
  // A failure to list the filings gets a prefix of its own, which sets it apart from a company
  // that was not found.
  EXPECT_EQ(form_four::_run(client, kIdentity, "AAPL", ""),
            (Value{{"error", "Failed to get Form 4 filings: SEC EDGAR request failed: timed out"}}));
  EXPECT_TRUE(log.lines().empty());
}

// ---- investors --------------------------------------------------------

Table holdingsTable(int rows) {
  std::vector<Value> records;
  // Values and shares fall from row to row: with 40 rows the value goes from 4000 down to 100. The
  // first row alone is a put. CUSIPs keep nine characters for up to 90 rows, since 10 + i then has
  // two digits.
  for (int i = 0; i < rows; ++i)
    records.push_back(Value{{"Issuer", "ISSUER " + std::to_string(i)},
                            {"Ticker", ""},
                            {"Cusip", "0378331" + std::to_string(10 + i)},
                            {"Value", 100 * (rows - i)},
                            {"SharesPrnAmount", 10.0 * (rows - i)},
                            {"PutCall", i == 0 ? "Put" : ""}});
  return Table::fromRecords(records);
}

// One company that can be found by ticker and by number, with two 13F filings. The newer one has
// 40 holdings; tests change it through latest before they call run(). The manager name and holding
// count that tests expect from the report itself come from the defaults of HoldingsData.
struct Berkshire {
  FakeClient client;
  std::shared_ptr<CompanyData> company = std::make_shared<CompanyData>();
  std::shared_ptr<FilingData> latest;
  Berkshire() {
    company->members = Value{{"cik", 1067983}, {"name", "BERKSHIRE HATHAWAY INC"}, {"tickers", {"BRK-B", "BRK-A"}}};
    client.byTicker["BRK-B"] = company;
    client.byCik[1067983] = company;
    latest = company->add(Value{{"form", "13F-HR"}});
    latest->holdings = std::make_shared<HoldingsData>();
    latest->holdings->table = holdingsTable(40);
    // An older filing whose holdings fail to load: a view that went past the newest filing would
    // show this text as its error.
    company->add(Value{{"form", "13F-HR"}})->holdingsError = "never read";
  }
  // The empty defaults stand for words that were not typed.
  Value run(const std::string& who, const std::string& action = "", const std::string& limit = "") {
    return investors::_run(client, kIdentity, who, action, limit);
  }
};

TEST(InvestorsResolve, DigitsAreACikWithoutLookupAndTickersAskTheClient) {
  Berkshire b;
  struct Case {
    const char* raw;
    std::optional<std::string> cik;
    Value name;
  };
  // Leading zeros are dropped, but a word of zeros alone is kept as typed. Digits come back with a
  // null name, which tells the caller that no lookup took place; a word that cannot be resolved
  // gives neither CIK nor name.
  const Case cases[] = {
      {"0001067983", "1067983", nullptr},
      {" 1067983 ", "1067983", nullptr},
      {"0000", "0000", nullptr},
      {"brk-b", "1067983", "BERKSHIRE HATHAWAY INC"},
      {"zzzz", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto [cik, name] = investors::_resolve_cik(b.client, c.raw);
    EXPECT_EQ(cik, c.cik) << c.raw;
    EXPECT_EQ(name, c.name) << c.raw;
  }
  // Words of digits and the empty word cause no call at all. The identity is absent because the
  // resolver is called directly here, not through the command.
  EXPECT_THAT(b.client.calls, ElementsAre("ticker BRK-B", "ticker ZZZZ"));
  // A company without a name resolves with the empty name.
  b.company->members.erase("name");
  // The empty text, not null: a lookup did take place and found no name.
  EXPECT_EQ(investors::_resolve_cik(b.client, "BRK-B").second, "");
}

TEST(InvestorsCommand, TheActionChoosesTheViewAndTheCount) {
  struct Case {
    const char* action;
    const char* limit;
    std::size_t count;
  };
  // The count applies to "top" alone. There 0 means all 40, a number above 40 or too long for 64
  // bits also gives all 40, and a word that is not made of digits gives the default of 20.
  // "topmost" and "5" are not the action, so they show the full view.
  const Case cases[] = {
      {"top", "5", 5},   {" TOP ", "0", 40},  {"top", "-1", 20}, {"top", "", 20},
      {"top", "x", 20},  {"top", "100", 40},  {"", "5", 40},     {"5", "", 40},
      {"topmost", "5", 40}, {"top", "123456789012345678901234567890", 40},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no case sees the state of another.
    Berkshire b;
    Value r = b.run("0001067983", c.action, c.limit);
    EXPECT_EQ(r["count"], c.count) << c.action << " " << c.limit << " " << r.dump();
    EXPECT_EQ(r["holdings"].size(), c.count);
    EXPECT_EQ(r["total_holdings"], 3);  // the report's own count, whatever was cut
  }
  Berkshire b;
  Value r = b.run("brk-b", "top", "2");
  EXPECT_THAT(keysOf(r), ElementsAre("manager", "cik", "report_period", "total_holdings", "total_value", "count", "holdings"));
  EXPECT_EQ(r["manager"], "BERKSHIRE HATHAWAY INC");
  EXPECT_EQ(r["cik"], "1067983");
  EXPECT_EQ(r["holdings"][0]["issuer"], "ISSUER 0");
  EXPECT_EQ(r["holdings"][1]["issuer"], "ISSUER 1");
  // By ticker the client is asked twice: once by ticker, once by number.
  EXPECT_THAT(b.client.calls, ElementsAre(std::string("identity ") + kIdentity, "ticker BRK-B", "cik 1067983"));
  // The filings are queried once even though the company is looked up twice.
  ASSERT_EQ(b.company->queries.size(), 1u);
  EXPECT_EQ(b.company->queries[0].form, "13F-HR");
  EXPECT_FALSE(b.company->queries[0].trigger_full_load);

  // "changes" ignores a count word.
  b.latest->holdings->comparison = Table::fromRecords({Value{{"Status", "INCREASED"}}});
  EXPECT_TRUE(b.run("1067983", "Changes", "5").contains("increased"));
}

TEST(InvestorsCommand, EachFailureItsMessage) {
  {
    Berkshire b;
    LogCapture log;
    EXPECT_EQ(b.run("  "), (Value{{"error", "CIK or ticker is required. Usage: investors <cik_or_ticker>"}}));
    EXPECT_THAT(b.client.calls, ElementsAre(std::string("identity ") + kIdentity));
    // The error repeats the word as typed, in mixed case, although the lookup itself uses upper
    // case.
    EXPECT_EQ(b.run("zzZZ"), (Value{{"error", "Could not resolve CIK from: zzZZ"}}));
    EXPECT_EQ(b.run("0000"), (Value{{"error", "Failed to get company for CIK 0000: Unknown CIK: 0"}}));
    EXPECT_EQ(b.client.calls.back(), "cik 0");
    // A number that does not fit into 64 bits must not wrap round to some other company's CIK; it
    // is reported as unknown, with its leading zeros removed.
    EXPECT_EQ(b.run("000099999999999999999999999"),
              (Value{{"error", "Failed to get company for CIK 99999999999999999999999: Unknown CIK: 99999999999999999999999"}}));
    EXPECT_TRUE(log.lines().empty());
  }
  {
    Berkshire b;
    // The company is still found, so the message is about missing filings and not about the
    // lookup.
    b.company->filings.clear();
    EXPECT_EQ(b.run("0001067983"), (Value{{"error", "No 13F filings found for CIK 1067983"}}));
  }
  {
    Berkshire b;
    // The returned message and the log line differ: the log also names the CIK.
    b.latest->holdingsError = "HTTP 404 from /Archives/edgar/data/1067983/000095012324011775/index.json";
    LogCapture log;
    EXPECT_EQ(b.run("1067983"),
              (Value{{"error", "Failed to load 13F data: HTTP 404 from /Archives/edgar/data/1067983/000095012324011775/index.json"}}));
    EXPECT_THAT(log.lines(), ElementsAre("ERROR [investors] Failed to load 13F for CIK 1067983: HTTP 404 from "
                                         "/Archives/edgar/data/1067983/000095012324011775/index.json"));
  }
  {
    // An infinite value cannot be a whole number: the view fails, logged.
    Berkshire b;
    // The holdings load well and the conversion fails later, so the error carries no loading
    // prefix and the log speaks of formatting.
    b.latest->holdings->table = Table::fromRecords({Value{{"Issuer", "X"}, {"Value", kInf}}});
    LogCapture log;
    EXPECT_EQ(b.run("1067983"), (Value{{"error", "cannot convert float infinity to integer"}}));
    EXPECT_THAT(log.lines(), ElementsAre("ERROR [investors] Error formatting data: cannot convert float infinity to integer"));
  }
  {
    Berkshire b;
    // A report with an empty table is an error for this command, whereas the listing commands
    // answer an empty table with a count of 0.
    b.latest->holdings->table = Table();
    EXPECT_EQ(b.run("1067983", "top", "5"), (Value{{"error", "No holdings data in 13F filing"}}));
  }
}

TEST(InvestorsViews, PortfolioPercentagesAndFallbacks) {
  struct Case {
    Value value;
    Value total;
    Value pct;
  };
  // Percentages are rounded to two places with ties going to the even digit: 1 / 800 is 0.125
  // percent and gives 0.12, not 0.13. A total that is null or 0 gives 0, which avoids a division
  // by zero.
  const Case cases[] = {
      {1234, 10000, 12.34}, {1, 3, 33.33}, {1, 800, 0.12}, {5, Value(), 0}, {5, 0, 0},
  };
  for (const auto& c : cases) {
    Berkshire b;
    auto& h = *b.latest->holdings;
    h.table = Table::fromRecords({Value{{"Issuer", "A"}, {"Value", c.value}, {"SharesPrnAmount", "12"}}});
    h.record["total_value"] = c.total;
    Value r = b.run("1067983");
    EXPECT_EQ(r["holdings"][0]["pct_portfolio"], c.pct) << c.value << "/" << c.total.dump();
    // A null total is shown as 0 and not passed on as null.
    EXPECT_EQ(r["total_value"], c.total.is_null() ? Value(0) : c.total);
    // Shares come out as a float even from a text cell: "12" gives 12.0.
    EXPECT_EQ(r["holdings"][0]["shares"], 12.0);
    EXPECT_EQ(r["holdings"][0]["put_call"], "");  // no "PutCall" column
  }

  // The manager: the typed company's name, else the report's, else "".
  Berkshire b;
  auto& h = *b.latest->holdings;
  EXPECT_EQ(b.run("brk-b")["manager"], "BERKSHIRE HATHAWAY INC");
  // A CIK was typed, so no lookup by ticker gave a name and the report's own is used.
  EXPECT_EQ(b.run("1067983")["manager"], "Filed Name LLC");
  // Both sources of a name are now empty, and the period is null; each must come out as an empty
  // text.
  h.record["management_company_name"] = "";
  h.record["report_period"] = nullptr;
  Value r = b.run("1067983");
  EXPECT_EQ(r["manager"], "");
  EXPECT_EQ(r["report_period"], "");
}

TEST(InvestorsViews, ChangesGroupedInFirstOccurrenceOrder) {
  Berkshire b;
  auto& h = *b.latest->holdings;
  // No comparison at all and an empty comparison are two separate failures, each with its own
  // message.
  EXPECT_EQ(b.run("1067983", "changes"), (Value{{"error", "Previous quarter holdings unavailable for comparison"}}));
  h.comparison = Table();
  EXPECT_EQ(b.run("1067983", "changes"), (Value{{"error", "No comparison data available"}}));

  // The rows leave out many cells on purpose, and the two DECREASED rows stand apart with another
  // status between them.
  h.comparison = Table::fromRecords({
      Value{{"Issuer", "APPLE INC"}, {"Value", 699.0}, {"Shares", 300}, {"PrevValue", "842"}, {"ShareChangePct", -25.004},
            {"ValueChangePct", kNaN}, {"Status", "DECREASED"}},
      Value{{"Issuer", "AMERICAN EXPRESS"}, {"ValueChangePct", 17.094}, {"Status", "INCREASED"}},
      Value{{"Issuer", "BANK AMER"}, {"Status", "DECREASED"}},
  });
  Value r = b.run("1067983", "changes");
  // "reduced" stands first because the first row belongs to it, and the third row joins that group
  // without opening a new one. No previous quarter is set yet, so there is no previous_period key.
  EXPECT_THAT(keysOf(r), ElementsAre("manager", "cik", "report_period", "reduced", "increased"));
  EXPECT_EQ(r["reduced"]["count"], 2);
  EXPECT_EQ(r["increased"]["count"], 1);
  EXPECT_EQ(r["reduced"]["items"][1]["issuer"], "BANK AMER");
  const Value& apple = r["reduced"]["items"][0];
  EXPECT_THAT(keysOf(apple), ElementsAre("issuer", "ticker", "cusip", "value", "shares", "prev_value", "prev_shares",
                                         "share_change", "share_change_pct", "value_change", "value_change_pct"));
  // Values are whole numbers and shares are floats, and text cells are read as well: the previous
  // value "842" becomes 842.
  EXPECT_EQ(apple["value"], 699);
  EXPECT_EQ(apple["shares"], 300.0);
  EXPECT_EQ(apple["prev_value"], 842);
  // Percent changes are rounded to two places, so -25.004 gives -25.0; NaN passes through the
  // rounding unchanged.
  EXPECT_EQ(apple["share_change_pct"], -25.0);
  EXPECT_TRUE(std::isnan(apple["value_change_pct"].get<double>()));
  EXPECT_EQ(apple["ticker"], "");  // no "Ticker" column

  // Status words in any case; a position opened this quarter counts as
  // increased, one given up as reduced; any other word, an empty one or
  // none: unchanged.
  h.comparison = Table::fromRecords({Value{{"Status", "increased"}}, Value{{"Status", "NEW"}}, Value{{"Status", ""}},
                                     Value{{"Status", "Closed"}}, Value{{"Status", "SOLD"}}});
  h.previous = Value{{"period", "2024-06-30"}};
  r = b.run("1067983", "changes");
  EXPECT_THAT(keysOf(r),
              ElementsAre("manager", "cik", "report_period", "increased", "unchanged", "reduced", "previous_period"));
  // Of the five rows, "increased" and "NEW" go up and "Closed" goes down. "SOLD" is not a known
  // word, so it lands in unchanged together with the empty status.
  EXPECT_EQ(r["increased"]["count"], 2);
  EXPECT_EQ(r["reduced"]["count"], 1);
  EXPECT_EQ(r["unchanged"]["count"], 2);
  EXPECT_EQ(r["previous_period"], "2024-06-30");
  h.comparison = Table::fromRecords({Value{{"Issuer", "NO STATUS COLUMN"}}});
  // The previous quarter exists but names no period: the key is then present with an empty text,
  // not left out.
  h.previous = Value{{"filed", "2024-08-14"}};
  r = b.run("1067983", "changes");
  EXPECT_EQ(r["unchanged"]["count"], 1);
  EXPECT_EQ(r["previous_period"], "");
}

TEST(SecConversions, TolerantIntegerAndFloatCells) {
  struct Case {
    Value in;
    std::int64_t i;
    double f;
  };
  // The integer reading takes text only if it is a whole number, so "7.9" and " 1e3 " give 0 there
  // but 7.9 and 1000.0 as floats. Real floats are cut towards zero, and NaN gives 0. The text
  // "INF" is simply no integer and gives 0, while an infinite float cell fails, as checked below
  // the loop.
  const Case cases[] = {
      {Value(), 0, 0.0},          {Value(7.9), 7, 7.9},          {Value("7.9"), 0, 7.9},
      {Value(" 1e3 "), 0, 1000.0}, {Value(" -12 "), -12, -12.0},  {Value("1,000"), 0, 0.0},
      {Value(true), 1, 1.0},      {Value(-3.7), -3, -3.7},       {Value(kNaN), 0, kNaN},
      {corvane::makeDate("2024-03-05"), 0, 0.0},                 {Value("INF"), 0, kInf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(investors::_safe_int(c.in), c.i) << c.in.dump();
    double f = investors::_safe_float(c.in);
    // NaN needs its own branch, since comparing it with EXPECT_EQ would fail even for the right
    // result.
    if (std::isnan(c.f))
      EXPECT_TRUE(std::isnan(f)) << c.in.dump();
    else
      EXPECT_EQ(f, c.f) << c.in.dump();
  }
  // Floats that have no 64-bit whole number fail instead of converting.
  for (double d : {kInf, -kInf, 1e19, -1e30}) EXPECT_THROW(investors::_safe_int(Value(d)), std::overflow_error) << d;
  // The lowest 64-bit number can be held exactly as a double, so this edge of the range must
  // convert and not fail.
  EXPECT_EQ(investors::_safe_int(Value(-9223372036854775808.0)), std::numeric_limits<std::int64_t>::min());
  // A limit that is too long is held at the largest 64-bit number and does not fall back to the
  // default; a sign, as in "+3", does give the default of 20.
  EXPECT_EQ(investors::_parse_limit("123456789012345678901234567890"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(investors::_parse_limit("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(investors::_parse_limit("0"), 0);
  EXPECT_EQ(investors::_parse_limit("+3"), 20);
}

}  // namespace
