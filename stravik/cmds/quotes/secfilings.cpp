/*
 * Adapts the client of stravik/edgar.h to the abstract interface that the SEC commands work
 * against. Each adapter holds the edgar object it wraps as its own member and hands out further
 * adapters: a client makes companies, a company makes filing lists and facts, and a filing makes
 * reports and XBRL data, which end in tables. Where the client answers with an empty optional, the
 * adapter answers with nullptr, nullopt or a null value, and exceptions pass through uncaught.
 * offloadRun puts settings, client and a command's whole body into one job, so the client is
 * created, used and destroyed inside that job.
 */
#include "stravik/cmds/quotes/secfilings.h"

#include "stravik/cmds/quotes/yfvalues.h"

#include <stdexcept>
#include <utility>

namespace stravik::cmds::quotes::secfilings {

namespace {

class EdgarReport : public Report {
 public:
  explicit EdgarReport(edgar::Form4 form4) : form4_(std::move(form4)) {}
  // A constant, because the wrapped object is a Form4 by its type; only another implementation of
  // Report can answer false.
  bool isForm4() const override { return true; }
  std::optional<Table> to_dataframe() const override { return form4_.to_dataframe(); }

 private:
  edgar::Form4 form4_;
};

class EdgarHoldingsReport : public HoldingsReport {
 public:
  // The 13F report is built here, so whatever its construction throws comes out of
  // EdgarFiling::thirteenF() and not out of a later holdings() call.
  explicit EdgarHoldingsReport(const edgar::Filing& filing) : report_(filing) {}
  Table holdings() const override { return report_.holdings; }
  Value members() const override {
    return Value{{"total_value", report_.total_value},
                 {"total_holdings", report_.total_holdings},
                 {"management_company_name", report_.management_company_name},
                 {"report_period", report_.report_period}};
  }
  std::optional<Table> compare_holdings() const override {
    auto comparison = report_.compare_holdings();
    if (!comparison) return std::nullopt;
    return std::move(comparison->data);
  }
  Value previous_holding_report() const override {
    auto previous = report_.previous_holding_report();
    // This nullptr becomes a null Value, not a pointer; callers test the record for null before
    // they read "period".
    if (!previous) return nullptr;
    return Value{{"period", previous->period()}};
  }

 private:
  edgar::ThirteenF report_;
};

class EdgarStatement : public Statement {
 public:
  explicit EdgarStatement(edgar::Statement statement) : statement_(std::move(statement)) {}
  std::optional<Table> to_dataframe() const override { return statement_.to_dataframe(); }

 private:
  edgar::Statement statement_;
};

// Carries "no such statement" from the client's optional over to a null pointer, for both the XBRL
// and the company-facts adapters.
std::unique_ptr<Statement> wrap(std::optional<edgar::Statement> statement) {
  if (!statement) return nullptr;
  return std::make_unique<EdgarStatement>(std::move(*statement));
}

class EdgarXbrl : public Xbrl {
 public:
  explicit EdgarXbrl(edgar::XBRL xbrl) : xbrl_(std::move(xbrl)) {}
  // The name is compared exactly, case included, and `view` goes to the client unchanged. An
  // unknown name throws, which keeps it apart from a known statement that the filing lacks
  // (nullptr).
  std::unique_ptr<Statement> statement(const std::string& method, const std::string& view) const override {
    const auto& s = xbrl_.statements;
    if (method == "income_statement") return wrap(s.income_statement(view));
    if (method == "balance_sheet") return wrap(s.balance_sheet(view));
    if (method == "cash_flow_statement") return wrap(s.cash_flow_statement(view));
    throw std::invalid_argument("'Statements' object has no attribute '" + method + "'");
  }

 private:
  edgar::XBRL xbrl_;
};

class EdgarFacts : public Facts {
 public:
  explicit EdgarFacts(edgar::CompanyFacts facts) : facts_(std::move(facts)) {}
  std::unique_ptr<Statement> income_statement(int periods, bool annual) const override {
    return wrap(facts_.income_statement(periods, annual));
  }
  std::unique_ptr<Statement> balance_sheet(int periods, bool annual) const override {
    return wrap(facts_.balance_sheet(periods, annual));
  }

 private:
  edgar::CompanyFacts facts_;
};

class EdgarFiling : public Filing {
 public:
  explicit EdgarFiling(edgar::Filing filing) : filing_(std::move(filing)) {}
  Value members() const override {
    return Value{{"form", filing_.form},
                 {"filing_date", filing_.filing_date},
                 {"period_of_report", filing_.period_of_report},
                 {"accession_number", filing_.accession_number},
                 {"is_xbrl", filing_.is_xbrl},
                 {"url", filing_.url}};
  }
  Value exhibits() const override {
    // Starting from an array makes a filing without exhibits give [] and not null.
    Value out = Value::array();
    for (const auto& e : filing_.exhibits()) out.push_back(Value{{"number", e.number}, {"description", e.description}});
    return out;
  }
  std::unique_ptr<Report> obj() const override {
    auto form4 = filing_.obj();
    if (!form4) return nullptr;
    return std::make_unique<EdgarReport>(std::move(*form4));
  }
  // The form is not tested here, so picking a 13F-HR filing is up to the caller.
  std::unique_ptr<HoldingsReport> thirteenF() const override { return std::make_unique<EdgarHoldingsReport>(filing_); }
  std::unique_ptr<Xbrl> xbrl() const override {
    auto x = filing_.xbrl();
    if (!x) return nullptr;
    return std::make_unique<EdgarXbrl>(std::move(*x));
  }

 private:
  edgar::Filing filing_;
};

class EdgarFilings : public Filings {
 public:
  explicit EdgarFilings(edgar::Filings filings) : filings_(std::move(filings)) {}
  bool empty() const override { return filings_.empty(); }
  std::size_t size() const override { return filings_.size(); }
  std::unique_ptr<Filing> at(std::size_t i) const override { return std::make_unique<EdgarFiling>(filings_[i]); }
  Table to_dataframe() const override { return filings_.to_dataframe(); }

 private:
  edgar::Filings filings_;
};

class EdgarCompany : public Company {
 public:
  explicit EdgarCompany(edgar::Company company) : company_(std::move(company)) {}
  Value members() const override {
    Value out{{"cik", company_.cik}};
    // A company without a name gets no "name" key at all, which is how the interface marks a
    // missing member; a null stored here would count as present.
    if (company_.name) out["name"] = *company_.name;
    out["tickers"] = company_.tickers;
    return out;
  }
  std::unique_ptr<Filings> get_filings(const edgar::FilingQuery& query) const override {
    return std::make_unique<EdgarFilings>(company_.get_filings(query));
  }
  std::unique_ptr<Facts> get_facts() const override {
    auto facts = company_.get_facts();
    if (!facts) return nullptr;
    return std::make_unique<EdgarFacts>(std::move(*facts));
  }

 private:
  edgar::Company company_;
};

class EdgarClient : public Client {
 public:
  explicit EdgarClient(edgar::Settings settings) : client_(std::move(settings)) {}
  void set_identity(const std::string& identity) override { client_.set_identity(identity); }
  std::unique_ptr<Company> company(const std::string& ticker) override {
    return std::make_unique<EdgarCompany>(edgar::Company(client_, ticker));
  }
  // The argument's type alone picks the overload: the text "1234" is taken as a ticker, the number
  // 1234 as a CIK.
  std::unique_ptr<Company> company(std::int64_t cik) override {
    return std::make_unique<EdgarCompany>(edgar::Company(client_, cik));
  }

 private:
  edgar::Client client_;
};

}  // namespace

std::unique_ptr<Client> edgarClient(edgar::Settings settings) { return std::make_unique<EdgarClient>(std::move(settings)); }

corvane::awaitable<Value> offloadRun(RunBody body) {
  std::function<Value()> job = [body = std::move(body)] {
    // The environment is read inside the job, so bad settings surface at the co_await like any
    // other failure of the run.
    auto settings = edgar::Settings::fromEnvironment();
    // Copied before `settings` is moved into the client on the next line; read afterwards, it
    // could be empty.
    std::string identity = settings.identity;
    auto client = edgarClient(std::move(settings));
    return body(*client, identity);
  };
  Value result = co_await yf::offloadFetch(std::move(job));
  co_return result;
}

}  // namespace stravik::cmds::quotes::secfilings
