/*
 * Reads price history, corporate actions, fundamentals, estimates, holders, earnings dates and
 * news for one symbol from Yahoo Finance, as tables or JSON values. Each read describes its
 * request as a Call; perform adds the cookie and crumb where asked, and exchange applies limits,
 * proxy and retries. parseBody and raiseFor turn bad answers into YahooError, and unwrap, member
 * and number pick out fields. Chart reads go without a session, the others need one. Sessions, and
 * failures to get one, are shared process-wide under sessionMu by base address, while each Ticker
 * also remembers its own failure.
 */
#include "stravik/yahoo.h"

#include "corvane/core/clock.h"
#include "corvane/core/http.h"
#include "corvane/core/markettime.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <cstdio>
#include <utility>
#include <vector>

namespace stravik::yahoo {

using corvane::Column;
using corvane::Table;
using corvane::Value;
namespace http = corvane::http;
namespace mtime = corvane::mtime;

namespace {

// Where each kind of request goes when no base address is set.
enum class Host { Query, Crumb, Cookie, News };

std::string_view realHost(Host h) {
  switch (h) {
    case Host::Query:
      return "https://query2.finance.yahoo.com";
    case Host::Crumb:
      return "https://query1.finance.yahoo.com";
    case Host::Cookie:
      return "https://fc.yahoo.com";
    case Host::News:
      return "https://finance.yahoo.com";
  }
  return "";
}

// Yahoo answers requests without a browser-like agent with 429s.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// A base address, once set, replaces all four hosts, so data, cookie, crumb and news requests then
// go to one server. Paths are appended directly, so the base must not end in "/".
std::string baseFor(const Settings& s, Host h) { return s.baseUrl.empty() ? std::string(realHost(h)) : s.baseUrl; }

std::string proxyFor(const std::string& url) {
  // The proxy is looked up for each exchange, so a change to config() takes effect with the next
  // request.
  return config().network.proxy.forScheme(url.starts_with("https://") ? "https" : "http");
}

// One exchange under the transport's retry rule (a 429, a 5xx or a refused
// connection is tried at most three times; a time-out is final).
http::Response exchange(const Settings& s, http::Request req) {
  // The limits of the Settings are copied onto each request here, so callers fill in only method,
  // address, headers and body. The address must already be set, since the proxy is chosen from its
  // scheme.
  req.timeout = s.timeout;
  req.connectTimeout = s.connectTimeout;
  req.idleTimeout = s.idleTimeout;
  req.minRate = s.minRate;
  req.minRateWindow = s.minRateWindow;
  req.maxBodyBytes = s.maxBodyBytes;
  req.proxy = proxyFor(req.url);
  req.headers.insert(req.headers.begin(), {"User-Agent", kUserAgent});
  http::RetryPolicy retry;
  // Two pauses separate the three tries.
  retry.pauses = {s.firstPause, s.secondPause};
  retry.client = "Yahoo Finance";
  // Transport errors become YahooError, the one type that sessionFor and perform catch, so a
  // failed connection during the session fetch is remembered like a missing crumb.
  try {
    return http::performWithRetry(req, retry);
  } catch (const http::HttpError& e) {
    using Kind = http::HttpError::Kind;
    if (e.kind() == Kind::TooLarge)
      throw YahooError("Yahoo Finance response larger than " + std::to_string(s.maxBodyBytes) + " bytes");
    if (e.kind() == Kind::Refused) throw YahooError(std::string("Yahoo Finance request refused: ") + e.what());
    throw YahooError(std::string("Yahoo Finance request failed: ") + e.what());
  }
}

// The cookie and crumb of one base address.
struct Session {
  std::string cookie;  // "name=value; name2=value2"
  std::string crumb;
};

// A session that could not be had, remembered so the reads after it fail at
// once instead of asking a server that just answered without a crumb again.
struct NoSession {
  double at = 0;  // corvane::clock::monotonic() of the failure
  std::string why;
};

// Guards both maps below. The key is the base address, so Tickers with the same base share one
// session, and an empty key stands for the real hosts.
std::mutex sessionMu;
std::map<std::string, Session> sessions;      // by Settings::baseUrl
std::map<std::string, NoSession> noSessions;  // by Settings::baseUrl

// Builds a Cookie header from the Set-Cookie lines by keeping the part before the first ";" and
// splitting at the first "=", so a value may hold further "=" signs: "A=b=c; Path=/" gives name
// "A" and value "b=c". Attributes such as expiry and domain are not applied.
std::string cookieFrom(const http::Response& res) {
  std::vector<std::pair<std::string, std::string>> jar;
  for (const auto& line : res.headerValues("Set-Cookie")) {
    std::string pair = line.substr(0, line.find(';'));
    auto eq = pair.find('=');
    // Lines without a name are dropped, and so are those with a control character, because the
    // pair is written into a request header later.
    if (eq == std::string::npos || eq == 0 || http::hasControlCharacter(pair)) continue;
    std::string name = pair.substr(0, eq);
    auto same = std::find_if(jar.begin(), jar.end(), [&](const auto& c) { return c.first == name; });
    // A repeated name keeps its first position but takes the latest value: a=1, b=2, a=3 gives
    // "a=3; b=2".
    if (same != jar.end())
      same->second = pair.substr(eq + 1);
    else
      jar.emplace_back(name, pair.substr(eq + 1));
  }
  std::string out;
  for (const auto& [k, v] : jar) {
    if (!out.empty()) out += "; ";
    out += k + "=" + v;
  }
  return out;
}

// Tells a crumb from an error page sent in its place. Blanks, control and non-ASCII bytes, "<" and
// "{" are refused, which rules out HTML and JSON text, as is anything over 200 characters.
bool plausibleCrumb(const std::string& c) {
  if (c.empty() || c.size() > 200) return false;
  for (unsigned char ch : c)
    if (ch <= 0x20 || ch >= 0x7f || ch == '<' || ch == '{') return false;
  return true;
}

// The cookie must be fetched first because the crumb request carries it, and the two are kept and
// sent together from then on. A transport failure in either exchange throws.
Session fetchSession(const Settings& s) {
  Session out;
  http::Request first;
  first.url = baseFor(s, Host::Cookie) + "/";
  out.cookie = cookieFrom(exchange(s, first));  // whatever the status: only the cookie matters
  http::Request crumb;
  crumb.url = baseFor(s, Host::Crumb) + "/v1/test/getcrumb";
  // Without a cookie the crumb is still asked for; the answer below decides whether there is a
  // session.
  if (!out.cookie.empty()) crumb.headers.push_back({"Cookie", out.cookie});
  http::Response res = exchange(s, crumb);
  // Trailing whitespace is trimmed before the check, since plausibleCrumb refuses a crumb that
  // ends in a newline.
  std::string text = res.body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (res.status != 200 || !plausibleCrumb(text))
    throw YahooError("Yahoo Finance gave no crumb (HTTP " + std::to_string(res.status) + ")");
  out.crumb = std::move(text);
  return out;
}

// The session for the base address, fetched when there is none, or renewed
// when it still holds the crumb a request was refused with (another thread
// may have renewed it meanwhile).
Session sessionFor(const Settings& s, const std::string* refusedCrumb) {
  // The lock is held through the network exchanges below, so threads that need the same session
  // wait and then find it in the map instead of fetching their own. Threads with another base
  // address wait as well.
  std::lock_guard lk(sessionMu);
  auto it = sessions.find(s.baseUrl);
  // A stored crumb that differs from the refused one has already been renewed by another thread
  // and is returned as it is. Only a match is erased and fetched again.
  if (it == sessions.end() || (refusedCrumb && it->second.crumb == *refusedCrumb)) {
    if (it != sessions.end()) sessions.erase(it);
    if (auto no = noSessions.find(s.baseUrl); no != noSessions.end()) {
      const double age = corvane::clock::monotonic() - no->second.at;
      // The age is in seconds and the period in milliseconds, hence the factor: a failure 2.5 s
      // old compares as 2500. Within the period the stored reason is thrown again without a
      // request; after it the entry is erased and a new attempt made.
      if (age >= 0 && age * 1000.0 < static_cast<double>(s.noSessionPeriod.count())) throw YahooError(no->second.why);
      noSessions.erase(no);
    }
    try {
      Session fresh = fetchSession(s);
      it = sessions.emplace(s.baseUrl, std::move(fresh)).first;
    } catch (const YahooError& e) {
      // The time is taken after the failed attempt, so the quiet period starts at its end and not
      // at its beginning.
      noSessions[s.baseUrl] = NoSession{corvane::clock::monotonic(), e.what()};
      throw;
    }
  }
  // Returned as a copy, because another thread may erase the map entry once the lock is released.
  return it->second;
}

// Both the status and the text must match. Any other 401 goes back to the caller as an ordinary
// answer, since a new crumb would not be known to help.
bool saysInvalidSession(const http::Response& res) {
  return res.status == 401 &&
         (res.body.find("Invalid Crumb") != std::string::npos || res.body.find("Invalid Cookie") != std::string::npos);
}

struct Call {
  Host host = Host::Query;
  std::string method = "GET";
  std::string path;   // percent-encoded where it carries the symbol
  std::string query;  // without "?" and without the crumb
  std::optional<std::string> body;
  bool session = false;  // cookie and crumb go with it
};

// `noSession`, when given, is the reader's own memory of a session that
// could not be had: once set, its session requests fail at once for as long
// as the reader lives (one command's reads), also past the shared memory's
// period.
http::Response perform(const Settings& s, const Call& c, std::string* noSession = nullptr) {
  // Runs at most two rounds. If the first answer says the session is invalid, its crumb goes to
  // sessionFor for renewal and the request is rebuilt from the Call; the second answer is returned
  // whatever it says. Calls without a session take one round.
  std::string refused;
  for (int round = 0;; ++round) {
    http::Request req;
    req.method = c.method;
    std::string query = c.query;
    Session sess;
    if (c.session) {
      // This test comes before sessionFor, so a reader that has failed once does not reach the
      // shared maps or the network again for session requests.
      if (noSession && !noSession->empty()) throw YahooError(*noSession);
      try {
        sess = sessionFor(s, round ? &refused : nullptr);
      } catch (const YahooError& e) {
        // A failed renewal in the second round is remembered here too, not just a failure to get
        // the first session.
        if (noSession) *noSession = e.what();
        throw;
      }
      // The crumb is encoded because it may hold characters with a meaning in a query, such as "/"
      // or "&". "&" is put in front only when the Call has a query of its own.
      query += (query.empty() ? "" : "&") + std::string("crumb=") + http::percentEncode(sess.crumb);
      if (!sess.cookie.empty()) req.headers.push_back({"Cookie", sess.cookie});
    }
    req.url = baseFor(s, c.host) + c.path + (query.empty() ? "" : "?" + query);
    if (c.body) {
      req.body = c.body;
      req.headers.push_back({"Content-Type", "application/json"});
    }
    http::Response res = exchange(s, std::move(req));
    if (c.session && round == 0 && saysInvalidSession(res)) {
      refused = sess.crumb;
      continue;
    }
    return res;
  }
}

// A refusal's page (a busy 429 or 503 in HTML) says less than its status.
Value parseBody(const http::Response& res, const std::string& path) {
  // Parsing comes before the status check because an error answer may carry a JSON description,
  // which raiseFor prefers to the bare status.
  try {
    return Value::parse(res.body);
  } catch (const std::exception&) {
    if (res.status < 200 || res.status >= 300)
      throw YahooError("HTTP " + std::to_string(res.status) + " from " + path);
    throw YahooError("Yahoo Finance response is not JSON (HTTP " + std::to_string(res.status) + ")");
  }
}

// Looks under each known root for an "error" object. A null or missing "error" is passed over, so
// nullptr means that none was reported. The pointer leads into `doc` and lives no longer than it
// does.
const Value* errorOf(const Value& doc) {
  if (!doc.is_object()) return nullptr;
  for (const char* root : {"chart", "quoteSummary", "finance", "timeseries"}) {
    auto r = doc.find(root);
    if (r == doc.end() || !r->is_object()) continue;
    auto e = r->find("error");
    if (e != r->end() && e->is_object()) return &*e;
  }
  return nullptr;
}

// Throws for an error body or a status other than 2xx.
void raiseFor(const Value& doc, const http::Response& res, const std::string& path) {
  // The description is looked at before the status, so an error text inside a 200 answer still
  // throws, and for a 4xx or 5xx the service's own words replace the status line.
  if (const Value* e = errorOf(doc)) {
    auto d = e->find("description");
    if (d != e->end() && d->is_string() && !d->get_ref<const std::string&>().empty())
      throw YahooError(d->get<std::string>());
  }
  if (res.status < 200 || res.status >= 300)
    throw YahooError("HTTP " + std::to_string(res.status) + " from " + path);
}

Value fetchJson(const Settings& s, const Call& c, std::string* noSession = nullptr) {
  http::Response res = perform(s, c, noSession);
  Value doc = parseBody(res, c.path);
  raiseFor(doc, res, c.path);
  return doc;
}

// {"raw": x} reads as x, {} as null, everywhere inside a value.
Value unwrap(const Value& v) {
  // The test for an empty object comes first, so {} gives null instead of an empty object. A "raw"
  // member wins over its siblings: {"raw": 1.5, "fmt": "1.50"} gives 1.5. Other objects and arrays
  // are rebuilt member by member.
  if (v.is_object()) {
    if (v.empty()) return nullptr;
    if (auto raw = v.find("raw"); raw != v.end()) return *raw;
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = unwrap(it.value());
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& m : v) out.push_back(unwrap(m));
    return out;
  }
  return v;
}

// Gives a shared null for a missing key or a value that is not an object, so lookups can be nested
// without checks between them. The result is a reference into `v`: when `v` is a temporary, the
// caller must copy it within the same statement.
const Value& member(const Value& v, const char* key) {
  static const Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// Accepts a bare number as well as {"raw": x}. Text, null and {} give nullopt, so a numeric string
// is not converted.
std::optional<double> number(const Value& v) {
  Value u = unwrap(v);
  if (!u.is_number()) return std::nullopt;
  return corvane::asDouble(u);
}

// A missing, non-text or unknown zone name falls back to UTC, so a reader still gets labels; they
// then show UTC clock times and days.
const corvane::tz::Zone* zoneNamed(const Value& name) {
  if (name.is_string()) {
    try {
      return corvane::tz::locate_zone(name.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return corvane::tz::locate_zone("UTC");
}

// The instant as a date-time value on the zone's wall clock; `midnight`
// moves it to the start of its local day.
Value zonedLabel(double epochSeconds, const corvane::tz::Zone* zone, bool midnight) {
  auto wall = mtime::toZone(mtime::fromEpochSeconds(epochSeconds), zone);
  // The floor is taken on the local clock and then converted back, so the label is midnight at the
  // exchange and not in UTC. 1738247400 is 14:30 UTC on 30 January 2025, 09:30 in New York, and
  // becomes 00:00 New York time on the 30th.
  if (midnight) wall = mtime::toZone(mtime::fromZone(date::floor<date::days>(wall.local), zone), zone);
  return corvane::makeDateTime(mtime::isoWithOffset(wall));
}

// The UTC calendar date of an instant as a naive midnight date-time.
Value naiveUtcMidnight(double epochSeconds) {
  // Here the floor is taken on the instant itself, so the day is the UTC one: 1738247400 gives
  // 2025-01-30T00:00:00, without an offset.
  auto day = date::floor<date::days>(mtime::fromEpochSeconds(epochSeconds));
  return corvane::makeDateTime(mtime::isoDate(date::year_month_day(day)) + "T00:00:00");
}

// Decides whether history labels a bar with its local day or its exact time. Intervals outside the
// set, such as "1h", keep the time.
bool dailyOrLonger(const std::string& interval) {
  static const std::set<std::string> kDaily = {"1d", "5d", "1wk", "1mo", "3mo"};
  return kDaily.count(interval) > 0;
}

// Runs in the Ticker constructor, so the methods can put symbol_ into a path without checking
// again. Percent-encoding would not help with dots, as "." is left unencoded.
void refuseBadSymbol(const std::string& symbol) {
  if (symbol.empty()) throw YahooError("Yahoo Finance: empty symbol");
  if (http::hasControlCharacter(symbol)) throw YahooError("Yahoo Finance: symbol holds a control character");
  // "." and ".." are path steps, not names: they would ask another address.
  if (symbol.find_first_not_of('.') == std::string::npos)
    throw YahooError("Yahoo Finance: bad symbol '" + symbol + "'");
}

std::string chartPath(const std::string& symbol) { return "/v8/finance/chart/" + http::percentEncode(symbol); }

// The chart's first result, or null for an unlisted symbol.
Value chartResult(const Settings& s, const std::string& symbol, const std::string& query) {
  Call c;
  c.path = chartPath(symbol);
  c.query = query;
  // The Call keeps session = false, so chart requests carry neither cookie nor crumb and still
  // work when no session can be had.
  http::Response res = perform(s, c);
  Value doc = parseBody(res, c.path);
  // Tested before raiseFor, which would throw for the same body. The null returned here turns into
  // an empty table in history and actions, because member finds nothing in it.
  if (const Value* e = errorOf(doc); e && member(*e, "code") == "Not Found") return nullptr;
  raiseFor(doc, res, c.path);
  const Value& results = member(member(doc, "chart"), "result");
  if (!results.is_array() || results.empty() || !results[0].is_object()) return nullptr;
  return results[0];
}

// "2025-01-30T21:30:00Z" (fractions and the zone letter after the seconds
// ignored) as an instant; nullopt for anything else.
std::optional<date::sys_seconds> utcInstant(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char tail = 0;
  // Six fields must match and the seventh, the character after the seconds, is optional, so
  // "2025-01-30T21:30:00" is accepted too. A bare date such as "2025-01-30" matches three and is
  // refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) < 6) return std::nullopt;
  date::year_month_day day{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
  // A second of 60 is let through and rolls over in the sum below: 23:59:60 becomes 00:00:00 of
  // the next day.
  if (!day.ok() || h > 23 || mi > 59 || sec > 60 || h < 0 || mi < 0 || sec < 0) return std::nullopt;
  return date::sys_days(day) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
}

std::string epochNow() { return std::to_string(static_cast<long long>(corvane::clock::epochSeconds())); }

// The rows of a list of records, labelled 0, 1, ... ; `fields` maps Yahoo's
// field to the column name, in column order.
Table recordsTable(const Value& list, const std::vector<std::pair<const char*, const char*>>& fields,
                   const std::vector<const char*>& dateFields = {}) {
  // A list that is not an array gives an empty table, which is what callers get when the module is
  // absent, since member then hands them null.
  Table t;
  if (!list.is_array()) return t;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    Value rec = Value::object();
    for (const auto& [from, to] : fields) {
      Value v = unwrap(member(item, from));
      // `dateFields` holds Yahoo's names, not the column names. The comparison is by text, because
      // equal literals need not share an address.
      bool isDate = std::find_if(dateFields.begin(), dateFields.end(),
                                 [&](const char* d) { return std::string_view(d) == from; }) != dateFields.end();
      if (isDate && v.is_number()) v = naiveUtcMidnight(corvane::asDouble(v));
      // A field missing from the item is stored as null, so each record has the same columns.
      rec[to] = v;
    }
    // The label is the row count before the append, so skipped items leave no gap: a record, a
    // number and a record are labelled 0 and 1.
    t.appendRecord(static_cast<std::int64_t>(t.rows()), rec);
  }
  return t;
}

// Sets the row order of the trend tables; periods not listed here are left out of them.
const char* const kTrendPeriods[] = {"0q", "+1q", "0y", "+1y"};

// Line items of the statements; every label the commands look up is here.
const std::vector<std::string_view>& kIncomeTypes() {
  // The names carry no "annual" or "quarterly", which timeseries puts in front. Their order here
  // is the row order of the table, and an item for which nothing comes back gets no row. The
  // vector is built on the first call and shared afterwards.
  static const std::vector<std::string_view> v = {
      "TotalRevenue", "OperatingRevenue", "CostOfRevenue", "GrossProfit", "OperatingExpense",
      "SellingGeneralAndAdministration", "ResearchAndDevelopment", "OperatingIncome", "InterestExpense",
      "InterestIncome", "NetInterestIncome", "OtherIncomeExpense", "PretaxIncome", "TaxProvision",
      "NetIncomeContinuousOperations", "NetIncome", "NetIncomeCommonStockholders", "NetIncomeFromContinuingAndDiscontinuedOperation",
      "DilutedNIAvailtoComStockholders", "BasicEPS", "DilutedEPS", "BasicAverageShares", "DilutedAverageShares",
      "TotalExpenses", "EBIT", "EBITDA", "NormalizedEBITDA", "NormalizedIncome", "ReconciledDepreciation",
      "TaxRateForCalcs"};
  return v;
}
const std::vector<std::string_view>& kBalanceTypes() {
  static const std::vector<std::string_view> v = {
      "TotalAssets", "CurrentAssets", "CashAndCashEquivalents", "CashCashEquivalentsAndShortTermInvestments",
      "AccountsReceivable", "Inventory", "NetPPE", "Goodwill", "TotalNonCurrentAssets",
      "TotalLiabilitiesNetMinorityInterest", "CurrentLiabilities", "AccountsPayable", "CurrentDebt",
      "LongTermDebt", "TotalDebt", "NetDebt", "TotalNonCurrentLiabilitiesNetMinorityInterest",
      "StockholdersEquity", "CommonStockEquity", "TotalEquityGrossMinorityInterest", "MinorityInterest",
      "RetainedEarnings", "TotalCapitalization", "InvestedCapital", "TangibleBookValue", "WorkingCapital",
      "ShareIssued", "OrdinarySharesNumber", "TreasurySharesNumber"};
  return v;
}
const std::vector<std::string_view>& kCashflowTypes() {
  static const std::vector<std::string_view> v = {
      "OperatingCashFlow", "InvestingCashFlow", "FinancingCashFlow", "FreeCashFlow", "CapitalExpenditure",
      "DepreciationAndAmortization", "StockBasedCompensation", "ChangeInWorkingCapital", "NetIncomeFromContinuingOperations",
      "RepurchaseOfCapitalStock", "CashDividendsPaid", "IssuanceOfDebt", "RepaymentOfDebt", "BeginningCashPosition",
      "EndCashPosition", "ChangesInCash"};
  return v;
}
const std::vector<std::string_view>& kValuationTypes() {
  static const std::vector<std::string_view> v = {
      "MarketCap", "EnterpriseValue", "PeRatio", "ForwardPeRatio", "PegRatio", "PsRatio", "PbRatio",
      "EnterprisesValueRevenueRatio", "EnterprisesValueEBITDARatio"};
  return v;
}

// Statements from this date on: as far back as Yahoo keeps them.
constexpr const char* kStatementsFrom = "493590046";

}  // namespace

ProxySetting& ProxySetting::operator=(const Value& schemes) {
  // Works on a copy and checks every entry before taking the lock, so a refused value throws with
  // the old setting still in place. Null becomes an empty object, which removes all proxies.
  Value copy = schemes.is_null() ? Value::object() : schemes;
  if (!copy.is_object()) throw YahooError("Yahoo Finance proxy setting must map schemes to addresses");
  for (auto it = copy.begin(); it != copy.end(); ++it) {
    if (!it.value().is_string()) throw YahooError("Yahoo Finance proxy address for " + it.key() + " is not text");
    if (http::hasControlCharacter(it.value().get_ref<const std::string&>()))
      throw YahooError("Yahoo Finance proxy address for " + it.key() + " holds a control character");
  }
  std::lock_guard lk(mu_);
  schemes_ = std::move(copy);
  return *this;
}

Value ProxySetting::get() const {
  std::lock_guard lk(mu_);
  return schemes_;
}

std::string ProxySetting::forScheme(std::string_view scheme) const {
  std::lock_guard lk(mu_);
  auto it = schemes_.find(std::string(scheme));
  // No entry for the scheme gives an empty address. The conversion to text relies on operator=
  // having refused values that are not strings.
  return it == schemes_.end() ? std::string() : it->get<std::string>();
}

Config& config() {
  // A function-local static is built on first use and its initialisation is thread-safe, so the
  // process shares one Config.
  static Config c;
  return c;
}

void useEnvironmentProxy() {
  const char* v = std::getenv("HTTPS_PROXY");
  // An unset or empty variable leaves the present proxy setting as it is instead of clearing it.
  if (!v || !*v) return;
  Value map = Value::object();
  // The one address serves both schemes, because proxyFor looks the proxy up by the scheme of the
  // request's address. The assignment to the setting below checks it and may throw YahooError.
  map["https"] = v;
  map["http"] = v;
  config().network.proxy = map;
}

Settings Settings::fromEnvironment() {
  Settings s;
  if (const char* v = std::getenv("STRAVIK_YAHOO_URL"); v && *v) s.baseUrl = v;
  while (!s.baseUrl.empty() && s.baseUrl.back() == '/') s.baseUrl.pop_back();
  return s;
}

Ticker::Ticker(std::string symbol) : Ticker(std::move(symbol), Settings::fromEnvironment()) {}

Ticker::Ticker(std::string symbol, Settings settings) : symbol_(std::move(symbol)), settings_(std::move(settings)) {
  // Checks the member, not the parameter, which has been moved from by now. The slashes are
  // stripped again below because Settings may come straight from a caller; the base address is
  // also the session key, so both spellings must end up the same.
  refuseBadSymbol(symbol_);
  while (!settings_.baseUrl.empty() && settings_.baseUrl.back() == '/') settings_.baseUrl.pop_back();
}

Table Ticker::history(const std::string& period, const std::string& interval) const {
  std::string query = "interval=" + http::percentEncode(interval) + "&includePrePost=false";
  // Yahoo's ranges have no "2d" or "1wk": those are asked as a from/to pair.
  if (period == "2d" || period == "1wk") {
    long long to = static_cast<long long>(corvane::clock::epochSeconds());
    // For "2d" the start is 172800 seconds before now and for "1wk" 604800. These are calendar
    // days, so weekends and holidays count towards them.
    long long from = to - (period == "2d" ? 2 : 7) * 86400LL;
    query += "&period1=" + std::to_string(from) + "&period2=" + std::to_string(to);
  } else {
    query += "&range=" + http::percentEncode(period);
  }
  Value result = chartResult(settings_, symbol_, query);
  const Value& stamps = member(result, "timestamp");
  // Also the way out for an unlisted symbol, whose null result has no "timestamp".
  if (!stamps.is_array() || stamps.empty()) return Table{};
  const auto* zone = zoneNamed(member(member(result, "meta"), "exchangeTimezoneName"));
  const Value& quotes = member(member(result, "indicators"), "quote");
  // The conditional yields a temporary copy, which the reference keeps alive until the function
  // ends; cellOf captures it by reference.
  const Value& q = quotes.is_array() && !quotes.empty() ? quotes[0] : Value();
  auto cellOf = [&](const char* field, size_t i) -> std::optional<double> {
    const Value& list = member(q, field);
    // A quote list may be missing or shorter than the timestamps; the cell then counts as absent
    // instead of being read past the end.
    if (!list.is_array() || i >= list.size()) return std::nullopt;
    return number(list[i]);
  };
  bool daily = dailyOrLonger(interval);
  std::vector<Value> labels;
  std::vector<double> open, high, low, close;
  std::vector<Value> volume;
  const double NaN = std::nan("");
  for (size_t i = 0; i < stamps.size(); ++i) {
    // Skipping by index keeps timestamps and quote lists aligned, as `i` still advances. Labels
    // and the five value vectors are then pushed together, so their lengths stay equal.
    if (!stamps[i].is_number()) continue;
    auto o = cellOf("open", i), h = cellOf("high", i), l = cellOf("low", i), c = cellOf("close", i),
         v = cellOf("volume", i);
    if (!o && !h && !l && !c && !v) continue;  // the bar still forming
    labels.push_back(zonedLabel(corvane::asDouble(stamps[i]), zone, daily));
    open.push_back(o.value_or(NaN));
    high.push_back(h.value_or(NaN));
    low.push_back(l.value_or(NaN));
    close.push_back(c.value_or(NaN));
    // The finite test must come first, since converting NaN or infinity to an integer is
    // undefined. An absent volume becomes null because an integer has no NaN.
    if (v && std::isfinite(*v))
      volume.push_back(static_cast<std::int64_t>(*v));
    else
      volume.push_back(nullptr);
  }
  if (labels.empty()) return Table{};
  Column vol = Column::fromValues(volume);
  // Forces an integer column whatever type fromValues chose, for instance when every volume is
  // null. Null cells are left unset in the new column.
  if (vol.type() != corvane::ColumnType::Int) {
    Column ints(corvane::ColumnType::Int, volume.size());
    for (size_t i = 0; i < volume.size(); ++i)
      if (!volume[i].is_null()) ints.set(i, volume[i]);
    vol = ints;
  }
  Table t = Table::fromColumns({{"Open", Column::doubles(open)},
                                {"High", Column::doubles(high)},
                                {"Low", Column::doubles(low)},
                                {"Close", Column::doubles(close)},
                                {"Volume", vol}});
  t.setLabels(std::move(labels));
  return t;
}

Table Ticker::actions() const {
  Value result = chartResult(settings_, symbol_, "interval=1d&range=max&events=" + http::percentEncode("div|split"));
  const Value& events = member(result, "events");
  const auto* zone = zoneNamed(member(member(result, "meta"), "exchangeTimezoneName"));
  // Keyed by the event's epoch second, which sorts the rows oldest first and joins a dividend and
  // a split of the same instant in one row. The pair starts as 0 and 0, so the side without an
  // event reads 0.
  std::map<long long, std::pair<double, double>> byDate;  // date -> (dividend, split)
  auto when = [](const Value& key, const Value& ev) -> std::optional<long long> {
    // The "date" field is preferred; failing that, the event's key is read as epoch seconds. A key
    // that is no number, or out of range, gives nullopt and the event is left out.
    if (auto d = number(member(ev, "date"))) return static_cast<long long>(*d);
    try {
      return std::stoll(key.get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const Value& divs = member(events, "dividends");
  if (divs.is_object())
    for (auto it = divs.begin(); it != divs.end(); ++it) {
      auto t = when(Value(it.key()), it.value());
      auto amount = number(member(it.value(), "amount"));
      if (t && amount) byDate[*t].first = *amount;
    }
  const Value& splits = member(events, "splits");
  if (splits.is_object())
    for (auto it = splits.begin(); it != splits.end(); ++it) {
      auto t = when(Value(it.key()), it.value());
      auto num = number(member(it.value(), "numerator"));
      auto den = number(member(it.value(), "denominator"));
      // The ratio is new shares per old one: 4 for 1 gives 4.0 and 1 for 10 gives 0.1. A zero
      // denominator is passed over before the division.
      if (t && num && den && *den != 0) byDate[*t].second = *num / *den;
    }
  if (byDate.empty()) return Table{};
  std::vector<Value> labels;
  std::vector<double> dividends, ratios;
  for (const auto& [t, ev] : byDate) {
    labels.push_back(zonedLabel(static_cast<double>(t), zone, true));
    dividends.push_back(ev.first);
    ratios.push_back(ev.second);
  }
  Table out = Table::fromColumns({{"Dividends", Column::doubles(dividends)}, {"Stock Splits", Column::doubles(ratios)}});
  out.setLabels(std::move(labels));
  return out;
}

Value Ticker::quoteSummary(const std::string& modules) const {
  Call c;
  c.path = "/v10/finance/quoteSummary/" + http::percentEncode(symbol_);
  c.query = "modules=" + http::percentEncode(modules) + "&formatted=false";
  c.session = true;
  // Hands over the Ticker's own noSession_, so once a session could not be had, later session
  // reads of this Ticker fail without a request.
  Value doc = fetchJson(settings_, c, &noSession_);
  const Value& results = member(member(doc, "quoteSummary"), "result");
  // An empty object stands for "no data", so callers see null modules and end with empty tables or
  // objects instead of an error.
  if (!results.is_array() || results.empty() || !results[0].is_object()) return Value::object();
  return results[0];
}

Value Ticker::info() const {
  // The order matters: where two modules share a key, the earlier one supplies the value. These
  // names must match the list requested below, or a module is fetched and not read.
  static const char* const kModules[] = {"assetProfile", "summaryDetail", "defaultKeyStatistics", "financialData",
                                         "price"};
  Value summary = quoteSummary("assetProfile,summaryDetail,defaultKeyStatistics,financialData,price");
  Value out = Value::object();
  for (const char* m : kModules) {
    const Value& mod = member(summary, m);
    if (!mod.is_object()) continue;
    for (auto it = mod.begin(); it != mod.end(); ++it) {
      if (it.key() == "maxAge" || out.contains(it.key())) continue;  // maxAge is each module's cache hint
      out[it.key()] = unwrap(it.value());
    }
  }
  return out;
}

Value Ticker::analyst_price_targets() const {
  // Copied into a Value because the summary is a temporary that ends with this statement; a
  // reference from member would dangle. The other readers that nest quoteSummary do the same.
  Value fin = member(quoteSummary("financialData"), "financialData");
  Value out = Value::object();
  for (auto [key, field] : {std::pair{"current", "currentPrice"}, std::pair{"high", "targetHighPrice"},
                            std::pair{"low", "targetLowPrice"}, std::pair{"mean", "targetMeanPrice"},
                            std::pair{"median", "targetMedianPrice"}}) {
    // A field that is absent leaves its key out, while a field present as {} gives the key with
    // null.
    if (fin.is_object() && fin.contains(field)) out[key] = unwrap(fin[field]);
  }
  return out;
}

Value Ticker::calendar() const {
  Value earnings = member(member(quoteSummary("calendarEvents"), "calendarEvents"), "earnings");
  Value out = Value::object();
  if (!earnings.is_object()) return out;
  if (earnings.contains("earningsDate")) {
    Value dates = Value::array();
    Value given = unwrap(earnings["earningsDate"]);
    if (given.is_array())
      for (const auto& d : given)
        if (d.is_number()) {
          // The date is the Eastern one, which can differ from UTC: 1738285200 is 01:00 UTC on 31
          // January 2025 but 20:00 Eastern on the 30th, so the 30th is listed.
          auto wall = mtime::toEastern(mtime::fromEpochSeconds(corvane::asDouble(d)));
          dates.push_back(corvane::makeDate(mtime::isoDate(wall.date())));
        }
    out["Earnings Date"] = dates;
  }
  for (auto [label, field] : {std::pair{"Earnings High", "earningsHigh"}, std::pair{"Earnings Low", "earningsLow"},
                              std::pair{"Earnings Average", "earningsAverage"},
                              std::pair{"Revenue High", "revenueHigh"}, std::pair{"Revenue Low", "revenueLow"},
                              std::pair{"Revenue Average", "revenueAverage"}}) {
    if (earnings.contains(field)) out[label] = unwrap(earnings[field]);
  }
  return out;
}

Table Ticker::trendTable(const char* field) const {
  Value trend = member(member(quoteSummary("earningsTrend"), "earningsTrend"), "trend");
  Table t;
  if (!trend.is_array()) return t;
  // The outer loop runs over the wanted periods, so rows follow kTrendPeriods whatever order the
  // answer has. The first item of a period is used; if its block is not an object, that period
  // gets no row.
  for (const char* period : kTrendPeriods)
    for (const auto& item : trend) {
      if (member(item, "period") != period) continue;
      Value fields = unwrap(member(item, field));
      if (!fields.is_object()) break;
      fields.erase("maxAge");
      // Each block names its currency after itself ("epsTrendCurrency");
      // the tables carry it as one "currency" column.
      Value renamed = Value::object();
      for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string& key = it.key();
        // "Currency" has 8 letters, and the key must be longer, so a key that is just "Currency"
        // keeps its name. "epsTrendCurrency" has 16, and its last 8 match.
        bool currency = key.size() > 8 && key.compare(key.size() - 8, 8, "Currency") == 0;
        renamed[currency ? std::string("currency") : key] = it.value();
      }
      t.appendRecord(Value(period), renamed);
      break;
    }
  return t;
}

Table Ticker::earnings_estimate() const { return trendTable("earningsEstimate"); }
Table Ticker::revenue_estimate() const { return trendTable("revenueEstimate"); }
Table Ticker::eps_trend() const { return trendTable("epsTrend"); }
Table Ticker::eps_revisions() const { return trendTable("epsRevisions"); }

Table Ticker::growth_estimates() const {
  Value summary = quoteSummary("earningsTrend,indexTrend");
  // An engaged optional holding null means that the period is listed without a growth figure;
  // nullopt means that it is not listed at all. The difference decides below whether a row is
  // made.
  auto growthIn = [](const Value& list, std::string_view period) -> std::optional<Value> {
    if (!list.is_array()) return std::nullopt;
    for (const auto& item : list)
      if (member(item, "period") == period) return unwrap(member(item, "growth"));
    return std::nullopt;
  };
  const Value& stock = member(member(summary, "earningsTrend"), "trend");
  const Value& index = member(member(summary, "indexTrend"), "estimates");
  Table t;
  // Pairs the row label with the period to look up; they differ just for "LTG", which reads "+5y".
  for (auto [label, period] : {std::pair{"0q", "0q"}, std::pair{"+1q", "+1q"}, std::pair{"0y", "0y"},
                               std::pair{"+1y", "+1y"}, std::pair{"LTG", "+5y"}}) {
    auto s = growthIn(stock, period);
    auto i = growthIn(index, period);
    // One side is enough for a row, and the other cell is then null.
    if (!s && !i) continue;
    t.appendRow(Value(label), {{"stockTrend", s.value_or(nullptr)}, {"indexTrend", i.value_or(nullptr)}});
  }
  return t;
}

Table Ticker::recommendations() const {
  Value trend = member(member(quoteSummary("recommendationTrend"), "recommendationTrend"), "trend");
  return recordsTable(trend, {{"period", "period"},
                              {"strongBuy", "strongBuy"},
                              {"buy", "buy"},
                              {"hold", "hold"},
                              {"sell", "sell"},
                              {"strongSell", "strongSell"}});
}

Table Ticker::earnings_history() const {
  Value history = member(member(quoteSummary("earningsHistory"), "earningsHistory"), "history");
  Table t;
  if (!history.is_array()) return t;
  for (const auto& item : history) {
    if (!item.is_object()) continue;
    auto quarter = number(member(item, "quarter"));
    // The quarter is the row label, so an item without a numeric one is skipped. It is left out of
    // the columns below for the same reason.
    if (!quarter) continue;
    Value rec = Value::object();
    for (auto it = item.begin(); it != item.end(); ++it) {
      if (it.key() == "maxAge" || it.key() == "quarter" || it.key() == "period") continue;
      rec[it.key()] = unwrap(it.value());
    }
    t.appendRecord(naiveUtcMidnight(*quarter), rec);
  }
  return t;
}

Table Ticker::major_holders() const {
  Value breakdown = member(quoteSummary("majorHoldersBreakdown"), "majorHoldersBreakdown");
  Table t;
  if (!breakdown.is_object()) return t;
  // Turns the module on its side: each field becomes a row labelled with its Yahoo name, with its
  // figure in the single "Value" column.
  for (auto it = breakdown.begin(); it != breakdown.end(); ++it) {
    if (it.key() == "maxAge") continue;
    t.appendRow(Value(it.key()), {{"Value", unwrap(it.value())}});
  }
  return t;
}

Table Ticker::institutional_holders() const {
  Value list = member(member(quoteSummary("institutionOwnership"), "institutionOwnership"), "ownershipList");
  // Columns come out in the order of this list. The last argument names the field, in Yahoo's
  // spelling, that is turned from epoch seconds into a date.
  return recordsTable(list,
                      {{"reportDate", "Date Reported"},
                       {"organization", "Holder"},
                       {"pctHeld", "pctHeld"},
                       {"position", "Shares"},
                       {"value", "Value"},
                       {"pctChange", "pctChange"}},
                      {"reportDate"});
}

Table Ticker::insider_transactions() const {
  Value list = member(member(quoteSummary("insiderTransactions"), "insiderTransactions"), "transactions");
  return recordsTable(list,
                      {{"shares", "Shares"},
                       {"value", "Value"},
                       {"filerUrl", "URL"},
                       {"transactionText", "Text"},
                       {"filerName", "Insider"},
                       {"filerRelation", "Position"},
                       {"moneyText", "Transaction"},
                       {"startDate", "Start Date"},
                       {"ownership", "Ownership"}},
                      {"startDate"});
}

// Asks for all items in one request, gathers the points by type and date, then lays them out with
// one row per line item and one column per date. For "annual" and "TotalRevenue" the type asked
// for is "annualTotalRevenue".
Table Ticker::timeseries(const std::string& prefix, const std::vector<std::string_view>& types) const {
  std::string typeList;
  for (auto t : types) {
    if (!typeList.empty()) typeList += ',';
    typeList += prefix;
    typeList += t;
  }
  Call c;
  c.path = "/ws/fundamentals-timeseries/v1/finance/timeseries/" + http::percentEncode(symbol_);
  c.query = "symbol=" + http::percentEncode(symbol_) + "&type=" + http::percentEncode(typeList) +
            "&period1=" + kStatementsFrom + "&period2=" + epochNow();
  c.session = true;
  Value doc = fetchJson(settings_, c, &noSession_);
  const Value& results = member(member(doc, "timeseries"), "result");

  std::set<std::string> asked;
  for (auto type : types) asked.insert(prefix + std::string(type));
  // type -> (asOfDate -> value), for the types asked for only.
  std::map<std::string, std::map<std::string, double>> byType;
  std::set<std::string> dates;
  if (results.is_array())
    for (const auto& r : results) {
      const Value& typeNames = member(member(r, "meta"), "type");
      if (!typeNames.is_array() || typeNames.empty() || !typeNames[0].is_string()) continue;
      std::string type = typeNames[0].get<std::string>();
      // Types that were not asked for are ignored, so their dates cannot add empty columns.
      if (!asked.count(type)) continue;
      // The points sit under a member named after the type itself, which is why the type has to be
      // read from "meta" first.
      const Value& points = member(r, type.c_str());
      if (!points.is_array()) continue;
      for (const auto& p : points) {
        const Value& asOf = member(p, "asOfDate");
        if (!asOf.is_string() || asOf.get_ref<const std::string&>().size() < 10) continue;
        // Keeps YYYY-MM-DD and drops any time after it; the length test above ensures ten
        // characters. Two points of one type on the same day leave the later one.
        std::string day = asOf.get<std::string>().substr(0, 10);
        auto v = number(member(member(p, "reportedValue"), "raw"));
        // A point without a figure is stored as NaN, and its date still becomes a column.
        byType[type][day] = v.value_or(std::nan(""));
        dates.insert(day);
      }
    }
  Table t;
  std::vector<Value> labels;
  std::vector<std::string> order;
  // Walks the requested list rather than byType, whose order is alphabetical, and keeps the items
  // that had points.
  for (auto type : types) {
    std::string full = prefix + std::string(type);
    if (byType.count(full)) order.push_back(full);
  }
  if (order.empty()) return t;
  std::vector<std::pair<corvane::ColumnName, Column>> columns;
  // `dates` joins the days of all types. ISO dates sort as text in calendar order, so walking
  // backwards puts the latest first. An item without a point that day gets NaN, which keeps each
  // column as long as `order`.
  for (auto d = dates.rbegin(); d != dates.rend(); ++d) {  // newest first
    std::vector<double> cells;
    for (const auto& type : order) {
      const auto& points = byType[type];
      auto it = points.find(*d);
      cells.push_back(it == points.end() ? std::nan("") : it->second);
    }
    columns.emplace_back(*d + " 00:00:00", Column::doubles(std::move(cells)));
  }
  t = Table::fromColumns(std::move(columns));
  // Labels follow `order`, as the cells of each column do; the two must stay in step or figures
  // land under the wrong item.
  for (const auto& type : order) labels.push_back(lineItemLabel(type));
  t.setLabels(std::move(labels));
  return t;
}

Table Ticker::income_stmt() const { return timeseries("annual", kIncomeTypes()); }
Table Ticker::quarterly_income_stmt() const { return timeseries("quarterly", kIncomeTypes()); }
Table Ticker::balance_sheet() const { return timeseries("annual", kBalanceTypes()); }
Table Ticker::quarterly_balance_sheet() const { return timeseries("quarterly", kBalanceTypes()); }
Table Ticker::cashflow() const { return timeseries("annual", kCashflowTypes()); }
Table Ticker::quarterly_cashflow() const { return timeseries("quarterly", kCashflowTypes()); }
Table Ticker::valuation() const { return timeseries("quarterly", kValuationTypes()); }

Table Ticker::earnings_dates() const {
  // Built as a Value and dumped rather than joined from text, so a symbol with a quote or
  // backslash is escaped properly.
  Value query = {{"size", 12},
                 {"query",
                  {{"operator", "and"},
                   {"operands",
                    Value::array({Value{{"operator", "eq"}, {"operands", Value::array({"ticker", symbol_})}},
                                  Value{{"operator", "eq"}, {"operands", Value::array({"eventtype", "2"})}}})}}},
                 {"sortField", "startdatetime"},
                 {"sortType", "DESC"},
                 {"entityIdType", "earnings"},
                 {"includeFields", Value::array({"startdatetime", "timeZoneShortName", "epsestimate", "epsactual",
                                                 "epssurprisepct", "eventtype"})}};
  Call c;
  c.method = "POST";
  c.path = "/v1/finance/visualization";
  c.query = "lang=en-US&region=US";
  c.body = query.dump();
  c.session = true;
  Value doc = fetchJson(settings_, c, &noSession_);
  const Value& results = member(member(doc, "finance"), "result");
  Table t;
  if (!results.is_array() || results.empty()) return t;
  const Value& docs = member(results[0], "documents");
  if (!docs.is_array() || docs.empty()) return t;
  const Value& columns = member(docs[0], "columns");
  const Value& rows = member(docs[0], "rows");
  if (!columns.is_array() || !rows.is_array()) return t;
  // Rows are plain arrays, so cells are found through the position of their column id. The answer
  // may therefore order its columns in any way.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < columns.size(); ++i)
    if (const Value& id = member(columns[i], "id"); id.is_string()) at[id.get<std::string>()] = i;
  // Without this column no row could be labelled, so the result is an empty table.
  if (!at.count("startdatetime")) return t;
  auto cell = [&](const Value& row, const char* id) -> Value {
    auto it = at.find(id);
    // An unknown column or a row too short for it gives null, so a missing estimate leaves the
    // cell empty and the row stays.
    if (it == at.end() || !row.is_array() || it->second >= row.size()) return nullptr;
    return unwrap(row[it->second]);
  };
  for (const auto& row : rows) {
    Value when = cell(row, "startdatetime");
    if (!when.is_string()) continue;
    auto instant = utcInstant(when.get<std::string>());
    // Rows whose start time is not text or cannot be read are skipped. The others are labelled
    // with Eastern time: 21:30 UTC on 30 January 2025 becomes 16:30.
    if (!instant) continue;
    auto wall = mtime::toEastern(*instant);
    t.appendRow(corvane::makeDateTime(mtime::isoWithOffset(wall)), {{"EPS Estimate", cell(row, "epsestimate")},
                                                                   {"Reported EPS", cell(row, "epsactual")},
                                                                   {"Surprise(%)", cell(row, "epssurprisepct")}});
  }
  return t;
}

Value Ticker::news() const {
  Value body = {{"serviceConfig", {{"snippetCount", 50}, {"s", Value::array({symbol_})}}}};
  Call c;
  c.host = Host::News;
  c.method = "POST";
  c.path = "/xhr/ncp";
  c.query = "queryRef=latestNews&serviceKey=ncp_fin";
  c.body = body.dump();
  // The news host is asked with the same cookie and crumb as the other session reads, so this too
  // fails when no session can be had.
  c.session = true;
  Value doc = fetchJson(settings_, c, &noSession_);
  const Value& stream = member(member(member(doc, "data"), "tickerStream"), "stream");
  // An answer without a stream gives an empty list, so callers can loop over the result without a
  // check.
  return stream.is_array() ? stream : Value::array();
}

std::string lineItemLabel(std::string_view type) {
  // A prefix is removed only when a capital follows, so a word that merely begins with these
  // letters stays whole. "annualTotalRevenue" becomes "TotalRevenue" here and "Total Revenue"
  // below.
  for (std::string_view prefix : {"annual", "quarterly", "trailing"})
    if (type.starts_with(prefix) && type.size() > prefix.size() &&
        std::isupper(static_cast<unsigned char>(type[prefix.size()]))) {
      type.remove_prefix(prefix.size());
      break;
    }
  std::string out;
  auto up = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto low = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    // A space goes before a capital that follows a small letter, or that ends a run of capitals
    // and starts a new word. "NetPPE" gives "Net PPE", and "DilutedNIAvailtoComStockholders" gives
    // "Diluted NI Availto Com Stockholders": the "A" follows "I" but precedes "v". The cast to
    // unsigned char in both helpers is needed because a negative char is undefined for isupper and
    // islower.
    if (i > 0 && up(c) && (low(type[i - 1]) || (up(type[i - 1]) && i + 1 < type.size() && low(type[i + 1]))))
      out += ' ';
    out += c;
  }
  return out;
}

}  // namespace stravik::yahoo
