// calc: evaluates a prefix calculator expression over numbers, quote rows,
// live quotes and account values (stravik/calc.h).
#include "corvane/core/log.h"
#include "corvane/core/output.h"
#include "stravik/calc.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::utilities::calc {

namespace {

// Joins the typed words back into one expression, evaluates it against the console's state, then
// prints and returns the result. A calculation error is logged and comes back as an error record
// instead of ending the command with an exception.
struct XeqCalc : Xeq {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*expression").help("Prefix expression, e.g. (grow 100 10 2)").into(words)}; }

  awaitable<Value> run() override {
    std::string text;
    // Puts one space between words, so "(grow", "100", "10", "2)" becomes "(grow 100 10 2)" again.
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    stravik::calc::Operand value;
    try {
      stravik::calc::Calculator calculator(*state);
      value = calculator.calc(text);
    } catch (const stravik::calc::CalcError& e) {
      // Only CalcError is turned into a record; other exceptions pass through to the caller.
      corvane::logger::error("[calc] {}", e.what());
      co_return Value{{"error", e.what()}};
    }
    std::string shown = value ? value->toSciString() : "None";
    corvane::output::out(text + " = " + shown + "\n");
    // An expression without a value prints "None" but returns an empty Value, so callers can tell
    // it from a result text.
    if (!value) co_return Value();
    co_return Value(shown);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqCalc>(
      "XeqCalc", {"calc"},
      "Calculate a prefix expression in 10-digit decimal arithmetic: (+ a b ...), (- ...), (* ...), (/ ...), "
      "(gains a b), (o qty price [mult]), (og qty entry exit [mult]), (r x [places]), (abs x), "
      "(grow base percent [duration]), (ac size price ...). Operands: numbers, :N for quote row N, "
      ":alias for an account value (:nl, :bp, :af ...), or a live quote's symbol.");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::calc
