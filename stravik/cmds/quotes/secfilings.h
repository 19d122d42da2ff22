#pragma once
// The SEC EDGAR client as the SEC commands (filing, form-four, investors,
// sec, kpi-summary, ledger-lines) use it: an interface over stravik/edgar.h,
// so their logic also runs on an in-memory double (filings that fail,
// reports of another type, members that are missing, statements shaped to
// show one rule).
//
// Members the commands read as values come as one record per object, where
// a member the object lacks is a key the record lacks; the commands apply
// their own defaults. Every call blocks and may throw; what is thrown
// carries the client's one-line message. An object made from a Client
// belongs to the same thread as the Client.
#include "corvane/core/asio.h"
#include "corvane/core/table.h"
#include "corvane/core/value.h"
#include "stravik/edgar.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace stravik::cmds::quotes::secfilings {

using corvane::Table;
using corvane::Value;

// A filing's report (`obj`).
class Report {
 public:
  virtual ~Report() = default;
  // Of the client's Form4 type.
  virtual bool isForm4() const = 0;
  // The report's table; nullopt when it gives none.
  virtual std::optional<Table> to_dataframe() const = 0;
};

// A 13F-HR report.
class HoldingsReport {
 public:
  virtual ~HoldingsReport() = default;
  virtual Table holdings() const = 0;
  // "total_value", "total_holdings", "management_company_name",
  // "report_period".
  virtual Value members() const = 0;
  // The comparison's table against the previous quarter; nullopt when
  // there is no comparison.
  virtual std::optional<Table> compare_holdings() const = 0;
  // null when there is no previous report, else a record with its "period".
  virtual Value previous_holding_report() const = 0;
};

// A statement of a filing's XBRL data or of the company facts.
class Statement {
 public:
  virtual ~Statement() = default;
  // The statement's table; nullopt when it gives none.
  virtual std::optional<Table> to_dataframe() const = 0;
};

// A filing's XBRL data (its `statements`).
class Xbrl {
 public:
  virtual ~Xbrl() = default;
  // The statement that the method of this name gives ("income_statement",
  // "balance_sheet", "cash_flow_statement") in `view`; nullptr when the
  // filing has none. Any other method name throws std::invalid_argument.
  virtual std::unique_ptr<Statement> statement(const std::string& method, const std::string& view) const = 0;
};

// The company facts.
class Facts {
 public:
  virtual ~Facts() = default;
  // nullptr when the facts give no such statement.
  virtual std::unique_ptr<Statement> income_statement(int periods, bool annual) const = 0;
  virtual std::unique_ptr<Statement> balance_sheet(int periods, bool annual) const = 0;
};

class Filing {
 public:
  virtual ~Filing() = default;
  // "form", "filing_date", "period_of_report", "accession_number",
  // "is_xbrl", "url".
  virtual Value members() const = 0;
  // null, or a list of records with "number" and "description".
  virtual Value exhibits() const = 0;
  // The filing's report; nullptr when it has none.
  virtual std::unique_ptr<Report> obj() const = 0;
  // The 13F-HR report built from this filing.
  virtual std::unique_ptr<HoldingsReport> thirteenF() const = 0;
  // The filing's XBRL data; nullptr when it has none.
  virtual std::unique_ptr<Xbrl> xbrl() const = 0;
};

// A selection of filings, newest first.
class Filings {
 public:
  virtual ~Filings() = default;
  virtual bool empty() const = 0;
  virtual std::size_t size() const = 0;
  // Throws std::out_of_range past the end.
  virtual std::unique_ptr<Filing> at(std::size_t i) const = 0;
  // One row per filing: "form", "filing_date", "reportDate",
  // "accession_number", "isXBRL", "isInlineXBRL", "size", "primaryDocument".
  virtual Table to_dataframe() const = 0;
};

class Company {
 public:
  virtual ~Company() = default;
  // "cik", "name", "tickers" (a list of texts).
  virtual Value members() const = 0;
  virtual std::unique_ptr<Filings> get_filings(const edgar::FilingQuery& query) const = 0;
  // The company facts; nullptr when the company has none.
  virtual std::unique_ptr<Facts> get_facts() const = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual void set_identity(const std::string& identity) = 0;
  virtual std::unique_ptr<Company> company(const std::string& ticker) = 0;
  virtual std::unique_ptr<Company> company(std::int64_t cik) = 0;
};

// The SEC EDGAR client over `settings`.
std::unique_ptr<Client> edgarClient(edgar::Settings settings);

// A run's client work as one job on a worker thread, so the console's loop
// goes on while SEC EDGAR answers: `body` gets a fresh client over the
// environment's settings (STRAVIK_SEC_URL, STRAVIK_SEC_IDENTITY) and the
// configured identity to hand it. Bad settings, and whatever `body` throws,
// reach the awaiting caller.
using RunBody = std::function<Value(Client& client, const std::string& identity)>;
corvane::awaitable<Value> offloadRun(RunBody body);

}  // namespace stravik::cmds::quotes::secfilings
