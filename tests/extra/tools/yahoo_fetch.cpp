// yahoo-fetch SYMBOL READ [ARGS]
//
// Runs one read of the Yahoo Finance data client and prints its answer as
// one JSON document on stdout: a table as {"columns", "index", "data"}, a map
// or list as it is. HTTPS_PROXY is applied as the commands apply it, and
// STRAVIK_YAHOO_URL points every request at one server. On failure the
// error goes to stderr and the exit status is 1.
//
//   yahoo-fetch AAPL history 5d 15m     (period, interval; default 1mo 1d)
//   yahoo-fetch AAPL info
//   yahoo-fetch AAPL quarterly_income_stmt
#include "stravik/yahoo.h"

#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace {

using corvane::JsonOrient;
using corvane::Table;
using corvane::Value;
using stravik::yahoo::Ticker;

using Read = std::function<Value(const Ticker&)>;

Read table(Table (Ticker::*read)() const) {
  return [read](const Ticker& t) { return (t.*read)().toJson(JsonOrient::Split); };
}

Read value(Value (Ticker::*read)() const) {
  return [read](const Ticker& t) { return (t.*read)(); };
}

const std::map<std::string, Read>& reads() {
  static const std::map<std::string, Read> kReads = {
      {"actions", table(&Ticker::actions)},
      {"analyst_price_targets", value(&Ticker::analyst_price_targets)},
      {"balance_sheet", table(&Ticker::balance_sheet)},
      {"calendar", value(&Ticker::calendar)},
      {"cashflow", table(&Ticker::cashflow)},
      {"earnings_dates", table(&Ticker::earnings_dates)},
      {"earnings_estimate", table(&Ticker::earnings_estimate)},
      {"earnings_history", table(&Ticker::earnings_history)},
      {"eps_revisions", table(&Ticker::eps_revisions)},
      {"eps_trend", table(&Ticker::eps_trend)},
      {"growth_estimates", table(&Ticker::growth_estimates)},
      {"income_stmt", table(&Ticker::income_stmt)},
      {"info", value(&Ticker::info)},
      {"insider_transactions", table(&Ticker::insider_transactions)},
      {"institutional_holders", table(&Ticker::institutional_holders)},
      {"major_holders", table(&Ticker::major_holders)},
      {"news", value(&Ticker::news)},
      {"quarterly_balance_sheet", table(&Ticker::quarterly_balance_sheet)},
      {"quarterly_cashflow", table(&Ticker::quarterly_cashflow)},
      {"quarterly_financials", table(&Ticker::quarterly_financials)},
      {"quarterly_income_stmt", table(&Ticker::quarterly_income_stmt)},
      {"recommendations", table(&Ticker::recommendations)},
      {"revenue_estimate", table(&Ticker::revenue_estimate)},
      {"valuation", table(&Ticker::valuation)},
  };
  return kReads;
}

int usage() {
  std::cerr << "usage: yahoo-fetch SYMBOL READ [ARGS]\n  READ: history [PERIOD [INTERVAL]]";
  for (const auto& [name, read] : reads()) std::cerr << ", " << name;
  std::cerr << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string symbol = argv[1];
  std::string read = argv[2];
  try {
    stravik::yahoo::useEnvironmentProxy();
    Ticker ticker(symbol);
    Value out;
    if (read == "history") {
      if (argc > 5) return usage();
      std::string period = argc > 3 ? argv[3] : "1mo";
      std::string interval = argc > 4 ? argv[4] : "1d";
      out = ticker.history(period, interval).toJson(JsonOrient::Split);
    } else {
      auto it = reads().find(read);
      if (it == reads().end() || argc > 3) return usage();
      out = it->second(ticker);
    }
    std::cout << out.dump(-1, ' ', false, Value::error_handler_t::replace) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
