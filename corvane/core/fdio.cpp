/*
 * Loops over write(2), stepping past the bytes each call accepted.
 */
#include "corvane/core/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corvane {

void writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // Interrupted before any byte went out, so p and left still hold.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace corvane
