// The pipe channel and the pipeline against blocking pipe loops, in one run.
//
// Two processes: 64-byte JSON frames (messages/s) and 8 MiB raw frames (MB/s)
// through AsyncPIPE (awaited writePickle / readPickle, writeWithHeader /
// readActual) against the same frames written with blocking write(2) and read
// with blocking read(2) into a buffer. Both sides encode and decode the same
// JSON for the small frames; the reader checks count and checksum.
//
// Pipeline: producer -> N processors (20 us of work each) -> forwarder, N = 1
// to 8, as a Stagenet against the same mesh wired by hand with blocking pipes
// (the forwarder polls its N pipes). Both count every message at the end.
#include "corvane/core/fdio.h"
#include "corvane/core/log.h"
#include "corvane/core/value.h"
#include "corvane/flow/ductline.h"
#include "corvane/flow/stagenet.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using corvane::Value;
using namespace corvane::flow;

namespace {

// Times the same traffic over two transports, with fork giving each run its own reader or worker
// processes. Each run function creates its pipes before it forks, moves a fixed number of numbered
// or fixed-size frames, and gets a Seen total back over a separate result pipe. That total is
// compared with a closed-form sum, and a mismatch throws, so a run that loses work yields no
// timing. The benchmark wrappers repeat these run functions in full, so process start and teardown
// are part of the measured time. With --check the same functions run at small sizes and the two
// sides' totals are compared.
constexpr int kSmallFrames = 200000;
constexpr int kBigFrames = 64;
constexpr std::size_t kBigBytes = 8u << 20;
int gMeshMessages = 20000;  // smaller in --check
// Sets a floor on mesh time: 20000 messages at 20 us are 0.4 s for one processor and 0.05 s when
// spread over eight.
constexpr double kWorkSeconds = 20e-6;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Busy-waits instead of sleeping, so the work occupies a core and is not stretched by timer and
// wake-up delays, which can exceed 20 us.
void spin(double seconds) {
  double until = now() + seconds;
  while (now() < until) {
  }
}

// The digits of i and the padding always add up to 26 characters, so the text length does not vary
// with i: 7 gets 25 x's and 199999 gets 20.
Value smallValue(int i) {
  // 64 bytes of JSON text.
  Value v{{"sym", "AAPL"}, {"i", i}, {"px", 187.25}, {"pad", std::string(26 - std::to_string(i).size(), 'x')}};
  return v;
}

// ---- blocking helpers of the peer ----

bool readFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A frame is a 4-byte length in host byte order followed by the payload, so the payload size must
// fit in 32 bits. Both parts go out in one writev to save a system call per frame.
void writeFrameBlocking(int fd, const std::string& payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  struct iovec iov[2] = {{&n, 4}, {const_cast<char*>(payload.data()), payload.size()}};
  std::size_t total = 4 + payload.size(), done = 0;
  while (done < total) {
    ssize_t w = ::writev(fd, iov, 2);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("writev");
    }
    done += static_cast<std::size_t>(w);
    std::size_t left = static_cast<std::size_t>(w);
    // Moves both entries past what was written. With a 10-byte payload and a first write of 6, the
    // header gives up 4 and the payload 2; the next writev then sees an empty header entry and the
    // 8 bytes left.
    for (auto& v : iov) {
      std::size_t take = std::min(left, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + take;
      v.iov_len -= take;
      left -= take;
    }
  }
}

// Reads frames from a blocking descriptor through a 1 MiB buffer.
class BlockingFrameReader {
 public:
  explicit BlockingFrameReader(int fd) : fd_(fd), buf_(1 << 20) {}
  // Returns false at end of file or on an error, also in the middle of a frame, so out is only
  // meaningful after true.
  bool next(std::string& out) {
    char head[4];
    if (!take(head, 4)) return false;
    std::uint32_t n;
    std::memcpy(&n, head, 4);
    out.resize(n);
    return take(out.data(), n);
  }

 private:
  bool take(char* p, std::size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        // Reached only with an empty buffer, so byte order is kept. If the header's read brought
        // 65536 bytes, 65532 of an 8 MiB payload are copied from the buffer and the other 8323076
        // are read straight into the destination.
        if (n >= buf_.size()) return readFull(fd_, p, n);  // large payloads go straight in
        ssize_t r;
        do r = ::read(fd_, buf_.data(), buf_.size());
        while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        pos_ = 0;
        end_ = static_cast<std::size_t>(r);
      }
      std::size_t k = std::min(n, end_ - pos_);
      std::memcpy(p, buf_.data() + pos_, k);
      pos_ += k;
      p += k;
      n -= k;
    }
    return true;
  }
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// Retries when a signal interrupts the wait. A normal exit gives its own status, a death by signal
// 128 plus its number, so SIGTERM (15) gives 143.
int waitChild(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void raisePipeSize(int fd) {
  // Same buffer for both sides: the largest the system grants.
  for (int size = 1 << 20; size > 65536; size /= 2) {
    if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
}

// ---- two processes: channel ----

corvane::awaitable<void> channelWriter(AsyncPIPE& p, bool big, int frames) {
  std::string bigPayload(kBigBytes, 'b');
  for (int i = 0; i < frames; ++i) {
    if (big) {
      co_await p.writeWithHeader(bigPayload);
    } else {
      co_await p.writePickle(smallValue(i));
    }
  }
}

corvane::awaitable<void> channelReader(AsyncPIPE& p, bool big, int frames, long long& sum) {
  for (int i = 0; i < frames; ++i) {
    if (big) {
      sum += static_cast<long long>((co_await p.readActual()).size());
    } else {
      sum += (co_await p.readPickle())["i"].get<long long>();
    }
  }
}

// The small frames carry 0 to frames - 1, so 2000 of them sum to 1999000. The cast comes before
// the multiplication because 200000 * 199999 does not fit in a 32-bit int.
long long expectedSum(bool big, int frames) {
  return big ? static_cast<long long>(frames) * static_cast<long long>(kBigBytes)
             : static_cast<long long>(frames) * (frames - 1) / 2;
}

// What a reading side saw: frames and the sum of their numbers (small
// frames) or sizes (large ones). It travels back over a result pipe.
struct Seen {
  long long count = 0;
  long long sum = 0;
  bool operator==(const Seen&) const = default;
};

// Sends the raw bytes of the struct, which works because both ends are forks of one program and
// share its layout.
void sendSeen(int fd, Seen s) { corvane::writeAll(fd, std::string(reinterpret_cast<const char*>(&s), sizeof s)); }

// Takes over fd and closes it. A short read may leave s half filled, so it is reset to -1, which
// no real run can produce. The caller must have closed its own write end first, or a child that
// dies silently would leave this read blocked.
Seen takeSeen(int fd) {
  Seen s{-1, -1};
  if (!readFull(fd, reinterpret_cast<char*>(&s), sizeof s)) s = Seen{-1, -1};
  ::close(fd);
  return s;
}

// One transfer through AsyncPIPE; the child reads and reports what it saw.
Seen runChannel(bool big, int frames) {
  int result[2];
  if (::pipe(result) != 0) throw std::runtime_error("pipe");
  // Created before the fork so that both processes hold its descriptors. Each then builds its own
  // io_context, since an event loop's kernel state should not be shared across a fork.
  AsyncPIPE p;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    ::close(*p.write_fd);
    // The descriptor was just closed by number; the reset keeps p from referring to that number
    // once it is reused.
    p.write_fd.reset();
    asio::io_context io;
    p.setup(io.get_executor(), false);
    long long sum = 0;
    asio::co_spawn(io, channelReader(p, big, frames, sum), asio::detached);
    // Returns when the reader coroutine has finished, so sum is final before it is sent. The _exit
    // that follows skips exit handlers and stdio buffers inherited from the parent.
    io.run();
    sendSeen(result[1], {frames, sum});
    ::_exit(0);
  }
  ::close(result[1]);
  ::close(*p.read_fd);
  // The writer has no use for the real read end, but p still gets an open descriptor in its place.
  p.read_fd = ::open("/dev/null", O_RDONLY);
  asio::io_context io;
  p.setup(io.get_executor(), false);
  asio::co_spawn(io, channelWriter(p, big, frames), asio::detached);
  io.run();
  p.close();  // before its loop goes
  Seen seen = takeSeen(result[0]);
  waitChild(pid);
  if (seen != Seen{frames, expectedSum(big, frames)}) throw std::runtime_error("the channel reader saw different work");
  return seen;
}

// The same transfer as runChannel with plain system calls: the child counts and sums, the parent
// writes.
Seen runBlocking(bool big, int frames) {
  int fds[2], result[2];
  if (::pipe(fds) != 0 || ::pipe(result) != 0) throw std::runtime_error("pipe");
  raisePipeSize(fds[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    ::close(result[0]);
    BlockingFrameReader r(fds[0]);
    Seen seen;
    std::string payload;
    // Also stops at end of file, so a truncated stream produces a low count instead of a hang.
    for (int i = 0; i < frames && r.next(payload); ++i) {
      seen.sum += big ? static_cast<long long>(payload.size()) : Value::parse(payload)["i"].get<long long>();
      ++seen.count;
    }
    sendSeen(result[1], seen);
    ::_exit(0);
  }
  ::close(fds[0]);
  ::close(result[1]);
  std::string bigPayload(kBigBytes, 'b');
  for (int i = 0; i < frames; ++i) writeFrameBlocking(fds[1], big ? bigPayload : smallValue(i).dump());
  ::close(fds[1]);
  Seen seen = takeSeen(result[0]);
  waitChild(pid);
  if (seen != Seen{frames, expectedSum(big, frames)}) throw std::runtime_error("the blocking reader saw different work");
  return seen;
}

void BM_Json64_Channel(benchmark::State& state) {
  for (auto _ : state) runChannel(false, kSmallFrames);
  state.SetItemsProcessed(state.iterations() * kSmallFrames);
}
void BM_Json64_BlockingPipe(benchmark::State& state) {
  for (auto _ : state) runBlocking(false, kSmallFrames);
  state.SetItemsProcessed(state.iterations() * kSmallFrames);
}
void BM_Raw8MiB_Channel(benchmark::State& state) {
  for (auto _ : state) runChannel(true, kBigFrames);
  state.SetBytesProcessed(state.iterations() * kBigFrames * static_cast<long long>(kBigBytes));
}
void BM_Raw8MiB_BlockingPipe(benchmark::State& state) {
  for (auto _ : state) runBlocking(true, kBigFrames);
  state.SetBytesProcessed(state.iterations() * kBigFrames * static_cast<long long>(kBigBytes));
}

// ---- the mesh ----

// Result pipe: the forwarder writes one byte when every message has arrived.
int gDoneFd = -1;

// Deals messages round robin: with three outbound ducts, 0, 3 and 6 go to the first. The modulo
// needs at least one outbound duct.
corvane::awaitable<void> produce(Process& p) {
  for (int i = 0; i < gMeshMessages; ++i) {
    Value v{{"i", i}};
    co_await p.outbound[static_cast<std::size_t>(i) % p.outbound.size()]->asyncSendAlways(std::move(v));
  }
}

corvane::awaitable<void> work(Process& p, Value v) {
  spin(kWorkSeconds);
  co_await p.outbound[0]->asyncSendAlways(std::move(v));
}

// Keeps [count, sum] in the process's state between calls. The entry is empty on the first message
// and is then set to zeros.
void forward(Process& p, const Value& v) {
  auto& seen = p.state["seen"];
  if (seen.empty()) seen = Value::array({0, 0});
  seen[0] = seen[0].get<long long>() + 1;
  seen[1] = seen[1].get<long long>() + v["i"].get<long long>();
  // The count rises by one per call, so equality holds once and the result is sent a single time,
  // as a whole Seen.
  if (seen[0] == gMeshMessages) sendSeen(gDoneFd, {seen[0].get<long long>(), seen[1].get<long long>()});
}

Seen meshExpected() { return {gMeshMessages, static_cast<long long>(gMeshMessages) * (gMeshMessages - 1) / 2}; }

Seen runStagenet(int n) {
  int done[2];
  if (::pipe(done) != 0) throw std::runtime_error("pipe");
  // Must be set before the fork, because the forwarder finds the descriptor through its inherited
  // copy of this global.
  gDoneFd = done[1];
  pid_t launcher = ::fork();
  if (launcher == 0) {
    ::close(done[0]);
    corvane::logger::setLevel(corvane::logger::Level::warning);
    std::vector<std::shared_ptr<Layer>> topology{
        std::make_shared<Runner>(Runner::Fields{.target = work, .howMany = 1, .startup = produce}),
        std::make_shared<Runner>(Runner::Fields{.target = work, .howMany = n}),
        std::make_shared<Runner>(Runner::Fields{.target = forward}),
    };
    Stagenet net("bench", std::move(topology));
    ::_exit(net.start());
  }
  ::close(done[1]);
  // Blocks until the forwarder reports. Only then is the launcher told to stop, so the shutdown
  // cannot cut off messages under way.
  Seen seen = takeSeen(done[0]);
  ::kill(launcher, SIGTERM);
  waitChild(launcher);
  if (seen != meshExpected()) throw std::runtime_error("the forwarder saw different work");
  return seen;
}

// The parent acts as producer, with n + 1 children: the processors and one forwarder. All mesh
// pipes exist before the first fork, so every process starts with every end open.
Seen runHandWired(int n) {
  // producer -> n pipes -> n processors -> n pipes -> forwarder
  std::vector<std::array<int, 2>> toProc(n), toFwd(n);
  for (int i = 0; i < n; ++i) {
    ::pipe(toProc[i].data());
    ::pipe(toFwd[i].data());
    raisePipeSize(toProc[i][1]);
    raisePipeSize(toFwd[i][1]);
  }
  // A reader sees end of file only when every copy of the write end is closed, so one left open in
  // a sibling would keep a processor waiting forever. With n = 2, processor 0 keeps two of the
  // eight descriptors and closes six.
  auto closeAllBut = [&](std::vector<int> keep) {
    for (int i = 0; i < n; ++i) {
      for (int fd : {toProc[i][0], toProc[i][1], toFwd[i][0], toFwd[i][1]}) {
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
      }
    }
  };
  std::vector<pid_t> kids;
  for (int w = 0; w < n; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      closeAllBut({toProc[w][0], toFwd[w][1]});
      BlockingFrameReader r(toProc[w][0]);
      std::string payload;
      // Ends when the producer closes its write end and the pipe has been drained.
      while (r.next(payload)) {
        Value v = Value::parse(payload);
        spin(kWorkSeconds);
        writeFrameBlocking(toFwd[w][1], v.dump());
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Created after the processors are forked, so they hold no copy of it.
  int done[2];
  ::pipe(done);
  pid_t fwd = ::fork();
  if (fwd == 0) {
    std::vector<int> keep{done[1]};
    for (int i = 0; i < n; ++i) keep.push_back(toFwd[i][0]);
    closeAllBut(keep);
    ::close(done[0]);
    std::vector<pollfd> pfds;
    std::vector<BlockingFrameReader> readers;
    for (int i = 0; i < n; ++i) {
      pfds.push_back({toFwd[i][0], POLLIN, 0});
      readers.emplace_back(toFwd[i][0]);
    }
    long long count = 0, sum = 0;
    std::string payload;
    // Ends on the message count, not on end of file.
    while (count < gMeshMessages) {
      ::poll(pfds.data(), pfds.size(), -1);
      for (int i = 0; i < n; ++i) {
        // poll sees only the pipe, while a reader may hold frames it has already buffered. Once a
        // processor has exited, POLLHUP keeps its entry ready, so those frames are still taken,
        // one per pass.
        if (!(pfds[i].revents & (POLLIN | POLLHUP))) continue;
        if (!readers[i].next(payload)) continue;
        sum += Value::parse(payload)["i"].get<long long>();
        ++count;
      }
    }
    sendSeen(done[1], {count, sum});
    ::_exit(0);
  }
  ::close(done[1]);
  std::vector<int> keepProducer;
  for (int i = 0; i < n; ++i) keepProducer.push_back(toProc[i][1]);
  closeAllBut(keepProducer);
  for (int i = 0; i < gMeshMessages; ++i) {
    // The producer does the same work as the pipeline's first worker.
    writeFrameBlocking(toProc[i % n][1], Value{{"i", i}}.dump());
  }
  // Must come before the waits below: closing these ends is what lets the processors finish, and
  // their exit in turn raises the hangup the forwarder relies on.
  for (int i = 0; i < n; ++i) ::close(toProc[i][1]);
  Seen seen = takeSeen(done[0]);
  for (auto pid : kids) waitChild(pid);
  waitChild(fwd);
  if (seen != meshExpected()) throw std::runtime_error("the hand-wired forwarder saw different work");
  return seen;
}

void BM_Mesh_Stagenet(benchmark::State& state) {
  for (auto _ : state) runStagenet(static_cast<int>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * gMeshMessages);
}
void BM_Mesh_HandWired(benchmark::State& state) {
  for (auto _ : state) runHandWired(static_cast<int>(state.range(0)));
  state.SetItemsProcessed(state.iterations() * gMeshMessages);
}

// Built before main. With SIGPIPE ignored, writing to a pipe whose reader has died fails with
// EPIPE, which writeFrameBlocking turns into an exception, instead of killing the process. Forked
// children inherit the setting.
struct Quiet {
  Quiet() {
    ::signal(SIGPIPE, SIG_IGN);
    corvane::logger::setLevel(corvane::logger::Level::warning);
  }
} quiet;

}  // namespace

namespace {

// One small run of each comparison; ours against the peer, line by line.
int runChecks() {
  int failed = 0;
  // Catches exceptions from each side separately, so one failure neither hides the other side's
  // result nor stops the later checks.
  auto report = [&](const std::string& name, const std::function<Seen()>& ours, const std::function<Seen()>& peer) {
    Seen a{-1, -1}, b{-1, -1};
    std::string why;
    try {
      a = ours();
    } catch (const std::exception& e) {
      why = std::string("ours failed: ") + e.what();
    }
    try {
      b = peer();
    } catch (const std::exception& e) {
      why += (why.empty() ? "" : "; ") + std::string("the peer failed: ") + e.what();
    }
    if (why.empty() && !(a == b)) {
      why = "ours saw " + std::to_string(a.count) + " frames summing to " + std::to_string(a.sum) + ", the peer " +
            std::to_string(b.count) + " summing to " + std::to_string(b.sum);
    }
    if (why.empty()) {
      std::printf("check %s: ok\n", name.c_str());
    } else {
      ++failed;
      std::printf("check %s: MISMATCH %s\n", name.c_str(), why.c_str());
    }
  };
  report("json64", [] { return runChannel(false, 2000); }, [] { return runBlocking(false, 2000); });
  report("raw8mib", [] { return runChannel(true, 2); }, [] { return runBlocking(true, 2); });
  // Changed before any mesh run forks, so every child inherits the smaller count and
  // meshExpected() follows it.
  gMeshMessages = 2000;
  for (int n : {1, 4, 8}) {
    report("mesh_n" + std::to_string(n), [n] { return runStagenet(n); }, [n] { return runHandWired(n); });
  }
  return failed ? 1 : 0;
}

}  // namespace

// Wall time is used because much of the work happens in child processes, whose CPU time the
// parent's own clock would miss.
BENCHMARK(BM_Json64_Channel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Json64_BlockingPipe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raw8MiB_Channel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raw8MiB_BlockingPipe)->Unit(benchmark::kMillisecond)->UseRealTime();
// The range argument is the number of processors, 1 to 8, and each value runs exactly three
// iterations.
BENCHMARK(BM_Mesh_Stagenet)->DenseRange(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Mesh_HandWired)->DenseRange(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  // Recognised only as the first argument; elsewhere it reaches the benchmark library and is
  // rejected as unknown.
  if (argc > 1 && std::string(argv[1]) == "--check") return runChecks();
  // Printed before Initialize, which prints the library's own help and exits.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf("--check: run each comparison once at a small size and compare both sides' results\n");
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
