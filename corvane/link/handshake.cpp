// The challenge-response handshake and its crypto (docs/handshake.md).
#include "corvane/link/pickle_cxn.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <map>
#include <stdexcept>

namespace corvane::link {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC* hmacAlgorithm() {
  static std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw std::runtime_error("OpenSSL offers no HMAC");
  return mac.get();
}

// The two ends of a connection as its socket names them.
struct Ends {
  std::string local, remote;
};

// Challenges this process has sent and not yet settled, with the connection
// each went out on. A challenge of ours that comes back on any other
// connection is a peer reflecting it to get it answered on our behalf, so the
// responder refuses it. It may come back on the far end of the very same
// connection (client and server in one process): that one is answered.
// Shared by every loop thread, hence the mutex.
class IssuedChallenges {
 public:
  void add(const Bytes& c, Ends where) {
    std::lock_guard lk(mu_);
    map_.emplace(c, std::move(where));
  }
  void remove(const Bytes& c) {
    std::lock_guard lk(mu_);
    map_.erase(c);
  }
  // True when `c` is ours and `here` is not the far end of the connection it
  // was sent on.
  bool reflected(const Bytes& c, const Ends& here) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(c);
    if (it == map_.end()) return false;
    return !(it->second.local == here.remote && it->second.remote == here.local);
  }

 private:
  mutable std::mutex mu_;
  std::map<Bytes, Ends> map_;
};

IssuedChallenges& issued() {
  static IssuedChallenges instance;
  return instance;
}

struct IssuedGuard {
  IssuedGuard(Bytes c, Ends where) : challenge(std::move(c)) { issued().add(challenge, std::move(where)); }
  ~IssuedGuard() { issued().remove(challenge); }
  IssuedGuard(const IssuedGuard&) = delete;
  IssuedGuard& operator=(const IssuedGuard&) = delete;
  Bytes challenge;
};

std::string printable(const Bytes& b) {
  std::string out = "b'";
  for (unsigned char c : b) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "'";
}

}  // namespace

Bytes hmacBlake2b(std::string_view key, std::string_view message) {
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!ctx) throw std::runtime_error("HMAC context allocation failed");
  char digestName[] = "BLAKE2B-512";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end()};
  // OpenSSL wants a non-null pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("HMAC-BLAKE2b failed");
  }
  Bytes out(EVP_MAX_MD_SIZE, '\0');
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1) {
    throw std::runtime_error("HMAC-BLAKE2b failed");
  }
  out.resize(len);
  if (len != DIGEST_LEN) throw std::runtime_error("HMAC-BLAKE2b gave an unexpected length");
  return out;
}

Bytes randomBytes(std::size_t n) {
  Bytes out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

awaitable<void> PickleCxn::challengeSend() {
  Bytes random = randomBytes(RANDBYTES_LEN);
  IssuedGuard outstanding(random, Ends{stream_->localAddress(), stream_->remoteAddress()});
  Bytes message(CHALLENGE);
  message += random;
  co_await stream_->write(message);
  Bytes expected = hmacBlake2b(authKey_, random);
  Bytes reply = co_await stream_->readExactly(CHALLENGE_REPLY_LEN);
  if (CRYPTO_memcmp(reply.data(), expected.data(), DIGEST_LEN) == 0) {
    co_await stream_->write(WELCOME);
    co_return;
  }
  co_await stream_->write(FAILURE);
  throw AuthenticationError("digest received didn't verify?");
}

awaitable<void> PickleCxn::challengeReply() {
  Bytes message = co_await stream_->readExactly(CHALLENGE_SEND_LEN);
  if (std::string_view(message).substr(0, CHALLENGE.size()) != CHALLENGE) {
    throw AssertionError("message = " + printable(message));
  }
  Bytes random = message.substr(CHALLENGE.size());
  if (issued().reflected(random, Ends{stream_->localAddress(), stream_->remoteAddress()})) {
    throw AuthenticationError("challenge received is one this process sent");
  }
  co_await stream_->write(hmacBlake2b(authKey_, random));
  Bytes verdict = co_await stream_->readExactly(WELCOME.size());
  if (verdict != WELCOME) throw AuthenticationError("digest sent was rejected");
}

}  // namespace corvane::link
