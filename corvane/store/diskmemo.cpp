/*
 * Keeps the body of a GET in a dated file and answers from that file while its name stays current.
 * FetchCache::get builds the name, returns the file if it exists, and otherwise checks the
 * directory, asks the session and stores the text through writeAtomically. CurlSession does the
 * blocking transfer on a worker thread and hands back a BufferedResponse that already holds the
 * whole body. open() comes before get(), which creates no directories. Both run validate() first,
 * as the record's fields are public and can change between the calls.
 */
#include "corvane/store/diskmemo.h"

#include "corvane/core/async.h"
#include "corvane/core/clock.h"
#include "corvane/core/http.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/tzfile.h"
#include "corvane/store/errors.h"

#include <date/date.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane::store {

namespace {

class BufferedResponse : public HttpResponse {
 public:
  BufferedResponse(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int status() const override { return status_; }
  awaitable<std::string> text() override { co_return body_; }

 private:
  int status_;
  std::string body_;
};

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

// The offset is taken for the instant itself, so daylight saving is followed: 2024-01-05 03:00 UTC
// has offset -5 h, falls at 22:00 of the day before and returns "2024-01-04".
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
  // O_EXCL refuses a name that exists already; the process id separates processes and the serial
  // separates writes within one. When this open fails the call has created nothing, hence no
  // unlink.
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
  // close() can report a write error that was held back until now, so its result decides whether
  // the rename may happen. The descriptor is not closed a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fileError("cannot write", tmp, e);
  }
  // Both names are in one directory, so rename() replaces the target in one step: a reader opens
  // either the old file or the complete new one.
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
  // The cap of nine digits keeps the number within pid_t and std::stol.
  // "prices-2024-01-05.tmp-4711-0" passes with pid 4711; "a.tmp-2024-01-05", a real entry for key
  // "a.tmp", fails because "01-05" is not all digits.
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)) || dash > 9) return false;
  long pid = std::stol(std::string(rest.substr(0, dash)));
  if (pid <= 0 || pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only tests for the process. Another error than ESRCH, such as
  // EPERM for another user's process, means it may still be writing, so the file stays.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string pathRepr(const std::optional<fs::path>& p) {
  if (!p) return "None";
  return "PosixPath(" + py::repr(Value(p->string())) + ")";
}

}  // namespace

CurlSession::CurlSession(std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout,
                         std::size_t maxBodyBytes, std::string proxy)
    : timeout_(timeout), connectTimeout_(connectTimeout), maxBodyBytes_(maxBodyBytes), proxy_(std::move(proxy)) {}

awaitable<std::unique_ptr<HttpResponse>> CurlSession::get(const std::string& url,
                                                          const std::optional<HttpFields>& headers,
                                                          const std::optional<HttpFields>& params) {
  http::Request req;
  req.url = url;
  if (params && !params->empty()) {
    std::string query;
    for (const auto& [k, v] : *params) {
      if (!query.empty()) query += '&';
      query += http::percentEncode(k) + "=" + http::percentEncode(v);
    }
    req.url += (url.find('?') == std::string::npos ? '?' : '&') + query;
  }
  if (headers) {
    for (const auto& [k, v] : *headers) {
      // A line break would end the header early and turn the rest into further header lines; a
      // colon in the name would move the point where the value begins.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("header name or value holds a line break");
      req.headers.emplace_back(k, v);
    }
  }
  req.timeout = timeout_;
  req.connectTimeout = connectTimeout_;
  req.maxBodyBytes = maxBodyBytes_;
  req.proxy = proxy_;
  // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
  std::function<http::Response()> job = [req = std::move(req), url, max = maxBodyBytes_] {
    struct ThreadStop {
      // The worker's TLS state goes with the call, not with process exit.
      ~ThreadStop() { OPENSSL_thread_stop(); }
    } stop;
    try {
      return http::perform(req);
    } catch (const http::HttpError& e) {
      if (e.kind() == http::HttpError::Kind::TooLarge)
        throw std::runtime_error("GET " + url + " failed: the body is larger than " + std::to_string(max) + " bytes");
      throw std::runtime_error("GET " + url + " failed: " + e.what());
    }
  };
  http::Response res = co_await async::offload(std::move(job));
  co_return std::make_unique<BufferedResponse>(static_cast<int>(res.status), std::move(res.body));
}

HttpStatusError::HttpStatusError(int status_, const std::string& url)
    : std::runtime_error("HTTP status " + std::to_string(status_) + " for " + url), status(status_) {}

void FetchCache::validate() const {
  // Zero would make get() divide by zero when it works out the period.
  if (refreshMinutes && *refreshMinutes == 0) throw std::invalid_argument("refreshMinutes must not be 0");
  if (refreshMinutes && (*refreshMinutes > kMaxRefreshMinutes || *refreshMinutes < -kMaxRefreshMinutes)) {
    throw std::invalid_argument("refreshMinutes must be a period of at most a year (525600 minutes), got " +
                                std::to_string(*refreshMinutes));
  }
  // Joining cacheDir with an absolute path would drop cacheDir, a ".." part could climb out of it,
  // and a NUL would cut the name short at the system calls. Parts are compared whole, so a key
  // such as "a..b" passes.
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
  // Key "a/b" has its entries in cacheDir/a, and only that directory is scanned. If it does not
  // exist, ec is set and the loop is skipped without an error.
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
    // With refreshMinutes 15 the divisor is 900 s: 1704466800 s (2024-01-05 15:00 UTC) gives
    // 1893852, and the period stays the same until 15:15, when a new file is due. validate()
    // limits the minutes to 525600, so the product with 60 cannot overflow.
    double period = std::trunc(clock::epochSeconds() / static_cast<double>(*refreshMinutes * 60));
    name += "-" + std::to_string(static_cast<std::int64_t>(period));
  }
  filepath = cacheDir / name;
  // A local copy, because filepath is a public field that could change while the coroutine is
  // suspended; the write then goes to the path checked here.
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
  // lstat() looks at the entry itself, so a dangling link is refused like a directory. A regular
  // file, or a link to one, was served above.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fileError("cannot store the cache entry", path, EISDIR);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) fileError("cannot store the cache entry", dir, errno);
  logger::info("Fetching {} from {} into {}", filename, url, path.string());
  if (!session) throw std::invalid_argument("FetchCache has no session");
  auto response = co_await session->get(url, headers, params);
  if (response->status() < 200 || response->status() > 299) throw HttpStatusError(response->status(), url);
  std::string text = co_await response->text();
  // When two records fetch the same entry at once, both write it and the last rename stays. A
  // failed write throws, and the caller gets no text.
  writeAtomically(path, text);
  co_return text;
}

}  // namespace corvane::store
