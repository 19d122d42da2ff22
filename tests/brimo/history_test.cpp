// The command history shared by consoles on one data directory: each adds
// its lines to what the file holds when it ends, so none replaces another's,
// whatever the order in which they end; a console that cannot take the lock
// in time says who holds it and still adds its lines; a file it cannot read
// is never replaced.
#include "brimo/history.h"

#include "corvane/core/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using brimo::HistoryLimits;

namespace {

struct Dir {
  fs::path path = fs::temp_directory_path() / ("history-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};

std::vector<std::string> fileLines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Warnings : corvane::logger::Sink {
  std::vector<std::string> lines;
  void write(corvane::logger::Level level, std::string_view message) override {
    if (level == corvane::logger::Level::warning) lines.emplace_back(message);
  }
};

// A process holding the history's lock until it is told to let go (a byte
// on `release`), after it said so on `held`.
struct LockHolder {
  pid_t pid = -1;
  int release = -1;
  explicit LockHolder(const fs::path& history) {
    int held[2], go[2];
    if (::pipe(held) != 0 || ::pipe(go) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(held[0]);
      ::close(go[1]);
      int fd = ::open((history.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
      struct flock lk{};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_SETLKW, &lk) != 0) ::_exit(1);
      if (::write(held[1], "1", 1) < 0) ::_exit(2);
      char c;
      if (::read(go[0], &c, 1) < 0) c = 0;
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(go[0]);
    char c = 0;
    if (::read(held[0], &c, 1) < 0) c = 0;
    ::close(held[0]);
    release = go[1];
  }
  // Closing the pipe lets go as a byte on it does.
  void letGo() {
    if (release < 0) return;
    ::close(release);
    release = -1;
    ::waitpid(pid, nullptr, 0);
  }
  ~LockHolder() { letGo(); }
};

}  // namespace

TEST(History, ConsolesEndingAtOnceKeepEveryLineEachInItsOrder) {
  Dir dir;
  const fs::path file = dir.path / "history";
  std::ofstream(file) << "old 1\nold 2\n";
  constexpr int kConsoles = 6, kEndings = 20;
  std::vector<pid_t> children;
  for (int c = 0; c < kConsoles; ++c) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Each ending adds one session of two lines.
      for (int e = 0; e < kEndings; ++e) {
        try {
          brimo::appendHistory(file, {"c" + std::to_string(c) + " " + std::to_string(2 * e),
                                      "c" + std::to_string(c) + " " + std::to_string(2 * e + 1)},
                               HistoryLimits{.lockWait = std::chrono::minutes(2)});
        } catch (...) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  const auto lines = fileLines(file);
  ASSERT_EQ(lines.size(), 2u + kConsoles * kEndings * 2);
  EXPECT_EQ(lines[0], "old 1");
  EXPECT_EQ(lines[1], "old 2");
  std::map<std::string, int> next;  // each console's lines in the order it typed them
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto space = lines[i].find(' ');
    const std::string who = lines[i].substr(0, space);
    EXPECT_EQ(std::stoi(lines[i].substr(space + 1)), next[who]++) << lines[i];
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kConsoles));
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_TRUE(e.path().filename() == "history" || e.path().filename() == "history.lock") << e.path();
}

TEST(History, AddedLinesGoAfterTheFileAndTheNewestLinesAreKept) {
  Dir dir;
  const fs::path file = dir.path / "history";
  const struct {
    std::string before;
    std::vector<std::string> added;
    std::vector<std::string> after;
  } cases[] = {
      {"", {"a", "b"}, {"a", "b"}},
      {"x\ny\n", {"a"}, {"x", "y", "a"}},
      {"w\nx\ny\n", {"a", "b"}, {"y", "a", "b"}},          // capped at 3 lines
      {"x\n", {"a", "b", "c", "d"}, {"b", "c", "d"}},
      {"x\n\n" + std::string(9, 'l') + "\ny", {"", std::string(9, 'm'), "a"}, {"x", "y", "a"}},  // empty, long lines go
      {"x\n", {"two\nlines"}, {"x"}},                     // a line holding a line break would replay as two
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (!c.before.empty()) std::ofstream(file, std::ios::binary) << c.before;
    brimo::appendHistory(file, c.added, HistoryLimits{.lines = 3, .lineBytes = 8});
    EXPECT_EQ(fileLines(file), c.after) << "before: " << c.before;
    EXPECT_EQ(brimo::readHistoryFile(file, HistoryLimits{.lines = 3, .lineBytes = 8}), c.after);
  }
}

TEST(History, ALockHeldPastTheWaitIsNamedAndTheLinesAreStillAdded) {
  Dir dir;
  const fs::path file = dir.path / "history";
  std::ofstream(file) << "old\n";
  auto warnings = std::make_shared<Warnings>();
  auto saved = corvane::logger::sinks();
  corvane::logger::setSinks({warnings});
  {
    // Held while this one waits: released within the wait, the lines are
    // added without a word.
    LockHolder holder(file);
    ASSERT_GT(holder.pid, 0);
    pid_t releaser = ::fork();
    if (releaser == 0) {
      ::usleep(200 * 1000);
      if (::write(holder.release, "1", 1) < 0) ::_exit(2);
      ::_exit(0);
    }
    brimo::appendHistory(file, {"after the wait"}, HistoryLimits{.lockWait = std::chrono::seconds(60)});
    ::waitpid(releaser, nullptr, 0);
  }
  EXPECT_TRUE(warnings->lines.empty()) << warnings->lines.front();
  LockHolder stuck(file);
  brimo::appendHistory(file, {"past the wait"}, HistoryLimits{.lockWait = std::chrono::milliseconds(100)});
  corvane::logger::setSinks(saved);
  ASSERT_EQ(warnings->lines.size(), 1u);
  EXPECT_EQ(warnings->lines[0], "The history lock " + file.string() + ".lock has been held by process " +
                                    std::to_string(stuck.pid) + " for 0.1 s: the history is written without it");
  EXPECT_EQ(fileLines(file), (std::vector<std::string>{"old", "after the wait", "past the wait"}));
}

TEST(History, AFileThatCannotBeReadIsNotReplaced) {
  Dir dir;
  const fs::path file = dir.path / "history";
  fs::create_directories(file / "inside");
  EXPECT_THROW(brimo::readHistoryFile(file, HistoryLimits{}), std::runtime_error);
  try {
    brimo::appendHistory(file, {"a"}, HistoryLimits{});
    ADD_FAILURE() << "the lines were reported added";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read " + file.string() + ": not a regular file");
  }
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_TRUE(brimo::readHistoryFile(dir.path / "nosuch", HistoryLimits{}).empty());
}
