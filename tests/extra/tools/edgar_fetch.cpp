// edgar-fetch OP SYMBOL [ARGS]
//
// Runs one read of the SEC EDGAR client, through one client (so each URL is
// fetched once), and prints its answer as one JSON document on stdout: a
// table as {"columns", "index", "data"}, a record as it is. STRAVIK_SEC_URL
// points every request at one server; STRAVIK_SEC_IDENTITY is the identity.
// SYMBOL is a ticker, or a CIK when it is all digits. On failure the error
// goes to stderr and the exit status is 1.
//
//   edgar-fetch company AAPL
//   edgar-fetch filings AAPL [FORM]
//   edgar-fetch facts AAPL income|balance
//   edgar-fetch statement AAPL ACCESSION income|balance|cashflow
//   edgar-fetch form4 AAPL N          (the rows of the first N Form 4 filings)
//   edgar-fetch 13f 1067983
#include "stravik/edgar.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// A word of the command line that cannot be taken: a message, exit status 2.
struct BadWord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using corvane::JsonOrient;
using corvane::Table;
using corvane::Value;
namespace edgar = stravik::edgar;

int usage() {
  std::cerr << "usage: edgar-fetch company S | filings S [FORM] | facts S income|balance |\n"
               "       statement S ACC income|balance|cashflow | form4 S N | 13f S\n";
  return 2;
}

edgar::Company company(const edgar::Client& client, const std::string& s) {
  if (!s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return edgar::Company(client, static_cast<std::int64_t>(std::stoll(s)));
  return edgar::Company(client, s);
}

Value orNull(const std::optional<edgar::Statement>& st) {
  return st ? st->to_dataframe().toJson(JsonOrient::Split) : Value();
}

Value run(const std::string& op, const std::vector<std::string>& args) {
  edgar::Client client;
  if (op == "company" && args.size() == 1) {
    edgar::Company c = company(client, args[0]);
    Value out = Value::object();
    out["cik"] = c.cik;
    out["name"] = c.name ? Value(*c.name) : Value();
    out["tickers"] = c.tickers;
    out["fiscalYearEnd"] = c.fiscalYearEnd;
    return out;
  }
  if (op == "filings" && (args.size() == 1 || args.size() == 2)) {
    edgar::FilingQuery q;
    if (args.size() == 2) q.form = args[1];
    return company(client, args[0]).get_filings(q).to_dataframe().toJson(JsonOrient::Split);
  }
  if (op == "facts" && args.size() == 2 && (args[1] == "income" || args[1] == "balance")) {
    auto facts = company(client, args[0]).get_facts();
    if (!facts) return Value();
    return orNull(args[1] == "income" ? facts->income_statement(16, false) : facts->balance_sheet(16, false));
  }
  if (op == "statement" && args.size() == 3) {
    edgar::FilingQuery q;
    q.accession_number = args[1];
    auto list = company(client, args[0]).get_filings(q);
    if (list.empty()) throw edgar::EdgarError("No filing " + args[1]);
    auto x = list[0].xbrl();
    if (!x) return Value();
    if (args[2] == "income") return orNull(x->statements.income_statement("detailed"));
    if (args[2] == "balance") return orNull(x->statements.balance_sheet("detailed"));
    if (args[2] == "cashflow") return orNull(x->statements.cash_flow_statement("detailed"));
    throw edgar::EdgarError("statement kind must be income, balance or cashflow");
  }
  if (op == "form4" && args.size() == 2) {
    // std::stoul would take "-1" as the largest count.
    const std::string& word = args[1];
    if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos)
      throw BadWord("N must be a whole number of filings from 0 to 999999999: " + word);
    std::size_t n = std::stoul(word);
    edgar::FilingQuery q;
    q.form = "4";
    auto list = company(client, args[0]).get_filings(q);
    Table all;
    std::size_t taken = 0;
    for (const auto& f : list) {
      if (taken++ == n) break;
      auto report = f.obj();
      if (!report) continue;
      Table t = report->to_dataframe();
      for (std::size_t i = 0; i < t.rows(); ++i) all.appendRecord(static_cast<std::int64_t>(all.rows()), t.row(i));
    }
    return all.toJson(JsonOrient::Split);
  }
  if (op == "13f" && args.size() == 1) {
    edgar::FilingQuery q;
    q.form = "13F-HR";
    auto list = company(client, args[0]).get_filings(q);
    if (list.empty()) throw edgar::EdgarError("No 13F-HR filings for " + args[0]);
    edgar::ThirteenF report(list[0]);
    Value out = Value::object();
    out["manager"] = report.management_company_name;
    out["report_period"] = report.report_period;
    out["total_value"] = report.total_value;
    out["total_holdings"] = report.total_holdings;
    out["holdings"] = report.holdings.toJson(JsonOrient::Split);
    auto prev = report.previous_holding_report();
    out["previous_period"] = prev ? Value(prev->period()) : Value();
    auto cmp = report.compare_holdings();
    out["comparison"] = cmp ? cmp->data.toJson(JsonOrient::Split) : Value();
    return out;
  }
  throw std::invalid_argument("usage");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    Value out = run(argv[1], args);
    std::cout << out.dump(-1, ' ', false, Value::error_handler_t::replace) << "\n";
    return 0;
  } catch (const std::invalid_argument&) {
    return usage();
  } catch (const BadWord& e) {
    std::cerr << "edgar-fetch: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
