/*
 * Parses trading-hours text into sessions and turns contract details, sessions and price rules
 * into Value records. tradingSessions resolves the zone once, cuts the text into pieces and passes
 * both ends of a session to stamp, which reads them as wall time in that zone. On the way out,
 * instant shifts the ends to Eastern time, whatever zone they were read in. Malformed hours and
 * unknown zone names end in std::invalid_argument. The two futures tables are constant and stand
 * apart from that path.
 */
#include "brimo/details.h"

#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"

#include <stdexcept>

namespace brimo {

namespace {

// The value of one tick is computed here rather than listed, so it cannot disagree with the other
// two figures: ES has size 0.25 and multiplier 50, which gives 12.5.
Value tick(double size, std::int64_t multiplier) {
  return Value{{"tick", size}, {"multiplier", multiplier}, {"tickValue", size * static_cast<double>(multiplier)}};
}
Value exchange(const char* ex, const char* name) { return Value{{"exchange", ex}, {"name", name}}; }

Value instant(corvane::clock::TimePoint t) {
  return corvane::makeDateTime(corvane::mtime::isoWithOffset(corvane::mtime::toEastern(t)));
}

// An empty name counts as Eastern. A standard exception from the zone lookup becomes
// std::invalid_argument, the type stamp throws for bad hours, so callers handle one kind of error.
const corvane::tz::Zone* zoneNamed(const std::string& name) {
  if (name.empty() || name == "US/Eastern" || name == "America/New_York") return corvane::mtime::eastern();
  try {
    return corvane::tz::locate_zone(name);
  } catch (const std::exception&) {
    throw std::invalid_argument("unknown time zone: " + name);
  }
}

// "YYYYMMDD:HHMM" in `zone`.
corvane::clock::TimePoint stamp(std::string_view text, const corvane::tz::Zone* zone) {
  // Does no bounds check of its own: it may run only after the length test below.
  auto digits = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') throw std::invalid_argument("bad trading hours: " + std::string(text));
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // Eight date digits, a colon and four time digits make 13 characters, as in "20261218:0930".
  if (text.size() != 13 || text[8] != ':') throw std::invalid_argument("bad trading hours: " + std::string(text));
  date::year_month_day day{date::year(digits(0, 4)), date::month(static_cast<unsigned>(digits(4, 2))),
                           date::day(static_cast<unsigned>(digits(6, 2)))};
  int hh = digits(9, 2), mm = digits(11, 2);
  // Digits alone would let through 20260231 or an hour of 24; both are refused here.
  if (!day.ok() || hh > 23 || mm > 59) throw std::invalid_argument("bad trading hours: " + std::string(text));
  auto wall = date::local_days(day) + std::chrono::hours(hh) + std::chrono::minutes(mm);
  return corvane::mtime::fromZone(date::local_seconds(wall), zone);
}

}  // namespace

const std::map<std::string, Value>& FUTS_TICK_DETAIL() {
  static const std::map<std::string, Value> table = {
      {"ES", tick(0.25, 50)}, {"MES", tick(0.25, 5)},   {"NQ", tick(0.25, 20)},
      {"MNQ", tick(0.25, 2)}, {"CL", tick(0.01, 1000)}, {"GC", tick(0.1, 100)},
  };
  return table;
}

const std::map<std::string, Value>& FUTS_EXCHANGE() {
  static const std::map<std::string, Value> table = {
      {"ES", exchange("CME", "E-mini S&P 500")},      {"MES", exchange("CME", "Micro E-mini S&P 500")},
      {"NQ", exchange("CME", "E-mini Nasdaq-100")},   {"MNQ", exchange("CME", "Micro E-mini Nasdaq-100")},
      {"CL", exchange("NYMEX", "Crude Oil")},         {"GC", exchange("COMEX", "Gold")},
  };
  return table;
}

std::vector<TradingSession> ContractDetails::tradingSessions() const {
  std::vector<TradingSession> out;
  const corvane::tz::Zone* zone = zoneNamed(timeZoneId);
  std::string_view rest = tradingHours;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    // The npos test ends the loop: npos + 1 wraps to 0, so without it the last piece would be
    // taken again forever.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (piece.empty()) continue;
    // A closed day such as "20261225:CLOSED" has 15 characters. The length is tested first because
    // substr(8) throws on a shorter piece.
    if (piece.size() == 15 && piece.substr(8) == ":CLOSED") continue;
    auto dash = piece.find('-');
    if (dash == std::string_view::npos) throw std::invalid_argument("bad trading hours: " + std::string(piece));
    // A second dash stays in the right half and fails stamp's length test. One bad piece throws,
    // so the caller gets no partial list.
    out.push_back({stamp(piece.substr(0, dash), zone), stamp(piece.substr(dash + 1), zone)});
  }
  return out;
}

Value toValue(const TradingSession& s) {
  return corvane::makeObject("TradingSession", Value{{"start", instant(s.start)}, {"end", instant(s.end)}});
}

Value toValue(const ContractDetails& d) {
  Value f = Value::object();
  f["contract"] = toValue(d.contract);
  f["marketRuleIds"] = d.marketRuleIds;
  f["validExchanges"] = d.validExchanges;
  f["tradingHours"] = d.tradingHours;
  f["timeZoneId"] = d.timeZoneId;
  return corvane::makeObject("ContractDetails", std::move(f));
}

Value toValue(const MarketRule& rule) {
  std::vector<Value> steps;
  for (const auto& p : rule)
    steps.push_back(corvane::makeObject("PriceIncrement", Value{{"lowEdge", p.lowEdge}, {"increment", p.increment}}));
  return corvane::makeTuple(std::move(steps));
}

std::string ruleText(const MarketRule& rule) { return corvane::py::repr(toValue(rule)); }

}  // namespace brimo
