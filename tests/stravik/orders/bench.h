#pragma once
// OrderBench: a console whose `chain`, `add` and `buy` are test doubles, for
// the order-entry commands that drive them (`fast`, `straddle`).
//
// The commands under test are the real classes; they run through a router
// over a test index that holds them and the doubles. The doubles record every
// call and answer from what the test set up:
//   chain  -> `chains[word]`, else {}
//   add    -> each word becomes a live quote under `keyFor[word]` (else the
//             word itself) with the prices of `prices[that key]`, or stays
//             out when `refuse` holds the word; its ticker is the bench's
//             own, so the simulated market never moves it
//   buy    -> {"orderId": n, "line": args}; `buyFails` makes it throw
// Time is virtual (the ConsoleFixture's), so every wait runs instantly.
#include "../support.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace stravik::testing {

struct Prices {
  double bid = brimo::kNaN, ask = brimo::kNaN, last = brimo::kNaN, close = brimo::kNaN;
  std::string multiplier = "100";
};

class OrderBench {
 public:
  explicit OrderBench(std::optional<corvane::clock::TimePoint> start = std::nullopt);
  ~OrderBench();

  // Runs a typed line through the test router, as the console would: a
  // refused line or a failing command gives {"error": text}.
  Ran run(const std::string& line);

  // Calls of one double, argument texts in order.
  std::vector<std::string> calls(const std::string& word) const;
  // Every call as "word args", in order.
  std::vector<std::string> trace;

  // The live ticker of a key added through the double (nullptr when none).
  brimo::Ticker* ticker(const std::string& key);

  std::map<std::string, corvane::Value> chains;
  std::map<std::string, std::string> keyFor;
  std::map<std::string, Prices> prices;
  std::set<std::string> refuse;
  bool buyFails = false;

  ConsoleFixture f;

 private:
  friend struct BenchAccess;
  corvane::dispatch::CommandIndex index_;
  std::unique_ptr<corvane::dispatch::Dispatch> router_;
};

// True when the product's command index holds every word (after loading it).
bool productIndexHas(const std::vector<std::string>& words);

// A chain record {symbol: {expiration: strikes}}.
corvane::Value chainOf(const std::string& symbol, const std::vector<std::string>& expirations,
                       const std::vector<double>& strikes);
// Strikes from `from` to `to` in steps of `step`.
std::vector<double> ladder(double from, double to, double step);
// 2026-MM-DD hh:mm US/Eastern.
corvane::clock::TimePoint eastern(int year, unsigned month, unsigned day, int hour, int minute);

}  // namespace stravik::testing
