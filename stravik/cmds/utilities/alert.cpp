// alert: shows the level watches of a live quote, or switches them on or
// off, all of them or by bar length.
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <cctype>

namespace stravik::cmds::utilities::alert {

namespace {

namespace logger = corvane::logger;
using corvane::py::repr;

// The cast to unsigned char is required: toupper and tolower are undefined for negative char
// values, which bytes above 127 can be.
std::string cased(std::string s, int (*f)(int)) {
  for (char& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return s;
}

// Compares lower-case words only, which holds because the builder argument is lowered before it is
// stored. A word not listed here counts as switching on.
bool isOffWord(const std::string& w) { return w == "off" || w == "no" || w == "false" || w == "0" || w == "disable"; }

struct XeqAlert : Xeq {
  std::string symbol;
  std::string builder;
  std::vector<std::string> data;

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol").conv([](const Value& w) { return Value(cased(w.get<std::string>(), ::toupper)); }).into(symbol),
        DArg("builder")
            .help("How to configure 'data' field for symbol")
            .conv([](const Value& w) { return Value(cased(w.get<std::string>(), ::tolower)); })
            .into(builder),
        DArg("*data")
            .help("Which field of data to edit alert settings for")
            .conv([](const Value& words) {
              // The starred argument arrives as a list, so each word is lowered in turn and a new
              // list is returned.
              Value out = Value::array();
              for (const auto& w : words) out.push_back(cased(w.get<std::string>(), ::tolower));
              return out;
            })
            .into(data),
    };
  }

  awaitable<Value> run() override {
    auto found = co_await state->positionalQuoteRepopulate(symbol);
    // Both parts are needed: the name replaces symbol below, and the contract is dereferenced to
    // build the quote key.
    if (found.first.empty() || !found.second) {
      logger::error("Symbol not found? Can't update alert state!");
      co_return Value();
    }
    symbol = found.first;
    logger::info("[{}] Updating alert settings...", symbol);

    // "show" also makes this true, but the show branch returns before the value reaches a watch.
    const bool enable = !isOffWord(builder);
    const bool show = builder == "show";

    const std::string key = brimo::lookupKey(*found.second, &state->conIdCache);
    auto quote = state->quoteState.find(key);
    if (quote == state->quoteState.end()) {
      logger::warning(
          "[{}] Symbol not tracked in quoteState, skipping level update (run 'add {}' first to enable live tracking)",
          key, symbol);
      co_return Value();
    }
    // A reference and not a copy, so setting enabled below changes the live quote's own table.
    brimo::LevelTable& levels = quote->second.levels();

    // Without a data word the line means every watch ("alert SPY off").
    if (data.empty()) data = {"bar"};
    if (data.front() != "bar") co_return Value();

    if (show) {
      logger::info("{}", brimo::levelTableText(levels));
      co_return Value();
    }

    const char* shown = enable ? "True" : "False";
    // With "bar" alone, as also filled in for an empty list, the switch applies to the whole
    // table.
    if (data.size() == 1) {
      for (auto& [seconds, watch] : levels) {
        watch.enabled = enable;
        logger::info("Now enabled={} for {}", shown, watch.text());
      }
      co_return Value();
    }
    // Starts at 1 because data[0] is "bar" itself. "alert SPY off bar 60 300" switches off only
    // the watches keyed 60 and 300.
    for (std::size_t i = 1; i < data.size(); ++i) {
      auto seconds = corvane::py::parseInt(data[i]);
      // A word that is no number is reported and skipped, so the lengths after it still take
      // effect.
      if (!seconds) {
        logger::error("[{}] Bar length is not a whole number of seconds: {}", symbol, repr(Value(data[i])));
        continue;
      }
      auto watch = levels.find(*seconds);
      // A length without a watch is passed over silently; find() is used so that no new watch is
      // created for it.
      if (watch == levels.end()) continue;
      watch->second.enabled = enable;
      logger::info("Now enabled={} for {}", shown, watch->second.text());
    }
    co_return Value();
  }
};

}  // namespace

void load() {
  // Kept in a static, so the call is made on the first load() alone.
  static const auto& cls = command<XeqAlert>(
      "XeqAlert", {"alert"},
      "Configure alert settings for crossovers and level breaches.\n"
      "\n"
      "    Usage:\n"
      "        alert <symbol> <setup> [data ...]\n"
      "\n"
      "    Arguments:\n"
      "        * symbol: the symbol to configure alerts for\n"
      "        * setup: how to configure: on, off or show\n"
      "        * data: which field of data to edit: bar (optionally followed by bar lengths in\n"
      "          seconds), last, bid or ask\n"
      "\n"
      "    Returns:\n"
      "        Nothing; works on the console state directly.\n"
      "\n"
      "    Examples:\n"
      "        alert SPY show        show the current alert levels\n"
      "        alert SPY on          enable all alerts of SPY\n"
      "        alert SPY off         disable all alerts of SPY\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::alert
