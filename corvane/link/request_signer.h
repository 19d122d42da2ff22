#pragma once
// Signature Version 4 ("AWS4-HMAC-SHA256") for bodiless requests to a bucket
// of an S3-style storage service.
//
// A SignatureV4 is built once per access key, secret key and host and then
// hands out the two authentication headers of one request at a time:
//
//   SignatureV4 sig(access, secret, "mybucket.s3.us-east-1.example.com");
//   auto headers = sig.getHeaders("GET", "/path/to/object");
//   // headers[0] = {"x-amz-date", "20150830T123600Z"}
//   // headers[1] = {"Authorization", "AWS4-HMAC-SHA256 Credential=..."}
//
// The subset of the scheme it signs, on purpose:
//   - the payload hash is always that of the empty payload, whatever the
//     method, so only requests without a body verify;
//   - the canonical query string is always empty: a query sent with the
//     request is not covered and does not verify at a strict server;
//   - exactly two headers are signed, host then x-amz-date;
//   - the path is percent-decoded, then encoded once keeping "/" and "~"
//     (the object-storage rule): "%2F" therefore signs as a plain slash;
//   - region and service are the third and second labels of the host
//     (bucket.service.region.rest), not settings. `signRequest` takes them
//     explicitly for callers (and checkers) whose host does not have them.
//
// Percent-decoding keeps a "%" that is not followed by two hexadecimal
// digits as a literal "%" (which then signs as "%25"); decoded octets are
// encoded as octets whether or not they form UTF-8. An empty path signs as
// "/", as the scheme asks.
//
// The secret key is used only to derive the signing key: it appears in no
// returned value, message or text form of the record.
//
// Thread safety: every operation only reads the record; any number of calls
// may run at once from any threads. The time comes from corvane::clock
// (virtual in tests), whole UTC seconds, fractions dropped.
#include "corvane/core/clock.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::link {

// Ordered (name, value) pairs: "x-amz-date" first, then "Authorization".
using SignedHeaders = std::vector<std::pair<std::string, std::string>>;

// Every intermediate text of one signature, for checkers and tests.
struct SignatureParts {
  std::string amzdate;            // YYYYMMDD'T'HHMMSS'Z'
  std::string canonical_request;  // eight lines, no final line feed
  std::string string_to_sign;     // four lines, no final line feed
  std::string authorization;      // the Authorization header's value
};

class SignatureV4 {
 public:
  // Throws std::invalid_argument when `host` has fewer than three
  // "."-separated labels (empty labels count: "a..b" has three).
  SignatureV4(std::string access_key, std::string secret_key, std::string host);

  // The two headers of one request at the clock's current second.
  SignedHeaders getHeaders(std::string_view method, std::string_view uri) const;
  // The same at a given instant (fractions of a second dropped).
  SignedHeaders getHeadersAt(std::string_view method, std::string_view uri, clock::TimePoint t) const;

  // HMAC-SHA-256 of `msg` under `key`: 32 raw octets.
  static std::string sign(std::string_view key, std::string_view msg);
  // The signing key (32 raw octets) for a secret, a date stamp (YYYYMMDD),
  // a region and a service.
  static std::string getSignatureKey(std::string_view key, std::string_view dateStamp, std::string_view regionName,
                                     std::string_view serviceName);

  std::string access_key;
  std::string host;
  // Derived once at construction; not recomputed if `host` changes later.
  std::string bucket;         // first label
  std::string service;        // second label
  std::string region;         // third label
  std::string endpoint;       // host without its first label
  std::string empty_payload;  // SHA-256 of no octets, lower-case hex

 private:
  std::string secret_key_;
};

// The whole computation with an explicit scope: what SignatureV4 does with
// the host's labels, for any region and service.
SignatureParts signRequest(std::string_view access_key, std::string_view secret_key, std::string_view host,
                           std::string_view region, std::string_view service, std::string_view method,
                           std::string_view uri, clock::TimePoint t);

// The canonical URI of a path: decoded once, encoded once ("/" and "~" and
// RFC 3986's unreserved characters kept), "" as "/".
std::string canonicalUri(std::string_view uri);

// Lower-case hexadecimal of raw octets; SHA-256 of octets as lower-case hex.
std::string hexLower(std::string_view octets);
std::string sha256Hex(std::string_view octets);

}  // namespace corvane::link
