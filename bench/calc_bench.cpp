// The calculator against Python's decimal module.
//
// Both sides evaluate the same fixed mix of expressions (numbers, every
// operator, nesting, and lookups of quote rows, live quotes and account
// values on a fixture state) in 10-digit half-even decimal arithmetic. The
// Python side is a small evaluator of the same grammar that this benchmark
// writes out and runs once (a tokenizer and a recursive evaluator over
// decimal.Context(prec=10)); it reports its expressions per second and its
// results, and the run fails unless both sides gave the same texts.
// Lookups log nothing on either side (the C++ logger is set to errors only).
//
// Goal: at least 3x the expressions per second of the Python evaluator.
#include "brimo/simbroker.h"
#include "corvane/core/log.h"
#include "stravik/calc.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> MIX = {
    "(- 10 1 2 3)", "(-5)", "(- -5)", "(+ 0.1 0.2)", "(/ 1 3)", "(/ 5.000)", "(+ 123456789012345)", "1e3",
    "1_0.5", "(grow 100 10 2)", "(grow 100 5)", "(grow1 2)", "(o 2 1.5)", "(o 2 1.5 50)", "(og 2 1.5 2.25)",
    "(og 2 2.25 1.5)", "(ac 10 3.33 4 2.22)", "(r 1234 -2)", "(r -2.5)", "(r 3.14159 2.9)", "(/ 5 2 0)",
    "(* (+ 1 2) (- 5 1))", "(gains 3 6)", "(abs -5 7)", "(+ :0 0)", "(og 2 :1 2.25)", "(* AAA 10)",
    "(/ :nl 100)", "(- :bp (* 2 BBB))", "(grow :0 5 3)",
};

struct Fixture {
  Fixture() : cache(dir()), state(broker, cache), calc(state) {
    add("AAA", 1.00, 1.50);
    add("BBB", 0.1, 0.3);
  }
  static std::filesystem::path dir() {
    auto d = std::filesystem::temp_directory_path() / "calc_bench";
    std::filesystem::create_directories(d);
    return d;
  }
  void add(const std::string& key, double bid, double ask) {
    brimo::LiveQuote q;
    q.contract.symbol = q.contract.localSymbol = key;
    q.ticker = std::make_shared<brimo::Ticker>();
    q.ticker->bid = bid, q.ticker->ask = ask, q.ticker->bidSize = 1, q.ticker->askSize = 1;
    state.quoteState.insert_or_assign(key, q);
  }
  brimo::SimBroker broker;
  brimo::Cache cache;
  brimo::State state;
  stravik::calc::Calculator calc;
};

// The Python evaluator: same grammar, same operations, same fixture values
// (the C++ side's doubles, converted exactly as the lookups do).
const char* PYTHON = R"PY(
import decimal, re, sys, time
C = decimal.Context(prec=10, rounding=decimal.ROUND_HALF_EVEN, Emax=999999, Emin=-999999,
                    traps=[decimal.DivisionByZero, decimal.InvalidOperation, decimal.Overflow])
D = decimal.Decimal
ROWS = [(1.00 + 1.50) / 2, (0.1 + 0.3) / 2]
NAMES = {"AAA": (1.00 + 1.50) / 2, "BBB": (0.1 + 0.3) / 2}
ACCOUNT = {"NL": float(sys.argv[2]), "BP": float(sys.argv[3])}
OPS = ["gains", "grow", "abs", "og", "ac", "o", "r", "+", "-", "*", "/"]
NUM = re.compile(r"[+-]?(?:[0-9_]+\.[0-9_]*|\.[0-9_]+|[0-9_]+)(?:[eE][+-]?[0-9_]+)?")
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
INT = re.compile(r"[0-9_]+")

def tokens(s):
    i, mode, out = 0, "rest", []
    while True:
        while i < len(s) and s[i] in " \t\n\r\f":
            i += 1
        if i >= len(s):
            return out
        if mode == "op":
            for w in OPS:
                if s[i:i + len(w)].lower() == w:
                    out.append(("FUNC", s[i:i + len(w)])); i += len(w); break
            else:
                raise SyntaxError("operator")
            mode = "rest"; continue
        if mode == "colon":
            n, c = INT.match(s, i), NAME.match(s, i)
            ln, lc = (n.end() - i if n else 0), (c.end() - i if c else 0)
            out.append(("INT", s[i:i + ln]) if ln >= lc else ("CNAME", s[i:i + lc])); i += max(ln, lc)
            mode = "rest"; continue
        ch = s[i]
        if ch in "():":
            out.append((ch, ch)); i += 1
            mode = {"(": "op", ":": "colon"}.get(ch, "rest"); continue
        n, c = NUM.match(s, i), NAME.match(s, i)
        ln, lc = (n.end() - i if n else 0), (c.end() - i if c else 0)
        if not ln and not lc:
            raise SyntaxError(ch)
        out.append(("NUM", s[i:i + ln]) if ln >= lc else ("CNAME", s[i:i + lc])); i += max(ln, lc)

def operation(f, a):
    f = f.lower()
    if f == "+": return sum(a)
    if f == "-": return -a[0] if len(a) == 1 else a[0] - sum(a[1:])
    if f == "*":
        r = 1
        for x in a: r = r * x
        return r
    if f == "/":
        if len(a) == 1: return a[0]
        if any(x == 0 for x in a[1:]): return D("NaN")
        r = a[0]
        for x in a[1:]: r = r / x
        return r
    if f == "r": return round(a[0], int(a[1]) if len(a) > 1 else 0)
    if f == "abs": return abs(a[0])
    if f == "gains":
        if len(a) != 2: raise TypeError("arity")
        return ((a[1] - a[0]) / a[0]) * 100
    if f == "grow": return a[0] * (1 + a[1] / 100) ** (a[2] if len(a) > 2 else 1)
    if f == "o": return (a[0] * (a[2] if len(a) > 2 else 100)) * a[1]
    if f == "og": return (a[0] * (a[3] if len(a) > 3 else 100)) * (a[2] - a[1])
    if f == "ac":
        sizes, prices = a[0::2], a[1::2]
        return sum(s * p for s, p in zip(sizes, prices)) / sum(sizes)

def evaluate(text):
    toks = tokens(text)
    pos = 0
    def expr():
        nonlocal pos
        kind, val = toks[pos]; pos += 1
        if kind == "NUM": return D(val.replace("_", ""))
        if kind == "CNAME": return D(NAMES[val.upper()])
        if kind == ":":
            kind, val = toks[pos]; pos += 1
            if kind == "INT": return D(ROWS[int(val)])
            return D(ACCOUNT[val.upper()])
        f = toks[pos][1]; pos += 1
        args = [expr()]
        while toks[pos][0] != ")":
            args.append(expr())
        pos += 1
        return operation(f, args)
    v = expr()
    if pos != len(toks): raise SyntaxError("trailing")
    return v

decimal.setcontext(C)
mix = open(sys.argv[1]).read().split("\n")
rounds = int(sys.argv[4])
results = [str(evaluate(t)) for t in mix]
start = time.perf_counter()
for _ in range(rounds):
    for t in mix:
        evaluate(t)
elapsed = time.perf_counter() - start
print(rounds * len(mix) / elapsed)
for r in results: print(r)
)PY";

struct PythonRun {
  double perSecond = 0;
  std::vector<std::string> results;
};

PythonRun runPython(double nl, double bp) {
  auto dir = Fixture::dir();
  std::ofstream(dir / "calc_bench.py") << PYTHON;
  {
    std::ofstream mix(dir / "mix.txt");
    for (std::size_t i = 0; i < MIX.size(); ++i) mix << (i ? "\n" : "") << MIX[i];
  }
  std::ostringstream cmd;
  cmd.precision(17);
  cmd << "/usr/bin/python3 " << (dir / "calc_bench.py") << " " << (dir / "mix.txt") << " " << nl << " " << bp << " 2000";
  PythonRun out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.str().c_str(), "r"), pclose);
  if (!p) return out;
  char line[4096];
  bool first = true;
  while (fgets(line, sizeof line, p.get())) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (first) out.perSecond = std::stod(s), first = false;
    else out.results.push_back(s);
  }
  return out;
}

void BM_CalcMix(benchmark::State& st) {
  corvane::logger::setLevel(corvane::logger::Level::error);
  Fixture f;
  auto status = f.state.accountStatus();
  PythonRun py = runPython(status.at("NetLiquidation"), status.at("BuyingPower4"));
  std::vector<std::string> ours;
  for (const auto& t : MIX) {
    auto v = f.calc.calc(t);
    ours.push_back(v ? v->toSciString() : "None");
  }
  if (ours != py.results) {
    std::string diff;
    for (std::size_t i = 0; i < MIX.size(); ++i)
      if (i >= py.results.size() || ours[i] != py.results[i])
        diff += MIX[i] + ": " + ours[i] + " vs " + (i < py.results.size() ? py.results[i] : "-") + "; ";
    st.SkipWithError(("results differ from Python's: " + diff).c_str());
    return;
  }
  std::size_t n = 0;
  for (auto _ : st) {
    for (const auto& t : MIX) benchmark::DoNotOptimize(f.calc.calc(t));
    n += MIX.size();
  }
  st.counters["expr_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  st.counters["python_expr_per_s"] = py.perSecond;
}
// Wall time on both sides: Python's rate is from time.perf_counter.
BENCHMARK(BM_CalcMix)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
