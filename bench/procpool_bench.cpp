// The worker pool against Python's multiprocessing.Pool, same worker count,
// in one run: 100,000 trivial tasks and 1,000 tasks of 1 ms of work. Python
// is timed by a script this program writes to a temporary file, from before
// its workers start, like ours (worker processes on one JoinableQueue, the
// peer of submit; map with its default chunks is shown too).
// Also the cost of an admitting Throttle::guard() call.
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/jobs/procpool.h"
#include "corvane/jobs/throttle.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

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

void runPool(benchmark::State& state, int tasks, double work) {
  logger::setLevel(logger::Level::warning);
  for (auto _ : state) {
    BackgroundProcessPool pool([work](const Value&) {
      if (work > 0) spin(work);
    }, 1.0, kWorkers, "bench");
    pool.run([&](auto& submit) {
      for (int i = 0; i < tasks; ++i) submit(Value::array({i}));
    });
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}

void BM_Pool_Trivial(benchmark::State& state) { runPool(state, kTrivial, 0); }
void BM_Pool_1ms(benchmark::State& state) { runPool(state, kBusy, 0.001); }

// Seconds Python takes for `mode` (queue or map) to run all `tasks`, or -1.
double pythonSeconds(const char* mode, int tasks, double work) {
  char path[] = "/tmp/procpool-bench-XXXXXX.py";
  int fd = ::mkstemps(path, 3);
  if (fd < 0) return -1;
  ::close(fd);
  // mode "queue": the peer of our pool, which ships no result back: four
  // worker processes on one JoinableQueue, timed from before the forks.
  // mode "map": Pool.map with its default chunks, shown for reference.
  std::ofstream(path) << R"(import sys, time
from multiprocessing import JoinableQueue, Pool, Process
def work(i, s=float(sys.argv[3])):
    if s > 0:
        end = time.perf_counter() + s
        while time.perf_counter() < end:
            pass
def worker(q):
    while True:
        i = q.get()
        if i is None:
            q.task_done()
            return
        work(i)
        q.task_done()
if __name__ == "__main__":
    mode, n, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[4])
    t0 = time.perf_counter()
    if mode == "queue":
        q = JoinableQueue()
        procs = [Process(target=worker, args=(q,)) for _ in range(workers)]
        for p in procs:
            p.start()
        for i in range(n):
            q.put(i)
        for _ in procs:
            q.put(None)
        q.join()
        for p in procs:
            p.join()
        done = n
    else:
        with Pool(workers) as pool:
            done = len(pool.map(work, range(n)))
    print(time.perf_counter() - t0, done)
)";
  std::string cmd = "/usr/bin/python3 " + std::string(path) + " " + mode + " " + std::to_string(tasks) + " " +
                    std::to_string(work) + " " + std::to_string(kWorkers);
  double secs = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    long done = 0;
    if (std::fscanf(p, "%lf %ld", &secs, &done) != 2 || done != tasks) secs = -1;
    ::pclose(p);
  }
  std::remove(path);
  return secs;
}

void runPython(benchmark::State& state, const char* mode, int tasks, double work) {
  for (auto _ : state) {
    double s = pythonSeconds(mode, tasks, work);
    if (s < 0) {
      state.SkipWithError("python3 failed");
      return;
    }
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}

void BM_Python_Queue_Trivial(benchmark::State& state) { runPython(state, "queue", kTrivial, 0); }
void BM_Python_Map_Trivial(benchmark::State& state) { runPython(state, "map", kTrivial, 0); }
void BM_Python_Queue_1ms(benchmark::State& state) { runPython(state, "queue", kBusy, 0.001); }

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

BENCHMARK_MAIN();
