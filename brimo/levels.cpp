/*
 * Reports when a quote's price crosses stored levels, and renders levels, watches and tables as
 * text. Prices go to LevelBreacher::update, which compares each usable one with the last and keeps
 * it for the next call, so prices must arrive in time order. The text forms nest: table, watch,
 * level.
 */
#include "brimo/levels.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"

namespace brimo {

using corvane::Value;
using corvane::py::fmt;
using corvane::py::repr;

std::string convert_time(std::int64_t seconds) {
  if (seconds <= 0) return "0 seconds";
  // Largest unit first, down to one second, so no remainder is left: 90061 gives 1 day, 1 hour, 1
  // minute, 1 second.
  static const std::pair<const char*, std::int64_t> kUnits[] = {
      {"week", 604800}, {"day", 86400}, {"hour", 3600}, {"minute", 60}, {"second", 1}};
  std::string out;
  for (const auto& [name, size] : kUnits) {
    std::int64_t n = seconds / size;
    if (n == 0) continue;
    seconds -= n * size;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + name + (n > 1 ? "s" : "");
  }
  return out;
}

std::string LevelLevels::text() const {
  return fmt("LevelLevels(label={}, span={}, spanText={}, price={})", repr(Value(label)), span, repr(Value(spanText)),
             price);
}

void LevelBreacher::update(const std::string& name, double price) {
  if (std::isnan(price)) return;
  const double before = previous_;
  // Stored before the early return, so the starting point also moves while the watch is off.
  previous_ = price;
  if (!enabled || std::isnan(before) || before == price) return;
  for (const auto& level : levels) {
    // The starting side is strict and the arriving side is not, so a touch counts once: 99 to 100
    // reports a level at 100, and 100 to 101 does not. A level priced NaN fails both tests.
    const bool up = before < level.price && level.price <= price;
    const bool down = before > level.price && level.price >= price;
    if (!up && !down) continue;
    corvane::logger::info("[{}] Level breached {}: {} ({}) at {} (price {} -> {})", name, up ? "upward" : "downward",
                          level.label, level.spanText, level.price, before, price);
  }
}

std::string LevelBreacher::text() const {
  std::string out = fmt("LevelBreacher(duration={}, enabled={}, levels=[", duration, enabled ? "True" : "False");
  for (std::size_t i = 0; i < levels.size(); ++i) out += (i ? ",\n    " : "\n    ") + levels[i].text();
  out += levels.empty() ? "])" : "])";
  return out;
}

std::string levelTableText(const LevelTable& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [seconds, watch] : table) {
    if (!first) out += ",\n ";
    first = false;
    out += std::to_string(seconds) + ": " + watch.text();
  }
  return out + "}";
}

}  // namespace brimo
