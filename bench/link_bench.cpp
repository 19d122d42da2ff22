// Framed links against their peers, over 127.0.0.1, one run side by side:
//   64 KiB frames one way            vs a raw socket write/read loop of the same bytes
//   100-byte JSON request/response   vs ZeroMQ REQ/REP (when built with it)
//   a 1 GiB file as one frame        vs plain sendfile + splice, same file handling
#include "bench/check_mode.h"
#include "corvane/core/log.h"
#include "corvane/link/pickle_cxn.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The check mode: each pair once with payloads that differ frame by frame;
// both sides must deliver exactly what was sent.
cl::Bytes patterned(std::size_t n, int seed) {
  cl::Bytes b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed) * 7) >> 3);
  return b;
}

std::string checkFrames() {
  constexpr int kCount = 16;
  std::string got[2];
  std::string sent;
  for (int i = 0; i < kCount; ++i) sent += patterned(kFrame, i);
  {
    asio::io_context io;
    auto p = tcpPair(io);
    auto w = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.a)), "k");
    auto r = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.b)), "k");
    asio::co_spawn(io, [](auto w) -> awaitable<void> {
      for (int i = 0; i < kCount; ++i) co_await w->writeBytesView(patterned(kFrame, i));
    }(w), asio::detached);
    got[0] = run(io, [](auto r) -> awaitable<std::string> {
      std::string all;
      cl::Bytes in;
      for (int i = 0; i < kCount; ++i) {
        if (!co_await r->readBytesInto(in)) break;
        all += in;
      }
      co_return all;
    }(r));
  }
  {
    asio::io_context io;
    auto p = tcpPair(io);
    std::string framed;
    for (int i = 0; i < kCount; ++i) {
      std::uint32_t len = static_cast<std::uint32_t>(kFrame);
      framed += std::string(reinterpret_cast<const char*>(&len), 4) + patterned(kFrame, i);
    }
    asio::co_spawn(io, [&]() -> awaitable<void> {
      co_await asio::async_write(p.a, asio::buffer(framed), use_awaitable);
    }, asio::detached);
    got[1] = run(io, [&]() -> awaitable<std::string> {
      std::string in(framed.size(), '\0');
      co_await asio::async_read(p.b, asio::buffer(in), use_awaitable);
      std::string all;
      for (int i = 0; i < kCount; ++i) all += in.substr(static_cast<std::size_t>(i) * (kFrame + 4) + 4, kFrame);
      co_return all;
    }());
  }
  if (got[0] != sent) return "the framed link delivered other bytes than were sent";
  if (got[1] != sent) return "the raw socket delivered other bytes than were sent";
  return "";
}

std::string checkRoundTrip() {
  corvane::Value req = request();
  corvane::Value ours;
  {
    asio::io_context serverIo, clientIo;
    asio::ip::tcp::acceptor acc(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket cs(clientIo), ss(serverIo);
    cs.connect(acc.local_endpoint());
    acc.accept(ss);
    auto server = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(ss)), "k");
    auto client = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(cs)), "k");
    asio::co_spawn(serverIo, [](auto s) -> awaitable<void> {
      auto v = co_await s->readObj();
      co_await s->writeObj(std::move(v));
    }(server), asio::detached);
    std::thread t([&] { serverIo.run(); });
    ours = run(clientIo, [](auto c, corvane::Value req) -> awaitable<corvane::Value> {
      co_await c->writeObj(req);
      co_return co_await c->readObj();
    }(client, req));
    t.join();
  }
  if (ours != req) return "the framed responder answered " + ours.dump();
#ifdef STRAVIK_HAVE_ZMQ
  zmq::context_t repCtx, reqCtx;
  zmq::socket_t rep(repCtx, zmq::socket_type::rep);
  rep.bind("tcp://127.0.0.1:*");
  std::string ep = rep.get(zmq::sockopt::last_endpoint);
  std::thread t([&] {
    zmq::message_t m;
    if (!rep.recv(m)) return;
    auto out = corvane::Value::parse(m.to_string_view()).dump();
    rep.send(zmq::buffer(out), zmq::send_flags::none);
  });
  zmq::socket_t q(reqCtx, zmq::socket_type::req);
  q.set(zmq::sockopt::rcvtimeo, 10000);
  q.connect(ep);
  auto out = req.dump();
  q.send(zmq::buffer(out), zmq::send_flags::none);
  zmq::message_t m;
  bool answered = q.recv(m).has_value();
  t.join();
  if (!answered) return "the ZeroMQ responder did not answer";
  auto theirs = corvane::Value::parse(m.to_string_view());
  if (theirs != ours) return "ZeroMQ answered " + theirs.dump() + ", the framed link " + ours.dump();
  return "";
#else
  return "ZeroMQ peer not built (scripts/deps.sh --bench installs libzmq3-dev and cppzmq-dev)";
#endif
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string checkFile() {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("link-bench-check-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string source = patterned(8u << 20, 3) + "tail";
  std::ofstream(dir / "source.bin", std::ios::binary) << source;
  std::string ours, theirs;
  {
    asio::io_context io;
    auto p = tcpPair(io);
    auto w = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.a)), "k");
    auto r = std::make_shared<cl::PickleCxn>(cl::Stream::fromTcp(std::move(p.b)), "k");
    asio::co_spawn(io, w->writeFromFile((dir / "source.bin").string()), asio::detached);
    run(io, r->readIntoFileSendfile(dir / "ours.bin"));
    ours = fileText(dir / "ours.bin");
  }
  {
    asio::io_context io;
    auto p = tcpPair(io);
    int in = ::open((dir / "source.bin").c_str(), O_RDONLY);
    int out = ::open((dir / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int pipefd[2];
    if (in < 0 || out < 0 || ::pipe(pipefd) != 0) throw std::runtime_error("cannot open the files");
    std::thread sender([&] {
      off_t off = 0;
      while (static_cast<std::size_t>(off) < source.size())
        if (::sendfile(p.a.native_handle(), in, &off, source.size() - static_cast<std::size_t>(off)) <= 0) break;
      ::shutdown(p.a.native_handle(), SHUT_WR);
    });
    for (;;) {
      ssize_t n = ::splice(p.b.native_handle(), nullptr, pipefd[1], nullptr, 1 << 16, SPLICE_F_MOVE);
      if (n <= 0) break;
      while (n > 0) n -= ::splice(pipefd[0], nullptr, out, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
    }
    sender.join();
    for (int fd : {in, out, pipefd[0], pipefd[1]}) ::close(fd);
    theirs = fileText(dir / "plain.bin");
  }
  fs::remove_all(dir);
  if (ours != source) return "the framed file copy differs from the source (" + std::to_string(ours.size()) + " bytes)";
  if (theirs != source) return "the sendfile copy differs from the source (" + std::to_string(theirs.size()) + " bytes)";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  corvane::logger::setSinks({});
  bench_check::usageOnHelp(argc, argv);
  if (bench_check::requested(argc, argv)) {
    bench_check::Checks checks;
    checks.run("frames_64KiB", checkFrames);
    checks.run("json_round_trip", checkRoundTrip);
    checks.run("file_sendfile", checkFile);
    return checks.status();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // By path: a run that filtered the file benchmarks out must not make the
  // file just to remove it.
  std::error_code ec;
  std::filesystem::remove(bigFilePath(), ec);
  return 0;
}
