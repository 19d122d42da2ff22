// Several processes on one cache file, as consoles and scripts share a data
// directory: read-modify-writes that never undo each other, first writes on
// a fresh file that never fail on a lock, a lock held by another process
// that costs a wait or a message naming it, and a full disk (a file size
// limit stands in for one) that costs a clear message, not the reads.
#include "brimo/cache.h"
#include "brimo/support_held_lock.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using brimo::Cache;
using brimo::CacheKey;
using brimo::CacheSettings;
using corvane::Value;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("cache-sharing-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

CacheSettings waiting(std::chrono::milliseconds busy) {
  CacheSettings s;
  s.busyTimeout = busy;
  return s;
}

// Runs each of `bodies` in a child process of its own; they start together
// (each waits for the same pipe to close). The children's exit statuses, in
// order; a child that throws exits 2 after printing what it threw.
std::vector<int> inChildren(const std::vector<std::function<void()>>& bodies) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe");
  std::vector<pid_t> pids;
  for (const auto& body : bodies) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      int rc = 0;
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
        rc = 2;
      }
      std::fflush(stderr);
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> out;
  for (pid_t pid : pids) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    out.push_back(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
  }
  return out;
}

const CacheKey kCounter{"quotes", "counter"};

}  // namespace

TEST(CacheSharing, ReadModifyWritesOfSeveralProcessesAddUp) {
  TempDir dir;
  {
    Cache seed(dir.path);
    seed.set(kCounter, Value(0));
  }
  constexpr int kProcesses = 4, kRounds = 40;
  std::vector<std::function<void()>> bodies;
  for (int p = 0; p < kProcesses; ++p) {
    bodies.push_back([&] {
      Cache c(dir.path, waiting(std::chrono::seconds(60)));
      for (int i = 0; i < kRounds; ++i)
        c.transact([&] { c.set(kCounter, Value(c.get(kCounter)->get<int>() + 1)); });
    });
  }
  EXPECT_EQ(inChildren(bodies), std::vector<int>(kProcesses, 0));
  Cache c(dir.path);
  EXPECT_EQ(c.get(kCounter), Value(kProcesses * kRounds)) << "no increment undone by another process's";
}

TEST(CacheSharing, TransactionUndoneWhenItsBodyThrows) {
  TempDir dir;
  Cache c(dir.path);
  c.set(kCounter, Value(1));
  EXPECT_THROW(c.transact([&] {
    c.set(kCounter, Value(2));
    c.del({"quotes", "other"});
    throw std::invalid_argument("bad member");
  }),
               std::invalid_argument);
  EXPECT_EQ(c.get(kCounter), Value(1));
  c.set(kCounter, Value(3));  // the connection is usable afterwards
  EXPECT_EQ(c.get(kCounter), Value(3));
}

TEST(CacheSharing, FirstWritesOnAFreshFileNeverFailOnALock) {
  constexpr int kProcesses = 6, kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    std::vector<std::function<void()>> bodies;
    for (int p = 0; p < kProcesses; ++p)
      bodies.push_back([&dir, p] { Cache(dir.path).set({"quotes", "g" + std::to_string(p)}, Value(p)); });
    ASSERT_EQ(inChildren(bodies), std::vector<int>(kProcesses, 0));
    Cache c(dir.path);
    EXPECT_EQ(c.keys().size(), static_cast<std::size_t>(kProcesses));
  }
}

TEST(CacheSharing, ExpiredEntriesReadAsAbsentWhileOthersReadOrHoldTheFile) {
  TempDir dir;
  {
    Cache seed(dir.path);
    seed.set({"chains", "AAPL"}, Value("old"), -1.0);
  }
  // Several readers at once, each removing what it found expired.
  std::vector<std::function<void()>> bodies;
  for (int p = 0; p < 4; ++p) {
    bodies.push_back([&] {
      Cache c(dir.path);
      for (int i = 0; i < 20; ++i) {
        if (c.get({"chains", "AAPL"})) throw std::runtime_error("an expired entry was read");
      }
    });
  }
  EXPECT_EQ(inChildren(bodies), std::vector<int>(4, 0));

  // A reader meeting another process's write lock does not wait for it to
  // remove the entry, and does not fail: the entry reads as absent.
  {
    Cache seed(dir.path);
    seed.set({"chains", "MSFT"}, Value("old"), -1.0);
  }
  Cache reader(dir.path, waiting(std::chrono::minutes(10)));
  HeldLock held(dir.path / "cache.sqlite3");
  EXPECT_EQ(reader.get({"chains", "MSFT"}), std::nullopt);
  EXPECT_TRUE(reader.keys().empty());
  held.release();
  reader.set({"chains", "MSFT"}, Value("fresh"), 60.0);
  EXPECT_EQ(reader.get({"chains", "MSFT"}), Value("fresh"));
}

TEST(CacheSharing, AWriteWaitsForAnotherProcessesLockAndThenStands) {
  TempDir dir;
  Cache c(dir.path, waiting(std::chrono::minutes(2)));
  c.set(kCounter, Value(1));
  auto held = std::make_unique<HeldLock>(dir.path / "cache.sqlite3");
  // The holder lets go a little later, from another thread, while this one
  // is (most likely) already waiting; either way the write must stand.
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held->release();
  });
  c.set(kCounter, Value(2));
  releaser.get();
  EXPECT_EQ(c.get(kCounter), Value(2));
}

TEST(CacheSharing, ALockHeldPastTheWaitFailsNamingTheOtherProcess) {
  TempDir dir;
  Cache c(dir.path, waiting(std::chrono::milliseconds(200)));
  c.set(kCounter, Value(1));
  HeldLock held(dir.path / "cache.sqlite3");
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { c.set(kCounter, Value(2)); },
           [&] { c.del(kCounter); },
           [&] { c.transact([&] { c.set(kCounter, Value(3)); }); },
       }) {
    try {
      write();
      ADD_FAILURE() << "a write went through another process's lock";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("database is locked by another process using the data directory " + dir.path.string()),
                std::string::npos)
          << what;
      EXPECT_NE(what.find("STRAVIK_CACHE_BUSY_SECONDS"), std::string::npos) << what;
    }
  }
  EXPECT_EQ(c.get(kCounter), Value(1)) << "reads go on while another process writes";
  held.release();
  c.set(kCounter, Value(4));
  EXPECT_EQ(c.get(kCounter), Value(4));
}

TEST(CacheSharing, TheWaitIsASetting) {
  struct Case {
    const char* text;
    long long ms;
  };
  const Case cases[] = {{nullptr, 10000}, {"30", 30000}, {"0.25", 250}, {"0", 0},
                        {"-1", 10000},    {"abc", 10000}, {"5s", 10000}, {"1e9", 10000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text ? k.text : "(unset)");
    if (k.text) ::setenv("STRAVIK_CACHE_BUSY_SECONDS", k.text, 1);
    else ::unsetenv("STRAVIK_CACHE_BUSY_SECONDS");
    EXPECT_EQ(CacheSettings::fromEnvironment().busyTimeout.count(), k.ms);
  }
  ::unsetenv("STRAVIK_CACHE_BUSY_SECONDS");
}

// A file size limit stands in for a full disk: the same writes fail, with
// SIGXFSZ ignored as the console ignores it.
TEST(CacheSharing, AFullDiskFailsWritesClearlyAndLeavesReadsWorking) {
  TempDir dir;
  const CacheKey snapshot{"quotes", "client-1"};
  {
    Cache seed(dir.path);
    seed.set(snapshot, Value{{"contracts", Value::array({Value{{"symbol", "AAPL"}}})}});
  }
  const auto fileSize = fs::file_size(dir.path / "cache.sqlite3");
  const auto limited = [&](const std::function<void()>& body) {
    return [&, body] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{static_cast<rlim_t>(fileSize), static_cast<rlim_t>(fileSize)};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) throw std::runtime_error("setrlimit");
      body();
    };
  };
  const auto expectFull = [](const std::function<void()>& write) {
    try {
      write();
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      if (what.find("cache: the disk is full: cannot write ") == std::string::npos)
        throw std::runtime_error("unclear message: " + what);
      return;
    }
    throw std::runtime_error("a write went through on a full disk");
  };
  // Full from the start: the first write fails clearly, the reads work
  // (also in a later start, with whatever the failed write left behind).
  EXPECT_EQ(inChildren({limited([&] {
              Cache c(dir.path);
              if (!c.get(snapshot)) throw std::runtime_error("snapshot not read");
              expectFull([&] { c.set({"quotes", "g"}, Value(std::string(100000, 'x'))); });
              if (c.keys() != std::vector<CacheKey>{snapshot}) throw std::runtime_error("keys not listed");
              if (!c.peek(snapshot)) throw std::runtime_error("snapshot not peeked");
            })}),
            std::vector<int>{0});
  EXPECT_EQ(inChildren({limited([&] {
              Cache c(dir.path);
              if (!c.peek(snapshot)) throw std::runtime_error("snapshot not peeked by a later start");
              if (c.keys() != std::vector<CacheKey>{snapshot}) throw std::runtime_error("keys not listed");
              expectFull([&] { c.del(snapshot); });
            })}),
            std::vector<int>{0});
  // Room again: nothing was lost and writes work.
  Cache c(dir.path);
  EXPECT_TRUE(c.get(snapshot));
  c.set({"quotes", "g"}, Value(std::string(100000, 'x')));
  EXPECT_EQ(c.keys().size(), 2u);
}
