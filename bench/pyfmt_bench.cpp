// The Python-style "{:,.2f}" against snprintf("%.2f") on the same values.
// snprintf does less (no grouping), so it is the floor to compare with.
#include "bench/check_mode.h"
#include "corvane/core/pyfmt.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace py = corvane::py;
using corvane::Value;

namespace {

// Prices and amounts as the messages show them: cents to millions.
const std::vector<double>& values() {
  // Built once, on the first call, from a fixed seed, so the benchmarks and the check all walk the
  // same table in the same order.
  static const std::vector<double> v = [] {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> exponent(-2.0, 7.0), mantissa(1.0, 10.0);
    // The size must stay a power of two that matches the & 1023 masks in the loops below: index
    // 1023 is followed by 1024 & 1023 = 0, so the table repeats without a division.
    std::vector<double> out(1024);
    // Drawing the exponent uniformly spreads the magnitudes evenly over the decades from 0.01 to
    // just under 100 million, so short and long texts both occur. About one value in four is
    // negative.
    for (auto& x : out) x = mantissa(rng) * std::pow(10.0, exponent(rng)) * (rng() % 4 == 0 ? -1 : 1);
    return out;
  }();
  return v;
}

void Snprintf(benchmark::State& state) {
  const auto& v = values();
  std::size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    // The longest text these values can give is 13 characters, so 64 bytes never truncate it.
    int n = std::snprintf(buf, sizeof buf, "%.2f", v[i++ & 1023]);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(Snprintf);

void SnprintfToString(benchmark::State& state) {
  const auto& v = values();
  std::size_t i = 0;
  for (auto _ : state) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.2f", v[i++ & 1023]);
    // n excludes the terminating null. Building the string here gives a figure comparable with the
    // calls that return one.
    std::string s(buf, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(SnprintfToString);

void FormatValue(benchmark::State& state) {
  // Converted before the loop, so making a Value is not timed.
  std::vector<Value> vals(values().begin(), values().end());
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = py::formatValue(vals[i++ & 1023], ",.2f");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(FormatValue);

void FormatValueTo(benchmark::State& state) {
  std::vector<Value> vals(values().begin(), values().end());
  std::size_t i = 0;
  std::string out;
  for (auto _ : state) {
    // Keeps the string's capacity, so later rounds can reuse the buffer where FormatValue makes a
    // new string each time.
    out.clear();
    py::formatValueTo(out, vals[i++ & 1023], ",.2f");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(FormatValueTo);

void FormatTemplate(benchmark::State& state) {
  // One ready argument list per value, which leaves only the template parsing and formatting in
  // the timed loop.
  std::vector<std::vector<Value>> args;
  for (double x : values()) args.push_back({Value(x)});
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = py::format("{:,.2f}", args[i++ & 1023]);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(FormatTemplate);

// As the commands call it: the argument vector is built per call.
void Fmt(benchmark::State& state) {
  const auto& v = values();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string s = py::fmt("{:,.2f}", v[i++ & 1023]);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(Fmt);

// The same values through each of our calls against snprintf: with the
// grouping commas taken out, every text must be snprintf's.
std::string differenceFromSnprintf() {
  const auto& v = values();
  for (std::size_t i = 0; i < v.size(); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v[i]);
    const std::string texts[] = {py::formatValue(Value(v[i]), ",.2f"), py::format("{:,.2f}", {Value(v[i])}),
                                 py::fmt("{:,.2f}", v[i])};
    for (const auto& text : texts) {
      std::string plain;
      for (char c : text)
        if (c != ',') plain += c;
      // For 1234567.891 the text 1,234,567.89 becomes 1234567.89 and must equal buf. The first
      // difference ends the search.
      if (plain != buf) return "value " + std::to_string(i) + ": ours " + text + ", snprintf " + buf;
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  bench_check::usageOnHelp(argc, argv);
  if (bench_check::requested(argc, argv)) {
    bench_check::Checks checks;
    checks.run("format_vs_snprintf", differenceFromSnprintf);
    return checks.status();
  }
  // Takes the flags it knows out of argv, so it must run before the leftovers are reported.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
