#pragma once
// An in-memory double of the SEC commands' client interface
// (stravik/cmds/quotes/secfilings.h): companies by ticker or CIK, their
// filings newest first, reports, XBRL statements and company facts, each
// able to be missing or to fail with a given message. Every call the
// commands make is recorded, so tests can tell what was asked and how often.
#include "stravik/cmds/quotes/secfilings.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stravik::testing::secdouble {

using corvane::Table;
using corvane::Value;
namespace sf = stravik::cmds::quotes::secfilings;

struct HoldingsData : sf::HoldingsReport {
  Table table;
  Value record = Value{{"total_value", 10000},
                       {"total_holdings", 3},
                       {"management_company_name", "Filed Name LLC"},
                       {"report_period", "2024-09-30"}};
  std::optional<Table> comparison;
  Value previous;

  Table holdings() const override { return table; }
  Value members() const override { return record; }
  std::optional<Table> compare_holdings() const override { return comparison; }
  Value previous_holding_report() const override { return previous; }
};

// A statement: its table (nullopt: to_dataframe gives none), or a failure.
struct StatementData {
  std::optional<Table> table;
  std::string error;  // to_dataframe throws this when set, after `okCalls` calls
  int okCalls = 0;
  int calls = 0;  // to_dataframe calls
};

// A filing's XBRL data: a statement per method name; a name without an
// entry gives no statement.
struct XbrlData {
  std::map<std::string, std::shared_ptr<StatementData>> statements;
  std::string error;  // statement() throws this when set
  std::vector<std::string> asked;  // "method view" per call

  // Sets the statement of `method` to `table` and returns it.
  std::shared_ptr<StatementData> set(const std::string& method, std::optional<Table> table);
};

struct FilingData {
  Value members = Value::object();
  Value exhibits;
  enum class Report { None, Form4, Other } report = Report::None;
  std::optional<Table> table;  // what the report's to_dataframe gives
  std::string objError;        // obj() throws this when set
  std::shared_ptr<HoldingsData> holdings;
  std::string holdingsError;
  int objCalls = 0;
  std::shared_ptr<XbrlData> xbrl;  // nullptr: the filing has no XBRL data
  std::string xbrlError;           // xbrl() throws this when set
  int xbrlCalls = 0;
};

// The company facts: "income" and "balance" statements (nullptr: none).
struct FactsData {
  std::shared_ptr<StatementData> income;
  std::shared_ptr<StatementData> balance;
  std::vector<std::string> asked;  // "income 16 false" per call
};

struct CompanyData {
  Value members = Value{{"cik", 320193}, {"name", "Apple Inc."}, {"tickers", {"AAPL"}}};
  std::vector<std::shared_ptr<FilingData>> filings;
  Table table;  // the selection's table, whatever the query
  std::string filingsError;
  std::vector<edgar::FilingQuery> queries;
  // get_filings also selects by the query's form (with `amendments` also
  // form + "/A"), as the client does; off, every filing is listed.
  bool selectByForm = false;
  std::shared_ptr<FactsData> facts;  // nullptr: no company facts
  std::string factsError;            // get_facts throws this when set

  std::shared_ptr<FilingData> add(Value members = Value::object());
};

class FakeReport : public sf::Report {
 public:
  FakeReport(bool form4, std::optional<Table> table) : form4_(form4), table_(std::move(table)) {}
  bool isForm4() const override { return form4_; }
  std::optional<Table> to_dataframe() const override { return table_; }

 private:
  bool form4_;
  std::optional<Table> table_;
};

class FakeFiling : public sf::Filing {
 public:
  explicit FakeFiling(std::shared_ptr<FilingData> d) : d_(std::move(d)) {}
  Value members() const override { return d_->members; }
  Value exhibits() const override { return d_->exhibits; }
  std::unique_ptr<sf::Report> obj() const override;
  std::unique_ptr<sf::HoldingsReport> thirteenF() const override;
  std::unique_ptr<sf::Xbrl> xbrl() const override;

 private:
  std::shared_ptr<FilingData> d_;
};

class FakeFilings : public sf::Filings {
 public:
  FakeFilings(std::vector<std::shared_ptr<FilingData>> items, Table table)
      : items_(std::move(items)), table_(std::move(table)) {}
  bool empty() const override { return items_.empty(); }
  std::size_t size() const override { return items_.size(); }
  std::unique_ptr<sf::Filing> at(std::size_t i) const override { return std::make_unique<FakeFiling>(items_.at(i)); }
  Table to_dataframe() const override { return table_; }

 private:
  std::vector<std::shared_ptr<FilingData>> items_;
  Table table_;
};

class FakeCompany : public sf::Company {
 public:
  explicit FakeCompany(std::shared_ptr<CompanyData> d) : d_(std::move(d)) {}
  Value members() const override { return d_->members; }
  std::unique_ptr<sf::Filings> get_filings(const edgar::FilingQuery& q) const override;
  std::unique_ptr<sf::Facts> get_facts() const override;

 private:
  std::shared_ptr<CompanyData> d_;
};

struct FakeClient : sf::Client {
  std::map<std::string, std::shared_ptr<CompanyData>> byTicker;
  std::map<std::int64_t, std::shared_ptr<CompanyData>> byCik;
  std::vector<std::string> calls;  // "identity <text>", "ticker <t>", "cik <n>"

  void set_identity(const std::string& identity) override { calls.push_back("identity " + identity); }
  std::unique_ptr<sf::Company> company(const std::string& ticker) override;
  std::unique_ptr<sf::Company> company(std::int64_t cik) override;
};

// A statement table: the named columns, then one row of cells per entry of
// `rows` (a cell per column, in order). Columns holding mixed kinds are Any.
Table statementTable(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows);

// A filing whose XBRL data holds `table` as its income statement.
std::shared_ptr<FilingData> addStatementFiling(CompanyData& company, Value members, std::optional<Table> table);

}  // namespace stravik::testing::secdouble
