// barsaver: fetches a symbol's bar history, adds indicator columns, prints
// and saves the table under the data directory, and turns the last bars into
// level watches of the symbol's live quote.
#include "corvane/core/frame.h"
#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/utilities/bars.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace stravik::cmds::utilities::barsaver {

namespace {

namespace logger = corvane::logger;
using corvane::py::fmt;
using corvane::py::repr;

// Looks up a symbol, requests its bars, builds and prints the indicator table, then saves it as
// JSON and hands its last rows to a level watch. Control runs straight through run(): each step
// needs the one before it, and a symbol or history that is missing ends the command with an error
// record. The bar length in seconds ties the later steps together, since it names the file, shapes
// the levels and keys the watch in the quote. The upper-casing helper here serves the symbol
// argument.
std::string upper(std::string s) {
  // toupper is undefined for negative values, so each char passes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct XeqBarSaver : Xeq {
  std::string symbol;
  long long back = 7;
  std::string interval = "1 day";

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol").conv([](const Value& w) { return Value(upper(w.get<std::string>())); }).into(symbol),
        DArg("back")
            .conv([](const Value& w) {
              auto n = corvane::py::parseInt(w.get<std::string>());
              // A word that does not parse as a whole number is refused here, before any request
              // goes out.
              if (!n) throw std::invalid_argument("not a whole number of days: " + repr(w));
              return Value(*n);
            })
            .def(7)
            .into(back),
        DArg("interval").def("1 day").into(interval),
    };
  }

  awaitable<Value> run() override {
    auto found = co_await state->positionalQuoteRepopulate(symbol);
    if (found.first.empty() || !found.second) {
      logger::error("Symbol not found? Can't perform a lookup!");
      co_return Value{{"error", "Symbol not found: " + symbol}};
    }
    // From here on the resolved key replaces the typed word, so the table title and the messages
    // show what the lookup found.
    symbol = found.first;
    const brimo::Contract resolved = *found.second;

    // Futures history comes from the continuous series; the resolved month
    // still decides the decimals.
    brimo::Contract request = resolved;
    if (resolved.secType == "FUT") request.secType = "CONTFUT";

    brimo::HistoricalRequest req;
    req.endDateTime = "";
    // With the default of 7 this is "7 D"; a value of 366 becomes "2 Y", which covers more days
    // than were asked for.
    req.durationStr = bars::durationText(back);
    req.barSizeSetting = interval;
    req.whatToShow = "TRADES";
    // False asks for bars from outside regular trading hours as well.
    req.useRTH = false;
    req.keepUpToDate = false;
    req.timeout = 6;
    std::vector<brimo::BarData> got = co_await ib->reqHistoricalDataAsync(request, req);

    // Uses the resolved contract, not the request, whose type may have been changed to the
    // continuous series.
    const int digits = state->decimals(resolved);
    corvane::Table df = bars::historyTable(got, digits);
    // No bars means an empty table; stopping here keeps an earlier saved file from being replaced
    // by an empty one.
    if (df.empty()) {
      logger::error("No result?");
      co_return Value{{"error", "No bar history for " + symbol}};
    }

    logger::info("{}", corvane::py::pformat(brimo::toValue(request)));
    corvane::printFrame(df, symbol + " History");

    auto barDiffSec = bars::barSeconds(interval);
    // This check comes after the table is printed, so an interval without a known length still
    // shows its history but writes no file and sets no watch.
    if (!barDiffSec)
      throw std::invalid_argument(fmt("[{}] Bar size {} has no bar length; nothing saved", symbol, repr(Value(interval))));
    logger::info("Bar length: {} ({} seconds)", interval, *barDiffSec);

    const char* dataDir = std::getenv("STRAVIK_DATA_DIR");
    // An unset variable and an empty one are treated alike. The throw also comes before the watch
    // is built, so levels change only after a successful save.
    if (!dataDir || !*dataDir)
      throw std::runtime_error("STRAVIK_DATA_DIR is not set: no data directory to save the bar history in");
    const std::filesystem::path dir = std::filesystem::path(dataDir) / "bardb";
    // Creates missing parent directories too, and does nothing when the directory is already
    // there.
    std::filesystem::create_directories(dir);
    const std::string name = brimo::nameForContract(request, &state->conIdCache);
    const std::filesystem::path file = dir / bars::barFileName(name, *barDiffSec);
    // A failed write throws, which ends the command before the quote's levels are touched.
    bars::writeFileReplacing(file, df.toJson(corvane::JsonOrient::Table).dump());
    logger::info("Saved to: {}", file.string());

    // The last bars become the level watch of this bar length.
    std::string shown = name;
    for (char& c : shown)
      if (c == ' ') c = '_';
    // Flooring local time to whole days gives the start of today, e.g. 14:35 becomes 00:00 of the
    // same date. levelsFromHistory uses it to tell today's bars from earlier ones.
    auto midnight = date::floor<date::days>(corvane::mtime::nowLocal().local);
    brimo::LevelBreacher watch(*barDiffSec,
                               bars::levelsFromHistory(df, *barDiffSec, corvane::mtime::LocalSeconds(midnight)));
    const std::string key = brimo::lookupKey(request, &state->conIdCache);
    // The text has to be taken before the watch is moved into the quote below.
    logger::info("[{}] Created Level Breacher alerting hierarchy:\n{}", shown, watch.text());
    auto quote = state->quoteState.find(key);
    if (quote != state->quoteState.end()) {
      // Watches are keyed by bar length: a second run with 300-second bars replaces the 300-second
      // watch and leaves those of other lengths alone.
      quote->second.levels().insert_or_assign(*barDiffSec, std::move(watch));
    } else {
      logger::warning(
          "[{}] Symbol not tracked in quoteState, skipping level update (run 'add {}' first to enable live tracking)",
          key, symbol);
    }
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqBarSaver>(
      "XeqBarSaver", {"barsaver"},
      "Save bar history for a symbol to disk using IBKR data APIs.\n"
      "\n"
      "    Usage:\n"
      "        barsaver <symbol> [back] [interval]\n"
      "\n"
      "    Arguments:\n"
      "        * symbol: the symbol to fetch history for\n"
      "        * back: the number of days to look back (default 7)\n"
      "        * interval: the bar interval (default '1 day')\n"
      "\n"
      "    Returns:\n"
      "        Nothing; the historical data and its analysis are saved to the bardb directory\n"
      "        of the data directory, and the last bars become level alerts of the live quote.\n"
      "\n"
      "    Examples:\n"
      "        barsaver AAPL                  seven days of daily bars\n"
      "        barsaver AAPL 30               thirty days of daily bars\n"
      "        barsaver /ES 10 \"5 mins\"       five-minute bars over ten days\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::barsaver
