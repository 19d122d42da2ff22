#pragma once
// The Tradier option-chain reader: one expiration's option chain, with the
// open interest of every listed option, from the Tradier market-data API.
//
//   GET {base}/v1/markets/options/chains?symbol=S&expiration=YYYY-MM-DD
//   Authorization: Bearer {token}
//   Accept: application/json
//
// A 401 or 403 means the token was refused and raises TradierError "Tradier
// refused the token (HTTP 401)"; any other status but 200 raises "Tradier
// answered HTTP 500" (with its status), whatever the body, so an error
// answer is never read as an empty chain; a 200 body is decoded as JSON and
// handed back unchanged; docs/tradier.md shows the parts the indicators read.
//
// Safe form of the request:
//   - `symbol` and `expiration` are percent-encoded into the query;
//   - the whole transfer has a time-out, and so do the connect and a stall
//     (no byte for `idleTimeout`);
//   - TLS peer and host verification stay on;
//   - the body is capped (`maxBodyBytes`); a larger one is an error;
//   - redirects are not followed, so the token never goes to another host;
//   - only https is spoken, and plain http to a loopback address (127.0.0.0/8,
//     ::1, localhost) for a local stand-in; any other http:// base address is
//     refused before a connection is made;
//   - the token appears in the request header and nowhere else: not in a log
//     line, not in an error text. A token holding a line break or another
//     control character is refused before any connection is made.
//
// Blocking calls (`fetchChainBlocking`) belong on a worker thread; the
// awaitable forms offload them so the console's loop never blocks. Nothing
// is kept between calls: each makes and closes its own connection.
#include "corvane/core/asio.h"
#include "corvane/core/http.h"
#include "corvane/core/value.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stravik::tradier {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.tradier.com";
inline constexpr std::string_view kChainsPath = "/v1/markets/options/chains";

// A transport failure (name resolution, connect, TLS, time-out, a body over
// the cap), a refused setting, a refused token (401/403), or a body that is
// not JSON. The text never holds the token.
struct TradierError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Settings {
  // Scheme, host and optional port, e.g. "https://api.tradier.com" or
  // "http://127.0.0.1:8123" (http:// for loopback hosts only); a trailing
  // "/" is dropped.
  std::string baseUrl{kDefaultBaseUrl};
  std::string token;  // empty: no request is made
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(15)};
  std::size_t maxBodyBytes = 16u << 20;

  // Read afresh from the process environment: the token from TRADIER_KEY,
  // the base address from STRAVIK_TRADIER_URL when set and not empty.
  static Settings fromEnvironment();
};

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~
using corvane::http::percentEncode;

// The request target: path and query ("/v1/...chains?symbol=..&expiration=..").
std::string chainTarget(std::string_view symbol, std::string_view expiration);

// The chain document, or nullopt when `settings.token` is empty (no request
// is made then). Throws TradierError as described above. Blocking.
std::optional<corvane::Value> fetchChainBlocking(const Settings& settings, std::string_view symbol,
                                                 std::string_view expiration);

// The same, offloaded from the calling loop.
corvane::awaitable<std::optional<corvane::Value>> fetchChain(Settings settings, std::string symbol,
                                                             std::string expiration);

// fetchChain with the settings of the environment, read at the call.
corvane::awaitable<std::optional<corvane::Value>> fetch_chain_oi_from_tradier(std::string symbol,
                                                                             std::string expiration);

// The option records of a chain document: the list under "options" ->
// "option"; a single record there is read as a list of one; a missing or
// null "options" or "option" gives an empty list. Throws TradierError when
// either member is present with another shape (text, a number ...).
std::vector<corvane::Value> optionRecords(const corvane::Value& chain);

// An open-interest figure as a count: a whole number, or a finite float cut
// toward zero; anything else (null, text, out of range) counts as 0.
long long openInterestCount(const corvane::Value& v);

// One entry of the open-interest mapping: (strike, option type) -> count.
struct OpenInterest {
  double strike = 0.0;
  std::string optionType;  // "call" marks a call; every other type is a put
  long long openInterest = 0;
};
using OpenInterestMap = std::vector<OpenInterest>;

// The open-interest mapping of a chain document, one entry per (strike,
// option type) in first-seen order, counts of repeated pairs added. Records
// without a numeric strike or a text type are left out; absent or null open
// interest counts as 0.
OpenInterestMap openInterestOf(const corvane::Value& chain);

// The open-interest mapping of one expiration, as the indicators await it:
// nullopt when no token is configured, an empty mapping when the chain lists
// nothing. Transport and decoding errors propagate as TradierError.
corvane::awaitable<std::optional<OpenInterestMap>> getOptionChainOIFromTradier(std::string symbol,
                                                                              std::string expiration);

}  // namespace stravik::tradier
