#include "stravik/bsm.h"

#include <cmath>
#include <numbers>

namespace stravik {

namespace {
double divide(double a, double b) {
  if (b == 0.0) throw FloatDivisionError();
  return a / b;
}
}  // namespace

double bsm_gamma(double spot, double strike, double iv, double t_years, double rate) {
  if (t_years <= 0 || iv <= 0 || spot <= 0) return 0.0;
  double ratio = divide(spot, strike);
  // NaN is not "not above zero" here: it goes on and comes out as NaN.
  if (ratio <= 0.0) throw MathDomainError();
  double l = std::log(ratio);
  double d = (rate + (0.5 * iv) * iv) * t_years;
  double sqrtT = std::sqrt(t_years);
  double d1 = divide(l + d, iv * sqrtT);
  double n = std::exp((-0.5 * d1) * d1) / std::sqrt(2.0 * std::numbers::pi);
  return divide(n, (spot * iv) * sqrtT);
}

}  // namespace stravik
