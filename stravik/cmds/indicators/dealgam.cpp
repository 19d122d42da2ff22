/*
 * Estimates dealer gamma per strike from an option chain and a single spot price and volatility.
 * The command checks its words, the contract and the live quote before it asks Tradier for the
 * chain, then hands everything to fromChain, which does no waiting of its own. There each usable
 * option record becomes one exposure, collected in a call side and a put side, from which the
 * totals, walls and top lists are read.
 */
#include "stravik/cmds/indicators/dealgam.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/bsm.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/indicators/common.h"
#include "stravik/tradier.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace stravik::cmds::indicators::dealgam {

using corvane::Value;
namespace py = corvane::py;

namespace {

// Returns nothing where the text is not a real date, instead of throwing. The length test comes
// first so that the indexing is in range, and the digit test keeps std::stoi from failing.
std::optional<corvane::mtime::Date> isoDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  date::year_month_day d{date::year(num(0, 4)), date::month(unsigned(num(5, 2))), date::day(unsigned(num(8, 2)))};
  if (!d.ok()) return std::nullopt;
  return d;
}

// One side's exposure per strike, strikes in order of first appearance.
struct Side {
  // The strike is kept as the provider's own value for the output, while index is keyed by its
  // double. So 500 and 500.0 share one entry, shown in the form that came first.
  std::vector<std::pair<Value, double>> byStrike;  // the provider's strike, exposure
  std::map<double, std::size_t> index;
  long long openInterest = 0;

  void add(const Value& strike, double exposure, long long oi) {
    // byStrike.size() is the slot a new strike will take, so index and byStrike must grow
    // together.
    auto [it, fresh] = index.try_emplace(corvane::asDouble(strike), byStrike.size());
    if (fresh)
      byStrike.emplace_back(strike, exposure);
    else
      byStrike[it->second].second += exposure;
    openInterest += oi;
  }
  double sum() const {
    double s = 0.0;
    for (const auto& [_, e] : byStrike) s += e;
    return s;
  }
  // The sum rounded to a whole number, a float; the integer 0 when empty.
  Value roundedTotal() const { return byStrike.empty() ? Value(0) : Value(py::round(sum(), 0)); }
  // The strike of the largest exposure (the first of equals); null if none.
  Value wall() const {
    if (byStrike.empty()) return nullptr;
    const auto* best = &byStrike.front();
    // The strict comparison is what lets the earliest of equal strikes win: with 40, 70 and 70 the
    // second entry is returned.
    for (const auto& p : byStrike)
      if (p.second > best->second) best = &p;
    return best->first;
  }
  // The ten largest by magnitude, largest first, equals in strike order.
  Value top() const {
    // Sorts a copy, because index holds positions in byStrike and reordering that would break
    // later additions. Equal magnitudes keep their order of first appearance.
    auto sorted = byStrike;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return std::fabs(a.second) > std::fabs(b.second); });
    if (sorted.size() > 10) sorted.resize(10);
    Value list = Value::array();
    for (const auto& [strike, e] : sorted) {
      Value rec = Value::object();
      rec["strike"] = strike;
      rec["dealgam"] = py::round(e, 0);
      list.push_back(std::move(rec));
    }
    return list;
  }
};

}  // namespace

// The result is always positive, as the gamma formula divides by the square root of time. Seven
// days give 7/365, about 0.0192; today or a past date counts as one day, and a text that is no
// date counts as 30 days.
double yearsToExpiry(std::string_view expDate, corvane::mtime::Date today) {
  auto exp = isoDate(expDate);
  if (!exp) return 30.0 / 365.0;
  auto days = (date::sys_days(*exp) - date::sys_days(today)).count();
  double t = static_cast<double>(days) / 365.0;
  return t <= 0 ? 1.0 / 365.0 : t;
}

Value fromChain(const ChainInputs& in, const Value& chain, corvane::mtime::Date today) {
  auto options = tradier::optionRecords(chain);
  if (options.empty())
    return errorRecord("No options returned from Tradier for " + in.symbol + " " + in.tradierExp + ".");

  // The first record with a non-empty expiration date sets the time for the whole chain; the other
  // records are not compared with it.
  std::optional<std::string> expDate;
  for (const auto& rec : options) {
    auto it = rec.find("expiration_date");
    if (it != rec.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      expDate = it->get<std::string>();
      break;
    }
  }
  if (!expDate) return errorRecord("No expiration_date in Tradier response for " + in.symbol + ".");

  double t = yearsToExpiry(*expDate, today);
  corvane::logger::info("[dealgam] T = {:.4f} years, {} contracts in chain", t, options.size());

  // An option type other than exactly "call" goes to the put side, provided it is a non-empty
  // string.
  Side calls, puts;
  for (const auto& rec : options) {
    auto strike = rec.find("strike");
    auto type = rec.find("option_type");
    auto oiField = rec.find("open_interest");
    long long oi = oiField == rec.end() ? 0 : tradier::openInterestCount(*oiField);
    // The end() tests must stand first, since the later ones dereference the iterator. Skipped
    // records add neither exposure nor open interest, so the totals cover only what was weighed.
    if (strike == rec.end() || !strike->is_number() || corvane::asDouble(*strike) == 0.0) continue;
    if (type == rec.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) continue;
    if (oi == 0) continue;
    double k = corvane::asDouble(*strike);
    double gamma = bsm_gamma(in.spot, k, in.iv, t);
    // A gamma of 0.02 with 1,000 contracts and a spot of 500 gives 0.02 x 1,000 x 500 x 100 =
    // 1,000,000. Puts are positive here too; the sign comes in only with the net.
    double exposure = gamma * static_cast<double>(oi) * in.spot * kMultiplier;
    // A strike listed twice on one side adds up, like its open interest.
    (type->get_ref<const std::string&>() == "call" ? calls : puts).add(*strike, exposure, oi);
  }

  double callSum = calls.sum(), putSum = puts.sum();
  // The net is rounded once, from the unrounded sums, so it can differ from the two printed
  // totals: 10.4 and 4.6 print as 10 and 5, but the net 5.8 prints as 6.
  Value net = calls.byStrike.empty() && puts.byStrike.empty() ? Value(0) : Value(py::round(callSum - putSum, 0));
  Value callWall = calls.wall(), putWall = puts.wall();
  corvane::logger::info("[dealgam] Done. Call DEALGAM: {:,.0f}, Put DEALGAM: {:,.0f}, Net: {:,.0f}", callSum,
                        putSum, callSum - putSum);
  corvane::logger::info("[dealgam] Gamma wall - Call: {}, Put: {}", callWall, putWall);

  Value r = Value::object();
  r["symbol"] = in.symbol;
  r["expiration"] = in.expiration;
  r["tradier_expiration"] = in.tradierExp;
  r["underlying_price"] = py::round(in.spot, 2);
  r["implied_volatility"] = py::round(in.iv, 4);
  r["time_to_expiry_years"] = py::round(t, 4);
  r["total_call_dealgam"] = calls.roundedTotal();
  r["total_put_dealgam"] = puts.roundedTotal();
  r["net_dealgam"] = net;
  r["total_call_oi"] = calls.openInterest;
  r["total_put_oi"] = puts.openInterest;
  r["gamma_wall_call"] = callWall;
  r["gamma_wall_put"] = putWall;
  r["call_dealgam_by_strike"] = calls.top();
  r["put_dealgam_by_strike"] = puts.top();
  return r;
}

namespace {

const char* const kHelp =
    "Calculate Dealer Gamma Exposure (DEALGAM) for an options expiration.\n"
    "\n"
    "    DEALGAM = Gamma \u00d7 OpenInterest \u00d7 SpotPrice \u00d7 100\n"
    "    Gamma is computed via Black-Scholes using ATM implied volatility from IBKR.\n"
    "    OI comes from Tradier.\n"
    "\n"
    "    Usage:\n"
    "        dealgam <SYMBOL> <EXPIRATION>\n"
    "\n"
    "    Arguments:\n"
    "        * symbol: Underlying symbol (e.g., AAPL, NVDA, SPY)\n"
    "        * expiration: Expiration date (e.g., 04-17, 2026-04-17)\n"
    "\n"
    "    Requires:\n"
    "        - Symbol must be added via 'add <symbol>' first (for IBKR live quote + IV)\n"
    "        - TRADIER_KEY env var set (for OI data)\n"
    "\n"
    "    Examples:\n"
    "        dealgam AAPL 04-17\n"
    "        dealgam NVDA 05-01\n"
    "    ";

struct XeqDEALGAM : Xeq {
  std::vector<std::string> args;

  // Collecting the words as a list leaves the count to run(), which can then answer a short line
  // with its usage text. Words after the second are ignored.
  std::vector<DArg> argmap() override { return {DArg("*args").into(args)}; }

  awaitable<Value> run() override {
    if (args.size() < 2) co_return errorRecord("Usage: dealgam <SYMBOL> <EXPIRATION> (e.g., dealgam AAPL 04-17)");
    ChainInputs in;
    in.symbol = upper(args[0]);
    // A word that is no valid expiration throws here, before the broker or Tradier is asked.
    auto exp = parseExpiration(args[1], true, corvane::mtime::todayEastern());
    in.expiration = exp.expiration;
    in.tradierExp = exp.providerDate;
    corvane::logger::info("[dealgam] Symbol: {}, Expiration: {} (Tradier: {})", in.symbol, in.expiration,
                          in.tradierExp);

    Underlying underlying = co_await findUnderlying(*state, "dealgam", in.symbol);
    if (underlying.error) co_return *underlying.error;
    if (!underlying.quote)
      co_return errorRecord("Symbol " + in.symbol + " not found. Add it first with 'add " + in.symbol + "'.");
    const auto& ticker = underlying.quote->ticker;
    // A quote without a ticker becomes NaN, so the checks below refuse it in the same way as a
    // price or volatility that has not arrived or is zero.
    in.spot = ticker ? ticker->last : kNaN;
    in.iv = ticker ? ticker->impliedVolatility : kNaN;
    if (!usable(in.spot))
      co_return errorRecord("No live price for " + in.symbol + ". Add with 'add " + in.symbol + "' first.");
    if (!usable(in.iv))
      co_return errorRecord("No implied volatility for " + in.symbol + ". Add with 'add " + in.symbol + "' first.");
    corvane::logger::info("[dealgam] Spot: ${:.2f}, IV: {:.2%}", in.spot, in.iv);

    auto chain = co_await tradier::fetch_chain_oi_from_tradier(in.symbol, in.tradierExp);
    // An absent, null or empty object answer is reported as a failed fetch. Any other answer goes
    // to fromChain, which has its own message for a chain without options.
    if (!chain || chain->is_null() || (chain->is_object() && chain->empty()))
      co_return errorRecord("Could not fetch OI from Tradier for " + in.symbol + " " + in.tradierExp + ".");
    co_return fromChain(in, *chain, corvane::mtime::todayLocal());
  }
};

}  // namespace

void load() {
  // The static is initialized once, so calling load() again registers nothing more.
  static const auto& cls = command<XeqDEALGAM>("XeqDEALGAM", {"dealgam"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::indicators::dealgam
