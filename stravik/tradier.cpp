/*
 * Fetches an option chain over HTTP and reduces it to open interest per strike and option type.
 * fetchChainBlocking does the network exchange: it checks the token and base address, sends the
 * request and turns transport, status and JSON failures into TradierError. fetchChain runs that
 * call on a worker through offload, and the coroutines built on it add the environment's settings
 * and the reduction. There optionRecords checks the document's shape and openInterestOf folds its
 * records into totals. An empty token ends the path early with nullopt, which is distinct from an
 * empty mapping.
 */
#include "stravik/tradier.h"

#include "corvane/core/async.h"
#include "corvane/core/http.h"

#include <openssl/crypto.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace stravik::tradier {

using corvane::Value;

namespace {

std::string envOr(const char* name, std::string fallback) {
  // A variable that is set but empty counts as unset and gives the fallback.
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

}  // namespace

long long openInterestCount(const Value& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound 9.0e18 lies below LLONG_MAX (about 9.22e18), so the cast stays in range; it cuts
    // toward zero, 12.9 to 12 and -3.7 to -3. NaN and infinities fall through to 0.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  return 0;
}

namespace {

// Strips every trailing slash because chainTarget begins with one and the two are simply joined.
// Other faults throw, before the request is built.
std::string normalisedBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!(base.starts_with("https://") || base.starts_with("http://")) || corvane::http::hasControlCharacter(base))
    throw TradierError("Tradier base address must begin with https:// or http://: " + base);
  // Plain http would carry the token in clear: only to this machine.
  if (base.starts_with("http://") && !corvane::http::isLoopbackHost(corvane::http::hostOf(base)))
    throw TradierError("Tradier base address must use https:// (http:// only for 127.0.0.1, ::1 or localhost): " +
                       base);
  return base;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings s;
  s.token = envOr("TRADIER_KEY", "");
  s.baseUrl = envOr("STRAVIK_TRADIER_URL", std::string(kDefaultBaseUrl));
  return s;
}

// Encoding keeps a "&" or "=" inside an argument from starting another parameter: "BRK/B" and
// "2025-01-17" give "?symbol=BRK%2FB&expiration=2025-01-17" after the path.
std::string chainTarget(std::string_view symbol, std::string_view expiration) {
  return std::string(kChainsPath) + "?symbol=" + percentEncode(symbol) + "&expiration=" + percentEncode(expiration);
}

std::optional<Value> fetchChainBlocking(const Settings& settings, std::string_view symbol,
                                        std::string_view expiration) {
  // Tested before the base address, so without a token even a malformed base address raises no
  // error.
  if (settings.token.empty()) return std::nullopt;
  if (corvane::http::hasControlCharacter(settings.token))
    throw TradierError("TRADIER_KEY holds a control character; refusing to send it");
  std::string url = normalisedBase(settings.baseUrl) + chainTarget(symbol, expiration);

  corvane::http::Request req;
  req.url = std::move(url);
  req.headers = {{"Authorization", "Bearer " + settings.token}, {"Accept", "application/json"}};
  req.timeout = settings.timeout;
  req.connectTimeout = settings.connectTimeout;
  req.idleTimeout = settings.idleTimeout;
  req.maxBodyBytes = settings.maxBodyBytes;
  corvane::http::Response res;
  try {
    res = corvane::http::perform(req);
  } catch (const corvane::http::HttpError& e) {
    if (e.kind() == corvane::http::HttpError::Kind::TooLarge)
      throw TradierError("Tradier response larger than " + std::to_string(settings.maxBodyBytes) + " bytes");
    throw TradierError(std::string("Tradier request failed: ") + e.what());
  }
  if (res.status == 401 || res.status == 403)
    throw TradierError("Tradier refused the token (HTTP " + std::to_string(res.status) + ")");
  // An error answer often has a JSON body too ({"fault": ...}); read as a
  // chain it would look like one without options.
  if (res.status != 200) throw TradierError("Tradier answered HTTP " + std::to_string(res.status));
  try {
    return Value::parse(res.body);
  } catch (const std::exception&) {
    throw TradierError("Tradier response is not JSON (HTTP " + std::to_string(res.status) + ")");
  }
}

// Takes its arguments by value because a coroutine can outlive the caller's strings; they are then
// moved into the job, which owns them while it runs.
corvane::awaitable<std::optional<Value>> fetchChain(Settings settings, std::string symbol, std::string expiration) {
  if (settings.token.empty()) co_return std::nullopt;
  // The job is a named local: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  std::function<std::optional<Value>()> job = [settings = std::move(settings), symbol = std::move(symbol),
                                               expiration = std::move(expiration)] {
    struct ThreadStop {
      // The worker's TLS state goes with the call, not with process exit.
      ~ThreadStop() { OPENSSL_thread_stop(); }
    } stop;
    // `stop` is destroyed after this call has returned or thrown, so its cleanup runs on the
    // worker thread in both cases.
    return fetchChainBlocking(settings, symbol, expiration);
  };
  auto doc = co_await corvane::async::offload(std::move(job));
  co_return doc;
}

corvane::awaitable<std::optional<Value>> fetch_chain_oi_from_tradier(std::string symbol, std::string expiration) {
  auto doc = co_await fetchChain(Settings::fromEnvironment(), std::move(symbol), std::move(expiration));
  co_return doc;
}

std::vector<Value> optionRecords(const Value& chain) {
  if (!chain.is_object()) throw TradierError("Tradier response is not a JSON object");
  auto options = chain.find("options");
  if (options == chain.end() || options->is_null()) return {};
  if (!options->is_object()) throw TradierError("Tradier response: \"options\" is not an object");
  auto option = options->find("option");
  if (option == options->end() || option->is_null()) return {};
  if (option->is_object()) return {*option};
  if (!option->is_array()) throw TradierError("Tradier response: \"option\" is not a list of records");
  std::vector<Value> out;
  out.reserve(option->size());
  for (const auto& rec : *option) {
    // One element that is not an object fails the whole chain, whereas openInterestOf merely skips
    // a record that lacks a usable strike or type.
    if (!rec.is_object()) throw TradierError("Tradier response: an option record is not an object");
    out.push_back(rec);
  }
  return out;
}

OpenInterestMap openInterestOf(const Value& chain) {
  OpenInterestMap out;
  // Maps each (strike, type) to its index in `out`, so `out` keeps first-seen order while repeats
  // are found quickly; indexes stay valid when the vector grows. Calls at 100 with 5, 105 with 7
  // and 100 with 3 give two entries, 100 with 8 and 105 with 7.
  std::map<std::pair<double, std::string>, std::size_t> at;
  for (const auto& rec : optionRecords(chain)) {
    auto strike = rec.find("strike");
    auto type = rec.find("option_type");
    if (strike == rec.end() || !strike->is_number() || type == rec.end() || !type->is_string()) continue;
    auto o = rec.find("open_interest");
    long long oi = o == rec.end() ? 0 : openInterestCount(*o);
    double k = corvane::asDouble(*strike);
    const auto& t = type->get_ref<const std::string&>();
    auto [it, fresh] = at.try_emplace({k, t}, out.size());
    if (fresh)
      out.push_back({k, t, oi});
    else
      out[it->second].openInterest += oi;
  }
  return out;
}

corvane::awaitable<std::optional<OpenInterestMap>> getOptionChainOIFromTradier(std::string symbol,
                                                                              std::string expiration) {
  auto chain = co_await fetch_chain_oi_from_tradier(std::move(symbol), std::move(expiration));
  if (!chain) co_return std::nullopt;
  co_return openInterestOf(*chain);
}

}  // namespace stravik::tradier
