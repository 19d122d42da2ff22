#include "stravik/cmds/indicators/deltax.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace stravik::cmds::indicators::deltax {

using corvane::Value;
namespace py = corvane::py;

namespace {

// The model delta of an option's live quote; nullopt when the quote, its
// ticker, its model Greeks or a usable delta is missing. A NaN delta is
// missing; zero is a delta.
std::optional<double> deltaOf(const QuoteLookup& quotes, const std::string& key) {
  auto q = quotes(key);
  if (!q || !q->ticker || !q->ticker->hasModelGreeks) return std::nullopt;
  double d = q->ticker->delta;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi, const QuoteLookup& quotes) {
  StrikeOI sides = sumByStrike(oi);
  corvane::logger::info("[deltax] Strikes: {}, Call OI: {:,}, Put OI: {:,}", sides.strikes.size(), sides.totalCall,
                        sides.totalPut);
  const double spot = corvane::asDouble(in.spot);
  double total = 0.0, byCall = 0.0, byPut = 0.0;
  std::vector<Value> perStrike;
  std::vector<MissingGreek> missing;

  for (double k : sides.strikes) {
    long long callOi = sides.callAt(k), putOi = sides.putAt(k);
    auto callDelta = deltaOf(quotes, optionQuoteKey(in.symbol, in.expiration, 'C', k));
    auto putDelta = deltaOf(quotes, optionQuoteKey(in.symbol, in.expiration, 'P', k));
    if (!callDelta || !putDelta) {
      if (in.money) {
        if (!callDelta) callDelta = k >= 300 ? 0.5 : 0.3;
        if (!putDelta) putDelta = k <= 300 ? -0.5 : -0.3;
      } else {
        missing.emplace_back(k, callDelta ? "put" : "call");
        if (!callDelta) callDelta = 0.0;
        if (!putDelta) putDelta = 0.0;
      }
    }
    double callExp = *callDelta * static_cast<double>(callOi) * kMultiplier * spot;
    double putExp = *putDelta * static_cast<double>(putOi) * kMultiplier * spot;
    double strikeExp = callExp + putExp;
    total += strikeExp;
    byCall += callExp;
    byPut += putExp;
    if (callOi > 0 || putOi > 0) {
      Value rec = Value::object();
      rec["strike"] = k;
      rec["call_oi"] = callOi;
      rec["put_oi"] = putOi;
      rec["call_delta"] = py::round(*callDelta, 4);
      rec["put_delta"] = py::round(*putDelta, 4);
      rec["deltax"] = py::round(strikeExp, 0);
      perStrike.push_back(std::move(rec));
    }
  }
  if (!missing.empty()) return errorRecord(missingGreeksMessage(missing));

  std::stable_sort(perStrike.begin(), perStrike.end(), [](const Value& a, const Value& b) {
    return std::fabs(a["deltax"].get<double>()) > std::fabs(b["deltax"].get<double>());
  });
  if (perStrike.size() > 20) perStrike.resize(20);
  corvane::logger::info("[deltax] Total DELTAX: {:,.0f} (Call: {:,.0f}, Put: {:,.0f})", total, byCall, byPut);

  Value r = Value::object();
  r["symbol"] = in.symbol;
  r["expiration"] = in.expiration;
  r["tradier_expiration"] = in.tradierExp;
  r["deltax"] = py::round(total, 0);
  r["deltax_by_call"] = py::round(byCall, 0);
  r["deltax_by_put"] = py::round(byPut, 0);
  r["total_call_oi"] = sides.totalCall;
  r["total_put_oi"] = sides.totalPut;
  r["num_strikes"] = sides.strikes.size();
  r["deltax_per_strike"] = Value(perStrike);
  return r;
}

namespace {

struct XeqDeltax : Xeq {
  std::string symbol;
  std::string expiration;
  std::vector<std::string> method;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").into(symbol), DArg("expiration").into(expiration), DArg("*method").into(method)};
  }

  awaitable<Value> run() override {
    Inputs in;
    in.symbol = upper(symbol);
    in.money = moneyMode(method);
    auto exp = parseExpiration(expiration, false, corvane::mtime::todayEastern());
    in.expiration = exp.expiration;
    in.tradierExp = exp.providerDate;
    corvane::logger::info("[deltax] Symbol: {}, Expiration: {} (Tradier: {})", in.symbol, in.expiration,
                          in.tradierExp);
    QuoteLookup quotes = liveQuotes(*state);
    in.spot = spotOf(quotes(in.symbol));
    corvane::logger::info("[deltax] Spot price: ${}", in.spot);

    auto oi = co_await tradier::getOptionChainOIFromTradier(in.symbol, in.tradierExp);
    if (!oi || oi->empty())
      co_return errorRecord("Could not fetch OI data for " + in.symbol + " " + in.tradierExp + " from Tradier");
    co_return fromOpenInterest(in, *oi, quotes);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqDeltax>("XeqDeltax", {"deltax"}, "");
  (void)cls;
}

}  // namespace stravik::cmds::indicators::deltax
