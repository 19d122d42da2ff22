#pragma once
// What a live quote derives from its ticker's updates: the current price,
// the day's volume-weighted average price, the time since the last update,
// exponential moving averages by duration, the recent tick flow and the
// price-level watches (levels.h).
//
// A `QuoteStats` listens to one ticker (broker.h) and is updated on each of
// its updates; the live quote and everyone who copied it share it through a
// shared pointer, so a holder sees the values as they change. Until the
// first update every price is NaN. Everything here runs on the console
// loop's thread.
#include "brimo/broker.h"
#include "brimo/levels.h"
#include "corvane/core/clock.h"
#include "corvane/core/value.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimo {

// Exponential moving averages of a price by duration in seconds. Each
// update at time t moves the average of duration D toward the price by
// 1 - exp(-dt / D), dt the seconds since the previous update, so the
// averages weigh time, not the number of updates; the first price starts
// every average.
class QuoteEMA {
 public:
  // The durations kept, in this order.
  std::vector<double> durations{60, 120, 300, 900, 1800, 3600};

  void update(double price, corvane::clock::TimePoint when);
  // The average of a kept duration (NaN before the first price). A duration
  // that is not kept throws std::out_of_range.
  double operator[](double duration) const;
  // Sets one average directly (a stand-in's hook for tests and replays); the
  // duration joins `durations` when new.
  void set(double duration, double value);

 private:
  std::map<double, double> values_;
  std::optional<corvane::clock::TimePoint> last_;
};

// Up and down ticks of the price over the last five minutes.
class QuoteFlow {
 public:
  static constexpr double kWindowSeconds = 300;
  void update(double price, corvane::clock::TimePoint when);
  // {"upticks": N, "downticks": N, "direction": "up" | "down" | "flat"}: the
  // price changes within the window and their balance.
  corvane::Value analyze() const;

 private:
  struct Tick {
    corvane::clock::TimePoint when;
    int sign;
  };
  std::deque<Tick> ticks_;
  double previous_ = std::nan("");
};

class QuoteStats : public TickerListener {
 public:
  // `name` names the quote in the level watches' lines.
  explicit QuoteStats(std::string name) : name_(std::move(name)) {}
  // A stats record listening to `ticker` (nothing to listen to when null).
  static std::shared_ptr<QuoteStats> attach(const std::shared_ptr<Ticker>& ticker, std::string name);

  void tickerUpdated(const Ticker& t) override;

  // The mid when both sides are there, else the last trade; NaN before any.
  double current = std::nan("");
  // The day's trades (volume increases at the last price) weighted by size;
  // starts again when the US/Eastern day changes or the volume falls. NaN
  // until a trade has been seen.
  double vwap = std::nan("");
  // Seconds since the last update; NaN before the first.
  double age() const;
  QuoteEMA ema;
  QuoteFlow quoteflow;
  LevelTable levels;
  // When the last update came (a stand-in's hook: tests set it).
  std::optional<corvane::clock::TimePoint> updated;

 private:
  std::string name_;
  double tradedValue_ = 0;
  double tradedSize_ = 0;
  double lastVolume_ = std::nan("");
  std::optional<long> day_;
};

}  // namespace brimo
