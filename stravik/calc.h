#pragma once
// A simple(ish) built-in calculator: one-line prefix expressions in decimal
// arithmetic over numbers and the console's live values.
//
//   (+ 1 2 3)  (/ 1 3)  (grow 100 10 2)  (og 2 :1 2.25)  (* AAPL 10)  :nl
//
// An expression is a number (1_000, 1.5e3, -2), an operation "(" operator
// operands... ")", a quote row ":N", an account value ":alias", or the key
// of a live quote. Operators: + - * / gains o og r abs grow ac, in any case.
// Every arithmetic step rounds to 10 significant digits, half to even, in
// the calculator's own decimal context; numbers as written and looked-up
// values enter exact. Lookups read the console state while the text is
// parsed, log one line each in the order they stand, and a name or alias
// that finds nothing yields no value (an operation that computes with it
// then fails).
//
// Every failure throws CalcError, with no partial result: bad text, the
// wrong number of operands, computing with no value, a row that does not
// exist, and the decimal errors (division by zero, invalid operation,
// overflow). Nesting is limited to 200 levels.
//
// A Calculator is used from the console loop's thread; it reads its state
// only inside calc.
#include "brimo/state.h"
#include "corvane/decimal/decimal.h"

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stravik::calc {

using Operand = std::optional<corvane::Decimal>;

class CalcError : public std::runtime_error {
 public:
  enum class Kind { syntax, arity, type, arithmetic, lookup };
  CalcError(Kind k, const std::string& what) : std::runtime_error(what), kind_(k) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The evaluator the parser applies at each reduction.
class CalculatorTransformer {
 public:
  struct Func {
    const char* word;   // operator word, lower case
    const char* name;   // the operation
    const char* usage;  // shown with an arity error; empty when none
  };
  // Operator word -> operation, in table order.
  static const std::vector<Func> symbol_to_func;

  explicit CalculatorTransformer(brimo::State& state) : state(state) {}

  // A number token: underscores removed, read exactly.
  Operand number(std::string_view token);
  // ":N": the price of row N of the quote list (rows count from 0).
  Operand positionlookup(std::string_view token);
  // ":alias": an account value.
  Operand portfoliovaluelookup(std::string_view token);
  // A bare name: the price of the live quote with that key, upper-cased.
  Operand stringlookup(std::string_view token);
  // An operator token and its operand values, in the order written.
  Operand operation(std::string_view func, std::span<const Operand> operands);
  // operation over the top `count` values of `stack`, which it replaces
  // with the result.
  void reduce(std::string_view func, std::vector<Operand>& stack, std::size_t count);

  brimo::State& state;

 private:
  corvane::DecimalContext ctx_{10};
};

class Calculator {
 public:
  explicit Calculator(brimo::State& state);
  ~Calculator();
  Calculator(const Calculator&) = delete;
  Calculator& operator=(const Calculator&) = delete;

  // The value of the one expression in `expression`, or nullopt for no
  // value. Throws CalcError.
  Operand calc(std::string_view expression);

  brimo::State& state;

 private:
  struct Parser;
  CalculatorTransformer transformer_;
  std::unique_ptr<Parser> parser;
};

}  // namespace stravik::calc
