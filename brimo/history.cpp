/*
 * Keeps the command history bounded on disk and lets several processes add to it without losing
 * lines. appendHistory takes the lock, rereads the file through readHistoryFile, adds the new
 * lines, trims from the front and replaces the file; the lock is released when the function
 * returns or throws. Reading takes no lock. A failed read throws before anything is written, so an
 * unreadable history is not overwritten with the new lines alone.
 */
#include "brimo/history.h"

#include "corvane/core/clock.h"
#include "corvane/core/filereplace.h"
#include "corvane/core/log.h"
#include "corvane/core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brimo {

namespace {

[[noreturn]] void cannotRead(const std::filesystem::path& path, int err) {
  throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(err));
}

// Closes the descriptor on every way out, including exceptions. Must not be copied, since both
// copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The write lock on the history's lock file, held from construction to
// destruction. A record lock goes with its process, so a console killed
// while it holds it holds it no longer.
class HistoryLock {
 public:
  HistoryLock(const std::filesystem::path& history, std::chrono::milliseconds wait) {
    // The lock has a file of its own because a process loses its record locks on a file when it
    // closes any descriptor of it, and readHistoryFile opens and closes the history while the lock
    // is held.
    const std::filesystem::path path = history.parent_path() / (history.filename().string() + ".lock");
    fd_.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // No lock file (a full or read-only folder): the write that follows
    // fails with the reason, or, where it can still be made, is made.
    if (fd_.fd < 0) return;
    const double until = corvane::clock::monotonic() + std::chrono::duration<double>(wait).count();
    for (;;) {
      // Start and length stay zero, which for a record lock means the whole file, whatever its
      // size.
      struct flock lk{};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      // F_SETLK returns at once when the lock is taken, so the loop can keep its own deadline;
      // F_SETLKW could block without limit.
      if (::fcntl(fd_.fd, F_SETLK, &lk) == 0) return;
      if (errno == EINTR) continue;
      // A file system without record locks: nothing to wait for.
      if (errno != EACCES && errno != EAGAIN) return;
      // Tested after an attempt, so a wait of zero still tries once.
      if (corvane::clock::monotonic() >= until) break;
      corvane::clock::sleepBlocking(std::chrono::milliseconds(20));
    }
    struct flock who{};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    // F_GETLK overwrites the request with the lock in the way, or sets F_UNLCK if the holder has
    // let go meanwhile; then there is no process to name.
    const bool known = ::fcntl(fd_.fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK && who.l_pid > 0;
    corvane::logger::warning("The history lock {} has been held by {} for {} s: the history is written without it",
                             path.string(), known ? "process " + std::to_string(who.l_pid) : std::string("another process"),
                             std::chrono::duration<double>(wait).count());
  }

 private:
  Fd fd_;
};

}  // namespace

HistoryLimits HistoryLimits::fromEnvironment() {
  HistoryLimits limits;
  // 0 is a good value: it keeps no history.
  auto setting = corvane::settings::wholeNumber("STRAVIK_HISTORY_LINES", limits.lines, 0);
  if (!setting.warning.empty()) corvane::logger::warning(setting.warning);
  // The cap keeps the tail size in readHistoryFile far from overflow: INT_MAX lines of 4097 bytes
  // come to about 8.8e12, well within 64 bits.
  limits.lines = static_cast<std::size_t>(std::min<std::uint64_t>(setting.value, INT_MAX));
  auto wait = corvane::settings::seconds("STRAVIK_HISTORY_LOCK_SECONDS", limits.lockWait, 3600);
  if (!wait.warning.empty()) corvane::logger::warning(wait.warning);
  limits.lockWait = wait.value;
  return limits;
}

std::vector<std::string> readHistoryFile(const std::filesystem::path& path, const HistoryLimits& limits) {
  std::vector<std::string> kept;
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    if (errno == ENOENT) return kept;
    cannotRead(path, errno);
  }
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) cannotRead(path, errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("Cannot read " + path.string() + ": not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The extra byte is the newline. With the defaults that is 2000 x 4097 = 8,194,000 bytes at
  // most.
  const std::uint64_t tail = static_cast<std::uint64_t>(limits.lines) * (limits.lineBytes + 1);
  const std::uint64_t from = size > tail ? size - tail : 0;
  std::string text;
  text.reserve(static_cast<std::size_t>(size - from));
  char buf[65536];
  // Reads to the end of the file rather than to the size seen above, which covers short reads and
  // a file that has changed length since.
  for (auto at = static_cast<off_t>(from);;) {
    const ssize_t n = ::pread(in.fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) cannotRead(path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  std::size_t pos = 0;
  if (from > 0) {  // the cut line's rest
    pos = text.find('\n');
    pos = pos == std::string::npos ? text.size() : pos + 1;
  }
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A last line without a newline still counts.
    if (nl == std::string::npos) nl = text.size();
    const std::size_t len = nl - pos;
    if (len > 0 && len <= limits.lineBytes) kept.emplace_back(text, pos, len);
    pos = nl + 1;
  }
  if (kept.size() > limits.lines) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limits.lines));
  return kept;
}

void appendHistory(const std::filesystem::path& path, const std::vector<std::string>& added,
                   const HistoryLimits& limits) {
  // Must come before the read: lines another console wrote between an unlocked read and the
  // replacement would be lost.
  HistoryLock lock(path, limits.lockWait);
  std::vector<std::string> lines = readHistoryFile(path, limits);
  // A line holding a newline is dropped because it would read back as two commands.
  for (const auto& line : added)
    if (!line.empty() && line.size() <= limits.lineBytes && line.find('\n') == std::string::npos) lines.push_back(line);
  const std::size_t first = lines.size() > limits.lines ? lines.size() - limits.lines : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) text.append(lines[i]).push_back('\n');
  corvane::replaceFile(path, text, 0600);
}

}  // namespace brimo
