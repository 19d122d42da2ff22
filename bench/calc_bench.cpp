// The calculator against Python's decimal module.
//
// Both sides evaluate the same fixed mix of expressions (numbers, every
// operator, nesting, and lookups of quote rows, live quotes and account
// values on a fixture state) in 10-digit half-even decimal arithmetic. The
// Python side is an evaluator of the same grammar as an expert writes it:
// one compiled scanner regex, a dict of operator functions, an explicit
// operand stack, constants made once, the C `decimal` module with its
// context set once. This benchmark writes it out and runs it once; it
// reports its expressions per second and its results, and the run fails
// unless both sides gave the same texts. Lookups log nothing on either side
// (the C++ logger is set to errors only).
//
// Goal: at least 3x the expressions per second of the Python evaluator.
//
// --check (first argument): both sides evaluate the mix once; one line says
// whether every result agrees.
#include "brimo/simbroker.h"
#include "corvane/core/log.h"
#include "stravik/calc.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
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
import decimal, math, re, sys, time
from decimal import Decimal as D
decimal.setcontext(decimal.Context(prec=10, rounding=decimal.ROUND_HALF_EVEN, Emax=999999, Emin=-999999,
                                   traps=[decimal.DivisionByZero, decimal.InvalidOperation, decimal.Overflow]))
ROWS = [(1.00 + 1.50) / 2, (0.1 + 0.3) / 2]
NAMES = {"AAA": (1.00 + 1.50) / 2, "BBB": (0.1 + 0.3) / 2}
ACCOUNT = {"NL": float(sys.argv[2]), "BP": float(sys.argv[3])}
ZERO, ONE, HUNDRED, NAN = D(0), D(1), D(100), D("NaN")

# One scanner for the whole language: after "(" only an operator; after ":"
# a row number or a name; else a bracket, a number or a name.
TOKEN = re.compile(r"""\s*(?:
    \(\s*(?P<op>gains|grow|abs|og|ac|o|r|[-+*/])
  | (?P<close>\))
  | :\s*(?:(?P<row>[0-9_]+)|(?P<acct>[A-Za-z_][A-Za-z0-9_]*))
  | (?P<num>[+-]?(?:[0-9_]+(?:\.[0-9_]*)?|\.[0-9_]+)(?:[eE][+-]?[0-9_]+)?)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
)""", re.X | re.I)

def sub(a):
    return -a[0] if len(a) == 1 else a[0] - sum(a[1:], ZERO)

def div(a):
    if len(a) == 1:
        return a[0]
    r = a[0]
    for x in a[1:]:
        if not x:
            return NAN
    for x in a[1:]:
        r = r / x
    return r

def gains(a):
    if len(a) != 2:
        raise TypeError("gains takes 2 operands")
    return ((a[1] - a[0]) / a[0]) * HUNDRED

def ac(a):
    sizes = a[0::2]
    return sum(map(D.__mul__, sizes, a[1::2]), ZERO) / sum(sizes, ZERO)

OPS = {
    "+": lambda a: sum(a, ZERO),
    "-": sub,
    "*": lambda a: math.prod(a, start=ONE),
    "/": div,
    "gains": gains,
    "o": lambda a: (a[0] * (a[2] if len(a) > 2 else HUNDRED)) * a[1],
    "og": lambda a: (a[0] * (a[3] if len(a) > 3 else HUNDRED)) * (a[2] - a[1]),
    "r": lambda a: round(a[0], int(a[1]) if len(a) > 1 else 0),
    "abs": lambda a: abs(a[0]),
    "grow": lambda a: a[0] * (ONE + a[1] / HUNDRED) ** (a[2] if len(a) > 2 else ONE),
    "ac": ac,
}

def evaluate(text, match=TOKEN.match, OPS=OPS, D=D):
    stack = []
    args = []
    pos = 0
    while True:
        m = match(text, pos)
        if m is None:
            break
        pos = m.end()
        kind = m.lastgroup
        if kind == "num":
            t = m.group(kind)
            args.append(D(t.replace("_", "") if "_" in t else t))
        elif kind == "op":
            stack.append((OPS[m.group(kind).lower()], args))
            args = []
        elif kind == "close":
            if not stack or not args:
                raise SyntaxError(text)
            f, parent = stack.pop()
            parent.append(f(args))
            args = parent
        elif kind == "name":
            args.append(D(NAMES[m.group(kind).upper()]))
        elif kind == "row":
            args.append(D(ROWS[int(m.group(kind))]))
        else:
            args.append(D(ACCOUNT[m.group(kind).upper()]))
    if stack or len(args) != 1 or text[pos:].strip():
        raise SyntaxError(text)
    return args[0]

mix = open(sys.argv[1]).read().split("\n")
rounds = int(sys.argv[4])
results = [str(evaluate(t)) for t in mix]
start = time.perf_counter()
for _ in range(rounds):
    for t in mix:
        evaluate(t)
elapsed = time.perf_counter() - start
print(rounds * len(mix) / elapsed if rounds else 0.0)
for r in results:
    print(r)
)PY";

struct PythonRun {
  double perSecond = 0;
  std::vector<std::string> results;
};

PythonRun runPython(double nl, double bp, int rounds) {
  auto dir = Fixture::dir();
  std::ofstream(dir / "calc_bench.py") << PYTHON;
  {
    std::ofstream mix(dir / "mix.txt");
    for (std::size_t i = 0; i < MIX.size(); ++i) mix << (i ? "\n" : "") << MIX[i];
  }
  std::ostringstream cmd;
  cmd.precision(17);
  cmd << "/usr/bin/python3 " << (dir / "calc_bench.py") << " " << (dir / "mix.txt") << " " << nl << " " << bp << " " << rounds;
  cmd << " 2>/dev/null";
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

std::vector<std::string> ourResults(Fixture& f) {
  std::vector<std::string> ours;
  for (const auto& t : MIX) {
    auto v = f.calc.calc(t);
    ours.push_back(v ? v->toSciString() : "None");
  }
  return ours;
}

PythonRun runPython(Fixture& f, int rounds) {
  auto status = f.state.accountStatus();
  return runPython(status.at("NetLiquidation"), status.at("BuyingPower4"), rounds);
}

// What differs between the two sides' results, empty when nothing does.
std::string difference(const std::vector<std::string>& ours, const PythonRun& py) {
  if (py.results.empty()) return "the Python evaluator gave no results (is /usr/bin/python3 there?)";
  std::string diff;
  for (std::size_t i = 0; i < MIX.size(); ++i)
    if (i >= py.results.size() || ours[i] != py.results[i])
      diff += MIX[i] + ": " + ours[i] + " vs " + (i < py.results.size() ? py.results[i] : "-") + "; ";
  return diff;
}

void BM_CalcMix(benchmark::State& st) {
  corvane::logger::setLevel(corvane::logger::Level::error);
  Fixture f;
  PythonRun py = runPython(f, 3000);
  std::string diff = difference(ourResults(f), py);
  if (!diff.empty()) {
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

int check() {
  corvane::logger::setLevel(corvane::logger::Level::error);
  Fixture f;
  std::string diff = difference(ourResults(f), runPython(f, 0));
  if (diff.empty()) {
    std::cout << "check calc_mix: ok\n";
    return 0;
  }
  std::cout << "check calc_mix: MISMATCH " << diff << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--check") return check();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help")
      std::cout << "--check  (first argument) run each comparison once, compare both sides' results, exit 1 on a mismatch\n";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
