// reporter: starts one background job per symbol that logs the symbol's live
// prices and a volatility-regime suggestion from the VIX every 90 seconds,
// 1000 times.
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/jobs/jobrunner.h"
#include "stravik/cmds/base.h"

#include <memory>
#include <optional>
#include <stdexcept>

namespace stravik::cmds::utilities::reporter {

namespace {

namespace logger = corvane::logger;
using corvane::py::fmt;

constexpr const char* kVix = "I:VIX";

// The suggestion for a VIX level; both bounds strict, so a level that is not
// a number is moderate.
std::string vixSuggestion(double level) {
  if (level < 15) return "VIX LOW - SUGGEST DIRECTIONAL LONG";
  if (level > 25) return "VIX HIGH - SUGGEST VOLATILITY STRADDLES";
  return "VIX MODERATE";
}

// One report cycle. The job holds copies of the quotes, which share their
// tickers and derived values with the live table, so a cycle sees the
// current prices even after the quote has left the table.
corvane::awaitable<void> report(std::shared_ptr<const std::optional<brimo::LiveQuote>> quote,
                                std::shared_ptr<const brimo::LiveQuote> vix) {
  try {
    if (!*quote) throw std::runtime_error("no live quote to report on");
    const brimo::LiveQuote& r = **quote;
    double age = r.age();
    std::string shown = r.contract.localSymbol.empty() ? r.contract.symbol : r.contract.localSymbol;
    logger::info("[{}] REPORT: last={}, bid={}, ask={}, age={}s", shown, r.last(), r.bid(), r.ask(), age);
    double level = vix->last();
    logger::info("[{}] VIX: {:.2f} -> {}", shown, level, vixSuggestion(level));
  } catch (const std::exception& e) {
    logger::error("[REPORT ERROR] {}", std::string(e.what()));
  }
  co_return;
}

struct XeqMarketReporter : Xeq {
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("*symbols").help("Enable periodic directional state reporting for specific symbols").into(symbols)};
  }

  awaitable<Value> run() override {
    auto vixFound = co_await state->positionalQuoteRepopulate(kVix);
    if (!vixFound.second) throw std::runtime_error(fmt("[{}] VIX index not found: no reports started", kVix));
    const std::string vixKey = brimo::lookupKey(*vixFound.second, &state->conIdCache);
    auto vixQuote = state->quoteState.find(vixKey);
    if (vixKey.empty() || vixQuote == state->quoteState.end())
      throw std::runtime_error(fmt("[{}] VIX index has no live quote (run 'add {}' first): no reports started", kVix, kVix));
    auto vix = std::make_shared<const brimo::LiveQuote>(vixQuote->second);

    for (const auto& word : symbols) {
      auto found = co_await state->positionalQuoteRepopulate(word);
      if (found.first.empty()) {
        logger::error("[{}] Not found?", word);
        continue;
      }
      if (!found.second) throw std::runtime_error(fmt("[{}] Found without a contract", word));
      auto live = state->quoteState.find(brimo::lookupKey(*found.second, &state->conIdCache));
      auto quote = std::make_shared<const std::optional<brimo::LiveQuote>>(
          live == state->quoteState.end() ? std::nullopt : std::optional<brimo::LiveQuote>(live->second));

      corvane::jobs::JobCoroutine::Routine inner = [quote, vix]() { return report(quote, vix); };
      auto schedule = corvane::jobs::BGSchedule::make({.delay = 0, .runtimes = 1000, .pause = 90});
      auto job = state->task_create("market direction reporter for " + word, std::move(inner), schedule);
      logger::info("[{}] Created recurring reporting task: {}", word, job->repr());
    }
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqMarketReporter>(
      "XeqMarketReporter", {"reporter"},
      "Generate periodic market strength report using internal data.\n"
      "\n"
      "    Usage:\n"
      "        reporter [symbol ...]\n"
      "\n"
      "    Arguments:\n"
      "        * symbol: one or more symbols to enable periodic reporting for\n"
      "\n"
      "    Returns:\n"
      "        Nothing; creates recurring background tasks.\n"
      "\n"
      "    Examples:\n"
      "        reporter AAPL MSFT      enable reporting for two symbols\n"
      "        reporter /ES /NQ /RTY   report on several indices\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::reporter
