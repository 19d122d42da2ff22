#pragma once
// Black-Scholes gamma of a European option: the change of its delta per unit
// move of the underlying, the same for a call and a put.
//
//   d1    = (ln(S / K) + (r + sigma^2 / 2) T) / (sigma sqrt(T))
//   gamma = N'(d1) / (S sigma sqrt(T)),  N'(x) = exp(-x^2 / 2) / sqrt(2 pi)
//
// No dividend yield and no discount factor: the rate enters through d1 only.
// Pure and thread-safe.
#include <stdexcept>

namespace stravik {

// Raised for a zero divisor: a zero strike, or a product that underflows to
// zero. what() is "float division".
struct FloatDivisionError : std::domain_error {
  FloatDivisionError() : std::domain_error("float division") {}
};
// Raised when the logarithm's argument is not above zero (a negative strike,
// or spot / strike underflowing to zero). what() is "math domain error".
struct MathDomainError : std::domain_error {
  MathDomainError() : std::domain_error("math domain error") {}
};

// The gamma of one option. `iv` is the yearly volatility as a fraction (0.25
// is 25 %), `t_years` the time left in years, `rate` the yearly risk-free
// rate as a fraction.
//   - `t_years`, `iv` or `spot` not above zero: 0.0 (the strike plays no part
//     in this test);
//   - otherwise a zero strike throws FloatDivisionError, a negative one
//     MathDomainError;
//   - a NaN argument that gets past the first test gives NaN;
//   - far in or out of the money the result underflows to 0.0 or a tiny
//     positive number, without error.
double bsm_gamma(double spot, double strike, double iv, double t_years, double rate = 0.05);

}  // namespace stravik
