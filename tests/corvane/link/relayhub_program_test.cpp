// The relayhub program as a user runs it: a real process, its standard
// error, signals and exit status.
#include "support.h"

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
  int wait(std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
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
    ASSERT_TRUE(run.waitFor("Exiting due to user signal..."));
    ::kill(run.pid, sig);  // a second signal during shutdown changes nothing
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.err().find("Failure?"), std::string::npos);
  }
}

TEST(RelayHubProgram, DefaultsListenOnLoopback6222ForUpstream4442) {
  ProgramRun run({});
  ASSERT_TRUE(run.waitFor("Listening on [127.0.0.1]:6222")) << run.err();
  if (run.waitFor("Failure?", 1, 300ms)) GTEST_SKIP() << "port 6222 is in use on this machine";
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
  EXPECT_NE(e.find("Listening on [127.0.0.1]:" + std::to_string(port)), std::string::npos) << e;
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
