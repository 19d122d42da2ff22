/*
 * Builds a small command router in which real order-entry commands run against recording doubles.
 * A typed line goes from run() through the router to a command, and the calls that command makes
 * return through the state's runner to the same router, so they reach the doubles too. The doubles
 * find the bench through one global pointer, which is why only one bench may exist at a time. Each
 * double writes to the trace before it answers, so a call that later fails is still recorded. The
 * remaining helpers build chains, strikes and times for the tests.
 */
#include "bench.h"

#include "corvane/core/markettime.h"
#include "stravik/cmds/_cmdindex.h"

#include <stdexcept>

namespace stravik::cmds::orders::fast { void load(); }
namespace stravik::cmds::orders::straddle { void load(); }

namespace stravik::testing {

using corvane::Value;
using stravik::cmds::Xeq;
using stravik::cmds::DArg;

namespace {
// Set while a bench lives. The router creates commands without arguments, so a double has no other
// way to its bench.
OrderBench* g_bench = nullptr;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}
}  // namespace

// Kept outside the unnamed namespaces because the friend declaration in bench.h names
// stravik::testing::BenchAccess; inside one it would be a different type.
struct BenchAccess {
  static OrderBench& bench() {
    if (!g_bench) throw std::logic_error("no order bench");
    return *g_bench;
  }
};

namespace {

struct FakeChain : Xeq {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words").into(words)}; }
  corvane::awaitable<Value> run() override {
    auto& b = BenchAccess::bench();
    b.trace.push_back("chain " + joined(words));
    auto it = b.chains.find(joined(words));
    co_return it == b.chains.end() ? Value::object() : it->second;
  }
};

struct FakeAdd : Xeq {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words").into(words)}; }
  corvane::awaitable<Value> run() override {
    auto& b = BenchAccess::bench();
    b.trace.push_back("add " + joined(words));
    Value added = Value::array(), failed = Value::array();
    for (const auto& w : words) {
      if (b.refuse.count(w)) {
        failed.push_back(w);
        continue;
      }
      std::string key = b.keyFor.count(w) ? b.keyFor.at(w) : w;
      // A key already quoted keeps its ticker, so adding it again neither undoes prices a test has
      // since set on it nor picks up changes to the prices map.
      if (!state->quoteState.contains(key)) {
        brimo::LiveQuote q;
        q.contract = brimo::contractForName(key);
        if (!q.contract) q.contract.symbol = key;
        auto p = b.prices.count(key) ? b.prices.at(key) : Prices{};
        q.contract.multiplier = p.multiplier;
        q.ticker = std::make_shared<brimo::Ticker>();
        q.ticker->bid = p.bid;
        q.ticker->ask = p.ask;
        q.ticker->last = p.last;
        q.ticker->close = p.close;
        state->quoteState.insert_or_assign(key, q);
      }
      added.push_back(key);
    }
    co_return Value{{"added", added}, {"failed", failed}};
  }
};

struct FakeBuy : Xeq {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words").into(words)}; }
  corvane::awaitable<Value> run() override {
    auto& b = BenchAccess::bench();
    b.trace.push_back("buy " + joined(words));
    // The wait makes the command suspend, so others can run between the traced call and its
    // outcome. The id below is the number of buys traced by the time it wakes, failed ones
    // included.
    co_await corvane::clock::sleepSeconds(0.01);
    if (b.buyFails) throw std::runtime_error("broker refused the order");
    co_return Value{{"orderId", static_cast<int>(b.calls("buy").size())}, {"line", joined(words)}};
  }
};

template <class T>
corvane::dispatch::CommandClass fake(std::string name, std::string word) {
  corvane::dispatch::CommandClass c;
  c.name = std::move(name);
  c.__command_category__ = "quotes";
  c.__command_names__ = {std::move(word)};
  c.create = [] { return std::make_unique<T>(); };
  return c;
}

const corvane::dispatch::CommandClass* registered(const std::string& name) {
  for (const auto* c : stravik::cmds::_COMMAND_REGISTRY)
    if (c->name == name) return c;
  throw std::logic_error("command class not registered: " + name);
}

}  // namespace

OrderBench::OrderBench(std::optional<corvane::clock::TimePoint> start) : f(start) {
  if (g_bench) throw std::logic_error("one order bench at a time");
  g_bench = this;
  // The index stores pointers to these classes, so they are static and outlive every bench.
  static const auto chain = fake<FakeChain>("FakeChain", "chain");
  static const auto add = fake<FakeAdd>("FakeAdd", "add");
  static auto buy = fake<FakeBuy>("FakeBuy", "buy");
  buy.__command_category__ = "orders";
  // Both loads come before the lookups below, since registered() throws for a class that is not in
  // the registry.
  stravik::cmds::orders::fast::load();
  stravik::cmds::orders::straddle::load();
  index_ = stravik::cmds::build_cmd_index({&buy, registered("XeqOrderFast"), registered("XeqStraddleQuote"), &add, &chain});
  router_ = std::make_unique<corvane::dispatch::Dispatch>(index_);
  // Typed lines and commands calling each other both go through the test
  // router.
  f.state().setRunner([this](std::string word, std::string args) {
    return router_->runop(std::move(word), std::move(args), std::any(&f.state()));
  });
}

OrderBench::~OrderBench() { g_bench = nullptr; }

Ran OrderBench::run(const std::string& line) {
  corvane::logger::ScopedCapture capture;
  Ran r;
  // The lambda needs a name: its coroutine reaches the captured pointer through the lambda object,
  // which must live until await returns. The line is taken by value and so is held in the
  // coroutine's own frame.
  auto op = [this](std::string l) -> corvane::awaitable<Value> {
    Value out;
    try {
      out = co_await router_->runline(l, std::any(&f.state()));
    } catch (const std::exception& e) {
      out = Value{{"error", e.what()}};
    }
    co_return out;
  };
  r.result = f.await(op(line));
  r.logs = capture.texts();
  return r;
}

std::vector<std::string> OrderBench::calls(const std::string& word) const {
  std::vector<std::string> out;
  for (const auto& t : trace)
    if (t.rfind(word + " ", 0) == 0 || t == word) out.push_back(t.size() > word.size() ? t.substr(word.size() + 1) : "");
  return out;
}

brimo::Ticker* OrderBench::ticker(const std::string& key) {
  auto it = f.state().quoteState.find(key);
  return it == f.state().quoteState.end() ? nullptr : it->second.ticker.get();
}

bool productIndexHas(const std::vector<std::string>& words) {
  stravik::cmds::_cmdindex::load();
  for (const auto& w : words) {
    bool found = false;
    for (const auto& [category, byWord] : stravik::cmds::CMD_INDEX) found = found || byWord.contains(w);
    if (!found) return false;
  }
  return true;
}

Value chainOf(const std::string& symbol, const std::vector<std::string>& expirations, const std::vector<double>& strikes) {
  Value byExp = Value::object();
  for (const auto& e : expirations) {
    Value list = Value::array();
    for (double k : strikes) list.push_back(k);
    byExp[e] = list;
  }
  return Value{{symbol, byExp}};
}

std::vector<double> ladder(double from, double to, double step) {
  std::vector<double> out;
  // Multiplying by i avoids adding up rounding errors, and the slack keeps the last strike: 3 *
  // 0.1 comes out slightly above 0.3. The step must be positive for the loop to end.
  for (int i = 0; from + i * step <= to + 1e-9; ++i) out.push_back(from + i * step);
  return out;
}

corvane::clock::TimePoint eastern(int year, unsigned month, unsigned day, int hour, int minute) {
  return corvane::mtime::easternAt(date::year(year) / date::month(month) / date::day(day), hour, minute);
}

}  // namespace stravik::testing
