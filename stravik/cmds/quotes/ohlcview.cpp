// ohlcview: candles of one instrument from the broker's history, by the
// latest N bars, by a date range, or today's one-minute curve.
#include "stravik/cmds/quotes/ohlcview.h"

#include "brimo/helpers.h"
#include "corvane/core/frame.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/series.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"

#include <charconv>
#include <stdexcept>

namespace stravik::cmds::quotes::ohlcview {

namespace logger = corvane::logger;
namespace mtime = corvane::mtime;
using corvane::Table;

// Turns the words after a symbol into one broker history request and hands the bars back as
// records. run resolves the symbol, asks for a future as its continuous series, and picks a
// coroutine by the first remaining word: intraday, a date, or anything else. The two word readers
// consume words from left to right through one index, so word order matters, and both derive the
// request fields through barSize, what and _calc_duration. The bars then pass through barTable to
// a printed frame and a returned record. The symbol member holds the resolved name by the time
// those coroutines read it.
const std::vector<std::pair<std::string, std::string>>& PERIOD_MAP() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"1m", "1 min"},    {"5m", "5 mins"},  {"15m", "15 mins"}, {"30m", "30 mins"}, {"1h", "1 hour"},
      {"day", "1 day"},   {"week", "1 week"}, {"month", "1 month"}, {"year", "1 month"}, {"minute", "1 min"},
      {"hour", "1 hour"}, {"d", "1 day"},    {"w", "1 week"},   {"m", "1 month"},   {"y", "1 month"},
      {"1d", "1 day"},    {"1mo", "1 month"},
  };
  return v;
}

// Membership decides both the ADJUSTED_LAST request and the "(adjusted)" title. Another word in
// that place is still echoed in the adjust field, but requests TRADES.
const std::set<std::string>& ADJUST_KEYWORDS() {
  static const std::set<std::string> v = {"adj", "forward"};
  return v;
}

// Keyed by the broker's bar size, the second half of a PERIOD_MAP pair, not by the period word. A
// month counts as 30 days, 30 * 86400 = 2592000. A size added to PERIOD_MAP but not here is
// treated as one day by readLatestN.
const std::map<std::string, std::int64_t>& BAR_SECONDS() {
  static const std::map<std::string, std::int64_t> v = {
      {"1 min", 60},       {"5 mins", 300},      {"15 mins", 900},     {"30 mins", 1800},
      {"1 hour", 3600},    {"1 day", 86400},     {"1 week", 604800},   {"1 month", 2592000},
  };
  return v;
}

namespace {

std::string barSize(const std::string& period) {
  for (const auto& [word, size] : PERIOD_MAP())
    if (word == period) return size;
  // Callers pass the default "day" or a word that _is_period accepted, so this throw means that
  // the table and the defaults no longer agree.
  throw std::logic_error("not a period word: " + period);
}

std::string int128Text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating the smallest value directly would overflow, so one is added first and given back in
  // the unsigned type: -5 becomes 4, then 5.
  unsigned __int128 m = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (m) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return neg ? "-" + out : out;
}

// Ceiling of a / b for b > 0, either sign of a.
__int128 ceilDiv(__int128 a, __int128 b) {
  // Division truncates toward zero, which already is the ceiling for a negative a. Only a positive
  // a with a remainder needs the extra one: 7 / 2 gives 4, -7 / 2 gives -3.
  __int128 q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

// Optionally signed decimal digits and nothing else, within 64 bits.
std::optional<std::int64_t> countWord(const std::string& w) {
  const char* first = w.data();
  const char* last = w.data() + w.size();
  if (first != last && *first == '+') ++first;  // int() takes a leading "+"
  if (first == last) return std::nullopt;
  std::int64_t v = 0;
  // from_chars accepts a leading minus but no plus, hence the skip above and the second sign check
  // below.
  auto [ptr, ec] = std::from_chars(first, last, v);
  // A number that overflows or has trailing text, such as "100x", is no count; the word then stays
  // unread and readLatestN takes it as the adjust word.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  if (first != w.data() && first < last && *first == '-') return std::nullopt;  // "+-5"
  return v;
}

std::string what(const std::string& adjust) { return ADJUST_KEYWORDS().count(adjust) ? "ADJUSTED_LAST" : "TRADES"; }

}  // namespace

bool _is_date(const std::string& s) {
  if (s == "today" || s == "yesterday") return true;
  // Only the shape is tested, so an impossible date still counts as a date word and fails in
  // _parse_date instead of being read as a period or adjust word.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The match is exact and case-sensitive: "1m" is a minute bar, "m" a month bar, and "M" no period
// at all.
bool _is_period(const std::string& s) {
  for (const auto& [word, size] : PERIOD_MAP())
    if (word == s) return true;
  return false;
}

mtime::Date _parse_date(const std::string& s) {
  auto today = mtime::todayLocal();
  if (s == "today") return today;
  if (s == "yesterday") return mtime::addDays(today, -1);
  auto secs = corvane::series::wallSeconds(Value(s));
  // The shape is checked again because readDateRange passes its first word on without testing it.
  if (!_is_date(s) || !secs) throw std::invalid_argument("Invalid date: '" + s + "' (expected YYYY-MM-DD)");
  return mtime::Date{date::sys_days{date::days{*secs / 86400}}};
}

std::string _calc_duration(__int128 back_days) {
  // IB takes spans above 365 days only in years, so longer ones round up to whole years: 365 gives
  // "365 D", 366 gives "2 Y". The reply can therefore begin well before the wanted start.
  if (back_days <= 365) return int128Text(back_days) + " D";
  return int128Text(ceilDiv(back_days, 365)) + " Y";
}

Table& _strip_tz(Table& df) {
  if (!df.has("date")) return df;
  auto& column = df.col("date");
  // The whole column is checked before anything is changed, so it is converted completely or not
  // at all; one plain date among the values leaves every value as it was.
  for (std::size_t i = 0; i < column.size(); ++i)
    if (!corvane::isDateTime(column.get(i))) return df;  // dates, or no zone-aware values: left as they are
  for (std::size_t i = 0; i < column.size(); ++i) column.set(i, corvane::series::withoutZone(column.get(i)));
  return df;
}

LatestN readLatestN(const std::vector<std::string>& rest) {
  LatestN r;
  std::size_t at = 0;
  // Each slot is optional, and a word that does not fit one is offered to the next: "200 adj"
  // keeps the period at day, sets the count to 200 and adjust to adj.
  if (at < rest.size() && _is_period(rest[at])) r.period = rest[at++];
  if (at < rest.size()) {
    if (auto n = countWord(rest[at])) {
      r.count = *n;
      ++at;
    }
  }
  if (at < rest.size()) r.adjust = rest[at++];
  r.what = what(r.adjust);
  r.ib_period = barSize(r.period);
  auto sec = BAR_SECONDS().find(r.ib_period);
  r.bar_sec = sec == BAR_SECONDS().end() ? 86400 : sec->second;
  // The product is formed in 128 bits because a large 64-bit count times the bar length would
  // overflow. With 5m and 200, 200 * 300 = 60000 seconds round up to 1 day, so the duration is "1
  // D".
  r.back_days = ceilDiv(static_cast<__int128>(r.count) * r.bar_sec, 86400);
  r.duration = _calc_duration(r.back_days);
  return r;
}

DateRange readDateRange(const std::vector<std::string>& rest) {
  DateRange r;
  std::size_t at = 0;
  r.start = _parse_date(rest.at(at++));
  std::optional<mtime::Date> end;
  // A period word never has the shape of a date, so leaving out the end is unambiguous and the
  // same word is tried as a period next.
  if (at < rest.size() && _is_date(rest[at])) end = _parse_date(rest[at++]);
  if (at < rest.size() && _is_period(rest[at])) r.period = rest[at++];
  if (at < rest.size()) r.adjust = rest[at++];
  r.end = end ? *end : mtime::todayLocal();
  // Equal dates are refused too. The early return leaves what, ib_period and duration empty, so
  // callers must test refused before building a request.
  if (date::sys_days{r.start} >= date::sys_days{r.end}) {
    r.refused = true;
    return r;
  }
  r.what = what(r.adjust);
  r.ib_period = barSize(r.period);
  // Calendar days between the two dates: 2025-01-01 to 2025-06-01 is 151, which gives "151 D".
  r.back_days = (date::sys_days{r.end} - date::sys_days{r.start}).count();
  r.duration = _calc_duration(r.back_days);
  return r;
}

namespace {

Table barTable(const std::vector<brimo::BarData>& bars) {
  std::vector<Value> records;
  records.reserve(bars.size());
  for (const auto& b : bars)
    records.push_back(Value{{"date", b.date},     {"open", b.open},     {"high", b.high},
                            {"low", b.low},       {"close", b.close},   {"volume", b.volume},
                            {"average", b.average}, {"barCount", b.barCount}});
  Table t = Table::fromRecords(records).narrowed();
  // _strip_tz returns a reference to the local t; returning by value copies the table out before t
  // is destroyed.
  return _strip_tz(t);
}

Value rows(const Table& t) {
  Value out = Value::array();
  for (auto& r : t.toRecords()) out.push_back(std::move(r));
  return out;
}

// The calendar date of a bar's date value (its own wall clock).
std::optional<std::int64_t> barDay(const Value& when) {
  auto secs = corvane::series::wallSeconds(when);
  if (!secs) return std::nullopt;
  // Rounds down for times before 1970 as well: -1 second gives day -1, where plain division would
  // give day 0.
  return *secs >= 0 ? *secs / 86400 : -((-*secs + 86399) / 86400);
}

brimo::HistoricalRequest request(std::string end, std::string duration, std::string barSize, std::string whatToShow) {
  brimo::HistoricalRequest req;
  // IB reads an empty end as the present moment, which the latest-N and intraday modes rely on.
  req.endDateTime = std::move(end);
  req.durationStr = std::move(duration);
  req.barSizeSetting = std::move(barSize);
  req.whatToShow = std::move(whatToShow);
  // Bars from outside regular trading hours are included, in all three modes.
  req.useRTH = false;
  req.keepUpToDate = false;
  req.timeout = 10;
  return req;
}

struct XeqOhlcview : Xeq {
  std::string symbol;
  std::vector<std::string> rest;

  std::vector<DArg> argmap() override {
    // The empty default lets a bare command reach the error record in run. Only the symbol is
    // upper-cased; the other words stay as typed, which the case-sensitive period lookup depends
    // on.
    return {DArg("symbol").conv([](const Value& w) { return Value(upper(w.get<std::string>())); }).def("").into(symbol),
            DArg("*rest").into(rest)};
  }

  awaitable<Value> run() override {
    if (symbol.empty()) {
      logger::error("No symbol provided");
      co_return Value{{"error", "No symbol provided"}};
    }
    auto [foundSymbol, originalContract] = co_await state->positionalQuoteRepopulate(symbol);
    if (foundSymbol.empty()) {
      logger::error("Symbol not found: {}", symbol);
      co_return Value{{"error", "Symbol not found: " + symbol}};
    }
    symbol = foundSymbol;
    // A name without a contract breaks the lookup's own rule, so it throws instead of giving an
    // error record like an unknown symbol.
    if (!originalContract) throw std::logic_error("resolved symbol " + symbol + " without a contract");
    brimo::Contract contract = *originalContract;
    // A future is asked for as its continuous series; the console's own
    // contract keeps its kind.
    if (contract.secType == "FUT") contract.secType = "CONTFUT";

    if (!rest.empty() && rest[0] == "intraday") co_return co_await _intraday(contract);
    if (!rest.empty() && _is_date(rest[0])) co_return co_await _history(contract, rest);
    co_return co_await _ohlcview(contract, rest);
  }

  // The contract and the words are taken by value so that the coroutine frame owns them while it
  // is suspended on the broker.
  awaitable<Value> _ohlcview(brimo::Contract contract, std::vector<std::string> words) {
    LatestN r = readLatestN(words);
    logger::info("[{}] ohlcview: period={} ({}), count={}, duration={}, what={}", symbol, r.period, r.ib_period,
                 r.count, r.duration, r.what);
    auto bars = co_await ib->reqHistoricalDataAsync(contract, request("", r.duration, r.ib_period, r.what));
    if (bars.empty()) {
      logger::error("[{}] No data returned", symbol);
      co_return Value{{"error", "No data returned"}, {"symbol", symbol}};
    }
    Table t = barTable(bars);
    // The title shows the count asked for; the count in the returned record is the number of bars
    // received.
    std::string title = symbol + " " + r.period + " (" + std::to_string(r.count) + " bars)";
    if (ADJUST_KEYWORDS().count(r.adjust)) title += " (adjusted)";
    corvane::printFrame(t, title);
    co_return Value{{"symbol", symbol},
                    {"period", r.period},
                    {"count", static_cast<std::int64_t>(bars.size())},
                    {"adjust", r.adjust},
                    {"bars", rows(t)}};
  }

  awaitable<Value> _history(brimo::Contract contract, std::vector<std::string> words) {
    DateRange r = readDateRange(words);
    const std::string start = mtime::isoDate(r.start), end = mtime::isoDate(r.end);
    if (r.refused) {
      logger::error("Start must be before end: {} >= {}", start, end);
      co_return Value{{"error", "Start must be before end"}, {"start", start}, {"end", end}};
    }
    logger::info("[{}] history: {} \u2192 {}, period={} ({}), duration={}, what={}", symbol, start, end, r.period,
                 r.ib_period, r.duration, r.what);
    auto bars = co_await ib->reqHistoricalDataAsync(contract, request(end, r.duration, r.ib_period, r.what));
    // A duration in whole years reaches back before the start: the range
    // asked for is the range shown.
    const auto first = date::sys_days{r.start}.time_since_epoch().count();
    const auto last = date::sys_days{r.end}.time_since_epoch().count();
    std::vector<brimo::BarData> inRange;
    for (auto& b : bars) {
      auto d = barDay(b.date);
      // Both end dates are included, and a bar whose date cannot be read is kept. For 2024-01-01
      // to 2025-03-01 the 425 days are requested as "2 Y", and the surplus earlier bars are
      // dropped here.
      if (!d || (*d >= first && *d <= last)) inRange.push_back(b);
    }
    // Covers an empty reply as well as one whose bars all lie outside the range.
    if (inRange.empty()) {
      logger::error("[{}] No data in range {} \u2192 {}", symbol, start, end);
      co_return Value{{"error", "No data in range"}, {"symbol", symbol}, {"start", start}, {"end", end}};
    }
    Table t = barTable(inRange);
    std::string title = symbol + " " + r.period + " " + start + " ~ " + end;
    if (ADJUST_KEYWORDS().count(r.adjust)) title += " (adjusted)";
    corvane::printFrame(t, title);
    co_return Value{{"symbol", symbol}, {"period", r.period}, {"start", start},
                    {"end", end},       {"adjust", r.adjust}, {"bars", rows(t)}};
  }

  awaitable<Value> _intraday(brimo::Contract contract) {
    logger::info("[{}] intraday", symbol);
    // The request is fixed, so words after intraday have no effect.
    auto bars = co_await ib->reqHistoricalDataAsync(contract, request("", "1 D", "1 min", "TRADES"));
    if (bars.empty()) {
      logger::error("[{}] No intraday data", symbol);
      co_return Value{{"error", "No intraday data"}, {"symbol", symbol}};
    }
    Table t = barTable(bars);
    corvane::printFrame(t, symbol + " Intraday");
    co_return Value{{"symbol", symbol}, {"type", "intraday"}, {"bars", rows(t)}};
  }
};

}  // namespace

void load() {
  // The function-local static registers the command on the first call; later calls find it
  // initialised.
  static const auto& cls = command<XeqOhlcview>(
      "XeqOhlcview", {"ohlcview"},
      "Fetch candlestick / OHLCV data via IBKR.\n"
      "\n"
      "    Modes:\n"
      "      ohlcview <symbol> [period] [count] [adj]           # Latest N candles\n"
      "      ohlcview <symbol> <start> [end] [period] [adj]     # History by date range\n"
      "      ohlcview <symbol> intraday                          # Today's per-minute curve\n"
      "\n"
      "    Periods: 1m, 5m, 15m, 30m, 1h, day, week, month, year\n"
      "    Aliases: minute, hour, d, w, m, y, 1d, 1mo\n"
      "    Count:  number of bars (default: 100)\n"
      "    Adj:    adj (or forward) for split+dividend adjusted price (ADJUSTED_LAST)\n"
      "            omitted = TRADES (split-adjusted only)\n"
      "    Start / End: YYYY-MM-DD (end defaults to today)\n"
      "\n"
      "    Examples:\n"
      "      ohlcview AAPL day 100\n"
      "      ohlcview AAPL 5m 200 adj\n"
      "      ohlcview AAPL 2025-01-01 day\n"
      "      ohlcview AAPL 2025-01-01 2025-06-01 day\n"
      "      ohlcview AAPL intraday\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::ohlcview
