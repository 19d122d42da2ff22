#include "corvane/link/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvane::link {
namespace {

std::string endpointText(const Stream::Socket::endpoint_type& ep) {
  const sockaddr* sa = ep.data();
  if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
    asio::ip::tcp::endpoint tcp;
    std::memcpy(tcp.data(), sa, std::min<std::size_t>(ep.size(), sizeof(sockaddr_in6)));
    auto addr = tcp.address();
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(tcp.port());
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    std::size_t pathLen = ep.size() > offsetof(sockaddr_un, sun_path)
                              ? ep.size() - offsetof(sockaddr_un, sun_path)
                              : 0;
    if (pathLen > 0 && un->sun_path[0] == '\0') {
      return "@" + std::string(un->sun_path + 1, pathLen - 1);  // abstract name
    }
    std::string path(un->sun_path, strnlen(un->sun_path, pathLen));
    return path.empty() ? "unnamed" : path;
  }
  return "?";
}

}  // namespace

Stream::Stream(Socket socket, std::size_t readAhead)
    : socket_(std::move(socket)), buf_(std::max<std::size_t>(readAhead, 16)) {
  socket_.native_non_blocking(true);
  if (socket_.local_endpoint().protocol().family() != AF_UNIX) {
    int one = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

std::shared_ptr<Stream> Stream::fromTcp(asio::ip::tcp::socket socket) {
  return std::make_shared<Stream>(Socket(std::move(socket)));
}

std::shared_ptr<Stream> Stream::fromUnix(asio::local::stream_protocol::socket socket) {
  return std::make_shared<Stream>(Socket(std::move(socket)));
}

awaitable<std::size_t> Stream::readUpTo(char* dst, std::size_t n, std::size_t readAhead) {
  std::size_t got = std::min(n, buffered());
  if (got) {
    std::memcpy(dst, buf_.data() + begin_, got);
    begin_ += got;
  }
  const std::size_t extra = std::min(readAhead, buf_.size());
  while (got < n && !eof_) {
    // The buffer is empty here: the rest goes straight to the caller, and
    // only what the socket holds beyond it lands in the buffer.
    begin_ = end_ = 0;
    std::size_t rem = n - got;
    std::array<asio::mutable_buffer, 2> parts{asio::buffer(dst + got, rem),
                                              asio::buffer(buf_.data(), extra)};
    auto [ec, k] = co_await socket_.async_read_some(parts, asio::as_tuple(use_awaitable));
    if (k > rem) {
      end_ = k - rem;
      got = n;
    } else {
      got += k;
    }
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
  }
  co_return got;
}

std::size_t Stream::readAvailable(char* dst, std::size_t n, std::size_t readAhead) {
  std::size_t got = std::min(n, buffered());
  if (got) {
    std::memcpy(dst, buf_.data() + begin_, got);
    begin_ += got;
  }
  const std::size_t extra = std::min(readAhead, buf_.size());
  // A read that came back short emptied the socket: asking again before it
  // signals new bytes would only cost a system call that finds nothing.
  while (got < n && !eof_ && !drained_) {
    // As in readUpTo: the buffer is empty here, the rest goes to the caller.
    begin_ = end_ = 0;
    const std::size_t rem = n - got;
    iovec parts[2] = {{dst + got, rem}, {buf_.data(), extra}};
    ssize_t k = ::readv(socket_.native_handle(), parts, extra ? 2 : 1);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = true;
        break;
      }
      throw boost::system::system_error(errno, boost::system::system_category());
    }
    const auto kk = static_cast<std::size_t>(k);
    if (k == 0) {
      eof_ = true;
    } else if (kk > rem) {
      end_ = kk - rem;
      got = n;
    } else {
      got += kk;
    }
    drained_ = k > 0 && kk < rem + extra;
  }
  return got;
}

awaitable<void> Stream::waitReadable() {
  drained_ = false;
  co_await socket_.async_wait(Socket::wait_read, use_awaitable);
}

awaitable<Bytes> Stream::readExactly(std::size_t n, std::size_t readAhead) {
  // The announced size is a promise of the peer, not bytes in hand: the
  // string grows with what arrives, so memory follows the bytes received
  // (at most twice them, after a first step) rather than a header alone.
  Bytes out;
  std::size_t got = 0;
  while (got < n) {
    std::size_t target = std::min(n, std::max(kFirstReadStep, 2 * got));
    out.resize(target);
    // Until the last piece nothing goes to the read-ahead buffer: the next
    // bytes belong to this read and should land in `out` directly.
    std::size_t ahead = target == n ? readAhead : 0;
    std::size_t k = co_await readUpTo(out.data() + got, target - got, ahead);
    got += k;
    if (got < target) break;  // the stream ended
  }
  if (got < n) {
    out.resize(got);
    throw IncompleteReadError(std::move(out), n);
  }
  co_return out;
}

bool Stream::atEof() {
  if (buffered() > 0) return false;
  if (eof_) return true;
  char c;
  ssize_t r = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) eof_ = true;
  return eof_;
}

std::pair<std::size_t, std::optional<Bytes>> Stream::flushBufferUpTo(std::size_t size) {
  std::size_t n = buffered();
  if (n == 0) return {0, std::nullopt};
  std::size_t take = std::min(n, size);
  Bytes out(buf_.data() + begin_, take);
  begin_ += take;
  return {take, std::move(out)};
}

awaitable<void> Stream::write(std::string_view bytes) {
  if (onWrite) onWrite(bytes.size());
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_awaitable);
}

awaitable<void> Stream::write(std::string_view head, std::string_view body) {
  if (onWrite) onWrite(head.size() + body.size());
  std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                          asio::buffer(body.data(), body.size())};
  co_await asio::async_write(socket_, parts, use_awaitable);
}

void Stream::close() {
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

std::string Stream::localAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? "?" : endpointText(ep);
}

std::string Stream::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? "?" : endpointText(ep);
}

}  // namespace corvane::link
