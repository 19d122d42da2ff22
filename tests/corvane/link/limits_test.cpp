// Servers and clients against hostile or broken peers: memory held by
// announced sizes, stalled frames, port scans, restarts after a crash.
#include "corvane/core/log.h"
#include "corvane/link/client.h"
#include "corvane/link/server.h"
#include "support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <thread>

using namespace linktest;
using link::Bytes;
using link::PickleCxn;
namespace logger = corvane::logger;

namespace {

// The process's resident memory in KiB.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A TCP server on 127.0.0.1 whose callback reads one object per connection
// and records how the read ended.
struct ReadingServer {
  asio::io_context io;
  std::shared_ptr<link::ServerTCP> server;
  std::vector<std::string> outcomes;  // "value:<json>" or the error's text

  explicit ReadingServer(link::ServerTCP::Config extra = {}) {
    extra.cb = [this](std::shared_ptr<PickleCxn> cxn) -> awaitable<void> {
      try {
        auto v = co_await cxn->readObj();
        outcomes.push_back("value:" + v.dump());
      } catch (const std::exception& e) {
        outcomes.push_back(e.what());
      }
    };
    extra.authKey = "k";
    extra.host = "127.0.0.1";
    extra.port = 0;
    server = link::ServerTCP::create(extra);
    runTask(io, server->listen());
  }
  std::unique_ptr<link::ClientTCP> client() {
    auto c = std::make_unique<link::ClientTCP>(Bytes("k"), "127.0.0.1", server->boundPort());
    runTask(io, c->connect());
    return c;
  }
  // A TCP socket to the server that says nothing.
  asio::ip::tcp::socket rawConnect() {
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server->boundPort()});
    return s;
  }
  void waitForOutcomes(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (outcomes.size() < n && std::chrono::steady_clock::now() < deadline) runFor(io, 10ms);
  }
};

std::size_t countLines(const logger::ScopedCapture& cap, std::string_view fragment) {
  std::size_t n = 0;
  for (const auto& t : cap.texts()) n += t.find(fragment) != std::string::npos;
  return n;
}

}  // namespace

TEST(LinkLimits, ABareLargeHeaderHoldsMemoryForTheBytesThatArriveOnly) {
  ReadingServer s;
  auto a = s.client();
  auto b = s.client();
  runFor(s.io, 50ms);
  long before = residentKiB();
  // Each announces 256 MiB - 1 (under the cap) and sends 1000 bytes of it.
  const Bytes header("\xff\xff\xff\x0f", 4);
  for (auto* c : {a.get(), b.get()}) {
    runTask(s.io, c->cxn->stream().write(header + Bytes(1000, '[')));
  }
  runFor(s.io, 300ms);
  long after = residentKiB();
  EXPECT_LT(after - before, 32 * 1024) << "resident KiB before " << before << ", after " << after;
  EXPECT_TRUE(s.outcomes.empty());
  a->cxn->stream().close();
  b->cxn->stream().close();
  s.waitForOutcomes(2);
  ASSERT_EQ(s.outcomes.size(), 2u);
  for (const auto& o : s.outcomes) EXPECT_EQ(o, "1000 bytes read on a total of 268435455 expected bytes");
}

TEST(LinkLimits, AFrameStalledPastItsDeadlineClosesTheConnection) {
  link::ServerTCP::Config config;
  config.frameTimeout = 0.2;
  ReadingServer s(config);
  auto c = s.client();
  // A header announcing 100 bytes, then 10 of them, then silence.
  runTask(s.io, c->cxn->stream().write(Bytes("d\0\0\0", 4) + Bytes(10, 'x')));
  s.waitForOutcomes(1);
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0], "incomplete frame time-out");
  char byte;
  EXPECT_EQ(runTask(s.io, c->cxn->stream().readUpTo(&byte, 1), 3000ms), 0u);  // closed

  // A peer that is merely quiet between frames is not timed out.
  auto quiet = s.client();
  runFor(s.io, 400ms);
  runTask(s.io, quiet->writeObj("late"));
  s.waitForOutcomes(2);
  ASSERT_EQ(s.outcomes.size(), 2u);
  EXPECT_EQ(s.outcomes[1], "value:\"late\"");
}

TEST(LinkLimits, TheFrameCapIsTheOwnersSettingOnBothEnds) {
  link::ServerTCP::Config config;
  config.maxFrameBytes = 8;
  ReadingServer s(config);
  auto c = s.client();
  runTask(s.io, c->writeObj("0123456789"));
  s.waitForOutcomes(1);
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0], "frame of 12 bytes exceeds the limit of 8 bytes");

  link::ClientTCP small(Bytes("k"), "127.0.0.1", s.server->boundPort());
  small.maxFrameBytes = 3;
  runTask(s.io, small.connect());
  EXPECT_EQ(small.cxn->options().maxFrameBytes, 3u);
  EXPECT_EQ(small.cxn->options().frameTimeout, link::kDefaultFrameTimeout);
}

TEST(LinkLimits, APortScanLogsOneWarningLineForItsHost) {
  logger::ScopedCapture cap;
  ReadingServer s;
  for (int i = 0; i < 100; ++i) {
    auto sock = s.rawConnect();
    sock.close();
  }
  // One peer that sends a wrong challenge: its failure is counted, not logged.
  auto talker = s.rawConnect();
  asio::write(talker, asio::buffer(std::string(139, 'z')));
  runFor(s.io, 500ms);
  EXPECT_EQ(countLines(cap, "handshake with 127.0.0.1:"), 1u);
  EXPECT_EQ(cap.texts().size(), 1u);
  for (const auto& t : cap.texts()) EXPECT_EQ(t.find('\n'), std::string::npos) << t;
  for (const auto& l : cap.sink().lines()) EXPECT_EQ(l.level, logger::Level::warning);
}

TEST(LinkLimits, ASilentPeerGetsTheHandshakeTimeOutAsItsWarning) {
  logger::ScopedCapture cap;
  link::ServerTCP::Config config;
  config.handshakeTimeout = 0.1;
  ReadingServer s(config);
  auto silent = s.rawConnect();
  runFor(s.io, 400ms);
  ASSERT_EQ(countLines(cap, "handshake with 127.0.0.1:"), 1u);
  EXPECT_TRUE(cap.contains("failed: handshake time-out"));
  char byte;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

namespace {

// A framed client from `source` (a loopback address) that sends `i` once
// authenticated; counts how it ended. Generous handshake time: the server
// decides who waits, not the client's patience.
awaitable<void> framedClientFrom(std::string source, std::uint16_t port, int i, std::atomic<int>* sent,
                                 std::atomic<int>* failed) {
  try {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    sock.open(asio::ip::tcp::v4());
    sock.bind({asio::ip::make_address(source), 0});
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, corvane::use_awaitable);
    link::ClientTCP c(Bytes("k"), "127.0.0.1", port);
    c.handshakeTimeout = 120;
    co_await c.newServerCB(std::make_shared<link::Stream>(link::Stream::Socket(std::move(sock))));
    co_await c.writeObj(i);
    ++*sent;
  } catch (const std::exception&) {
    ++*failed;
  }
}

// Runs `n` framed clients from `source` at once on a thread of their own.
struct ClientBurst {
  std::atomic<int> sent{0}, failed{0};
  std::thread thread;
  ClientBurst(std::string source, std::uint16_t port, int n) {
    thread = std::thread([this, source, port, n] {
      asio::io_context io;
      for (int i = 0; i < n; ++i) asio::co_spawn(io, framedClientFrom(source, port, i, &sent, &failed), asio::detached);
      io.run();
    });
  }
  ~ClientBurst() { thread.join(); }
  bool done(int n) const { return sent + failed >= n; }
};

// Raises the soft descriptor limit to `want` where the hard limit allows;
// gives the limit that holds.
rlim_t descriptorLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// Whether the socket was closed by the server (end of stream) by now.
bool closedByServer(asio::ip::tcp::socket& s) {
  s.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  s.non_blocking(false);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace

TEST(LinkLimits, AtThePendingHandshakeCapNewcomersWaitAndAreServedWhenASlotFrees) {
  logger::ScopedCapture cap;
  link::ServerTCP::Config config;
  config.maxPendingHandshakes = 3;
  config.maxPendingHandshakesPerHost = 3;
  ReadingServer s(config);
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(s.rawConnect());
  for (int i = 0; i < 100 && s.server->pendingHandshakes() < 3; ++i) runFor(s.io, 10ms);
  ASSERT_EQ(s.server->pendingHandshakes(), 3u);
  // Past the cap: the newcomers are accepted and wait (the server must see
  // their host), nobody is reset.
  auto waiting = s.rawConnect();
  ClientBurst real("127.0.0.1", s.server->boundPort(), 5);
  for (int i = 0; i < 1000 && s.server->waitingHandshakes() < 6; ++i) runFor(s.io, 10ms);
  runFor(s.io, 100ms);
  EXPECT_EQ(s.server->pendingHandshakes(), 3u);
  EXPECT_EQ(s.server->waitingHandshakes(), 6u);
  EXPECT_FALSE(closedByServer(waiting));
  EXPECT_EQ(real.failed.load(), 0);
  EXPECT_TRUE(s.outcomes.empty());
  EXPECT_EQ(countLines(cap, "refused at once"), 0u);
  // The silent peers leave: the server accepts again and serves everyone.
  silent.clear();
  waiting.close();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s.outcomes.size() < 5 && std::chrono::steady_clock::now() < deadline) runFor(s.io, 10ms);
  ASSERT_TRUE(real.done(5));
  EXPECT_EQ(real.sent.load(), 5);
  std::multiset<std::string> got(s.outcomes.begin(), s.outcomes.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"value:0", "value:1", "value:2", "value:3", "value:4"}));
  for (int i = 0; i < 100 && s.server->pendingHandshakes() > 0; ++i) runFor(s.io, 10ms);
  EXPECT_EQ(s.server->pendingHandshakes(), 0u);

  for (auto bad : {std::pair{0, 1}, std::pair{1, 0}}) {
    link::ServerTCP::Config none;
    none.authKey = "k";
    none.maxPendingHandshakes = static_cast<std::size_t>(bad.first);
    none.maxPendingHandshakesPerHost = static_cast<std::size_t>(bad.second);
    EXPECT_THROW(link::ServerTCP::create(none), std::invalid_argument);
  }
}

TEST(LinkLimits, AHostHoldsItsShareOfTheHandshakeSlotsAndAnotherHostIsServedAtOnce) {
  logger::ScopedCapture cap;
  link::ServerTCP::Config config;
  config.maxPendingHandshakes = 8;
  config.maxPendingHandshakesPerHost = 2;
  config.maxWaitingHandshakes = 3;
  config.handshakeTimeout = 300;  // nothing here ends by a time-out
  ReadingServer s(config);
  // 127.0.0.1: two in their handshake, three waiting for them, four past
  // both, closed at once with one line for the host.
  std::vector<asio::ip::tcp::socket> held, closed;
  for (int i = 0; i < 5; ++i) held.push_back(s.rawConnect());
  for (int i = 0; i < 100 && s.server->waitingHandshakes() < 3; ++i) runFor(s.io, 10ms);
  for (int i = 0; i < 4; ++i) closed.push_back(s.rawConnect());
  for (int i = 0; i < 300 && !std::all_of(closed.begin(), closed.end(), closedByServer); ++i) runFor(s.io, 10ms);
  EXPECT_TRUE(std::all_of(closed.begin(), closed.end(), closedByServer));
  EXPECT_EQ(s.server->pendingHandshakes(), 2u);
  EXPECT_EQ(s.server->waitingHandshakes(), 3u);
  EXPECT_EQ(countLines(cap, "handshake with 127.0.0.1:"), 1u);
  EXPECT_TRUE(cap.contains("refused at once: 2 handshakes from 127.0.0.1 are pending and 3 connections wait "
                           "(the server's limits)"))
      << (cap.texts().empty() ? "" : cap.texts()[0]);
  for (auto& h : held) EXPECT_FALSE(closedByServer(h));

  // Another host is served while the first holds its share.
  {
    ClientBurst other("127.0.0.2", s.server->boundPort(), 1);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (s.outcomes.empty() && std::chrono::steady_clock::now() < deadline) runFor(s.io, 10ms);
  }
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0], "value:0");
  EXPECT_EQ(s.server->pendingHandshakes(), 2u);
  EXPECT_EQ(s.server->waitingHandshakes(), 3u);

  // A real client of the first host waits behind its host's idle sockets and
  // is served once they go: the oldest waiting ones take the freed slots.
  held.erase(held.begin(), held.begin() + 2);
  for (int i = 0; i < 300 && s.server->waitingHandshakes() != 1; ++i) runFor(s.io, 10ms);
  EXPECT_EQ(s.server->pendingHandshakes(), 2u);  // two of the waiting ones
  EXPECT_EQ(s.server->waitingHandshakes(), 1u);
  ClientBurst mine("127.0.0.1", s.server->boundPort(), 1);
  for (int i = 0; i < 300 && s.server->waitingHandshakes() != 2; ++i) runFor(s.io, 10ms);
  EXPECT_EQ(s.server->waitingHandshakes(), 2u);  // the last idle one and the client
  EXPECT_EQ(s.outcomes.size(), 1u);
  held.clear();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s.outcomes.size() < 2 && std::chrono::steady_clock::now() < deadline) runFor(s.io, 10ms);
  ASSERT_EQ(s.outcomes.size(), 2u);
  EXPECT_EQ(s.outcomes[1], "value:0");
  EXPECT_EQ(mine.failed.load(), 0);
}

namespace {

// A TCP socket from `source` (a loopback address) to the server that says
// nothing.
asio::ip::tcp::socket rawConnectFrom(asio::io_context& io, const std::string& source, std::uint16_t port) {
  asio::ip::tcp::socket sock(io);
  sock.open(asio::ip::tcp::v4());
  sock.bind({asio::ip::make_address(source), 0});
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  return sock;
}

}  // namespace

// One host's idle sockets take every waiting place (its share of the
// handshakes and all 1,024 places behind them); a burst from another host
// still gets in whole: each of its connections that must wait takes the
// place of the idle host's newest waiting one.
TEST(LinkLimits, ABurstFromOneHostIsServedWholeBesideAnotherHostsThousandsOfIdleSockets) {
  logger::ScopedCapture cap;
  // 3,000 idle sockets, the server's ends of those it keeps, 200 clients
  // with both ends: about 4,500 descriptors.
  rlim_t limit = descriptorLimit(5000);
  const int idle = static_cast<int>(std::min<rlim_t>(3000, limit > 2200 ? limit - 1900 : 300));
  if (idle < 3000) std::cerr << "descriptor limit " << limit << ": " << idle << " idle sockets\n";
  constexpr int kClients = 200;
  link::ServerTCP::Config config;
  config.handshakeTimeout = 300;  // the idle sockets hold their places for the whole test
  ReadingServer s(config);
  std::vector<asio::ip::tcp::socket> sockets;
  sockets.reserve(static_cast<std::size_t>(idle));
  for (int i = 0; i < idle; ++i) {
    sockets.push_back(s.rawConnect());
    if (i % 200 == 199) runFor(s.io, 1ms);
  }
  const std::size_t share = link::kDefaultMaxPendingHandshakesPerHost;
  const std::size_t waits = std::min<std::size_t>(link::kDefaultMaxWaitingHandshakes, static_cast<std::size_t>(idle) - share);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((s.server->pendingHandshakes() != share || s.server->waitingHandshakes() != waits) &&
         std::chrono::steady_clock::now() < deadline) {
    runFor(s.io, 10ms);
  }
  ASSERT_EQ(s.server->pendingHandshakes(), share);
  ASSERT_EQ(s.server->waitingHandshakes(), waits);
  {
    ClientBurst burst("127.0.0.2", s.server->boundPort(), kClients);
    deadline = std::chrono::steady_clock::now() + 240s;
    while (s.outcomes.size() < kClients && std::chrono::steady_clock::now() < deadline && burst.failed == 0) {
      runFor(s.io, 10ms);
    }
    while (!burst.done(kClients) && std::chrono::steady_clock::now() < deadline) runFor(s.io, 10ms);
    EXPECT_EQ(burst.failed.load(), 0);
    EXPECT_EQ(burst.sent.load(), kClients);
  }
  EXPECT_EQ(s.outcomes.size(), static_cast<std::size_t>(kClients));
  std::set<std::string> distinct(s.outcomes.begin(), s.outcomes.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClients));
  EXPECT_LE(s.server->waitingHandshakes(), link::kDefaultMaxWaitingHandshakes);
  EXPECT_EQ(s.server->pendingHandshakes(), share);  // the idle host's, still
  // Nothing of the burst's host was refused or closed: the idle host paid.
  EXPECT_EQ(countLines(cap, "handshake with 127.0.0.2:"), 0u);
}

// 64 idle handshakes from each of four hosts take every handshake slot; a
// client from a fifth host takes the slot of the oldest idle handshake of a
// host that holds the most, and is served long before the idle ones' time
// limit, however often the idle hosts renew their sockets. The time from
// connect to served is the figure: asserted below 10 s (the idle
// handshakes' limit here is 300 s; a slot that only their time-out frees
// would take that long).
TEST(LinkLimits, FourHostsIdleHandshakesDoNotKeepAFifthHostWaiting) {
  logger::ScopedCapture cap;
  link::ServerTCP::Config config;
  config.handshakeTimeout = 300;
  ReadingServer s(config);
  const std::size_t share = link::kDefaultMaxPendingHandshakesPerHost;
  const std::vector<std::string> idleHosts{"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  ASSERT_EQ(share * idleHosts.size(), link::kDefaultMaxPendingHandshakes);
  std::vector<asio::ip::tcp::socket> idle;
  for (const auto& h : idleHosts) {
    for (std::size_t i = 0; i < share; ++i) idle.push_back(rawConnectFrom(s.io, h, s.server->boundPort()));
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s.server->pendingHandshakes() != link::kDefaultMaxPendingHandshakes &&
         std::chrono::steady_clock::now() < deadline) {
    runFor(s.io, 10ms);
  }
  ASSERT_EQ(s.server->pendingHandshakes(), link::kDefaultMaxPendingHandshakes);
  double slowest = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto started = std::chrono::steady_clock::now();
    {
      ClientBurst one("127.0.0.2", s.server->boundPort(), 1);
      deadline = started + 60s;
      while (s.outcomes.size() < static_cast<std::size_t>(round + 1) && std::chrono::steady_clock::now() < deadline) {
        runFor(s.io, 5ms);
      }
      while (!one.done(1) && std::chrono::steady_clock::now() < deadline) runFor(s.io, 5ms);
      EXPECT_EQ(one.sent.load(), 1);
    }
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ASSERT_EQ(s.outcomes.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(s.outcomes.back(), "value:0");
    // One idle socket gave way per round; its host renews it at once.
    std::size_t closed = 0;
    for (auto& sock : idle) {
      if (sock.is_open() && closedByServer(sock)) {
        ++closed;
        auto ep = sock.local_endpoint().address().to_string();
        sock.close();
        sock = rawConnectFrom(s.io, ep, s.server->boundPort());
      }
    }
    EXPECT_EQ(closed, 1u);
    deadline = std::chrono::steady_clock::now() + 60s;
    while (s.server->pendingHandshakes() != link::kDefaultMaxPendingHandshakes &&
           std::chrono::steady_clock::now() < deadline) {
      runFor(s.io, 10ms);
    }
    EXPECT_EQ(s.server->pendingHandshakes(), link::kDefaultMaxPendingHandshakes);
  }
  std::printf("fifth host's client served after %.3f s at the slowest\n", slowest);
  ::testing::Test::RecordProperty("slowest_served_s", std::to_string(slowest));
  EXPECT_LT(slowest, 10.0);
  EXPECT_TRUE(cap.contains("closed in its handshake to make room for a connection from another host"));
  EXPECT_EQ(countLines(cap, "handshake with 127.0.0.2:"), 0u);
}

TEST(LinkLimits, ABurstOfAThousandFramedClientsIsServedWhole) {
  // Default slots (a share per host, the others waiting), and one share as
  // large as the cap (the kernel's backlog holds the excess).
  const struct {
    const char* name;
    std::size_t perHost;
  } cases[] = {{"default share", link::kDefaultMaxPendingHandshakesPerHost},
               {"share of the whole cap", link::kDefaultMaxPendingHandshakes}};
  constexpr int kClients = 1000;
  ASSERT_GE(descriptorLimit(2 * kClients + 256), static_cast<rlim_t>(2 * kClients + 256));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    logger::ScopedCapture cap;
    link::ServerTCP::Config config;
    config.maxPendingHandshakesPerHost = k.perHost;
    config.handshakeTimeout = 300;
    ReadingServer s(config);
    std::size_t mostPending = 0;
    {
      ClientBurst burst("127.0.0.1", s.server->boundPort(), kClients);
      auto deadline = std::chrono::steady_clock::now() + 240s;
      while (s.outcomes.size() < kClients && std::chrono::steady_clock::now() < deadline) {
        runFor(s.io, 5ms);
        mostPending = std::max(mostPending, s.server->pendingHandshakes());
        if (burst.failed > 0) break;
      }
      EXPECT_EQ(burst.failed.load(), 0);
    }
    EXPECT_EQ(s.outcomes.size(), static_cast<std::size_t>(kClients));
    std::set<std::string> distinct(s.outcomes.begin(), s.outcomes.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClients));
    EXPECT_LE(mostPending, k.perHost);
    EXPECT_EQ(countLines(cap, "refused at once"), 0u);
  }
}

TEST(LinkLimits, ARealClientIsServedWhileAnotherHostHoldsThousandsOfIdleSockets) {
  logger::ScopedCapture cap;
  // 3,000 idle sockets and the server's ends of those it keeps (a share in
  // the handshake, the waiting ones): about 4,100 descriptors in this
  // process. Where the hard limit is lower the attack is scaled to it.
  rlim_t limit = descriptorLimit(4500);
  const int idle = static_cast<int>(std::min<rlim_t>(3000, limit > 1700 ? limit - 1400 : 300));
  if (idle < 3000) std::cerr << "descriptor limit " << limit << ": " << idle << " idle sockets\n";
  link::ServerTCP::Config config;
  config.handshakeTimeout = 300;  // the idle sockets hold their slots for the whole test
  ReadingServer s(config);
  std::vector<asio::ip::tcp::socket> sockets;
  sockets.reserve(static_cast<std::size_t>(idle));
  for (int i = 0; i < idle; ++i) {
    sockets.push_back(s.rawConnect());
    if (i % 200 == 199) runFor(s.io, 1ms);  // the server keeps accepting meanwhile
  }
  const std::size_t share = link::kDefaultMaxPendingHandshakesPerHost;
  const std::size_t waits = std::min<std::size_t>(link::kDefaultMaxWaitingHandshakes, static_cast<std::size_t>(idle) - share);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((s.server->pendingHandshakes() != share || s.server->waitingHandshakes() != waits) &&
         std::chrono::steady_clock::now() < deadline) {
    runFor(s.io, 10ms);
  }
  EXPECT_EQ(s.server->pendingHandshakes(), share);
  EXPECT_EQ(s.server->waitingHandshakes(), waits);
  ClientBurst other("127.0.0.2", s.server->boundPort(), 1);
  deadline = std::chrono::steady_clock::now() + 60s;
  while (s.outcomes.empty() && std::chrono::steady_clock::now() < deadline) runFor(s.io, 10ms);
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0], "value:0");
  // Served while the idle sockets still hold everything they held.
  EXPECT_EQ(s.server->pendingHandshakes(), share);
  EXPECT_EQ(s.server->waitingHandshakes(), waits);
  EXPECT_EQ(countLines(cap, "handshake with 127.0.0.1:"), static_cast<std::size_t>(idle) > share + waits ? 1u : 0u);
}

TEST(LinkLimits, AnAddressThatCannotBeTakenIsOneLineWithoutTheLibrarysSourceLocation) {
  asio::io_context io;
  auto cb = [](std::shared_ptr<PickleCxn>) -> awaitable<void> { co_return; };
  // An address of no local interface (TEST-NET-1).
  link::ServerTCP::Config config;
  config.cb = cb;
  config.authKey = "k";
  config.host = "192.0.2.1";
  config.port = 0;
  auto far = link::ServerTCP::create(config);
  try {
    runTask(io, far->listen());
    FAIL();
  } catch (const link::ListenError& e) {
    EXPECT_EQ(e.code().value(), EADDRNOTAVAIL);
    EXPECT_STREQ(e.what(), "bind 192.0.2.1:0: Cannot assign requested address");
  }
}

TEST(LinkLimits, AHandshakeTimeOutNotAboveZeroIsRefusedWhereItIsSet) {
  auto cb = [](std::shared_ptr<PickleCxn>) -> awaitable<void> { co_return; };
  for (double bad : {0.0, -1.0, std::nan("")}) {
    SCOPED_TRACE(bad);
    link::ServerTCP::Config tcp{.cb = cb, .authKey = "k", .host = std::string("127.0.0.1"), .port = 0,
                                .handshakeTimeout = bad};
    EXPECT_THROW(link::ServerTCP::create(tcp), std::invalid_argument);
    link::ServerUnix::Config unixConfig{.cb = cb, .authKey = "k", .path = std::string("/tmp/none.sock"),
                                        .handshakeTimeout = bad};
    EXPECT_THROW(link::ServerUnix::create(unixConfig), std::invalid_argument);
    asio::io_context io;
    link::ClientTCP c(Bytes("k"), "127.0.0.1", 1);
    c.handshakeTimeout = bad;
    try {
      runTask(io, c.connect());
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("handshake time-out must be above 0 seconds"),
                std::string::npos);
    }
    EXPECT_FALSE(c.cxn);
  }
}

// ---------------------------------------------------------------------------
// Unix socket files

namespace {

struct UnixSide {
  asio::io_context io;
  std::string path;
  std::shared_ptr<link::ServerUnix> server;
  explicit UnixSide(std::string p) : path(std::move(p)) {
    auto cb = [](std::shared_ptr<PickleCxn> cxn) -> awaitable<void> {
      auto v = co_await cxn->readObj();
      co_await cxn->writeObj(v);
    };
    server = link::ServerUnix::create({.cb = cb, .authKey = "k", .path = path});
  }
  void listen() { runTask(io, server->listen()); }
  corvane::Value roundTrip(corvane::Value v) {
    link::ClientUnix c(Bytes("k"), path);
    runTask(io, c.connect());
    runTask(io, c.writeObj(v));
    return runTask(io, c.cxn->readObj());
  }
};

// A socket file with nobody listening: bound, then closed without unlink.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace

TEST(LinkUnixSocketFile, AStaleSocketIsReplacedALiveOneOrAnotherFileIsLeftAlone) {
  TempDir dir;
  {
    std::string stale = (dir.path() / "stale.sock").string();
    leaveStaleSocket(stale);
    UnixSide side(stale);
    side.listen();
    EXPECT_EQ(side.roundTrip("after stale"), "after stale");
  }
  {
    std::string live = (dir.path() / "live.sock").string();
    UnixSide first(live);
    first.listen();
    UnixSide second(live);
    try {
      second.listen();
      FAIL();
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::address_in_use);
      EXPECT_EQ(std::string(e.what()), "bind " + live + ": Address already in use");
    }
    EXPECT_EQ(first.roundTrip("still served"), "still served");
  }
  {
    // What is in the way is named, not the system's "Address already in use".
    std::string plain = (dir.path() / "plain.txt").string();
    writeFile(plain, "keep me");
    std::string folder = (dir.path() / "folder").string();
    std::filesystem::create_directory(folder);
    std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> inTheWay[] = {
        {plain, "a regular file"}, {folder, "a directory"}, {fifo, "a named pipe"}};
    for (const auto& [path, what] : inTheWay) {
      UnixSide side(path);
      try {
        side.listen();
        ADD_FAILURE() << path;
      } catch (const link::ListenError& e) {
        EXPECT_EQ(e.code(), asio::error::address_in_use);
        EXPECT_EQ(std::string(e.what()), "bind " + path + ": " + what + " is there, not a socket; it was left alone");
      }
    }
    EXPECT_EQ(readFile(plain), "keep me");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
}

TEST(LinkUnixSocketFile, AnOrderlyCloseRemovesTheSocketFile) {
  TempDir dir;
  std::string path = (dir.path() / "s.sock").string();
  {
    UnixSide side(path);
    side.listen();
    ASSERT_TRUE(std::filesystem::exists(path));
    side.server->close();
    runFor(side.io, 50ms);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  {
    // Its loop ending is an orderly close too.
    UnixSide side(path);
    side.listen();
    EXPECT_EQ(side.roundTrip(1), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LinkUnixSocketFile, AServerKilledHardIsFollowedByOneThatListensOnTheSamePath) {
  TempDir dir;
  std::string path = (dir.path() / "crash.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    UnixSide side(path);
    side.listen();
    char ok = 'r';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    side.io.run();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  {
    UnixSide probe(path);  // the child's server answers
    EXPECT_EQ(probe.roundTrip("child"), "child");
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(path));  // left behind by the crash

  UnixSide next(path);
  next.listen();
  EXPECT_EQ(next.roundTrip("restarted"), "restarted");
}
