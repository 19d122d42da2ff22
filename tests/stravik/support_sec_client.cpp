/*
 * Stands in for the SEC client with objects that answer from data records a test fills in. A
 * client lookup gives a company, which gives filings or facts, and these lead on to reports and
 * statements. The wrappers share ownership of their records, so a test can change a record or read
 * its counters after handing it out. A non-empty error text in a record becomes a thrown
 * exception, and calls are generally logged before that happens, so failed attempts show too.
 */
#include "stravik/support_sec_client.h"

#include "stravik/cmds/quotes/secvalues.h"

#include <stdexcept>

namespace stravik::testing::secdouble {

namespace sv = stravik::cmds::quotes::secvalues;

namespace {

class FakeStatement : public sf::Statement {
 public:
  explicit FakeStatement(std::shared_ptr<StatementData> d) : d_(std::move(d)) {}
  std::optional<Table> to_dataframe() const override {
    // The count lives in the shared record, so it carries on across separate wrappers of the same
    // statement. It rises before the check: with an error set and okCalls at 2, calls one and two
    // return the table and the third throws.
    ++d_->calls;
    if (!d_->error.empty() && d_->calls > d_->okCalls) throw std::runtime_error(d_->error);
    return d_->table;
  }

 private:
  std::shared_ptr<StatementData> d_;
};

// A null record means there is no such statement, and the caller gets nullptr rather than an empty
// one.
std::unique_ptr<sf::Statement> statementOf(const std::shared_ptr<StatementData>& d) {
  if (!d) return nullptr;
  return std::make_unique<FakeStatement>(d);
}

class FakeXbrl : public sf::Xbrl {
 public:
  explicit FakeXbrl(std::shared_ptr<XbrlData> d) : d_(std::move(d)) {}
  std::unique_ptr<sf::Statement> statement(const std::string& method, const std::string& view) const override {
    d_->asked.push_back(method + " " + view);
    if (!d_->error.empty()) throw std::runtime_error(d_->error);
    // An unknown method name throws, while a known one without data gives nullptr below, so a
    // misspelt name is not taken for a missing statement.
    if (method != "income_statement" && method != "balance_sheet" && method != "cash_flow_statement")
      throw std::invalid_argument("no statement method " + method);
    auto it = d_->statements.find(method);
    return it == d_->statements.end() ? nullptr : statementOf(it->second);
  }

 private:
  std::shared_ptr<XbrlData> d_;
};

class FakeFacts : public sf::Facts {
 public:
  explicit FakeFacts(std::shared_ptr<FactsData> d) : d_(std::move(d)) {}
  std::unique_ptr<sf::Statement> income_statement(int periods, bool annual) const override {
    // Logged as text such as "income 4 true", which a test can compare directly.
    d_->asked.push_back("income " + std::to_string(periods) + (annual ? " true" : " false"));
    return statementOf(d_->income);
  }
  std::unique_ptr<sf::Statement> balance_sheet(int periods, bool annual) const override {
    d_->asked.push_back("balance " + std::to_string(periods) + (annual ? " true" : " false"));
    return statementOf(d_->balance);
  }

 private:
  std::shared_ptr<FactsData> d_;
};

}  // namespace

// Replaces an earlier statement of the same method. The record returned is the stored one, so a
// test can still set its error or okCalls.
std::shared_ptr<StatementData> XbrlData::set(const std::string& method, std::optional<Table> table) {
  auto s = std::make_shared<StatementData>();
  s->table = std::move(table);
  statements[method] = s;
  return s;
}

// Filings keep the order in which they are added, and get_filings preserves it.
std::shared_ptr<FilingData> CompanyData::add(Value m) {
  auto f = std::make_shared<FilingData>();
  f->members = std::move(m);
  filings.push_back(f);
  return f;
}

std::unique_ptr<sf::Report> FakeFiling::obj() const {
  ++d_->objCalls;
  if (!d_->objError.empty()) throw std::runtime_error(d_->objError);
  if (d_->report == FilingData::Report::None) return nullptr;
  return std::make_unique<FakeReport>(d_->report == FilingData::Report::Form4, d_->table);
}

std::unique_ptr<sf::HoldingsReport> FakeFiling::thirteenF() const {
  if (!d_->holdingsError.empty()) throw std::runtime_error(d_->holdingsError);
  // Hands out a copy, so the caller cannot alter the record. `holdings` must be set unless an
  // error is.
  return std::make_unique<HoldingsData>(*d_->holdings);
}

std::unique_ptr<sf::Xbrl> FakeFiling::xbrl() const {
  ++d_->xbrlCalls;
  if (!d_->xbrlError.empty()) throw std::runtime_error(d_->xbrlError);
  if (!d_->xbrl) return nullptr;
  return std::make_unique<FakeXbrl>(d_->xbrl);
}

std::unique_ptr<sf::Filings> FakeCompany::get_filings(const edgar::FilingQuery& q) const {
  d_->queries.push_back(q);
  if (!d_->filingsError.empty()) throw std::runtime_error(d_->filingsError);
  std::vector<std::shared_ptr<FilingData>> picked;
  for (const auto& f : d_->filings) {
    // An accession number must match exactly; an empty one in the query filters nothing.
    if (!q.accession_number.empty() && sv::member(f->members, "accession_number", "") != q.accession_number) continue;
    if (d_->selectByForm && !q.form.empty()) {
      Value form = sv::member(f->members, "form", "");
      // With selectByForm on, form "4" picks only "4", or "4" and "4/A" when amendments are
      // wanted. With it off, the form asked for is ignored.
      if (form != q.form && !(q.amendments && form == q.form + "/A")) continue;
    }
    picked.push_back(f);
  }
  return std::make_unique<FakeFilings>(picked, d_->table);
}

std::unique_ptr<sf::Facts> FakeCompany::get_facts() const {
  if (!d_->factsError.empty()) throw std::runtime_error(d_->factsError);
  if (!d_->facts) return nullptr;
  return std::make_unique<FakeFacts>(d_->facts);
}

std::unique_ptr<sf::Company> FakeClient::company(const std::string& ticker) {
  // Both overloads log to the same list before the lookup, so it shows tickers and CIKs in call
  // order, unknown ones included.
  calls.push_back("ticker " + ticker);
  auto it = byTicker.find(ticker);
  if (it == byTicker.end()) throw edgar::EdgarError("Unknown ticker: " + ticker);
  return std::make_unique<FakeCompany>(it->second);
}

std::unique_ptr<sf::Company> FakeClient::company(std::int64_t cik) {
  calls.push_back("cik " + std::to_string(cik));
  auto it = byCik.find(cik);
  if (it == byCik.end()) throw edgar::EdgarError("Unknown CIK: " + std::to_string(cik));
  return std::make_unique<FakeCompany>(it->second);
}

// Turns rows into columns: names {"label", "2024"} with rows {"Revenue", 10} and {"Cost", 4} give
// the columns Revenue, Cost and 10, 4. A row shorter than `columns` throws from at(); surplus
// cells are ignored.
Table statementTable(const std::vector<std::string>& columns, const std::vector<std::vector<Value>>& rows) {
  std::vector<std::pair<corvane::ColumnName, corvane::Column>> cols;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::vector<Value> cells;
    for (const auto& row : rows) cells.push_back(row.at(c));
    cols.emplace_back(columns[c], corvane::Column::fromValues(cells));
  }
  return Table::fromColumns(std::move(cols));
}

// Only the income statement is set, so the other two statement methods return nullptr until the
// test adds them through the returned filing.
std::shared_ptr<FilingData> addStatementFiling(CompanyData& company, Value members, std::optional<Table> table) {
  auto f = company.add(std::move(members));
  f->xbrl = std::make_shared<XbrlData>();
  f->xbrl->set("income_statement", std::move(table));
  return f;
}

}  // namespace stravik::testing::secdouble
