/*
 * Checks that option symbols are built from their parts and taken apart again without loss.
 * formatOcc and parseOcc are tested as inverses, and both report bad input with OccError; isOcc
 * gives the same verdict as a bool.
 */
#include "corvane/core/occ.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
using corvane::formatOcc;
using corvane::OccError;
using corvane::parseOcc;

// The strike is multiplied by 1000, rounded and padded to eight digits: 5600 becomes 05600000. The
// expiry drops its century, and a class that is not empty follows after a dash.
TEST(Occ, FormatsRootExpiryRightAndRoundedStrike) {
  struct Case { const char* root; const char* exp; char right; double strike; const char* cls; const char* want; } cases[] = {
      {"AAPL", "20240119", 'C', 150.0, "", "AAPL240119C00150000"},
      {"SPXW", "20250321", 'P', 5600, "SPXW", "SPXW250321P05600000-SPXW"},
      {"X", "20260417", 'C', 2.01, "", "X260417C00002010"},        // 2.01 * 1000 = 2009.99..., rounded
      {"X", "20260417", 'C', 0.5, "", "X260417C00000500"},
      {"X", "20260417", 'C', 0.0, "", "X260417C00000000"},
      {"X", "20260417", 'P', 99999.999, "", "X260417P99999999"},
      {"X", "20260417", 'P', 100000, "", "X260417P100000000"},      // nine digits, not cut
      {"X", "20260417", 'P', 1234567.5, "", "X260417P1234567500"},
      {"X", "20260417", 'C', 0.0005, "", "X260417C00000000"},      // a half goes to even
      {"X", "20260417", 'C', 0.0015, "", "X260417C00000002"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatOcc(c.root, c.exp, c.right, c.strike, c.cls), c.want) << c.want;
  }
}

// One part is wrong at a time: root, date shape, calendar day, letter case of the right, and
// strike.
TEST(Occ, RefusesWhatIsNoOptionWithAClearError) {
  EXPECT_THROW(formatOcc("", "20240119", 'C', 1), OccError);
  EXPECT_THROW(formatOcc("BRK B", "20240119", 'C', 1), OccError);
  // The input date needs all eight digits, although the symbol itself holds six.
  EXPECT_THROW(formatOcc("X", "240119", 'C', 1), OccError);
  EXPECT_THROW(formatOcc("X", "20241319", 'C', 1), OccError);
  EXPECT_THROW(formatOcc("X", "20230229", 'C', 1), OccError);
  EXPECT_THROW(formatOcc("X", "2024011a", 'C', 1), OccError);
  EXPECT_THROW(formatOcc("X", "20240119", 'c', 1), OccError);
  EXPECT_THROW(formatOcc("X", "20240119", 'C', -1), OccError);
  EXPECT_THROW(formatOcc("X", "20240119", 'C', std::nan("")), OccError);
  EXPECT_THROW(formatOcc("X", "20240119", 'C', 1e300), OccError);
  // The counterpart of the refused 29 February above: in a leap year it is a real day.
  EXPECT_NO_THROW(formatOcc("X", "20240229", 'C', 1));
}

TEST(Occ, ParsesBackItsOwnForm) {
  auto a = parseOcc("AAPL240119C00150000");
  EXPECT_EQ(a.root, "AAPL");
  // The century left out of the symbol is put back.
  EXPECT_EQ(a.expiration, "20240119");
  EXPECT_EQ(a.right, 'C');
  // 00150000 / 1000 = 150.
  EXPECT_EQ(a.strike, 150.0);
  EXPECT_EQ(a.tradingClass, "");

  auto b = parseOcc("SPXW250321P05600000-SPXW");
  EXPECT_EQ(b.root, "SPXW");
  EXPECT_EQ(b.right, 'P');
  EXPECT_EQ(b.strike, 5600.0);
  EXPECT_EQ(b.tradingClass, "SPXW");

  // Ten strike digits must be read in full, matching the unpadded long form that formatOcc writes.
  auto c = parseOcc("X260417P1234567500");
  EXPECT_EQ(c.strike, 1234567.5);

  // The last six digits before the right letter are the date; whatever stands before them is root,
  // so the 1 stays with the name.
  auto d = parseOcc("AAPL1240119C00150000");  // a root ending in a digit
  EXPECT_EQ(d.root, "AAPL1");
  EXPECT_EQ(d.expiration, "20240119");

  auto e = parseOcc("X260417C00002010");
  EXPECT_DOUBLE_EQ(e.strike, 2.01);
  // 2.01 is not exact in binary, yet rounding the thousandths restores the same digits.
  EXPECT_EQ(formatOcc(e), "X260417C00002010");
}

// Covers a strike that is too short or too long, a missing root, month 13, an unknown right, a
// dangling dash and stray blanks.
TEST(Occ, RefusesJunk) {
  for (const char* junk : {"", "AAPL", "AAPL240119C0015000", "240119C00150000", "AAPL241319C00150000",
                           "AAPL240119X00150000", "AAPL240119C00150000-", "AAPL240119C00150000X",
                           "AAPL 240119C00150000", "AAPL240119C00150000-A B",
                           "AAPL240119C0000000000000000001"}) {
    EXPECT_THROW(parseOcc(junk), OccError) << junk;
    // isOcc must answer false here without letting the parser's exception out.
    EXPECT_FALSE(corvane::isOcc(junk)) << junk;
  }
  // Guards against an isOcc that refuses everything.
  EXPECT_TRUE(corvane::isOcc("AAPL240119C00150000"));
}

}  // namespace
