// whenthen: one if-then predicate from the typed text, prepared and then
// watched until it first triggers.
#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/predicates/common.h"

#include <stdexcept>

namespace stravik::cmds::predicates::whenthen {

namespace {

// Puts one blank between words, then trims only the two ends, so blanks inside a quoted word
// survive.
std::string joinTrimmed(const Value& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w.get<std::string>();
  }
  // The range from tab to carriage return also covers line feed, vertical tab and form feed. For
  // an all-blank text the first loop runs b up to e, the second stops at once, and the result is
  // "".
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one.
std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct XeqPredicateCreate : Xeq {
  std::string predicate;

  std::vector<DArg> argmap() override {
    // The length check sees the joined and trimmed text, so padding does not help: "buy SPY 100"
    // has 11 code points and passes, "buy SPY 10" has 10 and is refused.
    return {DArg("*predicate")
                .conv([](const Value& words) { return Value(joinTrimmed(words)); })
                .check([](const Value& text) { return codePoints(text.get<std::string>()) > 10; })
                .into(predicate)};
  }

  awaitable<Value> run() override {
    corvane::logger::info("[{}] Configuring predicate...", predicate);
    int id = state->whenthenRuntime().parse(predicate);
    // The shared pointer keeps the predicate alive across the co_await below, even if another
    // command removes it from the runtime meanwhile.
    std::shared_ptr<brimo::Predicate> found = state->whenthenRuntime()[id];
    corvane::logger::info("[{}] Parsed: {}", id, corvane::py::pformat(found ? found->record() : Value()));
    if (!found) throw std::logic_error("");
    // Setup must succeed before activate() is reached; on failure the command returns the error
    // record and never starts the predicate.
    if (!co_await state->predicateSetup(found))
      co_return leftInactive({{id, found->symbol}});
    state->whenthenRuntime().activate(id, true);
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqPredicateCreate>(
      "XeqPredicateCreate", {"whenthen"},
      "Create an if-then predicate that triggers a command on condition.\n"
      "\n"
      "    Usage:\n"
      "        whenthen <predicate_expression>\n"
      "\n"
      "    Arguments:\n"
      "        * predicate_expression: Predicate in format 'if SYMBOL CONDITION: COMMAND'\n"
      "\n"
      "    Returns:\n"
      "        None (creates running predicate that auto-executes)\n"
      "\n"
      "    Examples:\n"
      "        # Trigger buy on price condition\n"
      "        whenthen AAPL last > 300: buy AAPL 100 AF\n"
      "\n"
      "        # Trigger on EMA crossover\n"
      "        whenthen SPY ema 120 < ema 300: buy SPY 50 MID\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::predicates::whenthen
