#include "stravik/edgar.h"

#include "corvane/core/clock.h"
#include "corvane/core/http.h"
#include "stravik/edgar_internal.h"

#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>

namespace stravik::edgar {

using corvane::Value;
namespace http = corvane::http;

// ---------------------------------------------------------------- limiter

struct RequestLimiter::Impl {
  struct Entry {
    std::uint64_t id = 0;
    double at = 0;      // monotonic seconds: the start, then the connection (or the end)
    bool open = false;  // still connecting: it never leaves the window
  };
  std::size_t perSecond = 1;
  double window = 1.0;  // seconds
  std::mutex turn;      // held by the caller whose turn it is, so callers go in arrival order
  std::mutex mu;        // the places; never held while sleeping
  std::vector<Entry> places;
  std::uint64_t lastId = 0;

  void close(std::uint64_t id) {
    std::lock_guard lock(mu);
    for (auto& e : places)
      if (e.id == id && e.open) {
        e.at = corvane::clock::monotonic();
        e.open = false;
      }
  }
};

RequestLimiter::RequestLimiter(std::size_t perSecond, std::chrono::milliseconds window)
    : impl_(std::make_unique<Impl>()) {
  impl_->perSecond = std::max<std::size_t>(perSecond, 1);
  impl_->window = std::max(0.001, static_cast<double>(window.count()) / 1000.0);
}
RequestLimiter::~RequestLimiter() = default;

RequestLimiter::Place RequestLimiter::acquire() {
  std::lock_guard turn(impl_->turn);
  for (;;) {
    double wait = 0;
    {
      std::lock_guard lock(impl_->mu);
      const double now = corvane::clock::monotonic();
      // A closed place "in the future" was read on another clock (virtual
      // time came or went): it no longer counts.
      std::erase_if(impl_->places,
                    [&](const Impl::Entry& e) { return !e.open && (now - e.at >= impl_->window || e.at > now); });
      if (impl_->places.size() < impl_->perSecond) {
        impl_->places.push_back({++impl_->lastId, now, true});
        return Place(this, impl_->lastId);
      }
      // The earliest closed place leaves first; while every place is still
      // connecting, look again shortly.
      double leaves = -1;
      for (const auto& e : impl_->places)
        if (!e.open && (leaves < 0 || e.at + impl_->window < leaves)) leaves = e.at + impl_->window;
      wait = leaves < 0 ? 0.05 : leaves - now;
    }
    corvane::clock::sleepBlocking(std::chrono::ceil<corvane::clock::Duration>(std::chrono::duration<double>(wait)));
  }
}

RequestLimiter::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

RequestLimiter::Place& RequestLimiter::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    end();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

RequestLimiter::Place::~Place() { end(); }

void RequestLimiter::Place::connected() {
  if (owner_) owner_->impl_->close(id_);
}

void RequestLimiter::Place::end() {
  if (owner_) owner_->impl_->close(id_);
  owner_ = nullptr;
}

RequestLimiter& requestLimiter() {
  static RequestLimiter limiter(kRequestsPerSecond, kRequestWindow);
  return limiter;
}

// ---------------------------------------------------------------- session

namespace detail {

std::string baseFor(const Settings& s, Host h) {
  if (!s.baseUrl.empty()) return s.baseUrl;
  return h == Host::Data ? "https://data.sec.gov" : "https://www.sec.gov";
}

// An answer's body as it arrives, inflated on the way when the answer says
// gzip or deflate, into one buffer that never grows past the document's cap:
// neither the compressed body nor a second copy of the text is kept. The
// buffer doubles while it is small; past an eighth of the cap it takes the
// whole cap at once, so a move costs at most an eighth of the cap more.
class BodyReader {
 public:
  BodyReader(std::size_t cap, std::string path) : cap_(cap), path_(std::move(path)) {}
  ~BodyReader() { endInflate(); }
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // A new answer (each try has one): what an earlier one left is dropped.
  void start(const http::Headers& headers) {
    endInflate();
    std::string().swap(out_);
    failure_.clear();
    ended_ = false;
    std::string encoding, length;
    for (const auto& [name, value] : headers) {
      if (lower(name) == "content-encoding") encoding = lower(value);
      else if (lower(name) == "content-length") length = value;
    }
    if (encoding.find("gzip") != std::string::npos || encoding.find("deflate") != std::string::npos) {
      zs_ = z_stream{};
      if (inflateInit2(&zs_, 15 + 32) != Z_OK) throw EdgarError("SEC EDGAR response from " + path_ + " could not be inflated");
      inflating_ = true;
    } else if (!length.empty() && shaped(length, std::string(length.size(), 'd')) && length.size() < 19) {
      // The announced length sizes the buffer once.
      const auto announced = static_cast<std::size_t>(std::stoull(length));
      if (announced > cap_) failure_ = tooLarge();
      else out_.reserve(announced);
    }
  }

  // False stops the transfer; failure() says why.
  bool take(std::string_view piece) {
    if (!failure_.empty()) return false;
    if (!inflating_) return append(piece.data(), piece.size());
    if (ended_) return true;  // bytes after the end of the stream are ignored
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs_.avail_in = static_cast<uInt>(piece.size());
    char buf[65536];
    // Until the piece is used up and zlib holds no more output for it.
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      const int rc = ::inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        failure_ = "SEC EDGAR response from " + path_ + " is not valid gzip";
        return false;
      }
      if (!append(buf, sizeof buf - zs_.avail_out)) return false;
      if (rc == Z_STREAM_END) ended_ = true;
      if (rc != Z_OK) break;
    } while (zs_.avail_in > 0 || zs_.avail_out == 0);
    return true;
  }

  const std::string& failure() const { return failure_; }

  // The whole body; a compressed one must have reached its end.
  std::string finish() {
    if (!failure_.empty()) throw EdgarError(failure_);
    if (inflating_ && !ended_) throw EdgarError("SEC EDGAR response from " + path_ + " is not valid gzip");
    endInflate();
    return std::move(out_);
  }

 private:
  std::string tooLarge() const {
    return "SEC EDGAR response larger than " + std::to_string(cap_) + " bytes (" + path_ + ")";
  }

  bool append(const char* data, std::size_t n) {
    if (n > cap_ - out_.size()) {
      failure_ = tooLarge();
      return false;
    }
    const std::size_t needed = out_.size() + n;
    if (needed > out_.capacity()) {
      std::size_t next = std::max(needed, 2 * out_.capacity());
      if (next > cap_ / 8) next = std::max(needed, cap_);
      out_.reserve(next);
    }
    out_.append(data, n);
    return true;
  }

  void endInflate() {
    if (inflating_) inflateEnd(&zs_);
    inflating_ = false;
  }

  std::size_t cap_;
  std::string path_;
  std::string out_;
  std::string failure_;
  z_stream zs_{};
  bool inflating_ = false;
  bool ended_ = false;
};

// The body cap of the document at `path`.
std::size_t capFor(const Settings& s, const std::string& path) {
  if (path.rfind("/submissions/", 0) == 0 || path == "/files/company_tickers.json") return s.maxSubmissionsBytes;
  if (path.rfind("/api/xbrl/companyfacts/", 0) == 0) return s.maxFactsBytes;
  return s.maxBodyBytes;
}

Fetched exchange(const Settings& s, const std::string& url, const std::string& path) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", s.identity}, {"Accept-Encoding", "gzip, deflate"}};
  req.timeout = s.timeout;
  req.connectTimeout = s.connectTimeout;
  const std::size_t cap = capFor(s, path);
  // The transport's own cap bounds the bytes on the wire (a compressed body
  // too); the reader bounds the text they make.
  req.maxBodyBytes = cap;
  req.proxy = "";
  BodyReader body(cap, path);
  // Each try's answer starts the reader afresh, so a 503's page never
  // reaches the document the next try brings.
  req.onHeaders = [&body](long, const http::Headers& headers) { body.start(headers); };
  req.sink = [&body](std::string_view piece) { return body.take(piece); };
  req.minRate = s.minRate;
  req.minRateWindow = s.minRateWindow;
  // Each try takes a place of its own, counted from its connection on.
  std::optional<RequestLimiter::Place> place;
  req.onConnected = [&place] {
    if (place) place->connected();
  };
  http::RetryPolicy retry;
  retry.pauses = {s.firstPause, s.secondPause};
  retry.beforeTry = [&place] {
    place.reset();
    place = requestLimiter().acquire();
  };
  retry.client = "SEC EDGAR";
  try {
    http::Response res = http::performWithRetry(req, retry);
    return Fetched{res.status, body.finish()};
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Stopped && !body.failure().empty()) throw EdgarError(body.failure());
    if (e.kind() == http::HttpError::Kind::TooLarge)
      throw EdgarError("SEC EDGAR response larger than " + std::to_string(cap) + " bytes (" + path + ")");
    throw EdgarError(std::string("SEC EDGAR request failed: ") + e.what());
  }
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

}  // namespace detail

using namespace detail;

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

}  // namespace stravik::edgar
