#pragma once
// What the four option exposure indicators (dealgam, strikeloss, deltax,
// gammax) share: the expiration word, the option quote key, the money word,
// the plain view of a live quote they read, and open interest summed per
// strike. Pure functions; use from any thread.
#include "brimo/state.h"
#include "corvane/core/markettime.h"
#include "corvane/core/value.h"
#include "stravik/tradier.h"

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stravik::cmds::indicators {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Every indicator counts an option contract as 100 shares.
inline constexpr double kMultiplier = 100.0;

// An expiration word that fits none of the accepted forms.
struct ExpirationError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The expiration of a typed word, in the command's compact form, and the
// date sent for open interest.
struct Expiration {
  std::string expiration;    // normally YYMMDD (dealgam: also YYYYMMDD)
  std::string providerDate;  // normally YYYY-MM-DD
};

// Reads an expiration word, by the first form that fits:
//   - longer than 10 characters and beginning with a letter: an OCC option
//     symbol; its six date digits (the six characters before the last nine);
//   - with `fullDate` (dealgam only) and exactly two hyphens: the hyphens
//     removed, the last eight characters (2026-04-17 -> 20260417);
//   - with a hyphen: a month and a day (04-17, 4-17), the next such date on
//     or after `today`, as YYMMDD; any other word with a hyphen throws
//     ExpirationError, an impossible day corvane::mtime::DateParseError;
//   - anything else unchanged.
// The provider date: six digits YYMMDD give 20YY-MM-DD; with `fullDate`,
// eight digits YYYYMMDD give YYYY-MM-DD; anything else unchanged.
Expiration parseExpiration(std::string_view word, bool fullDate, corvane::mtime::Date today);

// The word upper-cased (ASCII letters).
std::string upper(std::string_view s);

// A price or a figure that is there: finite and not zero. A NaN (the broker's
// "not yet") is missing, as is zero.
inline bool usable(double x) { return x == x && x != 0.0 && x - x == 0.0; }

// The live quote of an instrument as the indicators read it. The broker's
// unset numbers are NaN.
struct TickerView {
  double last = kNaN, bid = kNaN, ask = kNaN, impliedVolatility = kNaN;
  bool hasModelGreeks = false;
  double delta = kNaN, gamma = kNaN;  // of the model Greeks
};
struct QuoteView {
  std::optional<TickerView> ticker;  // nullopt: the live quote has no ticker
};
// Looks a quote key up in the live quote table; nullopt when absent.
using QuoteLookup = std::function<std::optional<QuoteView>(const std::string& key)>;

// The view of one live quote of the console.
QuoteView viewOf(const brimo::LiveQuote& quote);
// Looks keys up in the console's live quote table at the time of each call.
// The state must outlive the lookup.
QuoteLookup liveQuotes(const brimo::State& state);

// The spot price of deltax and gammax: the first usable of last, bid and ask;
// the integer 0 when the quote has none; 0.0 when there is no quote or no
// ticker (the two zeros print differently in the log line).
corvane::Value spotOf(const std::optional<QuoteView>& quote);

// The quote key of an option: symbol, expiration, 'C' or 'P', and the strike
// times 1000 rounded to the nearest whole number (a half to even), at least
// eight digits, zero-filled
// (SPY, 260417, 'C', 512.5 -> SPY260417C00512500).
std::string optionQuoteKey(std::string_view symbol, std::string_view expiration, char right, double strike);

// True when some word, lower-cased, contains "money".
bool moneyMode(const std::vector<std::string>& words);

// {"error": message}
corvane::Value errorRecord(std::string message);

// Open interest per strike and side. The side maps keep the strikes in the
// order the mapping first names them; `strikes` is their union, ascending.
// Types other than exactly "call" count as puts; strikes that are not finite
// are left out.
struct StrikeOI {
  std::vector<std::pair<double, long long>> call, put;
  std::vector<double> strikes;
  long long totalCall = 0, totalPut = 0;

  long long callAt(double strike) const;
  long long putAt(double strike) const;

 private:
  friend StrikeOI sumByStrike(const tradier::OpenInterestMap& oi);
  std::map<double, std::size_t> callIndex_, putIndex_;
};
StrikeOI sumByStrike(const tradier::OpenInterestMap& oi);

// One strike whose quotes lack a Greek: the strike and "call" or "put".
using MissingGreek = std::pair<double, std::string>;
// "Missing IBKR Greeks data for N contracts. Use 'money' parameter for
// estimation. Full list: [(500.0, 'call'), (505.0, 'put')]"
std::string missingGreeksMessage(const std::vector<MissingGreek>& missing);

}  // namespace stravik::cmds::indicators
