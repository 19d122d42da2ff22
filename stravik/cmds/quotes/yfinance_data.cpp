/*
 * Fetches the reports of one symbol through the client object and reshapes them into plain maps
 * and lists. Each getter hands its whole body to one shared guard, reads its tables from the
 * client, leaves out the empty ones and passes the rest to a static conversion or to the library's
 * column map. The conversions throw on a shape they can't use and rely on the guard to turn that
 * into the getter's failure value. Getters share no state beyond the symbol and the client object,
 * so they can be called in any order.
 */
#include "stravik/cmds/quotes/yfinance_data.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/series.h"
#include "stravik/cmds/quotes/yfvalues.h"

#include <exception>
#include <functional>
#include <utility>

namespace stravik::cmds::quotes {

using corvane::Table;
using corvane::Value;
namespace py = corvane::py;

namespace {

// The one guard every getter shares: a failure anywhere in `body` is logged
// under the getter's message and answered with `failure`.
Value guarded(const char* what, const std::string& symbol, Value failure, const std::function<Value()>& body) {
  // Results are built inside `body`, so a throw halfway discards what was already gathered. The
  // conversion errors derive from std::invalid_argument and are caught here too; something thrown
  // that is no std::exception passes through.
  try {
    return body();
  } catch (const std::exception& e) {
    // `what` becomes part of the format text, leaving the two placeholders for the symbol and the
    // error, so it must contain no braces.
    corvane::logger::error(std::string("Error getting ") + what + " for {}: {}", symbol, e.what());
    // Only a map has room for the error text; the list that get_news passes stays empty.
    if (failure.is_object()) failure["error"] = e.what();
    return failure;
  }
}

Value failureMap() { return Value::object(); }

// A plain number: an integer or a float, not a bool.
bool isPlainNumber(const Value& v) { return v.is_number(); }

// The row's day on the label's own clock, "%Y-%m-%d".
std::string dayOf(const Value& label) {
  // The kind is tested first, so wallSeconds sees only dates and date-times.
  if (!(corvane::isDate(label) || corvane::isDateTime(label)) || !corvane::series::wallSeconds(label))
    throw yf::TypeError("row label " + py::repr(label) + " is no point in time");
  // The first ten characters are year, month and day; cutting the text converts no zone, so the
  // day can't shift.
  return corvane::members(label).get<std::string>().substr(0, 10);
}

// The text form of a provider or link: a map gives its `key`, any other
// value that is not empty its text, else null.
Value mapOrText(const Value& v, const char* key) {
  // A tagged value may also be an object, but it is no provider or link map, so it goes on to the
  // text form. A plain map without `key` gives null, not its own text.
  if (v.is_object() && corvane::valueTag(v).empty()) return yf::get(v, key);
  if (corvane::truthy(v)) return py::str(v);
  return nullptr;
}

// The proxy is set before the per-symbol object exists, as every fetch of
// the client expects.
std::string withEnvironmentProxy(std::string symbol) {
  // Passing the symbol through lets this call run inside the constructor's initialiser list, ahead
  // of the client object.
  yahoo::useEnvironmentProxy();
  return symbol;
}

}  // namespace

// Members are initialised in declaration order, and `symbol` is declared before `ticker`. The
// second initialiser therefore reads the finished member, not the moved-from parameter; swapping
// the declarations would break this.
YFinanceData::YFinanceData(std::string sym) : symbol(std::move(sym)), ticker(withEnvironmentProxy(symbol)) {}

Value YFinanceData::get_info() const {
  return guarded("info", symbol, failureMap(), [&]() -> Value {
    Value info = ticker.info();
    // Null must be handled before the map test below, which would otherwise report a symbol
    // without information as a failure.
    if (info.is_null() || (info.is_object() && info.empty())) return Value::object();
    if (!info.is_object()) throw yf::TypeError("info is no map");
    return info;
  });
}

Value YFinanceData::get_statements() const {
  return guarded("statements", symbol, failureMap(), [&]() -> Value {
    // The braces evaluate in the order written, so the reads run one after another, and a throw
    // from the last loses the five before it.
    const std::pair<const char*, Table> tables[] = {
        {"income", ticker.income_stmt()},
        {"balance", ticker.balance_sheet()},
        {"cashflow", ticker.cashflow()},
        {"income_quarterly", ticker.quarterly_income_stmt()},
        {"balance_quarterly", ticker.quarterly_balance_sheet()},
        {"cashflow_quarterly", ticker.quarterly_cashflow()},
    };
    Value out = Value::object();
    for (const auto& [key, table] : tables)
      if (!yf::emptyTable(table)) out[key] = _dataframe_to_dict(table);
    return out;
  });
}

Value YFinanceData::get_actions() const {
  return guarded("actions", symbol, failureMap(), [&]() -> Value {
    Table actions = ticker.actions();
    // This has to come before the filter, which throws when a table lacks either of its two
    // columns.
    if (yf::emptyTable(actions)) return Value::object();
    return _filter_zero_actions(actions);
  });
}

Value YFinanceData::get_estimates() const {
  return guarded("estimates", symbol, failureMap(), [&]() -> Value {
    const std::pair<const char*, Table> tables[] = {
        {"earnings", ticker.earnings_estimate()},
        {"revenue", ticker.revenue_estimate()},
        {"eps_trend", ticker.eps_trend()},
        {"growth", ticker.growth_estimates()},
    };
    Value out = Value::object();
    for (const auto& [key, table] : tables)
      if (!yf::emptyTable(table)) out[key] = corvane::columnMapValue(table);
    return out;
  });
}

Value YFinanceData::get_recommendations() const {
  return guarded("recommendations", symbol, failureMap(), [&]() -> Value {
    Value out = Value::object();
    Table recs = ticker.recommendations();
    if (!yf::emptyTable(recs)) out["recommendations"] = _format_recommendations(recs);
    Value targets = ticker.analyst_price_targets();
    // Targets of another kind are skipped silently here, whereas get_info treats a value that is
    // no map as an error.
    if (targets.is_object() && !targets.empty()) out["price_targets"] = targets;
    // A failure in this last read also drops the recommendations and targets already stored in
    // `out`.
    Table valuation = ticker.valuation();
    if (!yf::emptyTable(valuation)) out["valuation"] = _dataframe_to_dict(valuation);
    return out;
  });
}

Value YFinanceData::get_ownership() const {
  return guarded("ownership", symbol, failureMap(), [&]() -> Value {
    Value out = Value::object();
    Table major = ticker.major_holders();
    if (!yf::emptyTable(major)) out["major_holders"] = _format_holders(major);
    Table institutions = ticker.institutional_holders();
    if (!yf::emptyTable(institutions)) out["institutional_holders"] = corvane::columnMapValue(institutions);
    Table insiders = ticker.insider_transactions();
    if (!yf::emptyTable(insiders)) out["insider_transactions"] = corvane::columnMapValue(insiders);
    return out;
  });
}

Value YFinanceData::get_news() const {
  // Callers get the same empty list for no news and for a failed read; only the log tells them
  // apart.
  return guarded("news", symbol, Value::array(), [&]() -> Value {
    Value news = ticker.news();
    if (!corvane::truthy(news)) return Value::array();
    return _flatten_news(news);
  });
}

Value YFinanceData::_dataframe_to_dict(const Table& df) { return corvane::statementMap(df); }

Value YFinanceData::_format_recommendations(const Table& df) {
  static const char* const kCounts[] = {"strongBuy", "buy", "hold", "sell", "strongSell"};
  Value out = Value::array();
  for (size_t r = 0; r < df.rows(); ++r) {
    Value row = Value::object();
    row["period"] = df.cell(r, "period", nullptr);
    // yf::toInt refuses NaN, infinities and out-of-range numbers rather
    // than convert them to an arbitrary count.
    for (const char* name : kCounts) row[name] = yf::toInt(df.cell(r, name, 0));
    out.push_back(std::move(row));
  }
  return out;
}

Value YFinanceData::_format_holders(const Table& df) {
  Value out = Value::array();
  for (size_t r = 0; r < df.rows(); ++r) {
    std::string category = py::str(df.label(r));
    Value value = df.col(0).get(r);
    // Null is excluded because toInt throws on it. A count of 4321.0 becomes 4321, while a
    // fraction in another category keeps its float.
    if (category.find("Count") != std::string::npos && !value.is_null()) value = yf::toInt(value);
    out.push_back(Value{{"category", category}, {"value", value}});
  }
  return out;
}

Value YFinanceData::_filter_zero_actions(const Table& df) {
  // Both columns are looked up before the loop, so a missing one throws even if the other has
  // data.
  const auto& dividends = df.col("Dividends");
  const auto& splits = df.col("Stock Splits");
  Value divs = Value::array(), splitList = Value::array();
  // The number test comes before the conversion, so text and bools are dropped instead of
  // converted. A cell of 0.24 is kept; 0.0, a negative or a NaN is not.
  auto above = [](const Value& cell) {
    return !yf::isMissing(cell) && isPlainNumber(cell) && corvane::asDouble(cell) > 0;
  };
  for (size_t r = 0; r < df.rows(); ++r) {
    // The day is read before the amounts are tested, so a bad label throws even on a row with
    // nothing to report.
    std::string day = dayOf(df.label(r));
    Value d = dividends.get(r);
    if (above(d)) divs.push_back(Value{{"date", day}, {"dividend", corvane::asDouble(d)}});
    Value s = splits.get(r);
    // The split ratio goes out as text, the dividend above as a number.
    if (above(s)) splitList.push_back(Value{{"date", day}, {"stockSplit", py::str(s)}});
  }
  return Value{{"dividends", std::move(divs)}, {"splits", std::move(splitList)}};
}

Value YFinanceData::_flatten_news(const Value& news_list) {
  if (!news_list.is_array()) throw yf::TypeError("news is no list");
  Value out = Value::array();
  for (const auto& article : news_list) {
    if (!article.is_object()) throw yf::TypeError("a news article is no map");
    // An article without "content" still yields a record, with null fields and an empty
    // description. A "content" that is present but null is no map and throws.
    Value content = article.contains("content") ? article["content"] : Value::object();
    if (!content.is_object()) throw yf::TypeError("an article's content is no map");
    Value summary = yf::get(content, "summary");
    Value rec = Value::object();
    rec["id"] = yf::get(article, "id");
    rec["title"] = yf::get(content, "title");
    // An empty summary counts as absent: a summary of "" with a description of "Text" gives
    // "Text". A description that is present is taken as it stands, even null.
    rec["description"] = corvane::truthy(summary) ? summary
                         : content.contains("description") ? content["description"]
                                                           : Value("");
    rec["provider"] = mapOrText(yf::get(content, "provider"), "displayName");
    rec["published"] = yf::get(content, "pubDate");
    rec["link"] = mapOrText(yf::get(content, "clickThroughUrl"), "url");
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace stravik::cmds::quotes
