// Dispatch cost of a trivial command line (tokenize, convert, run) and the
// console's start-up to ready (load every module, build the index, open the
// cache, start the broker, reload the quote snapshot) against starting
// /bin/true.
#include "corvane/dispatch/dispatch.h"
#include "stravik/session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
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
//
// The console reads its lines in one coroutine, spawned once with Ctrl-C's
// cancellation slot bound to it, awaits each line's `runLine` inside it and
// then yields one loop turn, so what the line set going runs before the
// next line (app/console/main.cpp): no spawn per line. `typeLines` does the
// same, the slot included.
corvane::awaitable<void> typeLines(stravik::Session& s, benchmark::State& st) {
  const auto ex = co_await asio::this_coro::executor;
  for (auto _ : st) {
    Value out = co_await s.runLine("set dte 3");
    benchmark::DoNotOptimize(out);
    co_await asio::post(ex, asio::use_awaitable);
  }
}

// Runs `lines` as the console's reading coroutine, to its end.
template <class Lines>
bool runAsConsole(asio::io_context& io, Lines lines) {
  asio::cancellation_signal ctrlC;
  bool finished = false;
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(lines), asio::bind_cancellation_slot(ctrlC.slot(), [&](std::exception_ptr e) {
    failed = e;
    finished = true;
  }));
  while (!finished) {
    io.restart();
    io.run_one();
  }
  return !failed;
}

void BM_SessionRunLine(benchmark::State& st) {
  auto dir = std::filesystem::temp_directory_path() / ("stravik-bench-runline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    asio::io_context io;
    stravik::Session s(io, {.dataDir = dir});
    if (!runAsConsole(io, typeLines(s, st))) st.SkipWithError("the lines failed");
    else if (s.state().localvars.at("dte") != "3") st.SkipWithError("the line did not run");
    s.stopJobs();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionRunLine);

// The console's earlier shape, for comparison in the same run: the reading
// coroutine spawns each line (`co_spawn`, awaited) so that Ctrl-C's slot
// binds to that line alone; a line that finishes without waiting still
// costs the spawn and the loop turn its completion is posted to.
corvane::awaitable<void> spawnLines(asio::io_context& io, stravik::Session& s, benchmark::State& st) {
  for (auto _ : st) {
    asio::cancellation_signal ctrlC;
    Value out = co_await asio::co_spawn(io, s.runLine("set dte 3"),
                                        asio::bind_cancellation_slot(ctrlC.slot(), asio::use_awaitable));
    benchmark::DoNotOptimize(out);
  }
}

void BM_SessionRunLineSpawnedEach(benchmark::State& st) {
  auto dir = std::filesystem::temp_directory_path() / ("stravik-bench-runline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    asio::io_context io;
    stravik::Session s(io, {.dataDir = dir});
    if (!runAsConsole(io, spawnLines(io, s, st))) st.SkipWithError("the lines failed");
    else if (s.state().localvars.at("dte") != "3") st.SkipWithError("the line did not run");
    s.stopJobs();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionRunLineSpawnedEach);

// The same line spawned from outside the loop, one co_spawn and run_one loop
// per line: co_spawn then posts twice (to start, and again when the line
// finishes without waiting), so each line takes two loop turns, each with a
// poll of the broker's timers.
void BM_SessionRunLineOutsideLoop(benchmark::State& st) {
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
BENCHMARK(BM_SessionRunLineOutsideLoop);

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

std::filesystem::path consoleProgram() { return std::filesystem::path(STRAVIK_BENCH_BINARY_DIR) / "stravik" / "brimo"; }

// Stores a ten-quote snapshot in `dir` with the console itself and checks
// that a console started there reloads it; "" when it does, else why not.
std::string storeSnapshot(const std::filesystem::path& prog, const std::filesystem::path& dir) {
  setenv("STRAVIK_DATA_DIR", dir.c_str(), 1);
  if (spawn(prog.c_str(), {"-c", "add AAPL MSFT NVDA SPY QQQ IWM TSLA AMD META AMZN"}).first != 0)
    return "cannot store the snapshot";
  std::string check = prog.string();
  check.insert(0, 1, '\'');
  check.append("' -c 'quote' 2>&1");
  std::string text;
  if (FILE* p = popen(check.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) text += buf;
    pclose(p);
  }
  if (text.find("Restored 10 quotes from snapshot") == std::string::npos) return "the snapshot does not reload: " + text;
  return "";
}

// The brimo program started with an empty -c line (start-up to ready, then
// exit), once with an empty data directory and once with a stored snapshot
// of ten quotes that it reloads, each against /bin/true: the three runs are
// interleaved round by round, so a change of the machine's load falls on all
// of them, and each side's figure is its median.
void BM_StartConsoleVsBinTrue(benchmark::State& st) {
  auto prog = consoleProgram();
  auto base = std::filesystem::temp_directory_path() / ("stravik-bench-start-" + std::to_string(getpid()));
  auto empty = base / "empty", snap = base / "snapshot";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(snap);
  auto in = [&](const std::filesystem::path& dir, const char* line) {
    setenv("STRAVIK_DATA_DIR", dir.c_str(), 1);
    return spawn(prog.c_str(), {"-c", line});
  };
  if (std::string why = storeSnapshot(prog, snap); !why.empty()) {
    st.SkipWithError(why.c_str());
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

// --check: each comparison once, both sides' results compared.

corvane::awaitable<void> oneLine(stravik::Session& s, std::string line, Value& out) {
  out = co_await s.runLine(std::move(line));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}
corvane::awaitable<void> oneSpawnedLine(asio::io_context& io, stravik::Session& s, std::string line, Value& out) {
  asio::cancellation_signal ctrlC;
  out = co_await asio::co_spawn(io, s.runLine(std::move(line)), asio::bind_cancellation_slot(ctrlC.slot(), asio::use_awaitable));
}

std::string checkTrivialLine() {
  CommandClass cls{"XeqTrivial", {"trivial"}, "utilities", "", "", [] { return std::make_unique<Trivial>(); }, ""};
  CommandIndex index;
  index["utilities"].insert_or_assign("trivial", &cls);
  Dispatch d(index);
  asio::io_context io;
  Value out;
  asio::co_spawn(io, d.runline("trivial AAPL 3"), [&](std::exception_ptr, Value v) { out = std::move(v); });
  io.run();
  return out == Value(3) ? "" : "the line gave " + out.dump() + ", not 3";
}

// The console's shape and the spawned shape give the same results, a
// refused line's error record included, and both leave the variable set.
std::string checkSessionLine() {
  auto dir = std::filesystem::temp_directory_path() / ("stravik-bench-check-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string why;
  {
    asio::io_context io;
    stravik::Session s(io, {.dataDir = dir});
    for (const char* line : {"set dte 3", "set dte 4 5", "nosuch 1"}) {
      Value ours, theirs;
      // each side starts with the variable unset
      s.state().updateGlobalStateVariable("dte", "");
      if (!runAsConsole(io, oneLine(s, line, ours))) why = "the console's shape failed";
      const std::string after = s.state().localvars.count("dte") ? s.state().localvars.at("dte") : "";
      s.state().updateGlobalStateVariable("dte", "");
      if (!runAsConsole(io, oneSpawnedLine(io, s, line, theirs))) why = "the spawned shape failed";
      const std::string afterSpawned = s.state().localvars.count("dte") ? s.state().localvars.at("dte") : "";
      if (why.empty() && ours != theirs) why = std::string(line) + ": " + ours.dump() + " against " + theirs.dump();
      if (why.empty() && after != afterSpawned) why = std::string(line) + ": dte " + after + " against " + afterSpawned;
      if (!why.empty()) break;
    }
    s.stopJobs();
  }
  std::filesystem::remove_all(dir);
  return why;
}

// Both programs run and end with status 0; the console reloads a stored
// snapshot, as the timed runs need.
std::string checkStart() {
  auto t = spawn("/bin/true", {});
  if (t.first != 0) return "/bin/true gave status " + std::to_string(t.first);
  auto prog = consoleProgram();
  if (!std::filesystem::exists(prog)) return "no console program at " + prog.string();
  auto base = std::filesystem::temp_directory_path() / ("stravik-bench-check-start-" + std::to_string(getpid()));
  std::filesystem::create_directories(base / "empty");
  std::filesystem::create_directories(base / "snapshot");
  setenv("STRAVIK_DATA_DIR", (base / "empty").c_str(), 1);
  auto c = spawn(prog.c_str(), {"-c", ""});
  std::string why = c.first != 0 ? "the console gave status " + std::to_string(c.first) : storeSnapshot(prog, base / "snapshot");
  std::filesystem::remove_all(base);
  return why;
}

int runChecks() {
  const std::pair<const char*, std::string (*)()> checks[] = {
      {"dispatch_trivial_line", &checkTrivialLine},
      {"session_run_line", &checkSessionLine},
      {"start_console_vs_bin_true", &checkStart},
  };
  int status = 0;
  for (const auto& [name, check] : checks) {
    std::string why;
    try {
      why = check();
    } catch (const std::exception& e) {
      why = e.what();
    }
    std::printf("check %s: %s\n", name, why.empty() ? "ok" : ("MISMATCH " + why).c_str());
    if (!why.empty()) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--check") return runChecks();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help") std::printf("  --check  (first argument) run each comparison once, compare the results, exit 0 when all agree\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
