/*
 * Provides the link tests with connected stream pairs, timed loop runs, temporary directories,
 * predictable bytes and self-signed certificates. Socket set-up is synchronous, so a pair is ready
 * for use before the event loop runs.
 */
#include "support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace linktest {

StreamPair streamPair(asio::io_context& io) {
  asio::local::stream_protocol::socket x(io), y(io);
  asio::local::connect_pair(x, y);
  return {link::Stream::fromUnix(std::move(x)), link::Stream::fromUnix(std::move(y))};
}

// Port 0 lets the system pick a free port, which connect reads back from the acceptor.
TcpListener::TcpListener(asio::io_context& io_)
    : io(io_), acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

StreamPair TcpListener::connect() {
  asio::ip::tcp::socket client(io), served(io);
  // Connecting before accepting works on one thread, because the kernel completes the connection
  // in the listen queue.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(served);
  return {link::Stream::fromTcp(std::move(client)), link::Stream::fromTcp(std::move(served))};
}

void runFor(asio::io_context& io, std::chrono::milliseconds d) {
  // A loop that has run out of work stays stopped, and run_for would return at once without this.
  io.restart();
  io.run_for(d);
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("corvane-link-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename());
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The product alone repeats every 256 bytes; the quotient shifts it, so byte 0 is 0 but byte 256
  // is 1.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return s;
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first: 1001 becomes E9 03 00 00.
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The memory belongs to the BIO and has no terminator, so it is copied by length.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// The names use OpenSSL's subjectAltName syntax, such as "DNS:localhost".
TestCertificate makeTestCertificate(const std::string& names) {
  static long serial = 1;
  auto fail = [](const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("no key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Starting a minute ago tolerates small clock differences; validity ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane test"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
  if (!san) fail("bad subjectAltName");
  // X509_add_ext stores a copy, so the original is freed here.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing");
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free), keyBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace linktest
