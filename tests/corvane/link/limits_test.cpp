// Servers and clients against hostile or broken peers: memory held by
// announced sizes, stalled frames, port scans, restarts after a crash.
#include "corvane/core/log.h"
#include "corvane/link/client.h"
#include "corvane/link/server.h"
#include "support.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>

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

TEST(LinkLimits, ConnectionsPastThePendingHandshakeCapAreClosedAtOnceAndCounted) {
  logger::ScopedCapture cap;
  link::ServerTCP::Config config;
  config.maxPendingHandshakes = 3;
  ReadingServer s(config);
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(s.rawConnect());
  for (int i = 0; i < 100 && s.server->pendingHandshakes() < 3; ++i) runFor(s.io, 10ms);
  ASSERT_EQ(s.server->pendingHandshakes(), 3u);
  // Past the cap: closed at once, long before the handshake time-out.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    auto extra = s.rawConnect();
    auto fut = std::async(std::launch::async, [&extra] {
      char byte;
      boost::system::error_code ec;
      extra.read_some(asio::buffer(&byte, 1), ec);
      return ec;
    });
    while (fut.wait_for(0ms) != std::future_status::ready) runFor(s.io, 10ms);
    EXPECT_EQ(fut.get(), asio::error::eof) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(s.server->pendingHandshakes(), 3u);
  // One warning line for the host; the other refusals are counted for its next line.
  EXPECT_EQ(countLines(cap, "handshake with 127.0.0.1:"), 1u);
  EXPECT_TRUE(cap.contains("refused at once: 3 handshakes are pending (the server's limit)"));
  // The silent peers leave: their slots are free again and a real client is served.
  silent.clear();
  for (int i = 0; i < 100 && s.server->pendingHandshakes() > 0; ++i) runFor(s.io, 10ms);
  EXPECT_EQ(s.server->pendingHandshakes(), 0u);
  auto c = s.client();
  runTask(s.io, c->writeObj("served"));
  s.waitForOutcomes(1);
  ASSERT_EQ(s.outcomes.size(), 1u);
  EXPECT_EQ(s.outcomes[0], "value:\"served\"");
  EXPECT_EQ(s.server->pendingHandshakes(), 0u);
  link::ServerTCP::Config none;
  none.authKey = "k";
  none.maxPendingHandshakes = 0;
  EXPECT_THROW(link::ServerTCP::create(none), std::invalid_argument);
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
    std::string plain = (dir.path() / "plain.txt").string();
    writeFile(plain, "keep me");
    UnixSide side(plain);
    EXPECT_THROW(side.listen(), boost::system::system_error);
    EXPECT_EQ(readFile(plain), "keep me");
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
