/*
 * Runs one target function in forked worker processes and feeds them argument lists. A submitted
 * task is encoded as CBOR and buffered in the entry's Queue; a feeder thread sends it over a
 * socket pair, and whichever worker receives it calls the target. Parent and workers share a page
 * of counters, through which exit() learns that the work is finished. enter() must fork every
 * worker before it starts the feeder, and exit() sends one stop signal per worker, waits for the
 * count to reach 0, reaps the workers and works out how many tasks were lost.
 */
#include "corvane/jobs/procpool.h"

#include "corvane/core/log.h"
#include "corvane/core/proctitle.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

extern char* program_invocation_name;

namespace corvane::jobs {
namespace {

constexpr char kTask = 'T';
constexpr char kSentinel = 'S';

// Lives in memory shared by the parent and the workers of one entry.
struct Shared {
  std::atomic<std::int64_t> unfinished{0};  // tasks and stop signals
  std::atomic<std::int64_t> tasksDone{0};   // tasks only, however they ended
  std::atomic<std::uint32_t> wakeSeq{0};  // futex word: bumped when unfinished reaches 0
};
// An atomic that fell back to a lock would keep that lock in each process's own memory, where it
// excludes no other process.
static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

// Leaves out the private futex flag, because the sleeper and the waker are different processes.
void futexWake(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Returns when woken, when the word no longer equals `seen`, after the timeout or on a signal. The
// result is not examined, so the caller must test its condition again. 100 ms becomes 0 s and
// 100000000 ns.
void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t seen, int timeoutMs) {
  timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

std::atomic<int> gProcessCounter{0};
volatile sig_atomic_t gInterrupted = 0;

void onInterrupt(int) { gInterrupted = 1; }

void itemDone(Shared* sh) {
  // fetch_sub answers the count before the subtraction, so 1 means this call brought it to 0. The
  // sequence number moves before the wake, so a parent about to sleep on the old number returns at
  // once.
  if (sh->unfinished.fetch_sub(1) == 1) {
    sh->wakeSeq.fetch_add(1);
    futexWake(&sh->wakeSeq);
  }
}

// Counted before the unfinished count drops, so a parent that sees the
// queue finished also sees every task counted.
void taskDone(Shared* sh) {
  sh->tasksDone.fetch_add(1);
  itemDone(sh);
}

// The loop each worker runs; returns when the worker should end.
void workerLoop(int fd, Shared* sh, const PoolTarget& target, const std::string& targetName) {
  // The largest item is the kind byte plus kMaxItemBytes. A shorter buffer would cut it, since the
  // rest of a packet is discarded by recv.
  std::vector<std::uint8_t> buf(BackgroundProcessPool::kMaxItemBytes + 2);
  for (;;) {
    try {
      if (gInterrupted) {
        logger::info("Worker process exiting due to KeyboardInterrupt/SystemExit.");
        return;
      }
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // Going round again reaches the test of gInterrupted, which is how SIGINT ends an idle
      // worker.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "reading the task queue");
      if (n == 0) throw std::runtime_error("the task queue was closed");
      if (buf[0] == kSentinel) {
        // Uses itemDone, not taskDone, so tasksDone stays comparable with the parent's
        // `submitted`. The worker returns after one signal and leaves the others for its siblings.
        itemDone(sh);
        logger::debug("Worker process received sentinel, exiting.");
        return;
      }
      Value args;
      try {
        if (buf[0] != kTask) throw std::runtime_error("an item of unknown kind on the task queue");
        args = Value::from_cbor(buf.begin() + 1, buf.begin() + n);
        if (!args.is_array()) throw std::runtime_error("a task that is not a list of arguments");
      } catch (...) {
        // Marked done, so that leaving the pool does not wait for it.
        taskDone(sh);
        // The outer handler logs this and ends the worker, whereas an ordinary exception from the
        // target is logged and the loop goes on.
        throw;
      }
      try {
        target(args);
      } catch (const ExitRequest&) {
        taskDone(sh);
        logger::info("Worker process exiting due to KeyboardInterrupt/SystemExit.");
        return;
      } catch (...) {
        logger::exception("Unhandled exception in background task execution for target: {}.", targetName);
      }
      // Reached after a failed call too: the count says that a worker has finished with the task,
      // not that it succeeded.
      taskDone(sh);
    } catch (...) {
      logger::exception("Unexpected error in worker process loop. Exiting.");
      return;
    }
  }
}

[[noreturn]] void workerMain(pid_t parent, int fd, Shared* sh, const PoolTarget& target,
                             const std::string& targetName, int index) {
  // Asks the kernel to kill this worker when its parent ends. The signal is tied to the thread
  // that forked, so the thread that called enter() must outlive the workers.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // A parent that died before the prctl call sends no signal; a changed parent id reveals that
  // case.
  if (getppid() != parent) _exit(0);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: an interrupt ends the wait for an item
  sigaction(SIGINT, &sa, nullptr);
  // A handler installed by the parent survives fork. The default action lets the SIGTERM from
  // exit() end a worker stuck in its target.
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  try {
    setProcessTitle("pool:" + targetName, "corvane pool " + targetName + " worker " + std::to_string(index));
    workerLoop(fd, sh, target, targetName);
  } catch (...) {
    logger::exception("Worker process of target {} failed", targetName);
  }
  // Skips the exit handlers and static destructors copied from the parent, which must not run a
  // second time here.
  _exit(0);
}

std::string statusText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

}  // namespace

// The parent's side of one entry's queue.
struct BackgroundProcessPool::Submit::Queue {
  int sendFd = -1;
  int recvFd = -1;  // held until every worker is forked
  Shared* shared = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;
  bool closed = false;
  bool broken = false;  // no reader is left: items are dropped
  std::int64_t submitted = 0;  // tasks, under mu
  std::thread feeder;

  Queue() {
    int sv[2];
    // Sequenced packets keep item boundaries: one message sent is one recv, taken whole by a
    // single worker, so no length prefix is needed.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::system_error(errno, std::generic_category(), "creating the task queue");
    }
    sendFd = sv[0];
    recvFd = sv[1];
    // The mapping is made before the forks and is shared, so parent and workers update the same
    // counters rather than private copies.
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      // Saved because close may overwrite errno. The destructor does not run for a constructor
      // that throws, so both ends are closed by hand.
      int e = errno;
      ::close(sendFd);
      ::close(recvFd);
      throw std::system_error(e, std::generic_category(), "creating the task queue");
    }
    shared = new (mem) Shared();
  }
  ~Queue() {
    // The feeder uses sendFd, so it must have ended before the descriptor is closed.
    closeAndJoin();
    if (sendFd >= 0) ::close(sendFd);
    if (recvFd >= 0) ::close(recvFd);
    ::munmap(shared, sizeof(Shared));
  }

  void put(std::string item) {
    std::lock_guard lk(mu);
    if (closed) throw std::logic_error("BackgroundProcessPool: submit called outside the pool's scope");
    ++submitted;
    // Raised before the feeder can see the item; otherwise a fast worker could lower the count
    // first and make the queue look finished.
    shared->unfinished.fetch_add(1);
    items.push_back(std::move(item));
    cv.notify_one();
  }

  // Must come after the last fork: a child copied while the feeder held a lock would find it
  // locked forever, as the feeder does not exist there.
  void startFeeder() {
    feeder = std::thread([this] { feed(); });
  }

  // Hands the buffered items to the socket, in order, batches at a time.
  void feed() {
    std::vector<std::string> batch;
    for (;;) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return closed || !items.empty(); });
        // An empty queue here means it is also closed. Items buffered before closing are still
        // handed out first.
        if (items.empty()) return;
        batch.clear();
        while (!items.empty() && batch.size() < 256) {
          batch.push_back(std::move(items.front()));
          items.pop_front();
        }
      }
      // Keeps emptying the queue without sending, so the thread still reaches its end after
      // closing.
      if (broken) continue;
      std::size_t sent = 0;
      while (sent < batch.size()) {
        std::vector<mmsghdr> msgs(batch.size() - sent);
        std::vector<iovec> iov(msgs.size());
        for (std::size_t i = 0; i < msgs.size(); ++i) {
          iov[i] = {batch[sent + i].data(), batch[sent + i].size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::sendmmsg(sendFd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          broken = true;  // every worker is gone: nothing can take the items
          break;
        }
        // sendmmsg may accept only part of a batch. If it takes 100 of 256 messages, the next pass
        // rebuilds the arrays for the 156 from index 100 on.
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  void closeAndJoin() {
    {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
    }
    if (feeder.joinable()) feeder.join();
  }
};

void BackgroundProcessPool::Submit::operator()(const Value& args) const {
  if (!queue_) return;  // the no-op pool
  const Value* list = &args;
  if (isTuple(args)) list = &members(args);
  if (!list->is_array()) {
    throw std::invalid_argument("BackgroundProcessPool: a task is a list of positional arguments, got " +
                                args.dump());
  }
  std::vector<std::uint8_t> cbor = Value::to_cbor(*list);
  // Checked in the submitting caller, so an oversized task raises there and is neither queued nor
  // counted.
  if (cbor.size() > kMaxItemBytes) {
    throw std::invalid_argument("BackgroundProcessPool: a task of " + std::to_string(cbor.size()) +
                                " bytes exceeds the limit of " + std::to_string(kMaxItemBytes));
  }
  // The kind byte goes in front of the CBOR: the arguments [1, 2] take three bytes encoded, so the
  // item has four.
  std::string item(1, kTask);
  item.append(cbor.begin(), cbor.end());
  queue_->put(std::move(item));
}

BackgroundProcessPool::BackgroundProcessPool(PoolTarget target_function, double cpu_multiple,
                                             std::optional<std::int64_t> max_workers, std::string target_name)
    : target_(std::move(target_function)),
      cpuMultiple_(cpu_multiple),
      maxWorkers_(max_workers),
      targetName_(target_name.empty() ? "unknown_function" : std::move(target_name)) {
  if (!std::isfinite(cpu_multiple)) {
    throw std::invalid_argument("BackgroundProcessPool: cpu_multiple must be a finite number");
  }
}

BackgroundProcessPool::~BackgroundProcessPool() {
  try {
    // Leaves a pool that is still entered, which can block until its queued tasks are done.
    // Exceptions are logged because none may escape a destructor.
    if (entered()) exit();
  } catch (...) {
    logger::exception("BackgroundProcessPool for target {} failed to shut down", targetName_);
  }
}

// A given `max_workers` replaces the computation instead of capping it. Otherwise 3 processors
// times 0.5 is 1.5 and gives 2, while 5 times 0.5 is 2.5 and also gives 2. Zero or a negative
// result becomes 1.
std::int64_t BackgroundProcessPool::workerCount(std::int64_t processors, double cpu_multiple,
                                                std::optional<std::int64_t> max_workers) {
  std::int64_t n;
  if (max_workers) {
    n = *max_workers;
  } else {
    double want = std::nearbyint(static_cast<double>(processors) * cpu_multiple);  // ties to even
    if (!std::isfinite(want) || want > 1e6) {
      throw std::invalid_argument("BackgroundProcessPool: cpu_multiple gives too many workers");
    }
    n = static_cast<std::int64_t>(want);
  }
  return std::max<std::int64_t>(1, n);
}

std::vector<pid_t> BackgroundProcessPool::workerPids() const {
  std::vector<pid_t> out;
  for (auto& w : workers_) out.push_back(w.pid);
  return out;
}

BackgroundProcessPool::Submit BackgroundProcessPool::enter() {
  if (!target_) {
    logger::debug("No target function provided; BackgroundProcessPool will be a no-op.");
    return Submit{};
  }
  if (entered()) throw std::logic_error("BackgroundProcessPool: already entered; leave it before entering again");
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency answers 0 when the number is unknown; 4 is then assumed.
  const std::int64_t n = workerCount(hw ? hw : 4, cpuMultiple_, maxWorkers_);
  auto queue = std::make_shared<Submit::Queue>();
  lostTasks_ = 0;
  const pid_t parent = ::getpid();
  for (std::int64_t k = 1; k <= n; ++k) {
    Worker w;
    w.name = "Process-" + std::to_string(++gProcessCounter);
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      // Workers forked earlier in this loop are already running, and abandon() kills them before
      // the error is thrown. The feeder has not been started yet.
      queue_ = queue;
      abandon();
      throw std::system_error(e, std::generic_category(), "starting a worker process");
    }
    if (pid == 0) {
      ::close(queue->sendFd);
      // Does not return, so the child never goes on to fork workers of its own.
      workerMain(parent, queue->recvFd, queue->shared, target_, targetName_, static_cast<int>(k));
    }
    w.pid = pid;
    // A pidfd becomes readable when the process ends, which lets reap() wait for one worker with a
    // time limit; waitpid has none.
    w.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    workers_.push_back(w);
    logger::debug("Spawned worker process: {} (PID: {}) for target: {}", w.name, pid, targetName_);
  }
  // Only the workers hold the reading end now: once they are all gone,
  // sending fails instead of blocking.
  ::close(queue->recvFd);
  queue->recvFd = -1;
  queue->startFeeder();
  queue_ = queue;
  logger::info("BackgroundProcessPool started with {} worker process(es) for target: {}.", n, targetName_);
  Submit submit;
  submit.queue_ = queue;
  return submit;
}

// Answers true once the worker is gone and collects its status a single time; later calls return
// early, so a reused process id is never waited for. If waitpid fails, the worker counts as gone
// with status 0. Without a pidfd there is no wait, just a look at the present state.
bool BackgroundProcessPool::reap(Worker& w, int timeoutMs) {
  if (w.reaped) return true;
  if (timeoutMs > 0 && w.pidfd >= 0) {
    pollfd p{w.pidfd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
  }
  int status = 0;
  pid_t r = ::waitpid(w.pid, &status, WNOHANG);
  if (r == 0) return false;
  w.reaped = true;
  w.status = r == w.pid ? status : 0;
  if (w.pidfd >= 0) ::close(w.pidfd);
  w.pidfd = -1;
  if (r == w.pid && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))) {
    logger::warning("Worker process {} (PID: {}) died: {}", w.name, w.pid, statusText(status));
  }
  return true;
}

bool BackgroundProcessPool::anyAlive() {
  bool alive = false;
  // reap() stands before the `||` so that it runs for each worker; the other order would skip the
  // rest after the first live one.
  for (auto& w : workers_) alive = !reap(w, 0) || alive;
  return alive;
}

// Ends the workers of a failed entry without waiting for the queue.
void BackgroundProcessPool::abandon() {
  // All are killed before the first wait, so they end side by side.
  for (auto& w : workers_) ::kill(w.pid, SIGKILL);
  for (auto& w : workers_) reap(w, 1000);
  workers_.clear();
  queue_.reset();
}

void BackgroundProcessPool::exit() {
  if (workers_.empty() || !queue_) {
    logger::debug("BackgroundProcessPool exiting (no-op or not started).");
    return;
  }
  logger::debug("BackgroundProcessPool shutting down. Signaling workers to exit...");
  {
    std::lock_guard lk(queue_->mu);
    // Pushed directly instead of through put(), which would count them in `submitted`. They queue
    // behind the tasks already buffered, so those are taken first.
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      queue_->shared->unfinished.fetch_add(1);
      queue_->items.push_back(std::string(1, kSentinel));
    }
    queue_->cv.notify_one();
  }
  logger::debug("Waiting for all tasks to be processed...");
  Shared* sh = queue_->shared;
  for (;;) {
    // Must be read before `unfinished`. If the count drops to 0 between the two reads, the
    // sequence has changed and futexWait returns at once rather than missing the wake.
    std::uint32_t seen = sh->wakeSeq.load();
    if (sh->unfinished.load() <= 0) {
      logger::debug("All tasks processed.");
      break;
    }
    // A worker killed during a task never lowers the count, so waiting for 0 alone could last
    // forever. The 100 ms limit below makes this test come round again.
    if (!anyAlive()) {
      logger::debug("BackgroundProcessPool for target {}: no worker process is alive.", targetName_);
      break;
    }
    futexWait(&sh->wakeSeq, seen, 100);
  }
  logger::debug("Joining worker processes...");
  const int timeoutMs = static_cast<int>(join_timeout.count());
  for (auto& w : workers_) {
    // Goes from waiting to SIGTERM to SIGKILL, with up to join_timeout for each step, so one stuck
    // worker can take three times that.
    if (!reap(w, timeoutMs)) {
      logger::warning("Worker process {} (PID: {}) did not exit cleanly after sentinel and timeout, terminating.",
                      w.name, w.pid);
      ::kill(w.pid, SIGTERM);
      if (!reap(w, timeoutMs)) {
        ::kill(w.pid, SIGKILL);
        if (!reap(w, timeoutMs)) logger::error("Worker process {} (PID: {}) could not be ended.", w.name, w.pid);
      }
    }
    logger::debug("Joined worker process: {} (PID: {})", w.name, w.pid);
  }
  // With the workers gone, a feeder blocked in sending gets an error and can be joined. Closing
  // also makes later submits throw, which fixes `submitted`.
  queue_->closeAndJoin();
  // Every worker is gone now, so the count is final: tasks that were never
  // taken, or taken by a worker that died before finishing them. Stop
  // signals left over (a worker that ended early) are no loss.
  std::int64_t submitted;
  {
    std::lock_guard lk(queue_->mu);
    submitted = queue_->submitted;
  }
  // With two workers and three tasks, one worker killed during the third task leaves `unfinished`
  // at 2, the task and one stop signal, but tasksDone at 2, so 3 - 2 = 1 task is lost.
  lostTasks_ = std::max<std::int64_t>(0, submitted - sh->tasksDone.load());
  if (lostTasks_ > 0) {
    logger::error("BackgroundProcessPool for target {} shut down after losing {} task(s).", targetName_,
                  lostTasks_);
  } else {
    logger::info("BackgroundProcessPool for target {} shut down successfully.", targetName_);
  }
  workers_.clear();
  // Submit handles still held elsewhere keep the Queue alive; calling one throws because it is
  // closed.
  queue_.reset();
}

}  // namespace corvane::jobs
