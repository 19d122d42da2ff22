/*
 * Computes, for each strike of one expiration, what the open calls and puts would be worth if the
 * underlying settled there, and reports the strike where that sum is smallest. The command
 * resolves the underlying first, then fetches open interest from Tradier and passes it on with the
 * symbol and dates. The calculation itself does no fetching: it groups open interest by strike,
 * scores every strike as a candidate, then picks the winner and a short ranking from the same
 * list.
 */
#include "stravik/cmds/indicators/strikeloss.h"

#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/indicators/common.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace stravik::cmds::indicators::strikeloss {

using corvane::Value;

namespace {

// A loss: a sum over no strikes is the integer 0, as the result shows it.
struct Loss {
  double value = 0.0;
  // Set as soon as one strike contributes, even with zero open interest, so a computed 0.0 stays
  // distinct from the integer 0 of an empty sum.
  bool any = false;
  Value shown() const { return any ? Value(value) : Value(0); }
  Loss operator+(const Loss& o) const { return {value + o.value, any || o.any}; }
};

struct Candidate {
  double strike;
  Loss call, put, total;
};

}  // namespace

Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi) {
  StrikeOI sides = sumByStrike(oi);
  corvane::logger::info("[strikeloss] Strikes: {} total, Call OI: {:,}, Put OI: {:,}", sides.strikes.size(),
                        sides.totalCall, sides.totalPut);

  std::vector<Candidate> candidates;
  candidates.reserve(sides.strikes.size());
  const Candidate* best = nullptr;
  double smallest = std::numeric_limits<double>::infinity();
  // Each strike is tried as the settlement price against all calls and puts. With 10 calls at 100
  // and 5 puts at 110, settling at 100 costs 5 x 10 x 100 = 5000 and settling at 110 costs 10 x 10
  // x 100 = 10000, so 100 wins.
  for (double s : sides.strikes) {
    Candidate c{s, {}, {}, {}};
    for (const auto& [k, n] : sides.call)
      if (k < s) c.call = c.call + Loss{static_cast<double>(n) * (s - k) * kMultiplier, true};
    for (const auto& [k, n] : sides.put)
      if (k > s) c.put = c.put + Loss{static_cast<double>(n) * (k - s) * kMultiplier, true};
    c.total = c.call + c.put;
    candidates.push_back(c);
  }
  // Pointers into candidates are taken only once it is complete; adding to it after this point
  // could reallocate it and leave best and order dangling. Keeping the lowest of equal strikes
  // also relies on sides.strikes being ascending.
  for (const auto& c : candidates) {
    if (c.total.value < smallest) {  // strictly: the lowest of equal strikes stays
      smallest = c.total.value;
      best = &c;
    }
  }

  // Without any candidate the strike is null and the minimum loss stays infinity.
  Value bestStrike = best ? Value(best->strike) : Value(nullptr);
  Value minLoss = best ? best->total.shown() : Value(smallest);
  corvane::logger::info("[strikeloss] Max pain strike: ${:.2f} with min loss: ${:,.0f}",
                        best ? best->strike : kNaN, best ? best->total.value : smallest);

  std::vector<const Candidate*> order;
  for (const auto& c : candidates) order.push_back(&c);
  // A stable sort keeps equal totals in candidate order, so the first ranked entry is the same
  // strike as best.
  std::stable_sort(order.begin(), order.end(),
                   [](const Candidate* a, const Candidate* b) { return a->total.value < b->total.value; });
  if (order.size() > 5) order.resize(5);
  Value top = Value::array();
  for (const auto* c : order) {
    Value rec = Value::object();
    rec["strike"] = c->strike;
    rec["call_loss"] = c->call.shown();
    rec["put_loss"] = c->put.shown();
    rec["total_loss"] = c->total.shown();
    top.push_back(std::move(rec));
  }

  Value r = Value::object();
  r["symbol"] = in.symbol;
  r["expiration"] = in.expiration;
  r["tradier_expiration"] = in.tradierExp;
  r["underlying_price"] = in.underlyingPrice ? Value(*in.underlyingPrice) : Value(nullptr);
  r["strike_loss_strike"] = bestStrike;
  r["min_buyer_loss"] = minLoss;
  r["total_call_oi"] = sides.totalCall;
  r["total_put_oi"] = sides.totalPut;
  r["num_strikes"] = sides.strikes.size();
  r["top_strikes_by_loss"] = std::move(top);
  return r;
}

namespace {

const char* const kHelp =
    "Calculate max pain for an options expiration.\n"
    "\n"
    "    Usage:\n"
    "        strikeloss <symbol> <expiration>\n"
    "\n"
    "    Arguments:\n"
    "        * symbol: Options symbol (e.g., NVDA, AAPL)\n"
    "        * expiration: Expiration date (e.g., 04-17, 20250417)\n"
    "\n"
    "    Returns:\n"
    "        Dictionary with keys:\n"
    "        - symbol: The symbol analyzed\n"
    "        - expiration: Parsed expiration date\n"
    "        - underlying_price: Current underlying price\n"
    "        - strike_loss_strike: Strike with maximum pain (minimum loss for buyers)\n"
    "        - min_buyer_loss: Total loss at max pain strike\n"
    "        - total_call_oi: Total open interest in calls\n"
    "        - total_put_oi: Total open interest in puts\n"
    "        - num_strikes: Number of strikes analyzed\n"
    "        - top_strikes_by_loss: Top 5 strikes by loss for option buyers\n"
    "\n"
    "    Examples:\n"
    "        # Calculate max pain for NVDA\n"
    "        strikeloss NVDA 04-17\n"
    "\n"
    "        # Calculate max pain for SPX\n"
    "        strikeloss SPX 04-18\n"
    "\n"
    "        # Calculate max pain with full date\n"
    "        strikeloss AAPL 20250418\n"
    "    ";

struct XeqStrikeLoss : Xeq {
  std::vector<std::string> args;

  std::vector<DArg> argmap() override { return {DArg("*args").into(args)}; }

  awaitable<Value> run() override {
    if (args.size() < 2)
      co_return errorRecord("Usage: strikeloss <SYMBOL> <EXPIRATION> (e.g., strikeloss NVDA 04-17)");
    Inputs in;
    in.symbol = upper(args[0]);
    auto exp = parseExpiration(args[1], false, corvane::mtime::todayEastern());
    in.expiration = exp.expiration;
    in.tradierExp = exp.providerDate;
    corvane::logger::info("[strikeloss] Symbol: {}, Expiration: {} (Tradier: {})", in.symbol, in.expiration,
                          in.tradierExp);

    // A lookup error ends the command, but a missing quote or unusable last price only leaves
    // underlyingPrice empty, which the record shows as null.
    Underlying underlying = co_await findUnderlying(*state, "strikeloss", in.symbol);
    if (underlying.error) co_return *underlying.error;
    if (underlying.quote && underlying.quote->ticker && usable(underlying.quote->ticker->last)) {
      in.underlyingPrice = underlying.quote->ticker->last;
      corvane::logger::info("[strikeloss] Underlying price: ${:.2f}", *in.underlyingPrice);
    }

    // Only the Tradier request drops the leading slash ("/ES" becomes "ES"); in.symbol keeps it
    // for the result.
    std::string providerSymbol = in.symbol.starts_with("/") ? in.symbol.substr(1) : in.symbol;
    auto oi = co_await tradier::getOptionChainOIFromTradier(providerSymbol, in.tradierExp);
    // A failed fetch and an empty mapping give the same error record, which keeps the non-empty
    // precondition of fromOpenInterest.
    if (!oi || oi->empty())
      co_return errorRecord("Could not fetch OI data for " + providerSymbol + " " + in.tradierExp + " from Tradier");
    co_return fromOpenInterest(in, *oi);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqStrikeLoss>("XeqStrikeLoss", {"strikeloss"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::indicators::strikeloss
