// The streaming indicators over 1,000,000 seeded ticks (a random walk of
// cent prices with exponential gaps), one pass per type, against
//   (a) the same streaming updates in pure Python, one process started by
//       this benchmark, each class written with __slots__ and bound methods;
//   (b) pandas' vectorised ewm RSI and ATR over the same series.
// Every pass sums what the updates return (bars, values, signal counts); the
// C++ sums must equal the Python ones exactly (same IEEE operations in the
// same order). The pandas series are compared value by value with ours from
// tick 1,000 on: the streaming types start from a plain mean where ewm starts
// from the first value, a difference that has died out long before then.
#include "bench/check_mode.h"
#include "stravik/microind.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace stravik::microind;
namespace fs = std::filesystem;

// 1,000,000 ticks; 20,000 in the check mode.
std::size_t g_ticks = 1'000'000;
// The pandas side smooths with 1/14 for RSI and 1/20 for ATR, so after 1,000 ticks the starting
// value keeps a weight of about (13/14)^1000 = 7e-33 and (19/20)^1000 = 5e-23, far below the 1e-9
// the comparisons allow. g_ticks has to stay above this number, or nothing would be compared.
constexpr std::size_t kWarmUp = 1'000;

// Four parallel columns of g_ticks values each; index i is the same tick in all of them.
struct Series {
  std::vector<double> ts, price, high, low;  // a bar per tick: close is the price
};

// Built on the first call with the g_ticks of that moment and kept for the rest of the process, so
// g_ticks must have its final value before anything calls this.
const Series& series() {
  static const Series s = [] {
    Series out;
    // The fixed seed gives each run the same ticks. The draws per tick come in a fixed order
    // (return, gap, wick for the high, wick for the low); adding or moving one changes the whole
    // series after it.
    std::mt19937_64 rng(20260417);
    std::normal_distribution<double> ret(0.0, 0.0002);
    std::exponential_distribution<double> gap(5.0);  // 0.2 s between trades on average
    std::uniform_real_distribution<double> wick(0.0, 0.05);
    double p = 100, t = 1.7e9, prev = 100;
    for (std::size_t i = 0; i < g_ticks; ++i) {
      p *= 1 + ret(rng);
      t += gap(rng);
      // Only the recorded price is rounded to cents; p keeps its full precision, so a walk at
      // 100.004 records 100.00 and goes on from 100.004. Rounding p itself would feed the error
      // back into the walk.
      double px = std::round(p * 100) / 100;
      out.ts.push_back(t);
      out.price.push_back(px);
      // The wick goes on top of the larger of the previous and the current price, and below the
      // smaller one for the low. With prev 100.00, px 100.03 and wicks of 0.02 and 0.01 the bar is
      // 100.05 / 99.99. The previous close therefore lies inside the bar.
      out.high.push_back(std::round((std::max(prev, px) + wick(rng)) * 100) / 100);
      out.low.push_back(std::round((std::min(prev, px) - wick(rng)) * 100) / 100);
      prev = px;
    }
    return out;
  }();
  return s;
}

// One pass of each type, the sums the Python side computes the same way.
struct Sums {
  // a takes the floating-point total, b and c the counts; a pass leaves at zero what it does not
  // use, as the script does with its three-element lists. The defaulted comparison is exact,
  // without a tolerance.
  double a = 0;
  std::int64_t b = 0, c = 0;
  friend bool operator==(const Sums&, const Sums&) = default;
};

// The 60 second period and the offset of 15 must be the same as in the script's bars(). There a
// tick at t = 100 belongs to the bar starting at int((100 - 15) / 60) * 60 + 15 = 75.
Sums passBars(const Series& s) {
  BarAggregator agg(60, 15);
  Sums out;
  for (std::size_t i = 0; i < g_ticks; ++i) {
    // A bar is counted when update hands it out, which in the script happens on the first tick of
    // a later bar. The bar still open after the last tick is in neither sum.
    if (auto bar = agg.update(s.price[i], s.ts[i])) {
      // The five fields are added to each other first and then to the total, in the order the
      // script uses. Another order could round differently and break the exact comparison.
      out.a += bar->open + bar->high + bar->low + bar->close + bar->timestamp;
      ++out.b;
    }
  }
  return out;
}
// Uses the type's default parameters, as the script does with its own defaults (length 14 there).
// A default changed on one side only makes the sums differ.
Sums passRSI(const Series& s) {
  RSI rsi;
  Sums out;
  for (double p : s.price) out.a += rsi.update(p);
  return out;
}
// In the script RSILive hands each price on to an RSI, so its sum there is the same as that of the
// RSI pass.
Sums passRSILive(const Series& s) {
  RSILive rsi;
  Sums out;
  for (double p : s.price) out.a += rsi.update(p);
  return out;
}
Sums passATR(const Series& s) {
  ATR atr;
  Sums out;
  for (std::size_t i = 0; i < g_ticks; ++i) out.a += atr.update(s.high[i], s.low[i], s.price[i]);
  return out;
}
// Fed with prices alone: the script's version takes the highest and lowest of its last 55 prices
// as high and low, so the high and low columns play no part here.
Sums passATRLive(const Series& s) {
  ATRLive atr;
  Sums out;
  for (double p : s.price) out.a += atr.update(p);
  return out;
}
// Counts signals, not the length of runs: in the script a signal is true only on the update that
// takes a count from 8 to 9, and a longer run does not signal again.
Sums passNineTurn(const Series& s) {
  NineTurn nt;
  Sums out;
  for (double p : s.price) {
    auto [buy, sell] = nt.update(p);
    out.b += buy;
    out.c += sell;
  }
  // The counters left after the last tick go into the sum too, so a difference in the final state
  // shows even if the signal counts agree. In the script at most one of the two is non-zero, since
  // each side's step resets the other.
  out.a = static_cast<double>(nt.buy_count + nt.sell_count);
  return out;
}

// Called with the tick file, the tick count and an output directory. It prints one JSON object, so
// nothing else may go to stdout. Each class gets an entry with "seconds" for a single pass and
// "sums" as [a, b, c]; pandas_rsi and pandas_atr are plain numbers, the best of five runs after an
// untimed one, and their series go to .bin files in the directory. np.fmax skips the NaN that
// shift() leaves in the first row, so the first true range is high - low, as in the ATR class.
const char* kScript = R"PY(
import json, sys, time
from array import array
from collections import deque

class Bar:
    __slots__ = ("timestamp", "open", "high", "low", "close")
    def __init__(self, timestamp, open, high, low, close):
        self.timestamp = timestamp; self.open = open; self.high = high; self.low = low; self.close = close

class BarAggregator:
    __slots__ = ("period_seconds", "alignment", "current_bar", "_last_bar")
    def __init__(self, period_seconds, alignment=0):
        self.period_seconds = period_seconds; self.alignment = alignment
        self.current_bar = None; self._last_bar = None
    def _get_bar_start(self, timestamp):
        p = self.period_seconds
        return int((timestamp - self.alignment) / p) * p + self.alignment
    def update(self, price, timestamp):
        start = self._get_bar_start(timestamp)
        cb = self.current_bar
        if cb is None:
            self.current_bar = Bar(start, price, price, price, price)
            return None
        if start > cb.timestamp:
            self._last_bar = cb
            self.current_bar = Bar(start, price, price, price, price)
            return cb
        if price > cb.high: cb.high = price
        if price < cb.low: cb.low = price
        cb.close = price
        return None

class RSI:
    __slots__ = ("length", "prevClose", "current", "updated", "avgGain", "avgLoss")
    def __init__(self, length=14, prevClose=0.0, current=50.0, updated=0, avgGain=0.0, avgLoss=0.0):
        assert length >= 1
        self.length = length; self.prevClose = prevClose; self.current = current
        self.updated = updated; self.avgGain = avgGain; self.avgLoss = avgLoss
    def update(self, close):
        prev = self.prevClose
        if prev == 0:
            self.current = 50.0
        else:
            change = close - prev
            gain = change if change > 0 else 0.0
            loss = -change if change < 0 else 0.0
            self.updated = u = self.updated + 1
            if u == 1:
                ag = gain; al = loss
            else:
                n = u if u < self.length else self.length
                ag = (gain + (n - 1) * self.avgGain) / n
                al = (loss + (n - 1) * self.avgLoss) / n
            self.avgGain = ag; self.avgLoss = al
            self.current = 100.0 if al == 0 else 100.0 - 100.0 / (1.0 + ag / al)
        self.prevClose = close
        return self.current

class RSILive:
    __slots__ = ("rsi",)
    def __init__(self, length=14):
        self.rsi = RSI(length)
    def update(self, price):
        return self.rsi.update(price)

class ATR:
    __slots__ = ("length", "prevClose", "current", "updated")
    def __init__(self, length=20, prevClose=0.0, current=0, updated=0):
        assert length >= 1
        self.length = length; self.prevClose = prevClose; self.current = current; self.updated = updated
    def update(self, high, low, close):
        self.updated = u = self.updated + 1
        cur = self.current
        if cur == 0:
            cur = high - low
        else:
            n = u if u < self.length else self.length
            pc = self.prevClose
            tr = max(high - low, abs(high - pc), abs(low - pc))
            cur = (tr + (n - 1) * cur) / n
        self.current = cur
        self.prevClose = close
        return cur

class ATRLive:
    __slots__ = ("length", "bufferLength", "buffer", "atr")
    def __init__(self, length=20, bufferLength=55):
        self.length = length; self.bufferLength = bufferLength
        self.buffer = deque(maxlen=bufferLength); self.atr = ATR(length)
    def update(self, price):
        b = self.buffer
        b.append(price)
        return self.atr.update(max(b), min(b), price)

class NineTurn:
    __slots__ = ("buy_th", "sell_th", "close_diff", "buffer_events", "prevClose", "buy_count",
                 "sell_count", "buy_signal", "sell_signal", "updated", "_closes")
    def __init__(self, buy_th=9, sell_th=9, close_diff=4, buffer_events=360, prevClose=0.0,
                 buy_count=0, sell_count=0, buy_signal=False, sell_signal=False, updated=0):
        self.buy_th = buy_th; self.sell_th = sell_th; self.close_diff = close_diff
        self.buffer_events = buffer_events; self.prevClose = prevClose
        self.buy_count = buy_count; self.sell_count = sell_count
        self.buy_signal = buy_signal; self.sell_signal = sell_signal; self.updated = updated
        self._closes = deque(maxlen=buffer_events + 1)
    def update(self, close):
        self.updated += 1
        closes = self._closes
        if self.prevClose == 0:
            self.prevClose = close
            closes.append(close)
            return False, False
        closes.append(close)
        buy = sell = False
        d = self.close_diff
        if len(closes) > d:
            cmp = closes[-1 - d]
            pb = self.buy_count; ps = self.sell_count
            if close < cmp:
                self.buy_count = bc = pb + 1; self.sell_count = 0
                buy = pb < self.buy_th <= bc
            elif close > cmp:
                self.sell_count = sc = ps + 1; self.buy_count = 0
                sell = ps < self.sell_th <= sc
            else:
                self.buy_count = 0; self.sell_count = 0
        self.buy_signal = buy; self.sell_signal = sell
        self.prevClose = close
        return buy, sell

def bars(s):
    upd = BarAggregator(60, 15).update
    a = 0.0; n = 0
    for p, t in zip(s["price"], s["ts"]):
        b = upd(p, t)
        if b is not None:
            a += b.open + b.high + b.low + b.close + b.timestamp
            n += 1
    return [a, n, 0]

def one(cls):
    def run(s):
        upd = cls().update
        a = 0.0
        for p in s["price"]:
            a += upd(p)
        return [a, 0, 0]
    return run

def atr(s):
    upd = ATR().update
    a = 0.0
    for h, l, c in zip(s["high"], s["low"], s["price"]):
        a += upd(h, l, c)
    return [a, 0, 0]

def nine(s):
    nt = NineTurn()
    upd = nt.update
    nb = ns = 0
    for p in s["price"]:
        b, x = upd(p)
        if b: nb += 1
        if x: ns += 1
    return [float(nt.buy_count + nt.sell_count), nb, ns]

def load(path, n):
    a = array("d")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    return {k: a[i * n:(i + 1) * n].tolist() for i, k in enumerate(("ts", "price", "high", "low"))}

def pandas_runs(path, n, outdir):
    import numpy as np
    import pandas as pd
    raw = np.fromfile(path, dtype=np.float64).reshape(4, n)
    ts, price, high, low = raw

    def rsi(close, length=14):
        d = pd.Series(close).diff()
        ag = d.clip(lower=0).ewm(alpha=1 / length, adjust=False).mean()
        al = (-d).clip(lower=0).ewm(alpha=1 / length, adjust=False).mean()
        return (100 - 100 / (1 + ag / al)).to_numpy()

    def atr(high, low, close, length=20):
        h, l, c = pd.Series(high), pd.Series(low), pd.Series(close)
        pc = c.shift()
        tr = np.fmax(h - l, np.fmax((h - pc).abs(), (l - pc).abs()))
        return tr.ewm(alpha=1 / length, adjust=False).mean().to_numpy()

    out = {}
    for name, fn in (("pandas_rsi", lambda: rsi(price)), ("pandas_atr", lambda: atr(high, low, price))):
        fn()
        best = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            r = fn()
            best = min(best, time.perf_counter() - t0)
        r.astype(np.float64).tofile(f"{outdir}/{name}.bin")
        out[name] = best
    out["pandas_version"] = pd.__version__
    return out

path, n, outdir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = load(path, n)
res = {}
for name, fn in (("BarAggregator", bars), ("RSI", one(RSI)), ("RSILive", one(RSILive)),
                 ("ATR", atr), ("ATRLive", one(ATRLive)), ("NineTurn", nine)):
    t0 = time.perf_counter()
    sums = fn(s)
    res[name] = {"seconds": time.perf_counter() - t0, "sums": sums}
res.update(pandas_runs(path, n, outdir))
res["python"] = sys.version.split()[0]
print(json.dumps(res))
)PY";

// ok is true exactly when error is empty; the other fields are meant to be read only then.
struct PythonRun {
  bool ok = false;
  std::string error;
  corvane::Value res;
  std::vector<double> pandasRSI, pandasATR;
};

// Reads g_ticks raw doubles in the machine's own byte order. A missing or short file gives an
// empty vector, which the caller takes as failure; a full result has an entry for each tick, so it
// can be indexed like the series.
std::vector<double> readDoubles(const fs::path& p) {
  std::vector<double> v(g_ticks);
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
  if (in.gcount() != static_cast<std::streamsize>(v.size() * sizeof(double))) v.clear();
  return v;
}

// Runs the script once, on the first call, and keeps the outcome, failure included, for all later
// callers. That first call blocks until the child has ended, so it belongs outside timed loops.
const PythonRun& python() {
  static const PythonRun run = [] {
    PythonRun r;
    // The process id in the name keeps two runs at the same time from overwriting each other's
    // files.
    auto dir = fs::temp_directory_path() / ("microind-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
      // The temporary stream is closed at the end of this statement and data at the end of the
      // block. Both must be flushed before the child starts, or it could read a cut-off script or
      // tick file.
      std::ofstream(dir / "peer.py") << kScript;
      std::ofstream data(dir / "ticks.bin", std::ios::binary);
      const auto& s = series();
      // One column after the other, in the order that load() and the reshape(4, n) in the script
      // take them apart again; 1,000,000 ticks make 4 * 8 MB = 32 MB.
      for (const auto* col : {&s.ts, &s.price, &s.high, &s.low})
        data.write(reinterpret_cast<const char*>(col->data()), static_cast<std::streamsize>(col->size() * sizeof(double)));
    }
    // popen hands this to a shell, so the paths are quoted to survive spaces. Only stdout comes
    // back through the pipe; a Python traceback goes to this process's stderr.
    std::string cmd = "/usr/bin/python3 '" + (dir / "peer.py").string() + "' '" + (dir / "ticks.bin").string() +
                      "' " + std::to_string(g_ticks) + " '" + dir.string() + "'";
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t got;
      while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
      // pclose waits for the child, so the result files are complete when they are read below. A
      // non-zero status covers an exception in the script, such as pandas not being installed.
      if (::pclose(p) != 0) r.error = "python3 failed: " + text;
    } else {
      r.error = "cannot start /usr/bin/python3";
    }
    if (r.error.empty()) {
      // The last argument asks for a discarded value instead of an exception on bad JSON; the
      // is_discarded() test below turns that into an error text.
      r.res = corvane::Value::parse(text, nullptr, false);
      r.pandasRSI = readDoubles(dir / "pandas_rsi.bin");
      r.pandasATR = readDoubles(dir / "pandas_atr.bin");
      if (r.res.is_discarded() || r.pandasRSI.empty() || r.pandasATR.empty()) r.error = "unreadable python output: " + text;
    }
    r.ok = r.error.empty();
    // Everything needed is in memory by now, so the directory goes whether the run succeeded or
    // not.
    fs::remove_all(dir);
    return r;
  }();
  return run;
}

// Call only after python().ok has been checked. Python's json writes a float with enough digits to
// read back the same double, which is what makes an exact comparison across the two processes
// possible.
Sums pythonSums(const char* name) {
  const auto& s = python().res[name]["sums"];
  return Sums{s[0].get<double>(), s[1].get<std::int64_t>(), s[2].get<std::int64_t>()};
}

// Best seconds per pass, for the summary.
std::map<std::string, double> g_best;

// Fetches the series and the Python results before the loop, so neither making the ticks nor the
// child process falls into the measured time.
void runCpp(benchmark::State& st, const char* name, Sums (*pass)(const Series&)) {
  const auto& s = series();
  const auto& py = python();
  if (!py.ok) {
    st.SkipWithError(py.error.c_str());
    return;
  }
  Sums got;
  double best = std::numeric_limits<double>::infinity();
  for (auto _ : st) {
    // Each pass is also timed by hand because the library reports an average over the iterations,
    // while the summary wants the fastest pass.
    auto t0 = std::chrono::steady_clock::now();
    got = pass(s);
    benchmark::DoNotOptimize(got);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // Each pass starts from a fresh object over the same ticks, so checking the last one is enough.
  // On a mismatch the function returns before g_best is set, and the summary leaves the type out.
  if (!(got == pythonSums(name))) {
    st.SkipWithError("sums differ from the pure-Python run");
    return;
  }
  g_best[name] = best;
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * g_ticks));
  // A best pass of 0.002 s over 1,000,000 ticks gives 0.002 * 1e9 / 1,000,000 = 2 ns.
  st.counters["ns_per_update"] = best * 1e9 / g_ticks;
}

// Runs no Python itself: it reports the seconds the script measured as the iteration's manual
// time, so it has to be registered with UseManualTime.
void runPython(benchmark::State& st, const char* key) {
  const auto& py = python();
  if (!py.ok) {
    st.SkipWithError(py.error.c_str());
    return;
  }
  const auto& v = py.res[key];
  // The entries of the classes are objects with a "seconds" field, those of pandas the bare
  // seconds.
  double secs = v.is_object() ? v["seconds"].get<double>() : v.get<double>();
  for (auto _ : st) st.SetIterationTime(secs);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * g_ticks));
  st.counters["ns_per_update"] = secs * 1e9 / g_ticks;
}

// Largest difference between our series and pandas' past the warm-up.
double maxDiffFromPandas(const std::vector<double>& theirs, bool rsi) {
  const auto& s = series();
  RSI r;
  ATR a;
  double worst = 0;
  for (std::size_t i = 0; i < g_ticks; ++i) {
    // The warm-up ticks are fed in as well; only their comparison is left out. Just the indicator
    // asked for is updated.
    double ours = rsi ? r.update(s.price[i]) : a.update(s.high[i], s.low[i], s.price[i]);
    if (i >= kWarmUp) {
      double d = std::fabs(ours - theirs[i]);
      if (!(d <= worst)) worst = d;  // a NaN counts as the worst
    }
  }
  return worst;
}

// A comparison in the form of a benchmark, so that it appears in the same report; the two counters
// are its result, not its time.
void BM_PandasCheck(benchmark::State& st) {
  const auto& py = python();
  if (!py.ok) {
    st.SkipWithError(py.error.c_str());
    return;
  }
  double rsi = 0, atr = 0;
  for (auto _ : st) {
    rsi = maxDiffFromPandas(py.pandasRSI, true);
    atr = maxDiffFromPandas(py.pandasATR, false);
  }
  st.counters["rsi_max_diff"] = rsi;
  st.counters["atr_max_diff"] = atr;
  // A tolerance and not equality, because pandas reaches the values by other operations in another
  // order, and the last digits may differ.
  if (!(rsi < 1e-9 && atr < 1e-9)) st.SkipWithError("pandas' RSI or ATR differ from ours past the warm-up");
}

// The name is used as part of the benchmark names, as key into the script's JSON and as key into
// g_best, so it must match the script's spelling.
struct Type {
  const char* name;
  Sums (*pass)(const Series&);
};
const Type kTypes[] = {{"BarAggregator", passBars}, {"RSI", passRSI},         {"RSILive", passRSILive},
                       {"ATR", passATR},           {"ATRLive", passATRLive}, {"NineTurn", passNineTurn}};

// Prints a line for each type with an entry in g_best, so types that were filtered out or failed
// are missing from the tables. If no benchmark has called python() yet, this call starts the
// script.
void summary() {
  const auto& py = python();
  if (!py.ok) return;
  std::printf("\nGoal: at least 50x the pure-Python updates per second (Python %s, pandas %s)\n",
              py.res["python"].get<std::string>().c_str(), py.res["pandas_version"].get<std::string>().c_str());
  std::printf("%-14s %12s %14s %9s %s\n", "type", "C++ ns/upd", "Python ns/upd", "ratio", "goal");
  for (const auto& t : kTypes) {
    auto it = g_best.find(t.name);
    if (it == g_best.end()) continue;
    // Both sides are brought to nanoseconds per update: 2 ns against 150 ns prints 75.0x and
    // "met", 2 ns against 80 ns prints 40.0x and "not met".
    double ours = it->second * 1e9 / g_ticks, theirs = py.res[t.name]["seconds"].get<double>() * 1e9 / g_ticks;
    std::printf("%-14s %12.2f %14.1f %8.1fx %s\n", t.name, ours, theirs, theirs / ours,
                theirs / ours >= 50 ? "met" : "not met");
  }
  std::printf("\nGoal: streaming at least as fast per value as pandas' vectorised ewm\n");
  for (auto [ours, key] : {std::pair{"RSI", "pandas_rsi"}, std::pair{"ATR", "pandas_atr"}}) {
    auto it = g_best.find(ours);
    if (it == g_best.end()) continue;
    // Both times are the best of several passes here, and the pandas entry is a bare number of
    // seconds.
    double o = it->second * 1e9 / g_ticks, p = py.res[key].get<double>() * 1e9 / g_ticks;
    std::printf("%-14s %12.2f %14.2f %8.2fx %s\n", ours, o, p, p / o, p / o >= 1 ? "met" : "not met");
  }
}

// Every pass once on a short series: the sums equal the pure-Python ones,
// pandas' RSI and ATR equal ours past the warm-up.
int check() {
  // Must come before the first call of python() or series(), which fix their size on first use.
  // 20,000 ticks still leave 19,000 to compare after the warm-up.
  g_ticks = 20'000;
  bench_check::Checks checks;
  const auto& py = python();
  for (const auto& t : kTypes) {
    // A check returns an empty string when it passes and the reason when it fails. A failed Python
    // run is reported under each name, rather than ending the program early.
    checks.run(t.name, [&]() -> std::string {
      if (!py.ok) return py.error;
      Sums ours = t.pass(series()), theirs = pythonSums(t.name);
      if (ours == theirs) return "";
      char b[200];
      // 17 significant digits tell any two different doubles apart, so sums that differ in the
      // last bit also look different in the message.
      std::snprintf(b, sizeof b, "sums %.17g %lld %lld, python %.17g %lld %lld", ours.a, static_cast<long long>(ours.b),
                    static_cast<long long>(ours.c), theirs.a, static_cast<long long>(theirs.b),
                    static_cast<long long>(theirs.c));
      return b;
    });
  }
  for (bool rsi : {true, false}) {
    checks.run(rsi ? "pandas_RSI" : "pandas_ATR", [&]() -> std::string {
      if (!py.ok) return py.error;
      double worst = maxDiffFromPandas(rsi ? py.pandasRSI : py.pandasATR, rsi);
      return worst < 1e-9 ? "" : "largest difference " + std::to_string(worst);
    });
  }
  return checks.status();
}

}  // namespace

// Registers the benchmarks first, then deals with help and the check mode before the library
// parses the arguments, since whatever Initialize does not know is rejected right after it.
int main(int argc, char** argv) {
  for (const auto& t : kTypes) {
    // The entry is captured by value, so the callback does not depend on the loop variable. The
    // minimum of one second gives the best-pass figure many passes to choose from.
    benchmark::RegisterBenchmark((std::string("BM_Cpp_") + t.name).c_str(),
                                 [t](benchmark::State& st) { runCpp(st, t.name, t.pass); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    // One iteration is enough, as the time is a stored number; repeating it would add nothing.
    benchmark::RegisterBenchmark((std::string("BM_Python_") + t.name).c_str(),
                                 [t](benchmark::State& st) { runPython(st, t.name); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
  benchmark::RegisterBenchmark("BM_Pandas_RSI", [](benchmark::State& st) { runPython(st, "pandas_rsi"); })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_Pandas_ATR", [](benchmark::State& st) { runPython(st, "pandas_atr"); })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_PandasSameValues", BM_PandasCheck)->Unit(benchmark::kMillisecond)->Iterations(1);
  bench_check::usageOnHelp(argc, argv);
  if (bench_check::requested(argc, argv)) return check();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Has to follow the benchmarks, because they fill g_best.
  summary();
  return 0;
}
