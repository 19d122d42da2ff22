// math: evaluates an arithmetic expression (+ - * / % ** and parentheses,
// numbers with an optional exponent; quote keys in the expression read their
// live mid price).
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <cmath>
#include <iostream>

namespace stravik::cmds::utilities::math {

namespace {

struct Parser {
  std::string_view s;
  std::size_t i = 0;
  brimo::State* state;
  int depth = 0;

  [[noreturn]] void fail(const std::string& why) { throw std::invalid_argument(why + " at position " + std::to_string(i + 1)); }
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
    if (++depth > 200) fail("expression nested too deeply");
    double v = term();
    for (;;) {
      if (eat("+")) v += term();
      else if (eat("-")) v -= term();
      else break;
    }
    --depth;
    return v;
  }
  double term() {
    double v = power();
    for (;;) {
      blanks();
      if (s.substr(i, 2) == "**") break;
      if (eat("*")) v *= power();
      else if (eat("/")) {
        double d = power();
        if (d == 0) fail("division by zero");
        v /= d;
      } else if (eat("%")) {
        double d = power();
        if (d == 0) fail("division by zero");
        v = v - std::floor(v / d) * d;
      } else break;
    }
    return v;
  }
  double power() {
    double base = unary();
    if (eat("**")) return std::pow(base, power());
    return base;
  }
  double unary() {
    if (eat("-")) return -unary();
    if (eat("+")) return unary();
    return atom();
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
      std::size_t used = 0;
      double v = 0;
      try {
        v = std::stod(num, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != num.size()) fail("bad number '" + num + "'");
      return v;
    }
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == ':' || s[i] == '/' || s[i] == '_')) ++i;
    if (i == start) fail("unexpected character");
    std::string key(s.substr(start, i - start));
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto q = state ? state->currentQuote(key) : std::nullopt;
    if (!q || !std::isfinite(q->first) || !std::isfinite(q->second)) fail("no live price for '" + key + "'");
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
    } catch (const std::invalid_argument& e) {
      corvane::logger::error("[math] {}", e.what());
      co_return Value{{"error", e.what()}};
    }
    std::cout << text << " = " << corvane::py::floatRepr(v) << "\n";
    co_return Value(v);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqMath>("XeqMath", {"math"}, "Evaluate an arithmetic expression.");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::math
