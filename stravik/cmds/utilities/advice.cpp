// advice: a one-shot market strength reading from the at-the-money SPX
// straddle, the VIX and the index futures /RTY, /ES and /NQ, logged.
#include "stravik/cmds/utilities/advice.h"

#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace stravik::cmds::utilities::advice {

namespace logger = corvane::logger;
using corvane::py::fmt;

namespace {

constexpr const char* kVixKey = "I:VIX";
constexpr const char* kFutures = "/RTY /ES /NQ";
constexpr const char* kNotPopulated = "SPX Strikes VWAP not populated yet... try again soon.";

// A NaN or infinite divisor would slip into a percentage unnoticed and 0 would give infinity or
// NaN, so callers test here first and throw.
bool usableDivisor(double x) { return std::isfinite(x) && x != 0; }

// The local symbol is preferred, with the plain symbol when that is empty. It only labels the
// exception texts.
std::string nameOf(const brimo::LiveQuote& q) {
  return q.contract.localSymbol.empty() ? q.contract.symbol : q.contract.localSymbol;
}

}  // namespace

double emaCheck(const brimo::LiveQuote& ticker, double fast, double slow) {
  const brimo::QuoteEMA& ema = ticker.ema();
  double s = ema[slow];
  if (!usableDivisor(s))
    throw std::domain_error(fmt("[{}] No {}-second moving average yet", nameOf(ticker), slow));
  // With a fast average of 101 and a slow one of 100 the result is 1.0; it is negative when the
  // fast average lies below the slow one.
  return corvane::py::round(100.0 * (ema[fast] - s) / s, 2);
}

Value tickerScores(const brimo::LiveQuote& ticker) {
  // The durations are seconds: 2 against 5 minutes here, 5 against 30 minutes below. A missing
  // slow average throws, so no partial record is returned.
  double medium = emaCheck(ticker, 120, 300);
  double lng = emaCheck(ticker, 300, 1800);

  Value vwap = nullptr;
  double current = ticker.current();
  // A price of NaN or 0 counts as no price and leaves "vwap" null; computing with 0 would give a
  // false reading of -1.
  if (!std::isnan(current) && current != 0) {
    double v = ticker.vwap();
    if (!usableDivisor(v)) throw std::domain_error(fmt("[{}] No VWAP yet", nameOf(ticker)));
    // This is a fraction, unlike the two percentages above: a price of 101 over a VWAP of 100
    // gives 0.01.
    vwap = (current - v) / v;
  }

  const brimo::QuoteEMA& ema = ticker.ema();
  // The first and last durations are dropped next, so three are needed to leave one. With an empty
  // inner list, front() and the median's index would be undefined.
  if (ema.durations.size() < 3)
    throw std::invalid_argument(fmt("[{}] Too few moving averages for a shape: {}", nameOf(ticker), ema.durations.size()));
  std::vector<double> inner(ema.durations.begin() + 1, ema.durations.end() - 1);
  std::vector<double> values;
  for (double d : inner) values.push_back(ema[d]);

  // Sorting works on a copy, used for the median alone.
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::size_t n = sorted.size();
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(n);
  // The base lies halfway between median and mean. Inner averages 12, 9, 12 have median 12 and
  // mean 11, so base is 11.5; both ends are above it, butt is true, buttscore is 0.5 and
  // crownscore -0.5.
  double base = (median + mean) / 2;

  double first = ema[inner.front()], last = ema[inner.back()];
  // Both tests include equality, so a base equal to both ends sets both flags, with scores of 0.
  // One end above and one below sets neither.
  bool butt = base <= first && base <= last;
  bool crown = base >= first && base >= last;
  double buttscore = corvane::py::round(((first - base) + (last - base)) / 2, 2);
  double crownscore = corvane::py::round(((base - first) + (base - last)) / 2, 2);

  return Value{{"vwap", vwap},
               {"medium", medium},
               {"long", lng},
               {"butt", butt},
               {"crown", crown},
               {"buttscore", buttscore},
               {"crownscore", crownscore},
               {"quoteflow", ticker.quoteflow().analyze()}};
}

void logStrikeDistances(const std::vector<brimo::LiveQuote>& legs) {
  // The throws inside are caught at the end of this function, so an unreadable leg yields the
  // warning and does not end the command.
  try {
    if (legs.empty()) throw std::runtime_error("no straddle legs");
    double call = 0, put = 0;
    for (const auto& leg : legs) {
      if (leg.contract.right != "C" && leg.contract.right != "P") continue;
      double bid = leg.bid(), vwap = leg.vwap();
      if (!std::isfinite(bid) || !usableDivisor(vwap)) throw std::domain_error("leg without bid or VWAP");
      (leg.contract.right == "C" ? call : put) = (bid - vwap) / vwap;
    }
    // Both texts are made before either is logged, so the warning cannot follow half a reading. A
    // bid of 11 over a VWAP of 10 prints 10.00 %.
    std::string callLine = fmt("SPX Call VWAP: {:,.2f} %", call * 100);
    std::string putLine = fmt("SPX Put VWAP: {:,.2f} %", put * 100);
    logger::info("{}", callLine);
    logger::info("{}", putLine);
  } catch (const std::exception&) {
    logger::warning(kNotPopulated);
  }
}

namespace {

struct XeqAdviceMode : Xeq {
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("*symbols").help("Run stats for specific symbol(s) plus default futures").into(symbols)};
  }

  // The live quote of a key; a key without one ends the reading.
  const brimo::LiveQuote& quoteOf(const std::string& key) {
    auto it = state->quoteState.find(key);
    if (it == state->quoteState.end()) throw std::runtime_error(fmt("[{}] No live quote", key));
    return it->second;
  }

  // The option legs behind the names `straddle` added: an option's own
  // quote, or each option leg of a spread quote, whose quote is added when
  // it has none so that its bid and VWAP can be read.
  std::vector<brimo::LiveQuote> strikeQuotes(const Value& added) {
    // Whatever else the straddle command returned, such as a failure value, ends the reading with
    // its text in the message.
    if (!added.is_object() || !added.contains("added") || !added["added"].is_array())
      throw std::runtime_error("straddle SPX gave no quotes: " + corvane::py::repr(added));
    std::vector<brimo::LiveQuote> legs;
    for (const auto& name : added["added"]) {
      if (!name.is_string()) continue;
      const brimo::LiveQuote& q = quoteOf(name.get<std::string>());
      if (q.contract.secType == "OPT") {
        legs.push_back(q);
        continue;
      }
      for (const auto& leg : q.contract.comboLegs) {
        auto c = state->conIdCache.find(leg.conId);
        // Spread legs that are not in the contract cache, or are not options, are passed over, so
        // they cannot trip the bid and VWAP test later.
        if (c == state->conIdCache.end() || c->second.secType != "OPT") continue;
        std::string key = brimo::lookupKey(c->second, &state->conIdCache);
        // The key is replaced by the one the add returns, so the lookup below uses that one.
        if (!state->quoteState.contains(key)) key = state->addQuoteFromContract(c->second);
        legs.push_back(quoteOf(key));
      }
    }
    return legs;
  }

  awaitable<Value> run() override {
    // Has to come first: the names it returns are what strikeQuotes() looks up.
    Value added = co_await runoplive("straddle", "SPX");
    std::vector<brimo::LiveQuote> legs = strikeQuotes(added);
    logStrikeDistances(legs);

    // The VIX quote is not added here; it must already be live or the reading ends. A last price
    // of 18 over a VWAP of 20 logs -10.00 %.
    const brimo::LiveQuote& vix = quoteOf(kVixKey);
    double vixVwap = vix.vwap();
    if (!usableDivisor(vixVwap)) throw std::domain_error(fmt("[{}] No VWAP yet", kVixKey));
    logger::info("VIX vwap: {:,.2f} %", (vix.last() - vixVwap) / vixVwap * 100);

    std::vector<brimo::Contract> futures;
    std::istringstream words(kFutures);
    for (std::string w; words >> w;) futures.push_back(brimo::contractForName(w));
    auto qualified = co_await state->qualify(futures);
    // The loop below pairs qualified[i] with futures[i], so the two lists must be equally long.
    if (qualified.size() != futures.size())
      throw std::runtime_error(fmt("Qualified {} of the futures {}", qualified.size(), kFutures));

    Value result = Value::object();
    for (std::size_t i = 0; i < qualified.size(); ++i) {
      // A slot can be empty even when the lengths agree, so it is tested before it is
      // dereferenced.
      if (!qualified[i]) throw std::runtime_error(fmt("Future {} did not qualify", futures[i].symbol));
      const brimo::LiveQuote& q = quoteOf(brimo::lookupKey(*qualified[i], &state->conIdCache));
      // Any future without a live quote or a usable average throws here, and then no result line
      // is logged for the others either.
      result[qualified[i]->localSymbol] = tickerScores(q);
    }
    logger::info("Result: {}", corvane::py::pformat(result));
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqAdviceMode>(
      "XeqAdviceMode", {"advice"},
      "Generate a market strength score based on active data metrics.\n"
      "\n"
      "    Usage:\n"
      "        advice [symbol ...]\n"
      "\n"
      "    Arguments:\n"
      "        * symbol: optional symbols to run statistics for; the default futures are always included\n"
      "\n"
      "    Metrics:\n"
      "        VWAP distances of the at-the-money SPX call and put, the VIX against its VWAP,\n"
      "        EMA crossovers of RTY, ES and NQ, and long (butt) and short (crown) signals\n"
      "\n"
      "    Examples:\n"
      "        advice\n"
      "        advice SPX SPY\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::advice
