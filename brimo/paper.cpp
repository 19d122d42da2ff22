/*
 * Keeps simulated positions by average cost and reports their profit. A trade is worked out on
 * local copies and stored only after the result proves finite, so a refused trade leaves no
 * partial change.
 */
#include "brimo/paper.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"

#include <cmath>

namespace brimo {

namespace {
bool usable(const std::optional<double>& p) { return p && std::isfinite(*p); }
}  // namespace

// An empty result means the trade was not refused, not that it was recorded: a missing price or
// zero quantity also returns empty.
std::string PaperLedger::log(double qty, std::optional<double> price) {
  if (!usable(price)) {
    corvane::logger::warning("[{}] No price for the paper trade of {}: nothing recorded", name_, qty);
    return {};
  }
  if (qty == 0 || !std::isfinite(qty)) return {};
  const double p = *price;
  double position = position_, average = average_, realized = realized_;
  if (position == 0 || (position > 0) == (qty > 0)) {
    const double held = std::abs(position), added = std::abs(qty);
    average = (average * held + p * added) / (held + added);
    position += qty;
  } else {
    // Only the part that offsets the position realizes profit. Long 10 at 50, selling 15 at 60
    // realizes (60 - 50) x 10 = 100 and leaves -5 at 60.
    const double closed = std::min(std::abs(qty), std::abs(position));
    const double direction = position > 0 ? 1.0 : -1.0;
    realized += (p - average) * closed * direction;
    position += qty;
    // Rounding residue from fractional quantities counts as flat, so no stale average survives.
    if (std::abs(position) < 1e-12) {
      position = 0;
      average = 0;
    } else if ((position > 0) != (direction > 0)) {
      average = p;  // crossed flat: the rest opens here
    }
  }
  // Every later report multiplies the position by prices: a position whose
  // cost is no finite number would make them all inf or nan.
  if (!std::isfinite(position) || !std::isfinite(average) || !std::isfinite(realized) ||
      !std::isfinite(position * average))
    return corvane::py::fmt("the paper trade of {} at {} would leave the ledger without a finite position, cost or profit",
                            qty, p);
  position_ = position;
  average_ = average;
  realized_ = realized;
  ++trades_;
  return {};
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
  // Map nodes don't move, so a returned reference stays valid while other ledgers are added.
  if (it == ledgers_.end()) it = ledgers_.emplace(word, PaperLedger(word)).first;
  return it->second;
}

}  // namespace brimo
