// The executions command's tables over 100,000 and 1,000,000 simulated fills (fill table,
// sort, derived columns, summary rows, price texts, the complete-order
// group-by, the half-hour bins of every trading day and the trading-day
// table; printing left out) against the same work done with pandas on the
// same fills, timed inside one Python process started by this benchmark and
// written as a pandas user would tune it (min/max over sorted categorical
// codes, date and time texts formatted by numpy in one pass). Both sides must
// give the same row counts, the same complete orders and the same money
// columns to the cent: the summary rows, each complete order's shares, mean
// price, total and commission, each trading day's and each half hour's
// realized profit. Both sides sum the fills in the same order (sorted by
// time, the group's rows in that order).
#include "bench/check_mode.h"
#include "stravik/cmds/portfolio/execsummary.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

using namespace stravik::cmds::portfolio;

// Default size for simulatedFills, which the stage benchmarks use; BM_PandasSameWork also compares
// against it to decide how many timed Python runs to ask for.
constexpr size_t kFills = 100'000;
constexpr size_t kManyFills = 1'000'000;

// Fills of ten stocks over five trading days: orders of one to three fills,
// buys open (no realized profit), sells close with a profit or a loss.
std::vector<brimo::Fill> makeFills(size_t n) {
    // The seed is fixed and the draws come in a set sequence, so the same n gives the same fills
    // on both sides. Adding, removing or reordering a call to u(rng) changes the fills that follow
    // it.
    std::vector<brimo::Fill> out;
    out.reserve(n);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const char* symbols[] = {"AAPL", "MSFT", "NVDA", "SPY", "QQQ", "IWM", "TSLA", "AMD", "META", "AMZN"};
    // 2026-03-16 09:30 US/Eastern
    auto start = corvane::mtime::fromEastern(corvane::mtime::atMidnight(corvane::mtime::Date{
                     date::year(2026), date::month(3), date::day(16)})) + std::chrono::minutes(570);
    std::int64_t orderId = 1;
    std::int64_t exec = 1;
    while (out.size() < n) {
      // u stays below 1, so the cast gives 0, 1 or 2 and an order has one to three legs; the same
      // reasoning keeps the symbol index within 0 to 9.
      size_t legs = 1 + static_cast<size_t>(u(rng) * 3);
      const char* sym = symbols[static_cast<size_t>(u(rng) * 10)];
      // Symbol, side, base price and day are drawn once per order, so its legs share the orderId,
      // side and localSymbol by which the script groups fills into complete orders.
      bool buy = u(rng) < 0.5;
      double px = 100 + u(rng) * 400;
      int day = static_cast<int>(u(rng) * 5);
      // Days advance by 24 hours, which keeps the 09:30 base because US/Eastern has no clock
      // change in that week. The largest offset, 29,999 seconds, puts an order's first leg at
      // 17:49:59.
      auto t0 = start + std::chrono::hours(24 * day) + std::chrono::seconds(static_cast<int>(u(rng) * 30000));
      double cum = 0, cost = 0;
      // The second condition cuts the last order short when n is reached, so the result has
      // exactly n fills whatever the leg counts were.
      for (size_t k = 0; k < legs && out.size() < n; ++k) {
        brimo::Fill f;
        f.contract.secType = "STK";
        f.contract.conId = 1000 + (sym[0] * 31 + sym[1]);
        f.contract.symbol = sym;
        f.contract.localSymbol = sym;
        f.contract.exchange = "SMART";
        f.contract.tradingClass = "NMS";
        double shares = 1 + std::floor(u(rng) * 200);
        // A leg trades within half a dollar of the order's base price and is rounded to whole
        // cents, so prices lie roughly between 99.50 and 500.50.
        double price = std::round((px + (u(rng) - 0.5)) * 100) / 100;
        cum += shares;
        cost += shares * price;
        f.execution.execId = "b." + std::to_string(exec++);
        // Leg 0 lands on t0. Later legs add up to k times 600 seconds independently, so the third
        // can come before the second, and the tables need the time sort. A third leg can reach
        // 18:09:58; the script adds six hours before cutting to the date, so a fill from 18:00 on
        // counts towards the next trading day.
        f.execution.time = t0 + std::chrono::seconds(static_cast<int>(k * u(rng) * 600));
        f.execution.side = buy ? "BOT" : "SLD";
        f.execution.shares = shares;
        f.execution.price = price;
        // Running average over the legs so far: 100 shares at 200.00, then 50 at 203.00, give
        // 30,150 / 150 = 201.00 on the second leg. The script's total multiplies a fill's shares
        // by this value, not by its own price.
        f.execution.avgPrice = cost / cum;
        f.execution.cumQty = cum;
        f.execution.orderId = orderId;
        // Drawn per fill, so legs of one order may carry different ids. The script sorts by time
        // and then clientId, which makes this the tie-breaker for fills in the same second.
        f.execution.clientId = 1 + static_cast<int>(u(rng) * 2);
        // Shares end at 200 and 0.005 * 200 is 1.00, so the minimum decides and the fills here
        // carry a commission of 1.00.
        f.commissionReport.commission = std::max(1.0, 0.005 * shares);
        // A buy's NaN is skipped by the script's sums and by its profit and loss counts. For a
        // sell, a draw of 0.70 gives 0.25 * 20000 = 5000, that is 50.00; the range is -90.00 to
        // 110.00, leaning towards profit.
        f.commissionReport.realizedPNL = buy ? brimo::kNaN : std::round((u(rng) - 0.45) * 20000) / 100;
        out.push_back(std::move(f));
      }
      ++orderId;
    }
    return out;
}

const std::vector<brimo::Fill>& simulatedFills(size_t n = kFills) {
  // Fills are made once per size and kept for the life of the process. A std::map leaves its
  // elements in place on insertion, so a reference handed out earlier stays valid when another
  // size is added.
  static std::map<size_t, std::vector<brimo::Fill>> made;
  auto it = made.find(n);
  if (it == made.end()) it = made.emplace(n, makeFills(n)).first;
  return it->second;
}

// Rows of the fill table, the complete-order table, all half-hour tables and
// the trading-day table, in that order: what both sides report.
struct Outcome {
  // The script prints its counts in this same order, and differenceFromPandas compares the two
  // vectors whole, so a change of order here must be made there too.
  std::vector<size_t> counts;
  corvane::Table completeOrders;
  // The money texts, in the lines the pandas side writes (moneyLines).
  std::vector<std::string> money;
};

// The fill table's summary rows, each trading day's realized profit and
// each half hour's, one line each, in table order.
std::vector<std::string> moneyLines(const corvane::Table& table, const ExecutionProfitSummaries& reports) {
  // Line order and labels must match what the script writes to its .money file, since those lines
  // are compared without sorting. The texts are taken as formatted for the table, so the
  // comparison covers formatting as well as amounts.
  std::vector<std::string> out;
  for (const char* label : {"sum", "sum-buy", "sum-sell"}) {
    size_t r = table.find(label).value();
    out.push_back(std::string(label) + "," + table.col("shares").text(r) + "," + table.col("price").text(r) + "," +
                  table.col("commission").text(r) + "," + table.col("total").text(r));
  }
  size_t profit = table.find("profit").value();
  // The profit row gives just price and total, the two columns in which the script sets sell sum
  // minus buy sum.
  out.push_back("profit," + table.col("price").text(profit) + "," + table.col("total").text(profit));
  corvane::Table days = reports.tradingDaySummary();
  // Days are numbered from 0 instead of named by date, so the two sides need not agree on how a
  // date label is written.
  for (size_t r = 0; r < days.rows(); ++r)
    out.push_back("day " + std::to_string(r) + "," + days.col({"realizedPNL", "sum"}).text(r) + "," +
                  days.col("totalProfit").text(r));
  size_t d = 0;
  for (const auto& day : reports.tradingDays()) {
    corvane::Table half = reports.halfHourTable(day);
    // The script collects its half-hour lines before appending its own sum row, so leaving out the
    // last row here lines the two up.
    for (size_t r = 0; r + 1 < half.rows(); ++r)  // the last row is the sum of the counts
      out.push_back("half " + std::to_string(d) + " " + std::to_string(r) + "," +
                    half.col({"realizedPNL", "sum"}).text(r) + "," + half.col("dayProfit").text(r));
    ++d;
  }
  return out;
}

Outcome runTables(const std::vector<brimo::Fill>& fills, bool withMoney = false) {
  // Order matters: the derived columns include a running profit (dayProfit), which depends on the
  // fills already being in time order.
  corvane::Table t = sortedByTime(fillTable(fills));
  deriveColumns(t);
  // Built before t is moved into executionTable on the next line. The summaries start from plain
  // fill rows, like the script's snap copy, which is taken before the sum, median and mean rows
  // are added.
  ExecutionProfitSummaries reports(t);
  corvane::Table table = executionTable(std::move(t));
  Outcome out;
  out.completeOrders = reports.completeOrders();
  size_t half = 0;
  // These counts include the closing sum row of each half-hour table, as the script's len(h) does.
  for (const auto& day : reports.tradingDays()) half += reports.halfHourTable(day).rows();
  out.counts = {table.rows(), out.completeOrders.rows(), half, reports.tradingDaySummary().rows()};
  // The money texts build the day and half-hour tables a second time, so the timed benchmark
  // leaves them out and just the comparison asks for them.
  if (withMoney) out.money = moneyLines(table, reports);
  return out;
}

void BM_ExecutionsTables(benchmark::State& st) {
  // Fetched ahead of the loop, so making the fills is not part of the measured time.
  const auto& fills = simulatedFills(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(runTables(fills).counts);
  st.counters["fills"] = static_cast<double>(fills.size());
}
// The same two sizes as BM_PandasSameWork, so the results can be set side by side; the minimum
// time gives the slow million-fill case at least two seconds of measuring.
BENCHMARK(BM_ExecutionsTables)->Unit(benchmark::kMillisecond)->Arg(kFills)->Arg(kManyFills)->MinTime(2.0);

// The same work stage by stage, to see where the time goes.
corvane::Table derivedFills() {
  corvane::Table t = sortedByTime(fillTable(simulatedFills()));
  deriveColumns(t);
  return t;
}

void BM_StageFillTableAndSort(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(sortedByTime(fillTable(simulatedFills())).rows());
}
BENCHMARK(BM_StageFillTableAndSort)->Unit(benchmark::kMillisecond);

// deriveColumns changes the table in place, so every pass starts from a fresh copy of the sorted
// base. The measured time therefore includes one table copy.
void BM_StageDeriveColumns(benchmark::State& st) {
  corvane::Table base = sortedByTime(fillTable(simulatedFills()));
  for (auto _ : st) {
    corvane::Table t = base;
    deriveColumns(t);
    benchmark::DoNotOptimize(t.rows());
  }
}
BENCHMARK(BM_StageDeriveColumns)->Unit(benchmark::kMillisecond);

void BM_StageExecutionTable(benchmark::State& st) {
  corvane::Table base = derivedFills();
  // The base is passed as an lvalue, unlike the move in runTables, so that it can serve the next
  // pass with the same derived rows.
  for (auto _ : st) benchmark::DoNotOptimize(executionTable(base).rows());
}
BENCHMARK(BM_StageExecutionTable)->Unit(benchmark::kMillisecond);

void BM_StageSummariesBuild(benchmark::State& st) {
  corvane::Table base = derivedFills();
  // Constructs the summaries anew on every pass; reading the by-trade row count gives the
  // optimizer barrier a result that depends on that work.
  for (auto _ : st) benchmark::DoNotOptimize(ExecutionProfitSummaries(base).dfByTrade().rows());
}
BENCHMARK(BM_StageSummariesBuild)->Unit(benchmark::kMillisecond);

void BM_StageSummaryTables(benchmark::State& st) {
  // Constructed once outside the loop, so this stage times the table calls alone; construction is
  // the previous stage.
  ExecutionProfitSummaries reports(derivedFills());
  for (auto _ : st) {
    size_t rows = 0;
    for (const auto& day : reports.tradingDays()) rows += reports.halfHourTable(day).rows();
    rows += reports.tradingDaySummary().rows() + reports.completeOrders().rows();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_StageSummaryTables)->Unit(benchmark::kMillisecond);

// Written unchanged to work.py. The clock runs around work() alone, leaving out interpreter start,
// imports and reading the CSV. An untimed first call warms up and writes the check files; then n
// timed calls are sorted and the middle and fastest times are printed in seconds, followed by the
// four row counts. With n = 5 the median is times[2]. fmt_price has to match the console's price
// texts: 1234.5 becomes 1,234.50, 0.125 stays 0.125 and 0.5 becomes 0.50.
const char* kScript = R"PY(
import math, sys, time
import numpy as np
import pandas as pd

def fmt_price(x):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    a = abs(x)
    if a >= 1e15:
        return f"{x:.5e}"
    if 0 < a < 1:
        s = f"{x:.4f}"
        while s.endswith("0") and len(s.split(".")[1]) > 2:
            s = s[:-1]
        return s
    s = f"{x:,.2f}"
    return "0.00" if s == "-0.00" else s

AGGS = dict(realizedPNL=("realizedPNL", "sum"))

def profit_aggs(g):
    out = g.agg({
        "realizedPNL": ["sum"],
        "orderId": [("orders", "nunique"), ("executions", "count")],
        "profit": ["count"], "loss": ["count"],
        "opening": ["nunique"], "closing": ["nunique"],
    })
    return out

CLOCK = np.dtype("U8")

def wall_texts(local):
    # Vectorised strftime: numpy formats the naive wall times in C, and the
    # date and the time of day are fixed-width slices of that text.
    iso = np.datetime_as_string(local.dt.tz_localize(None).values.astype("datetime64[s]"), unit="s").astype("U19")
    chars = iso.view("U1").reshape(len(iso), 19)
    date = np.ascontiguousarray(chars[:, :10]).view("U10").ravel()
    clock = np.ascontiguousarray(chars[:, 11:]).view(CLOCK).ravel()
    return date, clock

def codes_of(col):
    # Sorted categories: min/max over the integer codes is the min/max of the
    # texts, and runs in the grouped Cython kernels instead of a Python loop.
    cat = pd.Categorical(col, categories=np.sort(col.unique()), ordered=True)
    return cat.codes, cat.categories

def round2(x):
    # Python's round(v, 2), correctly rounded, as the console rounds each
    # fill's total. numpy's round scales by 100 first, which can put a value
    # just off a half exactly on it (20076.175 is stored a little below the
    # half and rounds down); only the values that near a half go through
    # round() itself.
    r = np.round(x.to_numpy(), 2)
    t = x.to_numpy() * 100
    near = np.flatnonzero(np.abs(t - np.floor(t) - 0.5) < 1e-6)
    if len(near):
        v = x.to_numpy()
        r[near] = [round(float(a), 2) for a in v[near]]
    return pd.Series(r, index=x.index)

def id_texts(x):
    x = x.to_numpy()
    return np.where(x != 0, x.astype(np.int64).astype(str), "")

def work(raw, check=None):
    df = raw.copy()
    df = df.sort_values(["time", "clientId"], kind="stable")
    ts = pd.to_datetime(df["time"], unit="ns", utc=True).dt.tz_convert("US/Eastern")
    df["timestamp"] = ts
    df["date"], df["time"] = wall_texts(ts)
    df["c_each"] = df.commission / df.shares
    df["clientId"] = id_texts(df.clientId)
    df["orderId"] = id_texts(df.orderId)
    df["multiplier"] = df.multiplier.replace("", 1).fillna(1).astype(float)
    df["total"] = round2(df.shares * df.avgPrice) * df.multiplier
    df["dayProfit"] = df.realizedPNL.cumsum()
    df["RPNL_each"] = df.realizedPNL / df.shares
    df["c_pct"] = df.commission / (df.total + df.commission)
    df["c_pct_RPNL"] = (df.commission * 2) / (df.realizedPNL + df.commission * 2)
    snap = df.copy()

    cols = ["shares", "price", "commission", "total"]
    df.loc["sum"] = df[cols].sum()
    df.loc["sum-buy"] = df[df.side == "BOT"][cols].sum()
    df.loc["sum-sell"] = df[df.side == "SLD"][cols].sum()
    df.loc["profit", "total"] = df.loc["sum-sell"].total - df.loc["sum-buy"].total
    df.loc["profit", "price"] = df.loc["sum-sell"].price - df.loc["sum-buy"].price
    eachsum = ["c_each", "shares", "price"]
    df.loc["med"] = df[eachsum].median()
    df.loc["mean"] = df[eachsum].mean()
    for c in ["c_each", "shares", "price", "commission", "realizedPNL", "RPNL_each", "total", "dayProfit", "c_pct", "c_pct_RPNL"]:
        df[c] = df[c].map(fmt_price)
    df["conId"] = df.conId.fillna(-1).astype(int)
    df = df.fillna("")
    df = df.rename(columns={"lastTradeDateOrContractMonth": "conDate"})
    counts = [len(df)]

    keys = ["orderId", "side", "localSymbol"]
    dcode, dcats = codes_of(snap["date"])
    tcode, tcats = codes_of(snap["time"])
    g = snap.assign(dcode=dcode, tcode=tcode).groupby(keys)
    byTrade = g.agg(dmin=("dcode", "min"), tmin=("tcode", "min"), tmax=("tcode", "max"),
                    price=("price", "mean"), shares=("shares", "sum"), total=("total", "sum"),
                    commission=("commission", "sum"), c_each=("c_each", "mean"))
    byTrade = pd.DataFrame({
        ("date", "min"): dcats.take(byTrade.dmin.to_numpy()),
        ("time", "start"): tcats.take(byTrade.tmin.to_numpy()),
        ("time", "finish"): tcats.take(byTrade.tmax.to_numpy()),
        ("price", "mean"): byTrade.price, ("shares", "sum"): byTrade.shares,
        ("total", "sum"): byTrade.total, ("commission", "sum"): byTrade.commission,
        ("c_each", "mean"): byTrade.c_each}, index=byTrade.index)
    st = pd.to_datetime(byTrade[("time", "start")], format="%H:%M:%S")
    fi = pd.to_datetime(byTrade[("time", "finish")], format="%H:%M:%S")
    byTrade["duration"] = (fi - st).dt.total_seconds().astype(int)
    byTrade["c_pct"] = byTrade[("commission", "sum")] / (byTrade[("total", "sum")] + byTrade[("commission", "sum")])
    for c in [("price", "mean"), ("shares", "sum"), ("total", "sum"), ("commission", "sum"), ("c_each", "mean")]:
        byTrade[c] = byTrade[c].map(fmt_price)
    byTrade = byTrade.sort_values([("date", "min"), ("time", "start")], kind="stable")
    counts.append(len(byTrade))

    tp = snap.set_index("timestamp")
    tp["profit"] = tp.realizedPNL.where(tp.realizedPNL > 0)
    tp["loss"] = tp.realizedPNL.where(tp.realizedPNL < 0)
    tp["opening"] = tp.orderId.where(tp.realizedPNL == 0)
    tp["closing"] = tp.orderId.where(tp.realizedPNL != 0)
    idx = tp.index
    tp["trading_day"] = (idx + pd.Timedelta(hours=6)).normalize().tz_localize(None)
    half = 0
    halves = []
    for day, g in tp.groupby("trading_day"):
        h = profit_aggs(g.resample("30min"))
        h["dayProfit"] = h[("realizedPNL", "sum")].cumsum()
        h[("realizedPNL", "sum")] = h[("realizedPNL", "sum")].map(fmt_price)
        h["dayProfit"] = h["dayProfit"].map(fmt_price)
        if check:
            halves.append(list(zip(h[("realizedPNL", "sum")], h["dayProfit"])))
        h.loc["sum"] = h.sum(numeric_only=True)
        half += len(h)
    counts.append(half)
    d = profit_aggs(tp.groupby("trading_day"))
    d["totalProfit"] = d[("realizedPNL", "sum")]
    d[("realizedPNL", "sum")] = d[("realizedPNL", "sum")].map(fmt_price)
    d["totalProfit"] = d["totalProfit"].map(fmt_price)
    counts.append(len(d))
    if check:
        with open(check, "w") as out:
            for r in zip(byTrade[("date", "min")], byTrade[("time", "start")], byTrade[("time", "finish")],
                         byTrade[("shares", "sum")], byTrade[("price", "mean")], byTrade[("total", "sum")],
                         byTrade[("commission", "sum")]):
                out.write(",".join(r) + "\n")
        with open(check + ".money", "w") as out:
            for label in ("sum", "sum-buy", "sum-sell"):
                out.write(",".join([label] + [df.loc[label, c] for c in ("shares", "price", "commission", "total")]) + "\n")
            out.write(f"profit,{df.loc['profit', 'price']},{df.loc['profit', 'total']}\n")
            for i, (a, b) in enumerate(zip(d[("realizedPNL", "sum")], d["totalProfit"])):
                out.write(f"day {i},{a},{b}\n")
            for k, rows in enumerate(halves):
                for i, (a, b) in enumerate(rows):
                    out.write(f"half {k} {i},{a},{b}\n")
    return counts

# round_trip: the 17-digit floats of the file come back as the very doubles ours use
raw = pd.read_csv(sys.argv[1], keep_default_na=False, na_values={"realizedPNL": ["nan"]}, float_precision="round_trip",
                  dtype={"multiplier": str, "right": str, "lastTradeDateOrContractMonth": str})
n = int(sys.argv[2])
work(raw, sys.argv[3])  # warm-up, and the complete orders and money texts for the check
times = []
for _ in range(n):
    t0 = time.perf_counter()
    counts = work(raw)
    times.append(time.perf_counter() - t0)
times.sort()
print(f"{times[len(times) // 2]:.6f} {times[0]:.6f}", *counts)
)PY";

std::filesystem::path writeInputs(size_t n) {
  // Named after the process id, so benchmark processes running side by side do not share files.
  // Within one process a later call overwrites the earlier inputs; the caller removes the
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("executions-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Both streams are flushed and closed when the function returns, which must happen before Python
  // opens the files.
  std::ofstream py(dir / "work.py");
  py << kScript;
  std::ofstream csv(dir / "fills.csv");
  // The script picks columns by these names, so the header must list them in the order the loop
  // below writes the values. Fields are written without quotes and must not contain commas.
  csv << "secType,conId,symbol,lastTradeDateOrContractMonth,right,strike,exchange,tradingClass,localSymbol,multiplier,"
         "time,clientId,orderId,side,shares,cumQty,price,avgPrice,commission,realizedPNL\n";
  // Seventeen significant digits are enough to restore a double exactly. Fewer would let the two
  // sides start from slightly different values and disagree on a cent.
  csv.precision(17);
  for (const auto& f : simulatedFills(n)) {
    const auto& c = f.contract;
    const auto& e = f.execution;
    // An integer count of nanoseconds since the epoch, the unit the script names when it turns the
    // column back into times.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch()).count();
    csv << c.secType << ',' << c.conId << ',' << c.symbol << ',' << c.lastTradeDateOrContractMonth << ',' << c.right
        << ',' << c.strike << ',' << c.exchange << ',' << c.tradingClass << ',' << c.localSymbol << ',' << c.multiplier
        << ',' << ns << ',' << e.clientId << ',' << e.orderId << ',' << e.side << ',' << e.shares << ',' << e.cumQty
        << ',' << e.price << ',' << e.avgPrice << ',' << f.commissionReport.commission << ',';
    // Spelled out because the script accepts exactly this text as missing in realizedPNL, while
    // the stream's own spelling of NaN may vary, for instance by carrying a sign.
    if (std::isnan(f.commissionReport.realizedPNL)) csv << "nan";
    else csv << f.commissionReport.realizedPNL;
    csv << '\n';
  }
  return dir;
}

// The complete orders' date, start, finish, shares, mean price, total and
// commission texts, one line per order, sorted: both sides must give the
// same lines.
std::vector<std::string> orderLines(const corvane::Table& t) {
  // The field order follows the zip in the script that writes orders.txt. Amounts such as 1,234.50
  // contain commas themselves, which does no harm because lines are compared whole and not split.
  std::vector<std::string> lines;
  const auto& d = t.col({"date", "min"});
  const auto& s = t.col({"time", "start"});
  const auto& f = t.col({"time", "finish"});
  const auto& sh = t.col({"shares", "sum"});
  const auto& px = t.col({"price", "mean"});
  const auto& tot = t.col({"total", "sum"});
  const auto& com = t.col({"commission", "sum"});
  for (size_t i = 0; i < t.rows(); ++i)
    lines.push_back(d.text(i) + ',' + s.text(i) + ',' + f.text(i) + ',' + sh.text(i) + ',' + px.text(i) + ',' +
                    tot.text(i) + ',' + com.text(i));
  // Orders that share a date and start time may be placed differently by the two sides, so the
  // order of lines is taken out of the comparison.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A file that cannot be opened yields an empty list, which then shows up as a difference from our
// lines. Pass sorted = false where the line order is itself part of what is compared.
std::vector<std::string> fileLines(const std::filesystem::path& p, bool sorted = true) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (sorted) std::sort(lines.begin(), lines.end());
  return lines;
}

// Empty when pandas' run (its output text and files in `dir`) agrees with
// ours; else the first difference.
std::string differenceFromPandas(const std::string& text, const std::filesystem::path& dir, const Outcome& ours,
                                 double& median, double& best) {
  std::vector<size_t> counts(4);
  // Six numbers are expected: median and best time in seconds, then the four counts. Any other
  // output, such as an empty text, is reported as a failed run.
  if (std::sscanf(text.c_str(), "%lf %lf %zu %zu %zu %zu", &median, &best, &counts[0], &counts[1], &counts[2],
                  &counts[3]) != 6)
    return "pandas run failed: " + text;
  // Checked before the files are read. For 100,000 fills the first count is 100,006, because sum,
  // sum-buy, sum-sell, profit, med and mean are added as rows.
  if (counts != ours.counts) return "row counts differ from ours: " + text;
  auto firstDifference = [](const char* what, const std::vector<std::string>& theirs,
                            const std::vector<std::string>& mine) -> std::string {
    if (theirs == mine) return "";
    // The form with both end iterators copes with lists of unequal length: if one is a prefix of
    // the other, its side is shown as (end).
    auto at = std::mismatch(theirs.begin(), theirs.end(), mine.begin(), mine.end());
    return std::string(what) + " differ from ours: pandas '" +
           (at.first == theirs.end() ? std::string("(end)") : *at.first) + "', ours '" +
           (at.second == mine.end() ? std::string("(end)") : *at.second) + "'";
  };
  // The complete orders are compared first, so a difference there is reported ahead of one in the
  // money lines.
  if (auto d = firstDifference("the complete orders", fileLines(dir / "orders.txt"), orderLines(ours.completeOrders));
      !d.empty())
    return d;
  return firstDifference("the money columns", fileLines(dir / "orders.txt.money", false), ours.money);
}

// Runs the pandas side over the fills written to `dir` (`runs` timed runs),
// answering its output line; throws when python3 cannot start.
std::string runPandas(const std::filesystem::path& dir, int runs, int& rc) {
  // The arguments are the CSV, the number of timed runs and the path for the complete orders; the
  // script adds .money to that path for its second file. The quotes keep a temporary path with
  // spaces in one piece.
  std::string cmd = "/usr/bin/python3 '" + (dir / "work.py").string() + "' '" + (dir / "fills.csv").string() + "' " +
                    std::to_string(runs) + " '" + (dir / "orders.txt").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // popen returns null when the pipe or the shell process cannot be created. An interpreter that
  // is missing shows up later, as a non-zero status in rc. Only standard output is read, so
  // Python's error messages are not part of the text.
  if (!p) throw std::runtime_error("cannot start python3");
  char buf[256] = {0};
  std::string text;
  while (fgets(buf, sizeof buf, p)) text += buf;
  // Waits for the process to end and gives its wait status, not the plain exit code; the callers
  // just test it against 0.
  rc = pclose(p);
  return text;
}

void BM_PandasSameWork(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  // Writing the inputs and computing our side happen once, outside the loop, and do not enter the
  // reported time.
  auto dir = writeInputs(n);
  Outcome ours = runTables(simulatedFills(n), true);
  // The larger size gets three timed runs instead of five to limit the total time; both are odd,
  // so the median is a real middle value.
  const int runs = n > kFills ? 3 : 5;
  for (auto _ : st) {
    int rc = 0;
    std::string text;
    try {
      text = runPandas(dir, runs, rc);
    } catch (const std::exception& e) {
      st.SkipWithError(e.what());
      // Leaves the loop rather than the function, so the directory is still removed below.
      break;
    }
    double median = 0, best = 0;
    // The output is compared before a time is reported, so a pandas time appears only when both
    // sides gave the same results.
    std::string d = rc != 0 ? "pandas run failed: " + text : differenceFromPandas(text, dir, ours, median, best);
    if (!d.empty()) {
      st.SkipWithError(d.c_str());
      break;
    }
    // Reports the median measured inside Python, in seconds, in place of the time this loop took
    // with process start and file reading.
    st.SetIterationTime(median);
    st.counters["rows"] = static_cast<double>(ours.counts[0] + ours.counts[1] + ours.counts[2] + ours.counts[3]);
    st.counters["best_ms"] = best * 1000;
  }
  std::filesystem::remove_all(dir);
}
// One iteration is enough because the script repeats the work itself; manual time makes the
// library use the value from SetIterationTime.
BENCHMARK(BM_PandasSameWork)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Arg(kFills)->Arg(kManyFills);

// One pandas run over a small set of fills against ours.
std::string checkAgainstPandas() {
  constexpr size_t kFew = 5'000;
  auto dir = writeInputs(kFew);
  Outcome ours = runTables(simulatedFills(kFew), true);
  int rc = 0;
  std::string text = runPandas(dir, 1, rc);
  double median = 0, best = 0;
  std::string d = rc != 0 ? "pandas run failed: " + text : differenceFromPandas(text, dir, ours, median, best);
  // On a mismatch the directory stays, so the script can be run again by hand on the same fills.
  if (d.empty()) std::filesystem::remove_all(dir);
  else d += " (inputs kept in " + dir.string() + ")";
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  bench_check::usageOnHelp(argc, argv);
  // Check mode is handled before the benchmark library sees the arguments, and its status becomes
  // the exit code without any benchmark being run.
  if (bench_check::requested(argc, argv)) {
    bench_check::Checks checks;
    checks.run("executions_vs_pandas", checkAgainstPandas);
    return checks.status();
  }
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows; anything left over ends the program with 1 before a
  // benchmark starts, so a mistyped flag does not go unnoticed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
