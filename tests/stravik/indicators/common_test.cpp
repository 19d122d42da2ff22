// What the indicators share: expiration words, option quote keys, the money
// word, the spot price rule, open interest per strike.
#include "stravik/cmds/indicators/common.h"

#include <gtest/gtest.h>

namespace {

using namespace stravik::cmds::indicators;
using corvane::Value;
namespace mt = corvane::mtime;

// Checks the helpers that turn typed words, quotes and open interest into what the indicator
// computations take. The expiration tests pass this fixed day in place of the real one, so words
// without a year give the same date whenever they run. parseExpiration yields two texts: the
// expiration, which goes into option quote keys, and the date for the provider. Its flag selects
// dealgam's reading, which accepts full dates and checks them, or the looser one of the other
// three commands.
const mt::Date kToday = date::year(2026) / 1 / 2;

// Where an expiration is given, its date must be given too: the loop tests only the expiration for
// null before comparing both.
struct WordCase {
  const char* word;
  const char* dealgamExp;  // nullptr: the word is refused
  const char* dealgamDate;
  const char* otherExp;    // strikeloss, deltax, gammax
  const char* otherDate;
};

// One row per word: what dealgam makes of it, and what the other three make.
const WordCase kWords[] = {
    {"04-17", "260417", "2026-04-17", "260417", "2026-04-17"},
    {"4-17", "260417", "2026-04-17", "260417", "2026-04-17"},
    {"4-7", "260407", "2026-04-07", "260407", "2026-04-07"},
    // the next such date on or after today: 01-02 is today, 01-01 next year
    {"01-02", "260102", "2026-01-02", "260102", "2026-01-02"},
    {"01-01", "270101", "2027-01-01", "270101", "2027-01-01"},
    {"12-31", "261231", "2026-12-31", "261231", "2026-12-31"},
    {"260417", "260417", "2026-04-17", "260417", "2026-04-17"},
    {"20260417", "20260417", "2026-04-17", "20260417", "20260417"},
    {"2026-04-17", "20260417", "2026-04-17", nullptr, nullptr},
    {"26-04-17", "260417", "2026-04-17", nullptr, nullptr},
    {"SPY260417C00500000", "260417", "2026-04-17", "260417", "2026-04-17"},
    {"AAPL250417C00150000", "250417", "2025-04-17", "250417", "2025-04-17"},
    {"ABCDEFGHIJK", "AB", "AB", "AB", "AB"},
    {"0417", "0417", "0417", "0417", "0417"},
    {"04-17-", nullptr, nullptr, nullptr, nullptr},  // dealgam: two hyphens are a full date, and this is none
    // dealgam checks every date it reads from digits; the others pass them on
    {"2026-13-45", nullptr, nullptr, nullptr, nullptr},
    {"2026-02-30", nullptr, nullptr, nullptr, nullptr},
    {"2028-02-29", "20280229", "2028-02-29", nullptr, nullptr},
    {"20261345", nullptr, nullptr, "20261345", "20261345"},
    {"261345", nullptr, nullptr, "261345", "2026-13-45"},
    {"SPY261345C00500000", nullptr, nullptr, "261345", "2026-13-45"},
    {"04-", nullptr, nullptr, nullptr, nullptr},
    {"04-31", nullptr, nullptr, nullptr, nullptr},
    {"13-01", nullptr, nullptr, nullptr, nullptr},
    {"1-2-3-4", nullptr, nullptr, nullptr, nullptr},
};

// Long words fit a slice counted from the end: six characters, stopping nine before the end.
// SPY260417C00500000 gives 260417, while the eleven letters ABCDEFGHIJK have only AB left in that
// range.
TEST(ExpirationWord, EveryFormForDealgamAndForTheOthers) {
  for (const auto& c : kWords) {
    for (bool fullDate : {true, false}) {
      const char* exp = fullDate ? c.dealgamExp : c.otherExp;
      const char* date = fullDate ? c.dealgamDate : c.otherDate;
      SCOPED_TRACE(std::string(c.word) + (fullDate ? " (dealgam)" : " (others)"));
      if (!exp) {
        // Refusals come as different exception types, so the table asks only that something is
        // thrown; the next test names the types.
        EXPECT_ANY_THROW(parseExpiration(c.word, fullDate, kToday));
        continue;
      }
      auto e = parseExpiration(c.word, fullDate, kToday);
      EXPECT_EQ(e.expiration, exp);
      EXPECT_EQ(e.providerDate, date);
    }
  }
}

TEST(ExpirationWord, ARefusedWordSaysWhatItExpected) {
  try {
    parseExpiration("2026-04-17", false, kToday);
    ADD_FAILURE();
  } catch (const ExpirationError& e) {
    EXPECT_STREQ(e.what(), "Expiration '2026-04-17' is not a month and day (MM-DD)");
  }
  // 04-31 has the right form but is no day of the calendar, so the error is the date parser's own.
  EXPECT_THROW(parseExpiration("04-31", true, kToday), mt::DateParseError);
  try {
    parseExpiration("2026-13-45", true, kToday);
    ADD_FAILURE();
  } catch (const ExpirationError& e) {
    EXPECT_STREQ(e.what(), "Expiration '2026-13-45' is not a date (YYYY-MM-DD)");
  }
}

// The strike times 1000 is rounded, not cut: 2.01 x 1000 falls just below 2010 in floating point
// and would end in 2009. Eight digits is a minimum width, so 123456.789 runs to nine.
TEST(OptionQuoteKey, StrikeThousandthsRoundedAndPadded) {
  struct {
    double strike;
    char right;
    const char* key;
  } cases[] = {
      {500, 'C', "SPY260417C00500000"},   {512.5, 'P', "SPY260417P00512500"},
      {0.5, 'C', "SPY260417C00000500"},   {123456.789, 'C', "SPY260417C123456789"},
      {99.9999, 'C', "SPY260417C00100000"}, {2.01, 'P', "SPY260417P00002010"},
  };
  for (const auto& c : cases) EXPECT_EQ(optionQuoteKey("SPY", "260417", c.right, c.strike), c.key) << c.strike;
}

// Words are tested one at a time, so "mon" and "ey" do not join up.
TEST(MoneyWord, AnyWordHoldingMoneyInAnyCase) {
  struct {
    std::vector<std::string> words;
    bool on;
  } cases[] = {
      {{}, false},          {{"money"}, true}, {{"MONEY"}, true}, {{"x", "moneyness"}, true},
      {{"mon", "ey"}, false}, {{"fast"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(moneyMode(c.words), c.on) << ::testing::PrintToString(c.words);
}

// Last, bid and ask are tried in that order, passing over zero and NaN. With no quote or no ticker
// the answer is the float 0.0; a ticker without a usable price gives the integer 0.
TEST(SpotPrice, FirstUsableOfLastBidAskAndTheTwoZeros) {
  auto q = [](double last, double bid, double ask) {
    TickerView t;
    t.last = last;
    t.bid = bid;
    t.ask = ask;
    return std::optional<QuoteView>(QuoteView{t});
  };
  struct {
    std::optional<QuoteView> quote;
    Value spot;
  } cases[] = {
      {std::nullopt, Value(0.0)},
      {QuoteView{std::nullopt}, Value(0.0)},
      {q(512.3, 1, 2), Value(512.3)},
      {q(0, 101.5, 102), Value(101.5)},
      {q(kNaN, kNaN, 102), Value(102.0)},  // NaN is missing, not a price
      {q(0, 0, 0), Value(0)},
      {q(kNaN, kNaN, kNaN), Value(0)},
  };
  for (const auto& c : cases) {
    Value s = spotOf(c.quote);
    EXPECT_EQ(s, c.spot);
    // The number type is checked apart from the value because it decides whether the output reads
    // 0 or 0.0.
    EXPECT_EQ(s.is_number_integer(), c.spot.is_number_integer());
  }
}

TEST(StrikeOpenInterest, SumsPerSideAndUnitesTheStrikesAscending) {
  stravik::tradier::OpenInterestMap oi = {
      {510, "call", 5}, {500, "put", 3}, {500, "call", 2}, {510, "call", 1}, {505, "P", 4}, {495, "Call", 7},
  };
  auto s = sumByStrike(oi);
  // Strikes of both sides are merged, sorted and listed once, although 500 and 510 come up twice
  // in the input.
  EXPECT_EQ(s.strikes, (std::vector<double>{495, 500, 505, 510}));
  EXPECT_EQ(s.callAt(510), 6);
  // A strike known only from the other side reads as zero, so callers can ask both sides for any
  // strike in the list.
  EXPECT_EQ(s.callAt(495), 0);
  EXPECT_EQ(s.putAt(495), 7);  // only exactly "call" is a call
  EXPECT_EQ(s.putAt(505), 4);
  // Calls are 5 + 2 + 1 = 8, puts 3 + 4 + 7 = 14.
  EXPECT_EQ(s.totalCall, 8);
  EXPECT_EQ(s.totalPut, 14);
  ASSERT_EQ(s.call.size(), 2u);
  EXPECT_EQ(s.call[0].first, 510);  // first-seen order kept on each side
}

// The count is the number of pairs handed in, with "contracts" even for one, and a whole strike
// keeps its decimal: 500.0.
TEST(MissingGreeks, MessageListsEachStrikeOnce) {
  EXPECT_EQ(missingGreeksMessage({{500.0, "call"}, {505.0, "put"}}),
            "Missing IBKR Greeks data for 2 contracts. Use 'money' parameter for estimation. Full list: "
            "[(500.0, 'call'), (505.0, 'put')]");
  EXPECT_EQ(missingGreeksMessage({{512.5, "call"}}),
            "Missing IBKR Greeks data for 1 contracts. Use 'money' parameter for estimation. Full list: "
            "[(512.5, 'call')]");
}

}  // namespace
