/*
 * Exercises two expanders that return lists of strings and throw ExpandError on bad input. One
 * turns a single `a..b` part into the integers between its ends; the other finds brace groups in a
 * pattern, expands their comma-separated parts and joins them with the text around them. The brace
 * tests lean on the numeric rules, since a range inside a group must behave, and fail, as it does
 * alone. The last two tests pin the limits on the number of results and on their total bytes.
 */
#include "corvane/jobs/expand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using corvane::jobs::expand_string_curly_braces;
using corvane::jobs::expand_string_numeric;
using corvane::jobs::ExpandError;
using List = std::vector<std::string>;

// Both ends belong to the result, and the order of the ends gives the direction. Spaces, a plus
// sign, leading zeros and single underscores are accepted on input but do not come back, so
// `07..09` gives 7, 8, 9. A part without `..` is returned unchanged. The two longest cases end or
// start at the limits of a signed 64-bit integer, where a step past the last value would overflow.
TEST(Expand, NumericRangesCountUpOrDownInPlainDecimal) {
  struct Case {
    const char* part;
    List want;
  } cases[] = {
      {"5..10", {"5", "6", "7", "8", "9", "10"}},
      {"10..5", {"10", "9", "8", "7", "6", "5"}},
      {"-2..1", {"-2", "-1", "0", "1"}},
      {"1..-1", {"1", "0", "-1"}},
      {"07..09", {"7", "8", "9"}},
      {"4..4", {"4"}},
      {" 1 .. 3 ", {"1", "2", "3"}},
      {"+2..3", {"2", "3"}},
      {"1_0..1_1", {"10", "11"}},
      {"red", {"red"}},
      {"", {""}},
      {"9223372036854775806..9223372036854775807", {"9223372036854775806", "9223372036854775807"}},
      {"-9223372036854775808..-9223372036854775807", {"-9223372036854775808", "-9223372036854775807"}},
  };
  for (auto& c : cases) EXPECT_EQ(expand_string_numeric(c.part), c.want) << c.part;
}

// The rightmost group turns fastest. With nested braces the innermost pair is the group and the
// outer ones stay as text, as do unpaired braces. Repeated results are kept, so `{1..2,1}` gives
// 1, 2, 1.
TEST(Expand, BraceGroupsCombineInOdometerOrder) {
  struct Case {
    const char* pattern;
    List want;
  } cases[] = {
      {"Colour {red,green,blue}", {"Colour red", "Colour green", "Colour blue"}},
      {"node{1..3}", {"node1", "node2", "node3"}},
      {"{a,b}-{2..1}", {"a-2", "a-1", "b-2", "b-1"}},
      {"x{0..2,7}", {"x0", "x1", "x2", "x7"}},
      {"{1..2,1}", {"1", "2", "1"}},
      {"a{}b", {"ab"}},
      {"a{,s}", {"a", "as"}},
      {"a{b{c,d}e}f", {"a{bce}f", "a{bde}f"}},
      {"a{b", {"a{b"}},
      {"a}b{", {"a}b{"}},
      {"{{x,y}", {"{x", "{y"}},
      {"page1..3", {"page1..3"}},
      {"", {""}},
      {"{ a , b }", {" a ", " b "}},
      {"{1 .. 3}", {"1", "2", "3"}},
      {"{x,y}{1,2}{p,q}", {"x1p", "x1q", "x2p", "x2q", "y1p", "y1q", "y2p", "y2q"}},
  };
  for (auto& c : cases) EXPECT_EQ(expand_string_curly_braces(c.pattern), c.want) << c.pattern;
}

TEST(Expand, MalformedRangesAreValueErrors) {
  for (const char* part : {"a..3", "1..b", "..3", "1..", "1..2..3", "1...3", "1....3", "1__0..2", "_1..2",
                           "1_..2", "- 1..2", "99999999999999999999..1", "9223372036854775808..1"}) {
    EXPECT_THROW(expand_string_numeric(part), ExpandError) << part;
    EXPECT_THROW(expand_string_curly_braces(std::string("x{") + part + "}"), ExpandError) << part;
  }
  try {
    expand_string_numeric("a..3");
    FAIL();
  } catch (const ExpandError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'a'");
  }
  // ".." outside a group is text, so nothing fails there.
  EXPECT_EQ(expand_string_curly_braces("a..b"), List{"a..b"});
}

TEST(Expand, ResultCountIsCappedBeforeAnythingIsBuilt) {
  EXPECT_THROW(expand_string_numeric("0..9999999999"), ExpandError);
  // This range holds 2^64 values, a count that does not itself fit in 64 bits.
  EXPECT_THROW(expand_string_numeric("-9223372036854775808..9223372036854775807"), ExpandError);
  EXPECT_THROW(expand_string_curly_braces("{0..999}{0..999}{0..9}"), ExpandError) << "ten million combinations";
  EXPECT_EQ(expand_string_curly_braces("{0..999}{0..999}").size(), 1'000'000u) << "the limit itself is allowed";
  EXPECT_EQ(expand_string_curly_braces("{1..3}{1..3}", 9).size(), 9u);
  try {
    expand_string_curly_braces("{1..3}{1..4}", 10);
    FAIL();
  } catch (const ExpandError& e) {
    EXPECT_STREQ(e.what(), "expansion of '{1..3}{1..4}' gives more than 10 results");
  }
}

TEST(Expand, TotalTextIsCappedBeforeAnythingIsBuilt) {
  // A 1 KB prefix on a million results would be 2 GB of text.
  const std::string prefix(1000, 'p');
  try {
    // The count is exactly 1,000,000 and so passes, which leaves the byte limit as the reason for
    // the failure.
    expand_string_curly_braces(prefix + "{0..999}{0..999}");
    FAIL();
  } catch (const ExpandError& e) {
    EXPECT_EQ(std::string(e.what()), "expansion of '" + prefix + "{0..999}{0..999}' gives more than 67108864 bytes");
  }
  struct Case {
    const char* pattern;
    std::size_t byteLimit;
    bool fits;
  };
  // `{x,yy}-{1..2}` needs 3 + 3 + 4 + 4 = 14 bytes, so a limit of 14 fits and 13 does not.
  const Case cases[] = {
      {"ab{1..3}", 9, true},       // "ab1" "ab2" "ab3": exactly 9
      {"ab{1..3}", 8, false},
      {"{x,yy}-{1..2}", 14, true},  // x-1 x-2 yy-1 yy-2
      {"{x,yy}-{1..2}", 13, false},
      {"{,}", 0, true},             // two empty results
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    if (c.fits) {
      EXPECT_NO_THROW(expand_string_curly_braces(c.pattern, corvane::jobs::kExpandLimit, c.byteLimit));
    } else {
      EXPECT_THROW(expand_string_curly_braces(c.pattern, corvane::jobs::kExpandLimit, c.byteLimit), ExpandError);
    }
  }
}
