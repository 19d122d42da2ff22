#include "stravik/cmds/indicators/gammax.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace stravik::cmds::indicators::gammax {

using corvane::Value;
namespace py = corvane::py;

namespace {

// The model gamma of an option's live quote; nullopt when the quote, its
// ticker, its model Greeks or a usable gamma is missing. A NaN gamma is
// missing; zero is a gamma.
std::optional<double> gammaOf(const QuoteLookup& quotes, const std::string& key) {
  auto q = quotes(key);
  if (!q || !q->ticker || !q->ticker->hasModelGreeks) return std::nullopt;
  double g = q->ticker->gamma;
  if (!std::isfinite(g)) return std::nullopt;
  return g;
}

constexpr double kEstimate = 0.01;

}  // namespace

Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi, const QuoteLookup& quotes) {
  StrikeOI sides = sumByStrike(oi);
  corvane::logger::info("[gammax] Strikes: {}, Call OI: {:,}, Put OI: {:,}", sides.strikes.size(), sides.totalCall,
                        sides.totalPut);
  const double spot = corvane::asDouble(in.spot);
  double total = 0.0, byCall = 0.0, byPut = 0.0;
  std::vector<Value> perStrike;
  std::vector<MissingGreek> missing;

  for (double k : sides.strikes) {
    long long callOi = sides.callAt(k), putOi = sides.putAt(k);
    auto callGamma = gammaOf(quotes, optionQuoteKey(in.symbol, in.expiration, 'C', k));
    auto putGamma = gammaOf(quotes, optionQuoteKey(in.symbol, in.expiration, 'P', k));
    if (!callGamma || !putGamma) {
      if (!in.money) {
        // The run fails after the walk; the walk goes on so the list is whole.
        missing.emplace_back(k, callGamma ? "put" : "call");
        continue;
      }
      if (!callGamma) callGamma = kEstimate;
      if (!putGamma) putGamma = kEstimate;
    }
    double callExp = *callGamma * static_cast<double>(callOi) * kMultiplier * spot * spot * 0.01;
    double putExp = *putGamma * static_cast<double>(putOi) * kMultiplier * spot * spot * 0.01;
    double strikeExp = callExp - putExp;
    total += strikeExp;
    byCall += callExp;
    byPut += putExp;
    if (callOi > 0 || putOi > 0) {
      Value rec = Value::object();
      rec["strike"] = k;
      rec["call_oi"] = callOi;
      rec["put_oi"] = putOi;
      rec["call_gamma"] = py::round(*callGamma, 6);
      rec["put_gamma"] = py::round(*putGamma, 6);
      rec["gammax"] = py::round(strikeExp, 0);
      perStrike.push_back(std::move(rec));
    }
  }
  if (!missing.empty()) return errorRecord(missingGreeksMessage(missing));

  std::stable_sort(perStrike.begin(), perStrike.end(), [](const Value& a, const Value& b) {
    return std::fabs(a["gammax"].get<double>()) > std::fabs(b["gammax"].get<double>());
  });
  if (perStrike.size() > 20) perStrike.resize(20);
  corvane::logger::info("[gammax] Total GAMMAX: {:,.0f} (Call: {:,.0f}, Put: {:,.0f})", total, byCall, byPut);

  Value r = Value::object();
  r["symbol"] = in.symbol;
  r["expiration"] = in.expiration;
  r["tradier_expiration"] = in.tradierExp;
  r["gammax"] = py::round(total, 0);
  r["gammax_by_call"] = py::round(byCall, 0);
  r["gammax_by_put"] = py::round(byPut, 0);
  r["total_call_oi"] = sides.totalCall;
  r["total_put_oi"] = sides.totalPut;
  r["num_strikes"] = sides.strikes.size();
  r["gammax_per_strike"] = Value(perStrike);
  return r;
}

namespace {

struct XeqGammax : Xeq {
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
    corvane::logger::info("[gammax] Symbol: {}, Expiration: {} (Tradier: {})", in.symbol, in.expiration,
                          in.tradierExp);
    QuoteLookup quotes = liveQuotes(*state);
    in.spot = spotOf(quotes(in.symbol));
    corvane::logger::info("[gammax] Spot price: ${}", in.spot);

    auto oi = co_await tradier::getOptionChainOIFromTradier(in.symbol, in.tradierExp);
    if (!oi || oi->empty())
      co_return errorRecord("Could not fetch OI data for " + in.symbol + " " + in.tradierExp + " from Tradier");
    co_return fromOpenInterest(in, *oi, quotes);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqGammax>("XeqGammax", {"gammax"}, "");
  (void)cls;
}

}  // namespace stravik::cmds::indicators::gammax
