// The relayhub program as a user runs it: a real process, its standard
// error, signals and exit status.
#include "support.h"

#include "corvane/core/clock.h"
#include "corvane/link/websocket.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace linktest;

namespace {

const std::string kProgram = std::string(STRAVIK_BINARY_DIR) + "/corvane/relayhub";
// Debian's python3, where python3-websockets lives.
const char* const kPython = "/usr/bin/python3";

std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// The program with its standard error in a file.
struct ProgramRun {
  explicit ProgramRun(std::vector<std::string> args) : log(dir.path() / "stderr.txt") {
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kProgram.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ProgramRun() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string err() const { return std::filesystem::exists(log) ? readFile(log) : ""; }
  bool waitFor(const std::string& text, int count = 1, std::chrono::milliseconds limit = 15000ms) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto e = err();
      int n = 0;
      for (auto at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The exit status, or -1 when the program did not end within `limit`.
  // With `resend`, that signal goes every millisecond until the end: one of
  // them lands in whatever step of the shutdown is slow.
  int wait(std::chrono::milliseconds limit = 15000ms, int resend = 0) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      if (resend) ::kill(pid, resend);
      std::this_thread::sleep_for(resend ? 1ms : 20ms);
    }
  }
  TempDir dir;
  std::filesystem::path log;
  pid_t pid = -1;
  bool exited = false;
};

}  // namespace

TEST(RelayHubProgram, RetriesAnUnreachableUpstreamAndEndsCleanlyOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto port = freePort(), up = freePort();
    std::string upstream = "ws://127.0.0.1:" + std::to_string(up);
    ProgramRun run({"127.0.0.1", std::to_string(port), upstream});
    ASSERT_TRUE(run.waitFor("Listening on [127.0.0.1]:" + std::to_string(port))) << run.err();
    if (sig == SIGTERM) {
      // Every 3 s: the attempt, its address and the failure.
      ASSERT_TRUE(run.waitFor("Failed to connect?", 2, 10000ms)) << run.err();
      auto e = run.err();
      auto listening = e.find("Listening on"), connecting = e.find("Connecting to upstream...");
      auto address = e.find("Connecting to upstream: " + upstream), failed = e.find("Failed to connect?");
      EXPECT_LT(listening, connecting);
      EXPECT_LT(connecting, address);
      EXPECT_LT(address, failed);
    } else {
      ASSERT_TRUE(run.waitFor("Failed to connect?")) << run.err();
    }
    ASSERT_EQ(::kill(run.pid, sig), 0);
    // More signals during the shutdown change nothing, up to the exit itself.
    EXPECT_EQ(run.wait(15000ms, sig), 0) << run.err();
    auto e = run.err();
    auto once = e.find("Exiting due to user signal...");
    ASSERT_NE(once, std::string::npos) << e;
    EXPECT_EQ(e.find("Exiting due to user signal...", once + 1), std::string::npos) << e;
    EXPECT_EQ(e.find("Failure?"), std::string::npos);
  }
}

TEST(RelayHubProgram, DefaultsListenOnLoopback6222ForUpstream4442) {
  ProgramRun run({});
  // "Listening on" the address once bound, "cannot listen on" it where the
  // port is taken.
  ASSERT_TRUE(run.waitFor("[127.0.0.1]:6222")) << run.err();
  if (run.err().find("Address already in use") != std::string::npos) {
    GTEST_SKIP() << "port 6222 is in use on this machine";
  }
  ASSERT_NE(run.err().find("Listening on [127.0.0.1]:6222"), std::string::npos) << run.err();
  ASSERT_TRUE(run.waitFor("Connecting to upstream: ws://127.0.0.1:4442")) << run.err();
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.err();
}

TEST(RelayHubProgram, ABusyPortEndsTheProgramWithFailure) {
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  busy.listen();
  auto port = busy.local_endpoint().port();
  ProgramRun run({"127.0.0.1", std::to_string(port)});
  EXPECT_EQ(run.wait(), 1) << run.err();
  auto e = run.err();
  // Nothing listens, so nothing says it does.
  EXPECT_EQ(e.find("Listening on"), std::string::npos) << e;
  EXPECT_NE(e.find("Failure?"), std::string::npos) << e;
  EXPECT_EQ(e.find("Connecting to upstream"), std::string::npos) << e;
  // The reason in one line, without the library's source location.
  EXPECT_NE(e.find("Failure? cannot listen on [127.0.0.1]:" + std::to_string(port) + ": bind: Address already in use\n"),
            std::string::npos)
      << e;
  EXPECT_EQ(e.find("/usr/include"), std::string::npos) << e;
}

// Clients that subscribe as many keys as the caps allow and leave again, in
// a loop: the hub keeps serving, and SIGTERM still ends it at once.
TEST(RelayHubProgram, SigtermEndsTheProgramPromptlyUnderASubscriptionFlood) {
  auto port = freePort();
  ProgramRun run({"127.0.0.1", std::to_string(port), "ws://127.0.0.1:" + std::to_string(freePort())});
  ASSERT_TRUE(run.waitFor("Listening on [127.0.0.1]:" + std::to_string(port))) << run.err();
  asio::io_context io;
  std::atomic<int> acks{0};
  std::atomic<bool> stop{false};
  auto flood = [&](int who) -> awaitable<void> {
    for (int round = 0; !stop; ++round) {
      std::string req = "{\"subscribe\":[";
      for (int k = 0; k < 10000; ++k) {
        if (k) req += ',';
        req += "\"F" + std::to_string(who) + "." + std::to_string(round) + "." + std::to_string(k) + "\"";
      }
      req += "]}";
      try {
        auto ws = co_await link::openWebSocket("ws://127.0.0.1:" + std::to_string(port), {});
        co_await ws->send(req);
        if (co_await ws->receive()) ++acks;
        co_await ws->close();
      } catch (const std::exception&) {
        co_return;  // the hub is gone
      }
    }
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(io, flood(i), asio::detached);
  std::thread loop([&] { io.run(); });
  auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (acks < 40 && std::chrono::steady_clock::now() < giveUp && run.wait(10ms) == -1) {
  }
  ASSERT_GE(acks.load(), 40) << run.err();
  ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
  int status = run.wait(3000ms);
  stop = true;
  loop.join();
  EXPECT_EQ(status, 0) << run.err();
  EXPECT_NE(run.err().find("Exiting due to user signal..."), std::string::npos);
}

// The program's resident memory and its peak, in KiB.
std::pair<long, long> residentKiB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const std::string& name) {
    auto at = status.find(name + ":");
    return at == std::string::npos ? -1L : std::stol(status.substr(at + name.size() + 1));
  };
  return {field("VmRSS"), field("VmHWM")};
}

// 255 clients of one host (with the `all` client, the most one address may
// open) each subscribe the same 10,000 keys at once, within every
// per-client cap, while the upstream sends a message every 5 ms to an `all`
// client. The host's share of (client, key) pairs (250,000) takes 25 of
// them and refuses the rest with the cap reply, so the hub's memory stays
// bounded; request work goes in slices, so the `all` client's messages keep
// coming. The figures (memory growth, longest gap) are printed and kept as
// test properties; the bounds are loose enough for a sanitized build on a
// loaded machine, and far below what holding every pair (about 445 MB in
// Release) or one request at a time in the hub's thread (seconds) costs.
TEST(RelayHubProgram, TheSameKeysFromManyClientsStayInTheHostsShareAndDelayNoMessage) {
  asio::io_context io;
  std::uint16_t upPort = freePort(), port = freePort();
  link::ServerWebSocket::Config uc;
  uc.host = "127.0.0.1";
  uc.port = upPort;
  auto upServer = link::ServerWebSocket::create(uc);
  auto upstream = std::make_shared<std::shared_ptr<link::WebSocketConnection>>();
  auto upHandle = runTask(io, upServer->serveConnections([upstream](auto ws, std::string) -> awaitable<void> {
    *upstream = ws;
    while (co_await ws->receive()) {
    }
  })());
  // Under the address sanitizer, freed blocks are held back (its
  // quarantine) and would count as the hub's memory.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string saved = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("quarantine_size_mb=1").c_str(), 1);
  ProgramRun run({"127.0.0.1", std::to_string(port), "ws://127.0.0.1:" + std::to_string(upPort)});
  if (asan) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(run.waitFor("Listening on [127.0.0.1]:" + std::to_string(port))) << run.err();
  auto end = std::chrono::steady_clock::now() + 15s;
  while (!*upstream && std::chrono::steady_clock::now() < end) runFor(io, 10ms);
  ASSERT_TRUE(*upstream) << run.err();
  const std::string uri = "ws://127.0.0.1:" + std::to_string(port);
  auto all = runTask(io, link::openWebSocket(uri, {}));
  runTask(io, all->send(R"({"subscribe:all":true})"));
  ASSERT_TRUE(runTask(io, all->receive()));
  const long before = residentKiB(run.pid).first;

  bool stop = false;
  int sent = 0;
  asio::co_spawn(io, [](std::shared_ptr<link::WebSocketConnection> up, bool* stop, int* sent) -> awaitable<void> {
    while (!*stop) {
      co_await up->send("tick " + std::to_string((*sent)++));
      co_await corvane::clock::sleep(5ms);
    }
  }(*upstream, &stop, &sent), asio::detached);
  int received = 0;
  bool outOfOrder = false;
  double longestGap = 0;
  asio::co_spawn(io, [](std::shared_ptr<link::WebSocketConnection> c, int* received, double* gap,
                        bool* outOfOrder) -> awaitable<void> {
    auto prev = std::chrono::steady_clock::now();
    while (auto m = co_await c->receive()) {
      auto now = std::chrono::steady_clock::now();
      *gap = std::max(*gap, std::chrono::duration<double>(now - prev).count());
      prev = now;
      if (m->data != "tick " + std::to_string(*received)) {
        *outOfOrder = true;
        co_return;
      }
      ++*received;
    }
  }(all, &received, &longestGap, &outOfOrder), asio::detached);

  std::string request = "{\"subscribe\":[";
  for (int k = 0; k < 10000; ++k) request += (k ? ",\"" : "\"") + std::string("KEY.") + std::to_string(k) + "\"";
  request += "]}";
  const std::string shareFull = R"({"error":"Too many subscriptions from one host: at most 250000"})";
  int accepted = 0, refused = 0, other = 0;
  std::vector<std::shared_ptr<link::WebSocketConnection>> clients;
  for (int i = 0; i < 255; ++i) {
    asio::co_spawn(io, [](std::string uri, const std::string* request, const std::string* shareFull, int* accepted,
                          int* refused, int* other,
                          std::vector<std::shared_ptr<link::WebSocketConnection>>* keep) -> awaitable<void> {
      try {
        auto ws = co_await link::openWebSocket(uri, {});
        keep->push_back(ws);
        co_await ws->send(*request);
        auto first = co_await ws->receive();
        // The acknowledgement is the request's first 200 characters.
        if (first && first->data == request->substr(0, 200)) {
          ++*accepted;
        } else if (first && first->data == *shareFull && (co_await ws->receive())) {
          ++*refused;
        } else {
          ++*other;
        }
      } catch (const std::exception&) {
        ++*other;
      }
    }(uri, &request, &shareFull, &accepted, &refused, &other, &clients), asio::detached);
  }
  end = std::chrono::steady_clock::now() + 120s;
  while (accepted + refused + other < 255 && std::chrono::steady_clock::now() < end) runFor(io, 20ms);
  // A few more messages after the last reply: none of them waits either.
  int target = received + 20;
  while (received < target && std::chrono::steady_clock::now() < end) runFor(io, 10ms);
  auto [after, peak] = residentKiB(run.pid);
  stop = true;
  const double growthMiB = static_cast<double>(std::max(after, peak) - before) / 1024;
  std::printf("hub memory: %.1f MiB before, %.1f MiB growth (peak %.1f MiB); longest gap of the all client %.0f ms "
              "over %d messages\n",
              static_cast<double>(before) / 1024, growthMiB, static_cast<double>(peak) / 1024, longestGap * 1000,
              received);
  ::testing::Test::RecordProperty("hub_memory_growth_mib", std::to_string(growthMiB));
  ::testing::Test::RecordProperty("longest_gap_ms", std::to_string(longestGap * 1000));
  EXPECT_EQ(accepted, 25) << run.err();
  // The rest are refused by the host's subscription share, or closed before
  // their request is read whole: 255 requests of 110 KB in assembly at once
  // from one host pass that host's share of the server's byte budget.
  EXPECT_EQ(refused + other, 230);
  EXPECT_GE(received, 20);
  EXPECT_FALSE(outOfOrder) << "the all client got every message in order";
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's shadow of every page the program touches counts
  // as its memory too, several times over.
  const double boundMiB = 2048.0;
#else
  const double boundMiB = 320.0;
#endif
  EXPECT_LT(growthMiB, boundMiB);
  EXPECT_LT(longestGap, 2.0);
  ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.wait(5000ms), 0) << run.err();
  upHandle->close();
}

TEST(RelayHubProgram, TheParserRefusesABadCommandLineBeforeAnyLogLine) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"127.0.0.1", "abc"}, {"127.0.0.1", "0"}, {"127.0.0.1", "65536"}, {"127.0.0.1", "1", "ws://x", "extra"}}) {
    SCOPED_TRACE(args[1]);
    ProgramRun run(args);
    int status = run.wait();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    auto e = run.err();
    EXPECT_EQ(e.find("INFO"), std::string::npos) << e;
    EXPECT_EQ(e.find("Listening"), std::string::npos) << e;
  }
  ProgramRun help({"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.err().rfind("Simple helper to run a proxy interactively.", 0), 0u) << help.err();
}

TEST(RelayHubProgram, EndToEndBetweenPythonPeers) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  std::string cmd = std::string(kPython) + " " + STRAVIK_SOURCE_DIR + "/tests/corvane/link/peers/relay_e2e.py " +
                    kProgram + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (auto n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}

TEST(RelayHubProgram, EndToEndFromAPythonWssUpstream) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  TempDir dir;
  auto cert = makeTestCertificate("IP:127.0.0.1");
  writeFile(dir.path() / "cert.pem", cert.certPem);
  writeFile(dir.path() / "key.pem", cert.keyPem);
  std::string cmd = std::string(kPython) + " " + STRAVIK_SOURCE_DIR + "/tests/corvane/link/peers/relay_e2e.py " +
                    kProgram + " " + (dir.path() / "cert.pem").string() + " " + (dir.path() / "key.pem").string() +
                    " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (auto n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
}
