#include "stravik/edgar.h"

#include "corvane/core/http.h"

#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace stravik::edgar {

using corvane::Column;
using corvane::Table;
using corvane::Value;
namespace http = corvane::http;

// ---------------------------------------------------------------- limiter

struct RequestLimiter::Impl {
  std::size_t perSecond;
  std::mutex mu;
  std::deque<std::chrono::steady_clock::time_point> starts;  // the last `perSecond` starts
};

RequestLimiter::RequestLimiter(std::size_t perSecond) : impl_(std::make_unique<Impl>()) {
  impl_->perSecond = std::max<std::size_t>(perSecond, 1);
}
RequestLimiter::~RequestLimiter() = default;

void RequestLimiter::acquire() {
  std::unique_lock lock(impl_->mu);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!impl_->starts.empty() && now - impl_->starts.front() >= std::chrono::seconds(1))
      impl_->starts.pop_front();
    if (impl_->starts.size() < impl_->perSecond) {
      impl_->starts.push_back(now);
      return;
    }
    // Sleeping with the lock held keeps the callers in arrival order; the
    // wait is bounded by one second.
    std::this_thread::sleep_until(impl_->starts.front() + std::chrono::seconds(1));
  }
}

RequestLimiter& requestLimiter() {
  static RequestLimiter limiter(10);
  return limiter;
}

// ---------------------------------------------------------------- session

struct Fetched {
  long status = 0;
  std::string body;
};

struct Session {
  Settings settings;
  std::string configuredIdentity;
  std::map<std::string, Fetched> memo;  // by URL
};

namespace {

enum class Host { Data, Www };

std::string baseFor(const Settings& s, Host h) {
  if (!s.baseUrl.empty()) return s.baseUrl;
  return h == Host::Data ? "https://data.sec.gov" : "https://www.sec.gov";
}

std::string inflate(const std::string& in, std::size_t cap, const std::string& path) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) throw EdgarError("SEC EDGAR response from " + path + " could not be inflated");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw EdgarError("SEC EDGAR response from " + path + " is not valid gzip");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > cap) {
      inflateEnd(&zs);
      throw EdgarError("SEC EDGAR response larger than " + std::to_string(cap) + " bytes (" + path + ")");
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated stream
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw EdgarError("SEC EDGAR response from " + path + " is not valid gzip");
  return out;
}

Fetched exchange(const Settings& s, const std::string& url, const std::string& path) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", s.identity}, {"Accept-Encoding", "gzip, deflate"}};
  req.timeout = s.timeout;
  req.connectTimeout = s.connectTimeout;
  req.maxBodyBytes = s.maxBodyBytes;
  req.proxy = "";
  http::RetryPolicy retry;
  retry.pauses = {s.firstPause, s.secondPause};
  retry.beforeTry = [] { requestLimiter().acquire(); };
  retry.client = "SEC EDGAR";
  http::Response res;
  try {
    res = http::performWithRetry(req, retry);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::TooLarge)
      throw EdgarError("SEC EDGAR response larger than " + std::to_string(s.maxBodyBytes) + " bytes (" + path + ")");
    throw EdgarError(std::string("SEC EDGAR request failed: ") + e.what());
  }
  Fetched f{res.status, std::move(res.body)};
  if (auto enc = res.header("Content-Encoding")) {
    std::string e = *enc;
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    if (e.find("gzip") != std::string::npos || e.find("deflate") != std::string::npos)
      f.body = inflate(f.body, s.maxBodyBytes, path);
  }
  return f;
}

// The document at `path`, from the memo or the network; any status.
const Fetched& fetch(Session& s, Host h, const std::string& path) {
  std::string url = baseFor(s.settings, h) + path;
  if (auto it = s.memo.find(url); it != s.memo.end()) return it->second;
  Fetched f = exchange(s.settings, url, path);
  return s.memo.emplace(url, std::move(f)).first->second;
}

[[noreturn]] void statusError(long status, const std::string& path) {
  if (status == 403)
    throw EdgarError("HTTP 403 from " + path +
                     ": SEC EDGAR refused the request; set STRAVIK_SEC_IDENTITY to your name and e-mail address");
  throw EdgarError("HTTP " + std::to_string(status) + " from " + path);
}

const std::string& fetchOk(Session& s, Host h, const std::string& path) {
  const Fetched& f = fetch(s, h, path);
  if (f.status != 200) statusError(f.status, path);
  return f.body;
}

Value parseJson(const std::string& body, const std::string& path) {
  Value v = Value::parse(body, nullptr, false);
  if (v.is_discarded()) throw EdgarError("SEC EDGAR document " + path + " is not JSON");
  return v;
}

void parseXml(pugi::xml_document& doc, const std::string& body, const std::string& path) {
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size());
  if (!r) throw EdgarError("SEC EDGAR document " + path + " is not XML: " + r.description());
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string paddedCik(std::int64_t cik) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "CIK%010lld", static_cast<long long>(cik));
  return buf;
}

// A file name from an SEC document, used in a URL only when it is plain.
bool plainFileName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return name.find("..") == std::string::npos;
}

// Digits and literal characters: "d" stands for one decimal digit.
bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

bool accessionShaped(const std::string& acc) { return shaped(acc, "dddddddddd-dd-dddddd"); }

std::string withoutDashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

std::string localName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

pugi::xml_node childNamed(pugi::xml_node parent, std::string_view local) {
  for (pugi::xml_node c : parent.children())
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  return {};
}

pugi::xml_node descendantNamed(pugi::xml_node root, std::string_view local) {
  for (pugi::xml_node c : root.children()) {
    if (c.type() != pugi::node_element) continue;
    if (localName(c.name()) == local) return c;
    if (auto d = descendantNamed(c, local)) return d;
  }
  return {};
}

std::string textAt(pugi::xml_node n, std::initializer_list<std::string_view> path) {
  for (auto p : path) {
    n = childNamed(n, p);
    if (!n) return "";
  }
  return trim(n.child_value());
}

double number(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::nan("");
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0') return std::nan("");
  return v;
}

std::string textOf(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return v.dump();
}

// ---------------------------------------------------------------- dates

std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool parseDate(const std::string& s, int& y, int& m, int& d) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  y = std::stoi(s.substr(0, 4));
  m = std::stoi(s.substr(5, 2));
  d = std::stoi(s.substr(8, 2));
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

std::optional<std::int64_t> dayNumber(const std::string& s) {
  int y, m, d;
  if (!parseDate(s, y, m, d)) return std::nullopt;
  return daysFromCivil(y, m, d);
}

std::optional<std::int64_t> durationDays(const std::string& start, const std::string& end) {
  auto a = dayNumber(start), b = dayNumber(end);
  if (!a || !b) return std::nullopt;
  return *b - *a;
}

}  // namespace

FiscalQuarter fiscalQuarter(const std::string& end, const std::string& fiscalYearEnd) {
  int y, m, d;
  if (!parseDate(end, y, m, d)) return {};
  int fm = 12, fd = 31;
  if (fiscalYearEnd.size() == 4 && std::all_of(fiscalYearEnd.begin(), fiscalYearEnd.end(), ::isdigit)) {
    fm = std::stoi(fiscalYearEnd.substr(0, 2));
    fd = std::stoi(fiscalYearEnd.substr(2, 2));
    if (fm < 1 || fm > 12 || fd < 1 || fd > 31) fm = 12, fd = 31;
  }
  const std::int64_t day = daysFromCivil(y, m, d);
  // A 52/53-week year may end a few days after its nominal date.
  for (int fy = y - 1; fy <= y + 1; ++fy) {
    const std::int64_t fyEnd = daysFromCivil(fy, fm, std::min(fd, fm == 2 ? 28 : 30 + ((fm + (fm > 7)) % 2)));
    if (day <= fyEnd + 7) {
      const double delta = static_cast<double>(fyEnd - day);
      // Near a quarter's end (52/53-week quarters drift by days) the nearest
      // end names it; inside a quarter, the quarter it lies in.
      const long nearest = std::lround(delta / 91.31);
      FiscalQuarter out;
      out.year = fy;
      out.atQuarterEnd = std::abs(delta - static_cast<double>(nearest) * 91.31) <= 10;
      const long back = out.atQuarterEnd ? nearest : static_cast<long>(std::floor(delta / 91.31));
      out.quarter = std::clamp(4 - static_cast<int>(back), 1, 4);
      return out;
    }
  }
  return {};
}

// ---------------------------------------------------------------- settings

namespace {
void refuseControl(const std::string& identity) {
  if (http::hasControlCharacter(identity))
    throw EdgarError("SEC identity must not contain control characters");
}
}  // namespace

Settings Settings::fromEnvironment() {
  Settings s;
  if (const char* v = std::getenv("STRAVIK_SEC_URL"); v && *v) s.baseUrl = v;
  while (!s.baseUrl.empty() && s.baseUrl.back() == '/') s.baseUrl.pop_back();
  if (const char* v = std::getenv("STRAVIK_SEC_IDENTITY"); v && *v) {
    refuseControl(v);
    s.identity = v;
  }
  return s;
}

Client::Client() : Client(Settings::fromEnvironment()) {}

Client::Client(Settings settings) : session_(std::make_shared<Session>()) {
  while (!settings.baseUrl.empty() && settings.baseUrl.back() == '/') settings.baseUrl.pop_back();
  if (settings.identity.empty()) settings.identity = kPlaceholderIdentity;
  refuseControl(settings.identity);
  session_->configuredIdentity = settings.identity;
  session_->settings = std::move(settings);
}

void Client::set_identity(const std::string& identity) {
  refuseControl(identity);
  session_->settings.identity = identity.empty() ? session_->configuredIdentity : identity;
}

const std::string& Client::identity() const { return session_->settings.identity; }

// ---------------------------------------------------------------- company

namespace {

std::string archiveFolder(const Filing& f) {
  return "/Archives/edgar/data/" + std::to_string(f.cik) + "/" + withoutDashes(f.accession_number) + "/";
}

// "xslF345X05/form4.xml" is the rendered view; the filed document is the
// plain file beside it.
std::string filedDocument(const std::string& primary) {
  auto slash = primary.find('/');
  if (slash != std::string::npos && primary.compare(0, 3, "xsl") == 0) return primary.substr(slash + 1);
  return primary;
}

void appendColumnar(const Value& cols, std::int64_t cik, const std::string& fye, const std::shared_ptr<Session>& s,
                    std::vector<Filing>& out) {
  if (!cols.is_object()) return;
  auto arr = [&](const char* key) -> const Value* {
    auto it = cols.find(key);
    return it != cols.end() && it->is_array() ? &*it : nullptr;
  };
  const Value* acc = arr("accessionNumber");
  if (!acc) return;
  const Value *date = arr("filingDate"), *report = arr("reportDate"), *form = arr("form"), *size = arr("size"),
              *xbrl = arr("isXBRL"), *ixbrl = arr("isInlineXBRL"), *primary = arr("primaryDocument");
  auto at = [](const Value* a, std::size_t i) -> Value { return a && i < a->size() ? (*a)[i] : Value(); };
  auto truthy = [](const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
  };
  for (std::size_t i = 0; i < acc->size(); ++i) {
    Filing f;
    f.accession_number = textOf(at(acc, i));
    f.filing_date = textOf(at(date, i));
    f.period_of_report = textOf(at(report, i));
    f.form = textOf(at(form, i));
    Value sz = at(size, i);
    f.size = sz.is_number() ? sz.get<std::int64_t>() : 0;
    f.is_xbrl = truthy(at(xbrl, i));
    f.is_inline_xbrl = truthy(at(ixbrl, i));
    f.primary_document = textOf(at(primary, i));
    f.cik = cik;
    f.fiscal_year_end = fye;
    f.session = s;
    std::string doc = filedDocument(f.primary_document);
    if (accessionShaped(f.accession_number) && plainFileName(doc))
      f.url = baseFor(s->settings, Host::Www) + archiveFolder(f) + doc;
    out.push_back(std::move(f));
  }
}

}  // namespace

Company::Company(const Client& client, const std::string& ticker) {
  Session& s = *client.session();
  const std::string path = "/files/company_tickers.json";
  Value list = parseJson(fetchOk(s, Host::Www, path), path);
  const std::string wanted = upper(ticker);
  std::optional<std::int64_t> found;
  if (list.is_object() && !wanted.empty()) {
    for (const auto& [k, entry] : list.items()) {
      if (!entry.is_object()) continue;
      auto t = entry.find("ticker");
      auto c = entry.find("cik_str");
      if (t == entry.end() || c == entry.end() || !t->is_string()) continue;
      if (upper(t->get<std::string>()) != wanted) continue;
      if (c->is_number_integer()) found = c->get<std::int64_t>();
      else if (c->is_string()) found = std::strtoll(c->get<std::string>().c_str(), nullptr, 10);
      break;
    }
  }
  if (!found) throw EdgarError("Unknown ticker: " + ticker);
  load(client.session(), *found);
}

Company::Company(const Client& client, std::int64_t cik) { load(client.session(), cik); }

void Company::load(const std::shared_ptr<Session>& session, std::int64_t number) {
  if (number < 0 || number > 9999999999LL) throw EdgarError("Unknown CIK: " + std::to_string(number));
  session_ = session;
  const std::string path = "/submissions/" + paddedCik(number) + ".json";
  const Fetched& f = fetch(*session, Host::Data, path);
  if (f.status == 404) throw EdgarError("Unknown CIK: " + std::to_string(number));
  if (f.status != 200) statusError(f.status, path);
  Value doc = parseJson(f.body, path);
  if (!doc.is_object()) throw EdgarError("SEC EDGAR document " + path + " is not a submissions record");
  cik = number;
  if (auto it = doc.find("name"); it != doc.end() && it->is_string()) name = it->get<std::string>();
  if (auto it = doc.find("tickers"); it != doc.end() && it->is_array())
    for (const auto& t : *it)
      if (t.is_string()) tickers.push_back(t.get<std::string>());
  if (auto it = doc.find("fiscalYearEnd"); it != doc.end() && it->is_string()) fiscalYearEnd = it->get<std::string>();
  if (auto fl = doc.find("filings"); fl != doc.end() && fl->is_object()) {
    if (auto r = fl->find("recent"); r != fl->end()) appendColumnar(*r, cik, fiscalYearEnd, session, recent_);
  }
}

Filings Company::get_filings(const FilingQuery& q) const {
  if (!q.accession_number.empty() && !accessionShaped(q.accession_number)) return Filings{};
  std::vector<Filing> all = recent_;
  if (q.trigger_full_load) {
    const std::string path = "/submissions/" + paddedCik(cik) + ".json";
    Value doc = parseJson(fetchOk(*session_, Host::Data, path), path);
    if (auto fl = doc.find("filings"); fl != doc.end() && fl->is_object())
      if (auto files = fl->find("files"); files != fl->end() && files->is_array())
        for (const auto& page : *files) {
          std::string n = page.is_object() ? textOf(page.value("name", Value())) : "";
          if (!shaped(n, "CIKdddddddddd-submissions-ddd.json")) continue;
          const std::string pp = "/submissions/" + n;
          appendColumnar(parseJson(fetchOk(*session_, Host::Data, pp), pp), cik, fiscalYearEnd, session_, all);
        }
  }
  std::vector<Filing> out;
  for (auto& f : all) {
    if (!q.form.empty() && f.form != q.form && !(q.amendments && f.form == q.form + "/A")) continue;
    if (!q.accession_number.empty() && f.accession_number != q.accession_number) continue;
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Filing& a, const Filing& b) { return a.filing_date > b.filing_date; });
  return Filings(std::move(out));
}

Table Filings::to_dataframe() const {
  std::vector<std::string> form, date, report, acc, primary;
  std::vector<bool> xbrl, ixbrl;
  std::vector<std::int64_t> size;
  for (const auto& f : items_) {
    form.push_back(f.form);
    date.push_back(f.filing_date);
    report.push_back(f.period_of_report);
    acc.push_back(f.accession_number);
    xbrl.push_back(f.is_xbrl);
    ixbrl.push_back(f.is_inline_xbrl);
    size.push_back(f.size);
    primary.push_back(f.primary_document);
  }
  return Table::fromColumns({{"form", Column::texts(form)},
                             {"filing_date", Column::texts(date)},
                             {"reportDate", Column::texts(report)},
                             {"accession_number", Column::texts(acc)},
                             {"isXBRL", Column::bools(xbrl)},
                             {"isInlineXBRL", Column::bools(ixbrl)},
                             {"size", Column::ints(size)},
                             {"primaryDocument", Column::texts(primary)}});
}

// ---------------------------------------------------------------- filing

std::string Filing::documentUrl(const std::string& name) const {
  if (!session || !accessionShaped(accession_number) || !plainFileName(name)) return "";
  return baseFor(session->settings, Host::Www) + archiveFolder(*this) + name;
}

namespace {

std::string requireSession(const Filing& f) {
  if (!f.session || !accessionShaped(f.accession_number))
    throw EdgarError("Filing " + f.accession_number + " has no SEC EDGAR folder");
  return archiveFolder(f);
}

std::string unescapeHtml(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : kEntities) {
    std::string out;
    std::string_view f(from);
    std::size_t pos = 0;
    for (;;) {
      auto hit = s.find(f, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos).append(to);
      pos = hit + f.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  return s;
}

// The value of an SGML header tag inside one <DOCUMENT> block: the text
// after "<TAG>" up to the end of its line or the next tag.
std::string sgmlValue(std::string_view block, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  auto at = block.find(open);
  if (at == std::string_view::npos) return "";
  auto start = at + open.size();
  auto stop = block.find_first_of("\r\n<", start);
  return trim(block.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
}

std::vector<std::string> indexNames(Session& s, const std::string& folder) {
  const std::string path = folder + "index.json";
  Value doc = parseJson(fetchOk(s, Host::Www, path), path);
  std::vector<std::string> names;
  const Value* items = nullptr;
  if (doc.is_object())
    if (auto d = doc.find("directory"); d != doc.end() && d->is_object())
      if (auto it = d->find("item"); it != d->end() && it->is_array()) items = &*it;
  if (!items) throw EdgarError("SEC EDGAR document " + path + " lists no files");
  for (const auto& item : *items)
    if (item.is_object()) {
      std::string n = textOf(item.value("name", Value()));
      if (plainFileName(n)) names.push_back(n);
    }
  return names;
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::vector<Exhibit> Filing::exhibits() const {
  const std::string folder = requireSession(*this);
  const std::string path = folder + accession_number + "-index-headers.html";
  std::string text = unescapeHtml(fetchOk(*session, Host::Www, path));
  std::vector<Exhibit> out;
  std::size_t pos = 0;
  for (;;) {
    auto start = text.find("<DOCUMENT>", pos);
    if (start == std::string::npos) break;
    auto stop = text.find("</DOCUMENT>", start);
    std::string_view block(text.data() + start, (stop == std::string::npos ? text.size() : stop) - start);
    pos = stop == std::string::npos ? text.size() : stop + 1;
    std::string type = sgmlValue(block, "TYPE");
    if (type.rfind("EX-", 0) != 0) continue;
    Exhibit e;
    e.number = type.substr(3);
    e.description = sgmlValue(block, "DESCRIPTION");
    if (e.description.empty()) e.description = type;
    e.document = sgmlValue(block, "FILENAME");
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<XBRL> Filing::xbrl() const {
  if (!is_xbrl) return std::nullopt;
  const std::string folder = requireSession(*this);
  std::string inst, pre, lab;
  for (const auto& n : indexNames(*session, folder)) {
    if (inst.empty() && endsWith(n, "_htm.xml")) inst = n;
    else if (pre.empty() && endsWith(n, "_pre.xml")) pre = n;
    else if (lab.empty() && endsWith(n, "_lab.xml")) lab = n;
  }
  if (inst.empty() || pre.empty() || lab.empty()) return std::nullopt;
  const std::string pi = folder + inst, pp = folder + pre, pl = folder + lab;
  return parseXbrl(fetchOk(*session, Host::Www, pi), fetchOk(*session, Host::Www, pp),
                   fetchOk(*session, Host::Www, pl), fiscal_year_end, pi + "|" + pp + "|" + pl);
}

std::optional<Form4> Filing::obj() const {
  if (form != "4" && form != "4/A") return std::nullopt;
  const std::string folder = requireSession(*this);
  std::string doc = filedDocument(primary_document);
  if (!plainFileName(doc)) throw EdgarError("Form 4 " + accession_number + " names no plain document");
  const std::string path = folder + doc;
  return Form4::parse(fetchOk(*session, Host::Www, path), path);
}

// ---------------------------------------------------------------- XBRL

struct XbrlContext {
  std::string start, end;  // start "" for an instant
  std::vector<std::pair<std::string, std::string>> dims;  // axis, member (QNames)
};

struct XbrlNode {
  std::string conceptName;  // "us-gaap_Revenues"
  std::string preferredLabel;
  std::vector<std::size_t> children;  // node indexes, in arc order
};

struct XbrlRole {
  std::string uri;
  std::vector<XbrlNode> nodes;
  std::vector<std::size_t> roots;
};

struct XbrlDocs {
  std::map<std::string, XbrlContext> contexts;
  // concept -> (context id, value), in document order
  std::map<std::string, std::vector<std::pair<std::string, double>>> facts;
  std::map<std::string, std::map<std::string, std::string>> labels;  // concept -> role -> text
  std::vector<XbrlRole> roles;
  std::string fiscalYearEnd;
};

namespace {

std::string conceptOfHref(const char* href) {
  std::string_view h(href);
  auto hash = h.find('#');
  return std::string(hash == std::string_view::npos ? h : h.substr(hash + 1));
}

// "us-gaap:Revenues" <-> "us-gaap_Revenues"
std::string underscored(std::string qname) {
  auto c = qname.find(':');
  if (c != std::string::npos) qname[c] = '_';
  return qname;
}
std::string qnamed(std::string conceptName) {
  auto c = conceptName.find('_');
  if (c != std::string::npos) conceptName[c] = ':';
  return conceptName;
}
std::string localOf(const std::string& conceptName) {
  auto c = conceptName.find_first_of("_:");
  return c == std::string::npos ? conceptName : conceptName.substr(c + 1);
}

void readInstance(XbrlDocs& d, const std::string& text, const std::string& path) {
  pugi::xml_document doc;
  parseXml(doc, text, path);
  pugi::xml_node root = doc.document_element();
  std::string fyeDei;
  for (pugi::xml_node n : root.children()) {
    if (n.type() != pugi::node_element) continue;
    std::string local = localName(n.name());
    if (local == "context") {
      XbrlContext c;
      pugi::xml_node period = childNamed(n, "period");
      c.start = textAt(period, {"startDate"});
      c.end = textAt(period, {"endDate"});
      if (c.end.empty()) c.end = textAt(period, {"instant"});
      if (pugi::xml_node seg = childNamed(childNamed(n, "entity"), "segment"))
        for (pugi::xml_node m : seg.children())
          if (m.type() == pugi::node_element && localName(m.name()) == "explicitMember")
            c.dims.emplace_back(m.attribute("dimension").value(), trim(m.child_value()));
      if (pugi::xml_node scen = childNamed(n, "scenario"))
        for (pugi::xml_node m : scen.children())
          if (m.type() == pugi::node_element && localName(m.name()) == "explicitMember")
            c.dims.emplace_back(m.attribute("dimension").value(), trim(m.child_value()));
      d.contexts[n.attribute("id").value()] = std::move(c);
      continue;
    }
    pugi::xml_attribute ctx = n.attribute("contextRef");
    if (!ctx) continue;
    if (local == "CurrentFiscalYearEndDate") fyeDei = trim(n.child_value());
    if (std::string_view(n.attribute("xsi:nil").value()) == "true") continue;
    double v = number(n.child_value());
    if (std::isnan(v)) continue;
    d.facts[underscored(n.name())].emplace_back(ctx.value(), v);
  }
  // "--09-28"
  if (d.fiscalYearEnd.empty() && fyeDei.size() == 7 && fyeDei.rfind("--", 0) == 0)
    d.fiscalYearEnd = fyeDei.substr(2, 2) + fyeDei.substr(5, 2);
}

void readPresentation(XbrlDocs& d, const std::string& text, const std::string& path) {
  pugi::xml_document doc;
  parseXml(doc, text, path);
  for (pugi::xml_node link : doc.document_element().children()) {
    if (link.type() != pugi::node_element || localName(link.name()) != "presentationLink") continue;
    XbrlRole role;
    role.uri = link.attribute("xlink:role").value();
    std::map<std::string, std::size_t> byLabel;
    for (pugi::xml_node loc : link.children()) {
      if (loc.type() != pugi::node_element || localName(loc.name()) != "loc") continue;
      XbrlNode node;
      node.conceptName = conceptOfHref(loc.attribute("xlink:href").value());
      byLabel[loc.attribute("xlink:label").value()] = role.nodes.size();
      role.nodes.push_back(std::move(node));
    }
    struct Arc {
      double order;
      std::size_t from, to;
      std::string preferred;
    };
    std::vector<Arc> arcs;
    std::vector<bool> isChild(role.nodes.size(), false);
    for (pugi::xml_node arc : link.children()) {
      if (arc.type() != pugi::node_element || localName(arc.name()) != "presentationArc") continue;
      auto f = byLabel.find(arc.attribute("xlink:from").value());
      auto t = byLabel.find(arc.attribute("xlink:to").value());
      if (f == byLabel.end() || t == byLabel.end() || f->second == t->second) continue;
      double order = number(arc.attribute("order").value());
      arcs.push_back({std::isnan(order) ? 0 : order, f->second, t->second, arc.attribute("preferredLabel").value()});
      isChild[t->second] = true;
    }
    std::stable_sort(arcs.begin(), arcs.end(), [](const Arc& a, const Arc& b) { return a.order < b.order; });
    for (const auto& a : arcs) {
      role.nodes[a.from].children.push_back(a.to);
      role.nodes[a.to].preferredLabel = a.preferred;
    }
    for (std::size_t i = 0; i < role.nodes.size(); ++i)
      if (!isChild[i]) role.roots.push_back(i);
    d.roles.push_back(std::move(role));
  }
}

void readLabels(XbrlDocs& d, const std::string& text, const std::string& path) {
  pugi::xml_document doc;
  parseXml(doc, text, path);
  for (pugi::xml_node link : doc.document_element().children()) {
    if (link.type() != pugi::node_element || localName(link.name()) != "labelLink") continue;
    std::map<std::string, std::string> locConcept;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> labelTexts;  // id -> (role, text)
    for (pugi::xml_node n : link.children()) {
      if (n.type() != pugi::node_element) continue;
      std::string local = localName(n.name());
      if (local == "loc") locConcept[n.attribute("xlink:label").value()] = conceptOfHref(n.attribute("xlink:href").value());
      else if (local == "label")
        labelTexts[n.attribute("xlink:label").value()].emplace_back(n.attribute("xlink:role").value(),
                                                                    trim(n.child_value()));
    }
    for (pugi::xml_node arc : link.children()) {
      if (arc.type() != pugi::node_element || localName(arc.name()) != "labelArc") continue;
      auto c = locConcept.find(arc.attribute("xlink:from").value());
      auto l = labelTexts.find(arc.attribute("xlink:to").value());
      if (c == locConcept.end() || l == labelTexts.end()) continue;
      for (const auto& [role, txt] : l->second) d.labels[c->second].emplace(role, txt);
    }
  }
}

constexpr const char* kStandardLabel = "http://www.xbrl.org/2003/role/label";

std::string labelFor(const XbrlDocs& d, const std::string& conceptName, const std::string& preferred) {
  auto it = d.labels.find(conceptName);
  if (it != d.labels.end()) {
    if (!preferred.empty())
      if (auto p = it->second.find(preferred); p != it->second.end()) return p->second;
    if (auto p = it->second.find(kStandardLabel); p != it->second.end()) return p->second;
    if (!it->second.empty()) return it->second.begin()->second;
  }
  return localOf(conceptName);
}

enum class Kind { Income, Balance, CashFlow };

bool roleMatches(const std::string& uri, Kind kind) {
  std::string name = lower(uri.substr(uri.find_last_of('/') + 1));
  for (const char* bad : {"parenthetical", "details", "detail", "tables", "policies", "narrative"})
    if (name.find(bad) != std::string::npos) return false;
  auto has = [&](const char* w) { return name.find(w) != std::string::npos; };
  switch (kind) {
    case Kind::Income:
      return (has("operations") || has("income") || has("earnings")) && !has("comprehensive") &&
             !has("balance") && !has("cashflow") && !has("equity");
    case Kind::Balance:
      return has("balancesheet") || has("financialposition") || has("financialcondition");
    case Kind::CashFlow:
      return has("cashflow");
  }
  return false;
}

bool endsWithAny(const std::string& s, std::initializer_list<std::string_view> tails) {
  for (auto t : tails)
    if (endsWith(s, t)) return true;
  return false;
}

struct PeriodCol {
  std::string label;
  std::string start, end;
  int group;  // 0 three-month, 1 year-to-date, 2 annual, 3 instant
};

std::vector<PeriodCol> periodColumns(const XbrlDocs& d, const std::set<std::string>& conceptSet, bool instants) {
  std::map<std::pair<std::string, std::string>, bool> seen;
  std::vector<PeriodCol> cols;
  std::set<std::string> labels;
  for (const auto& conceptName : conceptSet) {
    auto f = d.facts.find(conceptName);
    if (f == d.facts.end()) continue;
    for (const auto& [ctxId, v] : f->second) {
      auto c = d.contexts.find(ctxId);
      if (c == d.contexts.end() || !c->second.dims.empty()) continue;
      const XbrlContext& ctx = c->second;
      if (instants != ctx.start.empty()) continue;
      if (seen.count({ctx.start, ctx.end})) continue;
      seen[{ctx.start, ctx.end}] = true;
      FiscalQuarter fq = fiscalQuarter(ctx.end, d.fiscalYearEnd);
      if (fq.year == 0) continue;
      PeriodCol p{"", ctx.start, ctx.end, 0};
      const std::string fyq = "FY" + std::to_string(fq.year) + "-Q" + std::to_string(fq.quarter);
      const std::string q = "Q" + std::to_string(fq.quarter);
      if (instants) {
        if (!fq.atQuarterEnd) continue;
        p.group = 3;
        p.label = fq.quarter == 4 ? ctx.end + " (FY)" : fyq + " (" + q + ")";
      } else {
        auto days = durationDays(ctx.start, ctx.end);
        if (!days) continue;
        if (*days >= 80 && *days <= 100) {
          p.group = 0;
          p.label = fyq + " (" + q + ")";
        } else if (*days >= 350 && *days <= 380 && fq.quarter == 4) {
          p.group = 2;
          p.label = ctx.end + " (FY)";
        } else if (fq.quarter < 4 && fq.atQuarterEnd && std::abs(*days - 91.31 * fq.quarter) <= 15) {
          p.group = 1;
          p.label = fyq + " (" + q + " YTD)";
        } else {
          continue;
        }
      }
      if (!labels.insert(p.label).second) continue;
      cols.push_back(std::move(p));
    }
  }
  std::stable_sort(cols.begin(), cols.end(), [](const PeriodCol& a, const PeriodCol& b) {
    if (a.group != b.group) return a.group < b.group;
    return a.end > b.end;
  });
  return cols;
}

struct Row {
  std::string label, conceptName;
  int level = 0;
  bool abstract = false;
  std::string axis, member, memberLabel, dimLabel;
  std::string preferred, parent, parentAbstract;
};

Statement buildStatement(const XbrlDocs& d, const XbrlRole& role, bool instants) {
  std::vector<Row> rows;
  std::set<std::string> conceptSet;
  // Axes of the role with their members in presentation order.
  std::vector<std::pair<std::string, std::vector<std::string>>> axes;
  std::function<void(std::size_t, std::vector<std::string>&)> members = [&](std::size_t i, std::vector<std::string>& out) {
    for (std::size_t c : role.nodes[i].children) {
      out.push_back(qnamed(role.nodes[c].conceptName));
      members(c, out);
    }
  };
  std::function<void(std::size_t, int, const std::string&, const std::string&)> walk =
      [&](std::size_t i, int depth, const std::string& parent, const std::string& parentAbstract) {
        const XbrlNode& n = role.nodes[i];
        const std::string local = localOf(n.conceptName);
        if (endsWith(local, "Axis")) {
          std::vector<std::string> ms;
          members(i, ms);
          axes.emplace_back(qnamed(n.conceptName), std::move(ms));
          return;
        }
        if (endsWithAny(local, {"Table", "LineItems", "Domain", "Member"})) {
          for (std::size_t c : n.children) walk(c, depth, parent, parentAbstract);
          return;
        }
        Row r;
        r.conceptName = n.conceptName;
        r.label = labelFor(d, n.conceptName, n.preferredLabel);
        r.level = depth;
        r.abstract = endsWith(local, "Abstract");
        r.preferred = n.preferredLabel;
        r.parent = parent;
        r.parentAbstract = parentAbstract;
        rows.push_back(r);
        if (!r.abstract) conceptSet.insert(n.conceptName);
        for (std::size_t c : n.children)
          walk(c, depth + 1, r.abstract ? parent : n.conceptName, r.abstract ? n.conceptName : parentAbstract);
      };
  for (std::size_t root : role.roots) walk(root, 0, "", "");

  std::vector<PeriodCol> cols = periodColumns(d, conceptSet, instants);
  auto ctxMatches = [&](const XbrlContext& c, const PeriodCol& p) {
    return c.end == p.end && (instants ? c.start.empty() : c.start == p.start);
  };

  // Segment rows after each concept: one per member with a fact on one axis.
  std::vector<Row> out;
  for (const Row& r : rows) {
    out.push_back(r);
    if (r.abstract) continue;
    auto f = d.facts.find(r.conceptName);
    if (f == d.facts.end()) continue;
    for (const auto& [axis, order] : axes) {
      std::vector<std::string> found;
      for (const auto& [ctxId, v] : f->second) {
        auto c = d.contexts.find(ctxId);
        if (c == d.contexts.end() || c->second.dims.size() != 1 || c->second.dims[0].first != axis) continue;
        const std::string& m = c->second.dims[0].second;
        if (std::find(found.begin(), found.end(), m) == found.end()) found.push_back(m);
      }
      std::stable_sort(found.begin(), found.end(), [&](const std::string& a, const std::string& b) {
        auto ia = std::find(order.begin(), order.end(), a) - order.begin();
        auto ib = std::find(order.begin(), order.end(), b) - order.begin();
        return ia < ib;
      });
      for (const auto& m : found) {
        Row s = r;
        s.axis = axis;
        s.member = m;
        s.memberLabel = labelFor(d, underscored(m), "");
        s.label = s.memberLabel;
        s.dimLabel = labelFor(d, underscored(axis), "") + ": " + s.memberLabel;
        s.level = r.level + 1;
        out.push_back(std::move(s));
      }
    }
  }

  auto nullable = [](const std::string& s) { return s.empty() ? Value() : Value(s); };
  std::vector<Value> label, conceptName, standard, level, abstract, dimension, breakdown, axis, member, memberLabel,
      dimLabel, balance, weight, sign, parent, parentAbstract;
  std::vector<std::vector<double>> values(cols.size());
  for (const Row& r : out) {
    const bool dim = !r.axis.empty();
    label.emplace_back(r.label);
    conceptName.emplace_back(r.conceptName);
    standard.emplace_back(localOf(r.conceptName));
    level.emplace_back(r.level);
    abstract.emplace_back(r.abstract);
    dimension.emplace_back(dim);
    breakdown.emplace_back(dim);
    axis.push_back(nullable(r.axis));
    member.push_back(nullable(r.member));
    memberLabel.push_back(nullable(r.memberLabel));
    dimLabel.push_back(nullable(r.dimLabel));
    balance.emplace_back();
    weight.emplace_back();
    sign.push_back(lower(r.preferred).find("negated") != std::string::npos ? Value(-1) : Value());
    parent.push_back(nullable(r.parent));
    parentAbstract.push_back(nullable(r.parentAbstract));
    auto f = d.facts.find(r.conceptName);
    for (std::size_t k = 0; k < cols.size(); ++k) {
      double v = std::nan("");
      if (!r.abstract && f != d.facts.end())
        for (const auto& [ctxId, val] : f->second) {
          auto c = d.contexts.find(ctxId);
          if (c == d.contexts.end() || !ctxMatches(c->second, cols[k])) continue;
          const auto& dims = c->second.dims;
          bool ok = dim ? dims.size() == 1 && dims[0].first == r.axis && dims[0].second == r.member : dims.empty();
          if (!ok) continue;
          v = val;
          break;
        }
      values[k].push_back(v);
    }
  }
  std::vector<std::pair<corvane::ColumnName, Column>> columns = {
      {"label", Column::fromValues(label)},
      {"concept", Column::fromValues(conceptName)},
      {"standard_concept", Column::fromValues(standard)},
      {"level", Column::fromValues(level)},
      {"abstract", Column::fromValues(abstract)},
      {"dimension", Column::fromValues(dimension)},
      {"is_breakdown", Column::fromValues(breakdown)},
      {"dimension_axis", Column::fromValues(axis)},
      {"dimension_member", Column::fromValues(member)},
      {"dimension_member_label", Column::fromValues(memberLabel)},
      {"dimension_label", Column::fromValues(dimLabel)},
      {"balance", Column::fromValues(balance)},
      {"weight", Column::fromValues(weight)},
      {"preferred_sign", Column::fromValues(sign)},
      {"parent_concept", Column::fromValues(parent)},
      {"parent_abstract_concept", Column::fromValues(parentAbstract)},
  };
  for (std::size_t k = 0; k < cols.size(); ++k) columns.emplace_back(cols[k].label, Column::doubles(values[k]));
  return Statement(Table::fromColumns(std::move(columns)));
}

std::optional<Statement> statementOf(const std::shared_ptr<const XbrlDocs>& d, Kind kind, const std::string& view) {
  if (!d || view != "detailed") return std::nullopt;
  for (const auto& role : d->roles)
    if (roleMatches(role.uri, kind)) return buildStatement(*d, role, kind == Kind::Balance);
  return std::nullopt;
}

}  // namespace

XBRL parseXbrl(const std::string& instance, const std::string& presentation, const std::string& labels,
               const std::string& fiscalYearEnd, const std::string& names) {
  auto docs = std::make_shared<XbrlDocs>();
  docs->fiscalYearEnd = fiscalYearEnd;
  std::string pi = names, pp = names, pl = names;
  if (auto a = names.find('|'); a != std::string::npos) {
    auto b = names.find('|', a + 1);
    pi = names.substr(0, a);
    pp = names.substr(a + 1, b - a - 1);
    pl = b == std::string::npos ? pp : names.substr(b + 1);
  }
  readInstance(*docs, instance, pi);
  readPresentation(*docs, presentation, pp);
  readLabels(*docs, labels, pl);
  XBRL x;
  x.statements.docs = std::move(docs);
  return x;
}

std::optional<Statement> XBRL::Statements::income_statement(const std::string& view) const {
  return statementOf(docs, Kind::Income, view);
}
std::optional<Statement> XBRL::Statements::balance_sheet(const std::string& view) const {
  return statementOf(docs, Kind::Balance, view);
}
std::optional<Statement> XBRL::Statements::cash_flow_statement(const std::string& view) const {
  return statementOf(docs, Kind::CashFlow, view);
}

// ---------------------------------------------------------------- facts

namespace {

struct FixedConcept {
  const char* name;
  const char* totalLabel;  // nullptr: the facts' own label
  bool total;
};

const std::vector<FixedConcept>& incomeConcepts() {
  static const std::vector<FixedConcept> k = {
      {"Revenues", nullptr, false},
      {"RevenueFromContractWithCustomerExcludingAssessedTax", nullptr, false},
      {"CostOfRevenue", nullptr, false},
      {"GrossProfit", nullptr, true},
      {"OperatingIncomeLoss", nullptr, true},
      {"NetIncomeLoss", nullptr, true},
      {"EarningsPerShareBasic", "Basic Earnings Per Share", false},
      {"EarningsPerShareDiluted", "Diluted Earnings Per Share", false},
  };
  return k;
}

const std::vector<FixedConcept>& balanceConcepts() {
  static const std::vector<FixedConcept> k = {
      {"Assets", "Total Assets", true},
      {"Liabilities", "Total Liabilities", true},
      {"StockholdersEquity", "Total Stockholders Equity", true},
      {"CashAndCashEquivalentsAtCarryingValue", nullptr, false},
      {"LongTermDebt", nullptr, false},
      {"Goodwill", nullptr, false},
  };
  return k;
}

// A fast reader for the company-facts document: it walks the JSON text,
// skipping every value it does not need without building it, and parses only
// the fixed concepts' subtrees.
class FactsScanner {
 public:
  explicit FactsScanner(std::string_view t) : t_(t) {}

  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }
  [[noreturn]] void fail() { throw std::runtime_error("bad JSON"); }
  char peek() {
    ws();
    if (p_ >= t_.size()) fail();
    return t_[p_];
  }
  void expect(char c) {
    if (peek() != c) fail();
    ++p_;
  }
  std::string_view rawString() {  // the text between the quotes, escapes kept
    expect('"');
    std::size_t start = p_;
    for (;;) {
      std::size_t q = t_.find_first_of("\"\\", p_);
      if (q == std::string_view::npos) fail();
      if (t_[q] == '\\') {
        p_ = q + 2;
        continue;
      }
      p_ = q + 1;
      return t_.substr(start, q - start);
    }
  }
  void skipValue() {
    char c = peek();
    if (c == '"') {
      rawString();
      return;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      do {
        std::size_t q = t_.find_first_of("\"{}[]", p_);
        if (q == std::string_view::npos) fail();
        p_ = q;
        switch (t_[q]) {
          case '"':
            rawString();
            continue;
          case '{':
          case '[':
            ++depth;
            break;
          default:
            --depth;
        }
        ++p_;
      } while (depth > 0);
      if (depth < 0) fail();
      return;
    }
    std::size_t start = p_;
    while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '-' || t_[p_] == '+' ||
                              t_[p_] == '.'))
      ++p_;
    if (p_ == start) fail();
  }
  std::string_view valueText() {
    ws();
    std::size_t start = p_;
    skipValue();
    return t_.substr(start, p_ - start);
  }
  // Calls `f(key)` for each member of the object at the cursor; `f` must
  // consume the member's value.
  template <class F>
  void members(F&& f) {
    expect('{');
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      std::string_view key = rawString();
      expect(':');
      f(key);
      char c = peek();
      ++p_;
      if (c == '}') return;
      if (c != ',') fail();
    }
  }
  void end() {
    ws();
    if (p_ != t_.size()) fail();
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

CompanyFacts CompanyFacts::parse(std::string_view json, const std::string& fiscalYearEnd, const std::string& document) {
  CompanyFacts out;
  out.fiscalYearEnd = fiscalYearEnd;
  std::map<std::string_view, std::size_t> wanted;
  for (const auto& c : incomeConcepts()) wanted.emplace(c.name, 0);
  for (const auto& c : balanceConcepts()) wanted.emplace(c.name, 0);
  try {
    FactsScanner s(json);
    s.members([&](std::string_view key) {
      if (key == "entityName" && s.peek() == '"') {
        out.entityName = Value::parse(s.valueText()).get<std::string>();
      } else if (key == "facts" && s.peek() == '{') {
        s.members([&](std::string_view taxonomy) {
          if (taxonomy != "us-gaap" || s.peek() != '{') return s.skipValue();
          s.members([&](std::string_view name) {
            if (!wanted.count(name)) return s.skipValue();
            Value v = Value::parse(s.valueText());
            Concept c;
            c.name = std::string(name);
            c.label = v.is_object() ? textOf(v.value("label", Value(c.name))) : c.name;
            if (v.is_object())
              if (auto units = v.find("units"); units != v.end() && units->is_object() && !units->empty()) {
                const Value& list = units->begin().value();
                if (list.is_array())
                  for (const auto& f : list) {
                    if (!f.is_object()) continue;
                    auto val = f.find("val");
                    if (val == f.end() || !val->is_number()) continue;
                    Fact fact;
                    fact.start = textOf(f.value("start", Value("")));
                    fact.end = textOf(f.value("end", Value("")));
                    fact.filed = textOf(f.value("filed", Value("")));
                    fact.val = val->get<double>();
                    c.facts.push_back(std::move(fact));
                  }
              }
            out.concepts.push_back(std::move(c));
          });
        });
      } else {
        s.skipValue();
      }
    });
    s.end();
  } catch (const std::exception&) {
    throw EdgarError("SEC EDGAR document " + document + " is not JSON");
  }
  return out;
}

std::optional<CompanyFacts> Company::get_facts() const {
  const std::string path = "/api/xbrl/companyfacts/" + paddedCik(cik) + ".json";
  const Fetched& f = fetch(*session_, Host::Data, path);
  if (f.status == 404) return std::nullopt;
  if (f.status != 200) statusError(f.status, path);
  return CompanyFacts::parse(f.body, fiscalYearEnd, path);
}

namespace {

struct Pick {
  std::string filed;
  double val = 0;
};

// Keeps the fact filed last; of two filed the same day, the later one listed.
void keepLatest(std::map<std::pair<int, int>, Pick>& m, std::pair<int, int> key, const CompanyFacts::Fact& f) {
  auto it = m.find(key);
  if (it == m.end() || f.filed >= it->second.filed) m[key] = {f.filed, f.val};
}

std::map<std::pair<int, int>, double> incomePeriods(const CompanyFacts::Concept& c, const std::string& fye,
                                                    bool annual) {
  std::map<std::pair<int, int>, Pick> quarters, years, nine;
  for (const auto& f : c.facts) {
    auto days = durationDays(f.start, f.end);
    if (!days) continue;
    FiscalQuarter fq = fiscalQuarter(f.end, fye);
    if (fq.year == 0) continue;
    if (*days >= 80 && *days <= 100) keepLatest(quarters, {fq.year, fq.quarter}, f);
    else if (*days >= 350 && *days <= 380 && fq.quarter == 4) keepLatest(years, {fq.year, 4}, f);
    else if (*days >= 260 && *days <= 290 && fq.quarter == 3) keepLatest(nine, {fq.year, 3}, f);
  }
  std::map<std::pair<int, int>, double> out;
  if (annual) {
    for (const auto& [k, p] : years) out[{k.first, 0}] = p.val;
    return out;
  }
  for (const auto& [k, p] : quarters) out[k] = p.val;
  for (const auto& [k, p] : years) {
    if (out.count({k.first, 4})) continue;
    if (auto n = nine.find({k.first, 3}); n != nine.end()) {
      out[{k.first, 4}] = p.val - n->second.val;
    } else {
      auto q1 = quarters.find({k.first, 1}), q2 = quarters.find({k.first, 2}), q3 = quarters.find({k.first, 3});
      if (q1 != quarters.end() && q2 != quarters.end() && q3 != quarters.end())
        out[{k.first, 4}] = p.val - (q1->second.val + q2->second.val + q3->second.val);
    }
  }
  return out;
}

std::map<std::pair<int, int>, double> balancePeriods(const CompanyFacts::Concept& c, const std::string& fye,
                                                     bool annual) {
  std::map<std::pair<int, int>, Pick> at;
  for (const auto& f : c.facts) {
    if (!f.start.empty()) continue;
    FiscalQuarter fq = fiscalQuarter(f.end, fye);
    if (fq.year == 0 || !fq.atQuarterEnd) continue;
    if (annual && fq.quarter != 4) continue;
    keepLatest(at, {fq.year, annual ? 0 : fq.quarter}, f);
  }
  std::map<std::pair<int, int>, double> out;
  for (const auto& [k, p] : at) out[k] = p.val;
  return out;
}

std::optional<Statement> factsStatement(const CompanyFacts& facts, const std::vector<FixedConcept>& fixed,
                                        const char* section, bool income, int periods, bool annual) {
  struct Line {
    std::string label;
    bool total;
    std::map<std::pair<int, int>, double> values;
  };
  std::vector<Line> lines;
  std::set<std::pair<int, int>> keys;
  for (const auto& fc : fixed) {
    auto c = std::find_if(facts.concepts.begin(), facts.concepts.end(),
                          [&](const CompanyFacts::Concept& x) { return x.name == fc.name; });
    if (c == facts.concepts.end()) continue;
    Line l{fc.totalLabel ? fc.totalLabel : c->label, fc.total,
           income ? incomePeriods(*c, facts.fiscalYearEnd, annual) : balancePeriods(*c, facts.fiscalYearEnd, annual)};
    for (const auto& [k, v] : l.values) keys.insert(k);
    lines.push_back(std::move(l));
  }
  if (lines.empty()) return std::nullopt;
  std::vector<std::pair<int, int>> cols(keys.rbegin(), keys.rend());
  if (periods > 0 && cols.size() > static_cast<std::size_t>(periods)) cols.resize(static_cast<std::size_t>(periods));
  std::vector<std::string> label, sec;
  std::vector<std::int64_t> depth;
  std::vector<bool> isAbstract, isTotal;
  std::vector<double> confidence;
  for (const auto& l : lines) {
    label.push_back(l.label);
    depth.push_back(0);
    isAbstract.push_back(false);
    isTotal.push_back(l.total);
    sec.push_back(section);
    confidence.push_back(1.0);
  }
  std::vector<std::pair<corvane::ColumnName, Column>> columns = {
      {"label", Column::texts(label)},         {"depth", Column::ints(depth)},
      {"is_abstract", Column::bools(isAbstract)}, {"is_total", Column::bools(isTotal)},
      {"section", Column::texts(sec)},         {"confidence", Column::doubles(confidence)}};
  for (const auto& k : cols) {
    std::vector<double> v;
    for (const auto& l : lines) {
      auto it = l.values.find(k);
      v.push_back(it == l.values.end() ? std::nan("") : it->second);
    }
    std::string name = "FY" + std::to_string(k.first) + (k.second ? "-Q" + std::to_string(k.second) : "");
    columns.emplace_back(name, Column::doubles(std::move(v)));
  }
  return Statement(Table::fromColumns(std::move(columns)));
}

}  // namespace

std::optional<Statement> CompanyFacts::income_statement(int periods, bool annual) const {
  return factsStatement(*this, incomeConcepts(), "Income Statement", true, periods, annual);
}
std::optional<Statement> CompanyFacts::balance_sheet(int periods, bool annual) const {
  return factsStatement(*this, balanceConcepts(), "Balance Sheet", false, periods, annual);
}

// ---------------------------------------------------------------- Form 4

namespace {

std::string transactionType(const std::string& code) {
  static const std::map<std::string, std::string> kTypes = {
      {"P", "Purchase"},       {"S", "Sale"},          {"A", "Grant/Award"},     {"M", "Option Exercise"},
      {"F", "Tax Withholding"}, {"G", "Gift"},         {"D", "Disposition"},     {"C", "Conversion"},
      {"X", "Option Exercise"}, {"J", "Other"},        {"I", "Discretionary"},   {"W", "Will/Inheritance"}};
  auto it = kTypes.find(code);
  return it == kTypes.end() ? code : it->second;
}

bool flag(const std::string& v) { return v == "1" || lower(v) == "true"; }

}  // namespace

Form4 Form4::parse(const std::string& xml, const std::string& document) {
  pugi::xml_document doc;
  parseXml(doc, xml, document);
  pugi::xml_node root = doc.document_element();
  if (localName(root.name()) != "ownershipDocument")
    throw EdgarError("SEC EDGAR document " + document + " is not a Form 4 ownership document");
  std::string insider, position;
  if (pugi::xml_node owner = childNamed(root, "reportingOwner")) {
    insider = textAt(owner, {"reportingOwnerId", "rptOwnerName"});
    pugi::xml_node rel = childNamed(owner, "reportingOwnerRelationship");
    std::vector<std::string> roles;
    if (flag(textAt(rel, {"isOfficer"}))) {
      std::string title = textAt(rel, {"officerTitle"});
      roles.push_back(title.empty() ? "Officer" : title);
    }
    if (flag(textAt(rel, {"isDirector"}))) roles.push_back("Director");
    if (flag(textAt(rel, {"isTenPercentOwner"}))) roles.push_back("10% Owner");
    if (flag(textAt(rel, {"isOther"}))) {
      std::string other = textAt(rel, {"otherText"});
      roles.push_back(other.empty() ? "Other" : other);
    }
    for (std::size_t i = 0; i < roles.size(); ++i) position += (i ? ", " : "") + roles[i];
  }
  std::vector<Value> date, type, code, shares, price, value, who, pos, remaining;
  for (pugi::xml_node t : childNamed(root, "nonDerivativeTable").children()) {
    if (t.type() != pugi::node_element || localName(t.name()) != "nonDerivativeTransaction") continue;
    std::string d = textAt(t, {"transactionDate", "value"}).substr(0, 10);
    std::string c = textAt(t, {"transactionCoding", "transactionCode"});
    double sh = number(textAt(t, {"transactionAmounts", "transactionShares", "value"}));
    double pr = number(textAt(t, {"transactionAmounts", "transactionPricePerShare", "value"}));
    double rem = number(textAt(t, {"postTransactionAmounts", "sharesOwnedFollowingTransaction", "value"}));
    date.push_back(d.empty() ? Value() : Value(d));
    type.emplace_back(transactionType(c));
    code.emplace_back(c);
    shares.emplace_back(sh);
    price.emplace_back(pr);
    value.emplace_back(sh * pr);
    who.emplace_back(insider);
    pos.emplace_back(position);
    remaining.emplace_back(rem);
  }
  auto dbl = [](const std::vector<Value>& v) {
    std::vector<double> out;
    for (const auto& x : v) out.push_back(x.get<double>());
    return Column::doubles(out);
  };
  auto txt = [](const std::vector<Value>& v) {
    Column c(corvane::ColumnType::Text, 0);
    for (const auto& x : v) c.push(x);
    return c;
  };
  Form4 f;
  f.table_ = Table::fromColumns({{"Date", txt(date)},
                                 {"Transaction Type", txt(type)},
                                 {"Code", txt(code)},
                                 {"Shares", dbl(shares)},
                                 {"Price", dbl(price)},
                                 {"Value", dbl(value)},
                                 {"Insider", txt(who)},
                                 {"Position", txt(pos)},
                                 {"Remaining Shares", dbl(remaining)}});
  return f;
}

// ---------------------------------------------------------------- 13F

namespace {

// "09-30-2024" -> "2024-09-30"; a YYYY-MM-DD text stays.
std::string isoPeriod(const std::string& p) {
  if (p.size() == 10 && p[2] == '-' && p[5] == '-') return p.substr(6, 4) + "-" + p.substr(0, 2) + "-" + p.substr(3, 2);
  return p;
}

std::int64_t wholeNumber(const std::string& text) {
  double v = number(text);
  return std::isnan(v) ? 0 : static_cast<std::int64_t>(std::llround(v));
}

}  // namespace

ThirteenF::ThirteenF(const Filing& filing) : filing_(filing) {
  if (filing.form.rfind("13F-HR", 0) != 0)
    throw EdgarError("Filing " + filing.accession_number + " is a " + filing.form + ", not a 13F-HR");
  const std::string folder = requireSession(filing);
  std::string infoName;
  bool hasPrimary = false;
  for (const auto& n : indexNames(*filing.session, folder)) {
    if (lower(n) == "primary_doc.xml") hasPrimary = true;
    else if (infoName.empty() && endsWith(lower(n), ".xml")) infoName = n;
  }
  if (!hasPrimary) throw EdgarError("13F filing " + filing.accession_number + " has no primary_doc.xml");
  const std::string pp = folder + "primary_doc.xml";
  pugi::xml_document primary;
  parseXml(primary, fetchOk(*filing.session, Host::Www, pp), pp);
  pugi::xml_node root = primary.document_element();
  report_period = isoPeriod(trim(descendantNamed(root, "reportCalendarOrQuarter").child_value()));
  if (report_period.empty()) report_period = isoPeriod(trim(descendantNamed(root, "periodOfReport").child_value()));
  management_company_name = trim(childNamed(descendantNamed(root, "filingManager"), "name").child_value());
  total_value = wholeNumber(descendantNamed(root, "tableValueTotal").child_value());
  total_holdings = wholeNumber(descendantNamed(root, "tableEntryTotal").child_value());

  struct H {
    std::string issuer, cusip, putCall;
    std::int64_t value;
    double shares;
  };
  std::vector<H> rows;
  if (!infoName.empty()) {
    const std::string pi = folder + infoName;
    pugi::xml_document info;
    parseXml(info, fetchOk(*filing.session, Host::Www, pi), pi);
    for (pugi::xml_node t : info.document_element().children()) {
      if (t.type() != pugi::node_element || localName(t.name()) != "infoTable") continue;
      rows.push_back({textAt(t, {"nameOfIssuer"}), textAt(t, {"cusip"}), textAt(t, {"putCall"}),
                      wholeNumber(textAt(t, {"value"})), number(textAt(t, {"shrsOrPrnAmt", "sshPrnamt"}))});
      if (std::isnan(rows.back().shares)) rows.back().shares = 0;
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const H& a, const H& b) { return a.value > b.value; });
  std::vector<std::string> issuer, ticker, cusip, putCall;
  std::vector<std::int64_t> value;
  std::vector<double> shares;
  for (const auto& h : rows) {
    issuer.push_back(h.issuer);
    ticker.emplace_back();
    cusip.push_back(h.cusip);
    value.push_back(h.value);
    shares.push_back(h.shares);
    putCall.push_back(h.putCall);
  }
  holdings = Table::fromColumns({{"Issuer", Column::texts(issuer)},
                                 {"Ticker", Column::texts(ticker)},
                                 {"Cusip", Column::texts(cusip)},
                                 {"Value", Column::ints(value)},
                                 {"SharesPrnAmount", Column::doubles(shares)},
                                 {"PutCall", Column::texts(putCall)}});
}

std::optional<ThirteenF> ThirteenF::previous_holding_report() const {
  Company company(Client(filing_.session), filing_.cik);
  FilingQuery query;
  query.form = "13F-HR";
  Filings list = company.get_filings(query);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].accession_number == filing_.accession_number)
      return i + 1 < list.size() ? std::optional<ThirteenF>(ThirteenF(list[i + 1])) : std::nullopt;
  // This filing is not in the list (an amendment): the newest one filed before it.
  for (const auto& f : list)
    if (f.filing_date < filing_.filing_date) return ThirteenF(f);
  return std::nullopt;
}

std::optional<HoldingsComparison> ThirteenF::compare_holdings() const {
  std::optional<ThirteenF> prev = previous_holding_report();
  if (!prev) return std::nullopt;
  struct Agg {
    std::string issuer;
    std::int64_t value = 0;
    double shares = 0;
  };
  auto aggregate = [](const Table& t, std::vector<std::string>& order) {
    std::map<std::string, Agg> m;
    for (std::size_t i = 0; i < t.rows(); ++i) {
      std::string cusip = t.col("Cusip").text(i);
      auto [it, fresh] = m.try_emplace(cusip);
      if (fresh) {
        order.push_back(cusip);
        it->second.issuer = t.col("Issuer").text(i);
      }
      it->second.value += t.col("Value").integer(i);
      it->second.shares += t.col("SharesPrnAmount").number(i);
    }
    return m;
  };
  std::vector<std::string> curOrder, prevOrder;
  auto cur = aggregate(holdings, curOrder);
  auto old = aggregate(prev->holdings, prevOrder);
  std::vector<std::string> issuer, ticker, cusip, status;
  std::vector<std::int64_t> value, prevValue, valueChange;
  std::vector<double> shares, prevShares, shareChange, shareChangePct, valueChangePct;
  auto pct = [](double change, double base) { return base != 0 ? change / base * 100.0 : std::nan(""); };
  auto add = [&](const std::string& id, const Agg* c, const Agg* p) {
    Agg zero;
    const Agg& a = c ? *c : zero;
    const Agg& b = p ? *p : zero;
    issuer.push_back(c ? a.issuer : b.issuer);
    ticker.emplace_back();
    cusip.push_back(id);
    value.push_back(a.value);
    shares.push_back(a.shares);
    prevValue.push_back(b.value);
    prevShares.push_back(b.shares);
    shareChange.push_back(a.shares - b.shares);
    shareChangePct.push_back(pct(a.shares - b.shares, b.shares));
    valueChange.push_back(a.value - b.value);
    valueChangePct.push_back(pct(static_cast<double>(a.value - b.value), static_cast<double>(b.value)));
    if (!p) status.emplace_back("NEW");
    else if (!c) status.emplace_back("CLOSED");
    else if (a.shares > b.shares) status.emplace_back("INCREASED");
    else if (a.shares < b.shares) status.emplace_back("DECREASED");
    else status.emplace_back("UNCHANGED");
  };
  for (const auto& id : curOrder) {
    auto p = old.find(id);
    add(id, &cur.at(id), p == old.end() ? nullptr : &p->second);
  }
  for (const auto& id : prevOrder)
    if (!cur.count(id)) add(id, nullptr, &old.at(id));
  HoldingsComparison out;
  out.data = Table::fromColumns({{"Issuer", Column::texts(issuer)},
                                 {"Ticker", Column::texts(ticker)},
                                 {"Cusip", Column::texts(cusip)},
                                 {"Value", Column::ints(value)},
                                 {"Shares", Column::doubles(shares)},
                                 {"PrevValue", Column::ints(prevValue)},
                                 {"PrevShares", Column::doubles(prevShares)},
                                 {"ShareChange", Column::doubles(shareChange)},
                                 {"ShareChangePct", Column::doubles(shareChangePct)},
                                 {"ValueChange", Column::ints(valueChange)},
                                 {"ValueChangePct", Column::doubles(valueChangePct)},
                                 {"Status", Column::texts(status)}});
  return out;
}

}  // namespace stravik::edgar
