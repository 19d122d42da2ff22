/*
 * Folds broker fills into positions per contract, gathers those into groups, and turns a group
 * into summary figures or order-request text. Every fill goes through add, which drops repeated
 * execution ids, picks or creates the group and hands each contract to book, the one place where
 * quantities, averages and the contract index change. The text methods all start from unit, which
 * reduces the legs still held to one spec, a unit count and a net price per unit.
 */
#include "brimo/ordermgr.h"

#include "brimo/helpers.h"
#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cmath>

namespace brimo {

namespace {

// Whole quantities print without a decimal point, so 5.0 gives "5". The 1e15 bound keeps the cast
// to long long in range; fractions and larger values take the Python form.
std::string qtyText(double q) {
  if (std::isfinite(q) && q == std::trunc(q) && std::abs(q) < 1e15) return std::to_string(static_cast<long long>(q));
  return corvane::py::str(Value(q));
}

std::string priceText(double p) { return corvane::py::formatValue(Value(p), ".2f"); }

std::string symbolOf(const Contract& c) { return c.localSymbol.empty() ? c.symbol : c.localSymbol; }

// A multiplier text that is empty, not a number, or not positive falls through to the default: 100
// for OPT and FOP, 1 for everything else. stod throws on text it can't read, hence the catch.
double multiplierOf(const Contract& c) {
  if (!c.multiplier.empty()) {
    try {
      double m = std::stod(c.multiplier);
      if (std::isfinite(m) && m > 0) return m;
    } catch (const std::exception&) {
    }
  }
  return c.secType == "OPT" || c.secType == "FOP" ? 100.0 : 1.0;
}

}  // namespace

double OrderMgrPosition::multiplier() const { return multiplierOf(contract); }

corvane::OrderedMap<std::string, Value> PositionGroup::summary(double stopPct, const PriceFetcher& priceFetcher) const {
  double qty = 0, cost = 0, value = 0, commission = 0;
  for (const auto& p : positions) {
    double m = p->multiplier();
    qty += p->qty;
    cost += p->qty * p->average_price * m;
    // Without a fetcher the price is NaN, which carries through value, profit and profitPct as
    // soon as one leg is still held.
    double live = priceFetcher ? priceFetcher(p->key) : kNaN;
    // a flat leg is worth nothing whatever its price
    value += p->qty == 0 ? 0.0 : p->qty * live * m;
    commission += p->total_commission;
  }
  double profit = value - cost;
  corvane::OrderedMap<std::string, Value> out;
  out.insert_or_assign("positions", static_cast<std::int64_t>(positions.size()));
  out.insert_or_assign("qty", qty);
  out.insert_or_assign("cost", cost);
  out.insert_or_assign("value", value);
  out.insert_or_assign("profit", profit);
  out.insert_or_assign("profitPct", cost == 0 ? kNaN : profit / std::abs(cost));
  // Taking the absolute cost moves the stop toward a loss for debits and credits alike: at stopPct
  // 0.1, a cost of 1000 gives 900 and a credit of -1000 gives -1100.
  out.insert_or_assign("stopValue", cost - std::abs(cost) * stopPct);
  out.insert_or_assign("commission", commission);
  return out;
}

PositionGroup::Unit PositionGroup::unit() const {
  Unit u;
  std::vector<const OrderMgrPosition*> held;
  for (const auto& p : positions)
    if (p->qty != 0) held.push_back(p.get());
  if (held.empty()) return u;
  // A single leg keeps its sign in units. A spread has positive units, because its direction is
  // already in the BUY and SELL words.
  if (held.size() == 1) {
    u.spec = symbolOf(held[0]->contract);
    u.units = held[0]->qty;
    u.price = held[0]->average_price;
    return u;
  }
  // The smallest leg sets the unit. Holding +2 A at 5 and -4 B at 2 gives 2 units of "BUY 1 A SELL
  // 2 B" at 5 - 2 x 2 = 1 net. Flat legs were left out above, so the division below never meets
  // zero.
  double smallest = std::abs(held[0]->qty);
  for (const auto* p : held) smallest = std::min(smallest, std::abs(p->qty));
  u.units = smallest;
  for (const auto* p : held) {
    double ratio = std::max(1.0, std::round(std::abs(p->qty) / smallest));
    bool buy = p->qty > 0;
    if (!u.spec.empty()) u.spec += ' ';
    u.spec += (buy ? "BUY " : "SELL ") + qtyText(ratio) + " " + symbolOf(p->contract);
    u.price += (buy ? 1.0 : -1.0) * ratio * p->average_price;
  }
  // The quotes hold the spread together as one word of the request text.
  u.spec = "\"" + u.spec + "\"";
  return u;
}

std::string PositionGroup::open(const std::string& algo) const {
  Unit u = unit();
  if (u.units == 0) return "(flat)";
  return u.spec + " " + qtyText(u.units) + " " + algo + " " + priceText(u.price);
}

std::string PositionGroup::close(const std::string& algo) const {
  Unit u = unit();
  if (u.units == 0) return "(flat)";
  // Negating the units alone reverses the order; the spec and the average price stay as open gives
  // them.
  return u.spec + " " + qtyText(-u.units) + " " + algo + " " + priceText(u.price);
}

std::string PositionGroup::start(double stopPct, const std::string& algo) const {
  Unit u = unit();
  if (u.units == 0) return "(flat)";
  // The net price of a spread can be negative, so the distance is taken from its size. A long unit
  // at 100 with stopPct 0.1 gives 90, a short one 110.
  double move = std::abs(u.price) * stopPct;
  double px = u.units > 0 ? u.price - move : u.price + move;
  return u.spec + " " + qtyText(u.units) + " " + algo + " " + priceText(px);
}

std::string PositionGroup::stop(double stopPct, const std::string& algo) const {
  Unit u = unit();
  if (u.units == 0) return "(flat)";
  double move = std::abs(u.price) * stopPct;
  double px = u.units > 0 ? u.price - move : u.price + move;
  return u.spec + " " + qtyText(-u.units) + " " + algo + " " + priceText(px);
}

void OrderMgr::sync() {
  // Walks the whole fill list on each call and relies on add to skip execution ids already in
  // seen_.
  for (const auto& f : ib_->fills()) add(f);
}

std::shared_ptr<PositionGroup> OrderMgr::groupOf(std::int64_t conId) const {
  auto it = byConId_.find(conId);
  return it == byConId_.end() ? nullptr : it->second;
}

// The caller must pass the group that already holds this contract when there is one. Otherwise a
// second position would be made and byConId_ would point away from the first.
void OrderMgr::book(const std::shared_ptr<PositionGroup>& group, const Contract& c, double signedQty, double price,
                    double commission, std::int64_t orderId, corvane::clock::TimePoint when) {
  std::shared_ptr<OrderMgrPosition> pos;
  for (const auto& p : group->positions)
    if (p->key == c.conId) pos = p;
  if (!pos) {
    pos = std::make_shared<OrderMgrPosition>();
    pos->key = c.conId;
    pos->contract = c;
    group->positions.push_back(pos);
    byConId_[c.conId] = group;
  }
  // Averages follow the quantity held: adding on the same side averages in,
  // reducing keeps the average, crossing zero starts over at this price.
  double before = pos->qty, after = before + signedQty;
  // Same side or from flat: 10 held at 100 plus 10 at 110 averages 105. Selling 15 from 10 held
  // crosses to -5 and takes the fill's price in the branch below.
  if (before == 0 || (before > 0) == (signedQty > 0)) {
    pos->average_price = after == 0 ? price : (pos->average_price * before + price * signedQty) / after;
  } else if (after != 0 && (after > 0) != (before > 0)) {
    pos->average_price = price;
  }
  pos->qty = after;
  pos->total_commission += commission;
  auto it = pos->trades.find(orderId);
  if (it == pos->trades.end()) {
    pos->trades.insert_or_assign(orderId, OrderMgrTrade{orderId, signedQty, price, when});
  } else {
    OrderMgrTrade& t = it->second;
    double q = t.qty + signedQty;
    // A net of zero within one order has no average, so the earlier one stays and the division is
    // avoided.
    if (q != 0) t.average_price = (t.average_price * t.qty + price * signedQty) / q;
    t.qty = q;
  }
}

void OrderMgr::add(const Fill& f) {
  // The id is inserted and tested in one step, before any booking, so a repeated fill can't change
  // quantities or commissions twice.
  if (!f.execution.execId.empty() && !seen_.insert(f.execution.execId).second) return;
  double sign = f.execution.side == "SLD" ? -1.0 : 1.0;
  // A commission that is NaN or infinite counts as zero, since adding it would spoil the
  // position's total for good.
  double commission = std::isfinite(f.commissionReport.commission) ? f.commissionReport.commission : 0.0;
  const Contract& c = f.contract;
  if (c.secType != "BAG") {
    auto group = groupOf(c.conId);
    if (!group) {
      group = std::make_shared<PositionGroup>();
      group->key = symbolOf(c).empty() ? std::to_string(c.conId) : symbolOf(c);
      groups_.push_back(group);
    }
    book(group, c, sign * f.execution.shares, f.execution.price, commission, f.execution.orderId, f.execution.time);
    return;
  }
  // Without legs there is nothing to book; going on would divide the commission by zero and leave
  // a group with no positions.
  if (c.comboLegs.empty()) return;
  std::map<std::int64_t, PortfolioItem> held;
  for (const auto& p : ib_->portfolio()) held[p.contract.conId] = p;
  std::shared_ptr<PositionGroup> group;
  for (const auto& leg : c.comboLegs)
    if (!group) group = groupOf(leg.conId);
  std::vector<Contract> legContracts;
  std::string key;
  for (const auto& leg : c.comboLegs) {
    auto h = held.find(leg.conId);
    // The leg's contract comes from the recorded position first, then the broker's portfolio, then
    // the bare contract id.
    Contract lc = h != held.end() ? h->second.contract : ContractById(leg.conId);
    if (auto g = groupOf(leg.conId)) {
      for (const auto& p : g->positions)
        if (p->key == leg.conId) lc = p->contract;
    }
    legContracts.push_back(lc);
    if (!key.empty()) key += " / ";
    key += symbolOf(lc).empty() ? std::to_string(leg.conId) : symbolOf(lc);
  }
  if (!group) {
    group = std::make_shared<PositionGroup>();
    group->key = key;
    groups_.push_back(group);
  }
  double perLeg = commission / static_cast<double>(c.comboLegs.size());
  for (std::size_t i = 0; i < c.comboLegs.size(); ++i) {
    const auto& leg = c.comboLegs[i];
    // The two signs multiply: selling 2 spreads with a SELL leg of ratio 3 books +6 of that leg.
    double legSign = (leg.action == "SELL" ? -1.0 : 1.0) * sign;
    auto h = held.find(leg.conId);
    double price = kNaN;
    // The average cost is divided by the multiplier to get a price per unit, so 250 with a
    // multiplier of 100 becomes 2.5.
    if (h != held.end()) price = h->second.averageCost / multiplierOf(legContracts[i]);
    auto target = groupOf(leg.conId);
    // A leg recorded in another group stays there, which keeps each contract id in one group.
    book(target ? target : group, legContracts[i], legSign * f.execution.shares * leg.ratio, price, perLeg,
         f.execution.orderId, f.execution.time);
  }
}

corvane::OrderedMap<std::int64_t, std::shared_ptr<PositionGroup>> OrderMgr::position_groups() {
  sync();
  corvane::OrderedMap<std::int64_t, std::shared_ptr<PositionGroup>> out;
  // A group with several legs appears once per leg, each entry sharing the same group object.
  for (const auto& g : groups_)
    for (const auto& p : g->positions) out.insert_or_assign(p->key, g);
  return out;
}

}  // namespace brimo
