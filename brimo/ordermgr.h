#pragma once
// OrderMgr: the console's order manager, which records the positions that
// this console's fills build up and groups them by the order that opened
// them.
//
// It learns from the broker client's fills: every call of `sync` (and of
// `position_groups`, which syncs first) records the fills it has not seen
// yet, by execution id, in the client's order. Recorded fills are never
// forgotten within the console's life, also when a position goes back to
// zero: the records are what was traded, not what is held.
//
// Grouping rules:
//  - a fill of a single contract extends the position of that contract id
//    when one is recorded (in whichever group holds it), otherwise it opens a
//    new group with that one position;
//  - a spread fill (a "BAG" contract) books each leg as a position of its
//    own (leg quantity = fill quantity x ratio, signed by the leg's side);
//    legs already recorded extend their positions, and the legs not yet
//    recorded join the group of the first recorded leg, or, when none is,
//    make one new group together. The broker reports a spread fill at its net
//    price only, so a leg's price is taken from the broker's portfolio
//    average for that leg (NaN when the broker has none).
//
// Invariants: a contract id belongs to at most one group; a group has at
// least one position and a non-empty key; `position_groups` lists every
// recorded contract id once, mapped to its group, groups in the order they
// were opened, positions inside a group in the order they were added.
//
// Use from the console loop's thread.
#include "brimo/broker.h"
#include "corvane/core/clock.h"
#include "corvane/dispatch/ordered_map.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brimo {

// One order's fills of one contract.
struct OrderMgrTrade {
  std::int64_t orderid = 0;
  double qty = 0.0;            // signed: a sell is negative
  double average_price = 0.0;  // per unit, before the multiplier
  corvane::clock::TimePoint timestamp;  // time of the order's first fill
};

// One contract's recorded position.
struct OrderMgrPosition {
  std::int64_t key = 0;  // contract id
  Contract contract;
  double qty = 0.0;      // signed
  // Average price per unit of the quantity held (before the multiplier); the
  // last one held once the position is back at zero.
  double average_price = 0.0;
  double total_commission = 0.0;
  // Order id -> that order's fills of this contract, in first-fill order.
  corvane::OrderedMap<std::int64_t, OrderMgrTrade> trades;

  double multiplier() const;
};

class PositionGroup {
 public:
  using PriceFetcher = std::function<double(std::int64_t conId)>;

  std::string key;  // never empty
  std::vector<std::shared_ptr<OrderMgrPosition>> positions;

  // One row of figures for the group, with the live price of each position
  // from `priceFetcher` (NaN when none):
  //   "positions"   number of positions
  //   "qty"         sum of the position quantities
  //   "cost"        sum of qty x average price x multiplier (what was paid,
  //                 negative for credit received)
  //   "value"       sum of qty x live price x multiplier (NaN when a leg has
  //                 no live price)
  //   "profit"      value - cost
  //   "profitPct"   profit / |cost| (NaN when cost is zero)
  //   "stopValue"   the value at which the group has lost stopPct of |cost|
  //   "commission"  sum of the positions' commissions
  corvane::OrderedMap<std::string, Value> summary(double stopPct, const PriceFetcher& priceFetcher) const;

  // Order-request texts "SPEC QTY ALGO PRICE", where SPEC is the position's
  // symbol (local symbol) or, for several legs, the spread "BUY r A SELL r B",
  // QTY the number of group units (negative to sell), PRICE the price per
  // unit with two decimals:
  //   open   the order that builds the group as held, at its average price
  //   close  the order that closes it, at its average price
  //   start  adding to the group at a price stopPct better than the average
  //          (lower for a long group, higher for a short one)
  //   stop   closing at a price stopPct worse than the average (a negative
  //          stopPct gives the take-profit price instead)
  // A group that holds nothing gives "(flat)".
  std::string open(const std::string& algo) const;
  std::string close(const std::string& algo) const;
  std::string start(double stopPct, const std::string& algo) const;
  std::string stop(double stopPct, const std::string& algo) const;

 private:
  struct Unit {
    std::string spec;  // symbol or spread text
    double units = 0;  // signed number of group units held
    double price = 0;  // average net price per unit
  };
  Unit unit() const;
};

class OrderMgr {
 public:
  explicit OrderMgr(const Broker& ib) : ib_(&ib) {}

  // Records the broker client's fills not recorded yet.
  void sync();
  // Records one fill (ignored when its execution id was recorded before).
  void add(const Fill& f);

  // Contract id -> its group, after a sync (see the header comment).
  corvane::OrderedMap<std::int64_t, std::shared_ptr<PositionGroup>> position_groups();

 private:
  void book(const std::shared_ptr<PositionGroup>& group, const Contract& c, double signedQty, double price,
            double commission, std::int64_t orderId, corvane::clock::TimePoint when);
  std::shared_ptr<PositionGroup> groupOf(std::int64_t conId) const;

  const Broker* ib_;
  std::set<std::string> seen_;  // execution ids recorded
  std::vector<std::shared_ptr<PositionGroup>> groups_;
  std::map<std::int64_t, std::shared_ptr<PositionGroup>> byConId_;
};

}  // namespace brimo
