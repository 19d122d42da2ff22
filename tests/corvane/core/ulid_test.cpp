/*
 * Checks ULID creation and parsing through their text form. Most cases install a virtual clock
 * first, because the leading ten characters encode the time that generation reads from it.
 */
#include "corvane/core/ulid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace clk = corvane::clock;
using corvane::Ulid;

TEST(Ulid, TextIsTwentySixCrockfordCharacters) {
  auto s = corvane::newUlid();
  ASSERT_EQ(s.size(), 26u);
  for (char c : s) {
    EXPECT_NE(std::string("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(c), std::string::npos) << c;
  }
  EXPECT_LE(s[0], '7');  // 128 bits: the first character holds 3
}

TEST(Ulid, TimePartIsTheClockInMilliseconds) {
  clk::VirtualTime vt(clk::TimePoint(std::chrono::milliseconds(1469918176385)));
  auto u = Ulid::generate();
  // The reference example's time part for this instant.
  EXPECT_EQ(u.str().substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(u.time(), clk::TimePoint(std::chrono::milliseconds(1469918176385)));
}

TEST(Ulid, TextOrderIsCreationOrderEvenWithinOneMillisecond) {
  clk::VirtualTime vt;
  std::string prev;
  std::set<std::string> all;
  for (int i = 0; i < 1000; ++i) {
    // The clock also moves at i = 0, so ten steps give 100 ids each, and within a step the order
    // can't come from the time part.
    if (i % 100 == 0) vt.advance(std::chrono::milliseconds(1));
    auto s = corvane::newUlid();
    EXPECT_LT(prev, s);
    prev = s;
    all.insert(s);
  }
  EXPECT_EQ(all.size(), 1000u);
}

TEST(Ulid, ParseReadsTheTextBackAndRefusesBadText) {
  auto u = Ulid::generate();
  auto back = Ulid::parse(u.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
  std::string lower = u.str();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Ulid::parse(lower), u);
  // In order: empty, 10 characters, 27 characters, U (outside the alphabet), a first character
  // above 7 (overflows 128 bits), and a final "!".
  for (const char* bad : {"", "01ARYZ6S41", "01ARYZ6S41TSV4RRFFQ69G5FAVX", "01ARYZ6S41TSV4RRFFQ69G5FAU",
                          "81ARYZ6S41TSV4RRFFQ69G5FAV", "01ARYZ6S41TSV4RRFFQ69G5FA!"}) {
    EXPECT_FALSE(Ulid::parse(bad)) << bad;
  }
}
