#include "stravik/calc.h"

#include "calc_grammar.hh"
#include "corvane/core/log.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace stravik::calc {

namespace {

constexpr int kMaxDepth = 200;

using Symbol = grammar::Parser::symbol_type;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigitPlace(char c) { return isDigit(c) || c == '_'; }  // "_" holds a digit's place
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  void reset(std::string_view text) {
    s_ = text;
    i_ = 0;
    depth_ = 0;
    mode_ = Mode::rest;
  }

  Symbol next() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
    start_ = i_;
    if (i_ >= s_.size()) return grammar::Parser::make_END();
    Mode mode = mode_;
    mode_ = Mode::rest;
    if (mode == Mode::op) return op();
    if (mode == Mode::colon) {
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
      --depth_;
      ++i_;
      return grammar::Parser::make_RPAREN();
    }
    if (ch == ':') {
      ++i_;
      mode_ = Mode::colon;
      return grammar::Parser::make_COLON();
    }
    std::size_t n = numberLength(i_), c = nameLength(i_);
    if (n == 0 && c == 0) fail(std::string("unexpected character '") + ch + "'");
    if (n >= c) return grammar::Parser::make_NUMBER(take(n));
    return grammar::Parser::make_CNAME(take(c));
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw CalcError(CalcError::Kind::syntax, "syntax error at position " + std::to_string(start_ + 1) + ": " + why);
  }

 private:
  enum class Mode { rest, op, colon };

  std::string take(std::size_t n) {
    std::string t(s_.substr(i_, n));
    i_ += n;
    return t;
  }

  Symbol op() {
    static const char* const WORDS[] = {"gains", "grow", "abs", "og", "ac", "o", "r", "+", "-", "*", "/"};
    for (const char* w : WORDS) {
      std::size_t n = std::char_traits<char>::length(w);
      if (s_.size() - i_ < n) continue;
      bool same = true;
      for (std::size_t k = 0; k < n && same; ++k)
        same = std::tolower(static_cast<unsigned char>(s_[i_ + k])) == static_cast<unsigned char>(w[k]);
      if (same) return grammar::Parser::make_FUNC(take(n));
    }
    fail("expected an operator after '('");
  }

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
    if (k < s_.size() && s_[k] == '.') {
      std::size_t frac = intLength(k + 1);
      if (whole > 0 || frac > 0) {
        k += 1 + frac;
        any = true;
      }
    }
    if (!any) return 0;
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

Operand CalculatorTransformer::number(const std::string& token) {
  std::string text;
  text.reserve(token.size());
  for (char c : token)
    if (c != '_') text += c;
  return corvane::Decimal::parse(text);
}

Operand CalculatorTransformer::positionlookup(const std::string& token) {
  // An underscore only singly between two digits.
  bool ok = !token.empty() && isDigit(token.front()) && isDigit(token.back());
  for (std::size_t k = 1; ok && k < token.size(); ++k) ok = !(token[k] == '_' && token[k - 1] == '_');
  std::string digits;
  for (char c : token)
    if (c != '_') digits += c;
  if (!ok) throw CalcError(CalcError::Kind::lookup, "invalid row number ':" + token + "'");
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  auto rows = state.quotesPositional();
  std::size_t row = digits.size() > 9 ? rows.size() : std::stoul(digits);
  if (row >= rows.size()) throw CalcError(CalcError::Kind::lookup, "no quote in row " + digits);
  const brimo::LiveQuote& q = *rows[row].second;
  // Without a ticker the quote has no prices at all; with one, its bid and
  // ask are there (NaN until the broker sends them).
  if (!q.ticker) throw CalcError(CalcError::Kind::lookup, "no price for row " + digits);
  double mark = (q.bid() + q.ask()) / 2;
  corvane::logger::info("[:{} -> {}] Using value: {:,.6f}", static_cast<long long>(row), q.contract.localSymbol, mark);
  return corvane::Decimal::fromDouble(mark);
}

Operand CalculatorTransformer::stringlookup(const std::string& token) {
  std::string part = upper(token);
  const brimo::LiveQuote* q = state.quoteState.contains(part) ? &state.quoteState.at(part) : nullptr;
  if (!q) {
    corvane::logger::error("[{}] No value found! Calculation can't continue.", part);
    return std::nullopt;
  }
  if (!q->ticker) throw CalcError(CalcError::Kind::lookup, "no price for " + part);
  // Sizes are tested for being non-zero only: NaN counts as non-zero.
  double price;
  if (q->bidSize() != 0 && q->askSize() != 0) price = (q->bid() + q->ask()) / 2;
  else price = q->last() == q->last() ? q->last() : q->close();
  corvane::logger::info("[{}] Using value: {:,.6f}", part, price);
  return corvane::Decimal::fromDouble(price);
}

Operand CalculatorTransformer::portfoliovaluelookup(const std::string& token) {
  static const std::vector<std::pair<std::vector<std::string>, std::string>> ALIASES = {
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
  std::string part = upper(token);
  const std::string* tag = nullptr;
  for (const auto& [names, t] : ALIASES)
    if (std::find(names.begin(), names.end(), part) != names.end()) {
      tag = &t;
      break;
    }
  if (!tag) {
    corvane::logger::error("[{}] Invalid account variable requested! Calculation can't continue!", part);
    return std::nullopt;
  }
  double value;
  if (*tag == "dim") {
    value = state.dim();
  } else if (*tag == "diy") {
    value = state.diy();
  } else {
    auto status = state.accountStatus();
    auto it = status.find(*tag);
    if (it == status.end()) throw CalcError(CalcError::Kind::lookup, "the account does not report " + *tag);
    value = it->second;
  }
  corvane::logger::info("[{}] Using value: {:,.6f}", part, value);
  return corvane::Decimal::fromDouble(value);
}

Operand CalculatorTransformer::operation(const std::string& func, std::vector<Operand> args) {
  using corvane::Decimal;
  std::string word = lower(func);
  const Func* f = nullptr;
  for (const auto& e : symbol_to_func)
    if (word == e.word) f = &e;
  if (!f) throw CalcError(CalcError::Kind::syntax, "unknown operator '" + func + "'");
  std::string name = f->name;
  auto arity = [&](bool ok) {
    if (!ok)
      throw CalcError(CalcError::Kind::arity, "[" + word + "] wrong number of operands (" + std::to_string(args.size()) +
                                                  ")" + (*f->usage ? std::string(", usage: ") + f->usage : ""));
  };
  auto v = [&](std::size_t k) -> const Decimal& {
    if (!args[k]) throw CalcError(CalcError::Kind::type, "[" + word + "] an operand has no value");
    return *args[k];
  };
  const Decimal zero, one = Decimal::fromInt(1), hundred = Decimal::fromInt(100);
  auto sum = [&](std::size_t from, std::size_t step) {
    Decimal acc = zero;
    for (std::size_t k = from; k < args.size(); k += step) acc = ctx_.add(acc, v(k));
    return acc;
  };
  try {
    if (name == "add") return sum(0, 1);
    if (name == "sub") {
      if (args.size() == 1) return ctx_.minus(v(0));
      Decimal rest = sum(1, 1);
      return ctx_.subtract(v(0), rest);
    }
    if (name == "mul") {
      Decimal acc = one;
      for (std::size_t k = 0; k < args.size(); ++k) acc = ctx_.multiply(acc, v(k));
      return acc;
    }
    if (name == "div") {
      if (args.size() == 1) return args[0];
      for (std::size_t k = 1; k < args.size(); ++k)
        if (args[k] && args[k]->isZero()) return Decimal::nan();
      Decimal acc = v(0);
      for (std::size_t k = 1; k < args.size(); ++k) acc = ctx_.divide(acc, v(k));
      return acc;
    }
    if (name == "round") {
      std::int64_t count = 0;
      if (args.size() > 1) {
        const Decimal& c = v(1);
        if (c.isNaN()) throw CalcError(CalcError::Kind::arithmetic, "[r] cannot convert NaN to an integer");
        if (c.isInfinite()) throw CalcError(CalcError::Kind::arithmetic, "[r] cannot convert Infinity to an integer");
        // Counts this large put the exponent out of bounds either way.
        if (!c.isZero() && c.adjusted() >= 18)
          throw corvane::DecimalError(corvane::DecimalError::Signal::InvalidOperation,
                                      "invalid operation: quantize exponent out of bounds");
        // Cut toward zero: drop the fractional digits.
        mpz_class coef = c.coefficient();
        std::int64_t e = c.exponent();
        if (e >= 0) {
          mpz_class p;
          mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(e));
          coef *= p;
        } else if (-e >= c.digits()) {
          coef = 0;
        } else {
          mpz_class p;
          mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(-e));
          coef /= p;
        }
        count = static_cast<std::int64_t>(mpz_get_si(coef.get_mpz_t()));
        if (c.isNegative()) count = -count;
      }
      return ctx_.quantize(v(0), -count);
    }
    if (name == "abs") return ctx_.abs(v(0));
    if (name == "gains") {
      arity(args.size() == 2);
      return ctx_.multiply(ctx_.divide(ctx_.subtract(v(1), v(0)), v(0)), hundred);
    }
    if (name == "grow") {
      arity(args.size() >= 2);
      Decimal duration = args.size() > 2 ? v(2) : one;
      Decimal factor = ctx_.add(one, ctx_.divide(v(1), hundred));
      return ctx_.multiply(v(0), ctx_.power(factor, duration));
    }
    if (name == "optgains") {
      arity(args.size() >= 2);
      Decimal multiplier = args.size() > 2 ? v(2) : hundred;
      return ctx_.multiply(ctx_.multiply(v(0), multiplier), v(1));
    }
    if (name == "optgainsdiff") {
      arity(args.size() >= 3);
      Decimal multiplier = args.size() > 3 ? v(3) : hundred;
      return ctx_.multiply(ctx_.multiply(v(0), multiplier), ctx_.subtract(v(2), v(1)));
    }
    // averagecost: size, price pairs; an unpaired last size counts in the
    // total only.
    Decimal dot = zero;
    for (std::size_t k = 0; k + 1 < args.size(); k += 2) dot = ctx_.add(dot, ctx_.multiply(v(k), v(k + 1)));
    Decimal total = sum(0, 2);
    return ctx_.divide(dot, total);
  } catch (const corvane::DecimalError& e) {
    throw CalcError(CalcError::Kind::arithmetic, "[" + word + "] " + e.what());
  }
}

// ------------------------------------------------------------ calculator

struct Calculator::Parser {
  explicit Parser(CalculatorTransformer& ev) : parser(lexer, ev, result) {}
  Lexer lexer;
  Operand result;
  grammar::Parser parser;
};

Calculator::Calculator(brimo::State& state)
    : state(state), transformer_(state), parser(std::make_unique<Parser>(transformer_)) {}

Calculator::~Calculator() = default;

Operand Calculator::calc(std::string_view expression) {
  parser->lexer.reset(expression);
  parser->result.reset();
  try {
    parser->parser.parse();
  } catch (const corvane::DecimalError& e) {
    // A number token that is not a number once its underscores are gone.
    throw CalcError(CalcError::Kind::arithmetic, e.what());
  }
  Operand out = std::move(parser->result);
  parser->result.reset();
  return out;
}

}  // namespace stravik::calc
