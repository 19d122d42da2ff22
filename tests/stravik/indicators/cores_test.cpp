// The computations of dealgam, strikeloss, deltax and gammax over plain
// inputs (chain documents, open-interest mappings, quote views).
#include "stravik/cmds/indicators/dealgam.h"
#include "stravik/cmds/indicators/deltax.h"
#include "stravik/cmds/indicators/gammax.h"
#include "stravik/cmds/indicators/strikeloss.h"

#include "corvane/core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using corvane::Value;
using namespace stravik::cmds::indicators;
using stravik::tradier::OpenInterestMap;
namespace mt = corvane::mtime;

// Runs the four indicator computations without a console or a server. dealgam::fromChain takes a
// whole chain document and a current day, fixed here so that the time to expiry does not move. The
// other three take open interest already read from the chain, and deltax and gammax also take a
// lookup that finds option Greeks by quote key, served here by FakeQuotes. Many checks compare
// dumped text, since that pins key order and the difference between 0 and 0.0 as well as the
// values.
const mt::Date kToday = date::year(2026) / 1 / 2;

// ---------------------------------------------------------------- dealgam

dealgam::ChainInputs spy() { return {"SPY", "260131", "2026-01-31", 500.0, 0.2}; }

// Expiry 2026-01-31 is 29 days after 2026-01-02. The first record has no
// expiration date; a zero-OI put, a record without strike and one without
// type are skipped; the two 500 calls add up.
const char* kChain = R"({"options":{"option":[
  {"strike":490.0,"option_type":"call","open_interest":1000},
  {"strike":500.0,"option_type":"call","open_interest":2000,"expiration_date":"2026-01-31"},
  {"strike":510.0,"option_type":"call","open_interest":1500,"expiration_date":"2026-01-31"},
  {"strike":500.0,"option_type":"call","open_interest":500,"expiration_date":"2026-01-31"},
  {"strike":490.0,"option_type":"put","open_interest":1200,"expiration_date":"2026-01-31"},
  {"strike":480.0,"option_type":"put","open_interest":800,"expiration_date":"2026-01-31"},
  {"strike":470.0,"option_type":"put","open_interest":0,"expiration_date":"2026-01-31"},
  {"strike":null,"option_type":"put","open_interest":99,"expiration_date":"2026-01-31"},
  {"strike":460.0,"option_type":"","open_interest":99,"expiration_date":"2026-01-31"}]}})";

// A strike's figure is gamma x open interest x 100 x spot. At 500 the two calls make 2500, and
// 0.014084584 x 2500 x 100 x 500 = 1,760,573.
TEST(DealerGamma, WorkedChain) {
  corvane::logger::ScopedCapture log;
  Value r = dealgam::fromChain(spy(), Value::parse(kChain), kToday);
  // Reference figures computed independently from the closed form.
  EXPECT_EQ(r["total_call_dealgam"], 3426224.0);
  EXPECT_EQ(r["total_put_dealgam"], 1168554.0);
  // Calls minus puts: 3,426,224 - 1,168,554. Both sides are reported as positive amounts.
  EXPECT_EQ(r["net_dealgam"], 2257670.0);
  EXPECT_EQ(r["total_call_oi"], 5000);
  EXPECT_EQ(r["total_put_oi"], 2000);
  // The wall is the strike with the largest figure on its side, which is also the first record of
  // that side's list.
  EXPECT_EQ(r["gamma_wall_call"], 500.0);
  EXPECT_EQ(r["gamma_wall_put"], 490.0);
  // Rounded for display only. The figures rest on the full 29 / 365; with 0.0795 the 500 strike
  // would come to about 1,760,040.
  EXPECT_EQ(r["time_to_expiry_years"], 0.0795);
  EXPECT_EQ(r["underlying_price"], 500.0);
  EXPECT_EQ(r["implied_volatility"], 0.2);
  // Records are ordered by size, not by strike, so 510 stands before 490.
  EXPECT_EQ(r["call_dealgam_by_strike"].dump(),
            R"([{"strike":500.0,"dealgam":1760573.0},{"strike":510.0,"dealgam":1028163.0},)"
            R"({"strike":490.0,"dealgam":637488.0}])");
  EXPECT_EQ(r["put_dealgam_by_strike"].dump(),
            R"([{"strike":490.0,"dealgam":764986.0},{"strike":480.0,"dealgam":403568.0}])");
  // The order of the keys is part of the output, so it is read back by iteration and compared as a
  // list.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "expiration", "tradier_expiration", "underlying_price",
                                            "implied_volatility", "time_to_expiry_years", "total_call_dealgam",
                                            "total_put_dealgam", "net_dealgam", "total_call_oi", "total_put_oi",
                                            "gamma_wall_call", "gamma_wall_put", "call_dealgam_by_strike",
                                            "put_dealgam_by_strike"}));
  // The count of nine includes the records that are skipped later. ElementsAre also fails on any
  // further log line.
  EXPECT_THAT(log.texts(), ::testing::ElementsAre(
                               "[dealgam] T = 0.0795 years, 9 contracts in chain",
                               "[dealgam] Done. Call DEALGAM: 3,426,224, Put DEALGAM: 1,168,554, Net: 2,257,670",
                               "[dealgam] Gamma wall - Call: 500.0, Put: 490.0"));
}

TEST(DealerGamma, WorkedChainAtThirtyDays) {
  // Spot 500, iv 0.25, 30 days (2026-01-02 to 2026-02-01): calls 490 and
  // 500, one put 510.
  corvane::logger::ScopedCapture log;
  const char* chain = R"({"options":{"option":[
    {"strike":490.0,"option_type":"call","open_interest":1000,"expiration_date":"2026-02-01"},
    {"strike":500.0,"option_type":"call","open_interest":2000,"expiration_date":"2026-02-01"},
    {"strike":510.0,"option_type":"put","open_interest":1500,"expiration_date":"2026-02-01"}]}})";
  Value r = dealgam::fromChain({"SPY", "260201", "2026-02-01", 500.0, 0.25}, Value::parse(chain), kToday);
  // 30 / 365 = 0.08219, shown to four decimals.
  EXPECT_DOUBLE_EQ(r["time_to_expiry_years"].get<double>(), 0.0822);
  EXPECT_EQ(r["total_call_dealgam"], 1627225.0);
  EXPECT_EQ(r["total_put_dealgam"], 821043.0);
  EXPECT_EQ(r["net_dealgam"], 806182.0);
  EXPECT_EQ(r["gamma_wall_call"], 500.0);
  // The put wall lies above the spot here because 510 is the only put; the wall does not depend on
  // which side of the spot a strike is.
  EXPECT_EQ(r["gamma_wall_put"], 510.0);
  EXPECT_THAT(log.texts(), ::testing::Contains(
                               "[dealgam] Done. Call DEALGAM: 1,627,225, Put DEALGAM: 821,043, Net: 806,182"));
}

TEST(DealerGamma, AnEmptySideIsTheIntegerZeroWithoutWall) {
  corvane::logger::ScopedCapture log;
  Value r = dealgam::fromChain(
      spy(), Value::parse(R"({"options":{"option":[{"strike":490.0,"option_type":"put","open_interest":1200,
                              "expiration_date":"2026-01-31"}]}})"),
      kToday);
  // A sum that nothing was added to stays the integer 0 and prints without a decimal point, while
  // the net turns into a float as soon as one side is.
  EXPECT_TRUE(r["total_call_dealgam"].is_number_integer());
  EXPECT_EQ(r["total_call_dealgam"], 0);
  EXPECT_TRUE(r["gamma_wall_call"].is_null());
  EXPECT_TRUE(r["call_dealgam_by_strike"].empty());
  EXPECT_EQ(r["net_dealgam"], -764986.0);
  EXPECT_TRUE(r["net_dealgam"].is_number_float());
  EXPECT_TRUE(log.contains("Gamma wall - Call: None, Put: 490.0"));
}

TEST(DealerGamma, ASingleRecordInPlaceOfTheListIsAListOfOne) {
  // With one contract, "option" holds the object itself and not an array, and must be read the
  // same way.
  Value r = dealgam::fromChain(
      spy(), Value::parse(R"({"options":{"option":{"strike":500.0,"option_type":"call","open_interest":10,
                              "expiration_date":"2026-01-31"}}})"),
      kToday);
  EXPECT_EQ(r["total_call_oi"], 10);
  EXPECT_EQ(r["gamma_wall_call"], 500.0);
}

TEST(DealerGamma, RefusalsOfTheChain) {
  // An absent, null or empty option list gives the same error, and so does a fault document. The
  // last row has a usable contract but no date on any record; one dated record is enough, as
  // kChain shows with its undated first one.
  struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"options":null})", "No options returned from Tradier for SPY 2026-01-31."},
      {R"({})", "No options returned from Tradier for SPY 2026-01-31."},
      {R"({"options":{"option":[]}})", "No options returned from Tradier for SPY 2026-01-31."},
      {R"({"fault":{"faultstring":"Invalid Access Token"}})", "No options returned from Tradier for SPY 2026-01-31."},
      {R"({"options":{"option":[{"strike":500.0,"option_type":"call","open_interest":1}]}})",
       "No expiration_date in Tradier response for SPY."},
  };
  for (const auto& c : cases) EXPECT_EQ(dealgam::fromChain(spy(), Value::parse(c.doc), kToday).dump(),
                                        Value({{"error", c.error}}).dump())
                                  << c.doc;
}

// The time has a floor of one day, so a contract expiring today or already past does not reach the
// gamma with zero time, where the result would be 0. Text that is not a valid YYYY-MM-DD date
// counts as 30 days, and that includes 20260131 without hyphens.
TEST(DealerGamma, TimeToExpiry) {
  struct {
    const char* date;
    double years;
  } cases[] = {
      {"2026-01-31", 29.0 / 365},  {"2026-01-02", 1.0 / 365}, {"2025-12-01", 1.0 / 365},
      {"2027-01-02", 1.0},         {"soon", 30.0 / 365},      {"2026-02-30", 30.0 / 365},
      {"20260131", 30.0 / 365},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(dealgam::yearsToExpiry(c.date, kToday), c.years) << c.date;
}

TEST(DealerGamma, TopTenByMagnitude) {
  // Twelve calls of equal open interest: the peak of gamma sits a little
  // above the spot; the two far strikes drop out.
  std::string list;
  // Gamma peaks where d1 is 0, at about 500 x exp(0.07 x 29 / 365) = 502.8. That is nearer to 505
  // than to 500, so 505 leads. Strikes 400 and 1000 are the two that drop out of the ten.
  const double strikes[] = {400, 450, 480, 490, 495, 500, 505, 510, 520, 550, 600, 1000};
  for (double k : strikes) {
    if (!list.empty()) list += ",";
    list += R"({"strike":)" + std::to_string(k) +
            R"(,"option_type":"call","open_interest":100,"expiration_date":"2026-01-31"})";
  }
  Value r = dealgam::fromChain(spy(), Value::parse(R"({"options":{"option":[)" + list + "]}}"), kToday);
  std::vector<double> order;
  for (const auto& rec : r["call_dealgam_by_strike"]) order.push_back(rec["strike"].get<double>());
  EXPECT_EQ(order, (std::vector<double>{505, 500, 510, 495, 490, 520, 480, 550, 450, 600}));
  EXPECT_EQ(r["call_dealgam_by_strike"][0]["dealgam"], 70552.0);
  EXPECT_EQ(r["gamma_wall_call"], 505.0);
}

// The exception leaves fromChain as it is. It is not turned into an error document like the
// refusals above, so a caller has to be ready for both.
TEST(DealerGamma, ABadStrikeRaisesTheGammaError) {
  EXPECT_THROW(dealgam::fromChain(spy(),
                                  Value::parse(R"({"options":{"option":[{"strike":-5.0,"option_type":"call",
                                      "open_interest":1,"expiration_date":"2026-01-31"}]}})"),
                                  kToday),
               std::domain_error);
}

// ---------------------------------------------------------------- strikeloss

strikeloss::Inputs nvda() { return {"NVDA", "260417", "2026-04-17", std::nullopt}; }

// The loss at a settlement price is distance x open interest x 100 over the contracts in the
// money. At 10 the puts at 11 pay 1 x 2 x 100 = 200; at 11 the calls at 10 pay 1 x 3 x 100 = 300;
// at 12 they pay 2 x 3 x 100 = 600. A side that pays nothing stays the integer 0.
TEST(StrikeLoss, WorkedExample) {
  corvane::logger::ScopedCapture log;
  OpenInterestMap oi = {{10, "call", 3}, {12, "call", 1}, {10, "put", 2}, {11, "put", 2}};
  Value r = strikeloss::fromOpenInterest(nvda(), oi);
  EXPECT_EQ(r.dump(),
            R"({"symbol":"NVDA","expiration":"260417","tradier_expiration":"2026-04-17","underlying_price":null,)"
            R"("strike_loss_strike":10.0,"min_buyer_loss":200.0,"total_call_oi":4,"total_put_oi":4,"num_strikes":3,)"
            R"("top_strikes_by_loss":[{"strike":10.0,"call_loss":0,"put_loss":200.0,"total_loss":200.0},)"
            R"({"strike":11.0,"call_loss":300.0,"put_loss":0,"total_loss":300.0},)"
            R"({"strike":12.0,"call_loss":600.0,"put_loss":0,"total_loss":600.0}]})");
  EXPECT_THAT(log.texts(), ::testing::ElementsAre("[strikeloss] Strikes: 3 total, Call OI: 4, Put OI: 4",
                                                  "[strikeloss] Max pain strike: $10.00 with min loss: $200"));
}

// At 10 the put pays 2 x 100, and at 12 the call pays the same. Only strikes in the chain are
// candidates, so 11 is not tried, and the tie is settled by strike both in the answer and in the
// list.
TEST(StrikeLoss, EqualLossesGoToTheLowestStrike) {
  Value r = strikeloss::fromOpenInterest(nvda(), {{10, "call", 1}, {12, "put", 1}});
  EXPECT_EQ(r["strike_loss_strike"], 10.0);
  EXPECT_EQ(r["min_buyer_loss"], 200.0);
  EXPECT_EQ(r["top_strikes_by_loss"][0]["strike"], 10.0);
  EXPECT_EQ(r["top_strikes_by_loss"][1]["strike"], 12.0);
}

TEST(StrikeLoss, OnlyCallsPainIsZeroAtTheLowestStrike) {
  // Given out of order on purpose: the lowest strike must come from sorting, not from the first
  // record. At 90 no call is in the money.
  Value r = strikeloss::fromOpenInterest(nvda(), {{100, "call", 5}, {90, "call", 5}, {110, "call", 1}});
  EXPECT_EQ(r["strike_loss_strike"], 90.0);
  EXPECT_TRUE(r["min_buyer_loss"].is_number_integer());
  EXPECT_EQ(r["min_buyer_loss"], 0);
  EXPECT_EQ(r["total_put_oi"], 0);
}

TEST(StrikeLoss, TopFiveAscendingLossAndOtherTypesArePuts) {
  OpenInterestMap oi;
  for (int k = 1; k <= 8; ++k) oi.push_back({double(k * 10), "call", 1});
  // The two records at 80 add up to 100 puts. At 80 only the calls pay, 280 x 100 = 28,000; at 70
  // they pay 21,000 and the puts 100 x 10 x 100 = 100,000.
  oi.push_back({80, "P", 50});  // not "call": a put
  oi.push_back({80, "put", 50});
  Value r = strikeloss::fromOpenInterest(nvda(), oi);
  EXPECT_EQ(r["num_strikes"], 8);
  EXPECT_EQ(r["total_put_oi"], 100);
  const auto& top = r["top_strikes_by_loss"];
  // All eight strikes are counted in num_strikes, but only the five with the smallest losses are
  // listed.
  ASSERT_EQ(top.size(), 5u);
  // total(S) = calls below S + 100 x (80 - S) x 100: falls as S rises.
  EXPECT_EQ(top[0]["strike"], 80.0);
  EXPECT_EQ(r["strike_loss_strike"], 80.0);
  for (std::size_t i = 1; i < top.size(); ++i)
    EXPECT_LE(top[i - 1]["total_loss"].get<double>(), top[i]["total_loss"].get<double>());
}

// ---------------------------------------------------------------- deltax and gammax

// A live quote table of option quotes by key.
struct FakeQuotes {
  std::map<std::string, QuoteView> table;
  // Stores a ticker that has model Greeks, replacing what the key held before. A NaN passed here
  // stands for a Greek that the feed has not delivered.
  void greeks(const std::string& key, double delta, double gamma) {
    TickerView t;
    t.hasModelGreeks = true;
    t.delta = delta;
    t.gamma = gamma;
    table[key] = QuoteView{t};
  }
  // The returned function keeps a pointer to this object, so the object must outlive it. An
  // unknown key gives nullopt, which is how a missing option quote looks to the computations.
  QuoteLookup lookup() const {
    return [this](const std::string& k) -> std::optional<QuoteView> {
      auto it = table.find(k);
      if (it == table.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The symbol and expiration here must match the SPY260417 keys that the tests put in the table, or
// each lookup misses. The spot is a Value because its number type may matter.
deltax::Inputs dx(Value spot, bool money = false) { return {"SPY", "260417", "2026-04-17", spot, money}; }
gammax::Inputs gx(Value spot, bool money = false) { return {"SPY", "260417", "2026-04-17", spot, money}; }

TEST(DeltaExposure, OneStrikeOfBothSides) {
  corvane::logger::ScopedCapture log;
  FakeQuotes q;
  q.greeks("SPY260417C00500000", 0.4, 0.01);
  q.greeks("SPY260417P00500000", -0.6, 0.01);
  Value r = deltax::fromOpenInterest(dx(Value(1.0)), {{500, "call", 2}, {500, "put", 3}}, q.lookup());
  EXPECT_EQ(r["deltax_per_strike"].dump(),
            R"([{"strike":500.0,"call_oi":2,"put_oi":3,"call_delta":0.4,"put_delta":-0.6,"deltax":-100.0}])");
  EXPECT_EQ(r["deltax_by_call"], 80.0);
  EXPECT_EQ(r["deltax_by_put"], -180.0);
  EXPECT_EQ(r["deltax"], -100.0);
  EXPECT_THAT(log.texts(), ::testing::ElementsAre("[deltax] Strikes: 1, Call OI: 2, Put OI: 3",
                                                  "[deltax] Total DELTAX: -100 (Call: 80, Put: -180)"));
}

TEST(DeltaExposure, MoneyEstimatesAgainstTheFixedStrike300) {
  FakeQuotes q;
  q.greeks("SPY260417C00310000", 0.9, 0.0);  // a known delta is kept
  // The estimate looks at the strike and not at the spot, which is 1.0 here. Calls get 0.5 from
  // 300 up and 0.3 below; puts get -0.5 up to 300 and -0.3 above.
  Value r = deltax::fromOpenInterest(dx(Value(1.0), true),
                                     {{300, "call", 1}, {299.5, "call", 1}, {300.5, "call", 1}, {310, "call", 1}},
                                     q.lookup());
  // Collected by strike, since the records come ordered by the size of their exposure.
  std::map<double, std::pair<double, double>> got;
  for (const auto& rec : r["deltax_per_strike"])
    got[rec["strike"].get<double>()] = {rec["call_delta"].get<double>(), rec["put_delta"].get<double>()};
  EXPECT_EQ(got[300], std::make_pair(0.5, -0.5));
  EXPECT_EQ(got[299.5], std::make_pair(0.3, -0.5));
  EXPECT_EQ(got[300.5], std::make_pair(0.5, -0.3));
  // The two sides are filled in separately: the call keeps its quoted 0.9 while the missing put is
  // estimated.
  EXPECT_EQ(got[310], std::make_pair(0.9, -0.3));
}

TEST(DeltaExposure, MissingDeltasListEachStrikeOnceEvenWithoutOpenInterest) {
  FakeQuotes q;
  q.greeks("SPY260417C00500000", 0.5, 0.01);
  q.greeks("SPY260417C00510000", 0.5, 0.01);
  q.greeks("SPY260417P00510000", kNaN, 0.01);  // NaN: missing
  // Both sides of a strike need a delta, whichever side has open interest. 495 lacks both and is
  // listed once as a call, 500 lacks the put that nobody holds, and 510 has a put quote whose
  // delta is NaN.
  Value r = deltax::fromOpenInterest(dx(Value(500.0)), {{495, "call", 0}, {500, "call", 1}, {510, "put", 1}},
                                     q.lookup());
  EXPECT_EQ(r.dump(), Value({{"error", "Missing IBKR Greeks data for 3 contracts. Use 'money' parameter for "
                                       "estimation. Full list: [(495.0, 'call'), (500.0, 'put'), (510.0, 'put')]"}})
                          .dump());
}

TEST(DeltaExposure, TwentyLargestByMagnitudeEqualsInStrikeOrder) {
  FakeQuotes q;
  OpenInterestMap oi;
  // Open interest grows with the strike, so exposure runs from 1 x 0.5 x 100 = 50 at 400 to 25 x
  // 0.5 x 100 = 1250 at 424. The twenty largest are 424 down to 405.
  for (int i = 0; i < 25; ++i) {
    double k = 400 + i;
    oi.push_back({k, "call", i + 1});
    q.greeks(optionQuoteKey("SPY", "260417", 'C', k), 0.5, 0);
    q.greeks(optionQuoteKey("SPY", "260417", 'P', k), -0.5, 0);
  }
  oi.push_back({380, "put", 1});   // -50
  oi.push_back({390, "call", 1});  // +50: equal magnitude, stays after 380
  for (double k : {380.0, 390.0}) {
    q.greeks(optionQuoteKey("SPY", "260417", 'C', k), 0.5, 0);
    q.greeks(optionQuoteKey("SPY", "260417", 'P', k), -0.5, 0);
  }
  Value r = deltax::fromOpenInterest(dx(Value(1.0)), oi, q.lookup());
  // The count covers the whole chain; the cut to twenty affects only the list.
  EXPECT_EQ(r["num_strikes"], 27);
  const auto& top = r["deltax_per_strike"];
  ASSERT_EQ(top.size(), 20u);
  EXPECT_EQ(top[0]["strike"], 424.0);
  EXPECT_EQ(top[19]["strike"], 405.0);

  // The pair of equal size falls outside the twenty above, so it is run alone. 390 is given first,
  // and 380 must still come out first.
  Value small = deltax::fromOpenInterest(dx(Value(1.0)), {{390, "call", 1}, {380, "put", 1}}, q.lookup());
  EXPECT_EQ(small["deltax_per_strike"][0]["strike"], 380.0);
  EXPECT_EQ(small["deltax_per_strike"][1]["strike"], 390.0);
}

TEST(DeltaExposure, NoUnderlyingQuoteGivesZeroExposureButFullRecords) {
  FakeQuotes q;
  // The zero spot multiplies each exposure away, but money mode supplies the deltas, so the run
  // gives full records and open interest totals instead of an error.
  Value r = deltax::fromOpenInterest(dx(Value(0.0), true), {{505, "call", 2}, {500, "put", 1}}, q.lookup());
  EXPECT_EQ(r["deltax"], 0.0);
  EXPECT_EQ(r["total_call_oi"], 2);
  ASSERT_EQ(r["deltax_per_strike"].size(), 2u);
  EXPECT_EQ(r["deltax_per_strike"][0]["strike"], 500.0);  // all equal: ascending strikes
}

// Put gammas are positive, unlike put deltas, so the puts are subtracted here rather than added
// with their sign.
TEST(GammaExposure, PutsCountAgainstCalls) {
  corvane::logger::ScopedCapture log;
  FakeQuotes q;
  q.greeks("SPY260417C00500000", 0.5, 0.02);
  q.greeks("SPY260417P00500000", -0.5, 0.03);
  q.greeks("SPY260417C00490000", 0.5, 0.01);
  q.greeks("SPY260417P00490000", -0.5, 0.05);
  Value r = gammax::fromOpenInterest(gx(Value(100.0)),
                                     {{500, "call", 10}, {500, "put", 4}, {490, "put", 10}}, q.lookup());
  // 500: 0.02 x 10 x 100 x 100 x 100 x 0.01 = 2000 calls, 0.03 x 4 x ... = 1200 puts
  // 490: 0 calls, 0.05 x 10 x ... = 5000 puts
  EXPECT_EQ(r["gammax_per_strike"].dump(),
            R"([{"strike":490.0,"call_oi":0,"put_oi":10,"call_gamma":0.01,"put_gamma":0.05,"gammax":-5000.0},)"
            R"({"strike":500.0,"call_oi":10,"put_oi":4,"call_gamma":0.02,"put_gamma":0.03,"gammax":800.0}])");
  // 2000 - (1200 + 5000) = -4200. The put total below is reported as a positive amount, and the
  // minus shows only in the net and in the strike records.
  EXPECT_EQ(r["gammax"], -4200.0);
  EXPECT_EQ(r["gammax_by_call"], 2000.0);
  EXPECT_EQ(r["gammax_by_put"], 6200.0);
  EXPECT_TRUE(log.contains("[gammax] Total GAMMAX: -4,200 (Call: 2,000, Put: 6,200)"));
}

TEST(GammaExposure, MoneyModeEstimatesEveryMissingGamma) {
  FakeQuotes q;
  // Each missing gamma is taken as 0.01, so the one call gives 0.01 x 1 x 100 x 10 x 10 x 0.01 =
  // 1.0.
  Value r = gammax::fromOpenInterest(gx(Value(10.0), true), {{10, "call", 1}}, q.lookup());
  EXPECT_EQ(r["gammax_per_strike"][0]["call_gamma"], 0.01);
  EXPECT_EQ(r["gammax"], 1.0);
}

TEST(GammaExposure, MissingGammasOutsideMoneyMode) {
  FakeQuotes q;
  q.greeks("SPY260417C00505000", 0.5, 0.01);
  q.greeks("SPY260417P00505000", -0.5, kNaN);  // NaN: missing
  // Strike 500 has neither quote and is named once, by its call; 505 has a call gamma but a NaN
  // for the put, so the put is named. The message thus counts two, though three gammas are
  // missing.
  Value r = gammax::fromOpenInterest(gx(Value(500.0)), {{500, "call", 1}, {505, "put", 1}}, q.lookup());
  EXPECT_EQ(r["error"], "Missing IBKR Greeks data for 2 contracts. Use 'money' parameter for estimation. Full list: "
                        "[(500.0, 'call'), (505.0, 'put')]");
}

}  // namespace
