// The subscription hub against a Python relay on python3-websockets and
// uvloop (bench/peers/relay.py, run by /usr/bin/python3), taking turns.
//
// Each relay runs in a process of its own, pinned to cores of its own: ours
// is this program started again with --serve-relay (a RelayHub with the
// tplatKeys router and its default writer threads), the peer is the script,
// and the bare probe (--serve-probe) is a server that does no work per
// message: on the first upstream message it queues every frame each client
// must get (made once, shared) and writes them as fast as the sockets take
// them, its clients spread over as many loops as our hub has writers. The
// probe's figure is the bench's ceiling: what these clients and this
// machine can take at all.
//
// All get the same upstream (a websocket server in this process that queues
// M messages at once, each an array of 10 rows with "sym" S0..S9, and
// writes them as fast as the relay reads) and the same N
// clients (100 or 1000), which subscribe either to `all` or to one key each
// (client i holds S(i % 10)) and wait for their acknowledgements. Then the
// clients are plain sockets spread over reader threads on cores of their
// own (not the relay's): each reader only takes the byte stream in, splits
// it into websocket frames and digests each message (FNV-1a over kind and
// bytes), so the readers are never the bound. The clock runs from the first
// upstream send to the last client's last message; deliveries per second
// are N * M over that time. After the clock stops every client's digest and
// message count are compared with what was sent (the upstream text for
// `all`, the row's compact JSON for a key), in order, and the run fails on
// any difference or a missing message.
//
// --check (first argument): each comparison once at a small size, ours and
// the peer's every client checked against what was sent and against each
// other, one line each.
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
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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
constexpr int kSubscribeLoops = 4;
const char* const kPython = "/usr/bin/python3";
std::string gSelf;  // this program's path, for the relay child

std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// ---- cores: the relay's, the readers', the upstream's ----

struct Cores {
  std::vector<int> relay, readers, upstream;
};

// The cores this process may use, split so the relay and the readers never
// share one: about a third for the relay (at most 5: our hub's loop and its
// four writers), one for the upstream, the rest for the readers.
const Cores& cores() {
  static const Cores c = [] {
    std::vector<int> all;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) all.push_back(i);
      }
    }
    Cores out;
    if (all.size() < 3) {
      out.relay = out.readers = out.upstream = all;
      return out;
    }
    std::size_t relay = std::clamp<std::size_t>(all.size() / 3, 1, 5);
    out.relay.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(relay));
    out.upstream = {all.back()};
    out.readers.assign(all.begin() + static_cast<std::ptrdiff_t>(relay), all.end() - 1);
    return out;
  }();
  return c;
}

void pinTo(const std::vector<int>& ids) {
  if (ids.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i : ids) CPU_SET(i, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// ---- what the clients must get ----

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

constexpr std::uint64_t kFnvStart = 1469598103934665603ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// A message's kind and bytes, then an end mark, into the running digest.
std::uint64_t digestMessage(std::uint64_t d, bool binary, std::string_view bytes) {
  d = (d ^ (binary ? 2u : 1u)) * kFnvPrime;
  for (unsigned char c : bytes) d = (d ^ c) * kFnvPrime;
  return (d ^ 0xffu) * kFnvPrime;
}

// The digest of everything client `key` (-1: `all`) must get, in order.
std::uint64_t expectedDigest(const Expected& e, int key, int m) {
  std::uint64_t d = kFnvStart;
  for (int k = 0; k < m; ++k) d = digestMessage(d, false, key < 0 ? e.messages[k] : e.rows[k][key]);
  return d;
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

// The probe's client loops: as many as our hub's writers.
std::size_t probeLoops() { return std::min<std::size_t>(4, std::max<std::size_t>(1, cores().relay.size())); }

struct ProbeClients {
  std::mutex mu;
  std::vector<std::pair<Ws, int>> clients;
};

awaitable<void> probeServe(Ws ws, std::shared_ptr<ProbeClients> all);

awaitable<void> probeClient(Ws ws, std::shared_ptr<ProbeClients> all) {
  // The bench's readers go without a closing handshake.
  try {
    co_await probeServe(ws, std::move(all));
  } catch (const std::exception&) {
  }
}

awaitable<void> probeServe(Ws ws, std::shared_ptr<ProbeClients> all) {
  auto req = co_await ws->receive();
  if (!req) co_return;
  int key = -1;
  if (auto at = req->data.find("\"S"); at != std::string::npos) key = std::stoi(req->data.substr(at + 2));
  co_await ws->send(req->data);
  {
    std::lock_guard lk(all->mu);
    all->clients.emplace_back(ws, key);
  }
  while (co_await ws->receive()) {
  }
}

struct Loop;

awaitable<void> runProbe(std::uint16_t port, std::string upstream, int m,
                         std::vector<std::unique_ptr<Loop>>* loops);

// A loop on a thread of its own.
struct Loop {
  asio::io_context io{1};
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

awaitable<void> runProbe(std::uint16_t port, std::string upstream, int m,
                         std::vector<std::unique_ptr<Loop>>* loops) {
  auto e = expected(m);
  std::vector<std::shared_ptr<const std::string>> whole;
  std::vector<std::vector<std::shared_ptr<const std::string>>> rows(kRows);
  for (int k = 0; k < m; ++k) {
    whole.push_back(std::make_shared<const std::string>(net::encodeFrame(e.messages[k], false)));
    for (int j = 0; j < kRows; ++j) rows[j].push_back(std::make_shared<const std::string>(net::encodeFrame(e.rows[k][j], false)));
  }
  auto clients = std::make_shared<ProbeClients>();
  net::ServerWebSocket::Config c;
  c.host = "127.0.0.1";
  c.port = port;
  c.settings.maxConnections = 4096;
  c.settings.maxConnectionsPerHost = 4096;
  auto server = net::ServerWebSocket::create(c);
  server->gatherWrites = true;
  auto next = std::make_shared<std::size_t>(0);
  server->connectionExecutor = [loops, next]() -> asio::any_io_executor {
    return (*loops)[(*next)++ % loops->size()]->io.get_executor();
  };
  auto handle = co_await server->serveConnections([clients](Ws ws, std::string) { return probeClient(std::move(ws), clients); })();
  auto up = co_await net::openWebSocket(upstream, {});
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  if (!co_await up->receive()) co_return;
  // Each client's frames are queued and written on its own loop.
  {
    std::lock_guard lk(clients->mu);
    for (auto& [ws, key] : clients->clients) {
      auto ex = ws->lowestLayer().socket().get_executor();
      const auto* frames = key < 0 ? &whole : &rows[static_cast<std::size_t>(key)];
      asio::post(ex, [ws = ws, frames] {
        for (const auto& f : *frames) ws->queueFrame(f);
        ws->outbox()->flush();
      });
    }
  }
  while (co_await up->receive()) {
  }
}

int serveProbe(std::uint16_t port, const std::string& upstream, int m) {
  corvane::logger::setLevel(corvane::logger::Level::warning);
  std::vector<std::unique_ptr<Loop>> loops;
  for (std::size_t i = 0; i < probeLoops(); ++i) loops.push_back(std::make_unique<Loop>());
  asio::io_context io;
  asio::co_spawn(io, runProbe(port, upstream, m, &loops), asio::detached);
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
      pinTo(cores().relay);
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

// ---- the upstream, in this process ----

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
    server->gatherWrites = true;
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

// The whole upstream at once: every message's frame queued, then written
// as fast as the relay reads, so the upstream is never the bound either.
void sendAll(const Ws& up, const std::vector<std::shared_ptr<const std::string>>& frames) {
  for (const auto& f : frames) up->queueFrame(f);
  up->outbox()->flush();
}

// ---- the clients: subscribed with the websocket layer, then read raw ----

// One subscribed client: its socket, handed to a reader once subscribed.
struct RawClient {
  int fd = -1;
  int key = -1;  // -1: `all`
  // The reader's side.
  std::string pending;  // an incomplete frame header carried to the next read
  std::uint64_t payloadLeft = 0;
  bool inMessage = false, control = false, fin = false, binary = false;
  std::uint64_t digest = kFnvStart;
  std::uint64_t messageDigest = 0;
  int messages = 0;
  bool done = false;
  Clock::time_point last{};
  double longestGap = 0;
  bool broken = false;
};

// Subscribes over a websocket connection, then takes its socket: from here
// on the client is bytes only.
awaitable<int> subscribedFd(std::uint16_t port, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  net::WsStream ws(ex);
  auto& tcp = net::beast::get_lowest_layer(ws);
  co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), corvane::use_awaitable);
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", corvane::use_awaitable);
  ws.text(true);
  co_await ws.async_write(asio::buffer(request), corvane::use_awaitable);
  net::beast::flat_buffer buf;
  co_await ws.async_read(buf, corvane::use_awaitable);
  if (net::beast::buffers_to_string(buf.data()) != request) throw std::runtime_error("no acknowledgement");
  tcp.expires_never();
  co_return tcp.socket().release();
}

// Takes in what arrived for one client: frames split, messages digested,
// up to its `m` messages (what follows them is not its run's). Control
// frames (a relay's pings) are skipped.
void consume(RawClient& c, const char* data, std::size_t n, Clock::time_point now, int m) {
  std::size_t at = 0;
  while (at < n) {
    if (c.payloadLeft == 0 && !c.inMessage) {
      // A header: two bytes, then 0, 2 or 8 of length (a server never masks).
      auto need = [&](const std::string& h) -> std::size_t {
        if (h.size() < 2) return 2;
        unsigned char len = static_cast<unsigned char>(h[1]) & 0x7f;
        return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0);
      };
      while (c.pending.size() < need(c.pending) && at < n) c.pending.push_back(data[at++]);
      if (c.pending.size() < need(c.pending)) return;
      auto b0 = static_cast<unsigned char>(c.pending[0]), b1 = static_cast<unsigned char>(c.pending[1]);
      std::uint64_t len = b1 & 0x7f;
      if (len >= 126) {
        len = 0;
        for (std::size_t i = 2; i < c.pending.size(); ++i) len = (len << 8) | static_cast<unsigned char>(c.pending[i]);
      }
      c.pending.clear();
      unsigned op = b0 & 0x0f;
      c.fin = (b0 & 0x80) != 0;
      c.control = op >= 8;
      if (!c.control && op != 0) {
        c.binary = op == 2;
        c.messageDigest = (c.digest ^ (c.binary ? 2u : 1u)) * kFnvPrime;
      }
      c.payloadLeft = len;
      c.inMessage = true;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.payloadLeft, n - at));
    if (!c.control) {
      std::uint64_t d = c.messageDigest;
      for (std::size_t i = 0; i < take; ++i) d = (d ^ static_cast<unsigned char>(data[at + i])) * kFnvPrime;
      c.messageDigest = d;
    }
    at += take;
    c.payloadLeft -= take;
    if (c.payloadLeft == 0) {
      c.inMessage = false;
      if (!c.control && c.fin) {
        c.digest = (c.messageDigest ^ 0xffu) * kFnvPrime;
        ++c.messages;
        if (c.last != Clock::time_point{}) {
          c.longestGap = std::max(c.longestGap, std::chrono::duration<double>(now - c.last).count());
        }
        c.last = now;
        if (c.messages == m) return;
      }
    }
  }
}

struct Tally {
  std::atomic<int> remaining{0};
  std::mutex mu;
  std::condition_variable done;
  Clock::time_point last{};
};

// One reader thread: its clients' sockets in one epoll set, read until each
// has its `m` messages (or the deadline).
void readerThread(std::vector<RawClient*> mine, int m, Tally* t, Clock::time_point deadline, int cpu) {
  if (cpu >= 0) pinTo({cpu});
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, mine[i]->fd, &ev);
  }
  std::vector<char> buf(1 << 18);
  std::size_t open = mine.size();
  Clock::time_point lastDone{};
  std::vector<epoll_event> events(256);
  while (open > 0 && Clock::now() < deadline) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      RawClient& c = *mine[events[i].data.u64];
      if (c.done) continue;
      ssize_t r = ::read(c.fd, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        c.broken = true;
      } else {
        consume(c, buf.data(), static_cast<std::size_t>(r), now, m);
      }
      if (c.broken || c.messages >= m) {
        c.done = true;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --open;
        lastDone = now;
      }
    }
  }
  ::close(ep);
  std::lock_guard lk(t->mu);
  t->last = std::max(t->last, lastDone);
  t->remaining -= static_cast<int>(mine.size());
  t->done.notify_all();
}

struct Run {
  double seconds = 0;
  long wrong = 0;
  std::vector<std::uint64_t> digests;  // per client
  double longestGap = 0;
  std::string error;
};

// One relay, N clients (keyed or `all`), M messages; `stalled` more `all`
// clients that never read.
Run fanOut(Side side, int n, bool keyed, int m, int stalled = 0) {
  static const Expected e10k = expected(10000);
  Expected local;
  const Expected* e = &e10k;
  if (m > 10000) {
    local = expected(m);
    e = &local;
  }
  Run r;
  Loop upLoop;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < kSubscribeLoops; ++i) loops.push_back(std::make_unique<Loop>());
  std::optional<Upstream> up;
  std::optional<RelayProcess> relay;
  std::vector<RawClient> clients(static_cast<std::size_t>(n));
  std::vector<int> idle;
  struct Close {
    std::vector<RawClient>& clients;
    std::vector<int>& idle;
    Loop& up;
    std::vector<std::unique_ptr<Loop>>& loops;
    ~Close() {
      for (auto& l : loops) l->stop();
      up.stop();
      for (auto& c : clients) {
        if (c.fd >= 0) ::close(c.fd);
      }
      for (int fd : idle) ::close(fd);
    }
  } closeAll{clients, idle, upLoop, loops};
  // The upstream's thread on a core of its own.
  asio::post(upLoop.io, [] { pinTo(cores().upstream); });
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
  Ws upstream = upConn.get();
  // The upstream's frames, made before the clock starts.
  std::vector<std::shared_ptr<const std::string>> upFrames;
  for (int k = 0; k < m; ++k) upFrames.push_back(std::make_shared<const std::string>(net::encodeFrame(e->messages[k], false)));
  // Subscribed a few at a time per loop, so the listen backlog never overflows.
  const int total = n + stalled;
  for (int i = 0; i < total; i += 4 * kSubscribeLoops) {
    std::vector<std::future<int>> batch;
    for (int j = i; j < std::min(total, i + 4 * kSubscribeLoops); ++j) {
      int key = keyed && j < n ? j % kRows : -1;
      std::string req = R"({"subscribe:all": true})";
      if (key >= 0) req = R"({"subscribe": ["S)" + std::to_string(key) + R"("]})";
      batch.push_back(asio::co_spawn(loops[j % kSubscribeLoops]->io, subscribedFd(port, req), asio::use_future));
    }
    for (std::size_t b = 0; b < batch.size(); ++b) {
      int j = i + static_cast<int>(b);
      if (batch[b].wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        r.error = "a client could not subscribe";
        return r;
      }
      int fd = -1;
      try {
        fd = batch[b].get();
      } catch (const std::exception& ex) {
        r.error = std::string("a client could not subscribe: ") + ex.what();
        return r;
      }
      if (j < n) {
        clients[static_cast<std::size_t>(j)].fd = fd;
        clients[static_cast<std::size_t>(j)].key = keyed ? j % kRows : -1;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      } else {
        idle.push_back(fd);
      }
    }
  }
  // The readers: one per core of theirs, clients dealt out in turn.
  const auto& readerCores = cores().readers;
  const std::size_t readers = std::max<std::size_t>(1, std::min<std::size_t>(readerCores.size(), static_cast<std::size_t>(n)));
  std::vector<std::vector<RawClient*>> share(readers);
  for (std::size_t i = 0; i < clients.size(); ++i) share[i % readers].push_back(&clients[i]);
  Tally t;
  t.remaining = n;
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(120);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < readers; ++i) {
    int cpu = i < readerCores.size() ? readerCores[i] : -1;
    threads.emplace_back(readerThread, share[i], m, &t, deadline, cpu);
  }
  asio::post(upLoop.io, [upstream, frames = &upFrames] { sendAll(upstream, *frames); });
  for (auto& th : threads) th.join();
  // The clock has stopped: now every client is checked against what was sent.
  r.seconds = std::chrono::duration<double>(t.last - start).count();
  int unfinished = 0;
  std::vector<std::optional<std::uint64_t>> want(kRows + 1);  // by key + 1
  for (auto& c : clients) {
    r.digests.push_back(c.digest);
    r.longestGap = std::max(r.longestGap, c.longestGap);
    auto& w = want[static_cast<std::size_t>(c.key + 1)];
    if (!w) w = expectedDigest(*e, c.key, m);
    if (c.messages < m) {
      ++unfinished;
      r.wrong += m - c.messages;
    } else if (c.digest != *w) {
      ++r.wrong;
    }
  }
  if (unfinished > 0 && r.error.empty()) {
    r.error = std::to_string(unfinished) + " client(s) without all their messages after 120 s";
  }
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

int messagesFor(int n) { return n >= 1000 ? 1000 : 10000; }

void fanOutCase(benchmark::State& state, Side side, bool keyed, int n) {
  int m = messagesFor(n);
  for (auto _ : state) report(state, fanOut(side, n, keyed, m), n, m);
}

void slowClientCase(benchmark::State& state) {
  const int n = 100, m = 30000;
  for (auto _ : state) {
    auto r = fanOut(Side::ours, n, false, m, 1);
    report(state, r, n, m);
    state.counters["longest_wait_s"] = r.longestGap;
  }
}

// Taking turns per case: ours, the uvloop relay, the bare probe.
void registerCases() {
  struct Case {
    const char* name;
    bool keyed;
    int n;
  };
  const Case cases[] = {{"All", false, 100}, {"All", false, 1000}, {"Keyed", true, 100}, {"Keyed", true, 1000}};
  const std::pair<const char*, Side> sides[] = {{"Ours", Side::ours}, {"UvloopRelay", Side::peer}, {"BareProbe", Side::probe}};
  for (const auto& c : cases) {
    for (const auto& [who, side] : sides) {
      std::string name = std::string("BM_FanOut/") + c.name + "_" + who + "/" + std::to_string(c.n);
      benchmark::RegisterBenchmark(name.c_str(), [side = side, c](benchmark::State& s) { fanOutCase(s, side, c.keyed, c.n); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_SlowClient_Ours", slowClientCase)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

// One comparison at a small size: both relays, the same clients; every
// client of each checked against what was sent, in order, and the two
// sides' digests the same.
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
  bool ok = checkOne("fanout_all", 20, false, 200);
  ok = checkOne("fanout_keyed", 20, true, 200) && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  gSelf = argv[0];
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 5 && std::string(argv[1]) == "--serve-probe") {
    return serveProbe(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], std::stoi(argv[4]));
  }
  if (argc >= 4 && std::string(argv[1]) == "--serve-relay") {
    return serveRelay(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argc >= 5 ? std::stod(argv[4]) : 5.0);
  }
  corvane::logger::setSinks({});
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
  registerCases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
