// The worker pool against Python's multiprocessing, same worker count, in
// one run: 100,000 trivial tasks and 1,000 tasks of 1 ms of work. Python is
// timed by a script this program writes to a temporary file, from before its
// workers start, like ours: worker processes on one SimpleQueue, the peer of
// submit (Pool.map with its default chunks is shown for reference). Each
// worker on either side counts the tasks it ran and sums their numbers; both
// sides must account for every task exactly once.
// Also the cost of an admitting Throttle::guard() call.
#include "bench/check_mode.h"
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/jobs/procpool.h"
#include "corvane/jobs/throttle.h"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvane;
using corvane::jobs::BackgroundProcessPool;

namespace {

constexpr int kWorkers = 4;
constexpr int kTrivial = 100000;
constexpr int kBusy = 1000;

void spin(double seconds) {
  double until = clock::monotonic() + seconds;
  while (clock::monotonic() < until) {
  }
}

// What the workers did: per worker, the tasks it ran and the sum of their
// numbers, sorted by count (which worker took what is the scheduler's).
struct Tally {
  std::vector<std::pair<long, long>> perWorker;
  long tasks() const {
    long n = 0;
    for (auto [c, s] : perWorker) n += c;
    return n;
  }
  long sum() const {
    long n = 0;
    for (auto [c, s] : perWorker) n += s;
    return n;
  }
};

// Empty when the tally accounts for tasks 0 .. tasks-1 exactly once.
std::string accounted(const Tally& t, long tasks) {
  if (t.perWorker.size() > static_cast<std::size_t>(kWorkers))
    return std::to_string(t.perWorker.size()) + " workers reported, " + std::to_string(kWorkers) + " started";
  long want = tasks * (tasks - 1) / 2;
  if (t.tasks() != tasks || t.sum() != want)
    return std::to_string(t.tasks()) + " tasks summing to " + std::to_string(t.sum()) + " where " +
           std::to_string(tasks) + " summing to " + std::to_string(want) + " were given";
  return "";
}

// Per-worker counters in memory the forked workers share with this process:
// a worker takes a slot by its process id on its first task.
struct SharedTally {
  struct Slot {
    std::atomic<pid_t> pid;
    std::atomic<long> count, sum;
  };
  Slot* slots;
  SharedTally() {
    void* p = ::mmap(nullptr, sizeof(Slot) * kWorkers, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    slots = new (p) Slot[kWorkers]{};
  }
  ~SharedTally() { ::munmap(slots, sizeof(Slot) * kWorkers); }
  SharedTally(const SharedTally&) = delete;
  SharedTally& operator=(const SharedTally&) = delete;

  void count(long number) {
    static thread_local Slot* mine = nullptr;
    static thread_local pid_t owner = 0;
    pid_t self = ::getpid();
    if (owner != self) {
      mine = nullptr;
      for (int i = 0; i < kWorkers && !mine; ++i) {
        pid_t empty = 0;
        if (slots[i].pid.compare_exchange_strong(empty, self) || empty == self) mine = &slots[i];
      }
      owner = self;
    }
    if (!mine) return;  // more workers than slots: accounted() reports the missing tasks
    mine->count.fetch_add(1, std::memory_order_relaxed);
    mine->sum.fetch_add(number, std::memory_order_relaxed);
  }
  Tally tally() const {
    Tally t;
    for (int i = 0; i < kWorkers; ++i)
      if (slots[i].pid.load()) t.perWorker.emplace_back(slots[i].count.load(), slots[i].sum.load());
    std::sort(t.perWorker.begin(), t.perWorker.end());
    return t;
  }
};

Tally ourPool(int tasks, double work) {
  SharedTally shared;
  BackgroundProcessPool pool([work, &shared](const Value& args) {
    if (work > 0) spin(work);
    shared.count(args[0].get<long>());
  }, 1.0, kWorkers, "bench");
  pool.run([&](auto& submit) {
    for (int i = 0; i < tasks; ++i) submit(Value::array({i}));
  });
  return shared.tally();
}

void runPool(benchmark::State& state, int tasks, double work) {
  logger::setLevel(logger::Level::warning);
  for (auto _ : state) {
    Tally t = ourPool(tasks, work);
    if (auto d = accounted(t, tasks); !d.empty()) {
      state.SkipWithError(("our pool: " + d).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}

void BM_Pool_Trivial(benchmark::State& state) { runPool(state, kTrivial, 0); }
void BM_Pool_1ms(benchmark::State& state) { runPool(state, kBusy, 0.001); }

const char* kScript = R"(import os, sys, time
from multiprocessing import Pool, Process, SimpleQueue
def work(i, s=float(sys.argv[3])):
    if s > 0:
        end = time.perf_counter() + s
        while time.perf_counter() < end:
            pass
    return i
def worker(tasks, results, s):
    count = total = 0
    get = tasks.get
    while True:
        i = get()
        if i is None:
            break
        if s > 0:
            work(i)
        count += 1
        total += i
    results.put((count, total))
if __name__ == "__main__":
    mode, n, s, workers = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    t0 = time.perf_counter()
    if mode == "queue":
        tasks, results = SimpleQueue(), SimpleQueue()
        procs = [Process(target=worker, args=(tasks, results, s)) for _ in range(workers)]
        for p in procs:
            p.start()
        put = tasks.put
        for i in range(n):
            put(i)
        for _ in procs:
            put(None)
        counts = [results.get() for _ in procs]
        for p in procs:
            p.join()
    else:
        with Pool(workers) as pool:
            done = pool.map(work, range(n))
        counts = [(len(done), sum(done))]
    print(time.perf_counter() - t0, len(counts), " ".join(f"{c} {t}" for c, t in counts))
)";

// Seconds Python takes for `mode` (queue or map) to run all `tasks` and what
// its workers counted; throws when it cannot run.
std::pair<double, Tally> pythonRun(const char* mode, int tasks, double work) {
  char path[] = "/tmp/procpool-bench-XXXXXX.py";
  int fd = ::mkstemps(path, 3);
  if (fd < 0) throw std::runtime_error("cannot make the peer's script");
  ::close(fd);
  std::ofstream(path) << kScript;
  std::string cmd = "/usr/bin/python3 " + std::string(path) + " " + mode + " " + std::to_string(tasks) + " " +
                    std::to_string(work) + " " + std::to_string(kWorkers);
  double secs = -1;
  Tally t;
  bool read = false;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    int workers = 0;
    if (std::fscanf(p, "%lf %d", &secs, &workers) == 2 && workers > 0) {
      read = true;
      for (int i = 0; i < workers && read; ++i) {
        long c = 0, s = 0;
        read = std::fscanf(p, "%ld %ld", &c, &s) == 2;
        t.perWorker.emplace_back(c, s);
      }
    }
    read = ::pclose(p) == 0 && read;
  }
  std::remove(path);
  if (!read) throw std::runtime_error("python3 peer failed");
  std::sort(t.perWorker.begin(), t.perWorker.end());
  return {secs, t};
}

void runPython(benchmark::State& state, const char* mode, int tasks, double work) {
  for (auto _ : state) {
    try {
      auto [secs, tally] = pythonRun(mode, tasks, work);
      if (auto d = accounted(tally, tasks); !d.empty()) {
        state.SkipWithError(("python: " + d).c_str());
        return;
      }
      state.SetIterationTime(secs);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}

void BM_Python_Queue_Trivial(benchmark::State& state) { runPython(state, "queue", kTrivial, 0); }
void BM_Python_Map_Trivial(benchmark::State& state) { runPython(state, "map", kTrivial, 0); }
void BM_Python_Queue_1ms(benchmark::State& state) { runPython(state, "queue", kBusy, 0.001); }

// One small run of each side: both account for every task, with the same
// number of tasks and the same sum.
std::string comparePools(int tasks, double work) {
  logger::setLevel(logger::Level::warning);
  Tally ours = ourPool(tasks, work);
  if (auto d = accounted(ours, tasks); !d.empty()) return "ours: " + d;
  Tally theirs = pythonRun("queue", tasks, work).second;
  if (auto d = accounted(theirs, tasks); !d.empty()) return "python: " + d;
  if (ours.tasks() != theirs.tasks() || ours.sum() != theirs.sum()) return "totals differ";
  return "";
}

void runGuard(benchmark::State& state, std::int64_t rate, std::int64_t bucket) {
  asio::io_context io;
  jobs::Throttle throttle(rate, bucket);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await throttle.guard());
  }, asio::detached);
  io.run();
}

// Every entry expires at once: each call drops one and admits one.
void BM_Throttle_Guard_Admitting(benchmark::State& state) { runGuard(state, 120, 0); }
// A window that only fills: each call appends.
void BM_Throttle_Guard_FillingWindow(benchmark::State& state) { runGuard(state, 1 << 30, 3600); }

}  // namespace

BENCHMARK(BM_Pool_Trivial)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Python_Queue_Trivial)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Python_Map_Trivial)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Pool_1ms)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Python_Queue_1ms)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Throttle_Guard_Admitting);
BENCHMARK(BM_Throttle_Guard_FillingWindow)->Iterations(2000000);

int main(int argc, char** argv) {
  bench_check::usageOnHelp(argc, argv);
  if (bench_check::requested(argc, argv)) {
    bench_check::Checks checks;
    checks.run("pool_trivial", [] { return comparePools(2000, 0); });
    checks.run("pool_1ms", [] { return comparePools(40, 0.001); });
    return checks.status();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
