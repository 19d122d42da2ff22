#include "corvane/core/tcpinfo.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace corvane::tcpinfo {

namespace {

// The C library's `tcp_info` stops at tcpi_total_retrans (offset 100); the
// kernel's goes on, appended to only, so its later fields keep their places:
// tcpi_pacing_rate, tcpi_max_pacing_rate, tcpi_bytes_acked, then
// tcpi_bytes_received, 64 bits at offset 128 (Linux 4.1 and later).
constexpr std::size_t kBytesReceivedAt = 128;
constexpr std::size_t kKernelInfoBytes = 256;  // room for the kernel's whole record, which it cuts to fit
static_assert(offsetof(tcp_info, tcpi_total_retrans) == 100, "the C library's tcp_info is the kernel's first part");

}  // namespace

std::optional<std::uint64_t> bytesReceived(int fd) {
  alignas(8) unsigned char info[kKernelInfoBytes] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0) return std::nullopt;
  if (len < kBytesReceivedAt + sizeof(std::uint64_t)) return std::nullopt;
  std::uint64_t n = 0;
  std::memcpy(&n, info + kBytesReceivedAt, sizeof n);
  return n;
}

}  // namespace corvane::tcpinfo
