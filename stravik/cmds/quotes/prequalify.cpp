// prequalify: qualifies the put and the call of every strike of the
// expirations from today through `days` ahead, one qualification per
// expiration, so the contract cache holds them on their expiry day (when the
// broker may no longer qualify them).
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"

namespace stravik::cmds::quotes::prequalify {

namespace {

namespace mtime = corvane::mtime;

// Walks the option chain of one symbol and has the shared state qualify a put and a call for each
// strike inside a date window. run gets the chain from the chain command as chain key, then
// expiration, then strikes; it turns each strike into two option names, each name into a contract,
// and awaits one batch per expiration before the next. The contracts are left in the shared state,
// and the command returns an empty value, or the chain's own error record unchanged. The limit
// here is checked in argmap, ahead of the date arithmetic in run.
constexpr long long kMaxDays = 36600;  // a century either way: dates stay in range

// Words are matched by position in the order of argmap, where verbose comes before overwrite,
// unlike the members here: in "prequalify /ES 5 yes" the yes turns on verbose.
struct XeqPreQualify : Xeq {
  std::string symbol;
  int days = 15;
  bool overwrite = false;
  bool verbose = false;
  std::string tradingClass;

  std::vector<DArg> argmap() override {
    auto flag = [](const Value& w) { return Value(flagWord(w.get<std::string>())); };
    return {
        DArg("symbol").conv([](const Value& w) { return Value(upper(w.get<std::string>())); }).into(symbol),
        DArg("days")
            .conv([](const Value& w) {
              auto n = corvane::py::parseInt(w.get<std::string>());
              // A word that is no number is an error and does not fall back to the default of 15.
              if (!n) throw std::invalid_argument("not a whole number");
              return Value(*n);
            })
            .check([](const Value& v) { return v.get<long long>() >= -kMaxDays && v.get<long long>() <= kMaxDays; })
            .def(15)
            .into(days),
        DArg("verbose").conv(flag).def(false).into(verbose),
        DArg("overwrite").conv(flag).def(false).into(overwrite),
        DArg("tradingClass")
            .def("")
            .help("If you need to disambiguate your contracts, you can add a custom trading class. Default: unused")
            .into(tradingClass),
    };
  }

  awaitable<Value> run() override {
    // The window follows the Eastern date, not the machine's local one, so it moves on with the
    // New York day.
    const mtime::Date first = mtime::todayEastern();
    // With 0 days only today's expiration qualifies; a negative number puts the end before the
    // start, so none does.
    const mtime::Date last = mtime::addDays(first, days);
    Value chains = co_await runoplive("chain", symbol);
    // The chain comes from another command as a loosely typed value, so its shape is checked
    // before it is walked.
    if (!chains.is_object()) throw std::runtime_error("The chain of " + symbol + " is not a mapping");
    if (chains.contains("error") && chains["error"].is_string()) {
      corvane::logger::error("[{}] {}", symbol, chains["error"].get<std::string>());
      co_return chains;
    }

    for (const auto& [chainKey, chain] : chains.items()) {
      if (!chain.is_object()) throw std::runtime_error("The chain of " + chainKey + " is not a mapping");
      // Lists all expirations of the chain for the log, before the window is applied.
      Value expirations = Value::array();
      for (const auto& [exp, strikes] : chain.items()) expirations.push_back(exp);
      corvane::logger::info("[{}] Qualifying contracts for dates between {} and {}: {}", chainKey, mtime::isoDate(first),
                            mtime::isoDate(last), corvane::py::repr(expirations));

      for (const auto& [exp, strikes] : chain.items()) {
        auto when = mtime::parseLenient(exp, first).date;
        // Both ends count: from 3 March with 15 days, expirations through 18 March are taken.
        if (when < first || when > last) continue;
        std::vector<std::string> names;
        for (const auto& s : strikes) {
          // Put and call are added in pairs, so 40 strikes make one batch of 80 contracts.
          names.push_back(optionName(symbol, exp, "P", corvane::asDouble(s), tradingClass));
          names.push_back(optionName(symbol, exp, "C", corvane::asDouble(s), tradingClass));
        }
        corvane::logger::info("[{} :: {}] Qualifying {} contracts (overwrite: {})...", symbol, exp, names.size(), overwrite);
        std::vector<brimo::Contract> contracts;
        for (const auto& n : names) contracts.push_back(brimo::contractForName(n));
        auto got = co_await state->qualify(std::move(contracts), overwrite);
        if (verbose) {
          Value shown = Value::array();
          // A result without a contract is logged as null instead of being dereferenced.
          for (const auto& g : got) shown.push_back(g ? brimo::toValue(*g) : Value());
          corvane::logger::info("{}", corvane::py::repr(shown));
        }
      }
    }
    co_return Value();
  }
};

}  // namespace

void load() {
  // The function-local static registers the command on the first call only.
  static const auto& cls = command<XeqPreQualify>(
      "XeqPreQualify", {"prequalify"},
      "Qualify the option contracts of the coming expirations ahead of their expiry day.\n"
      "\n"
      "    Usage:\n"
      "        prequalify SYMBOL [DAYS] [VERBOSE] [OVERWRITE] [TRADING_CLASS]\n"
      "\n"
      "    Arguments:\n"
      "        * SYMBOL: the underlying\n"
      "        * DAYS: calendar days ahead, today included (default 15)\n"
      "        * VERBOSE: log every qualification result (0, false, no, off: no; default no)\n"
      "        * OVERWRITE: replace contracts already cached (0, false, no, off: no; default no)\n"
      "        * TRADING_CLASS: appended to every option name after a \"-\"\n"
      "\n"
      "    Returns:\n"
      "        Nothing; the contracts go to the console's contract cache.\n"
      "\n"
      "    Examples:\n"
      "        prequalify AAPL\n"
      "        prequalify /ES 5 yes\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::prequalify
