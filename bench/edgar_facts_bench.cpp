// The company-facts quarterly income statement: a synthetic 40 MB
// companyfacts document (the shape SEC EDGAR serves) read from disk and
// turned into the 16-quarter income statement, against Python reading it
// with json.load and building the same table with pandas, in the same run.
// Both sides must give the same labels, columns and cells.
//
// Goal: at least 2x Python's time.
#include "bench/check_mode.h"
#include "stravik/edgar.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using corvane::Table;
using corvane::Value;

namespace {

// Both sides put the table's rows in this order, so it must match CONCEPTS in the Python script.
// Positions matter too: dataFile() writes entries 6 and 7 as per-share values and entry 5 without
// nine-month facts.
const char* kFixed[] = {"Revenues", "RevenueFromContractWithCustomerExcludingAssessedTax", "CostOfRevenue",
                        "GrossProfit", "OperatingIncomeLoss", "NetIncomeLoss", "EarningsPerShareBasic",
                        "EarningsPerShareDiluted"};

std::string date(int y, int m, int d) {
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", y, m, d);
  return b;
}

// Appends one fact object to `out`. `first` is shared by all facts of a concept and cleared here,
// so every fact but the first is preceded by a comma. The 17 significant digits of %.17g bring a
// double back exactly, so both parsers start from the same value.
void fact(std::string& out, bool& first, const std::string& start, const std::string& end, double val, int fy,
          const char* fp, const char* form, const std::string& filed) {
  char b[400];
  std::snprintf(b, sizeof b,
                "%s{\"start\":\"%s\",\"end\":\"%s\",\"val\":%.17g,\"accn\":\"0000999999-%02d-%06d\",\"fy\":%d,"
                "\"fp\":\"%s\",\"form\":\"%s\",\"filed\":\"%s\"}",
                first ? "" : ",", start.c_str(), end.c_str(), val, fy % 100, static_cast<int>(std::fmod(val, 1e6)),
                fy, fp, form, filed.c_str());
  out += b;
  first = false;
}

// One concept's facts over 2005-2024, calendar fiscal years: each quarter
// filed in its 10-Q and again a year later as a comparative (revised for
// every fifth), nine-month and annual values; `nine` false leaves the
// nine-month values out (the fourth quarter then comes from Q1 + Q2 + Q3).
void writeConcept(std::string& out, const std::string& name, int k, bool perShare, bool nine) {
  out += "\"" + name + "\":{\"label\":\"" + name + " label\",\"description\":\"Synthetic concept " +
         std::to_string(k) +
         " standing in for one of the many elements a large filer reports; the text is as long as the "
         "descriptions SEC EDGAR carries.\",\"units\":{\"" +
         (perShare ? "USD/shares" : "USD") + "\":[";
  bool first = true;
  // Month and day on which each calendar quarter ends. The month plus one gives the next quarter's
  // start and, for the first three quarters, the filing month.
  const int qEnd[4][2] = {{3, 31}, {6, 30}, {9, 30}, {12, 31}};
  for (int y = 2005; y <= 2024; ++y) {
    double year = 0, nineSum = 0;
    for (int q = 0; q < 4; ++q) {
      // Values depend only on concept, year and quarter, so every run writes the same document:
      // dollars run from 1000 to 1899 million in whole millions, per-share values from 0.50 to
      // 0.99.
      double v = perShare ? 0.5 + 0.01 * ((k * 7 + y * 3 + q) % 50) : 1e6 * (1000 + (k * 31 + y * 17 + q * 5) % 900);
      // The year and nine-month sums use the values as first filed, not the later revisions. For
      // Q1 2020, revised up by 1e6, a concept with nine-month facts still gets its original Q4,
      // while one without them gets a Q4 lower by 1e6, because the revised quarter is subtracted
      // from the annual value.
      year += v;
      if (q < 3) nineSum += v;
      std::string start = q == 0 ? date(y, 1, 1) : date(y, qEnd[q - 1][0] + 1, 1);
      std::string end = date(y, qEnd[q][0], qEnd[q][1]);
      if (q < 3) {
        fact(out, first, start, end, v, y, q == 0 ? "Q1" : q == 1 ? "Q2" : "Q3", "10-Q",
             date(y, qEnd[q][0] + 1, 28));
        // The comparative keeps the period's dates but carries the next year in `fy` and a later
        // filing date. A reader must therefore take the fiscal year from the dates and let the
        // latest filing win. 2024 + 1 is divisible by 5, so Q2 2024 is one of the revised
        // quarters.
        fact(out, first, start, end, (y + q) % 5 == 0 ? v + 1e6 : v, y + 1, q == 0 ? "Q1" : q == 1 ? "Q2" : "Q3",
             "10-Q", date(y + 1, qEnd[q][0] + 1, 28));
      }
      if (q == 2 && nine) fact(out, first, date(y, 1, 1), end, nineSum, y, "Q3", "10-Q", date(y, 10, 28));
    }
    // No separate fourth-quarter fact is written, so both sides have to derive Q4 from the annual
    // value.
    fact(out, first, date(y, 1, 1), date(y, 12, 31), year, y, "FY", "10-K", date(y + 1, 2, 20));
    fact(out, first, date(y, 1, 1), date(y, 12, 31), year, y + 1, "FY", "10-K", date(y + 2, 2, 20));
  }
  out += "]}}";
}

// The document's size: 40 MB, a few MB in the check mode.
std::size_t g_docBytes = 40u * 1000 * 1000;
// How many times Python builds the table (its best time counts).
int g_pythonRuns = 3;
// One fixed concept after every this many synthetic ones.
int g_spacing = 180;

// Writes the document on the first call and returns the same path afterwards. The size and spacing
// globals must be set before that call, as later changes have no effect, and a file that has been
// removed is not written again. The process id in the name keeps concurrent runs apart.
const fs::path& dataFile() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("edgar-facts-bench-" + std::to_string(::getpid()) + ".json");
    std::string out = "{\"cik\":999999,\"entityName\":\"Synthetic Filer Inc.\",\"facts\":{\"dei\":{},\"us-gaap\":{";
    int k = 0;
    bool firstConcept = true;
    // The size is tested between concepts, so the document ends up to one concept over the target.
    // A concept is 180 facts, about 26 KB, which gives roughly 1500 concepts in 40 MB.
    while (out.size() < g_docBytes) {
      if (!firstConcept) out += ",";
      firstConcept = false;
      // The fixed concepts are spread through the document.
      if (k % g_spacing == g_spacing / 2 && k / g_spacing < 8) {
        // With a spacing of 180 the fixed concepts fall at k = 90, 270 and so on up to 1350. A
        // smaller document or a wider spacing can end before the last one, and its row would then
        // drop out of the comparison.
        int i = k / g_spacing;
        writeConcept(out, kFixed[i], k, i >= 6, i != 5);
      } else {
        writeConcept(out, "SyntheticElement" + std::to_string(k), k, false, true);
      }
      ++k;
    }
    out += "}}}";
    std::ofstream(p, std::ios::binary) << out;
    return p;
  }();
  return path;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The whole path that is timed: disk read, parse, statement and table. The fiscal year end "1231"
// and the 16 periods must match FYE_MONTH, FYE_DAY and `periods` in the script.
Table ours() {
  std::string text = readAll(dataFile());
  auto facts = stravik::edgar::CompanyFacts::parse(text, "1231", dataFile().string());
  return facts.income_statement(16, false).value().to_dataframe();
}

// The reference side. It classes facts by their length in days, keeps the latest filed value per
// period, and derives Q4 as the year less nine months, or less the three quarters where there is
// no nine-month value. A period ending 2024-09-30 lies 92 days before the year end, one step of
// 91.31 days back, hence Q3. Its time covers json.load and the table, not interpreter start or
// imports, and missing cells are printed as null.
const char* kScript = R"PY(
import json, sys, time
import numpy as np
import pandas as pd

CONCEPTS = ["Revenues", "RevenueFromContractWithCustomerExcludingAssessedTax", "CostOfRevenue", "GrossProfit",
            "OperatingIncomeLoss", "NetIncomeLoss", "EarningsPerShareBasic", "EarningsPerShareDiluted"]
FIXED = {"EarningsPerShareBasic": "Basic Earnings Per Share", "EarningsPerShareDiluted": "Diluted Earnings Per Share"}
FYE_MONTH, FYE_DAY = 12, 31

def fiscal(end):
    # fiscal year named by the year it ends in; quarter from the days before its end
    y = end.dt.year.to_numpy()
    day = end.values.astype("datetime64[D]").astype(np.int64)
    fy = np.zeros_like(y)
    fy_end = np.zeros_like(day)
    for off in (1, 0, -1):
        cand = (pd.to_datetime(pd.DataFrame({"year": y - off, "month": FYE_MONTH, "day": FYE_DAY}))
                .values.astype("datetime64[D]").astype(np.int64))
        take = (fy == 0) & (day <= cand + 7)
        fy = np.where(take, y - off, fy)
        fy_end = np.where(take, cand, fy_end)
    delta = (fy_end - day).astype(np.float64)
    nearest = np.floor(delta / 91.31 + 0.5)
    at_end = np.abs(delta - nearest * 91.31) <= 10
    back = np.where(at_end, nearest, np.floor(delta / 91.31))
    return fy, np.clip(4 - back, 1, 4).astype(np.int64)

def statement(path, periods=16):
    with open(path) as f:
        doc = json.load(f)
    usgaap = doc["facts"]["us-gaap"]
    frames = []
    labels = {}
    for order, name in enumerate(CONCEPTS):
        c = usgaap.get(name)
        if not c:
            continue
        labels[name] = FIXED.get(name, c.get("label", name))
        df = pd.DataFrame(next(iter(c["units"].values())), columns=["start", "end", "val", "filed"])
        df["concept"] = name
        frames.append(df)
    df = pd.concat(frames, ignore_index=True).dropna(subset=["start"])
    start, end = pd.to_datetime(df["start"]), pd.to_datetime(df["end"])
    days = (end - start).dt.days
    df["fy"], df["q"] = fiscal(end)
    df["kind"] = np.select([days.between(80, 100), days.between(350, 380) & (df["q"] == 4),
                            days.between(260, 290) & (df["q"] == 3)], ["q", "y", "n"], "")
    df = df[df["kind"] != ""]
    df = df.sort_values("filed", kind="stable").drop_duplicates(["concept", "kind", "fy", "q"], keep="last")
    wide = df.pivot_table(index=["concept", "fy"], columns=["kind", "q"], values="val", aggfunc="last")
    quarters = df[df["kind"] == "q"].set_index(["concept", "fy", "q"])["val"]
    q4 = pd.Series(dtype=np.float64)
    if ("y", 4) in wide.columns:
        year = wide[("y", 4)]
        nine = wide[("n", 3)] if ("n", 3) in wide.columns else pd.Series(np.nan, index=wide.index)
        parts = [wide[("q", i)] if ("q", i) in wide.columns else pd.Series(np.nan, index=wide.index) for i in (1, 2, 3)]
        q4 = (year - nine).fillna(year - (parts[0] + parts[1] + parts[2])).dropna()
        have = quarters.index
        q4.index = pd.MultiIndex.from_tuples([(c, fy, 4) for c, fy in q4.index], names=["concept", "fy", "q"])
        q4 = q4[~q4.index.isin(have)]
    allq = pd.concat([quarters, q4])
    table = allq.unstack(["fy", "q"])
    cols = sorted(table.columns, reverse=True)[:periods]
    table = table.reindex(index=[c for c in CONCEPTS if c in labels], columns=cols)
    return [labels[c] for c in table.index], [f"FY{fy}-Q{q}" for fy, q in cols], table.to_numpy()

path, runs = sys.argv[1], int(sys.argv[2])
best = float("inf")
for _ in range(runs):
    t0 = time.perf_counter()
    labels, columns, values = statement(path)
    best = min(best, time.perf_counter() - t0)
cells = [[None if np.isnan(v) else float(v) for v in row] for row in values]
print(json.dumps({"seconds": best, "labels": labels, "columns": columns, "values": cells,
                  "python": sys.version.split()[0], "pandas": pd.__version__}))
)PY";

// `res` holds the script's JSON only when `error` is empty, so callers test `error` first.
struct PythonRun {
  std::string error;
  Value res;
};

// Runs the script once per process and keeps the outcome, a failure included. It also creates the
// data file through dataFile(), so calling it before ours() keeps writing the document out of our
// timing.
const PythonRun& python() {
  static const PythonRun run = [] {
    PythonRun r;
    fs::path script = fs::temp_directory_path() / ("edgar-facts-bench-" + std::to_string(::getpid()) + ".py");
    std::ofstream(script) << kScript;
    std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + dataFile().string() + "' " +
                      std::to_string(g_pythonRuns);
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t got;
      while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
      // The output is read to its end before pclose waits for the child, so a large result cannot
      // block it on a full pipe. Only standard output is captured; a Python traceback goes to this
      // program's standard error.
      if (::pclose(p) != 0) r.error = "python3 failed: " + text;
    } else {
      r.error = "cannot start /usr/bin/python3";
    }
    fs::remove(script);
    if (r.error.empty()) {
      // With exceptions off, malformed text comes back as a discarded value and becomes an error
      // message instead of a throw.
      r.res = Value::parse(text, nullptr, false);
      if (r.res.is_discarded()) r.error = "unreadable python output: " + text;
    }
    return r;
  }();
  return run;
}

// Empty when our table and pandas' agree; else what differs.
std::string difference(const Table& t, const Value& py) {
  // Our table has six descriptive columns before the periods, so period c sits at column 6 + c.
  // The column and row counts are checked before anything is indexed by them.
  const std::size_t meta = 6;
  if (t.cols() != meta + py["columns"].size()) return "column count";
  for (std::size_t c = 0; c < py["columns"].size(); ++c)
    if (t.columnNames()[meta + c].text() != py["columns"][c].get<std::string>()) return "column " + std::to_string(c);
  if (t.rows() != py["labels"].size()) return "row count";
  for (std::size_t r = 0; r < t.rows(); ++r) {
    if (t.col("label").text(r) != py["labels"][r].get<std::string>()) return "label " + std::to_string(r);
    for (std::size_t c = 0; c < py["columns"].size(); ++c) {
      double a = t.col(meta + c).number(r);
      const Value& b = py["values"][r][c];
      // A null must meet a NaN on our side. Numbers may differ by a billionth of ours, about 1.5
      // on 1.5e9, which absorbs rounding in the derived quarters. Negating `<=` instead of writing
      // `>` makes a NaN against a number count as a difference.
      if (b.is_null() ? !std::isnan(a) : !(std::fabs(a - b.get<double>()) <= 1e-9 * std::fabs(a))) {
        std::ostringstream s;
        s << "cell " << r << "," << c << ": " << a << " vs " << b.dump();
        return s.str();
      }
    }
  }
  return "";
}

// Our best time in seconds. It stays 0 when the benchmark was filtered out or skipped, and main
// then prints no comparison.
double g_ours = 0;

void BM_OursIncomeStatement(benchmark::State& st) {
  const auto& py = python();
  if (!py.error.empty()) {
    st.SkipWithError(py.error.c_str());
    return;
  }
  Table t;
  double best = std::numeric_limits<double>::infinity();
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    t = ours();
    benchmark::DoNotOptimize(t);
    // The best iteration is kept because the script also reports its best run, so the final ratio
    // compares like with like.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // The check is outside the timed loop and looks at the last table built. g_ours is set only
  // after it passes, so differing results never yield a speed ratio.
  if (auto d = difference(t, py.res); !d.empty()) {
    st.SkipWithError(("our table differs from pandas': " + d).c_str());
    return;
  }
  g_ours = best;
  st.counters["MB"] = static_cast<double>(fs::file_size(dataFile())) / 1e6;
  st.counters["best_ms"] = best * 1e3;
}

void BM_PythonJsonPandas(benchmark::State& st) {
  const auto& py = python();
  if (!py.error.empty()) {
    st.SkipWithError(py.error.c_str());
    return;
  }
  double secs = py.res["seconds"].get<double>();
  // Nothing is run here: the time the script measured itself is handed over as the iteration's
  // manual time.
  for (auto _ : st) st.SetIterationTime(secs);
  st.counters["best_ms"] = secs * 1e3;
}

BENCHMARK(BM_OursIncomeStatement)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PythonJsonPandas)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench_check::usageOnHelp(argc, argv);
  if (bench_check::requested(argc, argv)) {
    // These must be set before the first call of python() or dataFile(), which fix the document
    // for the whole process. At 4 MB there are about 150 concepts, so the spacing shrinks to 12,
    // which puts the last fixed concept at k = 90.
    g_docBytes = 4u * 1000 * 1000;
    g_pythonRuns = 1;
    g_spacing = 12;
    bench_check::Checks checks;
    checks.run("income_statement", [] {
      const auto& py = python();
      if (!py.error.empty()) return py.error;
      return difference(ours(), py.res);
    });
    fs::remove(dataFile());
    return checks.status();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Normally the stored result; if the benchmark filter left both benchmarks out, the script runs
  // here for the first time.
  const auto& py = python();
  if (py.error.empty() && g_ours > 0) {
    double theirs = py.res["seconds"].get<double>();
    std::printf("\nGoal: at least 2x json.load + pandas (Python %s, pandas %s), %.1f MB\n",
                py.res["python"].get<std::string>().c_str(), py.res["pandas"].get<std::string>().c_str(),
                static_cast<double>(fs::file_size(dataFile())) / 1e6);
    // The ratio is Python's time over ours: 600 ms against 200 ms prints 3.0x and "met". The
    // verdict is only printed and does not change the exit status.
    std::printf("ours %.1f ms, python %.1f ms: %.1fx (%s)\n", g_ours * 1e3, theirs * 1e3, theirs / g_ours,
                theirs / g_ours >= 2 ? "met" : "not met");
  }
  // Removed last, since the summary above still asks for the file's size.
  fs::remove(dataFile());
  return 0;
}
