#pragma once
// The one HTTP transport every data client speaks through.
//
// A client (an option-chain reader, a filings reader, a market-data reader,
// a request-signing store harness, a speech service) builds a Request and
// calls perform(); it gets the status, the headers and the body back, or an
// HttpError. What the transport does, for every request, so that no client
// has to think about it:
//
//   - Schemes: only http:// and https:// URLs are accepted; the URL, every
//     header name and value, and the proxy are checked for control
//     characters (CR, LF, NUL ...). A refused request makes no connection
//     and throws HttpError with kind Refused.
//   - TLS: peer and host verification are always on, against the system's
//     certificate store. There is no switch to turn them off. SSL_CERT_FILE
//     (a bundle) and SSL_CERT_DIR (a hashed directory) name another store,
//     as they do for the websocket client's OpenSSL.
//   - Redirects: never followed. A 3xx comes back as a Response like any
//     other status, so a credential sent to one host never reaches another.
//   - Proxy: Request::proxy is used exactly as given, "" meaning "no proxy".
//     libcurl's own reading of http_proxy, HTTPS_PROXY, ALL_PROXY and
//     NO_PROXY from the environment is switched off: a program that wants
//     the environment's proxy reads it itself and passes it here. A proxy
//     password never appears in an error text.
//   - Time-outs: a whole-transfer limit and a connect limit, both finite
//     (a zero or negative limit is refused rather than read as "forever"),
//     and a stall limit (`idleTimeout`, 15 s): a transfer during which no
//     byte moves for that long ends. A time-out of any of the three is
//     HttpError kind TimedOut.
//   - Trickling servers: a rate floor (`minRate`, 1024 bytes a second, over
//     `minRateWindow`, 15 s): once the answer has begun, a transfer that
//     moves fewer than minRate x minRateWindow bytes in one window ends with
//     HttpError kind TooSlow, so a server that keeps the stall limit at bay
//     with a byte now and then costs one window, not the whole-transfer
//     limit. A status line or header line that comes a byte at a time is
//     such a trickle too (its bytes, counted by the kernel, start the window
//     and hold off the stall limit), not a silent server.
//   - Silent hosts: once a request to a server (scheme, host and port) has
//     timed out or trickled (TooSlow), the requests to that server in the
//     next `breakerPeriod` (30 s, on corvane::clock) fail at once with the
//     same kind and text, so a command that asks one dead server many
//     things waits for it once. Any answer from the server ends the period
//     early.
//   - Stopping: a call made under a stop request (corvane::stopping, which
//     offload() sets for the coroutine that awaits it) ends with kind
//     Cancelled within about a second of the request, connecting or
//     transferring, and is not begun when the stop came first.
//   - Paths: sent as given ("/a/../b" and "/." are not rewritten).
//   - Body: kept in Response::body up to Request::maxBodyBytes; one byte
//     more stops the transfer with HttpError kind TooLarge. The kept body
//     never reserves past the cap: an announced length is reserved once,
//     else the buffer doubles while small and takes the whole cap once it
//     passes an eighth of it, so a body held against its cap costs at most
//     1.125 times the cap, the move included. With a `sink`,
//     the body goes to the sink piece by piece instead (Response::body stays
//     empty), still counted against the cap; a sink that returns false
//     stops the transfer with kind Stopped.
//   - Status: any status is a Response, never an error: a 404 or a 503 is
//     for the client to read. Only a transport failure (name resolution,
//     connect, TLS, time-out, a broken connection), the cap, a stopping sink,
//     a stop request and a refused request throw.
//   - Retries: perform() tries once. performWithRetry() is the one retry
//     rule the clients share: a 429, a 5xx or a refused connection is tried
//     again after a pause, with a warning line naming the server and the
//     reason; a time-out, a stop and every other failure or status are final.
//   - Errors: HttpError::what() is one line of plain text (libcurl's own
//     description of the failure, or the reason for the refusal) with no
//     URL query, header value, cookie or password in it; clients put their
//     own prefix in front ("Tradier request failed: ...").
//
// Threading: perform() blocks for the whole exchange; call it from a worker
// thread (corvane::async::offload), never from the console's loop. Calls on
// different threads are independent: each opens and closes its own
// connection; the only thing kept between calls is the record of servers
// that timed out lately (guarded, shared by all threads). libcurl itself is
// loaded on the first call (corvane::curlapi); a missing libcurl is an
// HttpError of kind Transport at that call. A worker thread that ran
// perform() over https holds OpenSSL per-thread state until it calls
// OPENSSL_thread_stop() (or exits).
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  // "GET", "POST", "PUT", "DELETE" or "HEAD"; anything else is refused.
  std::string method = "GET";
  // Absolute http:// or https:// URL; its query already percent-encoded
  // (percentEncode) where it carries outside text.
  std::string url;
  // Sent in this order, as given. libcurl adds Host, Accept: */*, and for
  // a body Content-Length; a header of the same name here replaces its
  // default ("Content-Type" replaces application/x-www-form-urlencoded for a
  // POST). A body is sent at once, without "Expect: 100-continue", unless
  // an Expect header is given here.
  Headers headers;
  // The request body, sent as is (POST and PUT). Unset: no body.
  std::optional<std::string> body;
  // "" for none, else "http://[user:password@]host:port" (or https://,
  // socks5:// ...) as libcurl reads CURLOPT_PROXY.
  std::string proxy;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // The most body bytes accepted, whether kept or handed to the sink.
  std::size_t maxBodyBytes = 16u << 20;
  // When set, receives the body in pieces as it arrives; return false to
  // stop the transfer. Called on the thread running perform(). Not called
  // for the empty body.
  std::function<bool(std::string_view piece)> sink;
  // When set, called once with the final response's status and headers,
  // before the first body piece reaches the sink (or, for an empty body,
  // when the transfer ends), on the thread running perform(): a streaming
  // caller learns the status while the body is still on its way.
  std::function<void(long status, const Headers& headers)> onHeaders;
  // A transfer during which no byte is sent or received for this long
  // (connecting included) fails with kind TimedOut. It is checked about once
  // a second, so it ends up to a second late. Zero or negative: no stall
  // limit (the whole-transfer `timeout` still holds).
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(15)};
  // The rate floor: from the answer's first byte on, each `minRateWindow`
  // of the transfer must move at least minRate x minRateWindow bytes (sent
  // and received, headers included), else the transfer fails with kind
  // TooSlow. Checked about once a second, like the stall limit. A zero rate
  // or a zero or negative window: no floor.
  std::size_t minRate = 1024;  // bytes a second
  std::chrono::milliseconds minRateWindow{std::chrono::seconds(15)};
  // When set, called once per perform() when the connection to the server
  // (or the proxy) is made, before the request is sent, on the thread
  // running perform(): a rate limiter counts a request from the moment the
  // server sees it. A libcurl that cannot tell calls it at the answer's
  // first header line instead (later, never earlier).
  std::function<void()> onConnected;
  // How long a time-out of this request's server makes its later requests
  // fail at once (see Silent hosts above); zero or negative: this request
  // neither waits out nor starts such a period.
  std::chrono::milliseconds breakerPeriod{std::chrono::seconds(30)};
};

struct Response {
  long status = 0;  // the final response's status (after a proxy CONNECT, the origin's)
  // Every header line of the final response, in order, names as sent and
  // values without surrounding blanks. Repeated names (Set-Cookie) repeat.
  Headers headers;
  std::string body;  // empty when the request had a sink

  // The first value of the header, compared case-insensitively; nullopt
  // when absent.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header, in order (for Set-Cookie).
  std::vector<std::string> headerValues(std::string_view name) const;
};

class HttpError : public std::runtime_error {
 public:
  enum class Kind {
    Refused,    // the request was not sent: bad scheme, method, control character, limit
    Transport,  // connect, name resolution, TLS, broken connection, no libcurl
    TimedOut,   // the connect, whole-transfer or stall limit passed (or did so lately: Silent hosts)
    TooLarge,   // the body exceeded Request::maxBodyBytes
    TooSlow,    // the answer came slower than the rate floor (or did so lately: Silent hosts)
    Stopped,    // the sink returned false
    Cancelled,  // the calling thread's stop request (corvane::stopping) was set
  };
  HttpError(Kind kind, const std::string& text, bool connectionRefused = false)
      : std::runtime_error(text), kind_(kind), connectionRefused_(connectionRefused) {}
  Kind kind() const { return kind_; }
  // A Transport failure because the server refused the connection (nothing
  // listens): the one transport failure worth another try.
  bool connectionRefused() const { return connectionRefused_; }

 private:
  Kind kind_;
  bool connectionRefused_;
};

// Performs one exchange as described above. Blocking. Throws HttpError.
Response perform(const Request& request);

// How performWithRetry() tries again.
struct RetryPolicy {
  // Tries in all, the first one included; 1 or less: no retry.
  int attempts = 3;
  // The pause before the second try, the third ...; the last one repeats.
  // Slept on corvane::clock (virtual in tests).
  std::vector<std::chrono::milliseconds> pauses{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  // Runs before every try (a rate limiter's wait); may throw to give up.
  std::function<void()> beforeTry;
  // Names the client in the retry line ("Yahoo Finance").
  std::string client = "HTTP";
};

// perform() under the retry rule: a response with status 429 or 5xx, or a
// refused connection, is tried again while tries are left; before each new
// try one warning line is logged: "<client>: <reason> from <url without
// query>; try <n> of <attempts> in <pause> s". The last response is
// returned, whatever its status, or the last failure thrown. A time-out, a
// stop request, an oversized body, a trickle and a refused request end it
// at once.
Response performWithRetry(const Request& request, const RetryPolicy& policy);

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~
// (so "/" and "=" are encoded too): for a path segment or a query value.
std::string percentEncode(std::string_view text);

// True when the text holds a byte below 0x20 or 0x7f.
bool hasControlCharacter(std::string_view text);

// The URL without its query and fragment ("https://h/p?q=1" -> "https://h/p"),
// for naming a request in a log line or an error without what it carried.
std::string withoutQuery(std::string_view url);

// The host of an http:// or https:// URL, lower-cased, without brackets,
// user information or port ("http://u@[::1]:80/x" -> "::1"); "" when the
// text is not such a URL.
std::string hostOf(std::string_view url);

// True when `host` names this machine's loopback interface: "localhost",
// a dotted IPv4 address in 127.0.0.0/8, or ::1.
// Purely textual: no name is resolved.
bool isLoopbackHost(std::string_view host);

}  // namespace corvane::http
