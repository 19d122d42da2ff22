/*
 * Checks how a typed line becomes a running command. The line is split into words, the first word
 * picks a CommandClass from an index, the other words fill the fields that the command's argmap()
 * binds, and run() gives the result. The small commands here return their own fields from run(),
 * so a test sees exactly what conversion, checks and defaults left in them. runSync drives one
 * line on its own event loop and hands back either the value or the exception. Refused stands for
 * a line that was turned down, while other exceptions come from the command's body.
 */
#include "corvane/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using corvane::Value;
using corvane::awaitable;
using namespace corvane::dispatch;

namespace {

// Each call has its own io_context, so nothing carries over from one line to the next. The
// coroutine's exception is rethrown here, which lets a test use plain try/catch or EXPECT_THROW
// around an asynchronous call.
Value runSync(const Dispatch& d, const std::string& line) {
  asio::io_context io;
  std::optional<Value> out;
  std::exception_ptr err;
  asio::co_spawn(io, d.runline(line), [&](std::exception_ptr e, Value v) {
    err = e;
    out = std::move(v);
  });
  // Returns once the coroutine has finished and no work is left. The completion handler writes to
  // locals by reference, so it has to have run before this function returns.
  io.run();
  // The handler fills `out` on failure too, with a default value, so the error has to be looked at
  // first. Without this line a refused line would come back as an empty value.
  if (err) std::rethrow_exception(err);
  return *out;
}

// A command whose fields cover the rules: a converted integer with a check,
// a word with a default, and the rest as a list.
struct Sample : Command {
  std::string symbol;
  // The starting values of qty and algo differ from anything the tests expect back, so a field the
  // router failed to write would show in the result.
  int qty = -1;
  std::string algo = "unset";
  std::vector<std::string> rest;
  // The order of the entries is the order of the words on the line. The "!" makes the conversion
  // visible: "aapl" is stored as "aapl!". For qty, std::stoi throws on a word such as "many", and
  // the check then turns down a converted 0. into() is given this object's own fields, so the
  // declarations belong to this one instance.
  std::vector<DArg> argmap() override {
    return {
        DArg("symbol").conv([](const Value& w) { return Value(w.get<std::string>() + "!"); }).into(symbol),
        DArg("qty", [](const Value& w) { return Value(std::stoi(w.get<std::string>())); })
            .check([](const Value& v) { return v.get<int>() != 0; })
            .error("Quantity must not be zero")
            .into(qty),
        DArg("algo").def("AF").into(algo),
    };
  }
  awaitable<Value> run() override {
    co_return Value{{"symbol", symbol}, {"qty", qty}, {"algo", algo}};
  }
};

// Collects the rest through a conversion that counts what it saw, to show
// that a "*" conversion runs on an empty list too.
struct Rest : Command {
  Value seen;
  std::vector<DArg> argmap() override {
    return {DArg("*words").conv([](const Value& l) { return Value{{"n", l.size()}, {"words", l}}; }).into(seen)};
  }
  awaitable<Value> run() override { co_return seen; }
};

// One required word with no conversion, default or error text, so that the router's own wording
// for a missing word and for surplus words comes through.
struct Bare : Command {
  std::string a;
  std::vector<DArg> argmap() override { return {DArg("a").into(a)}; }
  awaitable<Value> run() override { co_return Value(a); }
};

// The co_return after the throw is never reached, but it makes run() a coroutine. Without it the
// exception would leave at the call itself instead of when the result is awaited.
struct Throws : Command {
  awaitable<Value> run() override {
    throw std::runtime_error("body failed");
    co_return Value();
  }
};

// The index holds plain pointers to the CommandClass members, so a Fixture must outlive every
// Dispatch built on its index and must not be copied. The tests declare `f` before `d` for this
// reason.
struct Fixture {
  CommandClass sample{"XeqSample", {"sample", "smp"}, "orders", "", "", [] { return std::make_unique<Sample>(); }, ""};
  CommandClass rest{"XeqRest", {"rest"}, "utilities", "", "", [] { return std::make_unique<Rest>(); }, ""};
  CommandClass bare{"XeqBare", {"bare"}, "utilities", "", "", [] { return std::make_unique<Bare>(); }, ""};
  CommandClass thrower{"XeqThrows", {"boom"}, "utilities", "", "", [] { return std::make_unique<Throws>(); }, ""};
  CommandIndex index;
  Fixture() {
    // Every command word gets an entry of its own in its category: "sample" and "smp" both lead to
    // &sample under "orders", and the other three commands share "utilities".
    for (auto* c : {&sample, &rest, &bare, &thrower})
      for (const auto& w : c->__command_names__) index[c->__command_category__].insert_or_assign(w, c);
  }
};

}  // namespace

// Runs of blanks, tabs and newlines separate words and never make empty ones; only a quoted ""
// does. Quotes group and then vanish, even in the middle of a word: x"y z"w is the single word "xy
// zw". Other control bytes and UTF-8 bytes pass through unchanged.
TEST(Tokenize, QuotingRules) {
  struct Case { const char* line; std::vector<std::string> words; };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"add AAPL  MSFT", {"add", "AAPL", "MSFT"}},
      {"\tadd\tAAPL\n", {"add", "AAPL"}},
      {R"(add "buy 1 AAPL sell 1 MSFT" QQQ)", {"add", "buy 1 AAPL sell 1 MSFT", "QQQ"}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(x"y z"w)", {"xy zw"}},
      {R"("SPY")", {"SPY"}},
      {"caf\xc3\xa9 \x01\x02", {"caf\xc3\xa9", "\x01\x02"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.line), c.words) << c.line;
}

// Each line has an odd number of quotes. In the last one "b" is closed properly and the quote
// before c is the one left open.
TEST(Tokenize, UnbalancedQuoteIsRefused) {
  for (const char* line : {R"(add "AAPL)", R"(")", R"(a "b" "c)"}) {
    EXPECT_THROW(tokenize(line), Refused) << line;
  }
}

// A row with a result must run and give exactly that value; a row with nullopt must be refused.
// The refusal is looked up as a fragment, so a row may leave out the "[bare] " prefix.
TEST(Router, RulesAsATable) {
  Fixture f;
  Dispatch d(f.index);
  struct Case {
    const char* line;
    std::optional<Value> result;   // the run's result, or
    const char* refusal;           // a fragment of the refusal text
  };
  const Case cases[] = {
      {"sample aapl 3 PRTMKT", Value{{"symbol", "aapl!"}, {"qty", 3}, {"algo", "PRTMKT"}}, nullptr},
      // a missing word with a default takes it unconverted
      {"sample aapl 3", Value{{"symbol", "aapl!"}, {"qty", 3}, {"algo", "AF"}}, nullptr},
      // aliases reach the same class
      {"smp x -2", Value{{"symbol", "x!"}, {"qty", -2}, {"algo", "AF"}}, nullptr},
      {R"(sample "two words" 1)", Value{{"symbol", "two words!"}, {"qty", 1}, {"algo", "AF"}}, nullptr},
      // a missing word without default
      {"sample aapl", std::nullopt, "[sample] Quantity must not be zero"},
      // a failing conversion (the errmsg wins when given)
      {"sample aapl many", std::nullopt, "[sample] Quantity must not be zero"},
      // a false check
      {"sample aapl 0", std::nullopt, "[sample] Quantity must not be zero"},
      // extra words without a "*" declaration
      {"sample aapl 1 AF extra", std::nullopt, "[sample] Too many arguments (takes 3): 'extra'"},
      {"bare", std::nullopt, "[bare] Argument 'a': missing (required)"},
      {"bare 1 2 3", std::nullopt, "Too many arguments (takes 1): '2' '3'"},
      // a "*" declaration converts the empty list too
      {"rest", Value{{"n", 0}, {"words", Value::array()}}, nullptr},
      {"rest a \"b c\"", Value{{"n", 2}, {"words", {"a", "b c"}}}, nullptr},
      {"nosuch 1 2", std::nullopt, "Command not found: 'nosuch'"},
      // command words are found case-blind; the refusal names the word as typed
      {"SAMPLE aapl 1", Value{{"symbol", "aapl!"}, {"qty", 1}, {"algo", "AF"}}, nullptr},
      {"Smp x 2", Value{{"symbol", "x!"}, {"qty", 2}, {"algo", "AF"}}, nullptr},
      {"NOSUCH 1", std::nullopt, "Command not found: 'NOSUCH'"},
      {"sample \"aapl 1", std::nullopt, "Unbalanced double quote"},
      {"\x01\xff", std::nullopt, "Command not found: '\\x01\\xff'"},
  };
  for (const auto& c : cases) {
    if (c.result) {
      EXPECT_EQ(runSync(d, c.line), *c.result) << c.line;
    } else {
      // ADD_FAILURE records the failure without throwing, so it cannot be mistaken for a refusal.
      // An exception of another type is not caught here and fails the test.
      try {
        runSync(d, c.line);
        ADD_FAILURE() << "not refused: " << c.line;
      } catch (const Refused& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.line << " -> " << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line: " << c.line;
      }
    }
  }
}

TEST(Router, NothingRunsUntilAwaitedAndRunErrorsPassThrough) {
  Fixture f;
  Dispatch d(f.index);
  // Building the operation for an unknown word does not throw yet.
  auto op = d.runop("nosuch", std::string("x"));
  asio::io_context io;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, Value) { err = e; });
  io.run();
  // Must stop the test when no exception came, since rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(err);
  EXPECT_THROW(std::rethrow_exception(err), Refused);

  try {
    runSync(d, "boom");
    ADD_FAILURE();
  } catch (const Refused&) {
    // The Refused handler stands first, so a refusal is reported as the wrong kind of error before
    // the more general handler can look at it.
    ADD_FAILURE() << "a run error is not a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
}

// Words given as a vector are taken as they are and not split again. "a b" keeps its blank, and
// the lone quote in "\"c", which would make a typed line unbalanced, is just a character.
TEST(Router, RunopWithPresplitWords) {
  Fixture f;
  Dispatch d(f.index);
  asio::io_context io;
  Value out;
  asio::co_spawn(io, d.runop("rest", std::vector<std::string>{"a b", "\"c"}), [&](std::exception_ptr, Value v) { out = v; });
  io.run();
  EXPECT_EQ(out["words"], Value({"a b", "\"c"}));
}

// The "*" conversion gets the whole list at once and returns a set, which into() stores in a
// std::set field. "aapl msft AAPL" is put in upper case first, so the first and third words become
// one entry and two remain.
TEST(Router, SetConversionFillsSetField) {
  struct Syms : Command {
    std::set<std::string> symbols;
    std::vector<DArg> argmap() override {
      return {DArg("*symbols").conv([](const Value& l) {
        std::vector<Value> up;
        for (const auto& w : l) {
          auto s = w.get<std::string>();
          // std::toupper is undefined for negative values other than EOF, and a plain char may be
          // negative for bytes above 0x7F, hence the cast to unsigned char.
          for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          up.push_back(s);
        }
        return corvane::makeSet(up);
      }).into(symbols)};
    }
    awaitable<Value> run() override { co_return Value(symbols); }
  };
  CommandClass c{"XeqSyms", {"syms"}, "portfolio", "", "", [] { return std::make_unique<Syms>(); }, ""};
  CommandIndex index;
  index["portfolio"].insert_or_assign("syms", &c);
  Dispatch d(index);
  EXPECT_EQ(runSync(d, "syms aapl msft AAPL"), Value({"AAPL", "MSFT"}));
}

// Assigning to a key that is already there changes its value and keeps its place: b stays first
// with 9 and, with a erased, c follows. at() on the erased key throws, so the lookup goes together
// with the entry.
TEST(OrderedMapTest, KeepsInsertionOrderAcrossErase) {
  corvane::OrderedMap<std::string, int> m;
  m["b"] = 1;
  m["a"] = 2;
  m["c"] = 3;
  m.insert_or_assign("b", 9);
  m.erase("a");
  std::vector<std::pair<std::string, int>> got(m.begin(), m.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"b", 9}, {"c", 3}}));
  EXPECT_THROW(m.at("a"), std::out_of_range);
}

// A name ending in "?" is an optional word: typed, it is converted and
// checked as any word; not typed, the field keeps its own default and
// nothing is refused.
TEST(Router, TrailingQuestionMarkIsAnOptionalWord) {
  struct Opt : Command {
    std::string symbol;
    std::optional<int> days;
    std::string tag = "own";
    std::vector<DArg> argmap() override {
      return {
          DArg("symbol").into(symbol),
          DArg("days?", [](const Value& w) { return Value(std::stoi(w.get<std::string>())); })
              .check([](const Value& v) { return v.get<int>() > 0; })
              .into(days),
          DArg("tag?").into(tag),
      };
    }
    awaitable<Value> run() override {
      // An empty `days` is returned as null, which keeps "not typed" apart from every number a
      // user could type.
      co_return Value{{"symbol", symbol}, {"days", days ? Value(*days) : Value()}, {"tag", tag}};
    }
  };
  CommandClass c{"XeqOpt", {"opt"}, "utilities", "", "", [] { return std::make_unique<Opt>(); }, ""};
  CommandIndex index;
  index["utilities"].insert_or_assign("opt", &c);
  Dispatch d(index);
  struct Case { const char* line; std::optional<Value> result; const char* refusal; };
  // No error text is set on days, so the router's own messages show and tell a failed check ('0')
  // from a failed conversion ('many'). Optional words count towards the limit: with three
  // declared, the fourth word 'y' is the surplus one.
  const Case cases[] = {
      {"opt SPY", Value{{"symbol", "SPY"}, {"days", nullptr}, {"tag", "own"}}, nullptr},
      {"opt SPY 5", Value{{"symbol", "SPY"}, {"days", 5}, {"tag", "own"}}, nullptr},
      {"opt SPY 5 x", Value{{"symbol", "SPY"}, {"days", 5}, {"tag", "x"}}, nullptr},
      {"opt SPY 0", std::nullopt, "[opt] Argument 'days': invalid value '0'"},
      {"opt SPY many", std::nullopt, "[opt] Argument 'days': cannot convert 'many'"},
      {"opt SPY 1 x y", std::nullopt, "[opt] Too many arguments (takes 3): 'y'"},
      {"opt", std::nullopt, "[opt] Argument 'symbol': missing (required)"},
  };
  for (const auto& k : cases) {
    if (k.result) {
      EXPECT_EQ(runSync(d, k.line), *k.result) << k.line;
    } else {
      try {
        runSync(d, k.line);
        ADD_FAILURE() << "not refused: " << k.line;
      } catch (const Refused& e) {
        EXPECT_NE(std::string(e.what()).find(k.refusal), std::string::npos) << k.line << " -> " << e.what();
      }
    }
  }
  // The "?" is a marker and not part of the name, so field() gives "days". A "*" declaration
  // accepts zero words as well, yet does not report itself as optional.
  DArg a("days?");
  EXPECT_TRUE(a.optional());
  EXPECT_EQ(a.field(), "days");
  EXPECT_FALSE(DArg("*rest").optional());
}

// Bytes that could disturb a terminal or a log are written out as text. The third row holds
// sequences that are not valid UTF-8: an encoded surrogate, an overlong form and an impossible
// lead byte, each shown byte by byte. The last row's fixed error text does not quote the word at
// all.
TEST(Router, TypedWordsInRefusalsAreEscaped) {
  Fixture f;
  Dispatch d(f.index);
  struct Case { std::string line; const char* refusal; };
  const Case cases[] = {
      {"\x1b[2J", "Command not found: '\\x1b[2J'"},
      {"\"A\rB\"", "Command not found: 'A\\rB'"},
      {"bare a \xed\xa0\x80 \xc0\xaf \xf8", "'\\xed\\xa0\\x80' '\\xc0\\xaf' '\\xf8'"},
      {"sample x \"\x1b]0;t\x07\"", "[sample] Quantity must not be zero"},
  };
  for (const auto& c : cases) {
    try {
      runSync(d, c.line);
      ADD_FAILURE() << "not refused";
    } catch (const Refused& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(c.refusal), std::string::npos) << msg;
      // Looks at the whole message, not just the expected fragment. The unsigned type matters: as
      // a signed char, a byte from 0x80 up would be negative and count as below 0x20.
      for (unsigned char ch : msg) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << msg;
    }
  }
}

// Help and refusal texts are kept as views of literals; a text built at run
// time is owned by the declaration and still there when the router, holding
// copies of the declarations, refuses the line.
TEST(Router, RefusalTextBuiltAtRunTimeReachesTheMessage) {
  struct Built : Command {
    int n = 0;
    // `why` is gone when argmap() returns and the help text is a temporary, so both have to be
    // owned by the DArg. The loop builds "Count must be one of 1 2 3".
    std::vector<DArg> argmap() override {
      std::string why = "Count must be one of";
      for (int i = 1; i <= 3; ++i) why += " " + std::to_string(i);
      return {DArg("n", [](const Value& w) { return Value(std::stoi(w.get<std::string>())); })
                  .check([](const Value& v) { return v.get<int>() >= 1 && v.get<int>() <= 3; })
                  .help("How many (" + std::to_string(3) + " at most)")
                  .error(why)
                  .into(n)};
    }
    awaitable<Value> run() override { co_return Value(n); }
  };
  CommandClass c{"XeqBuilt", {"built"}, "utilities", "", "", [] { return std::make_unique<Built>(); }, ""};
  CommandIndex index;
  index["utilities"].insert_or_assign("built", &c);
  Dispatch d(index);
  EXPECT_EQ(runSync(d, "built 2"), Value(2));
  // The three lines fail in different ways: 7 fails the check, x fails in std::stoi, and the last
  // has no word at all. The text given to error() must replace the message in each case, and the
  // comparison covers the full message.
  for (const char* line : {"built 7", "built x", "built"}) {
    try {
      runSync(d, line);
      ADD_FAILURE() << "not refused: " << line;
    } catch (const Refused& e) {
      EXPECT_STREQ(e.what(), "[built] Count must be one of 1 2 3") << line;
    }
  }
}
