#pragma once
// dealgam: dealer gamma exposure of one expiration, strike by strike.
//
//   exposure = bsm_gamma(spot, strike, iv, T) x open interest x spot x 100
//
// with the underlying's live last price and implied volatility for every
// strike and the open interest of the Tradier chain. Puts are not negated;
// net = calls - puts. The command returns one result record (or an error
// record) and prints no table.
#include "corvane/core/markettime.h"
#include "corvane/core/value.h"

#include <string>
#include <string_view>

namespace stravik::cmds::indicators::dealgam {

// Years from `today` to the ISO date `expDate` (YYYY-MM-DD): whole days /
// 365.0; a date today or past gives 1/365, text that is no date 30/365.
double yearsToExpiry(std::string_view expDate, corvane::mtime::Date today);

struct ChainInputs {
  std::string symbol;      // upper-cased
  std::string expiration;  // the command's compact form
  std::string tradierExp;  // the date the chain was asked for
  double spot = 0.0;       // usable: finite, not zero
  double iv = 0.0;         // usable: finite, not zero
};

// The result record of a chain document (or the "No options returned" /
// "No expiration_date" error record), logging the chain-size and the totals
// lines. `today` is the machine-local calendar date. Throws TradierError for
// a document of another shape and bsm_gamma's errors for a bad strike.
corvane::Value fromChain(const ChainInputs& in, const corvane::Value& chain, corvane::mtime::Date today);

// Registers the command word "dealgam" (idempotent).
void load();

}  // namespace stravik::cmds::indicators::dealgam
