// The pipeline records, the topology builder, the pipe endpoints and the
// worker process (forked, on real pipes).
#include "corvane/flow/stagenet.h"

#include "corvane/core/fdio.h"
#include "corvane/core/log.h"
#include "corvane/flow/logsetup.h"
#include "corvane/link/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using corvane::Value;
using namespace corvane::flow;
namespace logger = corvane::logger;

namespace {

void noop(Process&, Value) {}

// Leaves readPipes unset, so the number of workers comes from howMany alone. The default target
// ignores its messages, which is enough for layers that are only wired and never run.
std::shared_ptr<Runner> runner(int howMany, Stage target = noop) {
  return std::make_shared<Runner>(Runner::Fields{.target = std::move(target), .howMany = howMany});
}

// Gives two hex digits per byte with single spaces between, so the bytes E2 80 become "E2 80".
// Reading through unsigned char matters: a negative plain char would be widened to FFFFFFE2 and
// cut off by the four-byte buffer. The trailing space is popped only when there is one, since
// pop_back on an empty string is undefined.
std::string hexOf(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

TEST(PipelineRecords, EnumsTextFormsAndDefaults) {
  EXPECT_EQ(repr(NetworkMode::Listen), "NetworkMode.Listen");
  EXPECT_EQ(networkModeOf("Listen"), NetworkMode::Listen);
  EXPECT_EQ(static_cast<int>(Server::Python), 2);
  EXPECT_EQ(static_cast<int>(Forward::Broadcast), 2);
  Process a, b;
  EXPECT_EQ(a.id, -1);
  EXPECT_FALSE(a.mode);
  // Looking up "new" inserts an empty array under that key, so the contains checks must come after
  // this line. The second process shows that the state belongs to one record and is not shared
  // through the default.
  EXPECT_EQ(a.state["new"], Value::array());
  EXPECT_TRUE(a.state.contains("new"));
  EXPECT_FALSE(b.state.contains("new"));
  auto py = PythonCxn();
  EXPECT_EQ(py.proto, Server::Python);
  EXPECT_FALSE(py.host);
  EXPECT_EQ(WebSocketCxn({.uri = "ws://x"}).proto, Server::WebSocket);
  EXPECT_EQ(Runner({.target = noop}).howMany, 1);
  // Given descriptors decide the width: two entries make two workers, even though howMany asks for
  // 8.
  EXPECT_EQ(Runner({.target = noop, .howMany = 8, .readPipes = std::vector<std::optional<int>>{5, 6}}).howMany, 2);
  // An explicit nullopt differs from leaving the field out: it means one worker per hardware
  // thread, while the omitted field gives 1.
  EXPECT_EQ(Runner({.target = noop, .howMany = std::nullopt}).howMany, static_cast<int>(std::thread::hardware_concurrency()));
}

TEST(PipelineTopology, IdsWiringAndLogLines) {
  auto cxn = std::make_shared<NetworkCxn>(
      PythonCxn({.host = "127.0.0.1", .port = 0, .mode = NetworkMode::Listen, .auth = "secret"}));
  logger::ScopedCapture cap;
  Stagenet net("t", {std::make_shared<NetworkRunner>(std::vector{cxn}), runner(3), runner(1)});
  std::vector<std::string> ids;
  for (auto& p : net.processMap) ids.push_back(p->id.get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"0.0", "1.0", "1.1", "1.2", "2.0"}));
  EXPECT_FALSE(net.buildFailed);
  // The map is flat and in layer order: index 0 is the network process, 1 to 3 are the workers of
  // layer 1, and 4 is the single process of layer 2.
  auto& m = net.processMap;
  EXPECT_EQ(m[0]->mode, NetworkMode::Listen);
  EXPECT_TRUE(m[0]->server);
  EXPECT_EQ(m[0]->outbound.size(), 3u);
  EXPECT_TRUE(m[0]->inbound.empty());
  for (int w = 1; w <= 3; ++w) {
    EXPECT_EQ(m[w]->mode, NetworkMode::Worker);
    EXPECT_EQ(m[w]->inbound.size(), 1u);
    EXPECT_EQ(m[w]->outbound.size(), 1u);
    // The pointers themselves are compared, so both ends must hold the same Pipe object. For w =
    // 2, the network's outbound[1] is the inbound[0] of process 1.1, and that worker's outbound[0]
    // is inbound[1] of process 2.0.
    EXPECT_EQ(m[0]->outbound[w - 1], m[w]->inbound[0]);
    EXPECT_EQ(m[w]->outbound[0], m[4]->inbound[w - 1]);
  }
  EXPECT_EQ(m[4]->inbound.size(), 3u);
  EXPECT_TRUE(m[4]->outbound.empty());
  EXPECT_TRUE(cap.contains("[0 :: 0] Next pipes for network: [Pipe(pipe=AsyncPIPE(readFromFd=None, headerBytes=4"));
  EXPECT_TRUE(cap.contains("Creating 3 workers!"));
  EXPECT_EQ(childName(*m[3]), "NetworkMode.Worker:1.2");
  EXPECT_EQ(childName(*m[0]), "NetworkMode.Listen:0.0");
}

TEST(PipelineTopology, WidthsTwoToThreeMeshAndTheSeparator) {
  logger::ScopedCapture cap;
  Stagenet net("t", {runner(2), runner(3)});
  ASSERT_EQ(net.processMap.size(), 5u);
  auto& w01 = net.processMap[1];
  auto& w12 = net.processMap[4];
  EXPECT_EQ(w01->outbound.size(), 3u);
  EXPECT_EQ(w12->inbound.size(), 2u);
  // Each sender has one pipe per receiver. Outbound lists are indexed by the receiver's position
  // and inbound lists by the sender's, so the pipe from 0.1 to 1.2 is outbound[2] on one side and
  // inbound[1] on the other.
  EXPECT_EQ(w01->outbound[2], w12->inbound[1]);
  std::string line;
  for (auto& t : cap.texts()) {
    if (t.rfind("[1.2] Populating inbound outbound: ", 0) == 0) line = t;
  }
  ASSERT_FALSE(line.empty());
  auto at = line.find("\xE2\x80\x94");
  ASSERT_NE(at, std::string::npos);
  // Steps back from the dash to the plain space before it. The six bytes from there are a space
  // (20), the dash (E2 80 94) and a no-break space (C2 A0), which look alike in a terminal but not
  // to a program that searches the log. What follows is the empty outbound list of the last layer.
  at -= 1;
  EXPECT_EQ(line[at - 1], ']');
  EXPECT_EQ(hexOf(line.substr(at, 6)), "20 E2 80 94 C2 A0");
  EXPECT_EQ(line.substr(at + 6), "[]");
}

TEST(PipelineTopology, BuildFailuresAreLoggedAndKeepWhatWasBuilt) {
  {
    logger::ScopedCapture cap;
    auto bad = std::make_shared<NetworkCxn>(NetworkCxn{.mode = NetworkMode::Worker});
    Stagenet net("t", {runner(1), std::make_shared<Network>(std::vector{bad})});
    EXPECT_TRUE(net.buildFailed);
    EXPECT_TRUE(net.processMap.empty());  // the next layer's setup fails before layer 0's descriptions
    EXPECT_TRUE(cap.contains("Stop breaking things!"));
    EXPECT_TRUE(cap.contains("Unexpected mode + proto? Got: NetworkCxn("));
    EXPECT_EQ(net.start(), 254);  // a failed build launches nothing
  }
  {
    // A layer reading given descriptors after a layer of two workers: the
    // second worker has nothing to write to.
    logger::ScopedCapture cap;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Stagenet net("t", {runner(2), std::make_shared<Runner>(Runner::Fields{
                                      .target = noop, .readPipes = std::vector<std::optional<int>>{fds[0]}})});
    EXPECT_TRUE(net.buildFailed);
    // Process 0.0 pairs with the one given descriptor and stays in the map; the build stops at
    // 0.1.
    EXPECT_EQ(net.processMap.size(), 1u);
    ::close(fds[1]);
  }
  try {
    // An empty network list is refused by the constructor itself with an exception, before a
    // Stagenet could log it as a build failure. An empty list of layers, below, is valid and gives
    // no processes.
    NetworkRunner empty(std::vector<std::shared_ptr<NetworkCxn>>{});
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Your NetworkRunner has no networks!");
  }
  Stagenet none("t", {});
  EXPECT_TRUE(none.processMap.empty());
}

TEST(PipeEndpoint, FiltersDecideOnlyTheFilteringSends) {
  asio::io_context io;
  int calls = 0;
  Pipe e(std::make_shared<AsyncPIPE>(), [&](const Value& v) {
    ++calls;
    return v != "no";
  });
  // Binds the pipe to the loop, which has to happen before the first send. The unbound pipe at the
  // end of the test throws on sending for lack of this call.
  e.pipe->setup(io.get_executor(), false);
  std::vector<Value> got;
  // The coroutine reaches its captures through this lambda object, so the lambda has to be a named
  // local that outlives io.run(); a temporary would leave the running coroutine with dangling
  // references.
  auto body = [&]() -> corvane::awaitable<void> {
    e.sendAlways("first");                // scheduled: reaches the channel after the awaited one
    co_await e.asyncSendAlways("second");
    e.sendWithFilter("no");
    co_await e.asyncSendWithFilter("no");
    co_await e.asyncSendWithFilter("yes");
    // Takes text that is already JSON and does not encode it again, so the reader gets the string
    // raw without quotes.
    co_await e.asyncSendJSONStringAlways("\"raw\"");
    // Reads exactly the four messages that pass: both "no" sends are filtered out. One more read
    // would wait for data that never comes, and io.run() would not return.
    for (int i = 0; i < 4; ++i) got.push_back(co_await e.pipe->readPickle());
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<Value>{"second", "first", "yes", "raw"}));
  // One call for each of the three filtering sends, and none for the sends named Always.
  EXPECT_EQ(calls, 3);
  Pipe unbound(std::make_shared<AsyncPIPE>());
  EXPECT_THROW(unbound.sendAlways(1), std::runtime_error);
}

TEST(PipeEndpoint, AnImmediateSendAboveTheQueueLimitIsRefusedAndLogged) {
  asio::io_context io;
  Pipe e(std::make_shared<AsyncPIPE>());
  e.pipe->setup(io.get_executor(), false);
  e.pipe->maxQueuedBytes = 1000;
  logger::ScopedCapture cap;
  bool awaitedDone = false;
  auto body = [&]() -> corvane::awaitable<void> {
    // An awaited send queues even above the limit and waits for its turn.
    asio::co_spawn(co_await asio::this_coro::executor, e.asyncSendAlways(std::string(5000, 'a')), asio::detached);
    // Yields once so that the coroutine spawned above runs and queues its frame. Without it the
    // short send would find an empty queue and be accepted.
    co_await asio::post(co_await asio::this_coro::executor, corvane::use_awaitable);
    e.sendAlways(std::string(10, 'b'));
    auto first = co_await e.pipe->readActual();
    // The payload is the 5000 characters plus two JSON quotes. The queue count in the log line
    // also includes the four-byte header, hence 5006, while the refused frame is reported by its
    // payload alone: 10 + 2 = 12.
    awaitedDone = first.size() == 5002;
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  EXPECT_TRUE(awaitedDone);
  EXPECT_TRUE(cap.contains("A frame of 12 bytes was dropped: 5006 bytes are already queued on AsyncPIPE("));
}

// ---- worker processes ----

namespace {

// Writes "LEVEL|message" lines to a file, for a forked worker.
class FileSink : public logger::Sink {
 public:
  // Borrows the descriptor and never closes it, so it must stay open as long as the sink is in
  // use.
  explicit FileSink(int fd) : fd_(fd) {}
  void write(logger::Level level, std::string_view message) override {
    corvane::writeAll(fd_, std::string(logger::levelName(level)) + "|" + std::string(message) + "\n");
  }

 private:
  int fd_;
};

// status holds the exit status, or the negated signal number when a signal ended the child: a
// SIGKILL gives -9. Expected statuses can therefore not be confused with a kill.
struct WorkerRun {
  int status = -1;
  std::string log;
};

// Runs `p` as a worker in a forked child, after `inChild`; the child's log
// lines land in a file read back once the child has ended (within 20 s).
WorkerRun runWorker(Process& p, const std::function<void()>& inChild = {}) {
  auto path = std::filesystem::temp_directory_path() / ("worker-log-" + std::to_string(::getpid()));
  // Runs in one test process share this path, so the file is truncated for each run.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // The child works on copies of `p` and of whatever its stages capture by reference. Changes made
  // there never reach the test, so results come back only through the exit status and the log
  // file.
  pid_t pid = ::fork();
  if (pid == 0) {
    logger::setSinks({std::make_shared<FileSink>(fd)});
    logger::setLevel(logger::Level::info);
    if (inChild) inChild();
    ::alarm(20);
    ::_exit(stagenetProcess(p));
  }
  ::close(fd);
  WorkerRun r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.log = ss.str();
  std::filesystem::remove(path);
  return r;
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The length goes out in the host's byte order, so on a little-endian machine "1" becomes 01 00 00
// 00 31. The write is blocking and happens before a reader exists, so the frames of a test must
// fit in the kernel's pipe buffer.
void writeFrame(int fd, const std::string& payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::string f(reinterpret_cast<const char*>(&n), 4);
  corvane::writeAll(fd, f + payload);
}

}  // namespace

TEST(PipelineWorker, AFailingMessageIsLoggedOnceAndTheOthersAreHandled) {
  auto in = std::make_shared<Pipe>(std::make_shared<AsyncPIPE>());
  Process p;
  p.id = "1.0";
  p.mode = NetworkMode::Worker;
  p.inbound = {in};
  int started = 0;
  p.startup = [&](Process&) { ++started; };
  p.forwardFromInternal = [&](Process&, Value v) {
    if (v == 2) throw std::runtime_error("two is bad");
    logger::info("handled {} after {} startup", v, started);
    // Ends the worker from inside the stage, because the parent keeps the write end open and the
    // input never ends. Status 7 thus also proves that message 3 was handled after message 2 had
    // thrown.
    if (v == 3) ::_exit(7);
  };
  for (int i = 1; i <= 3; ++i) writeFrame(*in->pipe->write_fd, Value(i).dump());
  auto r = runWorker(p);
  EXPECT_EQ(r.status, 7) << r.log;
  EXPECT_EQ(count(r.log, "Error while iterating worker? Process(id='1.0'"), 1) << r.log;
  EXPECT_EQ(count(r.log, ", 2\ntwo is bad"), 1) << r.log;
  EXPECT_NE(r.log.find("handled 1 after 1 startup"), std::string::npos);
  EXPECT_NE(r.log.find("handled 3 after 1 startup"), std::string::npos);
  EXPECT_NE(r.log.find("INFO|Starting..."), std::string::npos);
}

TEST(PipelineWorker, ACoroutineStageWithRawMessagesGetsThePayloadBytes) {
  auto in = std::make_shared<Pipe>(std::make_shared<AsyncPIPE>());
  Process p;
  p.id = "2.0";
  p.mode = NetworkMode::Worker;
  p.inbound = {in};
  p.forwardFromInternal = [](Process&, std::string raw) -> corvane::awaitable<void> {
    // A stage taking std::string gets the frame's bytes undecoded, so the JSON quotes are part of
    // the value compared here.
    if (raw == "\"bad\"") throw std::runtime_error("bad");
    logger::info("raw {}", raw);
    if (raw == "[1, 2]") ::_exit(3);
    co_return;
  };
  writeFrame(*in->pipe->write_fd, "\"bad\"");
  writeFrame(*in->pipe->write_fd, "[1, 2]");
  auto r = runWorker(p);
  EXPECT_EQ(r.status, 3) << r.log;
  EXPECT_EQ(count(r.log, "Error while iterating async worker? "), 1) << r.log;
  EXPECT_NE(r.log.find("raw [1, 2]"), std::string::npos) << r.log;
}

TEST(PipelineWorker, FailuresOfProcessingEndTheWorkerWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void(Process&)> shape;
    const char* expected;
  };
  auto serverStart = [](Process&, const Stage&) -> std::function<corvane::awaitable<void>()> {
    return []() -> corvane::awaitable<void> { co_return; };
  };
  const Case cases[] = {
      {"server between layers",
       [&](Process& p) {
         p.server = serverStart;
         p.inbound = {std::make_shared<Pipe>(std::make_shared<AsyncPIPE>())};
         p.outbound = {std::make_shared<Pipe>(std::make_shared<AsyncPIPE>())};
       },
       "Server layers can't have inbound and outbound pipes at the same time!"},
      {"no stage function",
       [](Process& p) { p.inbound = {std::make_shared<Pipe>(std::make_shared<AsyncPIPE>())}; },
       "No forward for level?"},
      {"a frame that is not JSON",
       [](Process& p) {
         auto in = std::make_shared<Pipe>(std::make_shared<AsyncPIPE>());
         writeFrame(*in->pipe->write_fd, "{nope");
         p.inbound = {in};
         // A stage must be set here, or the worker would fail for lack of one before the bad frame
         // mattered.
         p.forwardFromInternal = noop;
       },
       "a frame that is not JSON"},
      {"end of stream inside a frame",
       [](Process& p) {
         auto in = std::make_shared<Pipe>(std::make_shared<AsyncPIPE>());
         // The header announces 9 bytes but only "{" follows. The explicit length of 5 is needed
         // because the literal contains zero bytes, at which a plain conversion to std::string
         // would stop.
         corvane::writeAll(*in->pipe->write_fd, std::string("\x09\x00\x00\x00{", 5));
         ::close(*in->pipe->write_fd);
         // With the write end closed before the fork, neither process holds a copy and the reader
         // sees the end of the stream. Clearing the field keeps the pipe from using a number that
         // a later open may be given.
         in->pipe->write_fd.reset();
         p.inbound = {in};
         p.forwardFromInternal = noop;
       },
       "the pipe ended inside a frame"},
  };
  for (const auto& c : cases) {
    Process p;
    p.id = "1.0";
    p.mode = NetworkMode::Worker;
    c.shape(p);
    auto r = runWorker(p);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.log;
    EXPECT_NE(r.log.find("huh what?\n"), std::string::npos) << c.name;
    EXPECT_NE(r.log.find(c.expected), std::string::npos) << c.name << "\n" << r.log;
  }
}

// The launcher asks every worker to finish once one has failed, and may do so
// just as a worker ends on its own: from the end of its loop to its exit the
// request waits, unhandled, so a worker that finished is never reported as
// killed by it.
TEST(PipelineWorker, AFinishRequestAsTheWorkerEndsDoesNotKillIt) {
  for (const bool outsideInput : {false, true}) {
    auto in = std::make_shared<Pipe>(std::make_shared<AsyncPIPE>());
    std::shared_ptr<Pipe> fromFd;
    // Covers a pipe built on a given descriptor as well. The dup gives it a number of its own, so
    // the two Pipe objects do not share one.
    if (outsideInput) fromFd = std::make_shared<Pipe>(std::make_shared<AsyncPIPE>(::dup(*in->pipe->read_fd)));
    Process p;
    p.id = "1.0";
    p.mode = NetworkMode::Worker;
    p.inbound = {fromFd ? fromFd : in};
    p.forwardFromInternal = noop;
    writeFrame(*in->pipe->write_fd, "1");
    pid_t pid = ::fork();
    if (pid == 0) {
      // Both processes must close their copy of the write end; the pipe reports its end only when
      // no copy is left, and a forgotten one would keep the worker waiting until the alarm.
      in->pipe->closeWriteEnd();
      ::alarm(20);
      int rc = stagenetProcess(p);  // the input ends: done, with 0
      ::kill(::getpid(), SIGUSR1);
      ::_exit(rc);
    }
    in->pipe->closeWriteEnd();
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // SIGUSR1 ends a process by default, so a normal exit shows that the signal was still held
    // back when the child sent it to itself.
    EXPECT_TRUE(WIFEXITED(st)) << outsideInput << ": ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0) << outsideInput;
  }
}

TEST(PipelineLogging, LinesCarryPidNameTimeLevelAndCallSite) {
  EXPECT_EQ(formatLogLine(42, "MainProcess", "2024-05-01 13:45:10.123", "INFO", "corvane.flow.stagenet", "start", 42,
                          "hi"),
            "   42:MainProcess  2024-05-01 13:45:10.123 | INFO     | corvane.flow.stagenet:start:42 - hi");
  // Widths are minimums: a six-digit pid and the nine-letter level are written whole and push the
  // rest of the line to the right.
  EXPECT_EQ(formatLogLine(123456, "NetworkMode.Worker:1.0", "t", "EXCEPTION", "m", "f", 1, "x"),
            "123456:NetworkMode.Worker:1.0 t | EXCEPTION | m:f:1 - x");
  // A real file in a scratch directory, written by this process and a child.
  auto dir = std::filesystem::temp_directory_path() / ("logsetup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cwd = std::filesystem::current_path();
  // The log file is created in the current directory, so the process moves into the scratch one
  // first. Directory, sinks and level are process-wide and are put back before the first assertion
  // that could leave the test early.
  std::filesystem::current_path(dir);
  auto savedSinks = logger::sinks();
  auto savedLevel = logger::level();
  auto name = configureLogging();
  logger::debug("dropped");
  logger::info("from {}", "parent");
  // Has to stay directly below the info call, whose line number the log line must carry.
  int line = __LINE__ - 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    logger::setProcessName("NetworkMode.Worker:1.0");
    logger::info("from child");
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  logger::setSinks(savedSinks);
  logger::setLevel(savedLevel);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(name.rfind("generation-", 0), 0u);
  std::ifstream in(dir / name);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(lines.size(), 2u);
  char head[32];
  std::snprintf(head, sizeof head, "%5d:MainProcess  ", static_cast<int>(::getpid()));
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" | INFO     | tests.corvane.flow.stagenet_test:TestBody:" + std::to_string(line) +
                          " - from parent"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(std::to_string(pid) + ":NetworkMode.Worker:1.0 "), std::string::npos) << lines[1];
}

namespace {

// Connects to the listener (retrying while the worker starts), sends one
// object and reads what the listener's stage wrote to the next layer.
corvane::awaitable<void> sendOneObject(std::string path, std::shared_ptr<AsyncPIPE> toWorker, Value* got) {
  corvane::link::ClientUnix client(std::optional<std::string>("k3y"), path);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) {
    // A flag carries the outcome out of the try block because co_await is not allowed inside a
    // catch handler. The wait between attempts therefore follows it; 200 attempts 10 ms apart give
    // the worker about two seconds.
    bool connected = false;
    try {
      co_await client.connect();
      connected = true;
    } catch (const std::exception&) {
    }
    if (connected) break;
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(corvane::use_awaitable);
  }
  Value msg{{"sym", "SPY"}};
  co_await client.writeObj(msg);
  *got = co_await toWorker->readPickle();
}

}  // namespace

TEST(PipelineNetwork, AFramedListenerHandsEachClientObjectToItsStage) {
  auto path = (std::filesystem::temp_directory_path() / ("stagenet-" + std::to_string(::getpid()) + ".sock")).string();
  // Binding a Unix socket fails if the path exists, so a leftover file is removed first.
  std::filesystem::remove(path);
  auto cxn = std::make_shared<NetworkCxn>(PythonCxn({.path = path, .mode = NetworkMode::Listen, .auth = "k3y"}));
  cxn->forwardFromClient = [](Process& p, Value v) -> corvane::awaitable<void> {
    v["via"] = p.id;
    co_await p.outbound.at(0)->asyncSendAlways(std::move(v));
  };
  asio::io_context io;  // outlives the channels bound to it
  logger::ScopedCapture cap;
  // The second layer gives the listener an outbound pipe. Its worker is never started; the test
  // reads that pipe in its place.
  Stagenet net("t", {std::make_shared<NetworkRunner>(std::vector{cxn}), runner(1)});
  ASSERT_FALSE(net.buildFailed);
  auto& p0 = *net.processMap[0];
  auto toWorker = p0.outbound.at(0)->pipe;
  pid_t pid = ::fork();
  if (pid == 0) {
    logger::setSinks({});
    ::alarm(20);
    ::_exit(stagenetProcess(p0));
  }
  // Comes after the fork, so the parent's loop is bound only to the parent's copy of the pipe and
  // the child sets up its own.
  toWorker->setup(io.get_executor(), false);
  Value got;
  asio::co_spawn(io, sendOneObject(path, toWorker, &got), [&](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "the client failed";
  });
  io.run();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // SIGKILL gives the listener no chance to remove its socket file.
  std::filesystem::remove(path);
  EXPECT_EQ(got, (Value{{"sym", "SPY"}, {"via", "0.0"}}));
}
