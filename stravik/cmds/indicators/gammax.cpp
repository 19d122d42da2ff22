#include "stravik/cmds/indicators/gammax.h"

namespace stravik::cmds::indicators::gammax {

namespace {

// With the money word, every missing gamma is taken as 0.01.
constexpr double estimate(double, bool) { return 0.01; }

constexpr double exposure(double gamma, long long oi, double spot) {
  return gamma * static_cast<double>(oi) * kMultiplier * spot * spot * 0.01;
}

// A strike's gamma exposure is its calls' less its puts'.
constexpr GreekExposure kGammax{.name = "gammax", .totalLabel = "GAMMAX", .greek = "gamma", .greekDigits = 6,
                                .field = &TickerView::gamma, .estimate = estimate, .exposure = exposure,
                                .putSubtracts = true};

}  // namespace

corvane::Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi, const QuoteLookup& quotes) {
  return exposureFromOpenInterest(kGammax, in, oi, quotes);
}

void load() {
  static const auto& cls = command<XeqExposure<kGammax>>("XeqGammax", {"gammax"}, "");
  (void)cls;
}

}  // namespace stravik::cmds::indicators::gammax
