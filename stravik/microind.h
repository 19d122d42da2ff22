#pragma once
// Streaming indicators, fed one value at a time: bars from ticks, RSI, ATR
// (from bars and from trade prices) and the nine-count sequential.
//
// Every indicator is a plain record whose public fields are its whole state
// (apart from a bounded price history where one is kept): passing the fields
// of one object to the constructor of another resumes where the first left
// off. A previous close of 0 means there is none yet. Nothing is rounded and
// nothing is logged. An object is not thread-safe; each update is constant
// work, except `ATRLive`, which scans its buffer.
//
// NaN and infinite prices are taken as they come: a comparison with NaN is
// false, so a NaN neither raises a high nor lowers a low, and counts as no
// change in RSI. Nothing here is undefined behaviour for any input.
#include "corvane/core/value.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace stravik::microind {

// A queue of at most `capacity()` reals, oldest first; pushing onto a full
// queue drops the oldest. Room for up to 4096 values is taken at
// construction; a larger queue grows as it fills. A full queue never
// allocates.
class BoundedQueue {
 public:
  // `capacity` below 0 throws std::invalid_argument.
  explicit BoundedQueue(std::int64_t capacity);

  void push(double x);
  std::size_t size() const { return data_.size(); }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return data_.empty(); }
  // The i-th oldest value, 0 <= i < size().
  double operator[](std::size_t i) const {
    std::size_t j = head_ + i;
    return data_[j >= data_.size() ? j - data_.size() : j];
  }
  double newest() const { return (*this)[data_.size() - 1]; }
  // The largest and the smallest value, each as a scan from the oldest that
  // takes a value only when it compares above (below) the best so far: a NaN
  // oldest value is the result, a later NaN is passed over. The queue must
  // not be empty.
  std::pair<double, double> highLow() const;

 private:
  std::vector<double> data_;
  std::size_t cap_;
  std::size_t head_ = 0;  // index of the oldest value once the queue is full
};

// One open-high-low-close bar; `timestamp` is the bar's start in seconds.
struct Bar {
  double timestamp, open, high, low, close;
  friend bool operator==(const Bar&, const Bar&) = default;
};

// Gathers (price, timestamp) ticks into bars of `period_seconds` whose starts
// lie on the grid `alignment + k * period_seconds`. A bar is handed out when
// the first tick of a later bar arrives; periods without ticks make no bars.
class BarAggregator {
 public:
  std::int64_t period_seconds;
  std::int64_t alignment;
  std::optional<Bar> current_bar;
  std::optional<Bar> _last_bar;

  BarAggregator(std::int64_t period_seconds, std::int64_t alignment = 0);

  // The start of the bar holding `timestamp`: (timestamp - alignment) /
  // period_seconds truncated toward zero, times period_seconds, plus
  // alignment. Throws std::domain_error for a period of 0, a timestamp that
  // is not finite, or a start that does not fit 64 bits.
  std::int64_t _get_bar_start(double timestamp) const;

  // Folds one tick in; returns the bar it finished, if any. A tick whose bar
  // starts before the current bar's start is folded into the current bar.
  // Throws as `_get_bar_start` does, before anything changes.
  std::optional<Bar> update(double price, double timestamp);

  // The bar being built; nothing before the first tick.
  const std::optional<Bar>& current() const { return current_bar; }

 private:
  [[noreturn]] void badStart(double timestamp) const;
};

// Relative strength index over closes: the plain mean of the gains and
// losses for the first `length` changes, Wilder's smoothing after that.
struct RSI {
  int length = 14;
  double prevClose = 0.0;
  double current = 50.0;
  std::int64_t updated = 0;  // price changes folded in
  double avgGain = 0.0;
  double avgLoss = 0.0;

  // `length` below 1 throws std::invalid_argument with an empty message.
  explicit RSI(int length = 14, double prevClose = 0.0, double current = 50.0, std::int64_t updated = 0,
               double avgGain = 0.0, double avgLoss = 0.0);

  // Folds one close in and returns the new `current`. Without a previous
  // close (0) the close only seeds and `current` becomes 50.
  double update(double close);
};

// RSI of a trade stream: every price is taken as a close.
struct RSILive {
  RSI rsi;

  explicit RSILive(int length = 14) : rsi(length) {}
  double update(double price) { return rsi.update(price); }
  double current() const { return rsi.current; }
};

// Average true range over bars: the first bar seeds with its range, then the
// plain mean of the true ranges for the first `length` bars, Wilder's
// smoothing after that. `current` 0 means not seeded yet.
struct ATR {
  int length = 20;
  double prevClose = 0.0;
  double current = 0;
  std::int64_t updated = 0;  // bars fed, seeding ones included

  // `length` below 1 throws std::invalid_argument with an empty message.
  explicit ATR(int length = 20, double prevClose = 0.0, double current = 0, std::int64_t updated = 0);

  // Folds one bar in and returns the new `current`.
  double update(double high, double low, double close);
};

// ATR of a trade stream: the highest and lowest of the last `bufferLength`
// prices stand in for a bar's high and low, the new price for its close.
struct ATRLive {
  int length;
  int bufferLength;
  BoundedQueue buffer;
  ATR atr;

  // `length` below 1 throws std::invalid_argument with an empty message; a
  // negative `bufferLength` throws std::invalid_argument.
  explicit ATRLive(int length = 20, int bufferLength = 55);

  // Folds one price in and returns the new ATR. With `bufferLength` 0 there
  // is no range to take: throws std::domain_error and changes nothing.
  double update(double price);
  double current() const { return atr.current; }
};

// The setup count of TD Sequential: the buy count runs while each close is
// below the close `close_diff` places earlier, the sell count while each is
// above it; a signal is raised on the close at which a count reaches its
// threshold, once per run.
struct NineTurn {
  int buy_th = 9;
  int sell_th = 9;
  int close_diff = 4;
  int buffer_events = 360;
  double prevClose = 0.0;
  std::int64_t buy_count = 0;
  std::int64_t sell_count = 0;
  bool buy_signal = false;
  bool sell_signal = false;
  std::int64_t updated = 0;  // updates received, seeding ones included
  BoundedQueue _closes;      // the last buffer_events + 1 closes

  // A negative `close_diff`, or a `buffer_events` below -1, throws
  // std::invalid_argument.
  explicit NineTurn(int buy_th = 9, int sell_th = 9, int close_diff = 4, int buffer_events = 360,
                    double prevClose = 0.0, std::int64_t buy_count = 0, std::int64_t sell_count = 0,
                    bool buy_signal = false, bool sell_signal = false, std::int64_t updated = 0);

  // Folds one close in; returns (buy_signal, sell_signal) of this update.
  std::pair<bool, bool> update(double close);

  // {"buy_count", "sell_count", "buy_signal", "sell_signal"}, in that order.
  corvane::Value current() const;
};

// Inline, so that a caller's loop runs without a call per update and keeps
// an indicator's fields in registers.

namespace detail {

// A count that a resumed state may hand in at its largest value stops there
// instead of overflowing.
inline void bump(std::int64_t& n) {
  if (n < std::numeric_limits<std::int64_t>::max()) ++n;
}

[[noreturn]] void refuseLength();
[[noreturn]] void refuseCloseDiff();

}  // namespace detail

inline BarAggregator::BarAggregator(std::int64_t period_seconds, std::int64_t alignment)
    : period_seconds(period_seconds), alignment(alignment) {}

inline RSI::RSI(int length, double prevClose, double current, std::int64_t updated, double avgGain, double avgLoss)
    : length(length), prevClose(prevClose), current(current), updated(updated), avgGain(avgGain), avgLoss(avgLoss) {
  if (length < 1) detail::refuseLength();
}

inline ATR::ATR(int length, double prevClose, double current, std::int64_t updated)
    : length(length), prevClose(prevClose), current(current), updated(updated) {
  if (length < 1) detail::refuseLength();
}

inline ATRLive::ATRLive(int length, int bufferLength)
    : length(length), bufferLength(bufferLength), buffer(bufferLength), atr(length) {}

inline NineTurn::NineTurn(int buy_th, int sell_th, int close_diff, int buffer_events, double prevClose,
                   std::int64_t buy_count, std::int64_t sell_count, bool buy_signal, bool sell_signal,
                   std::int64_t updated)
    : buy_th(buy_th),
      sell_th(sell_th),
      close_diff(close_diff),
      buffer_events(buffer_events),
      prevClose(prevClose),
      buy_count(buy_count),
      sell_count(sell_count),
      buy_signal(buy_signal),
      sell_signal(sell_signal),
      updated(updated),
      _closes(static_cast<std::int64_t>(buffer_events) + 1) {
  if (close_diff < 0) detail::refuseCloseDiff();
}

inline std::int64_t BarAggregator::_get_bar_start(double timestamp) const {
  // The quotient is a finite double below 2^63 in size or the start cannot
  // be had; the conversion then truncates toward zero.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact
  const double q = (timestamp - static_cast<double>(alignment)) / static_cast<double>(period_seconds);
  std::int64_t start = 0;
  if (period_seconds == 0 || !(q > -kLimit && q < kLimit) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(q), period_seconds, &start) ||
      __builtin_add_overflow(start, alignment, &start))
    badStart(timestamp);
  return start;
}

inline std::optional<Bar> BarAggregator::update(double price, double timestamp) {
  const double start = static_cast<double>(_get_bar_start(timestamp));
  if (!current_bar) {
    current_bar = Bar{start, price, price, price, price};
    return std::nullopt;
  }
  if (start > current_bar->timestamp) {
    _last_bar = current_bar;
    current_bar = Bar{start, price, price, price, price};
    return _last_bar;
  }
  Bar& bar = *current_bar;
  if (price > bar.high) bar.high = price;
  if (price < bar.low) bar.low = price;
  bar.close = price;
  return std::nullopt;
}

inline void BoundedQueue::push(double x) {
  if (cap_ == 0) return;
  if (data_.size() < cap_) {
    data_.push_back(x);
    return;
  }
  data_[head_] = x;
  if (++head_ == cap_) head_ = 0;
}

inline double RSI::update(double close) {
  if (prevClose == 0) {
    current = 50.0;
  } else {
    const double change = close - prevClose;
    const double gain = change > 0 ? change : 0.0;
    const double loss = change < 0 ? -change : 0.0;
    detail::bump(updated);
    if (updated == 1) {
      avgGain = gain;
      avgLoss = loss;
    } else {
      const double useLength = static_cast<double>(std::min<std::int64_t>(updated, length));
      avgGain = (gain + (useLength - 1) * avgGain) / useLength;
      avgLoss = (loss + (useLength - 1) * avgLoss) / useLength;
    }
    if (avgLoss == 0) {
      current = 100.0;
    } else {
      const double rs = avgGain / avgLoss;
      current = 100.0 - 100.0 / (1.0 + rs);
    }
  }
  prevClose = close;
  return current;
}

inline double ATR::update(double high, double low, double close) {
  detail::bump(updated);
  if (current == 0) {
    current = high - low;
  } else {
    const double useUpdateLen = static_cast<double>(std::min<std::int64_t>(updated, length));
    // The largest of the three, first one kept on ties and NaN, as max()
    // over them in this order would take it.
    double tr = high - low;
    const double fromHigh = std::fabs(high - prevClose);
    const double fromLow = std::fabs(low - prevClose);
    if (fromHigh > tr) tr = fromHigh;
    if (fromLow > tr) tr = fromLow;
    current = (tr + (useUpdateLen - 1) * current) / useUpdateLen;
  }
  prevClose = close;
  return current;
}

inline std::pair<bool, bool> NineTurn::update(double close) {
  detail::bump(updated);
  if (prevClose == 0) {
    prevClose = close;
    _closes.push(close);
    return {false, false};
  }
  _closes.push(close);
  buy_signal = false;
  sell_signal = false;
  const std::size_t held = _closes.size();
  if (held > static_cast<std::size_t>(close_diff)) {
    const double compare_close = _closes[held - 1 - static_cast<std::size_t>(close_diff)];
    const std::int64_t prev_buy = buy_count;
    const std::int64_t prev_sell = sell_count;
    // Below, above or neither (equal, or NaN on either side); written without
    // branches, as the direction of a price walk cannot be predicted.
    const bool below = close < compare_close;
    const bool above = close > compare_close;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    buy_count = (prev_buy + (prev_buy < kMax)) & -static_cast<std::int64_t>(below);
    sell_count = (prev_sell + (prev_sell < kMax)) & -static_cast<std::int64_t>(above);
    buy_signal = (prev_buy < buy_th) & (buy_th <= buy_count);
    sell_signal = (prev_sell < sell_th) & (sell_th <= sell_count);
  }
  prevClose = close;
  return {buy_signal, sell_signal};
}

inline double ATRLive::update(double price) {
  if (bufferLength == 0) throw std::domain_error("ATRLive with bufferLength 0 keeps no prices to take a range of");
  buffer.push(price);
  const auto [high, low] = buffer.highLow();
  return atr.update(high, low, price);
}

}  // namespace stravik::microind
