// Dispatch cost of a trivial command line (tokenize, convert, run) and the
// console's start-up to ready (load every module, build the index, open the
// cache, start the broker, reload the quote snapshot) against starting
// /bin/true.
#include "corvane/dispatch/dispatch.h"
#include "stravik/session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using corvane::Value;
using namespace corvane::dispatch;

struct Trivial : Command {
  std::string symbol;
  int qty = 0;
  std::vector<DArg> argmap() override {
    return {DArg("symbol").into(symbol),
            DArg("qty", [](const Value& w) { return Value(std::stoi(w.get<std::string>())); }).into(qty)};
  }
  corvane::awaitable<Value> run() override { co_return Value(qty); }
};

void BM_DispatchTrivialLine(benchmark::State& st) {
  CommandClass cls{"XeqTrivial", {"trivial"}, "utilities", "", "", [] { return std::make_unique<Trivial>(); }, ""};
  CommandIndex index;
  for (const char* cat : {"connection", "orders", "portfolio", "predicates", "quote_mgmt", "quotes"}) index[cat];
  index["utilities"].insert_or_assign("trivial", &cls);
  Dispatch d(index);
  asio::io_context io;
  for (auto _ : st) {
    Value out;
    asio::co_spawn(io, d.runline("trivial AAPL 3"), [&](std::exception_ptr, Value v) { out = std::move(v); });
    io.restart();
    io.run();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DispatchTrivialLine);

// A typed line as the console runs it: a Session over the simulated broker
// (fresh data directory) and `runLine("set dte 3")`, an in-memory command,
// so the figure is the console's own path (tokenize, find the word, build the
// command and its arguments, run, error handling) and not the command's.
void BM_SessionRunLine(benchmark::State& st) {
  auto dir = std::filesystem::temp_directory_path() / ("stravik-bench-runline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    asio::io_context io;
    stravik::Session s(io, {.dataDir = dir});
    for (auto _ : st) {
      bool done = false;
      Value out;
      asio::co_spawn(io, s.runLine("set dte 3"), [&](std::exception_ptr, Value v) {
        out = std::move(v);
        done = true;
      });
      while (!done) {
        io.restart();
        io.run_one();
      }
      benchmark::DoNotOptimize(out);
    }
    if (s.state().localvars.at("dte") != "3") st.SkipWithError("the line did not run");
    s.stopJobs();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionRunLine);

// Runs `path` with its output on /dev/null; the exit status, and the
// wall time from fork to reaped in microseconds.
std::pair<int, double> spawn(const char* path, std::vector<const char*> args) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    args.insert(args.begin(), path);
    args.push_back(nullptr);
    execv(path, const_cast<char* const*>(args.data()));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {status, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The brimo program started with an empty -c line (start-up to ready, then
// exit), once with an empty data directory and once with a stored snapshot
// of ten quotes that it reloads, each against /bin/true: the three runs are
// interleaved round by round, so a change of the machine's load falls on all
// of them, and each side's figure is its median.
void BM_StartConsoleVsBinTrue(benchmark::State& st) {
  auto prog = std::filesystem::path(STRAVIK_BENCH_BINARY_DIR) / "stravik" / "brimo";
  auto base = std::filesystem::temp_directory_path() / ("stravik-bench-start-" + std::to_string(getpid()));
  auto empty = base / "empty", snap = base / "snapshot";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(snap);
  auto in = [&](const std::filesystem::path& dir, const char* line) {
    setenv("STRAVIK_DATA_DIR", dir.c_str(), 1);
    return spawn(prog.c_str(), {"-c", line});
  };
  // The snapshot is stored by the console itself, then checked to reload.
  if (in(snap, "add AAPL MSFT NVDA SPY QQQ IWM TSLA AMD META AMZN").first != 0) {
    st.SkipWithError("cannot store the snapshot");
    return;
  }
  setenv("STRAVIK_DATA_DIR", snap.c_str(), 1);
  std::string check = prog.string();
  check.insert(0, 1, '\'');
  check.append("' -c 'quote' 2>&1");
  std::string text;
  if (FILE* p = popen(check.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) text += buf;
    pclose(p);
  }
  if (text.find("Restored 10 quotes from snapshot") == std::string::npos) {
    st.SkipWithError(("the snapshot does not reload: " + text).c_str());
    return;
  }
  constexpr int kRounds = 300;
  std::vector<double> tTrue, tEmpty, tSnap;
  for (auto _ : st) {
    for (int i = 0; i < kRounds; ++i) {
      auto a = spawn("/bin/true", {});
      auto b = in(empty, "");
      auto c = in(snap, "");
      if (a.first != 0 || b.first != 0 || c.first != 0) {
        st.SkipWithError("a run failed");
        return;
      }
      tTrue.push_back(a.second);
      tEmpty.push_back(b.second);
      tSnap.push_back(c.second);
    }
    st.SetIterationTime(median(tSnap) / 1e6);
  }
  double mt = median(tTrue), me = median(tEmpty), ms = median(tSnap);
  st.counters["bin_true_us"] = mt;
  st.counters["empty_us"] = me;
  st.counters["snapshot_us"] = ms;
  st.counters["empty_ratio"] = me / mt;
  st.counters["snapshot_ratio"] = ms / mt;
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_StartConsoleVsBinTrue)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
