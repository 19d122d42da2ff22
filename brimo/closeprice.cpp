// State's closing prices of positions (see the sign convention in state.h).
#include "brimo/state.h"

#include <cmath>
#include <numeric>

namespace brimo {

namespace {

bool usable(double x) { return isset(x) && x > 0; }

}  // namespace

// A positive position closes by selling at the bid, any other by buying at the ask. A sale comes
// back negative, so a bid of 5 gives -5; NaN means no price was found.
State::ClosePrice State::orderPriceForContract(const Contract& contract, double position) {
  bool sells = position > 0;
  double price = kNaN;
  auto q = quoteState.find(lookupKey(contract, &conIdCache));
  if (q != quoteState.end()) {
    double touch = sells ? q->second.bid() : q->second.ask();
    if (usable(touch)) price = touch;
  }
  // The portfolio price need not be positive, unlike the quote.
  if (std::isnan(price)) {
    for (const auto& item : ib_->portfolio()) {
      if (item.contract.conId == contract.conId && isset(item.marketPrice)) {
        price = item.marketPrice;
        break;
      }
    }
  }
  return sells ? -price : price;
}

// Nets the closing prices per spread unit; one contract without a holding or a price makes the
// result NaN. Holdings 2 and -4 with equality 0 give unit 2, so bid 5 and ask 1 net to -5 * 1 + 1
// * 2 = -3.
double State::orderPriceForSpread(const std::vector<Contract>& contracts, double equality) {
  if (contracts.empty()) return kNaN;
  auto items = ib_->portfolio();
  std::vector<double> held;
  for (const auto& c : contracts) {
    double qty = 0;
    bool found = false;
    for (const auto& item : items) {
      if (item.contract.conId == c.conId && item.position != 0) {
        qty = item.position;
        found = true;
        break;
      }
    }
    if (!found) return kNaN;
    held.push_back(qty);
  }
  double unit = std::abs(equality);
  if (!isset(unit) || unit == 0) {
    long long g = 0;
    for (double qty : held) {
      double a = std::abs(qty);
      // Fractional sizes have no common divisor here, so the unit becomes 1; the size limit keeps
      // the cast below in range.
      if (a != std::floor(a) || a > 1e15) {
        g = 1;
        break;
      }
      g = std::gcd(g, static_cast<long long>(a));
    }
    unit = g > 0 ? static_cast<double>(g) : 1.0;
  }
  double net = 0;
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    auto close = orderPriceForContract(contracts[i], held[i]);
    const double* p = std::get_if<double>(&close);
    if (!p || std::isnan(*p)) return kNaN;
    net += *p * std::abs(held[i]) / unit;
  }
  return net;
}

}  // namespace brimo
