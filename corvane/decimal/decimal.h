#pragma once
// Decimal floating-point numbers after the General Decimal Arithmetic rules
// (the decimal arithmetic of IEEE 754-2008), as Python's `decimal` module
// computes them.
//
// A Decimal is a finite number sign x coefficient x 10^exponent with an
// arbitrary-precision coefficient, an infinity, or a quiet NaN. A coefficient
// below 10^38 is held in 128 bits and the arithmetic on such values runs in
// machine integers; longer ones are held in GMP, and an operation whose
// operands or intermediate values do not fit computes on GMP (and MPFR for a
// fractional power). Both ways give the same, correctly rounded result. A
// Decimal keeps the exponent it was made with: 1.50 and 1.5 are equal
// values with different exponents, and to-sci-string shows the difference.
// Making a Decimal (parse, fromDouble, fromInt) is exact: nothing is rounded.
//
// Arithmetic happens in a DecimalContext, which the caller owns: its
// precision (significant digits), rounding half to even, and exponent
// bounds. There is no shared or process-wide context. Every operation rounds
// its result once, correctly, to the context. Three conditions are errors
// and throw DecimalError: division of a non-zero number by zero
// (DivisionByZero), invalid operations (0/0, Infinity - Infinity, a
// negative number to a fractional power, a quantize result that needs more
// digits than the precision, text that is not a number), and results whose
// adjusted exponent exceeds Emax (Overflow). Inexact results and underflow
// (results below Emin become subnormal or zero) are not errors. A NaN
// operand gives NaN without an error.
//
// Work is bounded by the sizes of the operands and the precision, never by
// the value of an exponent: exponents are kept as numbers and never
// expanded into digits, and quantize and power check the size and exponent
// of their result before they build it.
//
// Values are immutable and safe to share across threads; a context is a
// plain value and may be used from one thread at a time.
#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

class DecimalError : public std::runtime_error {
 public:
  enum class Signal { DivisionByZero, InvalidOperation, Overflow };
  DecimalError(Signal s, const std::string& what) : std::runtime_error(what), signal_(s) {}
  Signal signal() const { return signal_; }

 private:
  Signal signal_;
};

class Decimal {
 public:
  enum class Kind : std::uint8_t { finite, infinity, nan };
  // A coefficient below 10^38, held without GMP.
  using Small = unsigned __int128;

  // Zero, exponent 0.
  Decimal() = default;
  // A finite number from its parts; the coefficient's sign is ignored.
  Decimal(bool negative, mpz_class coefficient, std::int64_t exponent);

  // Exact reading of decimal text: [+|-] (digits [. [digits]] | . digits)
  // [(e|E) [+|-] digits], or "NaN", "Inf", "Infinity" in any case. Throws
  // DecimalError(InvalidOperation) on anything else, including an exponent
  // beyond +-10^17.
  static Decimal parse(std::string_view text);
  // The exact value of a double (0.1 has 55 digits); NaN and the infinities
  // map to their own kinds, -0.0 to -0.
  static Decimal fromDouble(double d);
  static Decimal fromInt(long long v);
  static Decimal nan() { return Decimal(Kind::nan, false); }
  static Decimal infinity(bool negative) { return Decimal(Kind::infinity, negative); }

  Kind kind() const { return kind_; }
  bool isNaN() const { return kind_ == Kind::nan; }
  bool isInfinite() const { return kind_ == Kind::infinity; }
  bool isFinite() const { return kind_ == Kind::finite; }
  bool isZero() const { return kind_ == Kind::finite && !big_ && small_ == 0; }
  bool isNegative() const { return neg_; }
  // The coefficient (never negative) and the exponent of a finite value.
  mpz_class coefficient() const;
  std::int64_t exponent() const { return exp_; }
  // Number of digits of the coefficient (1 for zero).
  std::int64_t digits() const;
  // exponent + digits - 1: the power of ten of the leading digit.
  std::int64_t adjusted() const { return exp_ + digits() - 1; }
  // True for finite values without a fractional part (1E+3, 2.00).
  bool isInteger() const;
  // The integer part, cut toward zero, of a finite value whose adjusted
  // exponent is below 18 (so it fits 64 bits).
  std::int64_t truncated() const;

  // The scientific string of the General Decimal Arithmetic rules:
  // "121.00", "1.2E+3", "0.000001", "1E-7", "-0", "NaN", "-Infinity".
  std::string toSciString() const;

  // Numeric equality (1.0 == 1; NaN equals nothing).
  friend bool operator==(const Decimal& a, const Decimal& b);

 private:
  friend class DecimalContext;
  friend struct DecimalAccess;
  Decimal(Kind k, bool negative) : kind_(k), neg_(negative) {}
  static Decimal small(bool negative, Small c, std::int64_t exponent) {
    Decimal d;
    d.neg_ = negative, d.small_ = c, d.exp_ = exponent;
    return d;
  }
  // The coefficient in GMP, whichever way it is held.
  mpz_class z() const;
  bool isSmall() const { return !big_; }
  bool zeroCoefficient() const { return !big_ && small_ == 0; }

  Kind kind_ = Kind::finite;
  bool neg_ = false;
  // The coefficient: small_ when it is below 10^38, else *big_ (shared, as
  // values never change).
  Small small_ = 0;
  std::shared_ptr<const mpz_class> big_;
  std::int64_t exp_ = 0;
};

// The arithmetic context: precision and exponent bounds, rounding half to
// even, no clamping. Defaults: 28 digits, Emax 999999, Emin -999999.
class DecimalContext {
 public:
  explicit DecimalContext(int precision = 28, std::int64_t emax = 999999, std::int64_t emin = -999999);

  // The same context computing every result on GMP, never in machine
  // integers: the reference the short ways are checked against.
  DecimalContext generalOnly() const {
    DecimalContext c = *this;
    c.shortcuts_ = false;
    return c;
  }

  int precision() const { return prec_; }
  std::int64_t emax() const { return emax_; }
  std::int64_t emin() const { return emin_; }
  // Smallest exponent of a subnormal: Emin - precision + 1.
  std::int64_t etiny() const { return emin_ - prec_ + 1; }

  Decimal add(const Decimal& a, const Decimal& b) const;
  Decimal subtract(const Decimal& a, const Decimal& b) const;
  Decimal multiply(const Decimal& a, const Decimal& b) const;
  Decimal divide(const Decimal& a, const Decimal& b) const;
  // -a and +a, rounded (the sign of a zero result is +).
  Decimal minus(const Decimal& a) const;
  Decimal plus(const Decimal& a) const;
  Decimal abs(const Decimal& a) const;
  // a rounded to exponent `exp`; InvalidOperation when `exp` is outside
  // [Etiny, Emax] or the result needs more than `precision` digits.
  Decimal quantize(const Decimal& a, std::int64_t exp) const;
  // a ** b: integral b gives the correctly rounded integral power, any
  // other b the correctly rounded general power.
  Decimal power(const Decimal& a, const Decimal& b) const;
  // a rounded to the context (the rounding every operation ends with).
  Decimal round(const Decimal& a) const;

 private:
  Decimal fix(Decimal a) const;
  Decimal fixSmall(bool neg, Decimal::Small c, std::int64_t exp) const;
  Decimal addGeneral(const Decimal& a, const Decimal& b) const;
  Decimal powerInexact(const Decimal& x, const Decimal& y, bool sign) const;

  int prec_;
  std::int64_t emax_, emin_;
  bool shortcuts_ = true;
};

}  // namespace corvane
