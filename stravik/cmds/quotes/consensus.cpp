// Command: consensus - Analyst consensus estimates and ratings.
//
// Category: Live Market Quotes
//
// Aggregates analyst recommendations, earnings estimates, beat/miss history,
// and valuation metrics from yfinance.
//
// Usage:
//     consensus <symbol>
//
// Examples:
//     consensus AAPL
//     consensus MSFT
//     consensus NVDA
#include "stravik/cmds/quotes/consensus.h"

#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfvalues.h"
#include "stravik/yahoo.h"

#include <map>
#include <optional>
#include <utility>

namespace stravik::cmds::quotes::consensus {

namespace {

using corvane::ColumnName;

// Walks the table row by row: the row label becomes the outer key, the lower-cased column name the
// inner one. Where two labels or two lower-cased names coincide, the later overwrites the earlier.
Value periodMap(const Table& df, bool keepUnconverted) {
  Value out = Value::object();
  const auto& names = df.columnNames();
  for (size_t r = 0; r < df.rows(); ++r) {
    Value inner = Value::object();
    for (const auto& name : names) {
      Value cell = df.at(r, name);
      if (yf::isMissing(cell)) continue;
      std::string key = yf::lower(name.text());
      try {
        // The right side is evaluated before inner[key] creates its entry, so a failed conversion
        // leaves no stray null behind.
        inner[key] = yf::toDouble(cell);
      } catch (const yf::ConversionError&) {
        if (keepUnconverted) inner[key] = cell;
      }
    }
    if (!inner.empty()) out[yf::labelText(df.label(r))] = std::move(inner);
  }
  return out;
}

// An integer score, which is the 0 of a row without counts or the difference of two such rows,
// passes unchanged; a fraction is rounded to three decimals, 2/3 giving 0.667.
Value rounded3(const Value& score) {
  if (score.is_number_integer()) return score;
  return corvane::py::round(score.get<double>(), 3);
}

// Pairs of record key and Yahoo info field. _extract_price_target, _extract_valuation and _build
// look the values up by the first name, so a key renamed here must be renamed there too.
const std::pair<const char*, const char*> kInfoKeys[] = {
    {"target_mean_price", "targetMeanPrice"}, {"target_high_price", "targetHighPrice"},
    {"target_low_price", "targetLowPrice"},   {"forward_pe", "forwardPE"},
    {"market_cap", "marketCap"},              {"trailing_pe", "trailingPE"},
    {"eps_ttm", "trailingEps"},               {"dividend_yield", "dividendYield"},
    {"beta", "beta"},                         {"sector", "sector"},
    {"industry", "industry"}};

}  // namespace

Value _parse_estimate_df(const Table& df) { return periodMap(df, true); }

Value _parse_eps_trend(const Table& df) { return periodMap(df, false); }

Value _parse_earnings_dates(const Table& df) {
  Value out = Value::array();
  for (size_t r = 0; r < df.rows(); ++r) {
    Value reported = df.cell(r, "Reported EPS");
    if (yf::isMissing(reported)) continue;
    Value estimate = df.cell(r, "EPS Estimate");
    Value surprise = df.cell(r, "Surprise(%)");
    Value rec = Value::object();
    rec["date"] = yf::beforeBlank(yf::labelText(df.label(r)));
    rec["estimate_eps"] = yf::isMissing(estimate) ? Value() : Value(yf::toDouble(estimate));
    rec["reported_eps"] = yf::toDouble(reported);
    rec["surprise_pct"] = yf::isMissing(surprise) ? Value() : Value(yf::toDouble(surprise));
    out.push_back(std::move(rec));
  }
  return out;
}

Value _parse_ratings(const Table& df) {
  if (df.rows() == 0) return nullptr;
  const auto& names = df.columnNames();
  auto findColumn = [&](const char* word, bool contains) -> std::optional<ColumnName> {
    for (const auto& n : names) {
      std::string low = yf::lower(n.text());
      if (contains ? low.find(word) != std::string::npos : low == word) return n;
    }
    return std::nullopt;
  };
  // Buy and sell need an exact match because a substring search for them would also hit the
  // strongbuy and strongsell columns.
  const std::pair<const char*, bool> kCounts[] = {
      {"strongbuy", true}, {"buy", false}, {"hold", false}, {"sell", false}, {"strongsell", true}};
  std::int64_t counts[5];
  // Five 64-bit counts can add up past 64 bits, so the sum is kept in 128 bits until the range
  // check below allows the narrowing to total_analysts.
  __int128 total = 0;
  for (int i = 0; i < 5; ++i) {
    auto col = findColumn(kCounts[i].first, kCounts[i].second);
    if (!col) return nullptr;
    try {
      counts[i] = yf::toInt(df.cell(0, *col, 0));
    } catch (const yf::TypeError&) {
      return nullptr;  // a null count: no counts, no failure
    }
    total += counts[i];
  }
  // Null here keeps the ratings key out of the fetch record. Counts 5, 10, 4, 1, 0 pass with a
  // total of 20.
  if (total == 0) return nullptr;
  if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min())
    throw yf::ValueError("analyst counts add up beyond the integer range");
  Value out = Value::object();
  out["total_analysts"] = static_cast<std::int64_t>(total);
  out["strong_buy"] = counts[0];
  out["buy"] = counts[1];
  out["hold"] = counts[2];
  out["sell"] = counts[3];
  out["strong_sell"] = counts[4];
  return out;
}

// Scores a row as (buys - sells) / (buys + sells), strong ones included. With 6 strong buys, 2
// buys, 1 sell and 1 strong sell now the score is 0.6; with 5, 2, 2 and 1 before it is 0.4, so the
// change of 0.2 reads as upgrading.
Value _compute_rating_direction(const Table& df) {
  if (df.rows() < 2) return nullptr;
  // Lower-cased label -> label; a later label of the same text wins.
  std::map<std::string, ColumnName> byLower;
  for (const auto& n : df.columnNames()) byLower[yf::lower(n.text())] = n;
  auto found = [&](const char* word) -> std::optional<ColumnName> {
    auto it = byLower.find(word);
    if (it == byLower.end()) return std::nullopt;
    return it->second;
  };
  // Only the strong-buy column is required; the other three count as 0 when absent. Holds are not
  // read, so they move neither the score nor its divisor.
  auto strongBuy = found("strongbuy");
  if (!strongBuy) return nullptr;
  auto buy = found("buy");
  auto sell = found("sell");
  auto strongSell = found("strongsell");

  auto _net_score = [&](size_t row_idx) -> Value {
    auto count = [&](const std::optional<ColumnName>& col) -> __int128 {
      return col ? yf::toInt(df.cell(row_idx, *col, 0)) : 0;
    };
    __int128 sb = count(strongBuy), b = count(buy), s = count(sell), ss = count(strongSell);
    __int128 total = sb + b + s + ss;
    // Returns the integer 0 instead of dividing by zero. The integer type matters: two such rows
    // give an integer change, and rounded3 passes integers through.
    if (total == 0) return 0;
    return static_cast<double>((sb + b) - (s + ss)) / static_cast<double>(total);
  };

  Value current = _net_score(0);
  // Compares with the fourth row, or with the last one in a shorter table: two rows use row 1, six
  // rows use row 3.
  Value prior = _net_score(std::min<size_t>(df.rows() - 1, 3));
  Value change = current.is_number_integer() && prior.is_number_integer()
                     ? Value(current.get<std::int64_t>() - prior.get<std::int64_t>())
                     : Value(corvane::asDouble(current) - corvane::asDouble(prior));
  double delta = corvane::asDouble(change);
  // The threshold is applied to the unrounded change, so a reported 0.03 may be either stable or
  // upgrading.
  const char* direction = delta > 0.03 ? "upgrading" : delta < -0.03 ? "downgrading" : "stable";
  Value out = Value::object();
  out["direction"] = direction;
  out["net_score_current"] = rounded3(current);
  out["net_score_prior"] = rounded3(prior);
  out["change"] = rounded3(change);
  return out;
}

Value _compute_revision_direction(const Value& eps_trend, const Value& rating_dir) {
  if (!eps_trend.is_null() && !eps_trend.is_object())
    throw yf::TypeError("the EPS trend must be a map or null");
  if (!rating_dir.is_null() && !rating_dir.is_object())
    throw yf::TypeError("the rating direction must be a map or null");
  std::string eps = "stable";
  std::optional<double> change30, change90;
  if (eps_trend.is_object() && !eps_trend.empty()) {
    Value q = yf::get(eps_trend, "0q");
    // Falls back to the 0y period when 0q is absent or has no figures; the two are never mixed.
    if (!q.is_object() || q.empty()) q = yf::get(eps_trend, "0y");
    if (q.is_object() && !q.empty()) {
      // A figure counts when it is a number other than zero.
      auto figure = [&](const char* key) -> std::optional<double> {
        Value v = yf::get(q, key);
        if (!v.is_number()) return std::nullopt;
        double d = corvane::asDouble(v);
        // The older figures are divisors below, so zero must not get through; a zero current
        // figure likewise leaves both changes unset.
        if (d == 0) return std::nullopt;
        return d;
      };
      auto cur = figure("current"), d30 = figure("30daysago"), d90 = figure("90daysago");
      // Percent change against the older figure: 2.10 now and 2.00 then give 5.0.
      if (cur && d30) change30 = corvane::py::round((*cur - *d30) / *d30 * 100, 2);
      if (cur && d90) change90 = corvane::py::round((*cur - *d90) / *d90 * 100, 2);
      // Only the 90-day change sets the EPS signal; the 30-day one is just reported. A move of
      // exactly 3 percent either way stays stable.
      if (change90 && *change90 != 0) {
        if (*change90 > 3) eps = "upward";
        else if (*change90 < -3) eps = "downward";
      }
    }
  }
  std::string rating = "stable";
  if (rating_dir.is_object() && rating_dir.contains("direction") && rating_dir["direction"].is_string())
    rating = rating_dir["direction"].get<std::string>();

  bool up = rating == "upgrading" || eps == "upward";
  bool down = rating == "downgrading" || eps == "downward";
  // Opposed signals give mixed, while a stable one lets the other decide: upgrading with stable
  // EPS is rising, upgrading with downward EPS is mixed.
  const char* overall = up && down ? "mixed" : up ? "rising" : down ? "falling" : "flat";
  Value out = Value::object();
  out["overall"] = overall;
  out["rating"] = rating;
  out["eps"] = eps;
  if (change30) out["eps_30d_change_pct"] = *change30;
  if (change90) out["eps_90d_change_pct"] = *change90;
  return out;
}

// Each section writes only its own keys into d, so a part without data has no key. The revision
// direction is derived last because it reads what the eps_trend and recommendations sections
// stored.
Value _fetch_yfinance(const std::string& symbol) {
  yahoo::useEnvironmentProxy();
  Value d = Value::object();
  yahoo::Ticker ticker(symbol);

  yf::section("consensus", "info", [&] {
    Value info = ticker.info();
    // An early return adds no keys, which matters because run() recognises a symbol without data
    // by an entirely empty record.
    if (info.is_null() || (info.is_object() && info.empty())) return;
    for (const auto& [key, field] : kInfoKeys) d[key] = yf::get(info, field);
  });
  yf::section("consensus", "earnings_estimate", [&] {
    Table t = ticker.earnings_estimate();
    if (!yf::emptyTable(t)) d["earnings_estimate"] = _parse_estimate_df(t);
  });
  yf::section("consensus", "revenue_estimate", [&] {
    Table t = ticker.revenue_estimate();
    if (!yf::emptyTable(t)) d["revenue_estimate"] = _parse_estimate_df(t);
  });
  yf::section("consensus", "eps_trend", [&] {
    Table t = ticker.eps_trend();
    if (!yf::emptyTable(t)) d["eps_trend"] = _parse_eps_trend(t);
  });
  yf::section("consensus", "earnings_dates", [&] {
    Table t = ticker.earnings_dates();
    if (!yf::emptyTable(t)) d["beat_miss"] = _parse_earnings_dates(t);
  });
  yf::section("consensus", "recommendations", [&] {
    Table t = ticker.recommendations();
    if (yf::emptyTable(t)) return;
    // Counts and direction come from the same table but are stored separately, as one can be null
    // without the other. An exception from _parse_ratings also skips the direction.
    Value counts = _parse_ratings(t);
    if (!counts.is_null()) d["ratings"] = counts;
    Value direction = _compute_rating_direction(t);
    if (!direction.is_null()) d["rating_direction"] = direction;
  });

  Value trend = yf::get(d, "eps_trend");
  Value rating = yf::get(d, "rating_direction");
  // One usable signal is enough; with neither, the key is left out rather than reported as flat.
  if ((trend.is_object() && !trend.empty()) || !rating.is_null())
    d["revision_direction"] = _compute_revision_direction(trend, rating);
  return d;
}

namespace {

Value _extract_price_target(const Value& d) {
  Value mean = yf::get(d, "target_mean_price");
  if (mean.is_null()) return nullptr;
  Value out = Value::object();
  out["mean"] = mean;
  out["high"] = yf::get(d, "target_high_price");
  out["low"] = yf::get(d, "target_low_price");
  return out;
}

// Forward P/E gates the whole block, so a null one drops market cap, beta and the rest as well.
Value _extract_valuation(const Value& d) {
  Value forward = yf::get(d, "forward_pe");
  if (forward.is_null()) return nullptr;
  Value out = Value::object();
  out["forward_pe"] = forward;
  out["trailing_pe"] = yf::get(d, "trailing_pe");
  out["market_cap"] = yf::get(d, "market_cap");
  out["eps_ttm"] = yf::get(d, "eps_ttm");
  out["dividend_yield_pct"] = yf::get(d, "dividend_yield");
  out["beta"] = yf::get(d, "beta");
  return out;
}

}  // namespace

// Maps the fetch record to fixed output keys, so the result has the same shape whichever sections
// delivered. run() screens out an empty d first.
Value _build(const std::string& symbol, const Value& d) {
  Value out = Value::object();
  out["symbol"] = symbol;
  out["source"] = "yfinance";
  out["as_of"] = yf::localDateText();
  out["analyst_ratings"] = yf::get(d, "ratings");
  out["price_target"] = _extract_price_target(d);
  out["eps_estimates"] = yf::get(d, "earnings_estimate");
  out["revenue_estimates"] = yf::get(d, "revenue_estimate");
  out["revision_trend"] = yf::get(d, "eps_trend");
  out["revision_direction"] = yf::get(d, "revision_direction");
  out["beat_miss_history"] = yf::get(d, "beat_miss");
  out["valuation"] = _extract_valuation(d);
  out["sector"] = yf::get(d, "sector");
  out["industry"] = yf::get(d, "industry");
  return out;
}

namespace {

struct XeqConsensus : Xeq {
  std::string symbol;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol (e.g., AAPL, MSFT, NVDA)").into(symbol)};
  }

  awaitable<Value> run() override {
    std::string sym = yf::normaliseSymbol(symbol);
    // Catches both an omitted argument, whose default is empty, and text that normalises to
    // nothing.
    if (sym.empty()) co_return Value{{"error", "Symbol is required. Usage: consensus <symbol>"}};
    // The lambda owns a copy of the symbol, so the worker thread touches neither this coroutine's
    // locals nor the command object.
    std::function<Value()> fetch = [sym] { return _fetch_yfinance(sym); };
    Value d = co_await yf::offloadFetch(std::move(fetch));
    if (d.empty()) co_return Value{{"symbol", sym}, {"error", "No consensus data available"}};
    co_return _build(sym, d);
  }
};

}  // namespace

void load() {
  // A function-local static is initialised once, so repeated calls do not register the command
  // again.
  static const auto& cls = command<XeqConsensus>(
      "XeqConsensus", {"consensus"},
      "Analyst consensus estimates and ratings summary.\n"
      "\n"
      "Aggregates price targets, EPS/revenue estimates, analyst ratings,\n"
      "beat/miss history, and valuation metrics from yfinance.\n"
      "\n"
      "Usage:\n"
      "    consensus <symbol>\n"
      "\n"
      "Parameters:\n"
      "    symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)\n"
      "\n"
      "Examples:\n"
      "    consensus AAPL\n"
      "    consensus MSFT");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::consensus
