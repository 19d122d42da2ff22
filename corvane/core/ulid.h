#pragma once
// ULIDs: 128-bit identifiers that sort by creation time.
//
// Layout: the first 48 bits are the creation time in milliseconds since the
// Unix epoch (read through corvane::clock, so virtual time gives virtual
// ULIDs), the last 80 bits are random (OpenSSL's RAND_bytes). The canonical
// text form is 26 characters of Crockford base32 (0-9 and A-Z without I, L, O
// and U), most significant bits first, so text order is time order.
//
// Within one process, ULIDs made in the same millisecond are strictly
// increasing: the random part of the previous one is incremented instead of
// drawn again. (A clock that steps back gives smaller ULIDs: the time part
// always tells the truth.) Thread-safe.
#include "corvane/core/clock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class Ulid {
 public:
  static constexpr std::size_t kTextLength = 26;

  // A new ULID for the current instant. Throws std::runtime_error when the
  // random source fails (it never falls back to a weaker one).
  static Ulid generate();
  // Parses the canonical text form; lower case is accepted. nullopt for any
  // other length, a character outside the alphabet, or a value above 2^128-1.
  static std::optional<Ulid> parse(std::string_view text);

  // The 26-character canonical text form, upper case.
  std::string str() const;
  // The creation instant, to the millisecond.
  clock::TimePoint time() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Ulid::generate().str(): the common use, a unique sortable name.
std::string newUlid();

}  // namespace corvane
