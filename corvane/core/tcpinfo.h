#pragma once
// What the kernel counts for one TCP socket, beyond what the C library's
// <netinet/tcp.h> declares.
#include <cstdint>
#include <optional>

namespace corvane::tcpinfo {

// Bytes the connected TCP socket `fd` has received so far (headers, bodies
// and any TLS records alike); nothing when the kernel does not say (not a
// TCP socket, a kernel older than 4.1).
std::optional<std::uint64_t> bytesReceived(int fd);

}  // namespace corvane::tcpinfo
