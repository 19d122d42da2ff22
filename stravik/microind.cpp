#include "stravik/microind.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace stravik::microind {

namespace {

// A count that a resumed state may hand in at its largest value stops there
// instead of overflowing.
inline void bump(std::int64_t& n) {
  if (n < std::numeric_limits<std::int64_t>::max()) ++n;
}

void checkLength(int length) {
  if (length < 1) throw std::invalid_argument("");
}

}  // namespace

BoundedQueue::BoundedQueue(std::int64_t capacity) {
  if (capacity < 0) throw std::invalid_argument("a bounded queue needs a capacity of 0 or more");
  cap_ = static_cast<std::size_t>(capacity);
  data_.reserve(std::min<std::size_t>(cap_, 4096));
}

void BoundedQueue::push(double x) {
  if (cap_ == 0) return;
  if (data_.size() < cap_) {
    data_.push_back(x);
    return;
  }
  data_[head_] = x;
  if (++head_ == cap_) head_ = 0;
}

std::pair<double, double> BoundedQueue::highLow() const {
  const double oldest = (*this)[0];
  // Only the oldest value can make the result NaN (nothing compares above or
  // below it); past it, NaN is skipped, so the storage can be scanned in any
  // order, which lets four independent lanes run side by side.
  if (std::isnan(oldest)) return {oldest, oldest};
  const double* p = data_.data();
  const std::size_t n = data_.size();
  double hi[4] = {oldest, oldest, oldest, oldest};
  double lo[4] = {oldest, oldest, oldest, oldest};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      double x = p[i + k];
      hi[k] = x > hi[k] ? x : hi[k];
      lo[k] = x < lo[k] ? x : lo[k];
    }
  }
  for (; i < n; ++i) {
    double x = p[i];
    hi[0] = x > hi[0] ? x : hi[0];
    lo[0] = x < lo[0] ? x : lo[0];
  }
  for (int k = 1; k < 4; ++k) {
    hi[0] = hi[k] > hi[0] ? hi[k] : hi[0];
    lo[0] = lo[k] < lo[0] ? lo[k] : lo[0];
  }
  return {hi[0], lo[0]};
}

BarAggregator::BarAggregator(std::int64_t period_seconds, std::int64_t alignment)
    : period_seconds(period_seconds), alignment(alignment) {}

std::int64_t BarAggregator::_get_bar_start(double timestamp) const {
  if (period_seconds == 0) throw std::domain_error("float division by zero");
  if (!std::isfinite(timestamp)) throw std::domain_error("bar start of a timestamp that is not finite");
  const double whole = std::trunc((timestamp - static_cast<double>(alignment)) / static_cast<double>(period_seconds));
  // 2^63 is exact as a double; anything at or beyond it cannot be converted.
  constexpr double kLimit = 9223372036854775808.0;
  std::int64_t start = 0;
  if (!(whole > -kLimit && whole < kLimit) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(whole), period_seconds, &start) ||
      __builtin_add_overflow(start, alignment, &start))
    throw std::domain_error("bar start does not fit 64 bits");
  return start;
}

std::optional<Bar> BarAggregator::update(double price, double timestamp) {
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

RSI::RSI(int length, double prevClose, double current, std::int64_t updated, double avgGain, double avgLoss)
    : length(length), prevClose(prevClose), current(current), updated(updated), avgGain(avgGain), avgLoss(avgLoss) {
  checkLength(length);
}

double RSI::update(double close) {
  if (prevClose == 0) {
    current = 50.0;
  } else {
    const double change = close - prevClose;
    const double gain = change > 0 ? change : 0.0;
    const double loss = change < 0 ? -change : 0.0;
    bump(updated);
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

ATR::ATR(int length, double prevClose, double current, std::int64_t updated)
    : length(length), prevClose(prevClose), current(current), updated(updated) {
  checkLength(length);
}

double ATR::update(double high, double low, double close) {
  bump(updated);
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

ATRLive::ATRLive(int length, int bufferLength)
    : length(length), bufferLength(bufferLength), buffer(bufferLength), atr(length) {}

double ATRLive::update(double price) {
  if (bufferLength == 0) throw std::domain_error("ATRLive with bufferLength 0 keeps no prices to take a range of");
  buffer.push(price);
  const auto [high, low] = buffer.highLow();
  return atr.update(high, low, price);
}

NineTurn::NineTurn(int buy_th, int sell_th, int close_diff, int buffer_events, double prevClose,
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
  if (close_diff < 0) throw std::invalid_argument("close_diff must be 0 or more");
}

std::pair<bool, bool> NineTurn::update(double close) {
  bump(updated);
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
    if (close < compare_close) {
      bump(buy_count);
      sell_count = 0;
    } else if (close > compare_close) {
      bump(sell_count);
      buy_count = 0;
    } else {
      buy_count = 0;
      sell_count = 0;
    }
    if (prev_buy < buy_th && buy_th <= buy_count) buy_signal = true;
    if (prev_sell < sell_th && sell_th <= sell_count) sell_signal = true;
  }
  prevClose = close;
  return {buy_signal, sell_signal};
}

corvane::Value NineTurn::current() const {
  corvane::Value v = corvane::Value::object();
  v["buy_count"] = buy_count;
  v["sell_count"] = sell_count;
  v["buy_signal"] = buy_signal;
  v["sell_signal"] = sell_signal;
  return v;
}

}  // namespace stravik::microind
