/*
 * Evaluates parenthesised prefix expressions such as "(+ 1 (* 2 3))" in decimal arithmetic, with
 * quotes and account values as possible operands. Calculator::calc resets the lexer and the
 * operand stack, then runs the generated parser, which takes its tokens through yylex. Lookups
 * turn tokens into operands, and reduce replaces the operands of one operation with its result, so
 * the answer is at the top of the stack at the end. An operand without a value is an empty
 * Operand, which becomes an error once an operation needs its number. Syntax, lookup, operand and
 * decimal failures reach the caller as CalcError.
 */
#include "stravik/calc.h"

#include "calc_grammar.hh"
#include "corvane/core/log.h"
#include "corvane/core/textfile.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace stravik::calc {

namespace {

// The limit is on parentheses open at the same time: the 200th nested "(" is accepted, the 201st
// fails.
constexpr int kMaxDepth = 200;

using Symbol = grammar::Parser::symbol_type;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigitPlace(char c) { return isDigit(c) || c == '_'; }  // "_" holds a digit's place
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The hand-written lexer. What may come next depends on the token before:
// right after "(" only an operator (the longest operator word the text goes
// on with, in any case, so "(-5)" is "-" applied to 5 and "(og" is never "o"
// and a name); right after ":" a row number or a name; elsewhere a bracket,
// a ":", a number or a name. Where a number and a name both match, the
// longer wins, and a number when they are equally long ("_5", "_").
class Lexer {
 public:
  // Depth and mode must be restored too, since a calculation that failed midway leaves them as
  // they were. Only a view is kept, so the text has to outlive the parse.
  void reset(std::string_view text) {
    s_ = text;
    i_ = 0;
    depth_ = 0;
    mode_ = Mode::rest;
  }

  Symbol next() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
    // Remembered before anything is consumed, so that fail reports where the current token begins.
    start_ = i_;
    if (i_ >= s_.size()) return grammar::Parser::make_END();
    // A mode holds for one token: it is taken and set back here, and only "(" and ":" set another
    // one below.
    Mode mode = mode_;
    mode_ = Mode::rest;
    if (mode == Mode::op) return op();
    if (mode == Mode::colon) {
      // A sign is not accepted here. ":12" gives lengths 2 and 0, a row number; ":AF" gives 0 and
      // 2, a name; ":_5" gives 2 and 2, and the tie goes to the row number.
      std::size_t n = intLength(i_), c = nameLength(i_);
      if (n == 0 && c == 0) fail("expected a row number or a name after ':'");
      if (n >= c) return grammar::Parser::make_INT(take(n));
      return grammar::Parser::make_CNAME(take(c));
    }
    char ch = s_[i_];
    if (ch == '(') {
      if (++depth_ > kMaxDepth) fail("expression nested too deeply");
      ++i_;
      mode_ = Mode::op;
      return grammar::Parser::make_LPAREN();
    }
    if (ch == ')') {
      // Closing gives the level back, so the limit applies to nesting and not to the total: "(+ (+
      // 1) (+ 2))" reaches depth 2 only.
      --depth_;
      ++i_;
      return grammar::Parser::make_RPAREN();
    }
    if (ch == ':') {
      ++i_;
      mode_ = Mode::colon;
      return grammar::Parser::make_COLON();
    }
    // "_1a" measures 2 as a number and 3 as a name, so it is a name; "-5" measures 2 and 0, so it
    // is a number.
    std::size_t n = numberLength(i_), c = nameLength(i_);
    if (n == 0 && c == 0) fail("unexpected character '" + characterAt() + "'");
    if (n >= c) return grammar::Parser::make_NUMBER(take(n));
    return grammar::Parser::make_CNAME(take(c));
  }

  // Positions are counted in bytes from 1. For "(foo" the failing token starts at offset 1, so the
  // message says position 2.
  [[noreturn]] void fail(const std::string& why) const {
    throw CalcError(CalcError::Kind::syntax, "syntax error at position " + std::to_string(start_ + 1) + ": " + why);
  }

 private:
  enum class Mode { rest, op, colon };

  std::string_view take(std::size_t n) {
    std::string_view t = s_.substr(i_, n);
    i_ += n;
    return t;
  }

  // The character at i_ as the user typed it: a whole UTF-8 sequence, or a
  // byte that starts none as \xNN.
  std::string characterAt() const {
    auto lead = static_cast<unsigned char>(s_[i_]);
    // The lead byte tells the sequence length: 0xE2 announces 3 bytes. A stray continuation byte
    // such as 0x82 gets length 1, fails the UTF-8 test and is shown as \x82, as is the lead of a
    // sequence cut off by the end of the text.
    std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::string_view ch = s_.substr(i_, n);
    if (ch.size() == n && corvane::firstInvalidUtf8(ch) == std::string_view::npos) return std::string(ch);
    static const char HEX[] = "0123456789abcdef";
    return std::string("\\x") + HEX[lead >> 4] + HEX[lead & 15];
  }

  Symbol op() {
    // The first match wins, so a word that begins another must come after it: with "o" ahead of
    // "og", "(og" would be read as "o". No blank is needed after a word, so "(o5 2)" is "o"
    // followed by 5.
    static const char* const WORDS[] = {"gains", "grow", "abs", "og", "ac", "o", "r", "+", "-", "*", "/"};
    for (const char* w : WORDS) {
      std::size_t n = std::char_traits<char>::length(w);
      // Skipping words longer than the remaining text keeps the character comparison below inside
      // the view.
      if (s_.size() - i_ < n) continue;
      bool same = true;
      for (std::size_t k = 0; k < n && same; ++k)
        same = std::tolower(static_cast<unsigned char>(s_[i_ + k])) == static_cast<unsigned char>(w[k]);
      if (same) return grammar::Parser::make_FUNC(take(n));
    }
    fail("expected an operator after '('");
  }

  // Gives 0 when `j` is at the end of the text, which numberLength relies on when it looks past a
  // final "." or "e".
  std::size_t run(std::size_t j, bool (*pred)(char)) const {
    std::size_t k = j;
    while (k < s_.size() && pred(s_[k])) ++k;
    return k - j;
  }
  std::size_t intLength(std::size_t j) const { return run(j, isDigitPlace); }
  std::size_t nameLength(std::size_t j) const {
    if (j >= s_.size() || !(isLetter(s_[j]) || s_[j] == '_')) return 0;
    return 1 + run(j + 1, [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
  }
  // [+-] (INT | INT "." [INT] | "." INT) [(e|E) [+-] INT]
  std::size_t numberLength(std::size_t j) const {
    std::size_t k = j;
    if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
    std::size_t whole = intLength(k);
    k += whole;
    bool any = whole > 0;
    // Digits on one side of the point are enough: "5." has length 2 and ".5" has length 2, while
    // "." alone counts as no number.
    if (k < s_.size() && s_[k] == '.') {
      std::size_t frac = intLength(k + 1);
      if (whole > 0 || frac > 0) {
        k += 1 + frac;
        any = true;
      }
    }
    if (!any) return 0;
    // The exponent is taken only if digits follow. "2e-3" has length 4, but "2e" has length 1 and
    // leaves the "e" for the next token.
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      std::size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      std::size_t digits = intLength(e);
      if (digits > 0) k = e + digits;
    }
    return k - j;
  }

  std::string_view s_;
  std::size_t i_ = 0, start_ = 0;
  int depth_ = 0;
  Mode mode_ = Mode::rest;
};

namespace grammar {
Parser::symbol_type yylex(Lexer& lex) { return lex.next(); }
void Parser::error(const std::string& msg) {
  std::string_view m = msg;
  // Drops the 14 characters of the parser's own prefix, because fail adds "syntax error" with the
  // position.
  if (m.substr(0, 14) == "syntax error, ") m.remove_prefix(14);
  lex.fail(std::string(m));
}
}  // namespace grammar

// ------------------------------------------------------------ evaluator

const std::vector<CalculatorTransformer::Func> CalculatorTransformer::symbol_to_func = {
    {"+", "add", "(+ a b c ...)"},
    {"-", "sub", "(- a b c ...)"},
    {"*", "mul", "(* a b c ...)"},
    {"/", "div", "(/ a b c ...)"},
    {"gains", "gains", "(gains a b)"},
    {"o", "optgains", "(o qty contract-price)"},
    {"og", "optgainsdiff", "(og qty contract-price-entry contract-price-exit)"},
    {"r", "round", ""},
    {"abs", "abs", ""},
    {"grow", "grow", "(grow base percent duration)"},
    {"ac", "averagecost", "(ac [size price]+)"},
};

namespace {

// The operations, in the order of symbol_to_func.
enum class Op { add, sub, mul, div, gains, optgains, optgainsdiff, round, abs, grow, averagecost };

// The constants the operations start from, made on the first calculation
// rather than at every start of the program.
const corvane::Decimal& ZERO() {
  static const corvane::Decimal d = corvane::Decimal::fromInt(0);
  return d;
}
const corvane::Decimal& ONE() {
  static const corvane::Decimal d = corvane::Decimal::fromInt(1);
  return d;
}
const corvane::Decimal& HUNDRED() {
  static const corvane::Decimal d = corvane::Decimal::fromInt(100);
  return d;
}

// Only `typed` is folded to lower case, so `word` must be lower case already: "GAINS" matches
// "gains".
bool sameWord(std::string_view typed, std::string_view word) {
  if (typed.size() != word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(typed[k])) != static_cast<unsigned char>(word[k])) return false;
  return true;
}

}  // namespace

// Underscores are dropped before parsing, so "1_000.5" is read as 1000.5. A token of underscores
// alone becomes an empty text, whose DecimalError is translated in calc.
Operand CalculatorTransformer::number(std::string_view token) {
  if (token.find('_') == std::string_view::npos) return corvane::Decimal::parse(token);
  std::string text;
  text.reserve(token.size());
  for (char c : token)
    if (c != '_') text += c;
  return corvane::Decimal::parse(text);
}

Operand CalculatorTransformer::positionlookup(std::string_view token) {
  // An underscore only singly between two digits.
  bool ok = !token.empty() && isDigit(token.front()) && isDigit(token.back());
  // "1_0" passes, "1__0" and "_1" do not. The lexer is looser and lets such tokens through to this
  // point.
  for (std::size_t k = 1; ok && k < token.size(); ++k) ok = !(token[k] == '_' && token[k - 1] == '_');
  std::string digits;
  for (char c : token)
    if (c != '_') digits += c;
  if (!ok) throw CalcError(CalcError::Kind::lookup, "invalid row number ':" + std::string(token) + "'");
  // Strips leading zeros but keeps the last digit: "007" becomes "7" and "000" becomes "0". The
  // check above ensures there is a digit, so size() - 1 cannot wrap.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // Rows are the quote table in its order (quotesPositional), walked here
  // without copying every key.
  std::size_t count = state.quoteState.size();
  // More than 9 digits skip std::stoul, which could throw out of range; using the row count
  // instead leads to the same "no quote" error as other rows past the end.
  std::size_t row = digits.size() > 9 ? count : std::stoul(digits);
  if (row >= count) throw CalcError(CalcError::Kind::lookup, "no quote in row " + digits);
  const brimo::LiveQuote& q = std::next(state.quoteState.begin(), static_cast<std::ptrdiff_t>(row))->second;
  // Without a ticker the quote has no prices at all; with one, its bid and
  // ask are there (NaN until the broker sends them).
  if (!q.ticker) throw CalcError(CalcError::Kind::lookup, "no price for row " + digits);
  // A bid of 1.10 and an ask of 1.20 give 1.15. If either side is NaN, the mark is NaN and goes on
  // into the calculation.
  double mark = (q.bid() + q.ask()) / 2;
  corvane::logger::info("[:{} -> {}] Using value: {:,.6f}", static_cast<long long>(row), q.contract.localSymbol, mark);
  return corvane::Decimal::fromDouble(mark);
}

Operand CalculatorTransformer::stringlookup(std::string_view token) {
  std::string part = upper(std::string(token));
  auto found = state.quoteState.find(part);
  // An unknown symbol is logged and returned as an empty Operand, not thrown; a known symbol
  // without a ticker does throw.
  if (found == state.quoteState.end()) {
    corvane::logger::error("[{}] No value found! Calculation can't continue.", part);
    return std::nullopt;
  }
  const brimo::LiveQuote* q = &found->second;
  if (!q->ticker) throw CalcError(CalcError::Kind::lookup, "no price for " + part);
  // Sizes are tested for being non-zero only: NaN counts as non-zero.
  double price;
  // The midpoint needs size on both sides. With sizes 0 and 5 the last price is used, or the close
  // when last() is NaN, the one value that differs from itself.
  if (q->bidSize() != 0 && q->askSize() != 0) price = (q->bid() + q->ask()) / 2;
  else price = q->last() == q->last() ? q->last() : q->close();
  corvane::logger::info("[{}] Using value: {:,.6f}", part, price);
  return corvane::Decimal::fromDouble(price);
}

Operand CalculatorTransformer::portfoliovaluelookup(std::string_view token) {
  struct Alias {
    // Entries with fewer names leave empty slots; these cannot match a name token, which has at
    // least one character.
    std::string_view names[3];
    std::string_view tag;
  };
  static const Alias ALIASES[] = {
      {{"AF"}, "AvailableFunds"},
      {{"BP", "BP4"}, "BuyingPower4"},
      {{"BP3"}, "BuyingPower3"},
      {{"BP2"}, "BuyingPower2"},
      {{"TCV"}, "TotalCashValue"},
      {{"DPL"}, "DailyPnL"},
      {{"NL"}, "NetLiquidation"},
      {{"UPL"}, "UnrealizedPnL"},
      {{"OMV"}, "OptionMarketValue"},
      {{"RPL"}, "RealizedPnL"},
      {{"GPV"}, "GrossPositionValue"},
      {{"MMR"}, "MaintMarginReq"},
      {{"EL"}, "ExcessLiquidity"},
      {{"SMA"}, "SMA"},
      {{"ELV", "EWL", "EWLV"}, "EquityWithLoanValue"},
      {{"DIM"}, "dim"},
      {{"DIY"}, "diy"},
  };
  std::string part = upper(std::string(token));
  const Alias* alias = nullptr;
  for (const auto& a : ALIASES)
    if (std::find(std::begin(a.names), std::end(a.names), part) != std::end(a.names)) {
      alias = &a;
      break;
    }
  if (!alias) {
    corvane::logger::error("[{}] Invalid account variable requested! Calculation can't continue!", part);
    return std::nullopt;
  }
  double value;
  // These two tags are worked out by the state object; the other tags are keys into the account
  // status.
  if (alias->tag == "dim") {
    value = state.dim();
  } else if (alias->tag == "diy") {
    value = state.diy();
  } else {
    auto status = state.accountStatus();
    auto it = status.find(std::string(alias->tag));
    // The alias is known here but the account has no such entry, so this throws, whereas an
    // unknown alias gives an empty Operand.
    if (it == status.end()) throw CalcError(CalcError::Kind::lookup, "the account does not report " + std::string(alias->tag));
    value = it->second;
  }
  corvane::logger::info("[{}] Using value: {:,.6f}", part, value);
  return corvane::Decimal::fromDouble(value);
}

// `count` must not exceed the stack size, or the subtraction wraps. With 10, 2, 3 on the stack,
// "+" and a count of 2 leave 10, 5. The result is computed before the stack shrinks because the
// span points into it.
void CalculatorTransformer::reduce(std::string_view func, std::vector<Operand>& stack, std::size_t count) {
  std::size_t from = stack.size() - count;
  Operand r = operation(func, std::span<const Operand>(stack).subspan(from));
  stack.resize(from);
  stack.push_back(std::move(r));
}

Operand CalculatorTransformer::operation(std::string_view func, std::span<const Operand> args) {
  using corvane::Decimal;
  std::size_t index = symbol_to_func.size();
  for (std::size_t k = 0; k < symbol_to_func.size() && index == symbol_to_func.size(); ++k)
    if (sameWord(func, symbol_to_func[k].word)) index = k;
  if (index == symbol_to_func.size()) throw CalcError(CalcError::Kind::syntax, "unknown operator '" + std::string(func) + "'");
  const Func* f = &symbol_to_func[index];
  // The table position is the enum value, so symbol_to_func and Op must keep the same order; an
  // entry added to one alone would run the wrong operation.
  auto op = static_cast<Op>(index);
  std::string_view word = f->word;
  auto arity = [&](bool ok) {
    if (!ok)
      throw CalcError(CalcError::Kind::arity, "[" + std::string(word) + "] wrong number of operands (" +
                                                  std::to_string(args.size()) + ")" +
                                                  (*f->usage ? std::string(", usage: ") + f->usage : ""));
  };
  // Tests for a missing value, not for the range: `k` must be a valid index into `args`.
  auto v = [&](std::size_t k) -> const Decimal& {
    if (!args[k]) throw CalcError(CalcError::Kind::type, "[" + std::string(word) + "] an operand has no value");
    return *args[k];
  };
  // Adds every `step`-th operand from `from` on; averagecost uses a step of 2 to pick the sizes
  // out of its pairs.
  auto sum = [&](std::size_t from, std::size_t step) {
    Decimal acc = ZERO();
    for (std::size_t k = from; k < args.size(); k += step) acc = ctx_.add(acc, v(k));
    return acc;
  };
  try {
    switch (op) {
      case Op::add: return sum(0, 1);
      case Op::sub: {
        // One operand is negated: "(- 5)" is -5. With more, the rest are added up first: "(- 10 2
        // 3)" is 10 - 5 = 5.
        if (args.size() == 1) return ctx_.minus(v(0));
        Decimal rest = sum(1, 1);
        return ctx_.subtract(v(0), rest);
      }
      case Op::mul: {
        Decimal acc = ONE();
        for (std::size_t k = 0; k < args.size(); ++k) acc = ctx_.multiply(acc, v(k));
        return acc;
      }
      case Op::div: {
        // A single operand comes back unchanged, even when it has no value; it is not inverted.
        if (args.size() == 1) return args[0];
        // Zero divisors are looked for before any operand is required to have a value, so a zero
        // gives NaN even next to a missing operand. Otherwise division runs left to right: "(/ 8 2
        // 2)" is 2.
        for (std::size_t k = 1; k < args.size(); ++k)
          if (args[k] && args[k]->isZero()) return Decimal::nan();
        Decimal acc = v(0);
        for (std::size_t k = 1; k < args.size(); ++k) acc = ctx_.divide(acc, v(k));
        return acc;
      }
      case Op::round: {
        std::int64_t count = 0;
        if (args.size() > 1) {
          const Decimal& c = v(1);
          if (c.isNaN()) throw CalcError(CalcError::Kind::arithmetic, "[r] cannot convert NaN to an integer");
          if (c.isInfinite()) throw CalcError(CalcError::Kind::arithmetic, "[r] cannot convert Infinity to an integer");
          // Counts this large put the exponent out of bounds either way.
          if (!c.isZero() && c.adjusted() >= 18)
            throw corvane::DecimalError(corvane::DecimalError::Signal::InvalidOperation,
                                        "invalid operation: quantize exponent out of bounds");
          // The magnitude is below 10^18 here, so it fits in 64 bits. 2.9 becomes 2 and -2.9
          // becomes -2.
          count = c.truncated();  // cut toward zero
        }
        // The count of decimal places is negated into an exponent: 2 places mean exponent -2, no
        // count means whole numbers, and a count of -2 means hundreds.
        return ctx_.quantize(v(0), -count);
      }
      case Op::abs: return ctx_.abs(v(0));
      case Op::gains:
        arity(args.size() == 2);
        // The change from the first to the second value in percent of the first: "(gains 50 60)"
        // is 10 / 50 * 100 = 20.
        return ctx_.multiply(ctx_.divide(ctx_.subtract(v(1), v(0)), v(0)), HUNDRED());
      case Op::grow: {
        arity(args.size() >= 2);
        const Decimal& duration = args.size() > 2 ? v(2) : ONE();
        // The percentage is a whole number, compounded over the duration, which defaults to 1:
        // "(grow 100 10 2)" is 100 * 1.1^2 = 121.
        Decimal factor = ctx_.add(ONE(), ctx_.divide(v(1), HUNDRED()));
        return ctx_.multiply(v(0), ctx_.power(factor, duration));
      }
      case Op::optgains: {
        arity(args.size() >= 2);
        // A third operand replaces the multiplier of 100: "(o 2 1.5)" is 2 * 100 * 1.5 = 300.
        const Decimal& multiplier = args.size() > 2 ? v(2) : HUNDRED();
        return ctx_.multiply(ctx_.multiply(v(0), multiplier), v(1));
      }
      case Op::optgainsdiff: {
        arity(args.size() >= 3);
        // Exit minus entry, times quantity and multiplier: "(og 2 1.5 2.5)" is 200, and a quantity
        // of -2 makes it -200. A fourth operand replaces the 100.
        const Decimal& multiplier = args.size() > 3 ? v(3) : HUNDRED();
        return ctx_.multiply(ctx_.multiply(v(0), multiplier), ctx_.subtract(v(2), v(1)));
      }
      case Op::averagecost: {
        // Size, price pairs; an unpaired last size counts in the total only.
        Decimal dot = ZERO();
        // For "(ac 10 5 30 7)" the products add up to 50 + 210 = 260 and the sizes to 40, giving
        // 6.5.
        for (std::size_t k = 0; k + 1 < args.size(); k += 2) dot = ctx_.add(dot, ctx_.multiply(v(k), v(k + 1)));
        Decimal total = sum(0, 2);
        return ctx_.divide(dot, total);
      }
    }
  } catch (const corvane::DecimalError& e) {
    // Adds the operator word to decimal errors; a CalcError thrown inside the switch passes
    // through unchanged.
    throw CalcError(CalcError::Kind::arithmetic, "[" + std::string(word) + "] " + e.what());
  }
  throw std::logic_error("calculator operation without a case");
}

// ------------------------------------------------------------ calculator

struct Calculator::Parser {
  // The parser is built from the lexer and the stack, so both are declared ahead of it and are
  // destroyed after it.
  explicit Parser(CalculatorTransformer& ev) : parser(lexer, ev, stack) {}
  Lexer lexer;
  std::vector<Operand> stack;  // operand values waiting for their operation
  grammar::Parser parser;
};

Calculator::Calculator(brimo::State& state)
    : state(state), transformer_(state), parser(std::make_unique<Parser>(transformer_)) {}

// Defined here because unique_ptr needs the complete Parser type to delete it.
Calculator::~Calculator() = default;

// One lexer, stack and parser serve successive calls, so calls on one Calculator must not overlap.
// Each exit leaves the stack empty, and the result itself can be an empty Operand.
Operand Calculator::calc(std::string_view expression) {
  parser->lexer.reset(expression);
  parser->stack.clear();
  try {
    parser->parser.parse();
  } catch (const corvane::DecimalError& e) {
    // A number token that is not a number once its underscores are gone.
    parser->stack.clear();
    throw CalcError(CalcError::Kind::arithmetic, e.what());
  } catch (...) {
    parser->stack.clear();
    throw;
  }
  Operand out = std::move(parser->stack.back());
  parser->stack.clear();
  return out;
}

}  // namespace stravik::calc
