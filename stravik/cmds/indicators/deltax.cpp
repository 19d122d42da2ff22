/*
 * Binds delta to the strike-by-strike exposure calculation in the shared indicator code: one
 * constant descriptor carries the quote field, the fallback estimate and the formula, and both the
 * direct entry point and the registered command work from it.
 */
#include "stravik/cmds/indicators/deltax.h"

namespace stravik::cmds::indicators::deltax {

namespace {

// The money word's delta of a side whose quote has none.
constexpr double estimate(double strike, bool isCall) {
  if (isCall) return strike >= 300 ? 0.5 : 0.3;
  return strike <= 300 ? -0.5 : -0.3;
}

constexpr double exposure(double delta, long long oi, double spot) {
  return delta * static_cast<double>(oi) * kMultiplier * spot;
}

// Put deltas are already negative, so putSubtracts stays false; subtracting them would turn put
// exposure positive.
constexpr GreekExposure kDeltax{.name = "deltax", .totalLabel = "DELTAX", .greek = "delta", .greekDigits = 4,
                                .field = &TickerView::delta, .estimate = estimate, .exposure = exposure,
                                .putSubtracts = false};

}  // namespace

corvane::Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi, const QuoteLookup& quotes) {
  return exposureFromOpenInterest(kDeltax, in, oi, quotes);
}

void load() {
  static const auto& cls = command<XeqExposure<kDeltax>>("XeqDeltax", {"deltax"}, "");
  (void)cls;
}

}  // namespace stravik::cmds::indicators::deltax
