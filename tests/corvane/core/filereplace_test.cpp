// A file replaced whole: readers see the old text or the new, the new file
// takes the umask as any created file does, a failed write (a file-size
// limit standing in for a full disk) leaves the old file and no debris, and
// the debris of a writer that was killed goes with the next replacement.
#include "corvane/core/filereplace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Dir {
  fs::path path = fs::temp_directory_path() / ("filereplace-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};

std::string text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A process that ran and was killed, reaped: its pid names no process now.
pid_t killedProcess() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

TEST(FileReplace, NewFileTakesTheUmaskAsAnyCreatedFileDoes) {
  Dir dir;
  const struct {
    mode_t umask;
    mode_t mode;
    mode_t expected;
  } cases[] = {
      {022, 0666, 0644},
      {077, 0666, 0600},
      {002, 0666, 0664},
      {022, 0600, 0600},
  };
  for (const auto& c : cases) {
    const mode_t saved = ::umask(c.umask);
    corvane::replaceFile(dir.path / "f", "x", c.mode);
    ::umask(saved);
    struct stat st{};
    ASSERT_EQ(::stat((dir.path / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << "umask 0" << std::oct << c.umask << ", mode 0" << c.mode;
  }
}

TEST(FileReplace, TemporariesOfKilledWritersOfThisFileGoAndOthersStay) {
  Dir dir;
  const pid_t dead = killedProcess();
  const std::string live = std::to_string(::getppid());
  const std::string gone = std::to_string(dead);
  const std::vector<std::string> left = {
      ".a.json.tmp-" + gone + "-0",   // a killed writer of a.json: removed
      ".a.json.tmp-" + gone + "-17",  // the same, a later write of that process: removed
      ".a.json.tmp-" + live + "-0",   // a writer of a.json still running: kept
      ".b.json.tmp-" + gone + "-0",   // another file's: kept
      ".a.json.tmp-" + gone + "-x",   // not of the pattern: kept
      ".a.json.tmp-" + gone,          // not of the pattern: kept
  };
  for (const auto& n : left) std::ofstream(dir.path / n) << "partial";
  corvane::replaceFile(dir.path / "a.json", "whole");
  EXPECT_EQ(text(dir.path / "a.json"), "whole");
  std::vector<std::string> expected = {"a.json", left[2], left[3], left[4], left[5]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(dir.path), expected);
}

TEST(FileReplace, AWriterKilledMidWriteLeavesTheOldFileAndItsDebrisGoesNextTime) {
  Dir dir;
  const fs::path file = dir.path / "big.json";
  corvane::replaceFile(file, "old");
  // A child writes a large file and is killed while it writes.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    std::string big(16 << 20, 'y');
    if (::write(ready[1], "1", 1) < 0) ::_exit(2);
    for (;;) corvane::replaceFile(file, big);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // Until a temporary file of the child shows up (bounded: the child loops).
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    for (const auto& n : names(dir.path)) seen = seen || n.rfind(".big.json.tmp-", 0) == 0;
    if (!seen) ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(seen) << "the child never began a write";
  const std::string before = text(file);
  EXPECT_TRUE(before == "old" || before.size() == (16u << 20)) << "a reader saw a partial file";
  corvane::replaceFile(file, "new");
  EXPECT_EQ(names(dir.path), std::vector<std::string>{"big.json"}) << "the killed writer's temporary file is left";
}

TEST(FileReplace, AFileSizeLimitFailsClearlyAndLeavesTheOldFile) {
  Dir dir;
  const fs::path file = dir.path / "h";
  corvane::replaceFile(file, "old text\n");
  // In a child: the limit and the ignored signal are the process's.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string what = "written";
    try {
      corvane::replaceFile(file, std::string(10000, 'z'));
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    if (::write(out[1], what.data(), what.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(said, "Cannot write " + file.string() + ": File too large");
  EXPECT_EQ(text(file), "old text\n");
  EXPECT_EQ(names(dir.path), std::vector<std::string>{"h"});
}
