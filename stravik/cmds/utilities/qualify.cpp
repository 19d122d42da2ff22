// qualify: resolves symbols with the broker in one request, ahead of later
// use, and returns what the console's qualification gives.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/verdict.h"

#include <algorithm>

namespace stravik::cmds::utilities::qualify {

namespace {

const char* kHelp = R"text(Qualify contracts in the cache for future usage.

    Usage:
        qualify <symbol> [symbol ...]

    Arguments:
        * symbols: one or more symbols to qualify

    Returns:
        The list of qualified contracts, one per symbol in sorted order;
        None where a symbol cannot be resolved.

    Examples:
        qualify AAPL
        qualify AAPL MSFT NVDA
        qualify /ES /NQ
    )text";

struct XeqQualify : Xeq {
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("*symbols")
                .conv([](const Value& words) {
                  // Expansion comes before the sort, so the order covers the final names: typing
                  // MSFT AAPL qualifies AAPL, then MSFT. The result list follows this order, not
                  // the typed one.
                  auto found = brimo::expand_symbols(words.get<std::vector<std::string>>());
                  std::sort(found.begin(), found.end());
                  return Value(found);
                })
                .into(symbols)};
  }

  // A contract the broker could not qualify comes back as null.
  static bool notDone(const Value& result) {
    if (resultSaysNotDone(result)) return true;
    // One null is enough: a list with two contracts and one null counts as not done, although run
    // itself returned normally.
    return result.is_array() && std::any_of(result.begin(), result.end(), [](const Value& c) { return c.is_null(); });
  }

  awaitable<Value> run() override {
    corvane::logger::info("Qualifying for names: {}", Value(symbols));
    std::vector<brimo::Contract> contracts;
    Value shown = Value::array();
    for (const auto& s : symbols) {
      contracts.push_back(brimo::contractForName(s));
      // Logged copies are made while the contracts are still here; the request below moves the
      // vector away, so nothing after it may read contracts.
      shown.push_back(brimo::toValue(contracts.back()));
    }
    corvane::logger::info("Qualifying: {}", shown);
    auto got = co_await state->qualify(std::move(contracts));
    Value result = Value::array();
    // An empty answer is kept as null instead of being skipped, because notDone finds failures by
    // looking for nulls.
    for (const auto& c : got) result.push_back(c ? brimo::toValue(*c) : Value());
    corvane::logger::info("Result: {}", result);
    co_return result;
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQualify>("XeqQualify", {"qualify"}, kHelp);
  // Needs the registered class, so it must follow the line above. The comma expression turns the
  // call into an initialiser, which runs once however often load is called.
  static const bool reads = (readsResultsAs(cls, &XeqQualify::notDone), true);
  (void)reads;
}

}  // namespace stravik::cmds::utilities::qualify
