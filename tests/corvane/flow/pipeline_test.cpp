// The test pipeline program (route -> processors -> emit) run as a user
// would: frames on an inherited pipe, JSON lines on its standard output, the
// log file in its working directory, signals from outside.
#include "corvane/core/fdio.h"
#include "corvane/core/value.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using corvane::Value;
namespace fs = std::filesystem;

namespace {

std::string toolPath() {
  const char* bin = std::getenv("STRAVIK_BINARY_DIR");
  return std::string(bin ? bin : STRAVIK_BINARY_DIR) + "/tests/extra/tools/corvane-pipeline";
}

void writeFrame(int fd, const std::string& payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  corvane::writeAll(fd, std::string(reinterpret_cast<const char*>(&n), 4) + payload);
}

// One run of the program: its input pipe, its output, its directory.
class PipelineRun {
 public:
  explicit PipelineRun(int processors, std::optional<int> inputFd = std::nullopt, std::vector<std::string> extra = {}) {
    dir_ = fs::temp_directory_path() / ("pipeline-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_));
    fs::create_directories(dir_);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int fd = inputFd.value_or(5);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      ::dup2(out[1], 1);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      if (!inputFd) {
        // dup2 onto itself leaves close-on-exec set: the program would start
        // without its input (a preloaded library holding the low numbers,
        // as libfaketime does, makes the pipe's read end 5 itself).
        if (in[0] == 5) {
          ::fcntl(5, F_SETFD, 0);
        } else {
          ::dup2(in[0], 5);
        }
      }
      auto p = std::to_string(processors), f = std::to_string(fd);
      std::string tool = toolPath();
      std::vector<std::string> args{tool, "--processors", p, "--input-fd", f};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output_ = out[0];
  }
  ~PipelineRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input >= 0) ::close(input);
    if (output_ >= 0) ::close(output_);
    fs::remove_all(dir_);
  }

  // Output lines until `n` have arrived, or 20 s passed.
  std::vector<Value> lines(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got_.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{output_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t r = ::read(output_, buf, sizeof buf);
      if (r <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(r));
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        got_.push_back(Value::parse(pending_.substr(0, nl)));
        pending_.erase(0, nl + 1);
      }
    }
    return got_;
  }

  // The log file's text, once it holds `fragment` (or 20 s passed).
  std::string logWith(const std::string& fragment) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    do {
      text.clear();
      for (auto& e : fs::directory_iterator(dir_)) {
        if (e.path().filename().string().rfind("generation-", 0) != 0) continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
      }
      if (text.find(fragment) != std::string::npos) break;
      ::usleep(20000);
    } while (std::chrono::steady_clock::now() < deadline);
    return text;
  }

  // What the program wrote to its standard error.
  std::string stderrText() const {
    std::ifstream in(dir_ / "stderr.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Closes the input: its writer is gone.
  void closeInput() {
    ::close(input);
    input = -1;
  }
  // Closes the reading end of the program's standard output: its reader is gone.
  void closeOutput() {
    ::close(output_);
    output_ = -1;
  }

  // The exit status, waiting at most 20 s.
  int status() {
    if (status_) return *status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        status_ = -1;
        return -1;
      }
      ::usleep(10000);
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }

  // Worker pid by child name, from the "Launched <Process name='N' pid=P"
  // lines. Read with find, not std::regex: g++ 12 at -O1 with the sanitizers
  // reports the regex compiler's std::function as used uninitialised (a
  // false -Wmaybe-uninitialized inside libstdc++).
  std::map<std::string, int> workers() {
    auto text = logWith("Launched <Process name='NetworkMode.Worker:0.0'");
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
  int input = -1;

 private:
  static inline int serial_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  std::vector<Value> got_;
  std::optional<int> status_;
};

// The program's routing: processor fnv1a(sym) % N.
std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// "S<n>", appended in steps: g++ 12 at -O3 misreports "S" + string as an
// overlapping copy.
std::string sym(int n) {
  std::string s = "S";
  s += std::to_string(n);
  return s;
}

// A symbol that the program routes to processor `want` of `n`.
std::string symFor(std::size_t want, std::size_t n) {
  for (int i = 0;; ++i) {
    std::string s = sym(i);
    if (fnv1a(s) % n == want) return s;
  }
}

// Waits until the process is stopped (state T in /proc).
bool waitStopped(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return true;
    ::usleep(5000);
  }
  return false;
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

TEST(PipelineProgram, EachMessageComesOutOnceInPerSymbolOrderAndSigintEndsWith253) {
  PipelineRun run(3);
  const std::vector<std::string> syms{"AAPL", "MSFT", "SPY", "QQQ", "IWM"};
  const int perSym = 20;
  for (int i = 0; i < perSym; ++i) {
    for (auto& s : syms) writeFrame(run.input, Value{{"sym", s}, {"n", i}}.dump());
  }
  writeFrame(run.input, Value{{"sym", "AAPL"}, {"fail", true}}.dump());
  writeFrame(run.input, Value{{"sym", "AAPL"}, {"n", perSym}}.dump());
  auto got = run.lines(syms.size() * perSym + 1);
  ASSERT_EQ(got.size(), syms.size() * perSym + 1);
  std::map<std::string, int> next;
  std::map<std::string, std::string> by;
  for (auto& v : got) {
    auto s = v["sym"].get<std::string>();
    EXPECT_EQ(v["n"], next[s]++) << v.dump();  // in order, none twice
    auto b = v["by"].get<std::string>();
    EXPECT_TRUE(b == "1.0" || b == "1.1" || b == "1.2") << b;
    if (by.count(s)) {
      EXPECT_EQ(by[s], b);  // one symbol, one processor
    }
    by[s] = b;
  }
  EXPECT_EQ(next["AAPL"], perSym + 1);
  auto log = run.logWith("Error while iterating async worker? ");
  EXPECT_EQ(count(log, "Error while iterating async worker? "), 1) << log;
  EXPECT_NE(log.find("asked to fail"), std::string::npos);

  // Launched last layer first, each child named after its description.
  std::vector<std::size_t> at;
  for (auto id : {"2.0", "1.2", "1.1", "1.0", "0.0"}) at.push_back(log.find("Launching with: Process(id='" + std::string(id)));
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i) {
      EXPECT_LT(at[i - 1], at[i]);
    }
  }
  EXPECT_NE(log.find(":NetworkMode.Worker:1.2 "), std::string::npos);
  EXPECT_NE(log.find(":MainProcess  "), std::string::npos);
  EXPECT_NE(log.find("New pipe size is: "), std::string::npos);

  auto pids = run.workers();
  ASSERT_EQ(pids.size(), 5u);
  std::ifstream cmd("/proc/" + std::to_string(pids["NetworkMode.Worker:1.2"]) + "/cmdline");
  std::string title((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  EXPECT_EQ(title.substr(0, title.find('\0')), toolPath() + " [NetworkMode.Worker:1.2]");

  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.status(), 253);
  for (auto& [name, pid] : pids) EXPECT_NE(::kill(pid, 0), 0) << name << " still runs";
}

TEST(PipelineProgram, AFailedOrKilledWorkerEndsThePipelineWith254) {
  struct Case {
    const char* name;
    std::function<void(PipelineRun&)> act;
    const char* logged;  // a clear line in the log
  };
  const Case cases[] = {
      {"a frame that is not JSON", [](PipelineRun& r) { writeFrame(r.input, "{not json"); }, "a frame that is not JSON"},
      {"an oversized payload", [](PipelineRun& r) { corvane::writeAll(r.input, "\xff\xff\xff\xff"); },
       "a frame of 4294967295 bytes is above the limit of 268435456 bytes"},
      {"a worker killed", [](PipelineRun& r) { ::kill(r.workers()["NetworkMode.Worker:1.0"], SIGKILL); },
       "Exited <Process name='NetworkMode.Worker:1.0'"},
  };
  for (const auto& c : cases) {
    PipelineRun run(2);
    c.act(run);
    EXPECT_EQ(run.status(), 254) << c.name;
    auto log = run.logWith(c.logged);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find(", shutting down program"), std::string::npos) << c.name;
  }
  // A readPipes descriptor that is not open.
  PipelineRun closed(1, 63);
  EXPECT_EQ(closed.status(), 254);
  auto log = closed.logWith("descriptor 63 is not open for reading");
  EXPECT_NE(log.find("huh what?"), std::string::npos) << log;
  EXPECT_NE(log.find("descriptor 63 is not open for reading"), std::string::npos) << log;
}

TEST(PipelineProgram, KillingTheLauncherLeavesNoWorker) {
  // Orphaned workers are reparented to this process, so they can be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  PipelineRun run(2);
  auto pids = run.workers();
  ASSERT_EQ(pids.size(), 4u);
  ::kill(run.pid(), SIGKILL);
  EXPECT_EQ(run.status(), 128 + SIGKILL);
  for (auto& [name, pid] : pids) {
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t r = 0;
    while ((r = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
    ASSERT_EQ(r, pid) << name;
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << name;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(PipelineProgram, InputThatEndsAtAFrameBoundaryEndsEveryLayerAndTheProgramWith0) {
  for (int processors : {1, 2}) {
    PipelineRun run(processors);
    const int frames = 1000;
    for (int i = 0; i < frames; ++i) writeFrame(run.input, Value{{"sym", sym(i % 7)}, {"n", i}}.dump());
    run.closeInput();
    EXPECT_EQ(run.status(), 0) << processors;
    auto got = run.lines(frames);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(frames)) << processors;
    std::vector<bool> seen(frames, false);
    for (auto& v : got) {
      int n = v["n"].get<int>();
      EXPECT_FALSE(seen[n]) << n;
      seen[n] = true;
    }
    auto log = run.logWith("every inbound channel has ended");
    // The router, each processor and the emitter ended in turn, on their own.
    EXPECT_EQ(count(log, "every inbound channel has ended: done"), processors + 2) << log;
    EXPECT_EQ(log.find("shutting down program"), std::string::npos) << log;
    EXPECT_EQ(run.stderrText(), "");
  }
}

TEST(PipelineProgram, AFailedWorkerIsNamedAtErrorOnStandardErrorWithTheFramesItNeverTook) {
  PipelineRun run(2);
  auto pids = run.workers();
  const pid_t victim = pids["NetworkMode.Worker:1.0"];
  ASSERT_GT(victim, 0);
  // Stopped before any frame reaches it, so every frame sent to it stays in
  // its channel; a frame for the other processor, once out, shows that the
  // router has sent all of them.
  ASSERT_EQ(::kill(victim, SIGSTOP), 0);
  ASSERT_TRUE(waitStopped(victim));
  const std::string toVictim = symFor(0, 2), toOther = symFor(1, 2);
  const int stuck = 37;
  for (int i = 0; i < stuck; ++i) writeFrame(run.input, Value{{"sym", toVictim}, {"n", i}}.dump());
  writeFrame(run.input, Value{{"sym", toOther}, {"n", 0}}.dump());
  ASSERT_EQ(run.lines(1).size(), 1u);
  ::kill(victim, SIGKILL);
  EXPECT_EQ(run.status(), 254);
  const std::string line = "Exited <Process name='NetworkMode.Worker:1.0' pid=" + std::to_string(victim) +
                           " exitcode=-9 daemon>, shutting down program: worker NetworkMode.Worker:1.0 was killed by "
                           "signal 9; " + std::to_string(stuck) + " frames waiting in its inbound channels were not passed on"
                           "; what it held when it ended is not known; the other workers passed on what they held";
  EXPECT_EQ(run.stderrText(), line + "\n");
  auto log = run.logWith(line);
  auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  auto start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  EXPECT_NE(log.substr(start, at - start).find("| ERROR    | "), std::string::npos) << log.substr(start, at - start);
}

namespace {

// A row whose "x" nests `levels` arrays deep.
std::string nestedRow(const std::string& sym, int levels) {
  return R"({"sym":")" + sym + R"(","x":)" + std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']') + "}";
}

}  // namespace

TEST(PipelineProgram, AFrameNestedPastTheCapIsOneWarningAndTheNextFrameIsPassedOn) {
  PipelineRun run(2);
  writeFrame(run.input, nestedRow("AAPL", 100000));  // 200 KB
  writeFrame(run.input, Value{{"sym", "AAPL"}, {"n", 1}}.dump());
  writeFrame(run.input, nestedRow("MSFT", 600));
  writeFrame(run.input, Value{{"sym", "MSFT"}, {"n", 2}}.dump());
  auto got = run.lines(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["n"].get<int>() + got[1]["n"].get<int>(), 3);
  // Nothing ended: the workers are all there and still pass messages.
  auto pids = run.workers();
  ASSERT_EQ(pids.size(), 4u);
  for (auto& [name, pid] : pids) EXPECT_EQ(::kill(pid, 0), 0) << name;
  writeFrame(run.input, Value{{"sym", "SPY"}, {"n", 3}}.dump());
  EXPECT_EQ(run.lines(3).size(), 3u);
  run.closeInput();
  EXPECT_EQ(run.status(), 0);
  auto log = run.logWith("every inbound channel has ended");
  EXPECT_EQ(count(log, "[0.0] a frame nested deeper than 512 levels was dropped"), 2) << log;
  EXPECT_EQ(count(log, "| WARNING  | "), 2) << log;
  EXPECT_EQ(log.find("shutting down program"), std::string::npos) << log;
  EXPECT_EQ(run.stderrText(), "");
}

TEST(PipelineProgram, AStandardOutputWhoseReaderIsGoneEndsThePipelineWith254AndALine) {
  PipelineRun run(2);
  for (int i = 0; i < 100; ++i) writeFrame(run.input, Value{{"sym", sym(i % 7)}, {"n", i}}.dump());
  ASSERT_EQ(run.lines(100).size(), 100u);
  run.closeOutput();
  for (int i = 100; i < 150; ++i) writeFrame(run.input, Value{{"sym", sym(i % 7)}, {"n", i}}.dump());
  run.closeInput();
  EXPECT_EQ(run.status(), 254);
  auto err = run.stderrText();
  EXPECT_EQ(err.rfind("Exited <Process name='NetworkMode.Worker:2.0' pid=", 0), 0u) << err;
  EXPECT_NE(err.find("shutting down program: worker NetworkMode.Worker:2.0 ended with exit status 1; "), std::string::npos)
      << err;
  const std::string held =
      " frames waiting in its inbound channels were not passed on; what it held when it ended is not known; ";
  const auto at = err.find(held);
  ASSERT_NE(at, std::string::npos) << err;
  const auto digits = err.rfind("; ", at) + 2;
  const long inChannel = std::stol(err.substr(digits, at - digits));
  // The router may be stopped before it read the 50 frames after the close:
  // the line then counts what it left of the input.
  std::string rest = err.substr(at + held.size());
  long notRead = 0;
  const std::string unread = " frames of the input were not read; ";
  if (auto u = rest.find(unread); u != std::string::npos && u > 0 && rest.find_first_not_of("0123456789") == u) {
    notRead = std::stol(rest.substr(0, u));
    rest.erase(0, u + unread.size());
  }
  EXPECT_EQ(rest, "the other workers passed on what they held\n") << err;
  EXPECT_LE(inChannel + notRead, 50) << err;
  EXPECT_EQ(count(err, "\n"), 1) << err;
  auto log = run.logWith("shutting down program");
  EXPECT_EQ(count(log, "[2.0] the worker ends, its output is gone: writing standard output: Broken pipe"), 1) << log;
}

TEST(PipelineProgram, ABadLastFrameLosesNoMessageOthersHoldAndTheLineCountsWhatIsLost) {
  const int frames = 1000;
  auto feed = [&](PipelineRun& run) {
    for (int i = 0; i < frames; ++i) writeFrame(run.input, Value{{"sym", sym(i % 7)}, {"n", i}}.dump());
    // A header that promises 100 bytes, then 10 and the end.
    corvane::writeAll(run.input, std::string("\x64\x00\x00\x00", 4) + "{\"sym\":\"S1");
    run.closeInput();
  };
  auto lineOf = [](const std::string& err) {
    EXPECT_EQ(count(err, "\n"), 1) << err;
    return err.substr(0, err.find('\n'));
  };
  {
    // Every other worker finishes on its own: all that was accepted comes out.
    PipelineRun run(2);
    feed(run);
    EXPECT_EQ(run.status(), 254);
    auto got = run.lines(frames);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(frames));
    std::set<int> seen;
    for (auto& v : got) EXPECT_TRUE(seen.insert(v["n"].get<int>()).second) << v.dump();
    auto line = lineOf(run.stderrText());
    EXPECT_NE(line.find(": worker NetworkMode.Worker:0.0 ended with exit status 1; the other workers passed on what they "
                        "held"),
              std::string::npos)
        << line;
    auto log = run.logWith("the pipe ended inside a frame: 10 of 100 payload bytes arrived");
    EXPECT_NE(log.find("the pipe ended inside a frame: 10 of 100 payload bytes arrived"), std::string::npos) << log;
  }
  {
    // A processor that cannot finish (stopped before it took anything) and
    // so the emitter that waits for it: what came out and the frames the
    // line counts are every frame accepted.
    PipelineRun run(2, std::nullopt, {"--drain-seconds", "3"});
    auto pids = run.workers();
    const pid_t stopped = pids["NetworkMode.Worker:1.1"];
    ASSERT_GT(stopped, 0);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    ASSERT_TRUE(waitStopped(stopped));
    feed(run);
    EXPECT_EQ(run.status(), 254);
    auto got = run.lines(frames);
    auto line = lineOf(run.stderrText());
    const std::string mark = " frames were left in the channels of the other workers that did not finish, and what they "
                             "held is not known: ";
    auto at = line.find(mark);
    ASSERT_NE(at, std::string::npos) << line;
    auto digits = line.rfind("; ", at) + 2;
    const auto left = std::stoul(line.substr(digits, at - digits));
    EXPECT_GT(left, 0u) << line;
    EXPECT_EQ(got.size() + left, static_cast<std::size_t>(frames)) << line;
    EXPECT_NE(line.find("NetworkMode.Worker:1.1 (stopped after the 3.0 s given to finish)"), std::string::npos) << line;
    EXPECT_NE(line.find("NetworkMode.Worker:2.0 (stopped after the 3.0 s given to finish)"), std::string::npos) << line;
    for (auto& v : got) EXPECT_EQ(v["by"], "1.0") << v.dump();
  }
}

TEST(PipelineProgram, AWorkerKilledWithFramesInFlightLeavesALineThatCoversEveryFrameFed) {
  // Payloads of 70 KB: past the channels' read-ahead, so the input's count
  // starts inside a frame the router had begun to read.
  const int fed = 300;
  const std::string pad(70000, 'x');
  PipelineRun run(4, std::nullopt, {"--drain-seconds", "8", "--input-quiet-seconds", "3"});
  auto pids = run.workers();
  const pid_t victim = pids["NetworkMode.Worker:1.0"];
  ASSERT_GT(victim, 0);
  // Stopped before any frame reaches it: it holds nothing of its own, so
  // every frame is out, in a channel, or in the input.
  ASSERT_EQ(::kill(victim, SIGSTOP), 0);
  ASSERT_TRUE(waitStopped(victim));
  const std::string toVictim = symFor(0, 4);
  const std::string others[] = {symFor(1, 4), symFor(2, 4), symFor(3, 4)};
  const int input = run.input;
  run.input = -1;
  std::thread writer([&] {
    try {
      for (int i = 0; i < fed; ++i) {
        const std::string& s = i % 2 ? toVictim : others[(i / 2) % 3];
        writeFrame(input, Value{{"sym", s}, {"n", i}, {"pad", pad}}.dump());
      }
    } catch (const std::exception&) {
      // The input was closed before it was all written: the count below fails.
    }
    ::close(input);
  });
  // Once the victim's channel is full the router waits on it, with the
  // input behind it: frames in every place a frame can be.
  ASSERT_GE(run.lines(10).size(), 10u);
  ::kill(victim, SIGKILL);
  auto got = run.lines(fed);
  writer.join();
  EXPECT_EQ(run.status(), 254);
  const std::string err = run.stderrText();
  ASSERT_EQ(count(err, "\n"), 1) << err;
  const std::string line = err.substr(0, err.size() - 1);
  auto numberBefore = [&](const std::string& mark) -> long {
    auto at = line.find(mark);
    if (at == std::string::npos) return -1;
    auto digits = line.rfind("; ", at) + 2;
    return std::stol(line.substr(digits, at - digits));
  };
  const long inChannel = numberBefore(" frames waiting in its inbound channels were not passed on");
  const long notRead = numberBefore(" frames of the input were not read");
  ASSERT_GE(inChannel, 1) << line;
  ASSERT_GE(notRead, 1) << line;
  EXPECT_EQ(static_cast<long>(got.size()) + inChannel + notRead, fed) << line;
  std::set<int> seen;
  for (auto& v : got) {
    EXPECT_TRUE(seen.insert(v["n"].get<int>()).second) << v["n"];
    EXPECT_NE(v["sym"], toVictim);
  }
  // Every other worker finished as it was asked, none reported killed.
  EXPECT_EQ(line.find("not read to its end"), std::string::npos) << line;
  EXPECT_EQ(line.find("at least"), std::string::npos) << line;
  EXPECT_NE(line.find("; the other workers passed on what they held"), std::string::npos) << line;
  EXPECT_EQ(line.find("signal 10"), std::string::npos) << line;
}

TEST(PipelineProgram, AnInputNotReadToItsEndIsNamedSo) {
  // The router's count has half the drain time, 1 s, and a quiet pause of
  // 5 s would count as the input's end: an input still open is not read
  // to its end, however fast or slow its writer.
  PipelineRun run(2, std::nullopt, {"--drain-seconds", "2", "--input-quiet-seconds", "5"});
  auto pids = run.workers();
  const pid_t victim = pids["NetworkMode.Worker:1.0"];
  ASSERT_GT(victim, 0);
  for (int i = 0; i < 100; ++i) writeFrame(run.input, Value{{"sym", sym(i % 7)}, {"n", i}}.dump());
  ASSERT_GE(run.lines(20).size(), 20u);
  ::kill(victim, SIGKILL);
  EXPECT_EQ(run.status(), 254);
  const std::string err = run.stderrText();
  EXPECT_NE(err.find(" frames of the input were not read; the input of NetworkMode.Worker:0.0 was not read to its end; "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("; at least "), std::string::npos) << err;
}
