#include "corvane/core/ulid.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

namespace corvane {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int decodeChar(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 0; i < 32; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

// The previous ULID, so that two made in the same millisecond still sort in
// the order they were made.
std::mutex gMu;
std::uint64_t gLastMillis = 0;
std::array<std::uint8_t, 10> gLastRandom{};
bool gHaveLast = false;

// Adds one to the 80-bit big-endian number; false on overflow.
bool increment(std::array<std::uint8_t, 10>& r) {
  for (int i = 9; i >= 0; --i) {
    if (++r[static_cast<std::size_t>(i)] != 0) return true;
  }
  return false;
}

}  // namespace

Ulid Ulid::generate() {
  auto sinceEpoch = clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  auto millis = static_cast<std::uint64_t>(ms < 0 ? 0 : ms) & 0xFFFFFFFFFFFFull;

  std::array<std::uint8_t, 10> random{};
  {
    std::lock_guard lk(gMu);
    // Same millisecond as the previous one: count up from it instead of
    // drawing, so the two still sort in creation order.
    if (gHaveLast && millis == gLastMillis) {
      millis = gLastMillis;
      random = gLastRandom;
      if (!increment(random)) {
        // 2^80 ULIDs in one millisecond: move on to the next one.
        ++millis;
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
          throw std::runtime_error("random source failed");
        }
      }
    } else if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      throw std::runtime_error("random source failed");
    }
    gLastMillis = millis;
    gLastRandom = random;
    gHaveLast = true;
  }

  Ulid u;
  for (int i = 0; i < 6; ++i) {
    u.bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  }
  for (std::size_t i = 0; i < 10; ++i) u.bytes_[6 + i] = random[i];
  return u;
}

std::string Ulid::str() const {
  // 128 bits in 26 groups of 5, the first group holding only 3 bits.
  std::string out(kTextLength, '0');
  unsigned __int128 v = 0;
  for (auto b : bytes_) v = (v << 8) | b;
  for (int i = static_cast<int>(kTextLength) - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::optional<Ulid> Ulid::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  unsigned __int128 v = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int d = decodeChar(text[i]);
    if (d < 0) return std::nullopt;
    if (i == 0 && d > 7) return std::nullopt;  // above 2^128 - 1
    v = (v << 5) | static_cast<unsigned>(d);
  }
  Ulid u;
  for (int i = 15; i >= 0; --i) {
    u.bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return u;
}

clock::TimePoint Ulid::time() const {
  std::uint64_t millis = 0;
  for (std::size_t i = 0; i < 6; ++i) millis = (millis << 8) | bytes_[i];
  return clock::TimePoint(std::chrono::duration_cast<clock::Duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(millis))));
}

std::string newUlid() { return Ulid::generate().str(); }

}  // namespace corvane
