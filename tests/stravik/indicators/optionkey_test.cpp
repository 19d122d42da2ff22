// The indicator commands find an option's live quote by the key they build
// from its strike: it must be the console's own key for that option.
#include "brimo/helpers.h"
#include "stravik/cmds/indicators/common.h"

#include <gtest/gtest.h>

TEST(IndicatorOptionKey, IsTheConsoleQuoteKeyAlsoForStrikesInexactInBinary) {
  // x * 1000 of 2.01, 16.13 and 32.01 lies just below the whole number.
  for (double k : {2.01, 16.13, 32.01, 8.03, 512.5, 500.0, 0.5}) {
    for (char right : {'C', 'P'}) {
      EXPECT_EQ(stravik::cmds::indicators::optionQuoteKey("SPY", "260417", right, k),
                brimo::lookupKey(brimo::Option("SPY", "20260417", k, std::string(1, right))))
          << k << right;
    }
  }
  EXPECT_EQ(stravik::cmds::indicators::optionQuoteKey("SPY", "260417", 'C', 2.01), "SPY260417C00002010");
}
