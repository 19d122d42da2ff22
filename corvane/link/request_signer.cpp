/*
 * Turns a method, a path, a host and a time into the two headers that authenticate one bodiless
 * request. The constructor splits the host into the scope labels, and getHeaders passes the
 * clock's time through getHeadersAt to signRequest, which does the real work. There the path is
 * normalised, the request text is hashed, the hash goes into a second text, and that text is
 * signed with a key derived from the secret. Digests and keys travel as raw octets and become
 * hexadecimal only where they enter a text.
 */
#include "corvane/link/request_signer.h"

#include <date/date.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace corvane::link {
namespace {

// One fetch of the digest for the process: fetching per call costs a lookup
// in OpenSSL's provider tables every time.
const EVP_MD* sha256() {
  // A throw inside the initializer leaves the static unset, so the next call tries the fetch
  // again. Once set, the digest is shared by all callers and never freed.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) throw std::runtime_error("OpenSSL has no SHA256 digest");
    return m;
  }();
  return md;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The views point into the caller's text, which must outlive them. An empty host still gives one
// empty label.
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(host.substr(start));
      return out;
    }
    out.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

std::string hexLower(std::string_view octets) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(octets.size() * 2);
  // The octet must be unsigned: a negative char would shift to a negative index into digits. 0xAF
  // gives "af".
  for (unsigned char c : octets) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view octets) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(octets.data(), octets.size(), out, &len, sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string canonicalUri(std::string_view uri) {
  if (uri.empty()) return "/";
  std::string decoded;
  decoded.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" stays literal. "%41" becomes 4 * 16
    // + 1 = 65, "A". Decoded output is not scanned again: "%2541" becomes "%41" and is then
    // encoded back to "%2541".
    if (uri[i] == '%' && i + 2 < uri.size() && hexDigit(uri[i + 1]) >= 0 && hexDigit(uri[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexDigit(uri[i + 1]) * 16 + hexDigit(uri[i + 2])));
      i += 2;
    } else {
      decoded.push_back(uri[i]);
    }
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size() * 3);
  for (unsigned char c : decoded) {
    if (keptAsIs(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string SignatureV4::sign(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), out, &len))
    throw std::runtime_error("HMAC-SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string SignatureV4::getSignatureKey(std::string_view key, std::string_view dateStamp,
                                         std::string_view regionName, std::string_view serviceName) {
  // Each raw result keys the next step, so the order is part of the outcome. The key depends on
  // day, region and service, not on the request.
  std::string seed = "AWS4";
  seed.append(key);
  auto kDate = sign(seed, dateStamp);
  auto kRegion = sign(kDate, regionName);
  auto kService = sign(kRegion, serviceName);
  return sign(kService, "aws4_request");
}

SignatureParts signRequest(std::string_view access_key, std::string_view secret_key, std::string_view host,
                           std::string_view region, std::string_view service, std::string_view method,
                           std::string_view uri, clock::TimePoint t) {
  auto secs = date::floor<std::chrono::seconds>(t);
  SignatureParts parts;
  parts.amzdate = date::format("%Y%m%dT%H%M%SZ", secs);
  // Cut from amzdate rather than formatted separately, so the scope's day always matches the
  // signed time: "20150830T123600Z" gives "20150830".
  const std::string datestamp = parts.amzdate.substr(0, 8);

  std::string canonical;
  canonical.append(method).append("\n");
  canonical.append(canonicalUri(uri)).append("\n");
  canonical.append("\n");  // the query string is never signed
  canonical.append("host:").append(host).append("\n");
  canonical.append("x-amz-date:").append(parts.amzdate).append("\n");
  canonical.append("\n");
  // These names must match the header lines above in content and order, and the SignedHeaders text
  // in the authorization value below.
  canonical.append("host;x-amz-date\n");
  canonical.append(sha256Hex(""));
  parts.canonical_request = std::move(canonical);

  std::string scope = datestamp;
  scope.append("/").append(region).append("/").append(service).append("/aws4_request");
  parts.string_to_sign = "AWS4-HMAC-SHA256\n" + parts.amzdate + "\n" + scope + "\n" + sha256Hex(parts.canonical_request);

  auto key = SignatureV4::getSignatureKey(secret_key, datestamp, region, service);
  auto signature = hexLower(SignatureV4::sign(key, parts.string_to_sign));
  parts.authorization = "AWS4-HMAC-SHA256 Credential=";
  parts.authorization.append(access_key).append("/").append(scope);
  parts.authorization.append(", SignedHeaders=host;x-amz-date, Signature=").append(signature);
  return parts;
}

SignatureV4::SignatureV4(std::string access_key_, std::string secret_key, std::string host_)
    : access_key(std::move(access_key_)), host(std::move(host_)), secret_key_(std::move(secret_key)) {
  // Splits the member, not the moved-from parameter host_, so the views stay valid while the
  // labels are copied.
  auto parts = labels(host);
  if (parts.size() < 3)
    throw std::invalid_argument("host needs at least three labels (bucket.service.region...)");
  bucket = std::string(parts[0]);
  service = std::string(parts[1]);
  region = std::string(parts[2]);
  // The length check guarantees a dot after the first label. For
  // "mybucket.s3.us-east-1.example.com" this skips 8 + 1 characters and leaves
  // "s3.us-east-1.example.com".
  endpoint = host.substr(bucket.size() + 1);
  empty_payload = sha256Hex("");
}

// The host is signed but not returned, so the caller must send a Host header with the same text,
// and x-amz-date unchanged.
SignedHeaders SignatureV4::getHeadersAt(std::string_view method, std::string_view uri, clock::TimePoint t) const {
  auto parts = signRequest(access_key, secret_key_, host, region, service, method, uri, t);
  return {{"x-amz-date", std::move(parts.amzdate)}, {"Authorization", std::move(parts.authorization)}};
}

SignedHeaders SignatureV4::getHeaders(std::string_view method, std::string_view uri) const {
  return getHeadersAt(method, uri, clock::now());
}

}  // namespace corvane::link
