// math: evaluates an arithmetic expression (+ - * / % ** and parentheses,
// numbers with an optional exponent; quote keys in the expression read their
// live mid price).
#include "corvane/core/log.h"
#include "corvane/core/output.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/shown.h"
#include "stravik/cmds/base.h"

#include <cmath>

namespace stravik::cmds::utilities::math {

namespace {

// Python's float remainder: exact (fmod), with the sign of the divisor.
double pyRemainder(double x, double y) {
  double r = std::fmod(x, y);
  if (r == 0) return std::copysign(0.0, y);
  if ((r < 0) != (y < 0)) r += y;
  return r;
}

struct Parser {
  std::string_view s;
  std::size_t i = 0;
  brimo::State* state;
  int depth = 0;

  // Every rule that can call itself counts one level, so no line (a million
  // "-" signs, a long "**" chain) can exhaust the stack.
  static constexpr int kMaxDepth = 200;
  struct Level {
    Parser& p;
    explicit Level(Parser& parser) : p(parser) {
      if (++p.depth > kMaxDepth) p.fail("expression nested too deeply");
    }
    ~Level() { --p.depth; }
  };

  [[noreturn]] void fail(const std::string& why) { throw std::invalid_argument(why + " at position " + std::to_string(i + 1)); }
  // A NaN made by an operation is that operation's error, wherever it
  // stands: a later "**0" or "1**" would otherwise turn it into 1.0. No
  // operand is ever NaN (numbers and prices are read finite), so a NaN
  // here is always new.
  double real(double v, const char* op) {
    if (std::isnan(v)) fail(std::string("'") + op + "' result is not a number");
    return v;
  }
  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool eat(std::string_view tok) {
    blanks();
    if (s.substr(i, tok.size()) == tok) {
      i += tok.size();
      return true;
    }
    return false;
  }
  double expr() {
    Level level(*this);
    double v = term();
    for (;;) {
      if (eat("+")) v = real(v + term(), "+");
      else if (eat("-")) v = real(v - term(), "-");
      else break;
    }
    return v;
  }
  double term() {
    double v = unary();
    for (;;) {
      blanks();
      if (s.substr(i, 2) == "**") break;
      if (eat("*")) v = real(v * unary(), "*");
      else if (eat("/")) {
        double d = unary();
        if (d == 0) fail("division by zero");
        v = real(v / d, "/");
      } else if (eat("%")) {
        double d = unary();
        if (d == 0) fail("division by zero");
        v = real(pyRemainder(v, d), "%");
      } else break;
    }
    return v;
  }
  // As in Python: a sign binds looser than "**" on its left and tighter on
  // its right (-2**2 is -4.0, 2**-1 is 0.5); "**" groups to the right.
  double unary() {
    Level level(*this);
    if (eat("-")) return -unary();
    if (eat("+")) return unary();
    return power();
  }
  double power() {
    Level level(*this);
    double base = atom();
    if (!eat("**")) return base;
    const double exponent = unary();
    if (base == 0 && exponent < 0) fail("0.0 cannot be raised to a negative power");
    if (std::isfinite(base) && base < 0 && std::isfinite(exponent) && exponent != std::trunc(exponent))
      fail("negative number cannot be raised to a fractional power");
    const double v = real(std::pow(base, exponent), "**");
    // As in Python, a finite power that overflows is an error, not inf.
    if (std::isinf(v) && std::isfinite(base) && std::isfinite(exponent)) fail("'**' result out of range");
    return v;
  }
  double atom() {
    blanks();
    if (eat("(")) {
      double v = expr();
      if (!eat(")")) fail("missing ')'");
      return v;
    }
    std::size_t start = i;
    if (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) {
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      }
      std::string num(s.substr(start, i - start));
      auto v = corvane::py::parseFloat(num);
      if (!v) fail("bad number " + corvane::shown(num));
      return *v;
    }
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == ':' || s[i] == '/' || s[i] == '_')) ++i;
    if (i == start) fail("unexpected character");
    std::string key(s.substr(start, i - start));
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto q = state ? state->currentQuote(key) : std::nullopt;
    if (!q || !std::isfinite(q->first) || !std::isfinite(q->second)) fail("no live price for " + corvane::shown(key));
    return (q->first + q->second) / 2.0;
  }
};

struct XeqMath : Xeq {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*expression").help("Arithmetic expression").into(words)}; }

  awaitable<Value> run() override {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    if (text.empty()) co_return Value{{"error", "Nothing to calculate"}};
    Parser p{text, 0, state};
    double v = 0;
    try {
      v = p.expr();
      p.blanks();
      if (p.i != text.size()) p.fail("unexpected text");
      if (!std::isfinite(v)) throw std::invalid_argument("result is not a finite number");
    } catch (const std::invalid_argument& e) {
      corvane::logger::error("[math] {}", e.what());
      co_return Value{{"error", e.what()}};
    }
    corvane::output::out(text + " = " + corvane::py::floatRepr(v) + "\n");
    co_return Value(v);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqMath>("XeqMath", {"math"}, "Evaluate an arithmetic expression.");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::math
