// range: writes the OCC symbols of the puts and calls whose strikes lie
// strictly within `width` of the underlying's price, for the nearest
// expiration that has not passed, to "strikes-<root>.txt" in the working
// directory. The symbols are not added as quotes.
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <variant>

namespace stravik::cmds::quotes::range {

namespace {

constexpr double kPricePoll = 0.25;  // seconds between price checks
constexpr int kPriceChecks = 20;     // 5 s without a price ends the run

// The longest file name the file systems we write to take (NAME_MAX).
constexpr std::size_t kMaxFileName = 255;
constexpr std::size_t kMaxFileWord = kMaxFileName - (sizeof "strikes-" - 1) - (sizeof ".txt" - 1);

// The name part of the file: a future's leading "/" dropped; only letters,
// digits, ".", "_" and "-", not starting with ".", so the word can never
// name another directory or a hidden file; short enough for one file name.
// The word, or why it is not usable.
std::variant<std::string, std::string> fileWord(std::string root) {
  if (root.starts_with("/")) root.erase(0, 1);
  const std::string chars = "letters, digits, '.', '_' and '-' only, not starting with '.'";
  if (root.empty() || root.front() == '.') return std::variant<std::string, std::string>(std::in_place_index<1>, chars);
  for (char c : root) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::variant<std::string, std::string>(std::in_place_index<1>, chars);
  }
  if (root.size() > kMaxFileWord)
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, corvane::py::fmt("{} characters, at most {} fit in a file name", root.size(), kMaxFileWord));
  return std::variant<std::string, std::string>(std::in_place_index<0>, root);
}

double number(const Value& w) {
  auto d = corvane::py::parseFloat(w.get<std::string>());
  if (!d) throw std::invalid_argument("not a number");
  return *d;
}

// A NaN, infinite, zero or negative width bounds no strike: the line is
// refused before anything is asked or written, so the file stays as it was.
double positiveWidth(const Value& w) {
  double d = number(w);
  if (!std::isfinite(d) || d <= 0) throw std::invalid_argument("not a finite positive number");
  return d;
}

struct XeqOptionChainRange : Xeq {
  std::string symbol;
  double width = 0.0;
  std::optional<std::string> rename;

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol").conv([](const Value& w) { return Value(upper(w.get<std::string>())); }).into(symbol),
        DArg("width").conv(positiveWidth).into(width),
        DArg("*rename")
            .conv([](const Value& words) { return words.empty() ? Value() : Value(upper(words[0].get<std::string>())); })
            .help("Optionally rename the generated strike with a different symbol name (e.g. 'range SPX 20 SPXW')")
            .into(rename),
    };
  }

  awaitable<Value> run() override {
    std::string root = symbol;
    if (rename && !rename->empty()) root = *rename;
    auto checked = fileWord(root);
    if (checked.index() == 1) {
      std::string msg = "Not usable in a file name: " + root + " (" + std::get<1>(checked) + ")";
      corvane::logger::error("[{}] {}", symbol, msg);
      co_return Value{{"error", msg}};
    }
    const std::string word = std::get<0>(checked);

    Value added = co_await runoplive("add", "\"" + symbol + "\"");
    Value chains = co_await runoplive("chain", symbol);

    // The quote is filed under the symbol, or under the key the console gave
    // it (an index reads "I:SPX").
    std::string key = symbol;
    if (!state->quoteState.contains(key) && added.is_object() && added.contains("added"))
      for (const auto& name : added["added"])
        if (name.is_string() && state->quoteState.contains(name.get<std::string>())) {
          key = name.get<std::string>();
          break;
        }
    if (!state->quoteState.contains(key)) {
      std::string msg = "No live quote for " + symbol;
      corvane::logger::error("[{}] {}, no strikes written", symbol, msg);
      co_return Value{{"error", msg}};
    }
    // The chain is filed under the symbol, or under the one name the chain
    // command resolved it to (SPX for SPXW).
    const Value* chain = nullptr;
    if (chains.is_object() && chains.contains(symbol)) chain = &chains[symbol];
    else if (chains.is_object() && chains.size() == 1 && !chains.contains("error")) chain = &chains.begin().value();
    if (!chain || !chain->is_object()) {
      std::string msg = "No option chain for " + symbol;
      corvane::logger::error("[{}] {}, no strikes written", symbol, msg);
      co_return Value{{"error", msg}};
    }

    // The record stays in place while we wait; the broker updates it.
    int checks = 0;
    for (;;) {
      const brimo::LiveQuote& quote = state->quoteState.at(key);
      if (!std::isnan(quote.last()) && !std::isnan(quote.close())) break;
      if (checks++ >= kPriceChecks) {
        std::string msg = corvane::py::fmt("No price for {} after {} seconds", symbol, kPricePoll * kPriceChecks);
        corvane::logger::error("[{}] {}, no strikes written", symbol, msg);
        co_return Value{{"error", msg}};
      }
      corvane::logger::info("[{}] Waiting for price to populate...", symbol);
      co_await corvane::clock::sleepSeconds(kPricePoll);
      if (!state->quoteState.contains(key)) {
        std::string msg = "The live quote of " + symbol + " was removed";
        corvane::logger::error("[{}] {}, no strikes written", symbol, msg);
        co_return Value{{"error", msg}};
      }
    }
    const brimo::LiveQuote& quote = state->quoteState.at(key);
    double currentPrice = std::isfinite(quote.last()) ? quote.last() : quote.close();
    double low = currentPrice - width, high = currentPrice + width;
    corvane::logger::info("[{} :: {}] Providing option chain range between [{}, {}] using current price {:,.2f}", symbol,
                          width, low, high, currentPrice);

    std::string today = corvane::mtime::compactDate(corvane::mtime::todayEastern());
    std::vector<std::string> expirations;
    for (const auto& [exp, strikes] : chain->items()) expirations.push_back(exp);
    std::sort(expirations.begin(), expirations.end());
    std::vector<std::string> generated;
    for (const auto& exp : expirations) {
      if (exp < today) {
        corvane::logger::warning("[{}] Skipping date because it's in the past...", exp);
        continue;
      }
      corvane::logger::info("[{}] Using date as basis for strike generation...", exp);
      for (const auto& s : (*chain)[exp]) {
        double strike = corvane::asDouble(s);
        if (strike > low && strike < high) {
          generated.push_back(optionName(root, exp, "P", strike));
          generated.push_back(optionName(root, exp, "C", strike));
        }
      }
      break;
    }
    for (const auto& g : generated) corvane::logger::info("Got: {}", g);

    std::string out = "strikes-" + word + ".txt";
    writeWhole(out, generated);
    corvane::logger::info("[{} :: {}] Saved strikes to: {}", symbol, width, out);
    co_return Value();
  }

  // Written beside the target and renamed over it, so a failed write never
  // leaves half a list behind.
  static void writeWhole(const std::string& out, const std::vector<std::string>& lines) {
    std::string tmp = "." + out + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      for (std::size_t i = 0; i < lines.size(); ++i) f << lines[i] << (i + 1 < lines.size() ? "\n" : "");
      f << "\n";
      f.flush();
      if (!f) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("Cannot write " + out);
      }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, out, ec);
    if (ec) {
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("Cannot write " + out + ": " + ec.message());
    }
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqOptionChainRange>(
      "XeqOptionChainRange", {"range"},
      "Write the option symbols with strikes near the current price to a file.\n"
      "\n"
      "    Usage:\n"
      "        range SYMBOL WIDTH [RENAME]\n"
      "\n"
      "    Arguments:\n"
      "        * SYMBOL: the underlying\n"
      "        * WIDTH: price distance on each side of the current price (strikes strictly inside)\n"
      "        * RENAME: optional root for the generated symbols and the file name\n"
      "\n"
      "    Returns:\n"
      "        Nothing; the puts and calls of the nearest expiration go to strikes-<root>.txt,\n"
      "        one per line\n"
      "\n"
      "    Examples:\n"
      "        range AAPL 10\n"
      "        range SPX 20 SPXW\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::range
