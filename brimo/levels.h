#pragma once
// Price-level watches of a live quote.
//
// A watch (`LevelBreacher`) holds the levels derived from one bar length of
// a symbol's history (the last bars' open, high, low, close, averages and
// bands) and the switch `enabled`. A live quote keeps one watch per bar
// length in its `LevelTable`; while a watch is enabled, every price update of
// the quote that moves the price across one of its levels logs one line.
//
// Everything here runs on the console loop's thread.
#include "corvane/dispatch/ordered_map.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace brimo {

// The text of a number of seconds in its largest whole units, each unit
// named and plural when more than one: 86400 -> "1 day", 300 -> "5 minutes",
// 5400 -> "1 hour, 30 minutes"; 0 (or less) -> "0 seconds".
std::string convert_time(std::int64_t seconds);

// One level: its label ("open today", "sma", "bb_-2 previous"), the span it
// came from (a moving-average period, a band multiplier, or the bar length
// in seconds), that span as text, and the price.
struct LevelLevels {
  std::string label;
  std::int64_t span = 0;
  std::string spanText;
  double price = std::nan("");

  LevelLevels() = default;
  LevelLevels(std::string label, std::int64_t span, std::string spanText, double price)
      : label(std::move(label)), span(span), spanText(std::move(spanText)), price(price) {}

  // "LevelLevels(label='open today', span=86400, spanText='1 day', price=150.25)"
  std::string text() const;
  bool operator==(const LevelLevels&) const = default;
};

// The watch of one bar length. A fresh watch is enabled.
class LevelBreacher {
 public:
  LevelBreacher() = default;
  LevelBreacher(std::int64_t duration, std::vector<LevelLevels> levels)
      : duration(duration), levels(std::move(levels)) {}

  std::int64_t duration = 0;  // bar length in seconds
  std::vector<LevelLevels> levels;
  bool enabled = true;

  // Feeds the quote's current price. While enabled, each level that lies
  // between the previous price and this one (reached from either side, a
  // touch included) logs one info line naming `name`. A NaN price is
  // ignored; the first price only sets the starting point. The starting
  // point moves while disabled too, so switching on never reports an old
  // crossing.
  void update(const std::string& name, double price);

  // "LevelBreacher(duration=86400, enabled=True, levels=[...])", one level
  // a line.
  std::string text() const;

 private:
  double previous_ = std::nan("");
};

// A live quote's watches by bar length in seconds, in the order first
// installed; installing under a length already present replaces that watch
// in its place.
using LevelTable = corvane::OrderedMap<std::int64_t, LevelBreacher>;

// "{60: LevelBreacher(...),\n 86400: LevelBreacher(...)}"; "{}" when empty.
std::string levelTableText(const LevelTable& table);

}  // namespace brimo
