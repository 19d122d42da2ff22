// straddle: adds one live spread quote of option legs around the money of an
// underlying (a stock, an index or a future): straddles, strangles, short
// wings and vertical spreads. It places no order.
//
// Width words, read left to right after upper-casing:
//   STRADDLE STRANGLE S    straddle mode (the mode at the start)
//   VERTICAL VERT V        vertical mode; the next word is the right:
//                          PUT CALL P C, or PS CS (a sold leg also sells a
//                          second one further out: x2.0 for puts, x1.5 for
//                          calls)
//   a number W             straddle mode: a put near price - |W| and a call
//                          near price + |W|, bought for +W and 0, sold for -W
//                          and -0; vertical mode: one leg near price + W,
//                          bought and sold in turn (the turn carries over
//                          vertical groups; a straddle width starts it anew)
// The legs go to `add` as one spread text, "BUY" before "SELL", then "C"
// before "P", then by strike.
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/numeric.h"
#include "corvane/core/occ.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/orders/common.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace stravik::cmds::orders::straddle {

namespace {

namespace logger = corvane::logger;
using corvane::py::fmt;
using corvane::py::repr;

constexpr int kQuoteAttempts = 100;

struct Leg {
  std::string side;   // "BUY" or "SELL"
  std::string right;  // "P" or "C"
  double strike = 0;
};

bool isModeWord(const std::string& w) {
  return w == "STRADDLE" || w == "STRANGLE" || w == "S" || w == "VERTICAL" || w == "VERT" || w == "V";
}
bool isStraddleMode(const std::string& w) { return w == "STRADDLE" || w == "STRANGLE" || w == "S"; }
bool isSideWord(const std::string& w) { return w == "PUT" || w == "CALL" || w == "P" || w == "C" || w == "PS" || w == "CS"; }

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A console variable read as a whole number (a fraction is dropped); `fallback`
// when unset or empty.
long long wholeVariable(const std::map<std::string, std::string>& vars, const std::string& name, long long fallback) {
  auto it = vars.find(name);
  if (it == vars.end() || it->second.empty()) return fallback;
  auto v = corvane::py::parseFloat(it->second);
  if (!v || !std::isfinite(*v) || std::abs(*v) > 1e9)
    throw std::invalid_argument(fmt("Console variable {} is not a whole number: {}", name, repr(Value(it->second))));
  return static_cast<long long>(std::trunc(*v));
}

// The option root of the legs.
std::string tradeSymbolOf(const brimo::Contract& c) {
  if (c.symbol == "SPX") return "SPXW";
  if (c.symbol == "NDX") return "NDXP";
  if (c.symbol == "VIX") return "VIXW";
  if (c.secType == "FUT") return "/" + c.symbol;
  return c.symbol;
}

struct XeqStraddleQuote : Xeq {
  std::string symbol;
  std::vector<std::string> widths;
  std::string tradingClass;  // kept for callers that build the record; the run uses its own
  double overrideATM = 0.0;
  long long expirationAway = 0;

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol")
            .conv([](const Value& w) { return Value(upper(w.get<std::string>())); })
            .check([](const Value& v) {
              const auto& s = v.get_ref<const std::string&>();
              return !s.empty() && !hasBlank(s) && !allDigits(s);
            })
            .help("Underlying for contracts to use for ATM quote and leg choices (we auto-convert SPX->SPXW and NDX->NDXP)")
            .into(symbol),
        DArg("*widths")
            .def(Value::array({"0"}))
            .help("How many points apart to place your legs (can be 0 to just to strangle P/C ATM). Multiple widths can be "
                  "defined. Positive widths are long and negative widths are short (all widths are priced in points away "
                  "from ATM).")
            .into(widths),
    };
  }

  // A width word read as a number of points; letters-only words and
  // unreadable or endless numbers are refused.
  double widthOf(const std::string& word) const {
    if (lettersOnly(word)) throw std::invalid_argument(fmt("[{}] Width {} is a word, not a number of points", symbol, repr(Value(word))));
    auto w = corvane::py::parseFloat(word);
    if (!w || !std::isfinite(*w)) throw std::invalid_argument(fmt("[{}] Width {} is not a number of points", symbol, repr(Value(word))));
    return *w;
  }

  awaitable<Value> run() override {
    // 1. Widths.
    if (widths.empty()) widths = {"0"};
    for (auto& w : widths) w = upper(w);

    // 2, 3. The underlying's contract.
    std::string tradingClassExtension;
    brimo::Contract contract;
    if (!symbol.empty() && symbol.front() == ':') {
      auto row = state->quoteResolve(symbol);
      if (!row || row->first.empty()) throw std::invalid_argument(fmt("[{}] No quote row to resolve", symbol));
      symbol = rowSymbol(row->first, row->second);
      contract = row->second;
    } else {
      auto dash = symbol.find('-');
      if (dash != std::string::npos) {
        if (symbol.find('-', dash + 1) != std::string::npos)
          throw std::invalid_argument(fmt("[{}] A symbol takes at most one trading class: SYMBOL-CLASS", symbol));
        tradingClassExtension = symbol.substr(dash + 1);
        symbol = symbol.substr(0, dash);
        if (symbol.empty() || tradingClassExtension.empty())
          throw std::invalid_argument(fmt("[{}-{}] A symbol takes at most one trading class: SYMBOL-CLASS", symbol, tradingClassExtension));
      }
      std::string prefix;
      if (symbol == "SPX" || symbol == "NQ" || symbol == "RTY" || symbol == "VX" || symbol == "VIX") prefix = "I:";
      contract = brimo::contractForName(prefix + symbol);
      logger::info("[{}{}] Looking up: {}", prefix, symbol, repr(brimo::toValue(contract)));
      std::vector<brimo::Contract> one{contract};
      auto found = co_await state->qualify(std::move(one));
      if (found.size() != 1 || !found[0] || found[0]->conId == 0)
        throw std::runtime_error("Why isn't contract qualified? contract=" + repr(brimo::toValue(contract)));
      contract = *found[0];
      logger::info("[{}] Found contract: {}", symbol, repr(brimo::toValue(contract)));
    }

    // 4. Kind.
    if (contract.secType != "STK" && contract.secType != "FUT" && contract.secType != "IND") {
      logger::error("Spreads are only supported on stocks and futures and index options, but you tried to run a spread on: {}",
                    repr(brimo::toValue(contract)));
      co_return Value();
    }

    // 5 to 9. The underlying's live quote, added when missing.
    std::string tradeSymbol = contract.symbol;
    const std::string quoteKey = brimo::lookupKey(contract, &state->conIdCache);
    tradeSymbol = tradeSymbolOf(contract);
    // The console adds an underlying by its quote key; a future by its root,
    // which names the front contract.
    std::string addWord = "\"" + quoteKey + "\"";
    if (contract.secType == "FUT") addWord = "/" + contract.symbol;
    bool found = false;
    bool failed = false;
    try {
      for (int attempt = 0; attempt < kQuoteAttempts && !found; ++attempt) {
        if (state->quoteState.contains(quoteKey)) {
          found = true;
          break;
        }
        logger::info("[{} :: {}] Quote doesn't exist yet, adding quote...", tradeSymbol, quoteKey);
        co_await runoplive("add", addWord);
        co_await corvane::clock::sleep(corvane::clock::Duration::zero());
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      logger::exception("Failed to find symbol for adding quotes!");
      failed = true;
    } catch (const std::exception&) {
      logger::exception("Failed to find symbol for adding quotes!");
      failed = true;
    }
    if (failed) co_return false;
    if (!found) {
      logger::error("Quote didn't work? Can't do this without a quote.");
      co_return false;
    }

    // 10. Strikes per expiration.
    std::string chainKey = quoteKey;
    if (contract.secType == "FUT") chainKey = "/" + contract.symbol;
    std::string chainArg = "\"" + chainKey + "\"";
    Value chain = co_await runoplive("chain", chainArg);
    if (!chain.is_object()) throw std::runtime_error(fmt("[{}] Option chain of {} is not a record", symbol, chainKey));
    if (chain.contains("error")) throw std::runtime_error(fmt("[{}] Option chain failed: {}", symbol, corvane::py::str(chain["error"])));
    Value strikes;
    if (chain.contains(chainKey)) strikes = chain[chainKey];
    else if (chain.contains(contract.symbol)) strikes = chain[contract.symbol];
    else throw std::runtime_error(fmt("[{}] Option chain has no entry for {}", symbol, chainKey));
    if (!strikes.is_object() || strikes.empty()) {
      logger::error("[{} :: {}] No strikes found?", symbol, chainKey);
      co_return Value();
    }

    // 11. The price at the money.
    double currentPrice = overrideATM;
    if (overrideATM == 0) {
      auto it = state->quoteState.find(quoteKey);
      double bid = brimo::kNaN, ask = brimo::kNaN, last = brimo::kNaN;
      if (it != state->quoteState.end()) {
        bid = it->second.bid();
        ask = it->second.ask();
        last = it->second.last();
      }
      if (brimo::isset(bid) && brimo::isset(ask)) {
        currentPrice = (bid + ask) / 2;
      } else if (!brimo::isset(last)) {
        logger::error("No prices are populated, so we can't find a market price!");
        co_return Value();
      } else {
        if (contract.secType != "IND") logger::warning("[{}] Quotes aren't populated, so using LAST price", contract.symbol);
        currentPrice = last;
      }
      long long roundto = wholeVariable(state->localvars, "roundto", 0);
      if (roundto != 0 && contract.secType == "FUT" && currentPrice > 1000)
        currentPrice = corvane::roundnear(roundto, currentPrice);
      logger::info("[{}] Using ATM price: {:,.2f}", symbol, currentPrice);
    } else {
      logger::info("[{}] Using ATM price: {:,.2f}", symbol, currentPrice);
    }

    // 12 to 14. Expiration: the first on or after today (tomorrow from 16:00
    // US/Eastern on) plus "dte" days.
    std::vector<std::string> keys;
    for (auto it = strikes.begin(); it != strikes.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    std::string keyList;
    for (const auto& k : keys) {
      if (!keyList.empty()) keyList += ", ";
      keyList += k;
    }
    logger::info("Expiration dates ({}): {}", keys.size(), keyList);
    const long long dte = wholeVariable(state->localvars, "dte", 0);
    auto now = corvane::mtime::nowEastern();
    auto day = now.date();
    if (now.hour() >= 16) day = corvane::mtime::addDays(day, 1);
    day = corvane::mtime::addDays(day, static_cast<int>(dte));
    const std::string target = corvane::mtime::compactDate(day);
    auto at = std::lower_bound(keys.begin(), keys.end(), target);
    expirationAway = 0;
    if (at == keys.end())
      throw std::runtime_error(fmt("[{}] No expiration on or after {} (the last listed is {})", symbol, corvane::mtime::isoDate(day),
                                   keys.back()));
    const std::string useExp = *at;
    logger::info("Using start date {} to discover nearest expiration ({} DTE): {}", corvane::mtime::isoDate(day), dte, useExp);

    // 15. Strikes of the expiration and the one at the money.
    std::vector<double> useChain;
    const Value& listed = strikes[useExp];
    if (listed.is_array())
      for (const auto& k : listed)
        if (k.is_number()) useChain.push_back(k.get<double>());
    if (useChain.empty() || (listed.is_array() && useChain.size() != listed.size()))
      throw std::runtime_error(fmt("[{}] Expiration {} has no usable strike list", symbol, useExp));
    auto nearest = [&](double price) { return useChain[static_cast<std::size_t>(brimo::find_nearest(useChain, price))]; };
    const double atmStrike = nearest(currentPrice);
    // A width that reaches past the listed strikes would land every leg on
    // the last strike (two such widths give the same legs twice): refused.
    const auto [lowest, highest] = std::minmax_element(useChain.begin(), useChain.end());
    auto reach = [&](double target, const std::string& word) {
      if (!std::isfinite(target) || target < *lowest || target > *highest)
        throw std::invalid_argument(fmt("[{}] Width {} reaches past the listed strikes of {} ({} to {})", symbol,
                                        repr(Value(word)), useExp, *lowest, *highest));
      return nearest(target);
    };

    // 16. Legs.
    std::vector<Leg> legs;
    std::string currentStrategy = "STRADDLE";
    std::string currentSide;  // empty: unset
    bool currentlyLong = false;
    for (const auto& word : widths) {
      if (isModeWord(word)) {
        currentStrategy = word;
        currentSide.clear();
        continue;
      }
      if (isStraddleMode(currentStrategy)) {
        double w = widthOf(word);
        currentSide.clear();
        currentlyLong = false;
        std::string side = std::signbit(w) ? "SELL" : "BUY";
        double d = std::abs(w);
        double put = d == 0 ? atmStrike : reach(currentPrice - d, word);
        double call = d == 0 ? atmStrike : reach(currentPrice + d, word);
        if (!(put <= atmStrike && atmStrike <= call))
          throw std::runtime_error(fmt("[{}] Strikes out of order: put {} atm {} call {}", symbol, put, atmStrike, call));
        legs.push_back({side, "P", put});
        legs.push_back({side, "C", call});
        continue;
      }
      if (currentSide.empty()) {
        if (!isSideWord(word))
          throw std::invalid_argument(fmt("[{}] A vertical needs its side first (PUT CALL P C PS CS), not {}", symbol, repr(Value(word))));
        currentSide = word;
        continue;
      }
      double w = widthOf(word);
      std::string right(1, currentSide.front());
      legs.push_back({currentlyLong ? "SELL" : "BUY", right, w == 0 ? atmStrike : reach(currentPrice + w, word)});
      if (currentlyLong && (currentSide == "PS" || currentSide == "CS")) {
        double factor = currentSide.front() == 'P' ? 2.0 : 1.5;
        legs.push_back({"SELL", right, w == 0 ? atmStrike : reach(currentPrice + w * factor, word)});
      }
      currentlyLong = !currentlyLong;
    }

    // 17, 18.
    if (currentStrategy == "STRADDLE" && legs.size() == 2) {
      double put = legs[0].strike, call = legs[1].strike;
      logger::info("[{} :: {}] USING SPREAD: [put {:.2f}] <-(${:,.2f} wide)-> [atm {:.2f}] <-(${:,.2f} wide)-> [call {:.2f}]",
                   symbol, tradeSymbol, put, atmStrike - put, atmStrike, call - atmStrike, call);
    }
    std::stable_sort(legs.begin(), legs.end(), [](const Leg& a, const Leg& b) {
      return std::tie(a.side, a.right, a.strike) < std::tie(b.side, b.right, b.strike);
    });
    Value report = Value::array();
    for (const auto& l : legs) report.push_back(corvane::makeTuple({l.side, l.right, l.strike}));
    logger::info("Legs Report: {}", repr(report));
    if (legs.empty()) {
      logger::error("No legs generated? What went wrong?");
      co_return Value();
    }

    // 20. One spread quote.
    std::string spread;
    for (const auto& l : legs) {
      if (!spread.empty()) spread += ' ';
      spread += l.side + " 1 " + corvane::formatOcc(tradeSymbol, useExp, l.right.front(), l.strike, tradingClassExtension);
    }
    std::string quoted = "\"" + spread + "\"";
    co_return co_await runoplive("add", quoted);
  }
};

const char* const kHelp =
    "Generate straddle/strangle quotes for a symbol. ONLY adds quotes, does NOT place orders.\n"
    "\n"
    "Usage:\n"
    "  straddle <symbol> <widths...>\n"
    "  straddle <symbol> vertical [call|put] <strike1> <strike2>\n"
    "  straddle <symbol> v [c|p] <offset1> <offset2>\n"
    "\n"
    "Arguments:\n"
    "  symbol     Underlying (SPX, AAPL, /ES ...), SYMBOL-CLASS for a trading class, or :N for a quote row\n"
    "  widths     Points away from the money: 0 is the at-the-money straddle, a positive width a bought\n"
    "             strangle, a negative width sells (short wings); several widths add several pairs\n"
    "  vertical   Switches to vertical spreads (also vert, v); straddle, strangle or s switch back\n"
    "  call|put   The right of the vertical (c, p; cs, ps also sell a second leg further out);\n"
    "             the offsets that follow are bought and sold in turn\n"
    "\n"
    "Result: the result of adding the spread quote; false when the underlying has no live quote;\n"
    "nothing when no spread could be built.\n"
    "\n"
    "Examples:\n"
    "  straddle SPX 0                      at-the-money straddle\n"
    "  straddle SPX 0 -10                  iron condor: bought straddle, sold strangle 10 points out\n"
    "  straddle SPX vertical call 0 10     vertical call spread\n"
    "  straddle SPX v p -5 -10             vertical put spread";

}  // namespace

void load() {
  static const auto& cls = command<XeqStraddleQuote>("XeqStraddleQuote", {"straddle"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::orders::straddle
