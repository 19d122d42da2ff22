/*
 * Checks request signing against fixed expected strings, from path encoding and key derivation up
 * to the finished Authorization header. The suite vectors give signRequest the region and service
 * outright, while SignatureV4 takes them from the host name. Tests pass the time in explicitly, so
 * results repeat; the last one sets a virtual clock instead and expects the same headers.
 */
#include "corvane/link/request_signer.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace corvane::link;
using namespace date;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// This is 12:36:00 UTC on 30 August 2015, seen below as 20150830T123600Z in the date header and as
// 20150830 in the scope. The hard-coded signatures depend on it.
const corvane::clock::TimePoint kSuiteTime = sys_days{2015_y / 8 / 30} + hours(12) + minutes(36);

// Relies on the signature being the last field, since it returns everything after the ten
// characters of the marker. Without a marker the result is empty, so a caller's comparison fails
// instead of substr throwing.
std::string signatureOf(const std::string& authorization) {
  auto at = authorization.find("Signature=");
  return at == std::string::npos ? "" : authorization.substr(at + 10);
}

// The published Signature Version 4 test suite's requests that fall inside
// the signed subset (no body, no query, host and x-amz-date only).
TEST(RequestSigner, SuiteVectorsWithAnExplicitScope) {
  struct Case {
    const char* name;
    const char* method;
    const char* uri;
    // Either the full 64 hex digits or just the first eight; the check below accepts both.
    const char* signaturePrefix;
  };
  const Case cases[] = {
      {"get-vanilla", "GET", "/", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-unreserved", "GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", "07ef7494"},
      {"get-utf8", "GET", "/\xe1\x88\xb4", "8318018e"},
      {"get-space", "GET", "/example space/", "65248758"},
      {"get-slashes-unnormalized", "GET", "//example//", "87cca117"},
      {"post-vanilla", "POST", "/", "5da7c1a2"},
  };
  for (const auto& c : cases) {
    auto parts = signRequest("AKIDEXAMPLE", kSuiteSecret, "example.amazonaws.com", "us-east-1", "service", c.method,
                             c.uri, kSuiteTime);
    auto sig = signatureOf(parts.authorization);
    // An eight-digit prefix would not notice a truncated signature, so the length is checked
    // separately.
    EXPECT_EQ(sig.size(), 64u) << c.name;
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test; a mismatch gives npos.
    EXPECT_EQ(sig.rfind(c.signaturePrefix, 0), 0u) << c.name << ": " << sig;
    EXPECT_EQ(parts.amzdate, "20150830T123600Z");
  }
  auto vanilla = signRequest("AKIDEXAMPLE", kSuiteSecret, "example.amazonaws.com", "us-east-1", "service", "GET", "/",
                             kSuiteTime);
  // The plain GET is checked stage by stage, so a failure shows where signing went astray. This
  // hash returns as the last line of the string to sign. In the canonical request, the empty third
  // line is the absent query and the closing hash is SHA-256 of an empty body.
  EXPECT_EQ(sha256Hex(vanilla.canonical_request), "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(vanilla.canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vanilla.string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(vanilla.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(RequestSigner, SigningKeyDerivation) {
  // The derived key is raw bytes, hence hexLower before comparing; sign likewise gives the 32 raw
  // bytes of the digest, not 64 hex digits.
  EXPECT_EQ(hexLower(SignatureV4::getSignatureKey(kSuiteSecret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  EXPECT_EQ(SignatureV4::sign("key", "msg").size(), 32u);
}

TEST(RequestSigner, ScopeComesFromTheHostLabels) {
  SignatureV4 sig("AKIDEXAMPLE", kSuiteSecret, "examplebucket.s3.us-east-1.amazonaws.com");
  EXPECT_EQ(sig.bucket, "examplebucket");
  EXPECT_EQ(sig.service, "s3");
  EXPECT_EQ(sig.region, "us-east-1");
  EXPECT_EQ(sig.endpoint, "s3.us-east-1.amazonaws.com");
  EXPECT_EQ(sig.empty_payload, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto headers = sig.getHeadersAt("GET", "/test.txt", kSuiteTime);
  // The signature also covers host, but that header is not returned, so the caller must send the
  // same host it signed for.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].first, "x-amz-date");
  EXPECT_EQ(headers[0].second, "20150830T123600Z");
  EXPECT_EQ(headers[1].first, "Authorization");
  EXPECT_EQ(headers[1].second,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=b3188f327467cafbecb0e57c8415dedfbe48f1bcc5b152ce490c5a7903d91115");
  // The secret stands in no header; the access key exactly once.
  for (const auto& [name, value] : headers) EXPECT_EQ(value.find(kSuiteSecret), std::string::npos) << name;
  // Equal first and last positions mean a single occurrence; the full comparison above already
  // proves there is one.
  EXPECT_EQ(headers[1].second.find("AKIDEXAMPLE"), headers[1].second.rfind("AKIDEXAMPLE"));
}

TEST(RequestSigner, HostLabels) {
  struct Case {
    const char* host;
    bool ok;
    const char* service;
    const char* region;
    const char* endpoint;
  };
  const Case cases[] = {
      {"b.s.r", true, "s", "r", "s.r"},
      {"b.s.r.example.com", true, "s", "r", "s.r.example.com"},
      {"a..b", true, "", "b", ".b"},
      {"127.0.0.1", true, "0", "0", "0.0.1"},
      {"a.b", false, "", "", ""},
      {"a", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    if (!c.ok) {
      EXPECT_THROW(SignatureV4("k", "s", c.host), std::invalid_argument) << c.host;
      continue;
    }
    SignatureV4 sig("k", "s", c.host);
    EXPECT_EQ(sig.service, c.service) << c.host;
    EXPECT_EQ(sig.region, c.region) << c.host;
    EXPECT_EQ(sig.endpoint, c.endpoint) << c.host;
  }
}

TEST(RequestSigner, CanonicalPaths) {
  // Escapes are decoded once and the result is encoded afresh, so %7E becomes a bare tilde and
  // lower-case hex turns upper-case. A decoded %2F is then an ordinary slash, giving "//x", and a
  // plus is a literal plus, not a space.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/a b+c/%7Efile~.txt", "/a%20b%2Bc/~file~.txt"},
      {"/%2Fx", "//x"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/caf%C3%A9", "/caf%C3%A9"},
      {"/caf%c3%a9", "/caf%C3%A9"},
      // A stray percent stays a literal percent; lone octets stay octets.
      {"/100%", "/100%25"},
      {"/%zz%4", "/%25zz%254"},
      {"/%FF", "/%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalUri(in), out) << in;
}

TEST(RequestSigner, TimeIsWholeUtcSeconds) {
  SignatureV4 sig("AKID", "secret", "bucket.s3.us-east-1.example.com");
  // One second before midnight, so that a single added second changes the date in the scope as
  // well as the time.
  auto base = sys_days{2026_y / 12 / 18} + hours(23) + minutes(59) + seconds(59);
  auto at = [&](corvane::clock::TimePoint t) { return sig.getHeadersAt("GET", "/o", t); };
  // A fraction is dropped, never rounded into the next second.
  EXPECT_EQ(at(base), at(base + milliseconds(999)));
  EXPECT_EQ(at(base)[0].second, "20261218T235959Z");
  // The next second changes date header and signature; midnight the scope.
  auto next = at(base + seconds(1));
  EXPECT_EQ(next[0].second, "20261219T000000Z");
  EXPECT_NE(signatureOf(next[1].second), signatureOf(at(base)[1].second));
  EXPECT_NE(next[1].second.find("/20261219/us-east-1/s3/aws4_request"), std::string::npos);
}

TEST(RequestSigner, ReadsTheClockFacility) {
  corvane::clock::VirtualTime vt(kSuiteTime);
  SignatureV4 sig("AKIDEXAMPLE", kSuiteSecret, "examplebucket.s3.us-east-1.amazonaws.com");
  EXPECT_EQ(sig.getHeaders("GET", "/test.txt"), sig.getHeadersAt("GET", "/test.txt", kSuiteTime));
}

}  // namespace
