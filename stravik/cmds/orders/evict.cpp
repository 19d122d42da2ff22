// evict: closes positions matching a symbol or wildcard pattern by running
// the console's `buy` with one order line per position: its quote key, the
// quantity with the sign reversed and an algorithm word (AF for options,
// PRTMKT for futures, MIDPRICE otherwise, or the word given). With a delta
// filter, option positions whose model delta is below it are kept.
#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/orders/common.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>

namespace stravik::cmds::orders::evict {

namespace {

using corvane::py::fmt;

const char* kHelp = R"(Evict a position using automatic order algos: options and futures options
close with AF (adaptive fast), futures with PRTMKT, everything else with
MIDPRICE.

Usage:
  evict <symbol> [qty] [delta] [algo]
  evict *  (evict all positions)

Arguments:
  * symbol: Position symbol; wildcards accepted (AAPL*, SPXW*).
    For futures, use MES* not MES.
  * qty: Quantity to evict; -1 (the default) evicts the entire position
  * delta: Only evict options whose model delta is at least this in absolute
    value (0, the default, evicts regardless of delta)
  * algo: Your own algo name instead of the default choice (one word, no
    blanks or quotes)

Returns:
  Nothing; one buy order line runs per matched position, all together once
  every position has been examined.

Examples:
  evict AAPL
  evict AAPL 50
  evict *
  evict MES*)";

// How long a live quote may take to show its first two-sided prices, and a
// model delta to arrive; then the position is not evicted.
constexpr auto kQuoteWait = std::chrono::seconds(10);
constexpr auto kDeltaWait = std::chrono::seconds(10);
// Pause between two readings of a missing delta or quote.
constexpr auto kPoll = std::chrono::milliseconds(3);

double readNumber(const Value& w) {
  auto d = corvane::py::parseFloat(w.get_ref<const std::string&>());
  if (!d || !std::isfinite(*d)) throw std::invalid_argument("not a number");
  return *d;
}

bool plainWord(const std::string& w) {
  return !w.empty() && w.find_first_of(" \t\n\r\f\v'\"") == std::string::npos;
}

bool isOption(const brimo::Contract& c) { return c.secType == "OPT" || c.secType == "FOP"; }

std::string algoFor(const brimo::Contract& c) {
  if (isOption(c)) return "AF";
  if (c.secType == "FUT") return "PRTMKT";
  return "MIDPRICE";
}

// A quantity as the `buy` line reads it: whole numbers without ".0".
std::string qtyText(double q) {
  if (q == std::trunc(q) && std::abs(q) < 1e15) return std::to_string(static_cast<long long>(q));
  return corvane::py::floatRepr(q);
}

struct XeqPositionEvict : Xeq {
  std::string sym;
  double qty = -1;
  double delta = 0;
  std::vector<std::string> algo;

  std::vector<DArg> argmap() override {
    return {
        // Position keys are upper case; match typed lower case as the
        // portfolio views and `rm` do.
        DArg("sym").conv([](const Value& w) { return Value(upper(w.get<std::string>())); }).into(sym),
        DArg("qty", readNumber)
            .check([](const Value& v) { return v.get<double>() != 0 && v.get<double>() >= -1; })
            .def(-1.0)
            .help("qty is the exact quantity to evict (or -1 to evict entire position)")
            .into(qty),
        DArg("delta", readNumber)
            .check([](const Value& v) { return v.get<double>() >= 0 && v.get<double>() <= 1; })
            .def(0.0)
            .help("only evict matching contracts with current delta >= X (not used if symbol isn't an option). "
                  "deltas are positive for all contracts in this case (so asking for 0.80 will evict calls with "
                  "delta >= 0.80 and puts with delta <= -0.80)")
            .into(delta),
        DArg("*algo")
            .check([](const Value& ws) {
              for (const auto& w : ws)
                if (!plainWord(w.get<std::string>())) return false;
              return true;
            })
            .help("Optionally provide your own evict algo name to override the default choice")
            .error("Algo must be one word without blanks or quotes")
            .into(algo),
    };
  }

  // Bid and ask of the key, both present and non-zero. A position without
  // a live quote gets one, with a bounded time to show prices.
  awaitable<std::pair<double, double>> twoSided(const brimo::Contract& contract, const std::string& key) {
    auto good = [&]() {
      auto q = state->currentQuote(key);
      return q && brimo::isset(q->first) && brimo::isset(q->second) && q->first != 0 && q->second != 0;
    };
    if (!state->currentQuote(key)) co_await addQuote(contract, key);
    auto waited = corvane::clock::Duration::zero();
    while (!good() && waited < kQuoteWait) {
      co_await corvane::clock::sleep(kPoll);
      waited += kPoll;
    }
    if (!good())
      throw std::runtime_error(fmt("[{}] No bid and ask for {}: nothing evicted", sym, brimo::nameForContract(contract)));
    co_return *state->currentQuote(key);
  }

  // Adds the live quote through the console's `add`; from the contract
  // when `add` could not resolve the key.
  awaitable<void> addQuote(const brimo::Contract& contract, const std::string& key) {
    corvane::logger::info("Quote didn't exist, adding now...");
    co_await state->runoplive("add", "\"" + key + "\"");
    if (!state->quoteState.contains(key)) state->addQuoteFromContract(contract);
  }

  // The model delta under the key, waited for (bounded); nullopt when none
  // arrived in time.
  awaitable<std::optional<double>> modelDelta(const std::string& key) {
    auto read = [&]() -> double {
      auto it = state->quoteState.find(key);
      if (it == state->quoteState.end())
        throw std::runtime_error(fmt("[{}] No live quote for {} after adding it", sym, key));
      const auto& t = it->second.ticker;
      if (!t || !t->modelGreeks || std::isnan(t->modelGreeks->delta)) return 0.0;
      return t->modelGreeks->delta;
    };
    auto waited = corvane::clock::Duration::zero();
    double d = read();
    while (d == 0 && waited < kDeltaWait) {
      co_await corvane::clock::sleep(kPoll);
      waited += kPoll;
      d = read();
    }
    if (d == 0) co_return std::nullopt;
    co_return d;
  }

  awaitable<Value> run() override {
    std::optional<double> asked;
    if (qty != -1) asked = qty;
    auto found = state->contractsForPosition(sym, asked);
    if (found.empty()) {
      corvane::logger::error("No contracts found for: {}", sym);
      co_return Value();
    }
    std::vector<awaitable<Value>> closes;
    for (auto& [foundContract, foundQty, price] : found) {
      (void)price;
      brimo::Contract contract = foundContract;
      double q = foundQty;
      const std::string key = brimo::lookupKey(contract, &state->conIdCache);
      const auto quote = co_await twoSided(contract, key);
      const double mid = (quote.first + quote.second) / 2.0;
      if (delta != 0 && isOption(contract)) {
        if (!state->quoteExists(contract)) co_await addQuote(contract, key);
        auto d = co_await modelDelta(key);
        if (!d) {
          corvane::logger::error("[{}] No model delta for {} within {} seconds; not evicting it", sym, key,
                                 std::chrono::duration_cast<std::chrono::seconds>(kDeltaWait).count());
          continue;
        }
        if (std::abs(*d) < delta) continue;
      }
      if (contract.conId == 0) {
        std::vector<brimo::Contract> one{contract};
        auto q1 = co_await state->qualify(std::move(one));
        if (q1.size() != 1 || !q1[0]) throw std::runtime_error(fmt("[{}] Cannot qualify {}", sym, key));
        contract = *q1[0];
      }
      std::string word = algo.empty() ? algoFor(contract) : algo.front();
      corvane::logger::info("[{}] [{}] Submitting through spread tracking order automation...", sym,
                            fmt("({}, {}, {})", corvane::py::repr(contract.localSymbol), q, mid));
      q = -q;
      std::string keyWord = key;
      if (keyWord.find(' ') != std::string::npos) keyWord = "\"" + keyWord + "\"";
      closes.push_back(state->runoplive("buy", keyWord + " " + qtyText(q) + " " + word));
    }
    if (!closes.empty()) co_await corvane::async::gather(std::move(closes));
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqPositionEvict>("XeqPositionEvict", {"evict"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::orders::evict
