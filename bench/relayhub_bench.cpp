// The subscription hub against a Python relay on python3-websockets and
// uvloop (bench/peers/relay.py, run by /usr/bin/python3), one run side by
// side.
//
// Each relay runs in a process of its own: ours is this program started
// again with --serve-relay (a RelayHub with the tplatKeys router), the peer
// is the script. Both get the same upstream (a websocket server in this
// process that sends M messages, each an array of 10 rows with "sym" S0..S9)
// and the same N clients (100 or 1000, on eight client loops here), which
// subscribe either to `all` or to one key each (client i holds S(i % 10)),
// wait for their acknowledgements and then read M messages each. The clock
// runs from the first upstream send to the last client's last message;
// deliveries per second are N * M over that time. Every client compares
// each message with what it must be (the upstream text for `all`, the row's
// compact JSON for a key), for both relays, and the run fails on any
// difference or a missing message.
//
// --check (first argument): each comparison once at a small size, ours and
// the peer's per-client message digests compared, one line each.
//
// A slow client: one more `all` client that never reads, next to 100 that
// do, with our hub's 5 s send time-out: the others must get every message,
// and their longest wait between two messages is reported against the
// time-out (a hub that waited for the stalled client would show it there).
#include "corvane/core/asio.h"
#include "corvane/core/log.h"
#include "corvane/core/value.h"
#include "corvane/link/relayhub.h"
#include "corvane/link/websocket.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using corvane::awaitable;
using corvane::Value;
namespace net = corvane::link;
namespace relayhub = corvane::relayhub;
using Ws = std::shared_ptr<net::WebSocketConnection>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 10;
constexpr int kClientLoops = 8;
const char* const kPython = "/usr/bin/python3";
std::string gSelf;  // this program's path, for the relay child
bool gDigests = false;  // --check: every client's messages are digested

std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// ---- our relay, in the child ----

awaitable<void> runOurRelay(std::shared_ptr<relayhub::RelayHub> hub) {
  co_await hub->setup();
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  co_await hub->proxy();
}

int serveRelay(std::uint16_t port, const std::string& upstream, double sendTimeout) {
  corvane::logger::setLevel(corvane::logger::Level::warning);
  asio::io_context io;
  auto hub = relayhub::RelayHub::create({"127.0.0.1", port}, std::make_shared<relayhub::Server>(upstream));
  hub->routerKeys = relayhub::tplatKeys;
  hub->sendTimeout = sendTimeout;
  // Every client of the bench comes from 127.0.0.1.
  hub->listenSettings.maxConnections = 4096;
  hub->listenSettings.maxConnectionsPerHost = 4096;
  asio::co_spawn(io, runOurRelay(hub), asio::detached);
  io.run();
  return 0;
}

// ---- the bare probe, in the child ----

struct Expected {
  std::vector<std::string> messages;           // what an `all` client gets
  std::vector<std::vector<std::string>> rows;  // [message][key]: what a keyed client gets
};

Expected expected(int m) {
  Expected e;
  for (int k = 0; k < m; ++k) {
    Value msg = Value::array();
    std::vector<std::string> rows;
    for (int j = 0; j < kRows; ++j) {
      std::string sym = "S";
      sym += std::to_string(j);
      Value row{{"sym", sym}, {"seq", k}, {"px", 101.5 + j}, {"size", 100 * (j + 1)},
                {"venue", "XNAS"}, {"cond", Value::array({"@", "F"})}};
      rows.push_back(row.dump());
      msg.push_back(std::move(row));
    }
    e.messages.push_back(msg.dump());
    e.rows.push_back(std::move(rows));
  }
  return e;
}


// The machine's bound for the bench's clients: a server that does no work
// per message. On the first upstream message it queues every frame each
// client must get (made once, shared) and writes them as fast as the
// sockets take them; the rest of the upstream is only read.
awaitable<void> probeClient(Ws ws, std::shared_ptr<std::vector<std::pair<Ws, int>>> clients) {
  auto req = co_await ws->receive();
  if (!req) co_return;
  int key = -1;
  if (auto at = req->data.find("\"S"); at != std::string::npos) key = std::stoi(req->data.substr(at + 2));
  co_await ws->send(req->data);
  clients->emplace_back(ws, key);
  while (co_await ws->receive()) {
  }
}

awaitable<void> runProbe(std::uint16_t port, std::string upstream, int m) {
  auto e = expected(m);
  std::vector<std::shared_ptr<const std::string>> whole;
  std::vector<std::vector<std::shared_ptr<const std::string>>> rows(kRows);
  for (int k = 0; k < m; ++k) {
    whole.push_back(std::make_shared<const std::string>(net::encodeFrame(e.messages[k], false)));
    for (int j = 0; j < kRows; ++j) rows[j].push_back(std::make_shared<const std::string>(net::encodeFrame(e.rows[k][j], false)));
  }
  auto clients = std::make_shared<std::vector<std::pair<Ws, int>>>();
  net::ServerWebSocket::Config c;
  c.host = "127.0.0.1";
  c.port = port;
  c.settings.maxConnections = 4096;
  c.settings.maxConnectionsPerHost = 4096;
  auto server = net::ServerWebSocket::create(c);
  server->gatherWrites = true;
  auto handle = co_await server->serveConnections([clients](Ws ws, std::string) { return probeClient(std::move(ws), clients); })();
  auto up = co_await net::openWebSocket(upstream, {});
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  if (!co_await up->receive()) co_return;
  for (auto& [ws, key] : *clients) {
    for (const auto& f : key < 0 ? whole : rows[static_cast<std::size_t>(key)]) ws->queueFrame(f);
    ws->outbox()->flush();
  }
  while (co_await up->receive()) {
  }
}

int serveProbe(std::uint16_t port, const std::string& upstream, int m) {
  corvane::logger::setLevel(corvane::logger::Level::warning);
  asio::io_context io;
  asio::co_spawn(io, runProbe(port, upstream, m), asio::detached);
  io.run();
  return 0;
}

// ---- the relay process: ours, the peer or the probe ----

enum class Side { ours, peer, probe };

class RelayProcess {
 public:
  RelayProcess(Side side, std::uint16_t port, const std::string& upstream, int m) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::string script = (std::filesystem::path(STRAVIK_BENCH_SOURCE_DIR) / "peers" / "relay.py").string();
    std::string p = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string ms = std::to_string(m);
      if (side == Side::ours) {
        ::execl(gSelf.c_str(), gSelf.c_str(), "--serve-relay", p.c_str(), upstream.c_str(), nullptr);
      } else if (side == Side::probe) {
        ::execl(gSelf.c_str(), gSelf.c_str(), "--serve-probe", p.c_str(), upstream.c_str(), ms.c_str(), nullptr);
      } else {
        ::execl(kPython, kPython, script.c_str(), p.c_str(), upstream.c_str(), nullptr);
      }
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~RelayProcess() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(10000);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    ::close(out_);
  }
  // True once the relay said "ready" (listening, upstream connected).
  bool ready() {
    std::string got;
    char c;
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      ssize_t r = ::read(out_, &c, 1);
      if (r <= 0) return false;
      if (c == '\n') return got == "ready";
      got += c;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// ---- the upstream and the clients, in this process ----

// A loop on a thread of its own.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  void stop() {
    if (!thread.joinable()) return;
    work.reset();
    io.stop();
    thread.join();
  }
  ~Loop() { stop(); }
};

template <class T>
T completeOn(asio::io_context& io, awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return fut.get();
}

// The upstream server keeps the relay's connection for the run to send on.
struct Upstream {
  explicit Upstream(Loop& loop) : port(freePort()) {
    net::ServerWebSocket::Config c;
    c.host = "127.0.0.1";
    c.port = port;
    server = net::ServerWebSocket::create(c);
    auto slot = conn;
    handle = completeOn(loop.io, server->serveConnections([slot](Ws ws, std::string) { return keep(slot, std::move(ws)); })());
  }
  ~Upstream() { handle->close(); }
  static awaitable<void> keep(std::shared_ptr<std::promise<Ws>> slot, Ws ws) {
    slot->set_value(ws);
    for (;;) {
      auto m = co_await ws->receive();
      if (!m) break;
    }
  }
  std::uint16_t port;
  std::shared_ptr<std::promise<Ws>> conn = std::make_shared<std::promise<Ws>>();
  std::shared_ptr<net::ServerWebSocket> server;
  std::shared_ptr<net::WebSocketServerHandle> handle;
};

awaitable<void> sendAll(Ws up, const Expected* e) {
  for (auto& m : e->messages) co_await up->send(m);
}

struct Tally {
  std::vector<std::uint64_t> digests;  // per client: FNV-1a over what it got
  std::atomic<int> remaining{0};
  std::atomic<long> wrong{0};
  std::mutex mu;
  std::condition_variable done;
  Clock::time_point last;
  double longestGap = 0;  // seconds, over all clients
};

awaitable<Ws> subscribed(std::uint16_t port, std::string request) {
  auto ws = co_await net::openWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/", {});
  co_await ws->send(request);
  auto ack = co_await ws->receive();
  if (!ack || ack->data != request) throw std::runtime_error("no acknowledgement");
  co_return ws;
}

// Reads the client's `m` messages and checks each one.
awaitable<void> readAll(Ws ws, const Expected* e, int key, int m, Tally* t, int index) {
  double gap = 0;
  auto prev = Clock::now();
  std::uint64_t digest = 1469598103934665603ull;
  for (int k = 0; k < m; ++k) {
    std::optional<net::WsMessage> msg;
    try {
      msg = co_await ws->receive();
    } catch (const std::exception&) {
    }
    if (!msg) {
      t->wrong += m - k;
      break;
    }
    if (msg->data != (key < 0 ? e->messages[k] : e->rows[k][key])) ++t->wrong;
    if (gDigests) {
      for (unsigned char c : msg->data) digest = (digest ^ c) * 1099511628211ull;
      digest = (digest ^ (msg->binary ? 1u : 0u)) * 1099511628211ull;
    }
    auto now = Clock::now();
    gap = std::max(gap, std::chrono::duration<double>(now - prev).count());
    prev = now;
  }
  std::lock_guard lk(t->mu);
  t->digests[static_cast<std::size_t>(index)] = digest;
  t->longestGap = std::max(t->longestGap, gap);
  if (--t->remaining == 0) {
    t->last = Clock::now();
    t->done.notify_all();
  }
}

struct Run {
  double seconds = 0;
  long wrong = 0;
  std::vector<std::uint64_t> digests;
  double longestGap = 0;
  std::string error;
};

// One relay, N clients (keyed or `all`), M messages; `stalled` more `all`
// clients that never read.
Run fanOut(Side side, int n, bool keyed, int m, int stalled = 0) {
  static const Expected e5k = expected(5000);
  Expected local;
  const Expected* e = &e5k;
  if (m > 5000) {
    local = expected(m);
    e = &local;
  }
  Run r;
  // Everything the loops' tasks touch is declared before `stopLoops`, so the
  // loops stop before any of it goes.
  Loop upLoop;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < kClientLoops; ++i) loops.push_back(std::make_unique<Loop>());
  std::optional<Upstream> up;
  std::optional<RelayProcess> relay;
  Ws upstream;
  std::vector<Ws> clients, idle;
  std::vector<int> keys;
  Tally t;
  struct StopLoops {
    Loop& up;
    std::vector<std::unique_ptr<Loop>>& loops;
    ~StopLoops() {
      for (auto& l : loops) l->stop();
      up.stop();
    }
  } stopLoops{upLoop, loops};

  up.emplace(upLoop);
  std::uint16_t port = freePort();
  relay.emplace(side, port, "ws://127.0.0.1:" + std::to_string(up->port) + "/", m);
  if (!relay->ready()) {
    r.error = "the relay did not start";
    return r;
  }
  auto upConn = up->conn->get_future();
  if (upConn.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    r.error = "the relay did not connect upstream";
    return r;
  }
  upstream = upConn.get();
  // Connected a few at a time per loop, so the listen backlog never overflows.
  for (int i = 0; i < n + stalled; i += kClientLoops) {
    std::vector<std::future<Ws>> batch;
    for (int j = i; j < std::min(n + stalled, i + kClientLoops); ++j) {
      int key = keyed && j < n ? j % kRows : -1;
      std::string req = R"({"subscribe:all": true})";
      if (key >= 0) {
        req = R"({"subscribe": ["S)";
        req += std::to_string(key);
        req += R"("]})";
      }
      batch.push_back(asio::co_spawn(loops[j % kClientLoops]->io, subscribed(port, req), asio::use_future));
    }
    for (std::size_t b = 0; b < batch.size(); ++b) {
      int j = i + static_cast<int>(b);
      if (batch[b].wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        r.error = "a client could not subscribe";
        return r;
      }
      if (j < n) {
        clients.push_back(batch[b].get());
        keys.push_back(keyed ? j % kRows : -1);
      } else {
        idle.push_back(batch[b].get());
      }
    }
  }
  t.remaining = n;
  t.digests.assign(static_cast<std::size_t>(n), 0);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(loops[i % kClientLoops]->io, readAll(clients[i], e, keys[i], m, &t, i), asio::detached);
  }
  asio::co_spawn(upLoop.io, sendAll(upstream, e), asio::detached);
  std::unique_lock lk(t.mu);
  if (!t.done.wait_for(lk, std::chrono::seconds(120), [&] { return t.remaining == 0; })) {
    r.error = "clients still waiting after 120 s: " + std::to_string(t.remaining.load());
    return r;
  }
  r.seconds = std::chrono::duration<double>(t.last - start).count();
  r.wrong = t.wrong;
  r.longestGap = t.longestGap;
  r.digests = t.digests;
  return r;
}

void report(benchmark::State& state, const Run& r, int n, int m) {
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  if (r.wrong != 0) {
    state.SkipWithError(("wrong or missing messages: " + std::to_string(r.wrong)).c_str());
    return;
  }
  state.SetIterationTime(r.seconds);
  state.counters["deliveries_per_s"] = static_cast<double>(n) * m / r.seconds;
}

int messagesFor(int n) { return n >= 1000 ? 500 : 5000; }

void BM_FanOut(benchmark::State& state, Side side, bool keyed) {
  int n = static_cast<int>(state.range(0));
  int m = messagesFor(n);
  for (auto _ : state) report(state, fanOut(side, n, keyed, m), n, m);
}

void BM_SlowClient_Ours(benchmark::State& state) {
  const int n = 100, m = 30000;
  for (auto _ : state) {
    auto r = fanOut(Side::ours, n, false, m, 1);
    report(state, r, n, m);
    state.counters["longest_wait_s"] = r.longestGap;
  }
}

// Taking turns: ours, the uvloop relay, the bare probe, for each case.
BENCHMARK_CAPTURE(BM_FanOut, All_Ours, Side::ours, false)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanOut, All_UvloopRelay, Side::peer, false)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanOut, All_BareProbe, Side::probe, false)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanOut, Keyed_Ours, Side::ours, true)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanOut, Keyed_UvloopRelay, Side::peer, true)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FanOut, Keyed_BareProbe, Side::probe, true)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowClient_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One comparison at a small size: both relays, the same clients, and every
// client's digest the same on both sides.
bool checkOne(const std::string& name, int n, bool keyed, int m) {
  auto ours = fanOut(Side::ours, n, keyed, m);
  auto peer = fanOut(Side::peer, n, keyed, m);
  std::string what;
  if (!ours.error.empty()) what = "ours: " + ours.error;
  else if (!peer.error.empty()) what = "peer: " + peer.error;
  else if (ours.wrong != 0) what = "ours: " + std::to_string(ours.wrong) + " wrong or missing messages";
  else if (peer.wrong != 0) what = "peer: " + std::to_string(peer.wrong) + " wrong or missing messages";
  else if (ours.digests != peer.digests) {
    std::size_t i = 0;
    while (i < ours.digests.size() && ours.digests[i] == peer.digests[i]) ++i;
    what = "client " + std::to_string(i) + " got different messages";
  }
  if (what.empty()) {
    std::printf("check %s: ok\n", name.c_str());
    return true;
  }
  std::printf("check %s: MISMATCH %s\n", name.c_str(), what.c_str());
  return false;
}

int runChecks() {
  gDigests = true;
  bool ok = checkOne("fanout_all", 20, false, 200);
  ok = checkOne("fanout_keyed", 20, true, 200) && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  gSelf = argv[0];
  if (argc >= 5 && std::string(argv[1]) == "--serve-probe") {
    return serveProbe(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], std::stoi(argv[4]));
  }
  if (argc >= 4 && std::string(argv[1]) == "--serve-relay") {
    return serveRelay(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argc >= 5 ? std::stod(argv[4]) : 5.0);
  }
  corvane::logger::setSinks({});
  ::signal(SIGPIPE, SIG_IGN);
  // 1000 clients here and as many in the relay.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (argc >= 2 && std::string(argv[1]) == "--check") return runChecks();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf("%s --check: each comparison once at a small size against the uvloop relay; exit 0 when all agree\n",
                  argv[0]);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
