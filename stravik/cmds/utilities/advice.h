#pragma once
// The readings of `advice` over live quotes, apart from the command so they
// can be checked on quotes with known values.
#include "brimo/state.h"
#include "corvane/core/value.h"

#include <vector>

namespace stravik::cmds::utilities::advice {

// 100 x (ema[fast] - ema[slow]) / ema[slow], rounded to two decimals. A slow
// average that is absent, NaN or 0 throws std::domain_error.
double emaCheck(const brimo::LiveQuote& ticker, double fast, double slow);

// The score record of a future: "vwap", "medium", "long", "butt", "crown",
// "buttscore", "crownscore", "quoteflow" (see the command's help). Throws
// std::domain_error for a VWAP that is absent, NaN or 0 while the current
// price is there, and std::invalid_argument when the quote keeps fewer than
// three average durations.
corvane::Value tickerScores(const brimo::LiveQuote& ticker);

// Logs "SPX Call VWAP: ... %" and "SPX Put VWAP: ... %" from the legs' bids
// and VWAPs (a later leg of a right replaces an earlier one), or, when there
// are no legs or a leg's bid or VWAP is absent, NaN or 0, the single warning
// "SPX Strikes VWAP not populated yet... try again soon.".
void logStrikeDistances(const std::vector<brimo::LiveQuote>& legs);

}  // namespace stravik::cmds::utilities::advice
