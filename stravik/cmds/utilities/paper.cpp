// paper: records a simulated trade in the paper ledger of the typed symbol
// word and logs the ledger's profit at the live mid price.
#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <cmath>
#include <optional>

namespace stravik::cmds::utilities::paper {

namespace {

namespace logger = corvane::logger;
using corvane::py::repr;

// A typed number; NaN and infinities would poison the ledger's sums, so
// they are refused with the other unreadable words.
double finiteNumber(const Value& word, const char* what) {
  auto x = corvane::py::parseFloat(word.get<std::string>());
  // Text that does not parse and text that parses to an infinity or NaN end in the same exception,
  // which names the argument and quotes the typed word.
  if (!x || !std::isfinite(*x)) throw std::invalid_argument(std::string(what) + " is not a finite number: " + repr(word));
  return *x;
}

struct XeqPaper : Xeq {
  std::string symbol;
  double qty = 0;
  std::optional<double> price;

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol").help("Symbol to trade").into(symbol),
        DArg("qty").help("Quantity to trade").conv([](const Value& w) { return Value(finiteNumber(w, "Quantity")); }).into(qty),
        DArg("*price")
            .help("Price to trade (optional; will be looked up live if not provided)")
            .conv([](const Value& words) {
              // The starred argument arrives as a list, so an omitted price is an empty list and
              // becomes a null value rather than 0. When words are present, the first one is the
              // price.
              if (words.empty()) return Value();
              double p = finiteNumber(words.front(), "Price");
              if (p < 0) throw std::invalid_argument("Price is negative: " + repr(words.front()));
              return Value(p);
            })
            .into(price),
    };
  }

  awaitable<Value> run() override {
    // The typed word names the ledger, before and whatever the resolution.
    brimo::PaperLedger& ledger = state->paperLog[symbol];

    auto found = co_await state->positionalQuoteRepopulate(symbol);

    std::optional<double> current;
    // The live price stays empty unless a contract was found, it has a quote, and both sides are
    // finite and nonzero. A bid of 100 and an ask of 102 give 101; an ask of 0 gives no price, not
    // 50.
    if (found.second) {
      auto quote = state->currentQuote(brimo::lookupKey(*found.second, &state->conIdCache));
      if (quote) {
        auto [bid, ask] = *quote;
        if (std::isfinite(bid) && std::isfinite(ask) && bid != 0 && ask != 0) current = (bid + ask) / 2;
      }
    }

    // A quantity of 0 records nothing and goes straight to the report, so the ledger can be viewed
    // without trading.
    if (qty != 0) {
      // A typed price of 0 counts as none and falls back to the midpoint, which may itself be
      // empty. The ledger answers with the reason for a refusal, and an empty string means the
      // trade was taken.
      if (std::string refused = ledger.log(qty, (price && *price != 0) ? price : current); !refused.empty()) {
        logger::error("[{}] Paper trade refused: {}", symbol, refused);
        co_return Value{{"error", "Paper trade refused: " + refused}};
      }
    }
    // Comes after the logging so that the report includes the trade just made.
    Value report = ledger.report(current);
    logger::info("[{}] Profit Report: {}", symbol, corvane::py::pformat(report));
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqPaper>(
      "XeqPaper", {"paper"},
      "Run a paper trading simulation for buying/selling instruments.\n"
      "\n"
      "    Usage:\n"
      "        paper <symbol> <qty> [price]\n"
      "\n"
      "    Arguments:\n"
      "        * symbol: the symbol to simulate trading for\n"
      "        * qty: the quantity to trade, positive to buy and negative to sell\n"
      "        * price: the trade price (optional; the live quote's midpoint when none is given)\n"
      "\n"
      "    Examples:\n"
      "        paper AAPL 100          paper trade 100 shares at the live price\n"
      "        paper AAPL 100 150.00   paper trade 100 shares at 150.00\n"
      "        paper AAPL -50          paper sell 50 shares\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::paper
