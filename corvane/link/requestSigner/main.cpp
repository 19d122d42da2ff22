// requestSigner: downloads one object from an S3-style bucket with a GET
// signed by SignatureV4, writes the body to ./got.out and times each phase.
//
//   requestSigner ACCESS SECRET URL
//
// SECRET "-" reads the first line of standard input and "env:NAME" that
// variable, so the secret need not stand on the command line where `ps`
// shows it; any other word is taken as the secret itself. An empty secret
// (or no line on standard input) is refused before anything is signed or
// sent: no store accepts it. The secret is in no output, log line or error.
//
// The host of URL is the bucket host (bucket.service.region...); it is
// signed and sent as the Host header without the port, so a server that
// checks the signature sees the host that was signed. The query, if any, is
// sent but not signed. The response status is printed, not judged: an error
// body lands in got.out like any other.
#include "corvane/core/curlapi.h"
#include "corvane/core/http.h"
#include "corvane/core/log.h"
#include "corvane/jobs/timer.h"
#include "corvane/link/request_signer.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using corvane::jobs::Timer;
namespace http = corvane::http;
namespace logger = corvane::logger;

constexpr std::size_t kChunkBytes = 1u << 20;  // pieces written to got.out, at most
constexpr std::size_t kQueuedBytes = 8u << 20;  // the transfer waits when the writer lags this far

struct UrlParts {
  std::string host;
  std::string path;
};

// libcurl's own URL parser, so the host and path are exactly what the
// transfer will use. A URL it refuses is refused here with libcurl's reason.
UrlParts splitUrl(const std::string& url) {
  using UrlNew = CURLU* (*)();
  using UrlSet = CURLUcode (*)(CURLU*, CURLUPart, const char*, unsigned int);
  using UrlGet = CURLUcode (*)(CURLU*, CURLUPart, char**, unsigned int);
  using UrlFree = void (*)(CURLU*);
  using UrlError = const char* (*)(CURLUcode);
  auto urlNew = reinterpret_cast<UrlNew>(corvane::curlapi::symbol("curl_url"));
  auto urlSet = reinterpret_cast<UrlSet>(corvane::curlapi::symbol("curl_url_set"));
  auto urlGet = reinterpret_cast<UrlGet>(corvane::curlapi::symbol("curl_url_get"));
  auto urlFree = reinterpret_cast<UrlFree>(corvane::curlapi::symbol("curl_url_cleanup"));
  auto urlError = reinterpret_cast<UrlError>(corvane::curlapi::symbol("curl_url_strerror"));
  CURLU* u = urlNew();
  if (!u) throw std::runtime_error("out of memory");
  UrlParts parts;
  auto take = [&](CURLUPart part, std::string& into) {
    char* text = nullptr;
    if (urlGet(u, part, &text, 0) == CURLUE_OK && text) {
      into = text;
      corvane::curlapi::api().free(text);
    }
  };
  CURLUcode rc = urlSet(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    urlFree(u);
    const char* why = urlError(rc);
    throw std::runtime_error("the URL is refused: " + std::string(why ? why : "unknown URL error"));
  }
  std::string scheme;
  take(CURLUPART_SCHEME, scheme);
  take(CURLUPART_HOST, parts.host);
  take(CURLUPART_PATH, parts.path);
  urlFree(u);
  // The transfer takes http and https only: any other scheme is refused
  // here, before anything is signed or printed.
  if (scheme != "http" && scheme != "https") {
    throw std::runtime_error("the URL is refused: only http and https URLs are fetched, not " + scheme);
  }
  return parts;
}

std::string readSecret(const std::string& word) {
  std::string secret;
  if (word == "-") {
    if (!std::getline(std::cin, secret)) throw std::runtime_error("no secret on standard input");
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  } else if (word.rfind("env:", 0) == 0) {
    const char* v = std::getenv(word.c_str() + 4);
    if (!v) throw std::runtime_error("the secret's variable " + word.substr(4) + " is not set");
    secret = v;
  } else {
    secret = word;
  }
  if (secret.empty()) throw std::runtime_error("the secret is empty");
  return secret;
}

// Hands the body from the transfer thread to the writer, in order, with a
// bound on what waits in between.
class BodyQueue {
 public:
  // Transfer side. Returns false when the writer has given up.
  bool push(std::string_view piece) {
    std::unique_lock lock(m_);
    room_.wait(lock, [&] { return queued_ < kQueuedBytes || abandoned_; });
    if (abandoned_) return false;
    pieces_.emplace_back(piece);
    queued_ += piece.size();
    ready_.notify_all();
    return true;
  }
  void headers(long status) {
    std::lock_guard lock(m_);
    status_ = status;
    ready_.notify_all();
  }
  void finish(std::exception_ptr error) {
    std::lock_guard lock(m_);
    done_ = true;
    error_ = error;
    ready_.notify_all();
  }

  // Writer side: the status once the headers are in (rethrows a failure
  // that came before them).
  long waitHeaders() {
    std::unique_lock lock(m_);
    ready_.wait(lock, [&] { return status_.has_value() || done_; });
    if (!status_) {
      if (error_) std::rethrow_exception(error_);
      throw std::runtime_error("the transfer ended without a response");
    }
    return *status_;
  }
  // Up to kChunkBytes of the body; nullopt at the end (rethrows a failure).
  std::optional<std::string> next() {
    std::unique_lock lock(m_);
    ready_.wait(lock, [&] { return !pieces_.empty() || done_; });
    if (pieces_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return std::nullopt;
    }
    std::string out;
    while (!pieces_.empty() && out.size() + pieces_.front().size() <= kChunkBytes) {
      out += pieces_.front();
      queued_ -= pieces_.front().size();
      pieces_.pop_front();
    }
    if (out.empty()) {  // one piece larger than a chunk: split it
      auto& front = pieces_.front();
      out = front.substr(0, kChunkBytes);
      front.erase(0, kChunkBytes);
      queued_ -= kChunkBytes;
    }
    room_.notify_all();
    return out;
  }
  void abandon() {
    std::lock_guard lock(m_);
    abandoned_ = true;
    room_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<std::string> pieces_;
  std::size_t queued_ = 0;
  std::optional<long> status_;
  bool done_ = false, abandoned_ = false;
  std::exception_ptr error_;
};

int run(int argc, char** argv) {
  if (argc != 4) {
    logger::error("Run as:\n" + std::string(argv[0] ? argv[0] : "requestSigner") + ": access secret url");
    return 1;
  }
  const std::string access = argv[1];
  const std::string secret = readSecret(argv[2]);
  const std::string url = argv[3];

  UrlParts target = splitUrl(url);
  if (target.host.empty()) throw std::runtime_error("the URL has no host");
  // An empty path is requested as "/", and signed the same way.
  if (target.path.empty()) target.path = "/";
  if (std::count(target.host.begin(), target.host.end(), '.') < 2)
    throw std::runtime_error("the host " + target.host + " has fewer than three labels (bucket.service.region...)");

  http::Headers headers;
  {
    Timer signing("Signing...");
    Timer::Scope scope(signing);
    corvane::link::SignatureV4 sig(access, secret, target.host);
    headers.emplace_back("Host", target.host);
    for (auto& h : sig.getHeaders("GET", target.path)) headers.push_back(std::move(h));
  }

  std::printf("\nBEGIN REQUEST++++++++++++++++++++++++++++++++++++\n");
  std::printf("Request URL = %s\n", url.c_str());
  std::fflush(stdout);

  BodyQueue queue;
  http::Request request;
  request.url = url;
  request.headers = headers;
  request.proxy = "";
  request.connectTimeout = std::chrono::seconds(10);
  request.idleTimeout = std::chrono::seconds(60);
  // No limit on the whole transfer or the size: the object is as large as it
  // is, and a stalled transfer is ended by the idle limit.
  request.timeout = std::chrono::hours(24 * 365);
  request.maxBodyBytes = std::numeric_limits<std::size_t>::max();
  request.onHeaders = [&](long status, const http::Headers&) { queue.headers(status); };
  request.sink = [&](std::string_view piece) { return queue.push(piece); };

  std::thread transfer([&] {
    try {
      http::perform(request);
      queue.finish(nullptr);
    } catch (...) {
      queue.finish(std::current_exception());
    }
  });
  struct Joiner {
    std::thread& t;
    BodyQueue& q;
    ~Joiner() {
      q.abandon();
      t.join();
    }
  } joiner{transfer, queue};

  long status = 0;
  {
    Timer requesting("Requesting...");
    Timer::Scope scope(requesting);
    status = queue.waitHeaders();
  }

  std::printf("\nRESPONSE++++++++++++++++++++++++++++++++++++\n");
  std::printf("Response code: %ld\n\n", status);
  std::fflush(stdout);

  {
    Timer writing("Writing...");
    Timer::Scope scope(writing);
    std::ofstream out("got.out", std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create got.out");
    while (auto piece = queue.next()) {
      if (piece->empty()) continue;
      out.write(piece->data(), static_cast<std::streamsize>(piece->size()));
      if (!out) throw std::runtime_error("cannot write got.out");
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write got.out");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    corvane::logger::error("requestSigner failed: {}", std::string(e.what()));
    return 2;
  }
}
