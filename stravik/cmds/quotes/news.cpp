// Command: news
//
// Category: Live Market Quotes
//
// News articles for a stock via yfinance.
//
// Usage:
//     news <symbol>
//
// Examples:
//     news AAPL
//     news MSFT
//     news NVDA
#include "stravik/cmds/quotes/news.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfvalues.h"
#include "stravik/yahoo.h"

#include <functional>

namespace stravik::cmds::quotes::news {

namespace {

namespace py = corvane::py;

// A map gives its `key`; any other value that is not empty its text form;
// an empty one null.
Value mapOrText(const Value& v, const char* key) {
  // An object with a value tag is not read as a map and falls through to its text form. For the
  // provider, a map whose displayName is "Wire" and the plain text "Wire" both give "Wire".
  if (v.is_object() && corvane::valueTag(v).empty()) return yf::get(v, key);
  if (corvane::truthy(v)) return py::str(v);
  return nullptr;
}

}  // namespace

Value flattenArticles(const Value& items) {
  Value articles = Value::array();
  for (const auto& item : items) {
    // One malformed item fails the whole list: the exception discards the records built so far.
    if (!item.is_object()) throw yf::TypeError("a news item is no map");
    // Missing content is taken as an empty map, so the item still yields a record. Content that is
    // present but null is no map and throws below.
    Value content = item.contains("content") ? item["content"] : Value::object();
    if (!content.is_object()) throw yf::TypeError("a news item's content is no map");
    Value summary = yf::get(content, "summary");
    // An empty summary counts as missing too, so the description gets its turn. With neither, the
    // summary is "" and not null.
    if (!corvane::truthy(summary)) summary = yf::get(content, "description");
    if (!corvane::truthy(summary)) summary = "";
    Value rec = Value::object();
    // The id sits on the item itself; the other fields are read from its content.
    rec["id"] = yf::get(item, "id");
    rec["title"] = yf::get(content, "title");
    rec["summary"] = summary;
    rec["provider"] = mapOrText(yf::get(content, "provider"), "displayName");
    rec["published"] = yf::get(content, "pubDate");
    rec["type"] = yf::get(content, "type");
    rec["link"] = mapOrText(yf::get(content, "clickThroughUrl"), "url");
    rec["related_tickers"] = yf::get(content, "relatedTickers");
    articles.push_back(std::move(rec));
  }
  // Read before the articles are moved into the result.
  auto count = static_cast<std::int64_t>(articles.size());
  return Value{{"articles", std::move(articles)}, {"count", count}};
}

Value _fetch_yfinance(const std::string& symbol) {
  yahoo::useEnvironmentProxy();
  yahoo::Ticker ticker(symbol);
  Value items = Value::array();
  try {
    Value news = ticker.news();
    // A null or empty answer leaves the empty list in place and so ends as a count of 0, not as an
    // error.
    if (corvane::truthy(news)) items = std::move(news);
  } catch (const std::exception& e) {
    // An unreachable Yahoo is no "no news": the caller gets the failure.
    corvane::logger::warning("[news] yfinance news failed: {}", e.what());
    return Value{{"error", "yfinance news failed for " + symbol + ": " + e.what()}};
  }
  // Checked outside the try block, so an answer of the wrong shape is thrown to the caller instead
  // of being reported as a failed download.
  if (!items.is_array()) throw yf::TypeError("the news is no list");
  return flattenArticles(items);
}

namespace {

struct XeqNews : Xeq {
  std::string symbol;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol (e.g., AAPL, MSFT, NVDA)").into(symbol)};
  }

  awaitable<Value> run() override {
    std::string sym = yf::normaliseSymbol(symbol);
    if (sym.empty()) co_return Value{{"error", "Symbol is required. Usage: news <symbol>"}};
    // The job owns a copy of the normalised symbol and doesn't touch the command object.
    std::function<Value()> fetch = [sym] { return _fetch_yfinance(sym); };
    Value d = co_await yf::offloadFetch(std::move(fetch));
    // An error record goes out as it is, without the symbol, source and date that the other
    // answers carry.
    if (d.contains("error")) co_return d;
    Value out{{"symbol", sym}, {"source", "yfinance"}, {"as_of", yf::localDateText()}};
    // The conditional yields a temporary, and binding it to a const reference keeps it alive to
    // the end of the method. A missing key gives null, which the next test treats like an empty
    // list.
    const Value& articles = d.contains("articles") ? d["articles"] : Value();
    if (!articles.is_array() || articles.empty()) {
      out["count"] = 0;
      out["articles"] = Value::array();
      co_return out;
    }
    // Copies articles and count to the top level, beside symbol, source and date.
    for (auto& [k, v] : d.items()) out[k] = v;
    co_return out;
  }
};

}  // namespace

void load() {
  // The static local limits the registration to the first call of load.
  static const auto& cls = command<XeqNews>("XeqNews", {"news"},
                                            "News articles for a stock.\n"
                                            "\n"
                                            "    Retrieves recent news articles via yfinance for the given symbol.\n"
                                            "\n"
                                            "    Usage:\n"
                                            "        news <symbol>\n"
                                            "\n"
                                            "    Parameters:\n"
                                            "        symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)\n"
                                            "\n"
                                            "    Examples:\n"
                                            "        news AAPL\n"
                                            "        news MSFT");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::news
