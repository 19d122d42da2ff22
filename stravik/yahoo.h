#pragma once
// The Yahoo Finance data client: price bars, company facts, statements,
// estimates, holders and news of one symbol, read from Yahoo Finance's web
// API through the shared HTTP transport (corvane/core/http.h).
//
// Usage, from a worker thread (every read blocks on the network):
//
//   stravik::yahoo::useEnvironmentProxy();      // HTTPS_PROXY, as the commands do
//   stravik::yahoo::Ticker t("AAPL");
//   corvane::Table bars = t.history("5d", "15m");
//   corvane::Value facts = t.info();
//
// The shapes of every read (columns, row labels, keys, what is empty) are in
// docs/yahoo.md; each read's comment below names the request it makes.
//
// Requests. Every read makes its requests afresh; nothing is cached but the
// session. Base address: STRAVIK_YAHOO_URL when set and not empty (then
// every request, the cookie and crumb requests too, goes there), else the
// real hosts. 30 s transfer / 10 s connect / 15 s stall time-outs, a rate
// floor of 1 KiB a second over 15 s, 32 MiB body cap (the body never
// reserves past it). A refused connection, a 429 or a 5xx is tried at most
// 3 times, pausing 0.5 s and then 1 s (corvane::http::performWithRetry); a
// time-out, a trickle and any other answer are taken at once, and a server
// that timed out or trickled fails the next 30 s of requests at once (the
// transport's rule).
//
// Session. Yahoo wants a cookie and a "crumb" with its quote-summary,
// time-series and POST requests: the cookie from GET / on its cookie host
// (whatever the status), then the crumb from GET /v1/test/getcrumb. They are
// fetched on first need and kept for the process (per base address), shared
// by every Ticker and thread; a 401 whose body says "Invalid Crumb" or
// "Invalid Cookie" renews both and repeats the request once. When the
// cookie or crumb cannot be had, the reads that need them fail at once with
// that error for `Settings::noSessionPeriod` (30 s, per base address) and
// for the rest of that Ticker's life, so a command's modules do not each
// ask a server that answered without a crumb again. The crumb and the
// cookie appear in no log line and no error text.
//
// Errors. A read throws YahooError with one line of text: the
// `error.description` of a JSON error body when there is one, else
// "HTTP <status> from <path>" (the path without its query), also when the
// body of such a status is not JSON; a 2xx body that is not JSON gives
// "Yahoo Finance response is not JSON (HTTP <status>)"; a
// transport failure "Yahoo Finance request failed: <reason>"; an oversized
// body "Yahoo Finance response larger than 33554432 bytes". A symbol the
// service does not list gives an empty `history` (no error).
//
// Threading: a Ticker is a plain value and may be used from one thread at a
// time; different Tickers on different threads are independent. The proxy
// setting and the session are guarded and may be read and written from any
// thread.
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace stravik::yahoo {

struct YahooError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The process-wide proxy setting: a map from URL scheme to proxy address,
// {"https": "http://proxy:3128", "http": "http://proxy:3128"}. Requests to
// https:// addresses use the "https" entry, to http:// addresses the "http"
// entry; a scheme without an entry goes direct. Any thread may assign; the
// last assignment wins; nothing in the client clears it. Environment
// variables (http_proxy, HTTPS_PROXY ...) are never read by the transport
// itself: only what is assigned here is used.
class ProxySetting {
 public:
  // Takes a map of texts (or null / an empty map for "no proxy"). Throws
  // YahooError for any other shape or for an address holding a control
  // character, and leaves the setting as it was.
  ProxySetting& operator=(const corvane::Value& schemes);
  corvane::Value get() const;  // a copy; an empty map when never assigned
  // The address for one scheme ("https" or "http"); "" for none.
  std::string forScheme(std::string_view scheme) const;

 private:
  mutable std::mutex mu_;
  corvane::Value schemes_ = corvane::Value::object();
};

struct NetworkConfig {
  ProxySetting proxy;
};

struct Config {
  NetworkConfig network;
};

// The client's process-wide settings: config().network.proxy = {...}.
Config& config();

// What every Yahoo Finance command does before a fetch: when HTTPS_PROXY is
// set and not empty, config().network.proxy becomes {"https": value,
// "http": value}; otherwise the setting is left as it is.
void useEnvironmentProxy();

struct Settings {
  // "" for the real hosts; else scheme, host and port of one server that
  // answers for all of them ("http://127.0.0.1:8123"), trailing "/" dropped.
  std::string baseUrl;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // A request during which the server sends nothing for this long fails.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(15)};
  // A request that moves fewer than minRate x minRateWindow bytes in one
  // window (a server trickling its answer) fails.
  std::size_t minRate = 1024;
  std::chrono::milliseconds minRateWindow{std::chrono::seconds(15)};
  std::size_t maxBodyBytes = 32u << 20;
  // The pauses before the second and the third try.
  std::chrono::milliseconds firstPause{500};
  std::chrono::milliseconds secondPause{1000};
  // After the cookie or crumb could not be had (an answer without a crumb,
  // a failed request), the reads that need them fail at once with the same
  // error for this long (the transport's breaker period), and for the rest
  // of the Ticker's life.
  std::chrono::milliseconds noSessionPeriod{std::chrono::seconds(30)};

  // STRAVIK_YAHOO_URL read afresh from the environment.
  static Settings fromEnvironment();
};

// The reads of one symbol. Construction makes no request.
class Ticker {
 public:
  // The symbol as given (case kept); one holding a control character, an
  // empty one, or one made only of dots ("Yahoo Finance: bad symbol '..'")
  // throws YahooError. Settings from the environment.
  explicit Ticker(std::string symbol);
  Ticker(std::string symbol, Settings settings);

  const std::string& symbol() const { return symbol_; }

  // Price bars: GET /v8/finance/chart/{symbol}. `period` is a Yahoo range
  // ("1d", "5d", "1mo", "3mo", "6mo", "1y", "2y", "5y", "10y", "ytd",
  // "max", and "2d", "1wk" which are sent as a from/to pair); `interval` a
  // Yahoo bar size ("1m" ... "1h", "1d", "1wk", "1mo"). Columns Open, High,
  // Low, Close (floats), Volume (integers); labels the bar times in the
  // exchange's time zone (daily and longer bars: midnight). A bar with all
  // five values missing (the one still forming) is dropped. An unlisted
  // symbol, or no bars: an empty table.
  corvane::Table history(const std::string& period = "1mo", const std::string& interval = "1d") const;
  // Dividends and splits over the whole history: columns "Dividends" and
  // "Stock Splits" (0.0 where the row's event is the other kind), one row
  // per event date, oldest first. None: an empty table.
  corvane::Table actions() const;

  // GET /v10/finance/quoteSummary/{symbol}?modules=...
  // The flat merge of assetProfile, summaryDetail, defaultKeyStatistics,
  // financialData and price: first value of a key wins. An empty map when
  // Yahoo has none of them.
  corvane::Value info() const;
  // {"current", "high", "low", "mean", "median"} from financialData; only
  // the keys Yahoo gives.
  corvane::Value analyst_price_targets() const;
  // "Earnings Date" (a list of plain dates, America/New_York), then
  // "Earnings High", "Earnings Low", "Earnings Average", "Revenue High",
  // "Revenue Low", "Revenue Average" where Yahoo gives them.
  corvane::Value calendar() const;
  // Rows "0q", "+1q", "0y", "+1y" (those present); columns Yahoo's field
  // names.
  corvane::Table earnings_estimate() const;
  corvane::Table revenue_estimate() const;
  corvane::Table eps_trend() const;
  corvane::Table eps_revisions() const;
  // Rows "0q", "+1q", "0y", "+1y", "LTG"; columns "stockTrend", "indexTrend".
  corvane::Table growth_estimates() const;
  // One row per month, newest first: period, strongBuy, buy, hold, sell,
  // strongSell.
  corvane::Table recommendations() const;
  // One row per reported quarter, labelled by the quarter's end as a naive
  // midnight date-time ("2024-09-30 00:00:00"): epsActual, epsEstimate,
  // epsDifference, surprisePercent ...
  corvane::Table earnings_history() const;
  // One row per field (insidersPercentHeld, institutionsCount ...), one
  // column "Value".
  corvane::Table major_holders() const;
  corvane::Table institutional_holders() const;
  corvane::Table insider_transactions() const;

  // GET /ws/fundamentals-timeseries/v1/finance/timeseries/{symbol}.
  // Rows the line items ("Total Revenue", "Diluted Average Shares",
  // "EBITDA" ...), columns the period ends as "YYYY-MM-DD 00:00:00", newest
  // first; missing figures NaN.
  corvane::Table income_stmt() const;
  corvane::Table quarterly_income_stmt() const;
  corvane::Table quarterly_financials() const { return quarterly_income_stmt(); }
  corvane::Table balance_sheet() const;
  corvane::Table quarterly_balance_sheet() const;
  corvane::Table cashflow() const;
  corvane::Table quarterly_cashflow() const;
  // Quarterly valuation measures ("Market Cap", "Pe Ratio" ...), same shape.
  corvane::Table valuation() const;

  // POST /v1/finance/visualization: labelled by the report's date and time
  // in America/New_York, newest first: "EPS Estimate", "Reported EPS",
  // "Surprise(%)".
  corvane::Table earnings_dates() const;
  // POST /xhr/ncp?queryRef=latestNews&serviceKey=ncp_fin: the list of
  // articles as Yahoo gives them ({"id", "content": {...}}); empty when none.
  corvane::Value news() const;

 private:
  corvane::Value quoteSummary(const std::string& modules) const;
  corvane::Table timeseries(const std::string& prefix, const std::vector<std::string_view>& types) const;
  corvane::Table trendTable(const char* field) const;

  std::string symbol_;
  Settings settings_;
  // Why the session could not be had, once it could not: the reads that
  // need it fail at once from then on.
  mutable std::string noSession_;
};

// "annualDilutedAverageShares" -> "Diluted Average Shares": the type less its
// "annual", "quarterly" or "trailing" prefix, split before each capital that
// starts a word ("EBITDA" stays one word, "NormalizedEBITDA" gives
// "Normalized EBITDA").
std::string lineItemLabel(std::string_view type);

}  // namespace stravik::yahoo
