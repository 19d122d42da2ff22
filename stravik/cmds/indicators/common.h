#pragma once
// What the four option exposure indicators (dealgam, strikeloss, deltax,
// gammax) share: the expiration word, the option quote key, the money word,
// the plain view of a live quote they read, open interest summed per strike
// (pure functions; use from any thread); the Greek exposure walk of deltax
// and gammax, and the coroutines that look the underlying up on the console
// and the command class they share (on the console's loop only).
#include "brimo/state.h"
#include "corvane/core/asio.h"
#include "corvane/core/markettime.h"
#include "corvane/core/value.h"
#include "stravik/cmds/base.h"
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
// With `fullDate`, a provider date made from digits (and every word with two
// hyphens) must be a real calendar date, else ExpirationError.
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

// The underlying of dealgam and strikeloss, qualified by the broker.
struct Underlying {
  std::optional<corvane::Value> error;   // "Could not find contract for SYM"
  std::optional<brimo::LiveQuote> quote;  // its live quote; nullopt when not added
};
// Qualifies `symbol` and finds its live quote. A broker answer of other than
// one contract throws std::runtime_error ("<tag>: qualifying SYM gave N
// contracts").
corvane::awaitable<Underlying> findUnderlying(brimo::State& state, std::string tag, std::string symbol);

// What one Greek exposure indicator (deltax, gammax) reads and weighs; the
// walk over the strikes, the records and the log lines are otherwise one.
struct GreekExposure {
  const char* name;            // "deltax": the log tag and the record keys
  const char* totalLabel;      // "DELTAX": in the totals line
  const char* greek;           // "delta": per-strike keys call_delta, put_delta
  int greekDigits;             // the per-strike Greeks are rounded to these
  double TickerView::*field;   // the model Greek read from a live quote
  // With the money word, the Greek of a side whose quote has none.
  double (*estimate)(double strike, bool isCall);
  // One side's exposure; its evaluation order fixes the rounding.
  double (*exposure)(double greek, long long oi, double spot);
  bool putSubtracts;           // strike = call - put (else call + put)
};

// What deltax and gammax read from the typed line and the underlying quote.
struct ExposureInputs {
  std::string symbol;      // upper-cased
  std::string expiration;  // the command's compact form, part of the quote keys
  std::string tradierExp;
  corvane::Value spot;     // see spotOf
  bool money = false;
};

// The result record, or the missing-Greeks error record, for a non-empty
// open-interest mapping; `quotes` reads the option quotes. Logs the strikes
// line, and the totals line on success. The per-strike list holds the
// strikes with open interest, largest exposure first (ties in strike order),
// at most 20.
corvane::Value exposureFromOpenInterest(const GreekExposure& kind, const ExposureInputs& in,
                                        const tradier::OpenInterestMap& oi, const QuoteLookup& quotes);

// The whole command: reads the words, the spot from the console's quotes and
// the open interest from Tradier, then the record as above, or an error
// record when no open interest comes back.
corvane::awaitable<corvane::Value> runExposure(const GreekExposure& kind, brimo::State& state, std::string symbol,
                                               std::string expiration, std::vector<std::string> method);

// The command class of a Greek exposure indicator: symbol, expiration, then
// any words (the money word among them).
template <const GreekExposure& Kind>
struct XeqExposure : Xeq {
  std::string symbol;
  std::string expiration;
  std::vector<std::string> method;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").into(symbol), DArg("expiration").into(expiration), DArg("*method").into(method)};
  }
  awaitable<corvane::Value> run() override { return runExposure(Kind, *state, symbol, expiration, method); }
};

}  // namespace stravik::cmds::indicators
