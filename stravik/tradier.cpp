#include "stravik/tradier.h"

#include "corvane/core/async.h"
#include "corvane/core/curlapi.h"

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
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// A libcurl that cannot be loaded is a transport failure like any other.
const corvane::curlapi::Api& globalInit() {
  const corvane::curlapi::Api* loaded = nullptr;
  try {
    loaded = &corvane::curlapi::api();
  } catch (const corvane::curlapi::LoadError& e) {
    throw TradierError(std::string("Tradier request failed: ") + e.what());
  }
  const auto& curl = *loaded;
  static std::once_flag once;
  std::call_once(once, [&curl] { curl.globalInit(CURL_GLOBAL_DEFAULT); });
  return curl;
}

struct Body {
  std::string data;
  std::size_t cap = 0;
  bool overflow = false;
};

std::size_t writeBody(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * nmemb;
  if (body->data.size() + n > body->cap) {
    body->overflow = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  body->data.append(ptr, n);
  return n;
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
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  return 0;
}

namespace {

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string normalisedBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!(base.starts_with("https://") || base.starts_with("http://")) || hasControlCharacter(base))
    throw TradierError("Tradier base address must begin with https:// or http://: " + base);
  return base;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings s;
  s.token = envOr("TRADIER_KEY", "");
  s.baseUrl = envOr("STRAVIK_TRADIER_URL", std::string(kDefaultBaseUrl));
  return s;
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

std::string chainTarget(std::string_view symbol, std::string_view expiration) {
  return std::string(kChainsPath) + "?symbol=" + percentEncode(symbol) + "&expiration=" + percentEncode(expiration);
}

std::optional<Value> fetchChainBlocking(const Settings& settings, std::string_view symbol,
                                        std::string_view expiration) {
  if (settings.token.empty()) return std::nullopt;
  if (hasControlCharacter(settings.token))
    throw TradierError("TRADIER_KEY holds a control character; refusing to send it");
  std::string url = normalisedBase(settings.baseUrl) + chainTarget(symbol, expiration);

  const auto& api = globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easyInit(), api.easyCleanup);
  if (!curl) throw TradierError("Tradier request: could not create an HTTP client");
  std::string auth = "Authorization: Bearer " + settings.token;
  curl_slist* raw = api.slistAppend(nullptr, auth.c_str());
  if (raw) raw = api.slistAppend(raw, "Accept: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(raw, api.slistFreeAll);
  if (!headers) throw TradierError("Tradier request: out of memory");

  Body body;
  body.cap = settings.maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  api.easySetopt(h, CURLOPT_URL, url.c_str());
  api.easySetopt(h, CURLOPT_HTTPGET, 1L);
  api.easySetopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  api.easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
  api.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxBodyBytes));
  api.easySetopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  api.easySetopt(h, CURLOPT_WRITEDATA, &body);
  api.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = api.easyPerform(h);
  long status = 0;
  api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl.reset();  // the client is closed before anything is decoded or raised
  headers.reset();

  if (body.overflow || rc == CURLE_FILESIZE_EXCEEDED)
    throw TradierError("Tradier response larger than " + std::to_string(settings.maxBodyBytes) + " bytes");
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(api.easyStrerror(rc));
    throw TradierError("Tradier request failed: " + detail);
  }
  try {
    return Value::parse(body.data);
  } catch (const std::exception&) {
    throw TradierError("Tradier response is not JSON (HTTP " + std::to_string(status) + ")");
  }
}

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
    if (!rec.is_object()) throw TradierError("Tradier response: an option record is not an object");
    out.push_back(rec);
  }
  return out;
}

OpenInterestMap openInterestOf(const Value& chain) {
  OpenInterestMap out;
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
