// The table readers, direction scores and beat rates of the Yahoo Finance
// research commands (consensus, preview, earnings), and the cell rules they
// share.
#include "stravik/cmds/quotes/consensus.h"
#include "stravik/cmds/quotes/earnings.h"
#include "stravik/cmds/quotes/preview.h"
#include "stravik/cmds/quotes/yfvalues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using corvane::Table;
using corvane::Value;
namespace yf = stravik::cmds::quotes::yf;
namespace consensus = stravik::cmds::quotes::consensus;
namespace preview = stravik::cmds::quotes::preview;
namespace earnings = stravik::cmds::quotes::earnings;

// In these tables NaN plays the part of a missing cell, next to null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row per (label, record); columns in order of first appearance.
Table table(const std::vector<std::pair<Value, Value>>& rows) {
  Table t;
  for (const auto& [label, rec] : rows) t.appendRecord(label, rec);
  return t;
}


// Recommendations rows of (strongBuy, buy, hold, sell, strongSell).
Table ratings(const std::vector<std::vector<Value>>& rows) {
  // Rows are labelled 0, 1, 2 and so on from the newest period back, and each must hold all five
  // counts, as they are read by position.
  std::vector<std::pair<Value, Value>> out;
  for (size_t i = 0; i < rows.size(); ++i)
    out.push_back({Value(static_cast<int>(i)), Value{{"period", std::to_string(i)},
                                                      {"strongBuy", rows[i][0]},
                                                      {"buy", rows[i][1]},
                                                      {"hold", rows[i][2]},
                                                      {"sell", rows[i][3]},
                                                      {"strongSell", rows[i][4]}}});
  return table(out);
}

TEST(YahooCells, MissingValueRuleAndConversions) {
  // Null and NaN of either sign are missing. Zero, empty text, the text "nan" and the infinities
  // are values, and must go on to the conversions below, which may then refuse them.
  EXPECT_TRUE(yf::isMissing(nullptr));
  EXPECT_TRUE(yf::isMissing(kNaN));
  EXPECT_TRUE(yf::isMissing(-kNaN));
  for (const Value& v : {Value(0), Value("nan"), Value(kInf), Value(-kInf), Value("")})
    EXPECT_FALSE(yf::isMissing(v)) << v.dump();

  // Text is trimmed and may carry an exponent, and true counts as 1.
  struct {
    Value in;
    double out;
  } doubles[] = {{30, 30.0}, {" 1.5e2 ", 150.0}, {"-0.25", -0.25}, {2.5, 2.5}, {true, 1.0}};
  for (const auto& c : doubles) EXPECT_EQ(yf::toDouble(c.in), c.out) << c.in.dump();
  EXPECT_TRUE(std::isinf(yf::toDouble("inf")));
  // Two kinds of failure: text that does not read as a number is a ValueError, while null or a
  // date, which is no kind of number at all, is a TypeError.
  EXPECT_THROW(yf::toDouble("USD"), yf::ValueError);
  EXPECT_THROW(yf::toDouble(nullptr), yf::TypeError);
  EXPECT_THROW(yf::toDouble(corvane::makeDate("2025-01-30")), yf::TypeError);

  // Fractions are cut towards zero, so -2.9 gives -2 and not -3. That holds for numbers only: the
  // text "2.5" is refused further down.
  struct {
    Value in;
    std::int64_t out;
  } ints[] = {{3, 3}, {3.0, 3}, {2.9, 2}, {-2.9, -2}, {" 12 ", 12}, {"-4", -4}};
  for (const auto& c : ints) EXPECT_EQ(yf::toInt(c.in), c.out) << c.in.dump();
  // Never an undefined conversion: NaN, infinities and out-of-range numbers fail.
  for (const Value& v : {Value(kNaN), Value(kInf), Value(-kInf), Value(1e19), Value(-1e19),
                         Value(std::numeric_limits<std::uint64_t>::max()), Value("2.5"), Value("x")})
    EXPECT_THROW(yf::toInt(v), yf::ValueError) << v.dump();
  EXPECT_THROW(yf::toInt(nullptr), yf::TypeError);

  EXPECT_EQ(yf::normaliseSymbol(" aapl\t"), "AAPL");
  // A blank symbol becomes empty text rather than an error, which lets the caller answer with its
  // usage line.
  EXPECT_EQ(yf::normaliseSymbol("   "), "");
}

TEST(ConsensusRatingDirection, ComparesTheFirstRowWithUpToThreePeriodsBack) {
  Value d = consensus::_compute_rating_direction(
      ratings({{10, 20, 5, 1, 0}, {9, 9, 9, 9, 9}, {1, 1, 1, 1, 1}, {8, 20, 7, 2, 0}}));
  // The score is (buys - sells) / (buys + sells), with holds left out: 29 / 31 = 0.935 and 26 / 30
  // = 0.867. The change is taken before rounding, 0.0688 to 0.069; the rounded scores would give
  // 0.068.
  EXPECT_EQ(d, (Value{{"direction", "upgrading"}, {"net_score_current", 0.935}, {"net_score_prior", 0.867},
                      {"change", 0.069}}));

  // The comparison row: 2 rows -> row 1, 3 -> row 2, 6 -> row 3 (rows 4, 5
  // unread, so a NaN there does not matter).
  struct {
    std::vector<std::vector<Value>> rows;
    double prior;
  } cases[] = {
      {{{1, 0, 0, 0, 0}, {0, 0, 0, 1, 0}}, -1.0},
      {{{1, 0, 0, 0, 0}, {0, 0, 0, 1, 0}, {1, 0, 0, 1, 0}}, 0.0},
      {{{1, 0, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {3, 0, 0, 1, 0}, {kNaN, kNaN, 0, kNaN, kNaN},
        {kNaN, 0, 0, 0, 0}},
       0.5},
  };
  for (const auto& c : cases) {
    // The prior scores come from the same formula: one sell alone is -1, one buy against one sell
    // is 0, and three buys against one sell is 2 / 4 = 0.5.
    Value r = consensus::_compute_rating_direction(ratings(c.rows));
    EXPECT_EQ(r["net_score_prior"], c.prior) << c.rows.size();
  }

  // Exactly +-0.03 is stable; the threshold is compared unrounded.
  Value stableUp = consensus::_compute_rating_direction(ratings({{103, 0, 0, 0, 97}, {1, 0, 0, 0, 1}}));
  // The score is (103 - 97) / 200 = 0.03 against 0, and only a change beyond the threshold gets a
  // direction. Swapping the two rows below tests the same edge downwards.
  EXPECT_EQ(stableUp["direction"], "stable");
  EXPECT_NEAR(stableUp["change"].get<double>(), 0.03, 1e-12);
  Value stableDown = consensus::_compute_rating_direction(ratings({{1, 0, 0, 0, 1}, {103, 0, 0, 0, 97}}));
  EXPECT_EQ(stableDown["direction"], "stable");

  // All-zero counts: the integer 0 throughout.
  Value zero = consensus::_compute_rating_direction(ratings({{0, 0, 9, 0, 0}, {0, 0, 3, 0, 0}}));
  // Only holds were counted, so the divisor would be zero; the score is then set to 0 without
  // dividing.
  EXPECT_TRUE(zero["net_score_current"].is_number_integer());
  EXPECT_TRUE(zero["change"].is_number_integer());
  EXPECT_EQ(zero["direction"], "stable");

  // A single period has nothing to be compared with, so there is no direction at all, which is not
  // the same as "stable".
  EXPECT_TRUE(consensus::_compute_rating_direction(ratings({{10, 20, 5, 1, 0}})).is_null());
  Table noStrongBuy = table({{0, Value{{"buy", 1}, {"sell", 0}}}, {1, Value{{"buy", 0}, {"sell", 1}}}});
  // The strong-buy column is required: without it the answer is null, although buys and sells are
  // there.
  EXPECT_TRUE(consensus::_compute_rating_direction(noStrongBuy).is_null());
  // No strong-sell column counts as 0.
  Table noStrongSell = table({{0, Value{{"strongBuy", 1}, {"sell", 1}}}, {1, Value{{"strongBuy", 1}, {"sell", 0}}}});
  EXPECT_EQ(consensus::_compute_rating_direction(noStrongSell)["net_score_current"], 0.0);
}

TEST(ConsensusRatingDirection, ACountThatIsNoIntegerFails) {
  // Each bad count is tried once in the current row and once in the row it is compared with, in
  // different columns, so neither row may be read loosely.
  for (const Value& bad : {Value(kNaN), Value(kInf), Value(1e30), Value("many")}) {
    EXPECT_THROW(consensus::_compute_rating_direction(ratings({{bad, 1, 0, 0, 0}, {1, 1, 0, 0, 0}})),
                 std::exception)
        << bad.dump();
    EXPECT_THROW(consensus::_compute_rating_direction(ratings({{1, 1, 0, 0, 0}, {1, 1, 0, bad, 0}})),
                 std::exception)
        << bad.dump();
  }
  // The hold count takes no part.
  EXPECT_NO_THROW(consensus::_compute_rating_direction(ratings({{1, 1, kNaN, 0, 0}, {1, 1, kNaN, 0, 0}})));
  // Counts whose sum leaves the 64-bit range are no undefined arithmetic.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The two buy counts add up to about twice the 64-bit maximum. A wrapped sum would turn negative
  // and spoil the score; with no sells it must be exactly 1.
  Value r = consensus::_compute_rating_direction(ratings({{big, big, 0, 0, 0}, {1, 0, 0, 0, 0}}));
  EXPECT_EQ(r["net_score_current"], 1.0);
}

TEST(ConsensusRevisionDirection, EpsChangeAndTheCombinedWord) {
  // A trend map with the current quarter alone, so no other period can supply an answer.
  auto trend = [](Value q) { return Value{{"0q", q}}; };
  Value up = consensus::_compute_revision_direction(
      trend({{"current", 2.10}, {"30daysago", 2.05}, {"90daysago", 2.00}}), nullptr);
  // From 2.05 to 2.10 is 2.44 percent and from 2.00 it is 5.0. The first is under the 3 percent
  // limit, so the word "upward" rests on the 90-day figure. A null rating counts as "stable".
  EXPECT_EQ(up, (Value{{"overall", "rising"}, {"rating", "stable"}, {"eps"
  , "upward"}, {"eps_30d_change_pct", 2.44}, {"eps_90d_change_pct", 5.0}}));

  // The limit is tested after rounding to two decimals, unlike the rating threshold. In the third
  // case the loss halves from -1.00 to -0.50, yet 0.5 / -1.00 is -50 percent and reads as
  // "downward".
  struct {
    double cur, d90;
    const char* eps;
    double pct;
  } cases[] = {
      {1.03, 1.0, "stable", 3.0},    // rounds to 3.0: not above 3
      {1.0301, 1.0, "upward", 3.01},
      {-0.50, -1.00, "downward", -50.0},  // divided by the earlier estimate, sign included
      {0.97, 1.0, "stable", -3.0},
  };
  for (const auto& c : cases) {
    Value r = consensus::_compute_revision_direction(trend({{"current", c.cur}, {"90daysago", c.d90}}), nullptr);
    EXPECT_EQ(r["eps"], c.eps) << c.cur;
    EXPECT_EQ(r["eps_90d_change_pct"], c.pct) << c.cur;
    // A period that was not supplied leaves its key out instead of giving null.
    EXPECT_FALSE(r.contains("eps_30d_change_pct"));
  }

  // The answer when nothing is known: three words and no percentages. Nulls and empty maps lead to
  // the same record.
  Value flat{{"overall", "flat"}, {"rating", "stable"}, {"eps", "stable"}};
  EXPECT_EQ(consensus::_compute_revision_direction(nullptr, nullptr), flat);
  EXPECT_EQ(consensus::_compute_revision_direction(Value::object(), Value::object()), flat);
  // A current estimate of 0 gives no change at all; "0y" stands in for "0q".
  EXPECT_EQ(consensus::_compute_revision_direction(trend({{"current", 0.0}, {"30daysago", 1.0}, {"90daysago", 1.0}}),
                                                   nullptr),
            flat);
  Value year = consensus::_compute_revision_direction(Value{{"0y", {{"current", 0.9}, {"90daysago", 1.0}}}}, nullptr);
  // From 1.0 to 0.9 is -10 percent, found under the year's key as there is no quarter.
  EXPECT_EQ(year["eps"], "downward");

  auto rating = [](const char* word) { return Value{{"direction", word}}; };
  // Against 1.0 ninety days ago, 1.1, 1.0 and 0.9 stand for upward, stable and downward.
  auto eps = [&](double cur) { return trend({{"current", cur}, {"90daysago", 1.0}}); };
  // Opposite directions give "mixed"; where one side is stable the other decides.
  struct {
    const char* rating;
    double cur;
    const char* overall;
  } combos[] = {{"upgrading", 1.1, "rising"},   {"upgrading", 1.0, "rising"},   {"upgrading", 0.9, "mixed"},
                {"stable", 1.1, "rising"},      {"stable", 0.9, "falling"},     {"downgrading", 1.1, "mixed"},
                {"downgrading", 1.0, "falling"}, {"downgrading", 0.9, "falling"}};
  for (const auto& c : combos) {
    Value r = consensus::_compute_revision_direction(eps(c.cur), rating(c.rating));
    EXPECT_EQ(r["overall"], c.overall) << c.rating << " " << c.cur;
    EXPECT_EQ(r["rating"], c.rating);
  }
}

TEST(ConsensusParsers, RatingCounts) {
  // Only the first row is read, so the NaN in the second does no harm. The total here includes the
  // holds: 10 + 20 + 5 + 1 + 0 = 36.
  EXPECT_EQ(consensus::_parse_ratings(ratings({{10, 20, 5, 1, 0}, {kNaN, 0, 0, 0, 0}})),
            (Value{{"total_analysts", 36}, {"strong_buy", 10}, {"buy", 20}, {"hold", 5}, {"sell", 1}, {"strong_sell", 0}}));
  // Three ways to have no ratings: all counts zero, a null count, and a missing column. Each gives
  // null for the whole section instead of a partial record.
  EXPECT_TRUE(consensus::_parse_ratings(ratings({{0, 0, 0, 0, 0}})).is_null());
  EXPECT_TRUE(consensus::_parse_ratings(ratings({{nullptr, 1, 1, 1, 1}})).is_null());
  Table noHold = table({{0, Value{{"strongBuy", 1}, {"buy", 2}, {"sell", 0}, {"strongSell", 0}}}});
  EXPECT_TRUE(consensus::_parse_ratings(noHold).is_null());
  // A NaN count fails rather than giving null (the second row makes the
  // column numeric, as the service's counts are).
  for (const Value& bad : {Value(kNaN), Value(kInf), Value("lots")})
    EXPECT_THROW(consensus::_parse_ratings(ratings({{bad, 1, 1, 1, 1}, {1, 1, 1, 1, 1}})), yf::ValueError)
        << bad.dump();
}

TEST(ConsensusParsers, EstimateAndTrendMaps) {
  // The three rows are a full one, one with nothing usable, and one where only text in the average
  // can be read.
  Table est = table({{"0q", Value{{"avg", 1.62}, {"numberOfAnalysts", 30}, {"growth", 0.12}, {"currency", "USD"}}},
                     {"+1q", Value{{"avg", kNaN}, {"numberOfAnalysts", nullptr}, {"growth", nullptr}, {"currency", nullptr}}},
                     {"+1y", Value{{"avg", "2.5"}, {"numberOfAnalysts", kNaN}, {"growth", kNaN}, {"currency", kNaN}}}});
  Value m = consensus::_parse_estimate_df(est);
  // Cells are dropped one by one and a row only when nothing is left of it, so "+1q" disappears
  // and "+1y" keeps its 2.5, converted from text. Column names are put in lower case, and the
  // currency stays as text.
  EXPECT_EQ(m, (Value{{"0q", {{"avg", 1.62}, {"numberofanalysts", 30.0}, {"growth", 0.12}, {"currency", "USD"}}},
                      {"+1y", {{"avg", 2.5}}}}));
  EXPECT_TRUE(m["0q"]["numberofanalysts"].is_number_float());

  Table trend = table({{"0q", Value{{"current", 1.0}, {"30daysAgo", 2}, {"90daysAgo", 3.0}, {"currency", "USD"}}}});
  // The trend reader leaves the currency out, where the estimate reader above keeps it; the
  // integer 2 becomes 2.0.
  EXPECT_EQ(consensus::_parse_eps_trend(trend),
            (Value{{"0q", {{"current", 1.0}, {"30daysago", 2.0}, {"90daysago", 3.0}}}}));
  Table allMissing = table({{"0q", Value{{"avg", kNaN}}}, {"0y", Value{{"avg", nullptr}}}});
  // A table without one usable cell gives an empty map, not null.
  EXPECT_EQ(consensus::_parse_estimate_df(allMissing), Value::object());
  EXPECT_EQ(consensus::_parse_eps_trend(allMissing), Value::object());
}

TEST(ConsensusParsers, EarningsDates) {
  // The first row is a report still to come: it has an estimate but no reported EPS. The labels
  // are date-times with an offset in two rows and plain text in the third.
  Table t = table({{corvane::makeDateTime("2025-05-01T16:30:00-04:00"),
                    Value{{"EPS Estimate", 1.62}, {"Reported EPS", kNaN}, {"Surprise(%)", kNaN}}},
                   {corvane::makeDateTime("2025-01-30T16:30:00-05:00"),
                    Value{{"EPS Estimate", kNaN}, {"Reported EPS", 2.4}, {"Surprise(%)", 2.16}}},
                   {"2024-10-31", Value{{"EPS Estimate", 1.6}, {"Reported EPS", 1.64}, {"Surprise(%)", nullptr}}}});
  // The report still to come is left out. Other missing cells stay as null, and each label is cut
  // to its date as written, with no change of zone.
  EXPECT_EQ(consensus::_parse_earnings_dates(t),
            (Value::array({Value{{"date", "2025-01-30"}, {"estimate_eps", nullptr}, {"reported_eps", 2.4}, {"surprise_pct", 2.16}},
                           Value{{"date", "2024-10-31"}, {"estimate_eps", 1.6}, {"reported_eps", 1.64}, {"surprise_pct", nullptr}}})));
  Table noReported = table({{"2025-01-30", Value{{"EPS Estimate", 1.0}}}});
  // Without the reported column no row can count as reported, so the list is empty rather than an
  // error.
  EXPECT_EQ(consensus::_parse_earnings_dates(noReported), Value::array());
  Table text = table({{"2025-01-30", Value{{"EPS Estimate", "n/a"}, {"Reported EPS", 1.0}}}});
  // Text in a number cell is not taken as missing: it throws, and the section fails as a whole.
  EXPECT_THROW(consensus::_parse_earnings_dates(text), yf::ConversionError);
}

TEST(PreviewParsers, RevisionsAndGrowth) {
  // The two headings differ in how they write "days"; lower-casing makes the output keys alike.
  Table rev = table({{"0q", Value{{"upLast7days", 2.9}, {"downLast7Days", 3.0}, {"currency", "USD"}}},
                     {"+1y", Value{{"upLast7days", kNaN}, {"downLast7Days", nullptr}, {"currency", "USD"}}}});
  Value r = preview::_parse_eps_revisions(rev);
  // Counts are cut to integers, 2.9 to 2, and the currency is skipped, which leaves "+1y" empty
  // and so dropped.
  EXPECT_EQ(r, (Value{{"0q", {{"uplast7days", 2}, {"downlast7days", 3}}}}));
  EXPECT_TRUE(r["0q"]["downlast7days"].is_number_integer());
  for (const Value& bad : {Value(kInf), Value("two"), Value(1e300)})
    EXPECT_THROW(preview::_parse_eps_revisions(table({{"0q", Value{{"upLast7days", bad}}}})), yf::ValueError)
        << bad.dump();

  // Growth comes as a fraction and leaves as a percentage: 0.1234 is 12.34, and the text "0.1" is
  // converted first and gives 10.0. A row of NaN alone is dropped.
  Table growth = table({{"0q", Value{{"stockTrend", 0.1234}, {"indexTrend", kNaN}}},
                        {"+1q", Value{{"stockTrend", kNaN}, {"indexTrend", kNaN}}},
                        {"LTG", Value{{"stockTrend", -0.05}, {"indexTrend", "0.1"}}}});
  EXPECT_EQ(preview::_parse_growth_estimates(growth),
            (Value{{"0q", {{"stocktrend", 12.34}}}, {"LTG", {{"stocktrend", -5.0}, {"indextrend", 10.0}}}}));
  // The currency gets no exception here as it does for the revisions: this reader converts each
  // cell, so text in one fails.
  EXPECT_THROW(preview::_parse_growth_estimates(table({{"0q", Value{{"currency", "USD"}}}})), yf::ValueError);
}

TEST(BeatRate, BothVariants) {
  // The preview's beat rate looks at the surprise alone, so the records hold nothing else.
  auto previewHistory = [](std::vector<Value> surprises) {
    Value h = Value::array();
    for (auto& s : surprises) h.push_back(Value{{"eps_surprise_pct", s}});
    return h;
  };
  auto rate = [](int beats, int misses, int total, double pct) {
    return Value{{"eps_beat_count", beats}, {"eps_miss_count", misses}, {"eps_total", total}, {"eps_beat_pct", pct}};
  };
  // Fifteen or seven misses and a single beat, placed where its position should not matter.
  std::vector<Value> oneOf16(16, Value(-1.0)), oneOf8(8, Value(-1.0));
  oneOf16[3] = 0.5;
  oneOf8[0] = 0.5;
  // 1 / 16 is exactly 6.25 percent, a tie at one decimal, and it goes to the even digit: 6.2, not
  // 6.3. 1 / 8 is 12.5 and needs no rounding.
  EXPECT_EQ(preview::_compute_beat_rate(previewHistory(oneOf16)), rate(1, 15, 16, 6.2));
  EXPECT_EQ(preview::_compute_beat_rate(previewHistory(oneOf8)), rate(1, 7, 8, 12.5));
  // A surprise of zero is neither a beat nor a miss but stays in the total: 1 / 3 is 33.3 percent.
  // A null surprise, on the next line, is treated the same way.
  EXPECT_EQ(preview::_compute_beat_rate(previewHistory({1.0, 0.0, -2.0})), rate(1, 1, 3, 33.3));
  EXPECT_EQ(preview::_compute_beat_rate(previewHistory({1.0, nullptr})), rate(1, 0, 2, 50.0));
  // No quarters gives null in both commands, which also avoids dividing by zero.
  EXPECT_TRUE(preview::_compute_beat_rate(Value::array()).is_null());
  EXPECT_TRUE(earnings::_compute_beat_rate(Value::array()).is_null());

  // Earnings: three surprises and one quarter without an estimate.
  Table t = table({{corvane::makeDateTime("2024-03-31T00:00:00"),
                    Value{{"epsActual", 1.5}, {"epsEstimate", 1.4}, {"epsDifference", 0.1}, {"surprisePercent", 5.2}}},
                   {corvane::makeDateTime("2024-06-30T00:00:00"),
                    Value{{"epsActual", 1.6}, {"epsEstimate", 1.5}, {"epsDifference", 0.1}, {"surprisePercent", 3.1}}},
                   {corvane::makeDateTime("2024-09-30T00:00:00"),
                    Value{{"epsActual", 1.7}, {"epsEstimate", 1.6}, {"epsDifference", 0.1}, {"surprisePercent", 0.8}}},
                   {corvane::makeDateTime("2024-12-31T00:00:00"),
                    Value{{"epsActual", 2.4}, {"epsEstimate", kNaN}, {"epsDifference", kNaN}, {"surprisePercent", kNaN}}},
                   {corvane::makeDateTime("2025-03-31T00:00:00"),
                    Value{{"epsActual", kNaN}, {"epsEstimate", 1.6}, {"epsDifference", kNaN}, {"surprisePercent", kNaN}}}});
  Value h = earnings::_parse_earnings_history(t);
  // Five rows go in and four come out: the last quarter has an estimate but no actual EPS, so it
  // has not been reported yet.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (Value{{"quarter_end", "2024-03-31"}, {"eps_actual", 1.5}, {"eps_estimate", 1.4},
                         {"eps_difference", 0.1}, {"eps_surprise_pct", 5.2}}));
  // Missing figures leave their keys out here, while the calendar of past reports in consensus
  // writes null for them.
  EXPECT_EQ(h[3], (Value{{"quarter_end", "2024-12-31"}, {"eps_actual", 2.4}}));
  // The quarter without an estimate can be no beat, but it still counts: 3 / 4 is 75 percent,
  // where leaving it out would give 100.
  EXPECT_EQ(earnings::_compute_beat_rate(h), rate(3, 0, 4, 75.0));

  Value p = preview::_parse_earnings_history(t);
  // The preview reads the same table and drops the same unreported quarter, but it writes null
  // where the earnings reader has no key. Both forms lead to the same count.
  EXPECT_EQ(p, previewHistory({5.2, 3.1, 0.8, nullptr}));

  // Without difference and surprise columns: 0.0 each, neither beat nor miss.
  Value bare = earnings::_parse_earnings_history(table({{"2024-06-30", Value{{"epsActual", 1.0}, {"epsEstimate", 1.0}}}}));
  EXPECT_EQ(bare[0]["eps_difference"], 0.0);
  EXPECT_EQ(bare[0]["eps_surprise_pct"], 0.0);
  // The one quarter is still in the total, so the rate is 0.0 and not null.
  EXPECT_EQ(earnings::_compute_beat_rate(bare), rate(0, 0, 1, 0.0));
}

}  // namespace
