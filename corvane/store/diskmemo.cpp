#include "corvane/store/diskmemo.h"

#include "corvane/core/clock.h"
#include "corvane/core/curlapi.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/tzfile.h"
#include "corvane/store/errors.h"

#include <date/date.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane::store {

namespace {

// Blocking HTTP work runs here, never on the caller's loop.
// libcurl (and the TLS library under it) is initialised before the pool is
// made, so at exit the pool's threads end before that library cleans up.
asio::thread_pool& httpPool() {
  static const bool curlReady = curlapi::api().globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curlReady;
  static asio::thread_pool pool(4);
  return pool;
}

class BufferedResponse : public HttpResponse {
 public:
  BufferedResponse(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int status() const override { return status_; }
  awaitable<std::string> text() override { co_return body_; }

 private:
  int status_;
  std::string body_;
};

struct Answer {
  int status = 0;
  std::string body;
  std::size_t maxBody = 0;
  bool tooLarge = false;
};

// Refusing the bytes (a short count) makes curl stop the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t n, void* out) {
  auto* a = static_cast<Answer*>(out);
  if (size * n > a->maxBody - a->body.size()) {
    a->tooLarge = true;
    return 0;
  }
  a->body.append(data, size * n);
  return size * n;
}

Answer perform(const std::string& url, const std::optional<HttpFields>& headers, const std::optional<HttpFields>& params,
               std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout, std::size_t maxBody) {
  const curlapi::Api& api = curlapi::api();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easyInit(), api.easyCleanup);
  if (!curl) throw std::runtime_error("curl: cannot create a handle");
  CURL* h = curl.get();

  std::string full = url;
  if (params && !params->empty()) {
    std::string query;
    for (const auto& [k, v] : *params) {
      std::unique_ptr<char, void (*)(void*)> ek(api.easyEscape(h, k.data(), static_cast<int>(k.size())), api.free);
      std::unique_ptr<char, void (*)(void*)> ev(api.easyEscape(h, v.data(), static_cast<int>(v.size())), api.free);
      if (!ek || !ev) throw std::runtime_error("curl: cannot encode a query parameter");
      if (!query.empty()) query += '&';
      query += ek.get();
      query += '=';
      query += ev.get();
    }
    full += (full.find('?') == std::string::npos ? '?' : '&') + query;
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, api.slistFreeAll);
  if (headers) {
    for (const auto& [k, v] : *headers) {
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("header name or value holds a line break");
      }
      curl_slist* next = api.slistAppend(list.get(), (k + ": " + v).c_str());
      if (!next) throw std::runtime_error("curl: cannot add a header");
      list.release();
      list.reset(next);
    }
  }
  Answer answer;
  answer.maxBody = maxBody;
  char err[CURL_ERROR_SIZE] = {0};
  api.easySetopt(h, CURLOPT_URL, full.c_str());
  api.easySetopt(h, CURLOPT_HTTPGET, 1L);
  api.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easySetopt(h, CURLOPT_MAXREDIRS, 5L);
  api.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  api.easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  api.easySetopt(h, CURLOPT_ACCEPT_ENCODING, "");
  api.easySetopt(h, CURLOPT_ERRORBUFFER, err);
  api.easySetopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  api.easySetopt(h, CURLOPT_WRITEDATA, &answer);
  // A declared length above the cap is refused before any body byte.
  api.easySetopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  if (list) api.easySetopt(h, CURLOPT_HTTPHEADER, list.get());
  CURLcode rc = api.easyPerform(h);
  if (answer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    throw std::runtime_error("GET " + url + " failed: the body is larger than " + std::to_string(maxBody) +
                             " bytes");
  }
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("GET ") + url + " failed: " + (err[0] ? err : api.easyStrerror(rc)));
  }
  long code = 0;
  api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &code);
  answer.status = static_cast<int>(code);
  return answer;
}

awaitable<Answer> performOnPool(std::string url, std::optional<HttpFields> headers, std::optional<HttpFields> params,
                                std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout,
                                std::size_t maxBody) {
  co_return perform(url, headers, params, timeout, connectTimeout, maxBody);
}

const corvane::tz::Zone* eastern() {
  static const corvane::tz::Zone* tz = [] {
    try {
      return corvane::tz::locate_zone("US/Eastern");
    } catch (const std::exception&) {
      return corvane::tz::locate_zone("America/New_York");  // the zone US/Eastern links to
    }
  }();
  return tz;
}

std::string easternDate(clock::TimePoint t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto local = secs.time_since_epoch() + eastern()->get_info(date::sys_seconds(secs.time_since_epoch())).offset;
  return date::format("%F", date::floor<date::days>(date::local_seconds(local)));
}

// Universal newlines, as a text-mode read gives them.
std::string normaliseLineEnds(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

[[noreturn]] void fileError(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::string readWhole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fileError("cannot open for reading", p, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      fileError("cannot read", p, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The temporary name of a write in progress: "<target>.tmp-<pid>-<n>".
constexpr std::string_view kTmpMark = ".tmp-";

// Writes under a fresh temporary name beside the target, then renames it
// over the target; on any failure the temporary file is removed. Errors carry
// the system's own errno.
void writeAtomically(const fs::path& target, const std::string& text) {
  static std::atomic<unsigned> serial{0};
  fs::path tmp = target;
  tmp += std::string(kTmpMark) + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fileError("cannot open for writing", tmp, errno);
  auto fail = [&](const char* what, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fileError(what, tmp, e);
  };
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", errno);
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fileError("cannot write", tmp, e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw fs::filesystem_error("cannot rename", tmp, target, std::error_code(e, std::generic_category()));
  }
}

// "<anything>.tmp-<pid>-<n>" with the pid of a process that no longer runs:
// a write a crash cut short. A cache file never has this form (its name ends
// in a date or a period, which hold more dashes).
bool isStaleTemporary(const std::string& name) {
  auto mark = name.rfind(kTmpMark);
  if (mark == std::string::npos) return false;
  std::string_view rest = std::string_view(name).substr(mark + kTmpMark.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)) || dash > 9) return false;
  long pid = std::stol(std::string(rest.substr(0, dash)));
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string pathRepr(const std::optional<fs::path>& p) {
  if (!p) return "None";
  return "PosixPath(" + py::repr(Value(p->string())) + ")";
}

}  // namespace

CurlSession::CurlSession(std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout,
                         std::size_t maxBodyBytes)
    : timeout_(timeout), connectTimeout_(connectTimeout), maxBodyBytes_(maxBodyBytes) {
  httpPool();
}

awaitable<std::unique_ptr<HttpResponse>> CurlSession::get(const std::string& url,
                                                          const std::optional<HttpFields>& headers,
                                                          const std::optional<HttpFields>& params) {
  // The request's coroutine takes its inputs as parameters (copied into its
  // frame), not as lambda captures, which g++ 12 destroys twice here.
  awaitable<Answer> request = performOnPool(url, headers, params, timeout_, connectTimeout_, maxBodyBytes_);
  Answer a = co_await asio::co_spawn(httpPool(), std::move(request), use_awaitable);
  co_return std::make_unique<BufferedResponse>(a.status, std::move(a.body));
}

HttpStatusError::HttpStatusError(int status_, const std::string& url)
    : std::runtime_error("HTTP status " + std::to_string(status_) + " for " + url), status(status_) {}

void FetchCache::validate() const {
  if (refreshMinutes && *refreshMinutes == 0) throw std::invalid_argument("refreshMinutes must not be 0");
  if (refreshMinutes && (*refreshMinutes > kMaxRefreshMinutes || *refreshMinutes < -kMaxRefreshMinutes)) {
    throw std::invalid_argument("refreshMinutes must be a period of at most a year (525600 minutes), got " +
                                std::to_string(*refreshMinutes));
  }
  const fs::path key(filename);
  bool unsafe = filename.find('\0') != std::string::npos || key.is_absolute();
  for (const auto& part : key) unsafe = unsafe || part == "..";
  if (unsafe) throw AssertionError("unsafe cache key: " + py::repr(Value(filename)));
}

void FetchCache::open() {
  validate();
  fs::create_directories(cacheDir);
  // Writes cut short by a crash left their temporary files where this key's
  // entries live; nothing serves them, so they go.
  std::error_code ec;
  fs::path place = (cacheDir / filename).parent_path();
  for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isStaleTemporary(name) && it->is_regular_file(ec)) {
      std::error_code rm;
      if (fs::remove(it->path(), rm)) logger::info("Removed a temporary file left by a crash: {}", it->path().string());
    }
  }
}

std::string FetchCache::repr() const {
  return "FetchCache(session=<session>, url=" + py::repr(Value(url)) + ", filename=" + py::repr(Value(filename)) +
         ", refreshMinutes=" + (refreshMinutes ? std::to_string(*refreshMinutes) : std::string("None")) +
         ", headers=***, params=***, filepath=" + pathRepr(filepath) + ", cacheDir=" + pathRepr(cacheDir) + ")";
}

awaitable<std::string> FetchCache::get() {
  validate();
  std::string name = filename + "-" + easternDate(clock::now());
  if (refreshMinutes) {
    double period = std::trunc(clock::epochSeconds() / static_cast<double>(*refreshMinutes * 60));
    name += "-" + std::to_string(static_cast<std::int64_t>(period));
  }
  filepath = cacheDir / name;
  const fs::path path = *filepath;
  logger::trace("Using cache path: {} {}", path.string(), repr());

  if (fs::is_regular_file(path)) {
    logger::info("Returning previously cached path for {} at {}", filename, path.string());
    co_return normaliseLineEnds(readWhole(path));
  }
  // The place is checked before the request, so a key that cannot be
  // stored costs no request.
  struct stat st {};
  const fs::path dir = path.parent_path();
  if (::stat(dir.c_str(), &st) != 0) fileError("cannot store the cache entry", dir, errno);
  if (!S_ISDIR(st.st_mode)) fileError("cannot store the cache entry", dir, ENOTDIR);
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fileError("cannot store the cache entry", path, EISDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) fileError("cannot store the cache entry", dir, errno);
  logger::info("Fetching {} from {} into {}", filename, url, path.string());
  if (!session) throw std::invalid_argument("FetchCache has no session");
  auto response = co_await session->get(url, headers, params);
  if (response->status() < 200 || response->status() > 299) throw HttpStatusError(response->status(), url);
  std::string text = co_await response->text();
  writeAtomically(path, text);
  co_return text;
}

}  // namespace corvane::store
