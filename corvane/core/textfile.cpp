/*
 * Reads a whole file into memory under a size cap, checks it, then rewrites its line ends. Every
 * refusal throws, so a caller never gets part of a text. UTF-8 is checked on the raw bytes first,
 * so the reported offset is the one in the file.
 */
#include "corvane/core/textfile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw TextFileError("[" + path.string() + "] " + why);
}

// Closes the descriptor on every way out, including the throws from refuse().
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::size_t firstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms, so they fall to the last else, as do stray
    // continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;  // nothing above U+10FFFF
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return i;
    // Must precede the reads past i: a text ending in E2 82 needs 3 bytes but has 2, and is
    // reported at its lead byte E2.
    if (i + len > n) return i;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if ((byte(i + k) & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string readTextFile(const std::filesystem::path& path, std::size_t maxBytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) refuse(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat st{};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) refuse(path, std::string("cannot read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    refuse(path, "larger than " + std::to_string(maxBytes) + " bytes");
  // The size can change under us: read at most one byte past the cap.
  std::string raw;
  raw.resize(maxBytes + 1);
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t r = ::read(f.fd, raw.data() + got, raw.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      refuse(path, std::string("cannot read: ") + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got > maxBytes) refuse(path, "larger than " + std::to_string(maxBytes) + " bytes");
  raw.resize(got);
  if (auto bad = firstInvalidUtf8(raw); bad != std::string_view::npos)
    refuse(path, "not UTF-8 text (invalid byte at offset " + std::to_string(bad) + ")");
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      // Takes the pair as one line end: "a\r\n\r\nb" gives two newlines, not four.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}

}  // namespace corvane
