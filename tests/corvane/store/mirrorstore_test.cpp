/*
 * Checks a key-value store that keeps its entries both in memory and in a directory on disk.
 * Opening loads what the disk holds, reads are then answered from memory, and writes and deletes
 * go to both layers. An entry written by another store after that is picked up only by an explicit
 * look at the disk. Tests therefore open a second store on the same name whenever they want to see
 * the disk layer. Per-key locks live in a separate map of events that several stores can share and
 * that clearing the store leaves alone.
 */
#include "corvane/store/mirrorstore.h"

#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using corvane::Value;
using corvane::store::AssertionError;
using corvane::store::KeyError;
using corvane::store::KeyEvents;
using corvane::store::MirrorStore;
namespace fs = std::filesystem;

namespace {

class MirrorStoreTest : public store_test::InTempDir {};

// Points $HOME at a directory of the test for its lifetime.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    // Copied into a string at once, because setenv may overwrite or free the memory that getenv
    // points to.
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) setenv("HOME", saved_->c_str(), 1); else unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set, in which case the destructor removes the variable instead of
  // leaving it as an empty string.
  std::optional<std::string> saved_;
};

// Runs every handler that is ready, without waiting for more.
void settle(asio::io_context& io) {
  // An io_context that has run out of work is stopped, and poll would then return 0 at once;
  // restart makes it usable again. The loop repeats because a handler may queue others.
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace

// Prefix and name are joined without a separator, so the prefix /data and the name fx give
// /datafx. An empty prefix stands for ./cache-. Each space becomes one dash, so two spaces give
// two dashes.
TEST_F(MirrorStoreTest, TheDirectoryIsThePrefixFollowedDirectlyByTheName) {
  struct Case {
    std::string name, prefix, wantName, wantDir;
  };
  const std::string d = dir().string();
  const Case cases[] = {
      {"spot quotes", "", "spot-quotes", "./cache-spot-quotes"},
      {"fx", d + "/data/cache-", "fx", d + "/data/cache-fx"},
      {"fx", d + "/data", "fx", d + "/datafx"},
      {"a\tb.c  d", "", "a\tb.c--d", "./cache-a\tb.c--d"},  // only spaces change
  };
  for (const auto& c : cases) {
    MirrorStore s(c.name, c.prefix);
    EXPECT_EQ(s.cacheName, c.wantName);
    EXPECT_EQ(s.cacheDisk->directory(), c.wantDir);
    EXPECT_TRUE(fs::is_directory(c.wantDir)) << c.wantDir;
  }
}

TEST_F(MirrorStoreTest, AReopenedStoreAnswersEverythingFromMemory) {
  const Value values[] = {Value(1), Value("text"), Value::parse(R"({"a": [1, 2.5]})"), corvane::makeSet({Value(3)}),
                          Value(0.0)};
  {
    // The block ends the first store's life before the second opens, so the values below can only
    // have come through the disk.
    MirrorStore s("prices");
    int i = 0;
    for (const auto& v : values) s.set(Value("k" + std::to_string(i++)), v);
    s.set(Value(7), Value("an integer key"));
  }
  MirrorStore s("prices");
  fs::remove_all("./cache-prices");  // reads never touch the disk
  int i = 0;
  for (const auto& v : values) {
    const Value& got = s.at(Value("k" + std::to_string(i++)));
    EXPECT_EQ(got.dump(), v.dump());
  }
  EXPECT_EQ(s.at(Value(7)), Value("an integer key"));
  // Integer keys match by value, signed or not, but the text "7" is a different key from the
  // number 7.
  EXPECT_EQ(s.at(Value(7u)), Value("an integer key"));
  EXPECT_FALSE(s.contains(Value("7")));
  EXPECT_EQ(std::ranges::distance(s.keys()), 6);
  EXPECT_EQ(std::ranges::distance(s.values()), 6);
  EXPECT_EQ(s.items().size(), 6u);
}

// Store a loaded its memory before b wrote, so get falls back to null or the given default and at
// throws. checkDisk finds the value and also puts it into a's memory, which is why at succeeds
// afterwards.
TEST_F(MirrorStoreTest, AWriteByAnotherStoreIsSeenOnlyThroughCheckDisk) {
  MirrorStore a("shared");
  MirrorStore b("shared");
  b.set(Value("late"), Value(42));
  EXPECT_EQ(a.get(Value("late")), Value(nullptr));
  EXPECT_EQ(a.get(Value("late"), Value("dflt")), Value("dflt"));
  EXPECT_FALSE(a.contains(Value("late")));
  EXPECT_THROW(a.at(Value("late")), KeyError);
  EXPECT_EQ(a.checkDisk(Value("late")), Value(42));
  EXPECT_EQ(a.at(Value("late")), Value(42));
}

// Storing such values works; only checkDisk passes over them, so its empty answer cannot tell a
// stored 0 from a missing key. Nor does it copy them into memory. Loading at opening makes no such
// difference, and a stored 0.0 comes back there.
TEST_F(MirrorStoreTest, CheckDiskTreatsEmptyZeroAndFalseAsAbsent) {
  MirrorStore a("falsy");
  MirrorStore b("falsy");
  const Value falsy[] = {Value(0), Value(0.0), Value(false), Value(""), Value::array(), Value::object(),
                         Value(nullptr), corvane::makeSet({})};
  int i = 0;
  for (const auto& v : falsy) b.set(Value(i++), v);
  for (int k = 0; k < i; ++k) {
    EXPECT_FALSE(a.checkDisk(Value(k))) << k;
    EXPECT_FALSE(a.contains(Value(k))) << k;
  }
  EXPECT_FALSE(a.checkDisk(Value("absent")));
  a.cacheMem[Value("memonly")] = Value(1);  // memory keeps what the disk lacks
  EXPECT_FALSE(a.checkDisk(Value("memonly")));
  EXPECT_EQ(a.at(Value("memonly")), Value(1));
}

TEST_F(MirrorStoreTest, DeletesAndClearsReachBothLayers) {
  auto events = std::make_shared<KeyEvents>();
  MirrorStore s("del", "", events);
  s.set(Value("a"), Value(1));
  s.set(Value("b"), Value(2));
  EXPECT_THROW(s.erase(Value("zzz")), KeyError);
  s.erase(Value("a"));
  // A newly opened store has nothing but the disk to load from, so this looks at the disk layer.
  EXPECT_FALSE(MirrorStore("del").contains(Value("a")));

  s.cacheMem[Value("memonly")] = Value(1);  // in memory, not on disk
  // The key leaves memory although the call throws for its absence on disk, so a KeyError here
  // does not mean that nothing changed.
  EXPECT_THROW(s.erase(Value("memonly")), KeyError);
  EXPECT_FALSE(s.contains(Value("memonly")));

  (*events)[Value("held")] = nullptr;
  s.clear();
  EXPECT_TRUE(s.cacheMem.empty());
  EXPECT_TRUE(MirrorStore("del").cacheMem.empty());
  // Clearing the entries does not release held keys: the event put in above stays.
  EXPECT_EQ(events->size(), 1u);
}

// NaN is refused before either layer changes; memory and disk both still hold the earlier 1.
TEST_F(MirrorStoreTest, AValueTheDiskCannotHoldChangesNeitherLayer) {
  MirrorStore s("bad");
  s.set(Value("k"), Value(1));
  EXPECT_THROW(s.set(Value("k"), Value(std::nan(""))), std::invalid_argument);
  EXPECT_EQ(s.at(Value("k")), Value(1));
  EXPECT_EQ(MirrorStore("bad").at(Value("k")), Value(1));
}

TEST_F(MirrorStoreTest, DestroyRefusesTheGuardedDirectoriesInAnySpelling) {
  store_test::TempDir home;
  // The home directory counts as guarded through $HOME, so this must be in place before the checks
  // below.
  ScopedHome scoped(home.path());
  fs::create_directory_symlink(home.path(), dir() / "link-to-home");
  struct Case {
    std::string dir;
    bool refused;
  };
  const std::string h = home.path().string();
  // Trailing slashes, doubled slashes, dot components and symbolic links do not hide a guarded
  // directory. A path with a parent step is refused even where it would lead to a plain cache
  // directory. Only the guarded directory itself is protected: /tmp is refused, /tmp/cache-x is
  // not.
  const Case cases[] = {
      {"", true},       {"/", true},          {"/usr", true},      {"/tmp", true},
      {h, true},        {"/tmp/", true},      {"//usr", true},     {"/usr/.", true},
      {".", true},      {h + "/", true},      {"link-to-home", true}, {"./cache-x/../cache-y", true},
      {"/tmp/cache-x", false}, {"./cache-x", false}, {h + "/cache-x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::store::refusedDirectory(c.dir), c.refused) << c.dir;

  MirrorStore atHome("", h);  // the directory is the home directory itself
  atHome.set(Value("k"), Value(1));
  EXPECT_THROW(atHome.destroy(), AssertionError);
  // The database file is still there, so the refusal came before the removal.
  EXPECT_TRUE(fs::exists(home.path() / "diskstore.sqlite"));
}

TEST_F(MirrorStoreTest, DestroyRemovesTheDirectoryOnce) {
  MirrorStore s("gone");
  s.set(Value("k"), Value(1));
  s.destroy();
  EXPECT_FALSE(fs::exists("./cache-gone"));
  // A second call is an error, since the directory is already gone.
  EXPECT_THROW(s.destroy(), fs::filesystem_error);
}

TEST_F(MirrorStoreTest, KeyLocksLetTheFirstHoldAndWakeTheOthersOnUnlock) {
  asio::io_context io;
  MirrorStore s("locks");
  std::vector<std::string> order;
  // Completes when its wait ends and then adds its name, so the vector shows who got through and
  // in which order. lock takes a free key, while locked only waits for a held one. The lambda's
  // captures must outlive the coroutines, so it is a named local; the arguments are copied into
  // each coroutine.
  auto task = [&](std::string name, bool lockIt, std::string key = "AAPL") -> corvane::awaitable<void> {
    if (lockIt) {
      co_await s.lock(Value(key));
    } else {
      co_await s.locked(Value(key));
    }
    order.push_back(name);
  };
  asio::co_spawn(io, task("first", true), asio::detached);
  asio::co_spawn(io, task("second", true), asio::detached);
  asio::co_spawn(io, task("watcher", false), asio::detached);
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  EXPECT_EQ(s.events->count(Value("AAPL")), 1u);

  s.unlock(Value("AAPL"));
  // The entry goes at once, before the waiters run; they resume only when the loop is driven
  // again.
  EXPECT_TRUE(s.events->empty());
  settle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "watcher"}));
  EXPECT_TRUE(s.events->empty());  // the woken caller did not become a holder

  asio::co_spawn(io, task("third", true), asio::detached);
  settle(io);
  // With no entry left in the map, this caller does not wait and becomes the new holder.
  EXPECT_EQ(order.back(), "third");
  EXPECT_EQ(s.events->count(Value("AAPL")), 1u);

  s.unlock(Value("free"));  // not held: nothing happens
  asio::co_spawn(io, task("free watcher", false, "free"), asio::detached);
  settle(io);
  EXPECT_EQ(order.back(), "free watcher");
}

TEST_F(MirrorStoreTest, ACancelledWaiterRecordsNothingAndStoresShareEvents) {
  asio::io_context io;
  auto events = std::make_shared<KeyEvents>();
  MirrorStore a("ev-a", "", events);
  MirrorStore b("ev-b", "", events);
  bool aborted = false, resumed = false;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, a.lock(Value("k")), asio::detached);
  // The callable itself is passed, not its result, so co_spawn keeps the lambda and its captures
  // alive while the coroutine waits.
  asio::co_spawn(io, [&]() -> corvane::awaitable<void> {
    try {
      co_await b.lock(Value("k"));  // held through the shared map
      resumed = true;
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(io);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(resumed);
  // The one entry is a's own hold: the cancelled waiter neither removed it nor added another.
  EXPECT_EQ(events->size(), 1u);
  a.unlock(Value("k"));
  EXPECT_TRUE(events->empty());
}
