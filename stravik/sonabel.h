#pragma once
// The client of the speech and sound service: asks it to speak a text
// (GET {url}/say) or to play a named sound (GET {url}/play). Every request
// is fire and forget: the answer is read to its end and dropped, and no
// failure ever reaches the caller. An answer that is no 2xx, too large or
// unreadable is a failure like a broken connection. Failures are logged as
// warnings: a spoken text's at most once per throttle window, a sound's
// every time.
//
// The HTTP side speaks HTTP/1.1 over plain TCP on the console's loop (no
// worker thread) and keeps connections alive between calls. It is used from
// the loop's thread only. The service's base address is STRAVIK_SONABEL_URL,
// read when a record is made; only http:// addresses are spoken.
#include "brimo/speech.h"
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/core/value.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace stravik {

// The time limits of the speech service's HTTP client, each on the clock
// facility.
struct SonabelTimeouts {
  corvane::clock::Duration connect = std::chrono::milliseconds(333);  // name look-up and connect
  corvane::clock::Duration write = std::chrono::milliseconds(333);    // sending the request
  corvane::clock::Duration pool = std::chrono::milliseconds(333);     // waiting for a free connection
  // The whole answer, from the end of the request to its last byte: a
  // service that stalls ends the call here instead of holding it for ever.
  corvane::clock::Duration read = std::chrono::seconds(60);
  // The rate floor, on the shared transport's terms: from the answer's
  // first byte on, each `minRateWindow` must bring minRate x minRateWindow
  // bytes, so a service trickling its answer costs one window. A zero rate
  // or window: no floor.
  std::size_t minRate = 1024;  // bytes a second
  corvane::clock::Duration minRateWindow = std::chrono::seconds(15);
};
// The setting every record's default client carries.
extern const SonabelTimeouts SONABEL_TIMEOUTS;

// A failure of a speech or sound request; the text is the failure's message.
struct SonabelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the speech client asks of an HTTP client: one GET whose answer is
// read to its end and dropped.
class SonabelHttp {
 public:
  virtual ~SonabelHttp() = default;
  // Completes once the whole answer has arrived with a 2xx status. A
  // failure throws SonabelError or boost::system::system_error (its
  // message says what went wrong); cancellation throws operation_aborted.
  virtual corvane::awaitable<void> get(std::string address) = 0;
};

// HTTP/1.1 GET over plain TCP with a keep-alive pool.
//
// - Addresses are "http://host[:port]/target"; anything else (another
//   scheme, user information, blanks or control characters) fails the
//   call before any connection is made.
// - At most `maxConnections` connections at a time over all hosts, idle
//   ones included; a call that finds none free waits up to the pool time-out
//   (an idle connection to another host is closed to make room).
// - A connection is kept for the next call when the answer was read to its
//   end and both sides keep the connection alive; an idle one is dropped
//   after kIdleLimit. A kept connection that the server closed meanwhile is
//   replaced once by a fresh one.
// - The answer's body is read to its end and dropped, at most kBodyCap
//   bytes as sent and, when its Content-Encoding is gzip or deflate, as
//   inflated (inflated only to be checked, a piece at a time). A longer
//   answer, a body whose gzip or deflate stream is broken or unfinished, an
//   answer slower than the rate floor and a status outside 200-299 fail the
//   call ("the service answered HTTP 500"); only an answer read whole keeps
//   its connection.
//
// Calls in flight keep the pool alive; destroying the client closes the
// idle connections once no call needs them.
class PooledHttpClient : public SonabelHttp {
 public:
  static constexpr std::size_t kMaxConnections = 10;
  static constexpr std::size_t kBodyCap = std::size_t(1) << 20;
  static constexpr double kIdleLimit = 15.0;  // seconds

  explicit PooledHttpClient(SonabelTimeouts timeouts = SONABEL_TIMEOUTS, std::size_t maxConnections = kMaxConnections);
  ~PooledHttpClient() override;
  PooledHttpClient(const PooledHttpClient&) = delete;
  PooledHttpClient& operator=(const PooledHttpClient&) = delete;

  corvane::awaitable<void> get(std::string address) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// STRAVIK_SONABEL_URL as set, or nullopt when unset.
std::optional<std::string> sonabelUrlFromEnvironment();

// The arguments of SonabelClient::say, by name.
struct SonabelSay {
  std::string voice = "Alex";
  std::string say = "Hello World";  // the text, also the key of the throttle
  double speed = 250;               // sent as an integer: a fraction is truncated
  // Further query parameters, in order, each value in its text form (str).
  std::vector<std::pair<std::string, corvane::Value>> extra{};
};

// The client record. Each default is computed afresh for every record; the
// fields may be given by position or by name (designated initialisers).
// A routine reaches the record when it runs, so the record must outlive
// the routines it made (SonabelSpeech keeps it alive for the console).
struct SonabelClient {
  // The service's base address; the request paths are appended as they
  // stand ("http://h:1/" gives "http://h:1//say").
  std::optional<std::string> url = sonabelUrlFromEnvironment();
  // Shared by every call; the record never closes it.
  std::shared_ptr<SonabelHttp> client = std::make_shared<PooledHttpClient>();
  // Text -> wall-clock time (epoch seconds) of its last logged failure.
  // Entries whose window has run out are dropped when a failure is logged.
  std::map<std::string, double> errorHistory{};
  // The least number of seconds between two logged failures of one text.
  int error_throttle_seconds = 30;

  // The routine asking the service to speak: GET {url}/say?voice=&say=
  // &speed=&prio=-100 then the extra parameters, names and values
  // percent-encoded. A speed that is not finite or beyond 64 bits, or an
  // extra parameter named voice, say or speed or given twice, throws
  // std::invalid_argument here, before any routine exists. An extra `prio`
  // sends nothing and counts as a failure of the text. A failure logs
  // "Speaking failed ({message, lower-cased}) for: {text}" unless the same
  // text's last logged failure is less than error_throttle_seconds old.
  corvane::awaitable<void> say(SonabelSay args = {});
  // The routine asking the service to play a sound: GET {url}/play?sound=.
  // Every failure logs "Sound failed to send!".
  corvane::awaitable<void> sound(std::string sound = "blip");
};

// The console's speech output over one SonabelClient record. Own it through
// a shared pointer: each routine it gives keeps it alive until it ends.
class SonabelSpeech : public brimo::Speech, public std::enable_shared_from_this<SonabelSpeech> {
 public:
  explicit SonabelSpeech(SonabelClient record = {}) : record_(std::move(record)) {}
  SonabelClient& record() { return record_; }
  // The record's say with the text alone (voice "Alex", speed 250).
  corvane::awaitable<void> say(std::string text) override;

 private:
  SonabelClient record_;
};

// The `say` and `sound` requests of this process that failed (refused,
// unanswered, no service address), whether or not a throttle kept them out
// of the log. A scripted run whose speech failed did not do what it asked.
std::size_t speechFailures();

// The query text of `params`: name=value pairs joined by "&", every byte but
// the unreserved ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string sonabelQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace stravik
