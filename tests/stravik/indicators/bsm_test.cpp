// Black-Scholes gamma.
#include "stravik/bsm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using stravik::bsm_gamma;
// Checks bsm_gamma(spot, strike, iv, t) against exact values and at the edges of its input. The
// guard for missing time, volatility or spot comes first and gives zero, a zero or negative strike
// that gets past it throws, and a NaN slips through the guard and stays NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BsmGamma, WorkedValues) {
  // Without a fifth argument the value fits a rate of 0.05: d1 = (0.05 + 0.02) / 0.2 = 0.35. At
  // rate 0, d1 = 0.02 / 0.2 = 0.1.
  EXPECT_DOUBLE_EQ(bsm_gamma(100, 100, 0.2, 1), 0.018762017345846895);
  EXPECT_DOUBLE_EQ(bsm_gamma(100, 100, 0.2, 1, 0.0), 0.01984762737385059);
  // Same for a call and a put, symmetric in nothing else: a higher strike
  // shifts d1 and lowers gamma here.
  EXPECT_LT(bsm_gamma(100, 120, 0.2, 1), bsm_gamma(100, 100, 0.2, 1));
}

TEST(BsmGamma, NoTimeNoVolatilityOrNoSpotGivesZero) {
  // The rows with strike 0 or -5 show that the zero answer wins over the strike errors.
  struct {
    double spot, strike, iv, t;
  } cases[] = {
      {100, 100, 0.2, 0},   {100, 100, 0.2, -1}, {100, 100, 0, 1},   {100, 100, -0.2, 1},
      {0, 100, 0.2, 1},     {-100, 100, 0.2, 1}, {100, 0, 0.2, 0},   {0, -5, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bsm_gamma(c.spot, c.strike, c.iv, c.t), 0.0) << c.spot << " " << c.strike << " " << c.iv << " " << c.t;
}

TEST(BsmGamma, BadStrikesRaise) {
  try {
    bsm_gamma(100, 0, 0.2, 1);
    ADD_FAILURE();
  } catch (const stravik::FloatDivisionError& e) {
    EXPECT_STREQ(e.what(), "float division");
  }
  // Negative zero compares equal to zero, so it is a division error; -100 has no logarithm.
  EXPECT_THROW(bsm_gamma(100, -0.0, 0.2, 1), stravik::FloatDivisionError);
  EXPECT_THROW(bsm_gamma(100, -100, 0.2, 1), stravik::MathDomainError);
}

TEST(BsmGamma, NaNPassesTheGuardAndComesOutNaN) {
  EXPECT_TRUE(std::isnan(bsm_gamma(100, 100, kNaN, 1)));
  EXPECT_TRUE(std::isnan(bsm_gamma(kNaN, 100, 0.2, 1)));
  EXPECT_TRUE(std::isnan(bsm_gamma(100, kNaN, 0.2, 1)));
}

TEST(BsmGamma, FarFromTheMoneyUnderflowsQuietly) {
  for (double strike : {1e-6, 1e6, 1e300}) {
    double g = bsm_gamma(100, strike, 0.2, 1.0 / 365);
    EXPECT_GE(g, 0.0) << strike;
    EXPECT_LT(g, 1e-100) << strike;
  }
}

}  // namespace
