/*
 * Does decimal floating-point arithmetic, rounding half to even to the precision and exponent
 * bounds of a context. A value is a sign, an integer coefficient and a power-of-ten exponent; a
 * coefficient below 10^38 sits in a 128-bit integer, a larger one in a shared GMP integer. An
 * operation settles NaN, infinities and zeros first, then computes the exact result or one with
 * surplus digits, and hands it to fix or fixSmall, which round it and raise overflow. The 128-bit
 * branches mirror the GMP ones and give way to them where a value would not fit, so the two must
 * change together. Powers are tried exactly first and otherwise approximated with MPFR.
 */
#include "corvane/decimal/decimal.h"

#include <mpfr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace corvane {

namespace {

using Signal = DecimalError::Signal;

// Literal exponents beyond this are refused, so that exponent sums and
// differences of two operands never overflow 64 bits.
constexpr std::int64_t kMaxLiteralExponent = 100'000'000'000'000'000LL;

// Being [[noreturn]], it may end a branch of a function that returns a value, as the bad lambda in
// parse relies on.
[[noreturn]] void raise(Signal s, const std::string& why) { throw DecimalError(s, why); }

// ------------------------------------------------ 128-bit coefficients

using Small = Decimal::Small;
// 10^38 is the largest power of ten below 2^128 (about 3.4 * 10^38). There is room to spare for a
// doubled remainder or for the sum of two coefficients, which roundKeepSmall and add depend on.
constexpr int kSmallDigits = 38;

// Entry i is 10^i, up to and including 10^38. The table has no range check, so a shift taken from
// exponents must be shown to be at most 38 before it is used as an index.
constexpr std::array<Small, kSmallDigits + 1> POW10_SMALL = [] {
  std::array<Small, kSmallDigits + 1> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();
// Coefficients below this are held in 128 bits.
constexpr Small kSmallLimit = POW10_SMALL[kSmallDigits];

// Entry i is 5^i. It stops at 5^55, just under 2^128; 5^56 would no longer fit.
constexpr std::array<Small, 56> POW5_SMALL = [] {
  std::array<Small, 56> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 5;
  return t;
}();

// Number of digits of c (1 for zero): from its bit length, then one compare.
int smallDigits(Small c) {
  // Zero has to leave here: __builtin_clzll is undefined for 0.
  if (c == 0) return 1;
  auto hi = static_cast<std::uint64_t>(c >> 64), lo = static_cast<std::uint64_t>(c);
  int bits = hi ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll(lo);
  // 1233 / 4096 is just above log10(2), so t is the digit count or one less. For 999 and 1000
  // alike, bits is 10 and t is 3; the compare with 10^3 then gives 3 and 4. Even 128 bits give t =
  // 38, the last index of the table.
  int t = (bits * 1233) >> 12;
  return t + (c >= POW10_SMALL[static_cast<std::size_t>(t)] ? 1 : 0);
}

// Division in 64 bits where both fit (the common case, and far cheaper).
void divmodSmall(Small n, Small d, Small& q, Small& r) {
  if ((n >> 64) == 0 && (d >> 64) == 0) {
    auto n64 = static_cast<std::uint64_t>(n), d64 = static_cast<std::uint64_t>(d);
    q = n64 / d64;
    r = n64 % d64;
  } else {
    q = n / d;
    r = n % d;
  }
}

// Drops the trailing zeros of c (not zero); returns how many.
std::int64_t stripZerosSmall(Small& c) {
  std::int64_t n = 0;
  // Without this test the loop would never end, as 0 leaves remainder 0 each time.
  if (c == 0) return 0;
  for (;;) {
    Small q, r;
    divmodSmall(c, 10, q, r);
    if (r != 0) return n;
    c = q;
    ++n;
  }
}

// roundKeep for a 128-bit coefficient; 0 <= keep < n.
Small roundKeepSmall(Small c, std::int64_t n, std::int64_t keep) {
  // The caller must keep `keep` within 0 and n - 1, so that drop is a valid table index. A carry
  // can yield one digit more than asked for: 999 kept to 2 digits gives 100. fixSmall and quantize
  // check for that afterwards.
  std::int64_t drop = n - keep;
  Small p = POW10_SMALL[static_cast<std::size_t>(drop)];
  Small q, r;
  divmodSmall(c, p, q, r);
  r *= 2;  // below 2 * 10^38, which 128 bits hold
  // Comparing 2r with p tells below, at or above half without a fraction. For 125 kept to 2 digits
  // q is 12 and 2r = 10 = p, a tie, and the even 12 stays; 135 gives the odd 13, which goes up to
  // 14.
  if (r > p || (r == p && (q & 1) != 0)) q += 1;
  return q;
}

mpz_class toMpz(Small c) {
  mpz_class r;
  std::uint64_t w[2] = {static_cast<std::uint64_t>(c), static_cast<std::uint64_t>(c >> 64)};
  // Order -1 means the least significant word comes first, matching w; toSmall exports with the
  // same layout.
  mpz_import(r.get_mpz_t(), 2, -1, sizeof(std::uint64_t), 0, 0, w);
  return r;
}

// c (not negative) in 128 bits when it is below 10^38.
std::optional<Small> toSmall(const mpz_class& c) {
  // The size test must come before the export, which would otherwise write past the two words of
  // w. For zero mpz_export writes nothing, which is why w starts out cleared.
  if (mpz_sizeinbase(c.get_mpz_t(), 2) > 128) return std::nullopt;
  std::uint64_t w[2] = {0, 0};
  mpz_export(w, nullptr, -1, sizeof(std::uint64_t), 0, 0, c.get_mpz_t());
  Small v = (static_cast<Small>(w[1]) << 64) | w[0];
  if (v >= kSmallLimit) return std::nullopt;
  return v;
}

std::string smallText(Small c) {
  // A 128-bit number has at most 39 digits, so 48 bytes suffice. Digits are produced last first
  // and written backwards from the end; the do-while makes zero come out as "0".
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    Small q, r;
    divmodSmall(c, 10, q, r);
    *--p = static_cast<char>('0' + static_cast<int>(r));
    c = q;
  } while (c != 0);
  return std::string(p, end);
}

// 10^n, from a table for the small powers every operation uses.
mpz_class pow10(std::int64_t n) {
  // Built once, on the first call, and only read after that.
  static const std::vector<mpz_class> table = [] {
    std::vector<mpz_class> t(64);
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  // n must not be negative: a negative n would pass this test and turn into a huge index.
  if (n < static_cast<std::int64_t>(table.size())) return table[static_cast<std::size_t>(n)];
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, static_cast<unsigned long>(n));
  return r;
}

std::int64_t digitCount(const mpz_class& c) {
  if (c == 0) return 1;
  if (mpz_fits_ulong_p(c.get_mpz_t())) {
    unsigned long v = c.get_ui();
    std::int64_t n = 1;
    while (v >= 10) v /= 10, ++n;
    return n;
  }
  // In base 10 mpz_sizeinbase is either exact or one too large. Comparing with 10^(n - 1), the
  // smallest number of n digits, settles which.
  auto n = static_cast<std::int64_t>(mpz_sizeinbase(c.get_mpz_t(), 10));
  if (c < pow10(n - 1)) --n;
  return n;
}

// Drops the trailing zeros of c (not zero); returns how many.
std::int64_t stripZeros(mpz_class& c) {
  if (c == 0) return 0;
  mpz_class ten = 10;
  return static_cast<std::int64_t>(mpz_remove(c.get_mpz_t(), c.get_mpz_t(), ten.get_mpz_t()));
}

// Keeps the leading `keep` digits of c (which has n digits), rounding the
// dropped ones half to even. keep may be 0 (the result is then 0 or 1).
mpz_class roundKeep(const mpz_class& c, std::int64_t n, std::int64_t keep) {
  std::int64_t drop = n - keep;
  // Nothing to drop: c is returned as it is and not padded to `keep` digits.
  if (drop <= 0) return c;
  mpz_class p = pow10(drop);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), c.get_mpz_t(), p.get_mpz_t());
  r *= 2;
  int cmp = mpz_cmp(r.get_mpz_t(), p.get_mpz_t());
  // Half to even as in roundKeepSmall, and as there a carry can add a digit, so callers recount
  // the digits.
  if (cmp > 0 || (cmp == 0 && mpz_odd_p(q.get_mpz_t()))) q += 1;
  return q;
}

}  // namespace

// What the power's preliminaries read of a value, in 128 bits where it is
// held so and `shortcuts` allows.
struct DecimalAccess {
  // With shortcuts off this is false even for a value held in 128 bits, which sends the helpers
  // below through their GMP branch. Both branches have to give the same answer.
  static bool small(const Decimal& d, bool shortcuts) { return shortcuts && d.isSmall(); }
  static Small coefficient(const Decimal& d) { return d.small_; }
};

namespace {

bool isOne(const Decimal& d, bool shortcuts) {
  if (!d.isFinite() || d.isNegative() || d.isZero()) return false;
  if (DecimalAccess::small(d, shortcuts)) {
    Small c = DecimalAccess::coefficient(d);
    // 1.00 is held as 100 with exponent -2. Stripping removes two zeros, leaving 1 with exponent
    // -2 + 2 = 0, so any spelling of one is recognised.
    std::int64_t tz = stripZerosSmall(c);
    return c == 1 && d.exponent() + tz == 0;
  }
  mpz_class c = d.coefficient();
  std::int64_t tz = stripZeros(c);
  return c == 1 && d.exponent() + tz == 0;
}

// The value of an integral Decimal whose adjusted exponent is below 18.
std::int64_t smallInteger(const Decimal& d, bool shortcuts) {
  if (DecimalAccess::small(d, shortcuts)) {
    Small c = DecimalAccess::coefficient(d);
    // Stripping the zeros first makes the exponent of an integral value non-negative, so no
    // division is needed: 1200E-2 becomes 12 with e = 0, and 12E+3 is scaled to 12000. The
    // adjusted exponent below 18 keeps the result under 10^18, inside 64 bits.
    std::int64_t e = d.exponent() + stripZerosSmall(c);
    if (e > 0) c *= POW10_SMALL[static_cast<std::size_t>(e)];
    auto v = static_cast<std::int64_t>(c);
    return d.isNegative() ? -v : v;
  }
  mpz_class c = d.coefficient();
  std::int64_t tz = stripZeros(c);
  std::int64_t e = d.exponent() + tz;
  if (e > 0) c *= pow10(e);
  auto v = static_cast<std::int64_t>(mpz_get_si(c.get_mpz_t()));
  return d.isNegative() ? -v : v;
}

// A lower bound r on the adjusted exponent of |log10(x)|, for finite
// positive x != 1: |log10(x)| >= 10^r.
std::int64_t log10ExpBound(const Decimal& x, bool shortcuts) {
  std::int64_t adj = x.adjusted();
  auto len = [](std::int64_t v) { return static_cast<std::int64_t>(std::to_string(v).size()); };
  // From 10 upwards log10(x) is at least adj, and a number of k digits is at least 10^(k - 1). For
  // 5E+123 adj is 123, so the bound is 2: log10(x) >= 100.
  if (adj >= 1) return len(adj) - 1;
  // Here x is below 10^(adj + 1), so |log10(x)| exceeds -1 - adj, whose digit count gives the
  // bound in the same way.
  if (adj <= -2) return len(-1 - adj) - 1;
  std::int64_t e = x.exponent();
  // At most 35 digits, so that c * 231 stays below 10^38 and -e is a valid index of the power
  // table.
  if (DecimalAccess::small(x, shortcuts) && x.digits() <= 35) {
    Small c = DecimalAccess::coefficient(x);
    if (adj == 0) {
      // For x in [1, 10), ln x >= 1 - 1/x, and dividing by 2.31, a little over ln 10, gives a
      // lower bound on log10(x). num / den is that bound over 100, which the final + 2 makes up
      // for. For 1.5, num = 5 and den = 3465 give 1 - 4 - 1 + 2 = -2, and log10(1.5) is indeed
      // above 0.01.
      Small num = c - POW10_SMALL[static_cast<std::size_t>(-e)], den = c * 231;
      return smallDigits(num) - smallDigits(den) - (num < den ? 1 : 0) + 2;
    }
    Small num = POW10_SMALL[static_cast<std::size_t>(-e)] - c;
    return smallDigits(num) + e - (num < 231 ? 1 : 0) - 1;
  }
  const mpz_class c = x.coefficient();
  if (adj == 0) {
    std::string num = mpz_class(c - pow10(-e)).get_str();
    std::string den = mpz_class(c * 231).get_str();
    auto lt = num.size() < den.size() || (num.size() == den.size() && num < den);
    return static_cast<std::int64_t>(num.size()) - static_cast<std::int64_t>(den.size()) - (lt ? 1 : 0) + 2;
  }
  std::string num = mpz_class(pow10(-e) - c).get_str();
  bool lt = num.size() < 3 || (num.size() == 3 && num < "231");
  return static_cast<std::int64_t>(num.size()) + e - (lt ? 1 : 0) - 1;
}

// RAII for MPFR numbers at one precision.
struct Mpfr {
  // Non-copyable, because a bitwise copy of an mpfr_t would share its limbs and clear them twice.
  mpfr_t v;
  explicit Mpfr(mpfr_prec_t p) { mpfr_init2(v, p); }
  ~Mpfr() { mpfr_clear(v); }
  Mpfr(const Mpfr&) = delete;
  Mpfr& operator=(const Mpfr&) = delete;
};

// x = c * 10^e into `out` (one rounding for |e| small, a few otherwise).
void setDecimal(mpfr_t out, const mpz_class& c, std::int64_t e, mpfr_prec_t wp) {
  mpfr_set_z(out, c.get_mpz_t(), MPFR_RNDN);
  if (e == 0) return;
  // For moderate exponents the power of ten is an exact integer, so scaling adds a single
  // rounding.
  if (e > 0 && e <= 4096) {
    mpz_class p = pow10(e);
    mpfr_mul_z(out, out, p.get_mpz_t(), MPFR_RNDN);
  } else if (e < 0 && e >= -4096) {
    mpz_class p = pow10(-e);
    mpfr_div_z(out, out, p.get_mpz_t(), MPFR_RNDN);
  } else {
    // Exponents can run to about 10^17, where an exact integer power could not be built. The power
    // is computed in binary instead, with 64 extra bits so that its own error hardly shows at the
    // precision of `out`.
    Mpfr t(wp + 64);
    mpfr_set_ui(t.v, 10, MPFR_RNDN);
    mpfr_pow_si(t.v, t.v, static_cast<long>(e), MPFR_RNDN);
    mpfr_mul(out, out, t.v, MPFR_RNDN);
  }
}

}  // namespace

// ---------------------------------------------------------------- Decimal

Decimal::Decimal(bool negative, mpz_class coefficient, std::int64_t exponent) : neg_(negative), exp_(exponent) {
  // The sign comes from `negative` alone; a negative coefficient only gives its magnitude.
  if (coefficient < 0) coefficient = -coefficient;
  // Keeps the rule the other methods build on: below 10^38 the value is in small_, otherwise in
  // big_. A set big_ therefore never means zero here. The integer behind big_ is const, so copies
  // of a Decimal can share it.
  if (auto s = toSmall(coefficient)) small_ = *s;
  else big_ = std::make_shared<const mpz_class>(std::move(coefficient));
}

// Returns a fresh integer in both cases, so callers may modify it without touching the shared one.
mpz_class Decimal::z() const { return big_ ? *big_ : toMpz(small_); }

mpz_class Decimal::coefficient() const { return z(); }

std::int64_t Decimal::digits() const { return big_ ? digitCount(*big_) : smallDigits(small_); }

bool Decimal::isInteger() const {
  if (!isFinite()) return false;
  // Zero is settled here because stripping finds no zeros in it, which would make 0E-5 look
  // fractional.
  if (exp_ >= 0 || isZero()) return true;
  if (!big_) {
    Small c = small_;
    // 1200E-2 has two trailing zeros, which cancel the exponent -2, so it is integral; 125E-1 has
    // none and is not.
    return exp_ + stripZerosSmall(c) >= 0;
  }
  mpz_class c = *big_;
  return exp_ + stripZeros(c) >= 0;
}

// Drops the fraction towards zero: -12.9 is 129 with exponent -1, 129 / 10 is 12, and the sign is
// put back last. The caller must know that the value is finite and fits 64 bits, since neither the
// scaling nor the final cast checks it.
std::int64_t Decimal::truncated() const {
  // Magnitudes below one end here. For the rest -exp_ is less than the digit count, so the
  // division below uses a valid table index.
  if (isZero() || adjusted() < 0) return 0;
  std::int64_t v;
  if (!big_) {
    Small c = small_;
    if (exp_ >= 0) c *= POW10_SMALL[static_cast<std::size_t>(exp_)];
    else c /= POW10_SMALL[static_cast<std::size_t>(-exp_)];
    v = static_cast<std::int64_t>(c);
  } else {
    mpz_class c = *big_;
    if (exp_ >= 0) c *= pow10(exp_);
    else mpz_tdiv_q(c.get_mpz_t(), c.get_mpz_t(), pow10(-exp_).get_mpz_t());
    v = static_cast<std::int64_t>(mpz_get_si(c.get_mpz_t()));
  }
  return neg_ ? -v : v;
}

// Accepts an optional sign, then nan, inf or infinity in any letter case, or digits with an
// optional point and exponent. The whole text must be consumed, so blanks around it are refused.
// The coefficient is taken exactly; no context rounding happens here.
Decimal Decimal::parse(std::string_view s) {
  auto bad = [&]() -> Decimal { raise(Signal::InvalidOperation, "invalid decimal text '" + std::string(s) + "'"); };
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view rest = s.substr(i);
  // Only the characters of `a` are lower-cased, so `b` has to be given in lower case.
  auto ieq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
  };
  if (ieq(rest, "nan")) return Decimal(Kind::nan, neg);
  if (ieq(rest, "inf") || ieq(rest, "infinity")) return Decimal(Kind::infinity, neg);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // The digits stand in s[intFrom, intTo) and s[fracFrom, fracTo).
  std::size_t intFrom = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  std::size_t intTo = i, fracFrom = i, fracTo = i;
  if (i < s.size() && s[i] == '.') {
    fracFrom = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    fracTo = i;
  }
  // At least one digit on either side of the point is required: "5." and ".5" pass, "." does not.
  if (intTo == intFrom && fracTo == fracFrom) return bad();
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    // Catches "1e" and "1e+". In "1ex" no digit is read and the check that all text was used
    // refuses it.
    if (i >= s.size()) return bad();
    while (i < s.size() && isDigit(s[i])) {
      exp = exp * 10 + (s[i++] - '0');
      // Testing after each digit keeps exp at or below 10^17 before the next multiplication by
      // ten, so the 64-bit value cannot overflow however long the exponent text is.
      if (exp > kMaxLiteralExponent) raise(Signal::InvalidOperation, "exponent out of range in '" + std::string(s) + "'");
    }
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return bad();
  // The fraction digits join the coefficient, so the exponent drops by their number: "12.50e3"
  // becomes 1250 with exponent 3 - 2 = 1. The trailing zero is kept.
  exp -= static_cast<std::int64_t>(fracTo - fracFrom);
  // Leading zeros add nothing; up to 38 digits after them fit 128 bits.
  Small c = 0;
  int significant = 0;
  bool fits = true;
  auto take = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && fits; ++k) {
      // Zeros are skipped only until the first non-zero digit. `significant` carries over from the
      // integer part to the fraction, so in "0.05" only the 5 counts.
      if (significant == 0 && s[k] == '0') continue;
      if (++significant > kSmallDigits) fits = false;
      else c = c * 10 + static_cast<unsigned>(s[k] - '0');
    }
  };
  take(intFrom, intTo);
  take(fracFrom, fracTo);
  if (fits) return small(neg, c, exp);
  std::string digits(s.substr(intFrom, intTo - intFrom));
  digits.append(s.substr(fracFrom, fracTo - fracFrom));
  // Always finds a digit: this point is reached only after more than 38 significant digits were
  // counted.
  std::size_t nz = digits.find_first_not_of('0');
  return Decimal(neg, mpz_class(digits.substr(nz), 10), exp);
}

// Converts exactly, without rounding: 0.75 gives 75E-2, and 0.1 gives all the digits of the binary
// number nearest to it.
Decimal Decimal::fromDouble(double d) {
  if (d != d) return Decimal(Kind::nan, std::signbit(d));
  if (std::isinf(d)) return Decimal(Kind::infinity, d < 0);
  bool neg = std::signbit(d);
  // Handled apart so that -0.0 keeps its sign, and because the halving loop below needs a non-zero
  // mantissa.
  if (d == 0) return small(neg, 0, 0);
  int e2 = 0;
  double m = std::frexp(std::fabs(d), &e2);  // |d| = m * 2^e2, 0.5 <= m < 1
  // 53-bit integer mantissa.
  auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
  // Now |d| = mant * 2^e2 with an integer mant. Halving while mant is even keeps the decimal
  // short: for 0.75 it ends at 3 * 2^-2, which becomes 3 * 25 with exponent -2.
  e2 -= 53;
  while (mant % 2 == 0 && e2 < 0) mant /= 2, ++e2;
  if (e2 >= 0) {
    if (e2 < 64) {
      Small c = static_cast<Small>(mant) << e2;
      if ((c >> e2) == mant && c < kSmallLimit) return small(neg, c, 0);
    }
    mpz_class c;
    mpz_import(c.get_mpz_t(), 1, 1, sizeof(mant), 0, 0, &mant);
    c <<= static_cast<mp_bitcnt_t>(e2);
    return Decimal(neg, c, 0);
  }
  // mant / 2^k = mant * 5^k / 10^k
  auto k = static_cast<std::size_t>(-e2);
  Small c;
  // The multiplication reports overflow itself, so the product is compared with the limit only
  // when it is valid. Otherwise the same product is formed in GMP.
  if (k < POW5_SMALL.size() && !__builtin_mul_overflow(static_cast<Small>(mant), POW5_SMALL[k], &c) && c < kSmallLimit)
    return small(neg, c, e2);
  mpz_class big, five;
  mpz_import(big.get_mpz_t(), 1, 1, sizeof(mant), 0, 0, &mant);
  mpz_ui_pow_ui(five.get_mpz_t(), 5, static_cast<unsigned long>(k));
  return Decimal(neg, big * five, e2);
}

Decimal Decimal::fromInt(long long v) {
  // Negating the smallest long long would overflow. Adding 1 first makes the negation valid, and
  // the missing 1 is put back in 128 bits.
  Small c = v < 0 ? static_cast<Small>(-(v + 1)) + 1 : static_cast<Small>(v);
  return small(v < 0, c, 0);
}

// Writes the digits so that parse gets back the same sign, coefficient and exponent for a finite
// value; trailing zeros stay visible.
std::string Decimal::toSciString() const {
  std::string out = neg_ ? "-" : "";
  if (kind_ == Kind::nan) return out.append("NaN");
  if (kind_ == Kind::infinity) return out.append("Infinity");
  std::string c = big_ ? big_->get_str() : smallText(small_);
  auto n = static_cast<std::int64_t>(c.size());
  // Where the decimal point falls, counted from the first digit: for 123E-2 it is 1, giving
  // "1.23".
  std::int64_t leftdigits = exp_ + n;
  // Plain notation is used for exponents up to 0 with at most five zeros after the point;
  // otherwise one digit goes before the point and an exponent follows. 5E-6 has leftdigits -5 and
  // prints as 0.000005, 5E-7 has -6 and prints as 5E-7, and 12E3 prints as 1.2E+4.
  std::int64_t dotplace = (exp_ <= 0 && leftdigits > -6) ? leftdigits : 1;
  if (dotplace <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-dotplace), '0').append(c);
  } else if (dotplace >= n) {
    out.append(c).append(static_cast<std::size_t>(dotplace - n), '0');
  } else {
    out.append(c, 0, static_cast<std::size_t>(dotplace)).append(".").append(c, static_cast<std::size_t>(dotplace));
  }
  if (leftdigits != dotplace) {
    std::int64_t v = leftdigits - dotplace;
    out.append(v >= 0 ? "E+" : "E-").append(std::to_string(v >= 0 ? v : -v));
  }
  return out;
}

// Compares values, not representations: 1.5 equals 1.50, zeros are equal whatever their sign and
// exponent, and NaN equals nothing, itself included.
bool operator==(const Decimal& a, const Decimal& b) {
  if (a.isNaN() || b.isNaN()) return false;
  if (a.isInfinite() || b.isInfinite()) return a.kind_ == b.kind_ && a.neg_ == b.neg_;
  if (a.isZero() || b.isZero()) return a.isZero() && b.isZero();
  // Besides being a quick answer, this bounds the scaling below: with equal leading powers the
  // exponents can differ by no more than the digit counts do.
  if (a.neg_ != b.neg_ || a.adjusted() != b.adjusted()) return false;
  // Same leading power: compare at the smaller exponent (bounded by digits).
  std::int64_t e = std::min(a.exp_, b.exp_);
  // The left side plus one is the digit count after scaling, so both products stay below 10^38.
  // 1.50 and 1.5 become 150 * 1 and 15 * 10.
  if (a.isSmall() && b.isSmall() && a.adjusted() - e < kSmallDigits) {
    return a.small_ * POW10_SMALL[static_cast<std::size_t>(a.exp_ - e)] ==
           b.small_ * POW10_SMALL[static_cast<std::size_t>(b.exp_ - e)];
  }
  return mpz_class(a.z() * pow10(a.exp_ - e)) == mpz_class(b.z() * pow10(b.exp_ - e));
}

// ---------------------------------------------------------------- context

DecimalContext::DecimalContext(int precision, std::int64_t emax, std::int64_t emin)
    : prec_(precision), emax_(emax), emin_(emin) {
  // These bounds also keep the exponent sums of the methods below small, since etiny, etop and the
  // shifts are built from them.
  if (precision < 1 || precision > 1'000'000) throw std::invalid_argument("decimal precision out of range");
  if (emax < 0 || emax > 999'999'999'999LL || emin > 0 || emin < -999'999'999'999LL)
    throw std::invalid_argument("decimal exponent bounds out of range");
}

namespace {
// Shared by fix and fixSmall, so that both raise the same message.
const char* const kOverflowText = "decimal overflow: exponent above Emax";
}

// Rounds a value to the context, and is where the operations end. NaN keeps its sign, infinity
// passes through, too large a value raises Overflow, and too small a one loses digits down to zero
// without an error.
Decimal DecimalContext::fix(Decimal a) const {
  if (!a.isFinite()) {
    if (a.isNaN()) return Decimal(Decimal::Kind::nan, a.neg_);
    return a;
  }
  if (shortcuts_ && a.isSmall()) return fixSmall(a.neg_, a.small_, a.exp_);
  std::int64_t etiny = this->etiny();
  // The exponent at which a coefficient of full precision has the adjusted exponent emax_; needing
  // a higher one is overflow.
  std::int64_t etop = emax_ - prec_ + 1;
  if (a.zeroCoefficient()) {
    // A zero has no digits to round, so its exponent is merely brought between etiny and emax_.
    a.exp_ = std::min(std::max(a.exp_, etiny), emax_);
    return a;
  }
  mpz_class coef = a.z();
  std::int64_t n = digitCount(coef);
  // The lowest exponent at which at most prec_ digits remain. With precision 3, 12345 gives 5 + 0
  // - 3 = 2 and becomes 123E+2.
  std::int64_t expMin = n + a.exp_ - prec_;
  if (expMin > etop) raise(Signal::Overflow, kOverflowText);
  bool subnormal = expMin < etiny;
  // Near the lower bound the exponent cannot go below etiny, so fewer than prec_ digits may be
  // kept.
  if (subnormal) expMin = etiny;
  if (a.exp_ < expMin) {
    std::int64_t keep = n + a.exp_ - expMin;
    mpz_class c;
    if (keep < 0) {
      // Entirely below the last kept digit: only whether it is non-zero
      // matters, and a 1 just below stands for that.
      c = roundKeep(1, 1, 0);
    } else {
      c = roundKeep(coef, n, keep);
    }
    // Rounding up can carry into a new digit: with precision 3, 99951 first gives 1000E+2, and is
    // then cut to 100E+3. The dropped digit is a zero, so nothing is rounded twice. The raised
    // exponent needs the overflow test again.
    if (digitCount(c) > prec_) {
      c /= 10;
      ++expMin;
    }
    if (expMin > etop) raise(Signal::Overflow, kOverflowText);
    return Decimal(a.neg_, std::move(c), expMin);
  }
  return a;
}

// fix for a coefficient below 10^38: the same steps in 128 bits.
Decimal DecimalContext::fixSmall(bool neg, Small c, std::int64_t exp) const {
  std::int64_t etiny = this->etiny();
  std::int64_t etop = emax_ - prec_ + 1;
  if (c == 0) return Decimal::small(neg, 0, std::min(std::max(exp, etiny), emax_));
  std::int64_t n = smallDigits(c);
  std::int64_t expMin = n + exp - prec_;
  if (expMin > etop) raise(Signal::Overflow, kOverflowText);
  if (expMin < etiny) expMin = etiny;
  // The coefficient is already short enough and stays as it is, without padding to full precision.
  if (exp >= expMin) return Decimal::small(neg, c, exp);
  std::int64_t keep = n + exp - expMin;
  // Wholly below the last kept digit, it rounds to 0 (as a 1 just below
  // the last place does).
  Small q = keep < 0 ? 0 : roundKeepSmall(c, n, keep);
  if (smallDigits(q) > prec_) {
    q /= 10;
    ++expMin;
  }
  if (expMin > etop) raise(Signal::Overflow, kOverflowText);
  return Decimal::small(neg, q, expMin);
}

Decimal DecimalContext::round(const Decimal& a) const { return fix(a); }

// NaN comes before infinity, so NaN plus infinity is NaN; only infinities of opposite sign raise.
// The finite sum is rounded once, at the end.
Decimal DecimalContext::add(const Decimal& a, const Decimal& b) const {
  if (a.isNaN()) return fix(a);
  if (b.isNaN()) return fix(b);
  if (a.isInfinite()) {
    if (b.isInfinite() && a.neg_ != b.neg_) raise(Signal::InvalidOperation, "invalid operation: -Infinity + Infinity");
    return a;
  }
  if (b.isInfinite()) return b;
  if (!shortcuts_ || !a.isSmall() || !b.isSmall()) return addGeneral(a, b);

  // The steps of addGeneral in 128 bits; where a value would not fit, the
  // general way computes the whole sum.
  std::int64_t exp = std::min(a.exp_, b.exp_);
  if (a.small_ == 0 && b.small_ == 0) return fixSmall(a.neg_ && b.neg_, 0, exp);
  if (a.small_ == 0 || b.small_ == 0) {
    const Decimal& other = a.small_ == 0 ? b : a;
    // The zero asks for the smaller exponent, but padding past precision + 1 digits would only be
    // rounded away. With precision 3, 0E-10 + 5 stops at e = -4 and makes 50000E-4, which rounds
    // to 5.00.
    std::int64_t e = std::max(exp, other.exp_ - prec_ - 1);
    if (e >= other.exp_) return fix(other);
    std::int64_t shift = other.exp_ - e;
    if (smallDigits(other.small_) + shift > kSmallDigits) return addGeneral(a, b);
    return fixSmall(other.neg_, other.small_ * POW10_SMALL[static_cast<std::size_t>(shift)], e);
  }
  // hi is the operand with the larger exponent, not the larger value; it is the one whose
  // coefficient can be scaled up exactly.
  const Decimal* hi = a.exp_ >= b.exp_ ? &a : &b;
  const Decimal* lo = hi == &a ? &b : &a;
  Small hc = hi->small_, lc = lo->small_;
  std::int64_t he = hi->exp_, le = lo->exp_;
  std::int64_t hlen = smallDigits(hc), llen = smallDigits(lc);
  std::int64_t floorExp = he + std::min<std::int64_t>(-1, hlen - prec_ - 2);
  if (llen + le - 1 < floorExp) {
    lc = 1;
    le = floorExp;
  }
  std::int64_t shift = he - le;
  if (hlen + shift > kSmallDigits) return addGeneral(a, b);
  hc *= POW10_SMALL[static_cast<std::size_t>(shift)];
  Small r;
  bool rneg;
  if (hi->neg_ == lo->neg_) {
    r = hc + lc;  // below 2 * 10^38: no overflow
    if (r >= kSmallLimit) return addGeneral(a, b);
    rneg = hi->neg_;
  } else if (hc == lc) {
    // An exact cancellation gives a positive zero. A replaced operand cannot end up here: it is 1,
    // while hc has been scaled by at least ten.
    return fixSmall(false, 0, exp);
  } else if (hc > lc) {
    r = hc - lc;
    rneg = hi->neg_;
  } else {
    r = lc - hc;
    rneg = lo->neg_;
  }
  return fixSmall(rneg, r, le);
}

// Also the fallback of add, which passes its original operands, so nothing from an abandoned
// 128-bit attempt carries over.
Decimal DecimalContext::addGeneral(const Decimal& a, const Decimal& b) const {
  std::int64_t exp = std::min(a.exp_, b.exp_);
  if (a.zeroCoefficient() && b.zeroCoefficient()) return fix(Decimal(a.neg_ && b.neg_, 0, exp));
  auto rescaleFrom = [&](const Decimal& other) {
    // 0 + other: other at the smaller exponent, but never more than
    // precision + 1 digits below its own.
    std::int64_t e = std::max(exp, other.exp_ - prec_ - 1);
    if (e >= other.exp_) return fix(other);
    return fix(Decimal(other.neg_, other.z() * pow10(other.exp_ - e), e));
  };
  if (a.zeroCoefficient()) return rescaleFrom(b);
  if (b.zeroCoefficient()) return rescaleFrom(a);

  // Align the exponents. An operand that lies wholly below the last digit
  // the result can keep is replaced by a 1 just below it (only its sign and
  // that it is non-zero can matter), so the work never depends on the gap.
  const Decimal* hi = a.exp_ >= b.exp_ ? &a : &b;
  const Decimal* lo = hi == &a ? &b : &a;
  mpz_class hc = hi->z(), lc = lo->z();
  std::int64_t he = hi->exp_, le = lo->exp_;
  std::int64_t hlen = digitCount(hc), llen = digitCount(lc);
  std::int64_t floorExp = he + std::min<std::int64_t>(-1, hlen - prec_ - 2);
  if (llen + le - 1 < floorExp) {
    lc = 1;
    le = floorExp;
  }
  // he - le is never negative: lo has the smaller exponent, and floorExp lies below he.
  hc *= pow10(he - le);
  bool hneg = hi->neg_, lneg = lo->neg_;
  mpz_class r;
  bool rneg;
  if (hneg == lneg) {
    r = hc + lc;
    rneg = hneg;
  } else {
    int cmp = mpz_cmp(hc.get_mpz_t(), lc.get_mpz_t());
    if (cmp == 0) return fix(Decimal(false, 0, exp));
    if (cmp > 0) {
      r = hc - lc;
      rneg = hneg;
    } else {
      r = lc - hc;
      rneg = lneg;
    }
  }
  return fix(Decimal(rneg, std::move(r), le));
}

Decimal DecimalContext::subtract(const Decimal& a, const Decimal& b) const {
  // Passed on unnegated so that the resulting NaN keeps the sign it has in b.
  if (b.isNaN()) return add(a, b);
  Decimal nb = b;
  nb.neg_ = !nb.neg_;
  return add(a, nb);
}

Decimal DecimalContext::multiply(const Decimal& a, const Decimal& b) const {
  bool sign = a.neg_ != b.neg_;
  if (a.isNaN()) return fix(a);
  if (b.isNaN()) return fix(b);
  if (a.isInfinite() || b.isInfinite()) {
    if (a.isZero() || b.isZero()) raise(Signal::InvalidOperation, "invalid operation: 0 * Infinity");
    return Decimal::infinity(sign);
  }
  Small p;
  // The order matters: p is read only after the builtin has reported no overflow. A product that
  // fits 128 bits but reaches 10^38 still goes the GMP way.
  if (shortcuts_ && a.isSmall() && b.isSmall() && !__builtin_mul_overflow(a.small_, b.small_, &p) && p < kSmallLimit)
    return fixSmall(sign, p, a.exp_ + b.exp_);
  return fix(Decimal(sign, a.z() * b.z(), a.exp_ + b.exp_));
}

Decimal DecimalContext::divide(const Decimal& a, const Decimal& b) const {
  bool sign = a.neg_ != b.neg_;
  if (a.isNaN()) return fix(a);
  if (b.isNaN()) return fix(b);
  if (a.isInfinite() && b.isInfinite()) raise(Signal::InvalidOperation, "invalid operation: Infinity / Infinity");
  if (a.isInfinite()) return Decimal::infinity(sign);
  // A finite value over infinity is a signed zero at the lowest exponent.
  if (b.isInfinite()) return Decimal(sign, 0, etiny());
  if (b.zeroCoefficient()) {
    if (a.zeroCoefficient()) raise(Signal::InvalidOperation, "invalid operation: 0 / 0");
    raise(Signal::DivisionByZero, "division by zero");
  }
  if (a.zeroCoefficient()) return fix(Decimal(sign, 0, a.exp_ - b.exp_));
  // The exponent an exact quotient should have if its digits allow; the loops that strip zeros
  // stop there.
  std::int64_t ideal = a.exp_ - b.exp_;
  if (shortcuts_ && a.isSmall() && b.isSmall()) {
    // The steps below in 128 bits, while the scaled dividend or divisor fits.
    std::int64_t alen = smallDigits(a.small_), blen = smallDigits(b.small_);
    // Scales the dividend so that the quotient has at least precision + 1 digits, leaving at least
    // one to round on. With precision 3, 1 / 3 has shift 4: 10000 / 3 = 3333 with exponent -4,
    // rounded to 0.333. A negative shift scales the divisor instead.
    std::int64_t shift = blen - alen + prec_ + 1;
    std::int64_t exp = a.exp_ - b.exp_ - shift;
    if (shift >= 0 ? alen + shift <= kSmallDigits : blen - shift <= kSmallDigits) {
      Small q, r;
      if (shift >= 0) divmodSmall(a.small_ * POW10_SMALL[static_cast<std::size_t>(shift)], b.small_, q, r);
      else divmodSmall(a.small_, b.small_ * POW10_SMALL[static_cast<std::size_t>(-shift)], q, r);
      if (r != 0) {
        // With a remainder left, a last digit of 0 or 5 becomes 1 or 6. Otherwise fix would take a
        // quotient just above a half for an exact tie and might round it down to even.
        if (q % 5 == 0) q += 1;
      } else {
        // An exact quotient gives back the zeros that the scaling added: 6 / 2 comes out as
        // 30000E-4 and shrinks to 3, while 1 / 8 stops at 125E-3.
        while (exp < ideal && q % 10 == 0) {
          q /= 10;
          ++exp;
        }
      }
      return fixSmall(sign, q, exp);
    }
  }
  mpz_class ac = a.z(), bc = b.z();
  std::int64_t shift = digitCount(bc) - digitCount(ac) + prec_ + 1;
  std::int64_t exp = a.exp_ - b.exp_ - shift;
  mpz_class q, r;
  if (shift >= 0) {
    mpz_class n = ac * pow10(shift);
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), bc.get_mpz_t());
  } else {
    mpz_class d = bc * pow10(-shift);
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), ac.get_mpz_t(), d.get_mpz_t());
  }
  if (r != 0) {
    // Inexact: a 1 in the extra place keeps a tie from looking exact.
    if (mpz_divisible_ui_p(q.get_mpz_t(), 5)) q += 1;
  } else {
    while (exp < ideal && mpz_divisible_ui_p(q.get_mpz_t(), 10)) {
      q /= 10;
      ++exp;
    }
  }
  return fix(Decimal(sign, std::move(q), exp));
}

Decimal DecimalContext::minus(const Decimal& a) const {
  if (a.isNaN()) return fix(a);
  Decimal r = a;
  // A zero comes out positive whatever its sign was, as 0 - a would; plus does the same.
  r.neg_ = a.isZero() ? false : !a.neg_;
  return fix(std::move(r));
}

Decimal DecimalContext::plus(const Decimal& a) const {
  if (a.isNaN()) return fix(a);
  Decimal r = a;
  if (a.isZero()) r.neg_ = false;
  return fix(std::move(r));
}

// Goes through minus or plus, so the result is rounded to the context too.
Decimal DecimalContext::abs(const Decimal& a) const { return a.neg_ ? minus(a) : plus(a); }

// Brings a to exactly the exponent exp, rounding or padding with zeros: 2.675 to exponent -2 is a
// tie after the odd 267 and gives 2.68. Where other operations would shorten a result that is too
// long, this one raises.
Decimal DecimalContext::quantize(const Decimal& a, std::int64_t exp) const {
  if (a.isNaN()) return fix(a);
  if (a.isInfinite()) raise(Signal::InvalidOperation, "invalid operation: quantize of Infinity");
  if (exp < etiny() || exp > emax_) raise(Signal::InvalidOperation, "invalid operation: quantize exponent out of bounds");
  if (a.zeroCoefficient()) return fix(Decimal(a.neg_, 0, exp));
  std::int64_t adj = a.adjusted();
  if (adj > emax_) raise(Signal::InvalidOperation, "invalid operation: quantize result exponent too large");
  // Checked before any scaling, so the power of ten used for padding stays within the precision.
  if (adj - exp + 1 > prec_) raise(Signal::InvalidOperation, "invalid operation: quantize result has too many digits");
  Decimal r;
  std::int64_t n = a.digits();
  if (shortcuts_ && a.isSmall() && (a.exp_ < exp || n + a.exp_ - exp <= kSmallDigits)) {
    if (a.exp_ >= exp) {
      r = Decimal::small(a.neg_, a.small_ * POW10_SMALL[static_cast<std::size_t>(a.exp_ - exp)], exp);
    } else {
      std::int64_t keep = n + a.exp_ - exp;
      r = Decimal::small(a.neg_, keep < 0 ? 0 : roundKeepSmall(a.small_, n, keep), exp);
    }
  } else if (a.exp_ >= exp) {
    r = Decimal(a.neg_, a.z() * pow10(a.exp_ - exp), exp);
  } else {
    std::int64_t keep = n + a.exp_ - exp;
    mpz_class c = keep < 0 ? roundKeep(1, 1, 0) : roundKeep(a.z(), n, keep);
    r = Decimal(a.neg_, std::move(c), exp);
  }
  if (!r.zeroCoefficient() && r.adjusted() > emax_)
    raise(Signal::InvalidOperation, "invalid operation: quantize result exponent too large");
  // Needed again because rounding can add a digit. With precision 2, 9.99 to exponent -1 passes
  // the first test with two digits, but rounds to 10.0, which has three.
  if (r.digits() > prec_) raise(Signal::InvalidOperation, "invalid operation: quantize result has too many digits");
  return fix(std::move(r));
}

Decimal DecimalContext::power(const Decimal& a, const Decimal& b) const {
  if (a.isNaN()) return fix(a);
  if (b.isNaN()) return fix(b);
  Decimal one = Decimal::small(false, 1, 0);
  // Precedes the infinity cases, so infinity to the power zero is 1.
  if (b.isZero()) {
    if (a.isZero()) raise(Signal::InvalidOperation, "invalid operation: 0 ** 0");
    return one;
  }
  bool sign = false;
  Decimal x = a;
  if (x.neg_) {
    if (b.isInteger()) {
      // An odd integral exponent keeps the sign.
      if (shortcuts_ && b.isSmall()) {
        Small c = b.small_;
        std::int64_t e = b.exp_ + stripZerosSmall(c);
        // Odd only when the last non-zero digit stands in the units place: 3.0 reduces to 3 with e
        // = 0, but 30 to 3 with e = 1 and is even.
        sign = e == 0 && (c & 1) != 0;
      } else {
        mpz_class c = b.z();
        std::int64_t e = b.exp_ + stripZeros(c);
        sign = e == 0 && mpz_odd_p(c.get_mpz_t());
      }
    } else if (!x.isZero()) {
      raise(Signal::InvalidOperation, "invalid operation: negative number to a fractional power");
    }
    // From here on x is the magnitude, and `sign` alone carries the sign to the result.
    x.neg_ = false;
  }
  if (x.isZero()) return b.neg_ ? Decimal::infinity(sign) : Decimal(sign, 0, 0);
  if (x.isInfinite()) return b.neg_ ? Decimal(sign, 0, 0) : Decimal::infinity(sign);

  if (isOne(x, shortcuts_)) {
    std::int64_t e;
    if (b.isInteger()) {
      std::int64_t mult;
      if (b.neg_) mult = 0;
      else if (b.adjusted() >= 18 || smallInteger(b, shortcuts_) > prec_) mult = prec_;
      else mult = smallInteger(b, shortcuts_);
      e = x.exp_ * mult;
      e = std::max<std::int64_t>(e, 1 - prec_);
    } else {
      e = 1 - prec_;
    }
    return Decimal(sign, pow10(-e), e);
  }

  std::int64_t xadj = x.adjusted();
  if (b.isInfinite()) {
    // The result goes to zero when x is below one and the exponent is +infinity, or x is above one
    // and it is -infinity. x is not one here, so xadj < 0 decides which side it is on.
    if ((!b.neg_) == (xadj < 0)) return Decimal(sign, 0, 0);
    return Decimal::infinity(sign);
  }

  // Results far beyond the exponent bounds are caught by the size of the
  // exponent alone, before any digit is computed.
  std::int64_t bound = log10ExpBound(x, shortcuts_) + b.adjusted();
  // If |log10(x)| >= 10^r and |b| >= 10^s, the result's exponent has a magnitude of at least 10^(r
  // + s). Once r + s reaches the number of digits of the limit, it is past the limit. The 1 passed
  // to fix just outside the range then raises Overflow, or in the branch below rounds to a signed
  // zero.
  if ((xadj >= 0) == (!b.neg_)) {
    if (bound >= static_cast<std::int64_t>(std::to_string(emax_).size())) return fix(Decimal(sign, 1, emax_ + 1));
  } else {
    if (bound >= static_cast<std::int64_t>(std::to_string(-etiny()).size())) return fix(Decimal(sign, 1, etiny() - 1));
  }

  if (b.isInteger() && b.adjusted() < 18) {
    std::int64_t n = smallInteger(b, shortcuts_);
    std::int64_t absn = n < 0 ? -n : n;
    if (shortcuts_ && x.isSmall()) {
      // The exact power in 128 bits while it fits there.
      Small c = x.small_;
      std::int64_t e = x.exp_ + stripZerosSmall(c);
      Small r = 1;
      bool fits = true;
      // On overflow r holds a wrapped value, but `fits` is then false and r is not used again.
      for (std::int64_t k = 0; k < absn && fits; ++k) fits = !__builtin_mul_overflow(r, c, &r) && r < kSmallLimit;
      if (fits) {
        std::int64_t re = e * absn;
        if (n > 0) {
          std::int64_t ideal = x.exp_ * n;
          // Puts back the zeros stripped from x, up to one digit past the precision. For 2.50 **
          // 2, 25 * 25 = 625 with re = -2 and ideal -4; two zeros give 6.2500 if the precision
          // allows.
          std::int64_t zeros = std::min<std::int64_t>(re - ideal, prec_ + 1 - smallDigits(r));
          if (zeros <= 0) return fixSmall(sign, r, re);
          if (smallDigits(r) + zeros <= kSmallDigits)
            return fixSmall(sign, r * POW10_SMALL[static_cast<std::size_t>(zeros)], re - zeros);
        } else {
          // A negative power is one over the exact positive power, so rounding happens once, in
          // divide. The sign can be set afterwards because half to even treats both signs alike.
          Decimal q = divide(one, Decimal::small(false, r, re));
          q.neg_ = sign;
          return q;
        }
      }
    }
    mpz_class c = x.z();
    std::int64_t e = x.exp_ + stripZeros(c);
    // Exact while the digits stay few (and always for a power of ten, whose
    // exponent the bound test has kept small); beyond, the result cannot be
    // short and the general path rounds it correctly.
    if (c == 1 || digitCount(c) * absn <= 2000) {
      mpz_class r;
      mpz_pow_ui(r.get_mpz_t(), c.get_mpz_t(), static_cast<unsigned long>(absn));
      std::int64_t re = e * absn;
      if (n > 0) {
        std::int64_t ideal = x.exp_ * n;
        std::int64_t zeros = std::min(re - ideal, prec_ + 1 - digitCount(r));
        if (zeros > 0) {
          r *= pow10(zeros);
          re -= zeros;
        }
        return fix(Decimal(sign, std::move(r), re));
      }
      Decimal q = divide(one, Decimal(false, std::move(r), re));
      q.neg_ = sign;
      return q;
    }
  }
  return powerInexact(x, b, sign);
}

// x ** y for x > 0, x != 1, by exp(y * ln x) in binary at a working
// precision that grows until the decimal digits are unambiguously
// roundable. A result that lies on a rounding boundary is an exact power;
// it is checked exactly (z^q == x^p for y = p/q) and then used as is.
Decimal DecimalContext::powerInexact(const Decimal& x, const Decimal& y, bool sign) const {
  std::int64_t xadj = x.adjusted();
  Decimal last;
  bool haveLast = false;
  for (int round = 0; round < 6; ++round) {
    std::int64_t extra = 5 + 10 * round;
    std::int64_t ndig = prec_ + extra;
    // About 3.32 bits per decimal digit, plus 96 guard bits for the errors of the logarithm, the
    // product and the exponential.
    auto wp = static_cast<mpfr_prec_t>(static_cast<double>(ndig) * 3.3219281 + 96);
    Mpfr lx(wp), t(wp), tmp(wp);
    // Near one the logarithm is taken directly. Splitting 0.999 into 9.99 * 10^-1 would subtract
    // two nearly equal logarithms and lose the leading digits.
    if (xadj == 0 || xadj == -1) {
      setDecimal(tmp.v, x.z(), x.exp_, wp);
      mpfr_log(lx.v, tmp.v, MPFR_RNDN);
    } else {
      // ln x = ln m + k ln 10 with m in [1, 10): no cancellation.
      setDecimal(tmp.v, x.z(), 1 - x.digits(), wp);
      mpfr_log(lx.v, tmp.v, MPFR_RNDN);
      Mpfr ln10(wp);
      mpfr_set_ui(ln10.v, 10, MPFR_RNDN);
      mpfr_log(ln10.v, ln10.v, MPFR_RNDN);
      mpfr_mul_si(ln10.v, ln10.v, static_cast<long>(xadj), MPFR_RNDN);
      mpfr_add(lx.v, lx.v, ln10.v, MPFR_RNDN);
    }
    setDecimal(tmp.v, y.z(), y.exp_, wp);
    if (y.neg_) mpfr_neg(tmp.v, tmp.v, MPFR_RNDN);
    mpfr_mul(t.v, tmp.v, lx.v, MPFR_RNDN);
    if (mpfr_zero_p(t.v) || mpfr_get_exp(t.v) < -(wp + 16)) {
      // 1 plus or minus far less than half a unit of the last place.
      return fix(Decimal(sign, pow10(prec_ - 1), 1 - prec_));
    }
    mpfr_exp(tmp.v, t.v, MPFR_RNDN);
    // The bound test above keeps t in range; these only guard the binary
    // exponent range.
    if (mpfr_inf_p(tmp.v)) return fix(Decimal(sign, 1, emax_ + 1));
    if (mpfr_zero_p(tmp.v) || !mpfr_number_p(tmp.v)) return fix(Decimal(sign, 1, etiny() - 1));
    mpfr_exp_t e10 = 0;
    std::unique_ptr<char, void (*)(char*)> str(mpfr_get_str(nullptr, &e10, 10, static_cast<std::size_t>(ndig), tmp.v, MPFR_RNDN),
                                              mpfr_free_str);
    mpz_class d(str.get(), 10);
    // mpfr_get_str puts the point before the first digit, so the integer d needs the exponent e10
    // - ndig: the digits 14142136 with e10 = 1 stand for 14142136E-7.
    std::int64_t dexp = static_cast<std::int64_t>(e10) - ndig;
    last = Decimal(sign, d, dexp);
    haveLast = true;
    mpz_class unit = pow10(extra);
    mpz_class tail = d % unit;
    mpz_class half = unit / 2;
    auto near = [](const mpz_class& a, const mpz_class& b) { mpz_class diff = a - b; return mpz_cmpabs_ui(diff.get_mpz_t(), 2) <= 0; };
    // The tail is what lies beyond the precision. Within 2 units of 0, of a half or of a full
    // step, the error of the approximation could change the rounding. With 5 extra digits, 49999
    // is ambiguous and 49990 is not.
    bool ambiguous = tail <= 2 || near(tail, unit) || near(tail, half);
    if (!ambiguous) return fix(last);
    // The exact check below needs a y with a fraction, since it takes 10^-yse as denominator; an
    // integral y only gets another round with more digits.
    if (y.isInteger()) continue;
    // Candidate exact result: the digits rounded to precision + 1 places.
    mpz_class zc = roundKeep(d, digitCount(d), prec_ + 1);
    std::int64_t ze = dexp + (digitCount(d) - (prec_ + 1));
    if (digitCount(zc) > prec_ + 1) {
      zc /= 10;
      ++ze;
    }
    mpz_class zs = zc;
    std::int64_t zse = ze + stripZeros(zs);
    mpz_class xs = x.z();
    std::int64_t xse = x.exp_ + stripZeros(xs);
    mpz_class ys = y.z();
    std::int64_t yse = y.exp_ + stripZeros(ys);  // < 0: y is not an integer
    mpz_class p = ys, q = pow10(-yse), g;
    // Reduced to lowest terms, 0.5 = 5/10 becomes 1/2, which keeps the powers to compare as small
    // as possible.
    mpz_gcd(g.get_mpz_t(), p.get_mpz_t(), q.get_mpz_t());
    p /= g;
    q /= g;
    if (!mpz_fits_ulong_p(p.get_mpz_t()) || !mpz_fits_ulong_p(q.get_mpz_t())) continue;
    unsigned long pu = p.get_ui(), qu = q.get_ui();
    // Keeps the exact powers to about 20000 digits; beyond that the next round tries with more
    // digits instead.
    if (digitCount(zs) * static_cast<std::int64_t>(qu) > 20000 || digitCount(xs) * static_cast<std::int64_t>(pu) > 20000) continue;
    mpz_class zq, xp;
    mpz_pow_ui(zq.get_mpz_t(), zs.get_mpz_t(), qu);
    mpz_pow_ui(xp.get_mpz_t(), xs.get_mpz_t(), pu);
    bool exact;
    if (!y.neg_) {
      // Both coefficients were stripped of trailing zeros, and their powers gain none, so the
      // values are equal exactly when coefficients and exponents both agree.
      exact = zse * static_cast<std::int64_t>(qu) == xse * static_cast<std::int64_t>(pu) && zq == xp;
    } else {
      exact = zse * static_cast<std::int64_t>(qu) + xse * static_cast<std::int64_t>(pu) == 0 && zq * xp == 1;
    }
    if (exact) {
      // Padded to precision + 1 digits, so the result carries the full
      // precision as an inexact one would.
      std::int64_t pad = prec_ + 1 - digitCount(zc);
      if (pad > 0) {
        zc *= pow10(pad);
        ze -= pad;
      }
      return fix(Decimal(sign, std::move(zc), ze));
    }
  }
  (void)haveLast;
  // Reached when all six rounds stayed undecided: the last approximation, with 55 extra digits, is
  // rounded as it stands.
  return fix(last);
}

}  // namespace corvane
