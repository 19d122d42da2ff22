#pragma once
// FetchCache: the text behind a URL, kept in a file per key and Eastern date.
//
// A record serves one request: build it with a session, a URL and a key
// (`filename`), call open() once, then await get(). The cache file is
//   cacheDir / (filename + "-" + YYYY-MM-DD [+ "-" + period])
// where the date is today's in US/Eastern and, when refreshMinutes is set,
// period = trunc(unix seconds / (refreshMinutes * 60)), counted from the
// epoch (a negative period keeps its own minus sign: "prices-2024-01-05--7").
// A file that exists is served without a request; otherwise the session
// fetches the URL and the body becomes the file. Only the key, the date and
// the period name an entry: url, headers and params do not.
//
// The file holds exactly the body text. A hit reads it back with CR LF and
// lone CR line ends turned into LF; a fetch returns the body unchanged. A body
// is written under a temporary name and renamed, so a failed write is never
// served; an answer with a status outside 200-299 throws HttpStatusError and
// caches nothing. Files are never deleted or refreshed here.
//
// All time comes from corvane::clock. get() runs on the caller's event loop;
// its only suspensions are the session's two operations.
#include "corvane/core/asio.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::store {

using HttpFields = std::map<std::string, std::string>;

// An answer of an HTTP session.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  // The whole body as text.
  virtual awaitable<std::string> text() = 0;
};

// What FetchCache needs of an HTTP client: one GET with optional headers and
// query parameters.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  virtual awaitable<std::unique_ptr<HttpResponse>> get(const std::string& url, const std::optional<HttpFields>& headers,
                                                        const std::optional<HttpFields>& params) = 0;
};

// An HttpSession over the shared HTTP transport (corvane/core/http.h) and
// its rules: each request runs on a worker thread (corvane::async::offload,
// so a cancelled caller stops it) with finite time-outs (the whole transfer,
// the connect, and 15 s without a byte); only http:// and https://;
// redirects are not followed (a 3xx is an answer like any other, which
// FetchCache refuses as an HttpStatusError); the proxy is `proxy` as given,
// "" for none, never one from the environment. A transport failure or
// time-out throws std::runtime_error ("GET <url> failed: <reason>"). A body
// above `maxBodyBytes` (64 MiB by default) is refused with
// std::runtime_error ("... the body is larger than N bytes") as soon as it
// is known: from the declared length, else when the bytes received pass the
// cap.
inline constexpr std::size_t kDefaultMaxBodyBytes = 64u << 20;

class CurlSession : public HttpSession {
 public:
  explicit CurlSession(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       std::chrono::milliseconds connectTimeout = std::chrono::seconds(10),
                       std::size_t maxBodyBytes = kDefaultMaxBodyBytes, std::string proxy = "");
  awaitable<std::unique_ptr<HttpResponse>> get(const std::string& url, const std::optional<HttpFields>& headers,
                                                const std::optional<HttpFields>& params) override;

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connectTimeout_;
  std::size_t maxBodyBytes_;
  std::string proxy_;
};

struct HttpStatusError : std::runtime_error {
  HttpStatusError(int status, const std::string& url);
  int status;
};

struct FetchCache {
  std::shared_ptr<HttpSession> session = nullptr;
  std::string url = {};
  std::string filename = {};  // the cache key: relative, no "..", no NUL
  std::optional<std::int64_t> refreshMinutes = std::nullopt;
  std::optional<HttpFields> headers = std::nullopt;
  std::optional<HttpFields> params = std::nullopt;
  std::optional<std::filesystem::path> filepath = std::nullopt;  // set by get()
  std::filesystem::path cacheDir = ".cache";

  // Periods longer than this (a year, either sign) are refused.
  static constexpr std::int64_t kMaxRefreshMinutes = 525600;

  // Creates cacheDir with its missing parents and removes temporary files
  // that writes cut short by a crash left beside this key's entries
  // ("<name>.tmp-<pid>-<n>" of a process that no longer runs). Throws what
  // get() would for an unsafe key or a bad refresh period, before touching
  // anything.
  void open();
  // The entry's text, from its file or freshly fetched. Sets `filepath`.
  // An unsafe key (absolute, with "..", with a NUL) throws AssertionError and
  // refreshMinutes 0 or beyond a year throws std::invalid_argument, before
  // any log, file test or request. A place where the entry cannot be stored
  // (its directory missing or not writable, a directory at its path) throws
  // std::filesystem::filesystem_error with the system's errno before the
  // request; session and file failures pass through, file errors with their
  // real errno.
  awaitable<std::string> get();
  // The one-line text form used in the trace log (headers and params masked).
  std::string repr() const;

 private:
  void validate() const;
};

}  // namespace corvane::store
