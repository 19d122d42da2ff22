// quote: the live quote table (or the rows of the given keys) with prices.
#include "corvane/core/output.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/wildcard.h"
#include "stravik/cmds/base.h"

#include <cmath>

namespace stravik::cmds::quotes::quote {

namespace {
// NaN marks a price that has not arrived; it becomes null, as JSON has no NaN.
Value price(double x) { return std::isnan(x) ? Value() : Value(x); }

struct XeqQuote : Xeq {
  std::vector<std::string> patterns;
  std::vector<DArg> argmap() override { return {DArg("*patterns").help("Quote keys or shell patterns").into(patterns)}; }

  awaitable<Value> run() override {
    Value out = Value::array();
    // Counts from 0 over the whole table, including quotes the patterns leave out, so a filtered
    // listing keeps each quote's row number in the full one: if only the third quote matches, it
    // shows as row 2.
    std::size_t row = 0;
    for (auto& [key, q] : state->quotesPositional()) {
      // Without patterns each quote is wanted; with several, one match is enough.
      bool want = patterns.empty();
      for (const auto& p : patterns) want = want || corvane::wildcardMatch(key, p);
      if (want) {
        // Field by field: a braced record goes through a list of pairs first.
        Value r = Value::object();
        r["row"] = row;
        r["key"] = key;
        r["bid"] = price(q->bid());
        r["ask"] = price(q->ask());
        r["last"] = price(q->last());
        r["close"] = price(q->close());
        out.push_back(std::move(r));
        auto show = [](double x) { return std::isnan(x) ? std::string("-") : corvane::py::formatValue(Value(x), ",.2f"); };
        // The printed line shows bid, ask and last, with "-" for a missing price; the close goes
        // into the returned record only.
        corvane::output::out(corvane::py::fmt("{:>3} {:<24} {:>12} {:>12} {:>12}", row, key, show(q->bid()), show(q->ask()),
                                               show(q->last())) +
                             "\n");
      }
      ++row;
    }
    co_return out;
  }
};
}  // namespace

void load() {
  static const auto& cls = command<XeqQuote>("XeqQuote", {"quote", "q"}, "Show live quotes.");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::quote
