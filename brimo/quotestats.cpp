/*
 * Turns each ticker update into a price, a volume-weighted average, moving averages, tick counts
 * and level checks. tickerUpdated drives it all: it stamps the time, settles the day's volume,
 * then passes the same price and time to the averages and the tick flow, and the price to the
 * level watches.
 */
#include "brimo/quotestats.h"

#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brimo {

using corvane::Value;

void QuoteEMA::update(double price, corvane::clock::TimePoint when) {
  // Returning before last_ moves means the next good price is weighted by the whole gap since the
  // last good one.
  if (!std::isfinite(price)) return;
  double dt = last_ ? std::chrono::duration<double>(when - *last_).count() : 0;
  last_ = when;
  for (double d : durations) {
    auto it = values_.find(d);
    // An average without a value starts at the price itself, so there is no climb from zero.
    if (it == values_.end() || std::isnan(it->second)) {
      values_[d] = price;
      continue;
    }
    if (dt <= 0 || d <= 0) continue;
    // With dt = 60 and d = 60 the weight is 1 - exp(-1), about 0.632, so an average of 100 moves
    // to about 106.32 on a price of 110.
    it->second += (price - it->second) * (1.0 - std::exp(-dt / d));
  }
}

double QuoteEMA::operator[](double duration) const {
  if (std::find(durations.begin(), durations.end(), duration) == durations.end())
    throw std::out_of_range("no moving average of duration " + corvane::py::fmt("{}", duration));
  auto it = values_.find(duration);
  return it == values_.end() ? std::nan("") : it->second;
}

void QuoteEMA::set(double duration, double value) {
  if (std::find(durations.begin(), durations.end(), duration) == durations.end()) durations.push_back(duration);
  values_[duration] = value;
}

void QuoteFlow::update(double price, corvane::clock::TimePoint when) {
  if (!std::isfinite(price)) return;
  // The first price only sets the reference, and an unchanged price adds no tick.
  if (!std::isnan(previous_) && price != previous_) ticks_.push_back({when, price > previous_ ? 1 : -1});
  previous_ = price;
  auto window = std::chrono::duration_cast<corvane::clock::Duration>(std::chrono::duration<double>(kWindowSeconds));
  while (!ticks_.empty() && ticks_.front().when < when - window) ticks_.pop_front();
}

Value QuoteFlow::analyze() const {
  std::int64_t up = 0, down = 0;
  auto window = std::chrono::duration_cast<corvane::clock::Duration>(std::chrono::duration<double>(kWindowSeconds));
  auto since = corvane::clock::now() - window;
  for (const auto& t : ticks_) {
    // Old ticks are dropped only when a price arrives, so a quiet quote can still hold expired
    // ones; they are skipped here.
    if (t.when < since) continue;
    (t.sign > 0 ? up : down) += 1;
  }
  return Value{{"upticks", up}, {"downticks", down}, {"direction", up > down ? "up" : down > up ? "down" : "flat"}};
}

std::shared_ptr<QuoteStats> QuoteStats::attach(const std::shared_ptr<Ticker>& ticker, std::string name) {
  auto stats = std::make_shared<QuoteStats>(std::move(name));
  if (ticker) ticker->listen(stats);
  return stats;
}

double QuoteStats::age() const {
  if (!updated) return std::nan("");
  return std::chrono::duration<double>(corvane::clock::now() - *updated).count();
}

void QuoteStats::tickerUpdated(const Ticker& t) {
  auto when = corvane::clock::now();
  updated = when;
  current = t.marketPrice();

  // A new US/Eastern day, or a volume that fell (a new session's count),
  // starts the day's average again.
  long day = static_cast<long>(date::floor<date::days>(corvane::mtime::toEastern(when).local).time_since_epoch().count());
  if (!day_ || *day_ != day || (!std::isnan(lastVolume_) && t.volume < lastVolume_)) {
    tradedValue_ = tradedSize_ = 0;
    vwap = std::nan("");
    if (day_ && *day_ != day) lastVolume_ = std::nan("");
    day_ = day;
  }
  if (std::isfinite(t.volume)) {
    // The first volume seen is the day's count so far at the first price we
    // know; later increases are trades at the last price.
    double traded = std::isnan(lastVolume_) ? t.volume : t.volume - lastVolume_;
    // Shares count only with a positive last price. A first volume of 100 at 10, then 150 at 13,
    // gives (1000 + 650) / 150 = 11.
    if (traded > 0 && std::isfinite(t.last) && t.last > 0) {
      tradedValue_ += traded * t.last;
      tradedSize_ += traded;
      vwap = tradedValue_ / tradedSize_;
    }
    lastVolume_ = t.volume;
  }

  // The averages and the flow ignore a price that isn't finite, so current may be NaN here without
  // harming them.
  ema.update(current, when);
  quoteflow.update(current, when);
  for (auto& [seconds, watch] : levels) watch.update(name_, current);
}

}  // namespace brimo
