// Dispatch cost of a trivial command line (tokenize, convert, run) and the
// console's start-up to ready (load every module, build the index, open the
// cache, start the broker) against starting /bin/true.
#include "corvane/dispatch/dispatch.h"
#include "stravik/session.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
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
  CommandClass cls{"XeqTrivial", {"trivial"}, "utilities", "", "", [] { return std::make_unique<Trivial>(); }};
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

int spawn(const char* path, std::vector<const char*> args) {
  pid_t pid = fork();
  if (pid == 0) {
    args.insert(args.begin(), path);
    args.push_back(nullptr);
    execv(path, const_cast<char* const*>(args.data()));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void BM_StartBinTrue(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(spawn("/bin/true", {}));
}
BENCHMARK(BM_StartBinTrue)->Unit(benchmark::kMicrosecond);

// The brimo program started with an empty -c line: start-up to ready, then exit.
void BM_StartConsoleProgram(benchmark::State& st) {
  auto prog = std::filesystem::path(STRAVIK_BENCH_BINARY_DIR) / "stravik" / "brimo";
  auto data = std::filesystem::temp_directory_path() / "stravik-bench-data";
  setenv("STRAVIK_DATA_DIR", data.c_str(), 1);
  for (auto _ : st) benchmark::DoNotOptimize(spawn(prog.c_str(), {"-c", ""}));
  std::filesystem::remove_all(data);
}
BENCHMARK(BM_StartConsoleProgram)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
