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
//     (a zero or negative limit is refused rather than read as "forever").
//   - Body: kept in Response::body up to Request::maxBodyBytes; one byte
//     more stops the transfer with HttpError kind TooLarge. With a `sink`,
//     the body goes to the sink piece by piece instead (Response::body stays
//     empty), still counted against the cap; a sink that returns false
//     stops the transfer with kind Stopped.
//   - Status: any status is a Response, never an error: a 404 or a 503 is
//     for the client to read. Only a transport failure (name resolution,
//     connect, TLS, time-out, a broken connection), the cap, a stopping sink
//     and a refused request throw.
//   - Errors: HttpError::what() is one line of plain text (libcurl's own
//     description of the failure, or the reason for the refusal) with no
//     URL query, header value, cookie or password in it; clients put their
//     own prefix in front ("Tradier request failed: ...").
//
// Threading: perform() blocks for the whole exchange; call it from a worker
// thread (corvane::async::offload), never from the console's loop. Calls on
// different threads are independent: each opens and closes its own
// connection, nothing is shared or kept between calls. libcurl itself is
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
  // When positive, a transfer that moves no byte for this long (rounded up
  // to whole seconds) fails with kind Transport; for long downloads whose
  // whole-transfer `timeout` is set out of reach.
  std::chrono::milliseconds idleTimeout{0};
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
    Transport,  // connect, name resolution, TLS, time-out, broken connection, no libcurl
    TooLarge,   // the body exceeded Request::maxBodyBytes
    Stopped,    // the sink returned false
  };
  HttpError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Performs one exchange as described above. Blocking. Throws HttpError.
Response perform(const Request& request);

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
