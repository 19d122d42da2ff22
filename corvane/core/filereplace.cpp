/*
 * Replaces a file by writing the whole text to a temporary file in the same directory, syncing it
 * and renaming it over the target, so a reader opens either the old content or the new. The
 * temporary name carries the writer's pid and a process-wide serial. Each replacement first sweeps
 * the directory for such names whose pid no longer runs, which clears what a killed process left
 * behind.
 */
#include "corvane/core/filereplace.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace corvane {

namespace {

constexpr std::string_view kTmpMark = ".tmp-";

std::string tmpPrefix(const std::string& target) { return "." + target + std::string(kTmpMark); }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[noreturn]] void cannotWrite(const std::filesystem::path& path, int err) {
  throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(err));
}

void removeStaleReplacements(const std::filesystem::path& path) {
  const std::string target = path.filename().string();
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (isStaleReplacement(it->path().filename().string(), target) && it->is_regular_file(kind)) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
    }
  }
}

}  // namespace

bool isStaleReplacement(const std::string& name, const std::string& target) {
  const std::string prefix = tmpPrefix(target);
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  const auto dash = rest.find('-');
  // At most nine digits keep the pid within stol's range: for target a.json, .a.json.tmp-412-7
  // gives pid 412.
  if (dash == std::string_view::npos || dash > 9) return false;
  if (!allDigits(rest.substr(0, dash)) || !allDigits(rest.substr(dash + 1))) return false;
  const long pid = std::stol(std::string(rest.substr(0, dash)));
  // Another thread may still be writing this process's own files, and kill() with pid 0 would
  // address the whole process group.
  if (pid <= 0 || pid == ::getpid()) return false;
  // Signal 0 only probes. EPERM means a live process of another user, so ESRCH alone counts as
  // stale.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void replaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  removeStaleReplacements(path);
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path base =
      path.parent_path() / (tmpPrefix(path.filename().string()) + std::to_string(::getpid()) + "-");
  std::string tmp;
  int fd = -1;
  // A name of this process's pid can be a leftover of an earlier process
  // that had the same pid: the next number is taken.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = base.string() + std::to_string(serial.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) cannotWrite(path, errno);
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    cannotWrite(path, err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so a crash does not leave the target's name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) fail(errno);
  // A descriptor is not closed again after a failed close, so this path unlinks without fail().
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    cannotWrite(path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    cannotWrite(path, err);
  }
}

}  // namespace corvane
