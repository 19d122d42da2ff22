// fast: a momentum order. Buys calls or puts of one underlying spread over
// one or several strikes near the money, within a dollar budget, at the live
// asks, through the console's `buy`.
//
// The run, in order: resolve a ":N" row; `chain` for the strikes; `add` the
// underlying; pick the expiration (today until 16:15 US/Eastern, then the
// next day, moved on by `expirationAway`); wait briefly for the underlying's
// price; choose the strikes (one at the start, one skipped out, or all up to
// a price bound); `add` their options; plan the budget in rounds (3/2/1
// contracts of the first strike, 2/1 of the second, 1 of the rest per round,
// each at its ask of that moment); report the plan; stop here in preview;
// otherwise wait until every planned option shows both sides, then send all
// `buy` lines at once.
//
// Every loop and wait here has a bound: the strike search, the budget
// rounds, the ask wait and the two-sided wait. Nothing is sent before every
// planned option is ready, so a run that stops places no order.

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/core/async.h"
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/occ.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/orders/common.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace stravik::cmds::orders::fast {

namespace {

namespace logger = corvane::logger;
using corvane::py::fmt;
using corvane::py::repr;

// Bounds of the run's waits and searches.
constexpr int kPriceAttempts = 5;        // underlying price, 0.14 s apart
constexpr double kPriceWait = 0.14;
constexpr int kAskChecks = 25;           // one option's ask, 0.075 s apart
constexpr double kQuoteWait = 0.075;
constexpr int kTwoSidedWaits = 200;      // both sides of one option: 15 s
constexpr int kMaxWidenings = 1000;      // price-bound rounds of the strike search
constexpr long kMaxPlanRounds = 10000;   // budget rounds

long long readInt(const Value& word) {
  auto v = corvane::py::parseInt(word.get<std::string>());
  if (!v) throw std::invalid_argument("not a whole number");
  return *v;
}

double readBudget(const Value& word) {
  double d = readFloat(word);
  if (!std::isfinite(d)) throw std::invalid_argument("not a finite number");
  return d;
}

// A price the run can use: received and finite.
bool known(double x) { return brimo::isset(x); }

Value strikeList(const std::vector<double>& strikes) {
  Value out = Value::array();
  for (double k : strikes) out.push_back(k);
  return out;
}

struct XeqOrderFast : Xeq {
  std::string symbol;
  std::string direction;
  double amount = 0.0;
  long long gaps = 0;
  long long atm = 0;
  long long expirationAway = 0;
  double percentageRun = 0.0;
  std::vector<std::string> preview;

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol")
            .conv([](const Value& w) { return Value(upper(w.get<std::string>())); })
            .check([](const Value& v) { return !v.get<std::string>().empty() && !hasBlank(v.get<std::string>()); })
            .help("Underlying for contracts")
            .into(symbol),
        DArg("direction")
            .conv([](const Value& w) {
              auto s = upper(w.get<std::string>());
              if (s.empty()) throw std::invalid_argument("empty word");
              return Value(s.substr(0, 1));
            })
            .check([](const Value& v) { return v == "P" || v == "C"; })
            .help("side to buy / trade kind to execute (puts or calls)")
            .into(direction),
        DArg("amount", readBudget).help("Maximum dollar amount to spend").into(amount),
        // A negative spacing would step the strike search backwards or not at all.
        DArg("gaps", readInt)
            .check([](const Value& v) { return v.get<long long>() >= 0; })
            .help("pick strikes N apart (e.g. use 2 for room to lock gains with butterflies)")
            .into(gaps),
        DArg("atm", readInt)
            .help("Number of strikes away from ATM to target for starting. Can be negative to start ITM.")
            .into(atm),
        // Before the nearest expiration lie only expired ones.
        DArg("expirationAway", readInt)
            .check([](const Value& v) { return v.get<long long>() >= 0; })
            .help("use N next expiration date (0 is NEAREST, 1 is NEXT, 2 is NEXT NEXT, ...)")
            .into(expirationAway),
        DArg("percentageRun", [](const Value& w) { return Value(readFloat(w)); })
            .check([](const Value& v) {
              double d = v.get<double>();
              return d >= 0 && std::isfinite(d);
            })
            .help("percentage from current price for strikes to buy (0.03 => buy up to 3% OTM strikes, etc) "
                  "\xe2\x80\x94 OR \xe2\x80\x94\xc2\xa0if 1+ then SKIP N STRIKES FROM ATM for first buy")
            .into(percentageRun),
        DArg("*preview")
            .help("If any other arguments present, order not placed, only order logic reported.")
            .into(preview),
    };
  }

  // The key a planned option is read under before it is placed: an SPX root
  // is listed under its weekly class.
  std::string placingKey(const std::string& occ) const {
    if (occ.rfind("SPX", 0) == 0 && occ.rfind("SPXW", 0) != 0) return "SPXW" + occ.substr(3);
    return occ;
  }

  // The live quote of an option while planning: under its own symbol, else
  // under its placing key (the console lists SPX-root options by their
  // trading class, SPXW).
  brimo::LiveQuote* optionQuote(const std::string& occ) {
    auto it = state->quoteState.find(occ);
    if (it == state->quoteState.end()) it = state->quoteState.find(placingKey(occ));
    return it == state->quoteState.end() ? nullptr : &it->second;
  }

  brimo::LiveQuote* priceQuote(const std::string& key) {
    auto it = state->quoteState.find(key);
    if (it == state->quoteState.end()) {
      // The console's own key for that symbol ("SPX" is listed as "I:SPX").
      auto c = brimo::contractForName(key);
      if (c) it = state->quoteState.find(brimo::lookupKey(c, &state->conIdCache));
    }
    if (it == state->quoteState.end())
      throw std::runtime_error(fmt("[{}] No live quote of {} to price the order from", symbol, key));
    return &it->second;
  }

  static double multiplierOf(const brimo::Contract& c) {
    if (c.multiplier.empty()) return 1.0;
    auto m = corvane::py::parseFloat(c.multiplier);
    if (!m || !std::isfinite(*m) || *m <= 0) throw std::runtime_error("Contract multiplier is not a positive number: " + c.multiplier);
    return *m;
  }

  awaitable<Value> run() override {
    // 1. A quote-row reference names its row's symbol.
    std::string initSym = symbol;
    if (!symbol.empty() && symbol.front() == ':') {
      auto row = state->quoteResolve(symbol);
      if (!row || row->first.empty()) {
        logger::error("[{}] Symbol not found for mapping?", initSym);
        co_return Value();
      }
      std::string resolved = rowSymbol(row->first, row->second);
      if (resolved.find(' ') != std::string::npos) {
        logger::error("[{}] Row holds no single underlying: {}", initSym, resolved);
        co_return Value();
      }
      symbol = resolved;
    }

    // 2, 3. Strikes of every expiration, under the resolved symbol.
    Value chain = co_await runoplive("chain", symbol);
    if (!chain.is_object() || chain.empty()) {
      logger::error("[{}] No strikes found?", symbol);
      co_return Value();
    }
    initSym = symbol;
    if (upper(symbol) == "SPXW") initSym = "SPX";
    if (!chain.contains(initSym) || !chain[initSym].is_object()) {
      if (chain.contains("error")) throw std::runtime_error(fmt("[{}] Option chain failed: {}", symbol, corvane::py::str(chain["error"])));
      throw std::runtime_error(fmt("[{}] Option chain has no entry for {}", symbol, initSym));
    }
    const Value expirations = chain[initSym];

    // 4. The underlying's live quote.
    std::string quoted = "\"" + initSym + "\"";
    co_await runoplive("add", quoted);

    // 5, 6. Expiration: the first on or after today (tomorrow from 16:15
    // US/Eastern on), moved on by expirationAway, the last one at most.
    auto now = corvane::mtime::nowEastern();
    auto day = now.date();
    if (now.hour() * 60 + now.minute() >= 16 * 60 + 15) day = corvane::mtime::addDays(day, 1);
    std::string expirationFmt = corvane::mtime::compactDate(day);

    std::vector<std::string> sstrikes;
    for (auto it = expirations.begin(); it != expirations.end(); ++it) sstrikes.push_back(it.key());
    std::sort(sstrikes.begin(), sstrikes.end());
    if (sstrikes.empty()) {
      logger::error("[{}] No strikes found? Does this symbol have options?", symbol);
      co_return Value();
    }
    auto at = std::lower_bound(sstrikes.begin(), sstrikes.end(), expirationFmt);
    if (at == sstrikes.end())
      throw std::runtime_error(fmt("[{}] No expiration on or after {} (the last listed is {})", symbol, expirationFmt, sstrikes.back()));
    auto useExpIdx = static_cast<long long>(at - sstrikes.begin());
    auto left = static_cast<long long>(sstrikes.size()) - 1 - useExpIdx;
    std::string useExp = sstrikes[static_cast<std::size_t>(useExpIdx + std::min(expirationAway, left))];
    std::vector<double> useChain;
    const Value& listed = expirations[useExp];
    if (!listed.is_array()) throw std::runtime_error(fmt("[{}] Option chain of {} is not a strike list", symbol, useExp));
    for (const auto& k : listed) {
      if (!k.is_number()) throw std::runtime_error(fmt("[{}] Option chain of {} holds a strike that is not a number", symbol, useExp));
      useChain.push_back(k.get<double>());
    }
    logger::info("[{} :: {} :: {}] Using expiration {} having chain: {}", initSym, direction, useExpIdx, useExp,
                 repr(strikeList(useChain)));

    // 7, 8. The underlying's price: last, else close; a few short waits.
    std::string useQuoteSymbol = symbol;
    if (symbol == "SPX" || symbol == "SPXW") useQuoteSymbol = "SPX";
    else if (symbol == "NDX" || symbol == "NDXW") useQuoteSymbol = "MNQ";
    // The console files some symbols under another key: "SPX" as "I:SPX",
    // a future's root "/ES" as its front month "/ESZ6".
    if (!state->quoteState.contains(useQuoteSymbol)) {
      auto found = co_await state->positionalQuoteRepopulate(useQuoteSymbol);
      if (!found.first.empty() && state->quoteState.contains(found.first)) useQuoteSymbol = found.first;
    }
    double currentPrice = brimo::kNaN;
    for (int attempt = 0; attempt < kPriceAttempts; ++attempt) {
      brimo::LiveQuote* quote = priceQuote(useQuoteSymbol);
      double price = known(quote->last()) ? quote->last() : quote->close();
      currentPrice = price;
      if (known(price)) {
        logger::info("[{} :: {}] Using quote last price: {}", symbol, direction, price);
        break;
      }
      logger::warning("[{} :: {}] [{}] Quotes not all populated ({}). Waiting for activity...", symbol, direction, attempt,
                      quote->last());
      co_await corvane::clock::sleepSeconds(kPriceWait);
    }

    // 9. Start position: the nearest strike moved by atm out of the money.
    const bool usingCalls = direction == "C";
    if (!known(currentPrice)) {
      logger::error("No current price found, can't continue.");
      co_return Value();
    }
    const long long directionMul = usingCalls ? 1 : -1;
    const auto count = static_cast<long long>(useChain.size());
    if (count == 0) {
      logger::error("[{} :: {}] Expiration {} lists no strikes; nothing to buy.", symbol, direction, useExp);
      co_return Value();
    }
    double boundaryPrice = currentPrice;
    const long long nearest = brimo::find_nearest(useChain, currentPrice);
    long long firstStrikeIdx = -1;
    if (atm > -count && atm < count) firstStrikeIdx = nearest + directionMul * atm;
    if (firstStrikeIdx < 0 || firstStrikeIdx >= count) {
      logger::error("[{} :: {}] No strike {} strikes away from the money in expiration {} ({} strikes listed); nothing to buy.",
                    symbol, direction, atm, useExp, count);
      co_return Value();
    }
    auto strikeAt = [&](long long pos) { return useChain[static_cast<std::size_t>(pos)]; };

    // 10. Strikes.
    std::vector<double> buyStrikes;
    if (percentageRun == 0) {
      double k = strikeAt(firstStrikeIdx);
      logger::info("No width requested, so using: {}", k);
      buyStrikes.push_back(k);
    } else if (percentageRun >= 1) {
      double whole = std::floor(percentageRun);
      long long pos = firstStrikeIdx;
      if (whole < static_cast<double>(count)) {
        long long p = firstStrikeIdx + directionMul * static_cast<long long>(whole);
        if (p >= 0 && p < count) pos = p;
      }
      double k = strikeAt(pos);
      if (whole < 9e18) logger::info("Requested ATM+{} width, so using: {}", static_cast<long long>(whole), k);
      else logger::info("Requested ATM+{:.0f} width, so using: {}", whole, k);
      buyStrikes.push_back(k);
    } else {
      const double factor = 1 + percentageRun;
      // Offsets stay below 100 in magnitude, so a spacing past that only
      // ever visits the start.
      const long long step = (std::min<long long>(gaps, 100) + 1) * directionMul;
      for (int round = 0; buyStrikes.empty(); ++round) {
        double before = boundaryPrice;
        boundaryPrice = usingCalls ? boundaryPrice * factor : boundaryPrice / factor;
        if (round == kMaxWidenings || boundaryPrice == before || !std::isfinite(boundaryPrice)) {
          logger::error("[{} :: {}] No strike within reach from {:,.2f} after {} widenings of the price bound; nothing to buy.",
                        symbol, direction, currentPrice, round);
          co_return Value();
        }
        for (long long offset = 0; offset > -100 && offset < 100; offset += step) {
          long long pos = firstStrikeIdx + offset;
          if (pos < 0 || pos >= count) break;
          double k = strikeAt(pos);
          logger::info("Checking strike vs. boundary: ${:,.3f} v ${:,.3f}", k, boundaryPrice);
          if (usingCalls ? k > boundaryPrice : k < boundaryPrice) break;
          buyStrikes.push_back(k);
        }
      }
    }
    logger::info("[{} :: {}] Selected strikes to purchase: {}", symbol, direction, repr(strikeList(buyStrikes)));

    // 11, 12. Their option symbols, as live quotes.
    std::vector<std::string> occs;
    for (double k : buyStrikes) occs.push_back(corvane::formatOcc(symbol, useExp, direction.front(), k));
    std::string joined;
    for (const auto& o : occs) {
      if (!joined.empty()) joined += ' ';
      joined += o;
    }
    logger::info("Adding quotes for: {}", joined);
    co_await runoplive("add", joined);

    // Budget rounds.
    std::vector<std::pair<std::string, long long>> buyQty;  // plan order
    auto planText = [&] {
      std::string out;
      for (const auto& [occ, q] : buyQty) {
        if (!out.empty()) out += ' ';
        out += occ + "=" + std::to_string(q);
      }
      return out;
    };
    double remaining = amount;
    double spend = 0.0;
    std::size_t skip = 0;
    const std::size_t strikesCount = occs.size();
    bool abandoned = false;
    for (long rounds = 0; remaining > 0 && skip < strikesCount; ++rounds) {
      if (rounds == kMaxPlanRounds) {
        logger::warning("[{} :: {}] Planning stopped after {} rounds", symbol, direction, rounds);
        break;
      }
      logger::info("[{} :: {}] Remaining: ${:,.2f} plan {}", symbol, direction, remaining,
                   buyQty.empty() ? std::string("[none yet]") : planText());
      for (std::size_t p = 0; p < strikesCount; ++p) {
        const std::string& occ = occs[p];
        brimo::LiveQuote* qs = optionQuote(occ);
        if (!qs) {
          logger::error("[{}] Quote doesn't exist? Can't continue!", occ);
          co_return Value();
        }
        const double multiplier = multiplierOf(qs->contract);
        double ask = qs->ask() * multiplier;
        logger::info("Iterating [cost ${:,.2f}]: {}", ask, occ);
        bool populated = false;
        for (int check = 0; check < kAskChecks; ++check) {
          if (known(ask)) {
            populated = true;
            break;
          }
          logger::warning("Ask not populated. Waiting...");
          try {
            co_await corvane::clock::sleepSeconds(kQuoteWait);
          } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
            abandoned = true;
          }
          if (abandoned) break;
          qs = optionQuote(occ);
          if (!qs) {
            logger::error("[{}] Quote doesn't exist? Can't continue!", occ);
            co_return Value();
          }
          ask = qs->ask() * multiplier;
        }
        if (abandoned) {
          logger::error("[FAST Order] Request termination received. Abandoning! No orders were placed.");
          co_return Value();
        }
        if (!populated) {
          logger::warning("Failed to populate quote, so using market price...");
          ask = qs->marketPrice() * multiplier;
        }
        // A cost of zero or below would fit the budget for ever.
        if (known(ask) && ask <= 0) logger::warning("[{}] Contract cost ${:,.2f} is not above zero; not buying it", occ, ask);
        static const std::vector<std::vector<long long>> kQuantities = {{3, 2, 1}, {2, 1}, {1}};
        bool planned = false;
        if (known(ask) && ask > 0) {
          for (long long q : kQuantities[std::min<std::size_t>(p, 2)]) {
            double cost = ask * static_cast<double>(q);
            if (cost + spend < amount) {
              auto entry = std::find_if(buyQty.begin(), buyQty.end(), [&](const auto& e) { return e.first == occ; });
              if (entry == buyQty.end()) buyQty.emplace_back(occ, q);
              else entry->second += q;
              spend += cost;
              remaining -= cost;
              planned = true;
              break;
            }
          }
        }
        if (!planned) ++skip;
      }
    }

    long long total = 0;
    for (const auto& e : buyQty) total += e.second;
    logger::info("[{} :: {}] Buying plan for {} contracts (est ${:,.2f}): {}", symbol, direction, total, spend, planText());
    std::string previewTag;
    if (!preview.empty()) previewTag = "[PREVIEW] ";
    logger::info("{}[{} :: {}] Ordering ${:,.2f} of {} apart between {:,.2f} and {:,.2f} ({:,.2f})", previewTag, symbol,
                 direction, amount, gaps, currentPrice, boundaryPrice, std::abs(currentPrice - boundaryPrice));
    if (!preview.empty()) co_return Value();

    // Every planned option must show both sides before anything is sent.
    std::vector<std::string> placement;
    for (const auto& [occ, qty] : buyQty) {
      const std::string key = placingKey(occ);
      for (int waits = 0;; ++waits) {
        auto it = state->quoteState.find(key);
        if (it == state->quoteState.end())
          throw std::runtime_error(fmt("[{}] No live quote under {} to place the order from; no orders were placed.", occ, key));
        if (known((it->second.bid() + it->second.ask()) / 2)) break;
        if (waits == kTwoSidedWaits) {
          logger::error("[{}] No bid and ask after {:.0f} seconds; no orders were placed.", key, kTwoSidedWaits * kQuoteWait);
          co_return Value();
        }
        co_await corvane::clock::sleepSeconds(kQuoteWait);
      }
      std::string algo = "AF";
      if (occ.find("SPXW") != std::string::npos) algo = "PRTMKT";
      placement.push_back(occ + " " + std::to_string(qty) + " " + algo);
    }

    std::vector<awaitable<Value>> requests;
    for (const auto& line : placement) requests.push_back(runoplive("buy", line));
    auto results = co_await corvane::async::gather(std::move(requests));
    Value shown = Value::array();
    for (auto& r : results) shown.push_back(std::move(r));
    logger::info("Placed results: {}", repr(shown));
    co_return true;
  }
};

const char* const kHelp =
    "Buy a momentum order of calls or puts spread over strikes near the money, within a dollar budget.\n"
    "\n"
    "Usage:\n"
    "  fast <symbol> <direction> <amount> <gaps> <atm> <expirationAway> <percentageRun> [preview...]\n"
    "\n"
    "Arguments:\n"
    "  symbol          Underlying for contracts, or :N for a quote row\n"
    "  direction       P for puts or C for calls (puts, calls, p, c ...)\n"
    "  amount          Maximum dollar amount to spend\n"
    "  gaps            pick strikes N apart (0 or more)\n"
    "  atm             strikes away from ATM to start at; negative starts ITM\n"
    "  expirationAway  0 the nearest expiration, 1 the next, ...\n"
    "  percentageRun   0: one strike at the start; below 1: every strike up to that fraction OTM;\n"
    "                  1 or more: one strike, skipping that many from the start\n"
    "  preview         any further word: report the plan, place nothing\n"
    "\n"
    "Result: true once the orders were sent; nothing after a preview or when the run stops early.\n"
    "\n"
    "Examples:\n"
    "  fast SPXW c 5000 0 0 0 0.003        buy SPXW calls up to 0.3% out of the money for $5,000\n"
    "  fast AAPL p 2000 1 1 0 0 preview    show the plan for $2,000 of one AAPL put, one strike OTM";

}  // namespace

void load() {
  static const auto& cls = command<XeqOrderFast>("XeqOrderFast", {"fast"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::orders::fast
