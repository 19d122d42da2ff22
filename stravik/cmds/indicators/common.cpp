#include "stravik/cmds/indicators/common.h"

#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace stravik::cmds::indicators {

using corvane::Value;

namespace {

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

Expiration parseExpiration(std::string_view word, bool fullDate, corvane::mtime::Date today) {
  Expiration out;
  auto hyphens = std::count(word.begin(), word.end(), '-');
  if (word.size() > 10 && std::isalpha(static_cast<unsigned char>(word[0]))) {
    std::string_view cut = word.substr(0, word.size() - 9);
    out.expiration = std::string(cut.size() > 6 ? cut.substr(cut.size() - 6) : cut);
  } else if (fullDate && hyphens == 2) {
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
  if (fullDate && e.size() == 8 && allDigits(e)) {
    out.providerDate = e.substr(0, 4) + "-" + e.substr(4, 2) + "-" + e.substr(6, 2);
  } else if (e.size() == 6 && allDigits(e)) {
    out.providerDate = "20" + e.substr(0, 2) + "-" + e.substr(2, 2) + "-" + e.substr(4, 2);
  } else {
    out.providerDate = e;
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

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
  std::snprintf(buf, sizeof buf, "%.0f", std::fabs(thousandths));
  std::string digits = buf;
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
    auto [it, fresh] = index.try_emplace(e.strike, side.size());
    if (fresh)
      side.emplace_back(e.strike, e.openInterest);
    else
      side[it->second].second += e.openInterest;
    (isCall ? out.totalCall : out.totalPut) += e.openInterest;
  }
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
    list += "(" + corvane::py::floatRepr(missing[i].first) + ", '" + missing[i].second + "')";
  }
  list += "]";
  return "Missing IBKR Greeks data for " + std::to_string(missing.size()) +
         " contracts. Use 'money' parameter for estimation. Full list: " + list;
}

}  // namespace stravik::cmds::indicators
