#include "brimo/paper.h"

#include "corvane/core/log.h"

#include <cmath>

namespace brimo {

namespace {
bool usable(const std::optional<double>& p) { return p && std::isfinite(*p); }
}  // namespace

void PaperLedger::log(double qty, std::optional<double> price) {
  if (!usable(price)) {
    corvane::logger::warning("[{}] No price for the paper trade of {}: nothing recorded", name_, qty);
    return;
  }
  if (qty == 0 || !std::isfinite(qty)) return;
  const double p = *price;
  ++trades_;
  if (position_ == 0 || (position_ > 0) == (qty > 0)) {
    const double held = std::abs(position_), added = std::abs(qty);
    average_ = (average_ * held + p * added) / (held + added);
    position_ += qty;
    return;
  }
  const double closed = std::min(std::abs(qty), std::abs(position_));
  const double direction = position_ > 0 ? 1.0 : -1.0;
  realized_ += (p - average_) * closed * direction;
  position_ += qty;
  if (std::abs(position_) < 1e-12) {
    position_ = 0;
    average_ = 0;
  } else if ((position_ > 0) != (direction > 0)) {
    average_ = p;  // crossed flat: the rest opens here
  }
}

corvane::Value PaperLedger::report(std::optional<double> price) const {
  corvane::Value out{{"position", position_}, {"average_cost", average_}, {"realized_pnl", realized_}};
  if (usable(price)) {
    const double unrealized = (*price - average_) * position_;
    out["unrealized_pnl"] = unrealized;
    out["total_pnl"] = realized_ + unrealized;
  }
  return out;
}

PaperLedger& PaperLog::operator[](const std::string& word) {
  auto it = ledgers_.find(word);
  if (it == ledgers_.end()) it = ledgers_.emplace(word, PaperLedger(word)).first;
  return it->second;
}

}  // namespace brimo
