// Pipelines with websocket ends, run as a user would: the test program
// (source -> processors -> sink) in its own processes, real websocket peers
// on 127.0.0.1, signals from outside.
#include "corvane/core/log.h"
#include "corvane/core/value.h"
#include "corvane/flow/stagenet.h"
#include "corvane/link/websocket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

using corvane::awaitable;
using corvane::Value;
using namespace corvane::flow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = corvane::link;
namespace logger = corvane::logger;
using Ws = std::shared_ptr<net::WebSocketConnection>;

namespace {

std::string toolPath() {
  const char* bin = std::getenv("STRAVIK_BINARY_DIR");
  return std::string(bin ? bin : STRAVIK_BINARY_DIR) + "/tests/extra/tools/corvane-ws-pipeline";
}

std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Runs `op` on `io` until it completes, at most `limit` of real time.
template <class T>
T runTask(asio::io_context& io, awaitable<T> op, std::chrono::milliseconds limit = 10000ms) {
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task timed out");
    io.run_one_for(20ms);
  }
  return fut.get();
}

// Runs the loop until `done` holds, at most `limit`.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(10ms);
  }
  return true;
}

// One run of the program in a directory of its own.
class ProgramRun {
 public:
  explicit ProgramRun(std::vector<std::string> args) {
    dir_ = fs::temp_directory_path() / ("ws-pipeline-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_));
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      std::string tool = toolPath();
      std::vector<char*> argv{tool.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ProgramRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string log() const {
    std::string text;
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("generation-", 0) != 0) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      text += ss.str();
    }
    return text;
  }
  // The exit status, waiting at most 20 s.
  int status() {
    if (status_) return *status_;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        return *(status_ = -1);
      }
      ::usleep(10000);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }
  // Worker pids by child name, from the "Launched" lines. Read with find,
  // not std::regex: g++ 12 with the sanitizers warns inside libstdc++'s
  // regex compiler (a false -Wmaybe-uninitialized).
  std::map<std::string, int> workers() const {
    auto text = log();
    std::map<std::string, int> out;
    const std::string head = "Launched <Process name='", pidMark = "' pid=";
    for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      auto name = at + head.size();
      auto quote = text.find('\'', name);
      if (quote == std::string::npos || quote == name || text.compare(quote, pidMark.size(), pidMark) != 0) continue;
      auto digits = quote + pidMark.size();
      auto end = std::min(text.find_first_not_of("0123456789", digits), text.size());
      if (end == digits) continue;
      out[text.substr(name, quote - name)] = std::stoi(text.substr(digits, end - digits));
    }
    return out;
  }
  pid_t pid() const { return pid_; }

 private:
  static inline int serial_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Connects to a worker's listener, retrying while the worker starts.
Ws connectWhenUp(asio::io_context& io, std::uint16_t port) {
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    try {
      return runTask(io, net::openWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/", {}));
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > end) throw;
    }
    ::usleep(20000);
  }
}

// Everything a connection receives, until it ends.
awaitable<void> collect(Ws ws, std::shared_ptr<std::vector<Value>> into) {
  try {
    while (auto m = co_await ws->receive()) into->push_back(Value::parse(m->data));
  } catch (const std::exception&) {
  }
}

const std::vector<std::string> kSyms{"AAPL", "MSFT", "SPY", "QQQ", "IWM"};

// `rounds` arrays of one row per symbol, n counting from `from`.
std::vector<std::string> batches(int from, int rounds) {
  std::vector<std::string> out;
  for (int i = from; i < from + rounds; ++i) {
    Value rows = Value::array();
    for (auto& s : kSyms) rows.push_back(Value{{"sym", s}, {"n", i}});
    out.push_back(rows.dump());
  }
  return out;
}

// Every row once, in order per symbol, each symbol through one processor.
void expectRows(const std::vector<Value>& got, int perSym, const std::set<std::string>& processors) {
  std::map<std::string, int> next;
  std::map<std::string, std::string> by;
  for (auto& v : got) {
    if (v.value("sym", "") == "PROBE") continue;
    auto s = v["sym"].get<std::string>();
    EXPECT_EQ(v["n"], next[s]++) << v.dump();
    auto b = v["by"].get<std::string>();
    EXPECT_TRUE(processors.count(b)) << b;
    if (by.count(s)) {
      EXPECT_EQ(by[s], b) << s;
    }
    by[s] = b;
  }
  for (auto& s : kSyms) EXPECT_EQ(next[s], perSym) << s;
}

std::size_t rowsIn(const std::vector<Value>& got) {
  return static_cast<std::size_t>(
      std::count_if(got.begin(), got.end(), [](const Value& v) { return v.value("sym", "") != "PROBE"; }));
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct IgnoreSigpipe {
  IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

}  // namespace

TEST(WebSocketPipeline, ListeningEndsCarryEveryRowOnceInOrderAndABadClientEndsAlone) {
  logger::ScopedCapture quiet;  // the test's own client lines
  auto src = freePort(), sink = freePort();
  ProgramRun run({"--source-listen", std::to_string(src), "--sink-listen", std::to_string(sink), "--processors", "2"});
  asio::io_context io;
  auto out = connectWhenUp(io, sink);
  auto got = std::make_shared<std::vector<Value>>();
  asio::co_spawn(io, collect(out, got), asio::detached);
  auto in = connectWhenUp(io, src);
  // Until a probe comes through, the sink may not hold this client yet.
  ASSERT_TRUE(runUntil(io, [&] {
    if (!got->empty()) return true;
    runTask(io, in->send(R"({"sym":"PROBE"})"));
    io.restart();
    io.run_for(100ms);
    return !got->empty();
  }));

  // A client whose message is not JSON loses its connection; the others go on.
  auto bad = connectWhenUp(io, src);
  runTask(io, bad->send("not json"));
  bool badEnded = false;
  try {
    badEnded = !runTask(io, bad->receive(), 10000ms);
  } catch (const net::WebSocketClosedError&) {
    badEnded = true;
  }
  EXPECT_TRUE(badEnded);

  const int perSym = 20;
  for (auto& b : batches(0, perSym)) runTask(io, in->send(b));
  ASSERT_TRUE(runUntil(io, [&] { return rowsIn(*got) >= kSyms.size() * perSym; })) << rowsIn(*got);
  expectRows(*got, perSym, {"1.0", "1.1"});
  EXPECT_NE(run.log().find("Server websocket using client handler: forwardFromClient"), std::string::npos);
  EXPECT_NE(run.log().find("Exception while handling client message?"), std::string::npos);

  auto pids = run.workers();
  ASSERT_EQ(pids.size(), 4u);
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.status(), 253);
  for (auto& [name, pid] : pids) EXPECT_NE(::kill(pid, 0), 0) << name << " still runs";
}

TEST(WebSocketPipeline, AClientMessageNestedPastTheCapIsOneWarningAndTheNextMessageIsServed) {
  logger::ScopedCapture quiet;
  auto src = freePort(), sink = freePort();
  ProgramRun run({"--source-listen", std::to_string(src), "--sink-listen", std::to_string(sink), "--processors", "2"});
  asio::io_context io;
  auto out = connectWhenUp(io, sink);
  auto got = std::make_shared<std::vector<Value>>();
  asio::co_spawn(io, collect(out, got), asio::detached);
  auto in = connectWhenUp(io, src);
  ASSERT_TRUE(runUntil(io, [&] {
    runTask(io, in->send(R"({"sym":"PROBE"})"));
    io.restart();
    io.run_for(100ms);
    return !got->empty();
  }));
  auto other = connectWhenUp(io, src);
  // 200 KB: a row whose "x" nests 100,000 arrays deep; then one just past the cap.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  runTask(io, in->send(R"({"sym":"AAPL","x":)" + deep + "}"));
  runTask(io, other->send(R"([{"sym":"MSFT","x":)" + std::string(512, '[') + std::string(512, ']') + "}]"));
  runTask(io, in->send(R"({"sym":"AAPL","n":0})"));
  runTask(io, other->send(R"({"sym":"MSFT","n":0})"));
  ASSERT_TRUE(runUntil(io, [&] { return rowsIn(*got) >= 2; })) << rowsIn(*got);
  std::set<std::string> syms;
  for (auto& v : *got) syms.insert(v["sym"].get<std::string>());
  EXPECT_EQ(syms, (std::set<std::string>{"PROBE", "AAPL", "MSFT"}));
  auto pids = run.workers();
  ASSERT_EQ(pids.size(), 4u);
  for (auto& [name, pid] : pids) EXPECT_EQ(::kill(pid, 0), 0) << name;
  auto log = run.log();
  EXPECT_EQ(count(log, "[0.0] a client message of 200019 bytes nested deeper than 512 levels was dropped"), 1) << log;
  EXPECT_EQ(count(log, "[0.0] a client message of 1045 bytes nested deeper than 512 levels was dropped"), 1) << log;
  EXPECT_EQ(log.find("Exception while handling client message?"), std::string::npos) << log;
  EXPECT_EQ(log.find("shutting down program"), std::string::npos) << log;
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.status(), 253);
}

TEST(WebSocketPipeline, ASinkClientThatNeverReadsIsClosedAloneAndTheOthersGetEveryRow) {
  logger::ScopedCapture quiet;
  auto src = freePort(), sink = freePort();
  ProgramRun run({"--source-listen", std::to_string(src), "--sink-listen", std::to_string(sink), "--processors", "2",
                  "--sink-send-timeout", "1"});
  asio::io_context io;
  auto out = connectWhenUp(io, sink);
  auto got = std::make_shared<std::vector<Value>>();
  asio::co_spawn(io, collect(out, got), asio::detached);
  auto in = connectWhenUp(io, src);
  auto probe = [&] {
    std::size_t before = got->size();
    return runUntil(io, [&] {
      runTask(io, in->send(R"({"sym":"PROBE"})"));
      io.restart();
      io.run_for(100ms);
      return got->size() > before;
    });
  };
  ASSERT_TRUE(probe());
  // A client with a 4 KB receive buffer that never reads.
  auto stuck = connectWhenUp(io, sink);
  int small = 4096;
  ::setsockopt(stuck->lowestLayer().socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(probe());  // the sink holds it now

  // Far more than the two sockets' buffers hold, and less than a client's
  // queue may hold (1,500 rows of 8 KB, 16 MiB), so however fast the
  // pipeline runs and however slowly this process reads, the reading client
  // is never closed and the other one only by the time it takes nothing.
  const int perSym = 300;
  const std::string pad(8000, 'p');
  for (int i = 0; i < perSym; ++i) {
    Value rows = Value::array();
    for (auto& sym : kSyms) rows.push_back(Value{{"sym", sym}, {"n", i}, {"pad", pad}});
    runTask(io, in->send(rows.dump()));
  }
  ASSERT_TRUE(runUntil(io, [&] { return rowsIn(*got) >= kSyms.size() * perSym; }, 120000ms)) << rowsIn(*got);
  expectRows(*got, perSym, {"1.0", "1.1"});
  // The stuck client's line may come after the last row reached the reader.
  ASSERT_TRUE(runUntil(io, [&] { return count(run.log(), "; closing it") > 0; }, 60000ms));
  auto log = run.log();
  EXPECT_EQ(count(log, "; closing it"), 1) << log;
  auto at = log.find("; closing it");
  ASSERT_NE(at, std::string::npos);
  auto lineStart = log.rfind('\n', at);
  std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at - lineStart);
  EXPECT_NE(line.find(":" + std::to_string(sink) + " :: 127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("client took no message for 1.0 s"), std::string::npos) << line;
  // That one line says it all: no error after it for the same close.
  EXPECT_EQ(count(log, "Exception while handling client message?"), 0) << log;
  EXPECT_EQ(count(log, "Operation canceled"), 0) << log;
  // The reading client is still served after the other one was closed.
  EXPECT_TRUE(probe());
  EXPECT_EQ(count(run.log(), "; closing it"), 1);

  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.status(), 253);
}

namespace {

// The server both connecting ends reach: tells them apart by their hello,
// keeps the source connections for the test to send on and collects what
// the sink sends.
struct Hub {
  std::vector<Ws> sources;
  std::shared_ptr<std::vector<Value>> fromSink = std::make_shared<std::vector<Value>>();
  int sinks = 0;
};

awaitable<void> serveEnd(Hub* hub, Ws ws) {
  auto hello = co_await ws->receive();
  if (!hello) co_return;
  if (Value::parse(hello->data).value("hello", "") == "sink") {
    ++hub->sinks;
    co_await collect(ws, hub->fromSink);
    co_return;
  }
  hub->sources.push_back(ws);
  for (;;) {
    auto m = co_await ws->receive();
    if (!m) break;
  }
}

}  // namespace

TEST(WebSocketPipeline, ConnectingEndsReconnectAndCarryEveryRow) {
  logger::ScopedCapture quiet;
  asio::io_context io;
  Hub hub;
  net::ServerWebSocket::Config c;
  c.host = "127.0.0.1";
  c.port = freePort();
  auto server = net::ServerWebSocket::create(c);
  auto handle = runTask(io, server->serveConnections([&hub](Ws ws, std::string) { return serveEnd(&hub, std::move(ws)); })());
  std::string uri = "ws://127.0.0.1:" + std::to_string(*c.port) + "/";
  ProgramRun run({"--source-connect", uri, "--sink-connect", uri, "--processors", "3"});
  ASSERT_TRUE(runUntil(io, [&] { return hub.sinks == 1 && hub.sources.size() == 1; }));

  // Half the rows, then the server drops the source: it connects again and
  // the rest follow on the new connection.
  const int perSym = 10;
  for (auto& b : batches(0, perSym / 2)) runTask(io, hub.sources[0]->send(b));
  ASSERT_TRUE(runUntil(io, [&] { return rowsIn(*hub.fromSink) >= kSyms.size() * perSym / 2; }));
  runTask(io, hub.sources[0]->close());
  ASSERT_TRUE(runUntil(io, [&] { return hub.sources.size() == 2; }));
  for (auto& b : batches(perSym / 2, perSym / 2)) runTask(io, hub.sources[1]->send(b));
  ASSERT_TRUE(runUntil(io, [&] { return rowsIn(*hub.fromSink) >= kSyms.size() * perSym; }));
  expectRows(*hub.fromSink, perSym, {"1.0", "1.1", "1.2"});
  EXPECT_EQ(hub.sinks, 1);
  auto log = run.log();
  EXPECT_EQ(count(log, "Connected to: " + uri), 3) << log;  // source twice, sink once
  EXPECT_NE(log.find("Failed worker? "), std::string::npos);

  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.status(), 254);
  handle->close();
}

TEST(WebSocketPipeline, WebSocketRecordsGetTheirEndsAtSetUp) {
  struct Case {
    const char* name;
    NetworkCxn record;
    const char* fails;  // "" when the set-up succeeds
  };
  const Case cases[] = {
      {"listener", WebSocketCxn({.host = "127.0.0.1", .port = 7001, .mode = NetworkMode::Listen}), ""},
      {"client from the plain text Connect", WebSocketCxn({.mode = networkModeOf("Connect"), .uri = "ws://127.0.0.1:7001"}), ""},
      {"listener without a port", WebSocketCxn({.host = "127.0.0.1", .mode = NetworkMode::Listen}), "AssertionError"},
      {"listener without a host", WebSocketCxn({.port = 7001, .mode = NetworkMode::Listen}), "AssertionError"},
      {"listener on port 70000", WebSocketCxn({.host = "127.0.0.1", .port = 70000, .mode = NetworkMode::Listen}),
       "a websocket listener's port must be 1 to 65535, not 70000"},
      {"client without a uri", WebSocketCxn({.mode = NetworkMode::Connect}), "AssertionError"},
  };
  for (const auto& k : cases) {
    auto a = std::make_shared<NetworkCxn>(k.record), b = std::make_shared<NetworkCxn>(k.record);
    Network layer(std::vector{a, b});
    std::string failure;
    try {
      layer.setup();
    } catch (const net::AssertionError&) {
      failure = "AssertionError";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, k.fails) << k.name;
    if (*k.fails) {
      EXPECT_FALSE(layer.pipesByWorker) << k.name;
      continue;
    }
    ASSERT_TRUE(layer.pipesByWorker) << k.name;
    EXPECT_TRUE(layer.pipesByWorker->empty()) << k.name;
    for (auto& r : {a, b}) {
      EXPECT_TRUE(r->pipes.empty()) << k.name;
      EXPECT_TRUE(r->start) << k.name;
      bool listener = std::any_cast<std::shared_ptr<net::ServerWebSocket>>(&r->cxn) != nullptr;
      bool client = std::any_cast<std::shared_ptr<net::ClientWebSocket>>(&r->cxn) != nullptr;
      EXPECT_EQ(listener, r->mode == NetworkMode::Listen) << k.name;
      EXPECT_EQ(client, r->mode == NetworkMode::Connect) << k.name;
    }
  }
}
