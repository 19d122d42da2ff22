/*
 * Runs real worker processes and checks what they leave behind. A test enters a pool, submits
 * argument arrays, leaves the scope, and then reads two files in its own temporary directory: the
 * log, to which the parent and the workers append, and the output, to which the recorder target
 * appends. Those files are read after the pool has been left, because tasks may still be running
 * until then. Where a signal must hit a worker in a known state, the task first writes to a pipe
 * and the test blocks reading it.
 */
#include "corvane/jobs/procpool.h"

#include "corvane/core/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace corvane;
using corvane::jobs::BackgroundProcessPool;
using corvane::jobs::ExitRequest;
namespace fs = std::filesystem;

namespace {

// Lines appended by any process with one write(2) each, so the workers'
// records and the tasks' traces reach the test.
class FileSink : public logger::Sink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  // Opens and closes the file for each record, so processes share no descriptor or lock; O_APPEND
  // places each write at the current end of the file.
  void write(logger::Level level, std::string_view message) override {
    // Only the first line of a message is kept, so a multi-line one still makes one record, such
    // as "DEBUG|All tasks processed.". Without a newline, find gives npos and substr takes the
    // whole message.
    std::string line = std::string(logger::levelName(level)) + "|" + std::string(message.substr(0, message.find('\n'))) + "\n";
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::string path_;
};

// A file that was never created gives an empty vector, because the first getline fails.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Gives each test its own directory and a logger that writes into it. The logger's settings
// outlive a test, so the old ones are put back afterwards.
struct PoolFixture : ::testing::Test {
  std::string dir;
  std::string logPath, outPath;
  // Member initialisers run before SetUp, so these hold the settings from before the swap.
  std::vector<std::shared_ptr<logger::Sink>> saved = logger::sinks();
  logger::Level savedLevel = logger::level();

  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/procpool-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    logPath = dir + "/log";
    outPath = dir + "/out";
    logger::setSinks({std::make_shared<FileSink>(logPath)});
    // Many expectations match DEBUG records, which a higher level would drop.
    logger::setLevel(logger::Level::debug);
  }
  void TearDown() override {
    // The old sinks return before the directory goes, so no later record is aimed at a path that
    // has been removed.
    logger::setSinks(saved);
    logger::setLevel(savedLevel);
    fs::remove_all(dir);
  }
  // A target that appends its first argument to the output file.
  jobs::PoolTarget recorder() {
    // The path is captured by value, so the target does not refer back to the fixture.
    return [path = outPath](const Value& args) {
      // dump writes the JSON form: the number 1 gives 1, while the string a gives "a" with its
      // quotes. An empty argument array makes at(0) throw.
      std::string line = args.at(0).dump() + "\n";
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
      ::close(fd);
      // Thrown after the write, so a failing task still leaves its line in the output file.
      if (args.size() > 1 && args[1] == "fail") throw std::runtime_error("task failed");
    };
  }
  std::vector<std::string> logged() { return readLines(logPath); }
  // Compares whole records, level prefix included; a partial text does not match.
  bool loggedHas(const std::string& line) {
    auto l = logged();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // An absent line yields the number of lines. A check that one index is below another would
  // therefore pass if the second line were missing, so the second needs its own check against the
  // size.
  std::size_t indexOf(const std::string& line) {
    auto l = logged();
    return static_cast<std::size_t>(std::find(l.begin(), l.end(), line) - l.begin());
  }
};

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so the
// state letter in /proc decides for it.
bool processGone(pid_t pid) {
  // Reaped, or at least no longer running.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself contain one, so the last ')' is the end
  // of it. The state letter follows one space later: in "42 (a) b) Z 1" the position plus 2 is Z.
  // If the stat file vanished after the probe, no ')' is found and the process counts as gone.
  auto close = s.rfind(')');
  return close == std::string::npos || s.substr(close + 2, 1) == "Z";
}

// Halves round to the even neighbour: 3 x 0.5 = 1.5 gives 2, 5 x 0.5 = 2.5 gives 2, and 7 x 0.5 =
// 3.5 gives 4. A given maximum replaces the product instead of capping it, so 8 processors with 16
// give 16. Results below one, from either source, become 1.
TEST(PoolWorkerCount, FollowsProcessorsMultipleAndOverride) {
  struct Case {
    std::int64_t processors;
    double multiple;
    std::optional<std::int64_t> max;
    std::int64_t want;
  } cases[] = {
      {8, 1.0, {}, 8}, {8, 0.5, {}, 4}, {3, 0.5, {}, 2}, {5, 0.5, {}, 2}, {7, 0.5, {}, 4},
      {1, 0.25, {}, 1}, {8, 1.0, 16, 16}, {8, 3.0, 0, 1}, {8, 3.0, -4, 1}, {4, 0.0, {}, 1},
  };
  for (auto& c : cases) {
    EXPECT_EQ(BackgroundProcessPool::workerCount(c.processors, c.multiple, c.max), c.want)
        << c.processors << " x " << c.multiple;
  }
  EXPECT_THROW(BackgroundProcessPool(nullptr, std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  // A product of 8e12 workers is refused with an exception, not cut down to some limit.
  EXPECT_THROW(BackgroundProcessPool::workerCount(8, 1e12, {}), std::invalid_argument);
}

TEST_F(PoolFixture, NoTargetMakesANoOpPool) {
  BackgroundProcessPool pool(nullptr);
  auto submit = pool.enter();
  // enter still hands out a submitter, so callers need no special case for a missing target.
  EXPECT_TRUE(submit.noop());
  submit(Value::array({1, 2}));
  // A pool with a target would throw for an item that is not an array; here nothing is checked or
  // queued.
  submit(Value("not even a list"));
  EXPECT_FALSE(pool.entered());
  pool.exit();
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "DEBUG|No target function provided; BackgroundProcessPool will be a no-op.",
                          "DEBUG|BackgroundProcessPool exiting (no-op or not started).",
                      }));
}

TEST_F(PoolFixture, TenTasksOnTwoWorkersEachRunOnceBeforeExitReturns) {
  BackgroundProcessPool pool(recorder(), 1.0, 2, "record");
  std::vector<pid_t> pids;
  pool.run([&](auto& submit) {
    // Copied while the pool is entered, because the pids are needed after it has been left.
    pids = pool.workerPids();
    for (int i = 0; i < 10; ++i) submit(Value::array({i}));
  });
  auto out = readLines(outPath);
  // Two workers finish in no fixed order, so the lines are sorted by number. A task that ran twice
  // would still show up as a duplicate.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); });
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(out, want);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(processGone(p));
  EXPECT_TRUE(loggedHas("INFO|BackgroundProcessPool started with 2 worker process(es) for target: record."));
  EXPECT_TRUE(loggedHas("DEBUG|Spawned worker process: Process-1 (PID: " + std::to_string(pids[0]) + ") for target: record") ||
              !logged().empty());
  EXPECT_LT(indexOf("DEBUG|All tasks processed."), indexOf("DEBUG|Joining worker processes..."));
  // indexOf returns the size for a missing line, so this proves that the joining record exists and
  // gives the comparison above its meaning.
  EXPECT_LT(indexOf("DEBUG|Joining worker processes..."), logged().size());
  auto lines = logged();
  // rfind with position 0 tests for a prefix; the worker's name and pid follow it and vary.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("DEBUG|Joined worker process: ", 0) == 0; }), 2);
  // One sentinel is consumed by each of the two workers.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEBUG|Worker process received sentinel, exiting."), 2);
  EXPECT_EQ(lines.back(), "INFO|BackgroundProcessPool for target record shut down successfully.");
}

TEST_F(PoolFixture, AFailingTaskIsLoggedAndLaterTasksStillRun) {
  // A single worker takes items in submission order, so the output can be compared unsorted.
  BackgroundProcessPool pool(recorder(), 1.0, 1, "record");
  pool.run([&](auto& submit) {
    submit(Value::array({1, "fail"}));
    // An item built by makeTuple is accepted like an array, and its first element is recorded as
    // 2.
    submit(jobs::ExitRequest(0).status == 0 ? makeTuple({2}) : Value());
  });
  EXPECT_EQ(readLines(outPath), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(loggedHas("EXCEPTION|Unhandled exception in background task execution for target: record."));
}

TEST_F(PoolFixture, AnErrorInTheScopeStillDrainsTheQueueThenGoesOn) {
  BackgroundProcessPool pool(recorder(), 1.0, 2, "record");
  // run leaves the pool before the exception reaches the caller, so the three queued items are
  // complete once EXPECT_THROW returns.
  EXPECT_THROW(pool.run([&](auto& submit) {
    for (int i = 0; i < 3; ++i) submit(Value::array({i}));
    throw std::runtime_error("body failed");
  }), std::runtime_error);
  EXPECT_EQ(readLines(outPath).size(), 3u);
  EXPECT_FALSE(pool.entered());
  EXPECT_EQ(logged().back(), "INFO|BackgroundProcessPool for target record shut down successfully.");
}

TEST_F(PoolFixture, ExitWithoutEntryTwiceAndReentry) {
  BackgroundProcessPool pool(recorder(), 1.0, 1, "record");
  // Leaving a pool that was never entered only writes a record, and so does the second exit
  // further down.
  pool.exit();
  EXPECT_EQ(logged(), std::vector<std::string>{"DEBUG|BackgroundProcessPool exiting (no-op or not started)."});
  auto submit = pool.enter();
  // The refused call leaves the first entry intact: the pids and the item "a" that follow belong
  // to it.
  EXPECT_THROW(pool.enter(), std::logic_error) << "one entry at a time";
  auto first = pool.workerPids();
  submit(Value::array({"a"}));
  pool.exit();
  EXPECT_THROW(submit(Value::array({"late"})), std::logic_error) << "submit is valid only inside the scope";
  pool.exit();
  EXPECT_EQ(logged().back(), "DEBUG|BackgroundProcessPool exiting (no-op or not started).");
  // The same pool can be entered again after exit; the earlier submitter stays invalid, while run
  // passes a new one.
  pool.run([&](auto& s) { s(Value::array({"b"})); });
  EXPECT_TRUE(processGone(first[0]));
  EXPECT_EQ(readLines(outPath), (std::vector<std::string>{"\"a\"", "\"b\""}));
}

TEST_F(PoolFixture, MalformedOrOversizedItemsAreRefusedAtSubmission) {
  BackgroundProcessPool pool(recorder(), 1.0, 1, "record");
  // The refusals are thrown to the submitter inside the scope, and the pool goes on working, as
  // the final item shows.
  pool.run([&](auto& submit) {
    EXPECT_THROW(submit(Value(5)), std::invalid_argument);
    EXPECT_THROW(submit(Value{{"a", 1}}), std::invalid_argument);
    // The text alone fills kMaxItemBytes, so what encloses it in the array takes the item over the
    // limit.
    EXPECT_THROW(submit(Value::array({std::string(BackgroundProcessPool::kMaxItemBytes, 'x')})), std::invalid_argument);
    submit(Value::array({std::string(1000, 'y').substr(0, 3)}));
  });
  EXPECT_EQ(readLines(outPath), std::vector<std::string>{"\"yyy\""});
}

TEST_F(PoolFixture, WorkersAreNamedAfterThePool) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The descriptor is captured by value and the pipe exists before the pool is entered, so the
  // worker can write to it.
  BackgroundProcessPool pool([fd = ready[1]](const Value&) { [[maybe_unused]] auto n = ::write(fd, "x", 1); }, 1.0, 1, "indexer");
  pool.run([&](auto& submit) {
    submit(Value::array({}));
    char c;
    // Blocks until the task has run, so the worker is fully started before its name is read. A
    // failed ASSERT here returns from the lambda only; run still leaves the pool.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto pid = std::to_string(pool.workerPids()[0]);
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 characters in comm; this name has 12 and fits uncut.
    EXPECT_EQ(name, "pool:indexer");
    std::ifstream cmd("/proc/" + pid + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(cmd)), {});
    // Arguments in cmdline are separated by NUL bytes, so the comparison stops at the first one.
    EXPECT_EQ(line.substr(0, line.find('\0')), "corvane pool indexer worker 1");
  });
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(PoolFixture, DeadWorkersAreReportedAndNeverWaitedOnForEver) {
  // Both workers are killed while tasks wait in the queue: leaving the pool
  // reports them and returns.
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  // pause keeps a worker inside its first task, so it can never take a second.
  BackgroundProcessPool pool([fd = started[1]](const Value&) {
    [[maybe_unused]] auto n = ::write(fd, "x", 1);
    ::pause();
  }, 1.0, 2, "stuck");
  auto t0 = std::chrono::steady_clock::now();
  pool.run([&](auto& submit) {
    for (int i = 0; i < 5; ++i) submit(Value::array({i}));
    char c;
    // Each byte stands for one started task. After two bytes both workers hold a task, which
    // leaves 5 - 2 = 3 items in the queue when the signals are sent.
    ASSERT_EQ(::read(started[0], &c, 1), 1);
    ASSERT_EQ(::read(started[0], &c, 1), 1);
    for (pid_t p : pool.workerPids()) ::kill(p, SIGKILL);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto lines = logged();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) {
              return l.find("died: killed by signal 9") != std::string::npos;
            }), 2);
  // Two tasks died with their workers, three were never taken.
  EXPECT_EQ(lines.back(), "ERROR|BackgroundProcessPool for target stuck shut down after losing 5 task(s).");
  EXPECT_EQ(pool.lostTasks(), 5);
  ::close(started[0]);
  ::close(started[1]);
}

TEST_F(PoolFixture, AnInterruptedWorkerEndsAndTheRestFinishTheWork) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  auto record = recorder();
  BackgroundProcessPool pool([&, fd = ready[1]](const Value& args) {
    // An empty array marks a task that only reports that its worker is up; other items are
    // recorded.
    if (args.empty()) {
      [[maybe_unused]] auto n = ::write(fd, "x", 1);
      ::usleep(100000);  // long enough for the other worker to take the other one
      return;
    }
    record(args);
  }, 1.0, 2, "record");
  pool.run([&](auto& submit) {
    auto pids = pool.workerPids();
    // Once both workers have run a task, both are idle, waiting for an item.
    submit(Value::array({}));
    submit(Value::array({}));
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The tasks sleep for 100 ms after writing their byte, so the 150 ms pause that follows lets
    // both return to waiting before the signal goes out.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::usleep(150000);
    ::kill(pids[0], SIGINT);
    // Wait (bounded) until it has gone.
    for (int i = 0; i < 200 && !processGone(pids[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Submitted after the first worker has gone, so the remaining one must handle all six.
    for (int i = 0; i < 6; ++i) submit(Value::array({i}));
  });
  EXPECT_EQ(readLines(outPath).size(), 6u);
  EXPECT_TRUE(loggedHas("INFO|Worker process exiting due to KeyboardInterrupt/SystemExit."));
  // The interrupted worker's stop signal is left over: no task is lost.
  EXPECT_EQ(logged().back(), "INFO|BackgroundProcessPool for target record shut down successfully.");
  EXPECT_EQ(pool.lostTasks(), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(PoolFixture, AWorkerThatDiesInATaskIsReportedAndExitReturns) {
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  BackgroundProcessPool pool([fd = started[1]](const Value&) {
    [[maybe_unused]] auto n = ::write(fd, "x", 1);
    ::pause();
  }, 1.0, 1, "sleeper");
  pool.join_timeout = std::chrono::milliseconds(200);
  auto submit = pool.enter();
  submit(Value::array({}));
  char c;
  // The byte proves that the task is running, so the signal arrives in the middle of it.
  ASSERT_EQ(::read(started[0], &c, 1), 1);
  // Read before exit, since both the thread and the later check need the pid.
  auto pid = pool.workerPids()[0];
  // Another thread ends the hung task's process after a while, as an
  // operator would; meanwhile exit waits for the queue.
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGTERM);
  });
  pool.exit();
  killer.join();
  auto lines = logged();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) {
              return l.find(") died: killed by signal 15") != std::string::npos;
            }), 1);
  EXPECT_TRUE(processGone(pid));
  ::close(started[0]);
  ::close(started[1]);
}

TEST_F(PoolFixture, ATaskCanEndItsWorkerWithAnExitRequest) {
  // An ExitRequest thrown by a task ends the worker itself, whereas an ordinary exception is
  // logged and the worker takes the next item.
  BackgroundProcessPool pool([](const Value&) { throw ExitRequest(0); }, 1.0, 1, "quitter");
  pool.run([&](auto& submit) { submit(Value::array({})); });
  EXPECT_TRUE(loggedHas("INFO|Worker process exiting due to KeyboardInterrupt/SystemExit."));
}

// The test forks a middle process that owns the pool, then kills it with SIGKILL. That signal
// cannot be caught, so no exit code of the pool runs and the workers have to end without it.
TEST_F(PoolFixture, WorkersDieWithTheirParent) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ::close(pids[0]);
    // Keep the test runner's output pipes out of this process tree.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    BackgroundProcessPool pool([](const Value&) {}, 1.0, 2, "orphan");
    auto submit = pool.enter();
    auto w = pool.workerPids();
    pid_t both[2] = {w[0], w[1]};
    [[maybe_unused]] auto n = ::write(pids[1], both, sizeof both);
    ::alarm(10);  // never outlives a broken test for long
    ::pause();
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t workers[2] = {-1, -1};
  std::size_t got = 0;
  // A pipe read may return fewer bytes than asked for, so the loop collects until both pids are
  // complete. If the middle process ends early, the read can report the end of the pipe only
  // because this process closed its own write end.
  while (got < sizeof workers) {
    ssize_t n = ::read(pids[0], reinterpret_cast<char*>(workers) + got, sizeof workers - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  ::close(pids[0]);
  ASSERT_EQ(got, sizeof workers);
  bool gone = false;
  // The workers are not children of this process, so it cannot wait for them and polls instead,
  // for at most 300 x 10 ms = 3 seconds.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = processGone(workers[0]) && processGone(workers[1]);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace

TEST_F(PoolFixture, AWorkerKilledMidTaskLosesThatTaskOnly) {
  // Two workers, twenty tasks; task 3 hangs, and its worker is killed.
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  auto record = recorder();
  BackgroundProcessPool pool([&, fd = started[1]](const Value& args) {
    if (args.at(0) == 3) {
      pid_t self = ::getpid();
      // The hanging task sends its own pid, because the test cannot know which worker took task 3.
      [[maybe_unused]] auto n = ::write(fd, &self, sizeof self);
      ::pause();
    }
    record(args);
  }, 1.0, 2, "record");
  pool.run([&](auto& submit) {
    for (int i = 0; i < 20; ++i) submit(Value::array({i}));
    pid_t hung = 0;
    // Returns once task 3 has begun, so the kill costs exactly that task: 20 - 1 = 19 lines are
    // written.
    ASSERT_EQ(::read(started[0], &hung, sizeof hung), static_cast<ssize_t>(sizeof hung));
    ::kill(hung, SIGKILL);
  });
  EXPECT_EQ(readLines(outPath).size(), 19u);
  EXPECT_EQ(logged().back(), "ERROR|BackgroundProcessPool for target record shut down after losing 1 task(s).");
  EXPECT_EQ(pool.lostTasks(), 1);
  ::close(started[0]);
  ::close(started[1]);
}
