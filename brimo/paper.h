#pragma once
// Paper-trade ledgers: simulated trades of one symbol word and their profit.
//
// A ledger keeps a signed position and its average cost per unit (no
// multiplier): a trade in the position's direction (or from flat) moves the
// average cost; a trade against it realizes (price - average) x the closed
// quantity (sign of the position) and keeps the average for what remains;
// a trade that crosses flat opens the remainder at its own price.
//
// `PaperLog` gives the ledger of any word, creating it on first use; words
// are compared exactly ("AAPL" and "aapl" are two ledgers). Used from the
// console loop's thread.
#include "corvane/core/value.h"

#include <map>
#include <optional>
#include <string>

namespace brimo {

class PaperLedger {
 public:
  explicit PaperLedger(std::string name = "") : name_(std::move(name)) {}

  // Records a trade of `qty` (positive buys, negative sells) at `price`.
  // Without a usable price (none, NaN or infinite) nothing is recorded and
  // a warning names the ledger; a quantity of 0 (or not finite) records
  // nothing either. A trade that would leave the position, its cost or the
  // realized profit beyond a finite number is refused: the ledger stays as
  // it was and the result is the reason (empty otherwise).
  std::string log(double qty, std::optional<double> price);

  // {"position", "average_cost", "realized_pnl"} and, with a usable current
  // price, "unrealized_pnl" ((price - average) x position) and "total_pnl".
  corvane::Value report(std::optional<double> price) const;

  double position() const { return position_; }
  double averageCost() const { return average_; }
  double realized() const { return realized_; }
  int trades() const { return trades_; }

 private:
  std::string name_;
  double position_ = 0;
  double average_ = 0;
  double realized_ = 0;
  int trades_ = 0;
};

class PaperLog {
 public:
  PaperLedger& operator[](const std::string& word);
  bool contains(const std::string& word) const { return ledgers_.count(word) != 0; }
  std::size_t size() const { return ledgers_.size(); }

 private:
  std::map<std::string, PaperLedger> ledgers_;
};

}  // namespace brimo
