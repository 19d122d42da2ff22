// Framed links against their peers, over 127.0.0.1, one run side by side:
//   64 KiB frames one way            vs a raw socket write/read loop of the same bytes
//   100-byte JSON request/response   vs ZeroMQ REQ/REP (when built with it)
//   a 1 GiB file as one frame        vs plain sendfile + splice, same file handling
#include "corvane/core/log.h"
#include "corvane/link/pickle_cxn.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef STRAVIK_HAVE_ZMQ
#include <zmq.hpp>
#endif

namespace cl = corvane::link;
using corvane::awaitable;
using corvane::use_awaitable;

namespace {

struct TcpPair {
  asio::ip::tcp::socket a, b;
};

TcpPair tcpPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

template <class T>
T run(asio::io_context& io, awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

constexpr std::size_t kFrame = 64 * 1024;
constexpr int kFramesPerIter = 256;

void BM_Frames64KiB_PickleCxn(benchmark::State& state) {
  asio::io_context io;
  auto p = tcpPair(io);
  auto w = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.a)), "k");
  auto r = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.b)), "k");
  // Like the peer, the sender keeps one payload, made before the clock runs,
  // and writeBytesView borrows it until each frame is in the kernel; the
  // reader keeps one string for all frames, as the peer keeps one buffer.
  const cl::Bytes payload(kFrame, 'x');
  cl::Bytes in;
  for (auto _ : state) {
    asio::co_spawn(io, [](auto w, const cl::Bytes& payload) -> awaitable<void> {
      for (int i = 0; i < kFramesPerIter; ++i) co_await w->writeBytesView(payload);
    }(w, payload), asio::detached);
    run(io, [](auto r, cl::Bytes& in) -> awaitable<void> {
      for (int i = 0; i < kFramesPerIter; ++i) {
        if (!co_await r->readBytesInto(in) || in.size() != kFrame) throw std::runtime_error("short frame");
        benchmark::DoNotOptimize(in.data());
      }
    }(r, in));
  }
  if (in != payload) state.SkipWithError("payload changed on the way");
  state.SetBytesProcessed(state.iterations() * kFramesPerIter * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_Frames64KiB_PickleCxn)->UseRealTime();

// Reference only: the same frames handed over to writeBytes and read by
// readBytes, a string of their own each: the payloads are made before the
// clock runs and moved in.
void BM_Frames64KiB_PickleCxnNewStrings(benchmark::State& state) {
  asio::io_context io;
  auto p = tcpPair(io);
  auto w = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.a)), "k");
  auto r = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.b)), "k");
  std::vector<cl::Bytes> payloads;
  for (auto _ : state) {
    state.PauseTiming();
    payloads.assign(kFramesPerIter, cl::Bytes(kFrame, 'x'));
    state.ResumeTiming();
    asio::co_spawn(io, [](auto w, std::vector<cl::Bytes>& payloads) -> awaitable<void> {
      for (auto& p : payloads) co_await w->writeBytes(std::move(p));
    }(w, payloads), asio::detached);
    run(io, [](auto r) -> awaitable<void> {
      for (int i = 0; i < kFramesPerIter; ++i) {
        auto b = co_await r->readBytes();
        if (!b || b->size() != kFrame) throw std::runtime_error("short frame");
        benchmark::DoNotOptimize(b);
      }
    }(r));
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerIter * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_Frames64KiB_PickleCxnNewStrings)->UseRealTime();

// Reference only: messages of exactly 64 KiB, 4 bytes fewer than a frame.
// On loopback a send of exactly the window's 64 KiB pairs with one read per
// round, which 4 more bytes per message (the header) break; this loop then
// measures that coincidence rather than what carrying the frames' bytes costs.
void BM_Frames64KiB_RawSocketPayloadOnly(benchmark::State& state) {
  asio::io_context io;
  auto p = tcpPair(io);
  std::vector<char> payload(kFrame, 'x'), in(kFrame);
  for (auto _ : state) {
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (int i = 0; i < kFramesPerIter; ++i) co_await asio::async_write(p.a, asio::buffer(payload), use_awaitable);
    }, asio::detached);
    run(io, [&]() -> awaitable<void> {
      for (int i = 0; i < kFramesPerIter; ++i) co_await asio::async_read(p.b, asio::buffer(in), use_awaitable);
    }());
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerIter * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_Frames64KiB_RawSocketPayloadOnly)->UseRealTime();

// The peer: the same bytes as the framed stream (a 4-byte header and 64 KiB
// per message), one write and one read per message; counted, like the framed
// run, by payload bytes.
void BM_Frames64KiB_RawSocket(benchmark::State& state) {
  asio::io_context io;
  auto p = tcpPair(io);
  std::vector<char> payload(kFrame + 4, 'x'), in(kFrame + 4);
  for (auto _ : state) {
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (int i = 0; i < kFramesPerIter; ++i) co_await asio::async_write(p.a, asio::buffer(payload), use_awaitable);
    }, asio::detached);
    run(io, [&]() -> awaitable<void> {
      for (int i = 0; i < kFramesPerIter; ++i) co_await asio::async_read(p.b, asio::buffer(in), use_awaitable);
    }());
  }
  state.SetBytesProcessed(state.iterations() * kFramesPerIter * static_cast<std::int64_t>(kFrame));
}
BENCHMARK(BM_Frames64KiB_RawSocket)->UseRealTime();

// 100 bytes of JSON text.
corvane::Value request() {
  corvane::Value v = {{"cmd", "quote"}, {"sym", "AAPL"}, {"px", 187.25}, {"qty", 100}, {"pad", ""}};
  v["pad"] = std::string(100 - v.dump().size(), 'p');
  return v;
}

void BM_JsonRoundTrip_PickleCxn(benchmark::State& state) {
  // The responder on a thread and loop of its own, like a REP peer.
  asio::io_context serverIo, clientIo;
  asio::ip::tcp::acceptor acc(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket cs(clientIo), ss(serverIo);
  cs.connect(acc.local_endpoint());
  acc.accept(ss);
  auto server = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(ss)), "k");
  auto client = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(cs)), "k");
  asio::co_spawn(serverIo, [](auto s) -> awaitable<void> {
    for (;;) {
      auto v = co_await s->readObj();
      co_await s->writeObj(std::move(v));
    }
  }(server), asio::detached);
  std::thread t([&] { serverIo.run(); });
  auto req = request();
  for (auto _ : state) {
    run(clientIo, [](auto c, corvane::Value req) -> awaitable<void> {
      for (int i = 0; i < 1000; ++i) {
        co_await c->writeObj(req);
        benchmark::DoNotOptimize(co_await c->readObj());
      }
    }(client, req));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  client->stream().close();
  t.join();
}
BENCHMARK(BM_JsonRoundTrip_PickleCxn)->UseRealTime();

#ifdef STRAVIK_HAVE_ZMQ
void BM_JsonRoundTrip_ZmqReqRep(benchmark::State& state) {
  // One context per end, as two peers in separate programs would have.
  zmq::context_t repCtx, reqCtx;
  zmq::socket_t rep(repCtx, zmq::socket_type::rep);
  rep.bind("tcp://127.0.0.1:*");
  std::string ep = rep.get(zmq::sockopt::last_endpoint);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    rep.set(zmq::sockopt::rcvtimeo, 100);
    while (!stop) {
      zmq::message_t m;
      if (!rep.recv(m)) continue;
      auto v = corvane::Value::parse(m.to_string_view());  // same work as the framed responder
      auto out = v.dump();
      rep.send(zmq::buffer(out), zmq::send_flags::none);
    }
  });
  zmq::socket_t req(reqCtx, zmq::socket_type::req);
  req.connect(ep);
  auto r = request();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto out = r.dump();
      req.send(zmq::buffer(out), zmq::send_flags::none);
      zmq::message_t m;
      (void)req.recv(m);
      benchmark::DoNotOptimize(corvane::Value::parse(m.to_string_view()));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  stop = true;
  t.join();
}
BENCHMARK(BM_JsonRoundTrip_ZmqReqRep)->UseRealTime();
#endif

constexpr std::uint64_t kFileSize = 1ull << 30;

std::filesystem::path bigFilePath() {
  return std::filesystem::temp_directory_path() / "link_bench_1gib.bin";
}

const std::filesystem::path& bigFile() {
  static std::filesystem::path p = [] {
    auto path = bigFilePath();
    if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != kFileSize) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
      for (std::uint64_t i = 0; i < kFileSize / block.size(); ++i) out.write(block.data(), block.size());
    }
    return path;
  }();
  return p;
}

// Both file benchmarks start every round from the same state, with the clock
// stopped: the source in the page cache and clean; no dirty pages left by the
// round before (their writeback would otherwise land on whichever round runs
// next); no target (replacing a 1 GiB file costs its removal, and keeping the
// old one in the page cache beside the new one costs memory, differently for
// a rename over it and a truncation of it).
void settleFiles(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::remove(target, ec);
  int fd = ::open(bigFile().c_str(), O_RDONLY);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
  }
  ::sync();
}

void BM_File1GiB_WriteFromFileReadIntoFileSendfile(benchmark::State& state) {
  asio::io_context io;
  auto p = tcpPair(io);
  auto w = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.a)), "k");
  auto r = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.b)), "k");
  auto target = std::filesystem::temp_directory_path() / "link_bench_out.bin";
  bigFile();  // made before the clock runs
  auto round = [&] {
    asio::co_spawn(io, w->writeFromFile(bigFile().string()), asio::detached);
    benchmark::DoNotOptimize(run(io, r->readIntoFileSendfile(target)));
  };
  settleFiles(target);
  round();  // untimed: whichever benchmark runs first would pay for warming up
  for (auto _ : state) {
    state.PauseTiming();
    settleFiles(target);
    state.ResumeTiming();
    round();
  }
  std::filesystem::remove(target);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_File1GiB_WriteFromFileReadIntoFileSendfile)->UseRealTime()->Iterations(3);

void BM_File1GiB_PlainSendfileSplice(benchmark::State& state) {
  asio::io_context io;
  auto p = tcpPair(io);
  p.a.native_non_blocking(true);
  p.b.native_non_blocking(true);
  auto target = std::filesystem::temp_directory_path() / "link_bench_out_plain.bin";
  bigFile();
  auto round = [&] {
    int in = ::open(bigFile().c_str(), O_RDONLY);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::abort();
    ::fcntl(pipefd[1], F_SETPIPE_SZ, 1 << 20);
    asio::co_spawn(io, [&]() -> awaitable<void> {
      off_t off = 0;
      while (static_cast<std::uint64_t>(off) < kFileSize) {
        ssize_t n = ::sendfile(p.a.native_handle(), in, &off, kFileSize - static_cast<std::uint64_t>(off));
        if (n < 0) co_await p.a.async_wait(asio::socket_base::wait_write, use_awaitable);
      }
    }, asio::detached);
    run(io, [&]() -> awaitable<void> {
      std::uint64_t left = kFileSize;
      while (left > 0) {
        ssize_t n = ::splice(p.b.native_handle(), nullptr, pipefd[1], nullptr, 1 << 20,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0) {
          co_await p.b.async_wait(asio::socket_base::wait_read, use_awaitable);
          continue;
        }
        ssize_t k = n;
        while (k > 0) k -= ::splice(pipefd[0], nullptr, out, nullptr, static_cast<std::size_t>(k), SPLICE_F_MOVE);
        left -= static_cast<std::uint64_t>(n);
      }
    }());
    ::close(in);
    ::close(out);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
  };
  settleFiles(target);
  round();  // untimed warm-up, as for the framed copy
  for (auto _ : state) {
    state.PauseTiming();
    settleFiles(target);
    state.ResumeTiming();
    round();
  }
  std::filesystem::remove(target);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_File1GiB_PlainSendfileSplice)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  corvane::logger::setSinks({});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // By path: a run that filtered the file benchmarks out must not make the
  // file just to remove it.
  std::error_code ec;
  std::filesystem::remove(bigFilePath(), ec);
  return 0;
}
