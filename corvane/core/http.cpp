#include "corvane/core/http.h"

#include "corvane/core/clock.h"
#include "corvane/core/curlapi.h"
#include "corvane/core/log.h"
#include "corvane/core/stopping.h"
#include "corvane/core/tcpinfo.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

[[noreturn]] void refuse(const std::string& why) { throw HttpError(HttpError::Kind::Refused, why); }

const curlapi::Api& loaded() {
  const curlapi::Api* api = nullptr;
  try {
    api = &curlapi::api();
  } catch (const curlapi::LoadError& e) {
    throw HttpError(HttpError::Kind::Transport, e.what());
  }
  static std::once_flag once;
  std::call_once(once, [api] { api->globalInit(CURL_GLOBAL_DEFAULT); });
  return *api;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

void check(const Request& r) {
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "DELETE", "HEAD"};
  if (std::find(kMethods.begin(), kMethods.end(), r.method) == kMethods.end())
    refuse("unsupported HTTP method");
  if (!(r.url.starts_with("https://") || r.url.starts_with("http://")))
    refuse("URL must begin with https:// or http://");
  if (hasControlCharacter(r.url)) refuse("URL holds a control character");
  if (hostOf(r.url).empty()) refuse("URL names no host");
  if (hasControlCharacter(r.proxy)) refuse("proxy holds a control character");
  for (const auto& [name, value] : r.headers) {
    if (!validHeaderName(name)) refuse("invalid header name");
    if (hasControlCharacter(value)) refuse("header " + name + " holds a control character");
  }
  if (r.timeout.count() <= 0 || r.connectTimeout.count() <= 0) refuse("time-outs must be positive");
  if (r.body && (r.method == "GET" || r.method == "HEAD")) refuse(r.method + " request with a body");
}

// "15 s", "0.3 s": a limit as the user set it.
std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// ------------------------------------------------------------ silent hosts

// Scheme, host and port as written, lower-cased, without user information:
// the server a request goes to.
std::string originOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string out = std::string(url.substr(0, scheme + 3)) + std::string(rest);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Trip {
  double at = 0;  // clock::monotonic() of the time-out
  HttpError::Kind kind = HttpError::Kind::TimedOut;
  std::string reason;
};

// A handful of servers at most; the cap only keeps a caller that makes up
// addresses from growing it.
constexpr std::size_t kMaxTrips = 256;

std::mutex gTripsMu;
std::map<std::string, Trip> gTrips;

void failFastIfSilent(const Request& r, const std::string& origin) {
  if (r.breakerPeriod.count() <= 0) return;
  std::lock_guard lk(gTripsMu);
  auto it = gTrips.find(origin);
  if (it == gTrips.end()) return;
  double age = clock::monotonic() - it->second.at;
  if (age >= 0 && age * 1000.0 < static_cast<double>(r.breakerPeriod.count()))
    throw HttpError(it->second.kind, it->second.reason);
}

void recordTimeOut(const Request& r, const std::string& origin, HttpError::Kind kind, const std::string& reason) {
  if (r.breakerPeriod.count() <= 0) return;
  std::lock_guard lk(gTripsMu);
  if (gTrips.size() >= kMaxTrips && !gTrips.contains(origin)) {
    auto oldest = std::min_element(gTrips.begin(), gTrips.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    gTrips.erase(oldest);
  }
  gTrips[origin] = Trip{clock::monotonic(), kind, reason};
}

void recordAnswer(const std::string& origin) {
  std::lock_guard lk(gTripsMu);
  gTrips.erase(origin);
}

// ------------------------------------------------------------ transfer

struct Transfer {
  const Request* req = nullptr;
  CURL* handle = nullptr;
  bool announced = false;  // onHeaders has run
  std::size_t received = 0;
  bool overflow = false;
  bool stopped = false;
  std::string body;
  Headers headers;
  std::exception_ptr callbackError;
  // The stall watch and the stop request, read by the progress callback.
  std::stop_token stop;
  std::chrono::steady_clock::time_point lastByte;
  curl_off_t downSeen = 0;
  curl_off_t upSeen = 0;
  bool stalled = false;
  bool cancelled = false;
  // The rate floor: bytes received (headers and body, as they come off the
  // wire), and the window that runs from the answer's first header line.
  std::size_t wire = 0;
  bool begun = false;
  std::chrono::steady_clock::time_point windowStart;
  curl_off_t windowMoved = 0;
  bool tooSlow = false;
  bool connectNoted = false;  // onConnected has run
  // Bytes the connection's socket has received, while the answer's status
  // line and headers come: libcurl reports a header only once its line is
  // whole, so a line sent a byte at a time would look like silence.
  std::optional<std::uint64_t> socketIn;
  int socket = -1;  // the connection's, once libcurl has made it
};

// libcurl hands over each socket it makes here (its "active socket" reads
// as none while a transfer runs).
int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(user)->socket = static_cast<int>(fd);
  return CURL_SOCKOPT_OK;
}

// Before the answer's first body byte: bytes arriving inside a header line
// count as bytes from the server, and the first of them starts the rate
// floor's window, so a trickled status line or a header line that never
// ends is the trickle it is, not a silent server.
void watchHeaderBytes(Transfer& t, std::chrono::steady_clock::time_point now) {
  if (!t.connectNoted || t.received > 0) return;
  if (t.socket < 0) return;
  auto in = tcpinfo::bytesReceived(t.socket);
  if (!in) return;
  if (t.socketIn && *in > *t.socketIn) {
    t.lastByte = now;
    if (!t.begun) {
      t.begun = true;
      t.windowStart = now;
      t.windowMoved = static_cast<curl_off_t>(t.wire) + t.upSeen;
    }
  }
  t.socketIn = in;
}

// Runs the caller's onConnected once; like every callback, its exceptions
// are kept for perform() to raise.
bool noteConnected(Transfer& t) {
  if (t.connectNoted) return true;
  t.connectNoted = true;
  if (!t.req->onConnected) return true;
  try {
    t.req->onConnected();
  } catch (...) {
    t.callbackError = std::current_exception();
    return false;
  }
  return true;
}

// libcurl calls this once the connection is made, before the request goes.
int onPrereq(void* user, char*, char*, int, int) {
  return noteConnected(*static_cast<Transfer*>(user)) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// libcurl calls this often while bytes move and about once a second while
// nothing does (connecting included): the one place a silent server or a
// stop request is noticed. Non-zero ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (downNow != t->downSeen || upNow != t->upSeen) {
    t->downSeen = downNow;
    t->upSeen = upNow;
    t->lastByte = now;
  }
  watchHeaderBytes(*t, now);
  if (t->req->idleTimeout.count() > 0 && now - t->lastByte >= t->req->idleTimeout) {
    t->stalled = true;
    return 1;
  }
  const auto window = t->req->minRateWindow;
  if (t->begun && t->req->minRate > 0 && window.count() > 0 && now - t->windowStart >= window) {
    const curl_off_t moved = static_cast<curl_off_t>(t->wire) + upNow;
    const double floor = static_cast<double>(t->req->minRate) * static_cast<double>(window.count()) / 1000.0;
    if (static_cast<double>(moved - t->windowMoved) < floor) {
      t->tooSlow = true;
      return 1;
    }
    t->windowStart = now;
    t->windowMoved = moved;
  }
  return 0;
}

// The body's length as the headers announce it, when it is a plain number.
std::optional<std::size_t> announcedLength(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return static_cast<std::size_t>(std::stoull(value));
  }
  return std::nullopt;
}

// Room for `n` more bytes of a kept body, never reserved past the cap: a
// std::string left to itself doubles, so a body near its cap would hold up
// to twice the cap, and three times during the move.
void reserveFor(std::string& body, std::size_t n, std::size_t cap) {
  const std::size_t needed = body.size() + n;
  if (needed <= body.capacity()) return;
  std::size_t next = std::max(needed, 2 * body.capacity());
  if (next > cap / 8) next = std::max(needed, cap);
  body.reserve(next);
}

// Runs the caller's onHeaders once. Its exceptions must not cross libcurl's
// C frames: they are kept and raised by perform().
bool announce(Transfer& t) {
  if (t.announced || !t.req->onHeaders) return true;
  t.announced = true;
  long status = 0;
  loaded().easyGetinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  try {
    t.req->onHeaders(status, t.headers);
  } catch (...) {
    t.callbackError = std::current_exception();
    return false;
  }
  return true;
}

std::size_t onBody(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  t->lastByte = std::chrono::steady_clock::now();
  t->wire += n;
  // The first body byte means the final response's headers are all in.
  const bool first = !t->announced;
  if (!announce(*t)) return 0;
  if (n > t->req->maxBodyBytes - t->received) {
    t->overflow = true;
    return 0;  // libcurl stops with CURLE_WRITE_ERROR
  }
  t->received += n;
  if (t->req->sink) {
    bool more = false;
    try {
      more = t->req->sink(std::string_view(ptr, n));
    } catch (...) {
      more = false;  // an exception must not cross libcurl's C frames
    }
    if (!more) {
      t->stopped = true;
      return 0;
    }
  } else {
    if (first && t->body.empty())
      if (auto length = announcedLength(t->headers); length && *length <= t->req->maxBodyBytes)
        t->body.reserve(*length);
    reserveFor(t->body, n, t->req->maxBodyBytes);
    t->body.append(ptr, n);
  }
  return n;
}

std::size_t onHeader(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  t->lastByte = std::chrono::steady_clock::now();
  if (!t->begun) {
    t->begun = true;
    t->windowStart = t->lastByte;
    t->windowMoved = static_cast<curl_off_t>(t->wire) + t->upSeen;  // the request itself is not the answer's pace
  }
  t->wire += n;
  // Without a connect callback in this libcurl, the answer's first line
  // is the earliest sign that the server has the request.
  if (!noteConnected(*t)) return 0;
  std::string_view line(ptr, n);
  // A status line starts a new response (a 100 Continue, a proxy's CONNECT
  // answer): only the final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line ending the block
  t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

// libcurl's error texts can name the proxy as given, password and all.
std::string scrubbed(std::string text, const Request& r) {
  auto scheme = r.proxy.find("://");
  auto start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = r.proxy.find('@', start);
  if (at == std::string::npos) return text;
  std::string userinfo = r.proxy.substr(start, at - start);
  if (userinfo.empty()) return text;
  for (auto pos = text.find(userinfo); pos != std::string::npos; pos = text.find(userinfo, pos))
    text.replace(pos, userinfo.size(), "***");
  return text;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Response::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

Response perform(const Request& r) {
  check(r);
  std::stop_token stop = stopping::current();
  if (stop.stop_requested()) throw HttpError(HttpError::Kind::Cancelled, "request cancelled");
  const std::string origin = originOf(r.url);
  failFastIfSilent(r, origin);
  const auto& api = loaded();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easyInit(), api.easyCleanup);
  if (!curl) throw HttpError(HttpError::Kind::Transport, "could not create an HTTP client");

  curl_slist* raw = nullptr;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(nullptr, api.slistFreeAll);
  std::vector<std::string> lines;
  bool expectGiven = false;
  for (const auto& [name, value] : r.headers) {
    // "Name;" is libcurl's form for a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    expectGiven = expectGiven || iequals(name, "Expect");
  }
  // libcurl would send "Expect: 100-continue" with a larger body and wait
  // up to a second for a go-ahead many servers never send; "Expect:" with
  // nothing after it keeps the header out.
  if (r.body && !expectGiven) lines.push_back("Expect:");
  for (const auto& line : lines) {
    curl_slist* next = api.slistAppend(raw, line.c_str());
    if (!next) throw HttpError(HttpError::Kind::Transport, "out of memory");
    raw = next;
    headerList.release();
    headerList.reset(raw);
  }

  Transfer t;
  t.req = &r;
  t.handle = curl.get();
  t.stop = std::move(stop);
  t.lastByte = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  api.easySetopt(h, CURLOPT_URL, r.url.c_str());
  if (r.method == "GET") {
    api.easySetopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    api.easySetopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method == "POST") {
      api.easySetopt(h, CURLOPT_POST, 1L);
    } else {
      api.easySetopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    static const std::string kEmpty;
    const std::string& sent = r.body ? *r.body : kEmpty;
    api.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    api.easySetopt(h, CURLOPT_POSTFIELDS, sent.c_str());
  }
  if (headerList) api.easySetopt(h, CURLOPT_HTTPHEADER, headerList.get());
  api.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easySetopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  api.easySetopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // libcurl reads no variable for its store (its built-in bundle path wins
  // over OpenSSL's), so the ones OpenSSL honours are passed on here.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    api.easySetopt(h, CURLOPT_CAINFO, file);
    api.easySetopt(h, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    api.easySetopt(h, CURLOPT_CAPATH, dir);
    api.easySetopt(h, CURLOPT_PROXY_CAPATH, dir);
  }
  // Both always set: "" as the proxy turns the proxy off, "" as the
  // exception list makes it apply to every host; together libcurl reads no
  // proxy variable from the environment.
  api.easySetopt(h, CURLOPT_PROXY, r.proxy.c_str());
  api.easySetopt(h, CURLOPT_NOPROXY, "");
  api.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(r.timeout.count(), LONG_MAX)));
  api.easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                 static_cast<long>(std::min<long long>(r.connectTimeout.count(), LONG_MAX)));
  api.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl would drop "." and ".." segments and so ask another path than
  // the client built.
  api.easySetopt(h, CURLOPT_PATH_AS_IS, 1L);
  api.easySetopt(h, CURLOPT_NOPROGRESS, 0L);
  api.easySetopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  api.easySetopt(h, CURLOPT_XFERINFODATA, &t);
  // Refused by a libcurl older than 7.80; onHeader stands in for it then.
  api.easySetopt(h, CURLOPT_PREREQFUNCTION, &onPrereq);
  api.easySetopt(h, CURLOPT_PREREQDATA, &t);
  api.easySetopt(h, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  api.easySetopt(h, CURLOPT_SOCKOPTDATA, &t);
  if (r.maxBodyBytes < static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))
    api.easySetopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.maxBodyBytes));
  api.easySetopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  api.easySetopt(h, CURLOPT_WRITEDATA, &t);
  api.easySetopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  api.easySetopt(h, CURLOPT_HEADERDATA, &t);
  api.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = api.easyPerform(h);
  if (rc == CURLE_OK) announce(t);  // an empty body: no piece announced it
  long status = 0;
  api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl.reset();  // the connection is closed before anything is raised
  headerList.reset();

  if (t.overflow || rc == CURLE_FILESIZE_EXCEEDED)
    throw HttpError(HttpError::Kind::TooLarge, "response larger than " + std::to_string(r.maxBodyBytes) + " bytes");
  if (t.callbackError) std::rethrow_exception(t.callbackError);
  if (t.stopped) throw HttpError(HttpError::Kind::Stopped, "transfer stopped by the receiver");
  if (t.cancelled) throw HttpError(HttpError::Kind::Cancelled, "request cancelled");
  if (t.stalled) {
    std::string reason = "no byte from the server for " + secondsText(r.idleTimeout);
    recordTimeOut(r, origin, HttpError::Kind::TimedOut, reason);
    throw HttpError(HttpError::Kind::TimedOut, reason);
  }
  if (t.tooSlow) {
    std::string reason = "transfer slower than " + std::to_string(r.minRate) + " bytes a second for " +
                         secondsText(r.minRateWindow);
    recordTimeOut(r, origin, HttpError::Kind::TooSlow, reason);
    throw HttpError(HttpError::Kind::TooSlow, reason);
  }
  if (rc != CURLE_OK) {
    std::string detail = scrubbed(errbuf[0] ? std::string(errbuf) : std::string(api.easyStrerror(rc)), r);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      recordTimeOut(r, origin, HttpError::Kind::TimedOut, detail);
      throw HttpError(HttpError::Kind::TimedOut, detail);
    }
    throw HttpError(HttpError::Kind::Transport, detail, rc == CURLE_COULDNT_CONNECT);
  }
  recordAnswer(origin);
  Response out;
  out.status = status;
  out.headers = std::move(t.headers);
  out.body = std::move(t.body);
  return out;
}

Response performWithRetry(const Request& r, const RetryPolicy& policy) {
  const int attempts = std::max(1, policy.attempts);
  for (int attempt = 1;; ++attempt) {
    if (policy.beforeTry) policy.beforeTry();
    std::string reason;
    try {
      Response res = perform(r);
      bool busy = res.status == 429 || (res.status >= 500 && res.status <= 599);
      if (!busy || attempt >= attempts) return res;
      reason = "HTTP " + std::to_string(res.status);
    } catch (const HttpError& e) {
      if (!e.connectionRefused() || attempt >= attempts) throw;
      reason = e.what();
    }
    std::chrono::milliseconds pause{0};
    if (!policy.pauses.empty())
      pause = policy.pauses[std::min<std::size_t>(static_cast<std::size_t>(attempt - 1), policy.pauses.size() - 1)];
    logger::warning("{}: {} from {}; try {} of {} in {} s", policy.client, reason, withoutQuery(r.url), attempt + 1,
                    attempts, static_cast<double>(pause.count()) / 1000.0);
    clock::sleepBlocking(pause);
    if (stopping::requested()) throw HttpError(HttpError::Kind::Cancelled, "request cancelled");
  }
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool hasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string withoutQuery(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string hostOf(std::string_view url) {
  std::size_t start;
  if (url.starts_with("https://"))
    start = 8;
  else if (url.starts_with("http://"))
    start = 7;
  else
    return "";
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return "";
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is the same name
  if (h == "localhost") return true;
  if (h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // Dotted IPv4 with four decimal parts, the first 127.
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (i <= h.size()) {
    std::size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    std::string_view part(h.data() + i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
    if (j == h.size()) break;
  }
  return parts == 4 && first == 127;
}

}  // namespace corvane::http
