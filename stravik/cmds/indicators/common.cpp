/*
 * Turns typed words, live quotes and open interest into the figures of the option indicators. For
 * a Greek exposure run, control goes from parsing the words, through the spot lookup and the
 * Tradier request, to a walk over the strikes that reads one call and one put quote each. Problems
 * the user can act on mostly come back as error records, while a bad expiration word or an
 * unexpected broker answer throws. The live quote table belongs to the console state and is only
 * read here.
 */
#include "stravik/cmds/indicators/common.h"

#include "brimo/helpers.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace stravik::cmds::indicators {

using corvane::Value;

namespace {

// An empty view counts as all digits, so callers check the length first.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "YYYY-MM-DD" naming a day of the calendar.
bool realIsoDate(std::string_view s) {
  // The length and digit tests must come before the conversions: they keep the indexing in range
  // and std::stoi from throwing. The calendar test at the end then refuses days such as
  // 2026-02-30.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!allDigits(s.substr(0, 4)) || !allDigits(s.substr(5, 2)) || !allDigits(s.substr(8, 2))) return false;
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  return date::year_month_day(date::year(num(0, 4)), date::month(static_cast<unsigned>(num(5, 2))),
                              date::day(static_cast<unsigned>(num(8, 2))))
      .ok();
}

}  // namespace

Expiration parseExpiration(std::string_view word, bool fullDate, corvane::mtime::Date today) {
  Expiration out;
  auto hyphens = std::count(word.begin(), word.end(), '-');
  // The length test also keeps word[0] from being read on an empty word. SPY260417C00512500 has 18
  // characters: dropping the last nine leaves SPY260417, whose last six are 260417.
  if (word.size() > 10 && std::isalpha(static_cast<unsigned char>(word[0]))) {
    std::string_view cut = word.substr(0, word.size() - 9);
    out.expiration = std::string(cut.size() > 6 ? cut.substr(cut.size() - 6) : cut);
  } else if (fullDate && hyphens == 2) {
    // A two-digit year works too: 26-04-17 becomes 260417, which the six-digit case below turns
    // into 2026-04-17.
    std::string digits;
    for (char c : word)
      if (c != '-') digits.push_back(c);
    out.expiration = digits.size() > 8 ? digits.substr(digits.size() - 8) : digits;
  } else if (hyphens > 0) {
    auto date = corvane::mtime::monthDayWord(word, today);
    if (!date)
      throw ExpirationError("Expiration '" + std::string(word) + "' is not a month and day (MM-DD)" +
                            (fullDate ? " or a date (YYYY-MM-DD)" : ""));
    out.expiration = corvane::mtime::format("%y%m%d", *date);
  } else {
    out.expiration = std::string(word);
  }

  const std::string& e = out.expiration;
  // The test for eight digits applies only with fullDate; otherwise 20260417 passes through
  // unchanged as the provider date.
  if (fullDate && e.size() == 8 && allDigits(e)) {
    out.providerDate = e.substr(0, 4) + "-" + e.substr(4, 2) + "-" + e.substr(6, 2);
  } else if (e.size() == 6 && allDigits(e)) {
    out.providerDate = "20" + e.substr(0, 2) + "-" + e.substr(2, 2) + "-" + e.substr(4, 2);
  } else {
    out.providerDate = e;
  }
  // dealgam sends what it read as a date to the provider as it is: a date
  // that cannot exist is refused here, before any request.
  bool readAsDate = (fullDate && hyphens == 2) || out.providerDate != e;
  // A provider date that differs from the compact form was built from digits, so it is checked:
  // 20260230 becomes 2026-02-30 and is refused. A word that matched no date form goes on as typed.
  if (fullDate && readAsDate && !realIsoDate(out.providerDate))
    throw ExpirationError("Expiration '" + std::string(word) + "' is not a date (YYYY-MM-DD)");
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Copies the numbers out, so the view stays valid when the live quote changes or goes away.
// Without model Greeks, delta and gamma keep their NaN and hasModelGreeks stays false.
QuoteView viewOf(const brimo::LiveQuote& quote) {
  QuoteView v;
  if (!quote.ticker) return v;
  const brimo::Ticker& t = *quote.ticker;
  TickerView tv;
  tv.last = t.last;
  tv.bid = t.bid;
  tv.ask = t.ask;
  tv.impliedVolatility = t.impliedVolatility;
  if (t.modelGreeks) {
    tv.hasModelGreeks = true;
    tv.delta = t.modelGreeks->delta;
    tv.gamma = t.modelGreeks->gamma;
  }
  v.ticker = tv;
  return v;
}

QuoteLookup liveQuotes(const brimo::State& state) {
  return [&state](const std::string& key) -> std::optional<QuoteView> {
    auto it = state.quoteState.find(key);
    if (it == state.quoteState.end()) return std::nullopt;
    return viewOf(it->second);
  };
}

Value spotOf(const std::optional<QuoteView>& quote) {
  if (!quote || !quote->ticker) return Value(0.0);
  const TickerView& t = *quote->ticker;
  for (double price : {t.last, t.bid, t.ask})
    if (usable(price)) return Value(price);
  return Value(0);
}

std::string optionQuoteKey(std::string_view symbol, std::string_view expiration, char right, double strike) {
  // Rounded as the quote keys themselves are (corvane/core/occ.h): 2.01 x 1000
  // is 2009.9999999999998 in binary and must still read 00002010.
  double thousandths = std::nearbyint(strike * 1000.0);
  char buf[400];
  // The largest finite double prints as 309 digits, so the buffer holds any finite strike uncut.
  std::snprintf(buf, sizeof buf, "%.0f", std::fabs(thousandths));
  std::string digits = buf;
  // Padding comes before the sign, so a strike of -5 reads -00005000, with eight digits after the
  // minus.
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  if (thousandths < 0) digits.insert(0, 1, '-');
  std::string key(symbol);
  key += expiration;
  key += right;
  key += digits;
  return key;
}

bool moneyMode(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    std::string lower(w);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("money") != std::string::npos) return true;
  }
  return false;
}

Value errorRecord(std::string message) {
  Value v = Value::object();
  v["error"] = std::move(message);
  return v;
}

// Finds the strike by its exact double value. A strike listed only on the other side gives 0,
// which lets the exposure walk ask both sides for each strike of the union.
long long StrikeOI::callAt(double strike) const {
  auto it = callIndex_.find(strike);
  return it == callIndex_.end() ? 0 : call[it->second].second;
}

long long StrikeOI::putAt(double strike) const {
  auto it = putIndex_.find(strike);
  return it == putIndex_.end() ? 0 : put[it->second].second;
}

StrikeOI sumByStrike(const tradier::OpenInterestMap& oi) {
  StrikeOI out;
  for (const auto& e : oi) {
    if (!std::isfinite(e.strike)) continue;
    bool isCall = e.optionType == "call";
    auto& side = isCall ? out.call : out.put;
    auto& index = isCall ? out.callIndex_ : out.putIndex_;
    // side.size() is the position the new entry is about to take. For a strike already seen,
    // try_emplace leaves the index alone and the interest is added in place: 500 listed with 10
    // and then 15 gives one entry of 25.
    auto [it, fresh] = index.try_emplace(e.strike, side.size());
    if (fresh)
      side.emplace_back(e.strike, e.openInterest);
    else
      side[it->second].second += e.openInterest;
    (isCall ? out.totalCall : out.totalPut) += e.openInterest;
  }
  // The map serves as a sorted set: its keys give the union in ascending order, with a strike
  // present on both sides appearing once.
  std::map<double, bool> all;
  for (const auto& [k, _] : out.call) all[k] = true;
  for (const auto& [k, _] : out.put) all[k] = true;
  for (const auto& [k, _] : all) out.strikes.push_back(k);
  return out;
}

std::string missingGreeksMessage(const std::vector<MissingGreek>& missing) {
  std::string list = "[";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) list += ", ";
    // Appended piece by piece: g++ 12 warns (falsely) on "(" + a temporary here.
    list += '(';
    list += corvane::py::floatRepr(missing[i].first);
    list += ", '";
    list += missing[i].second;
    list += "')";
  }
  list += "]";
  return "Missing IBKR Greeks data for " + std::to_string(missing.size()) +
         " contracts. Use 'money' parameter for estimation. Full list: " + list;
}

corvane::awaitable<Underlying> findUnderlying(brimo::State& state, std::string tag, std::string symbol) {
  Underlying out;
  brimo::Contract contract = brimo::contractForName(symbol);
  if (!contract) {
    out.error = errorRecord("Could not find contract for " + symbol);
    co_return out;
  }
  std::vector<brimo::Contract> ask{contract};
  auto qualified = co_await state.qualify(std::move(ask));
  // One contract was asked for, so any other count breaks the pairing of question and answer and
  // is thrown instead of reported as an unknown symbol.
  if (qualified.size() != 1)
    throw std::runtime_error(tag + ": qualifying " + symbol + " gave " + std::to_string(qualified.size()) +
                             " contracts");
  // A contract the broker cannot resolve names no instrument either.
  if (!qualified[0]) {
    out.error = errorRecord("Could not find contract for " + symbol);
    co_return out;
  }
  // The key comes from the qualified contract, not from the typed symbol. Finding no quote is not
  // an error here: out.quote stays empty and the caller decides what to say.
  auto quote = state.quoteState.find(brimo::lookupKey(*qualified[0], &state.conIdCache));
  if (quote != state.quoteState.end()) out.quote = quote->second;
  co_return out;
}

namespace {

// The model Greek of an option's live quote; nullopt when the quote, its
// ticker, its model Greeks or a usable value is missing. A NaN is missing;
// zero is a value.
std::optional<double> greekOf(const GreekExposure& kind, const QuoteLookup& quotes, const std::string& key) {
  auto q = quotes(key);
  if (!q || !q->ticker || !q->ticker->hasModelGreeks) return std::nullopt;
  // The member pointer in kind selects delta or gamma, which is how one walk serves both
  // indicators.
  double g = (*q->ticker).*kind.field;
  if (!std::isfinite(g)) return std::nullopt;
  return g;
}

}  // namespace

Value exposureFromOpenInterest(const GreekExposure& kind, const ExposureInputs& in, const tradier::OpenInterestMap& oi,
                               const QuoteLookup& quotes) {
  namespace py = corvane::py;
  // A std::string is needed because the record keys below are built by appending suffixes to it.
  const std::string name = kind.name;
  StrikeOI sides = sumByStrike(oi);
  corvane::logger::info("[{}] Strikes: {}, Call OI: {:,}, Put OI: {:,}", name, sides.strikes.size(), sides.totalCall,
                        sides.totalPut);
  const double spot = corvane::asDouble(in.spot);
  double total = 0.0, byCall = 0.0, byPut = 0.0;
  std::vector<Value> perStrike;
  std::vector<MissingGreek> missing;

  for (double k : sides.strikes) {
    long long callOi = sides.callAt(k), putOi = sides.putAt(k);
    auto callGreek = greekOf(kind, quotes, optionQuoteKey(in.symbol, in.expiration, 'C', k));
    auto putGreek = greekOf(kind, quotes, optionQuoteKey(in.symbol, in.expiration, 'P', k));
    // Each strike adds at most one entry to the list; when both sides lack a Greek, only the call
    // is named. The check comes before the open interest test, so a strike with no interest still
    // needs both Greeks.
    if (!callGreek || !putGreek) {
      if (!in.money) {
        // The run fails after the walk; the walk goes on so the list is whole.
        missing.emplace_back(k, callGreek ? "put" : "call");
        continue;
      }
      // Only the side without a Greek is estimated; a live value on the other side is kept.
      if (!callGreek) callGreek = kind.estimate(k, true);
      if (!putGreek) putGreek = kind.estimate(k, false);
    }
    double callExp = kind.exposure(*callGreek, callOi, spot);
    double putExp = kind.exposure(*putGreek, putOi, spot);
    // With a call exposure of 300 and a put exposure of 100, the strike counts 200 when puts
    // subtract and 400 otherwise.
    double strikeExp = kind.putSubtracts ? callExp - putExp : callExp + putExp;
    total += strikeExp;
    byCall += callExp;
    byPut += putExp;
    // The totals above already include this strike; the test only keeps strikes without interest
    // out of the list.
    if (callOi > 0 || putOi > 0) {
      Value rec = Value::object();
      rec["strike"] = k;
      rec["call_oi"] = callOi;
      rec["put_oi"] = putOi;
      rec["call_" + std::string(kind.greek)] = py::round(*callGreek, kind.greekDigits);
      rec["put_" + std::string(kind.greek)] = py::round(*putGreek, kind.greekDigits);
      rec[name] = py::round(strikeExp, 0);
      perStrike.push_back(std::move(rec));
    }
  }
  // With strikes skipped, the totals would be partial, so no figures are returned beside the
  // error.
  if (!missing.empty()) return errorRecord(missingGreeksMessage(missing));

  // The comparison uses the rounded exposures: 100.4 and 99.6 both became 100 and so tie. Ties
  // keep ascending strike order because the walk appended them that way and the sort is stable.
  std::stable_sort(perStrike.begin(), perStrike.end(), [&name](const Value& a, const Value& b) {
    return std::fabs(a[name].get<double>()) > std::fabs(b[name].get<double>());
  });
  // Trimming must follow the sort, or large exposures at high strikes would be lost. The totals
  // and num_strikes still cover the full set.
  if (perStrike.size() > 20) perStrike.resize(20);
  corvane::logger::info("[{}] Total {}: {:,.0f} (Call: {:,.0f}, Put: {:,.0f})", name, kind.totalLabel, total, byCall,
                        byPut);

  Value r = Value::object();
  r["symbol"] = in.symbol;
  r["expiration"] = in.expiration;
  r["tradier_expiration"] = in.tradierExp;
  r[name] = py::round(total, 0);
  r[name + "_by_call"] = py::round(byCall, 0);
  r[name + "_by_put"] = py::round(byPut, 0);
  r["total_call_oi"] = sides.totalCall;
  r["total_put_oi"] = sides.totalPut;
  r["num_strikes"] = sides.strikes.size();
  r[name + "_per_strike"] = Value(perStrike);
  return r;
}

// The words are taken by value, so the coroutine owns them across its suspension. kind and state
// are references and must outlive the run.
corvane::awaitable<Value> runExposure(const GreekExposure& kind, brimo::State& state, std::string symbol,
                                      std::string expiration, std::vector<std::string> method) {
  const std::string name = kind.name;
  ExposureInputs in;
  in.symbol = upper(symbol);
  in.money = moneyMode(method);
  auto exp = parseExpiration(expiration, false, corvane::mtime::todayEastern());
  in.expiration = exp.expiration;
  in.tradierExp = exp.providerDate;
  corvane::logger::info("[{}] Symbol: {}, Expiration: {} (Tradier: {})", name, in.symbol, in.expiration,
                        in.tradierExp);
  // The lookup reads the table at each call: the spot is taken before the Tradier request, the
  // option quotes after it returns.
  QuoteLookup quotes = liveQuotes(state);
  in.spot = spotOf(quotes(in.symbol));
  corvane::logger::info("[{}] Spot price: ${}", name, in.spot);

  auto oi = co_await tradier::getOptionChainOIFromTradier(in.symbol, in.tradierExp);
  if (!oi || oi->empty())
    co_return errorRecord("Could not fetch OI data for " + in.symbol + " " + in.tradierExp + " from Tradier");
  co_return exposureFromOpenInterest(kind, in, *oi, quotes);
}

}  // namespace stravik::cmds::indicators
