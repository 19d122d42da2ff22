#pragma once
// Stream: the byte stream under a framed connection, one connected TCP or
// Unix-domain socket with a small read-ahead buffer.
//
// Reading is pull-based: the stream takes bytes off the socket only while a
// read asks for them, and a read of n bytes never takes more than it needs
// beyond the read-ahead buffer's size. Once the buffered bytes are used up,
// every socket read scatters: what the caller asked for goes straight into
// the caller's memory, only the bytes beyond it into the buffer, so a frame
// body is copied once (by the kernel). A read may cap how much it takes
// beyond n (`readAhead`): a frame reader that expects a large payload to be
// followed by the next header asks for just the header, so the next payload,
// too, lands in its caller's memory rather than in the buffer. Bytes beyond
// what reads asked for stay buffered for the next read (flushBufferUpTo
// hands them out), and nothing is read from the socket between reads: a
// caller may move bytes off the socket itself (splice) while no read is in
// progress.
//
// Writing: write() completes once every byte is in the kernel's send buffer;
// there is no user-space queue, so after a write completes nothing of it is
// left to overtake, and sendfile straight to the descriptor is safe. The
// two-part write gathers both parts into one write without joining them.
//
// Loop affinity: all operations run on the socket's executor; at most one
// read and one write may be in progress at a time (the connection's write
// lock orders writers).
#include "corvane/core/asio.h"
#include "corvane/link/errors.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::link {

class Stream {
 public:
  using Socket = asio::generic::stream_protocol::socket;
  static constexpr std::size_t kDefaultReadAhead = 65536;
  // As readAhead of a read: as much as the buffer holds.
  static constexpr std::size_t kFullReadAhead = static_cast<std::size_t>(-1);
  // What readExactly takes at once before any byte of the read has arrived.
  static constexpr std::size_t kFirstReadStep = 1048576;

  // Takes a connected socket; puts it in non-blocking mode and, for TCP,
  // turns off Nagle's delay so a small frame leaves at once.
  explicit Stream(Socket socket, std::size_t readAhead = kDefaultReadAhead);
  static std::shared_ptr<Stream> fromTcp(asio::ip::tcp::socket socket);
  static std::shared_ptr<Stream> fromUnix(asio::local::stream_protocol::socket socket);

  // Exactly n bytes; an empty string at once for n = 0. Throws
  // IncompleteReadError (with the bytes received) when the stream ends first;
  // other socket errors as boost::system::system_error.
  // At most `readAhead` bytes beyond n are taken off the socket into the
  // buffer (never more than the buffer holds). Memory is not taken for n up
  // front: the result grows with the bytes that arrive, first to
  // kFirstReadStep, then at most doubling, so a peer that announces much and
  // sends little holds little.
  awaitable<Bytes> readExactly(std::size_t n, std::size_t readAhead = kFullReadAhead);
  // Up to n bytes into dst, fewer only when the stream ended. Socket errors
  // throw. `readAhead` as for readExactly.
  awaitable<std::size_t> readUpTo(char* dst, std::size_t n,
                                  std::size_t readAhead = kFullReadAhead);

  // Like readUpTo but never waits: takes the buffered bytes, then what the
  // socket holds now, stopping at n, when the socket has nothing more, or at
  // the end of the stream (ended() then tells). Socket errors throw. A frame
  // reader loops over this and waitReadable, so bytes already in the kernel
  // cost one system call and no trip through the loop.
  std::size_t readAvailable(char* dst, std::size_t n, std::size_t readAhead = kFullReadAhead);
  // Completes once the socket has bytes or the peer has closed; meant after
  // readAvailable came back short without reaching the end of the stream.
  awaitable<void> waitReadable();
  // True once a read met the end of the stream (buffered bytes may remain).
  bool ended() const { return eof_; }

  // True when the peer has closed the stream and no received byte is left
  // unread. Never waits.
  bool atEof();
  std::size_t buffered() const { return end_ - begin_; }
  // Takes at most `size` already buffered bytes without waiting: (0, nullopt)
  // when nothing is buffered, else (count, bytes).
  std::pair<std::size_t, std::optional<Bytes>> flushBufferUpTo(std::size_t size);

  // Writes all of `bytes`; completes when the kernel holds them.
  awaitable<void> write(std::string_view bytes);
  // Writes all of `head` then all of `body` as one gather write (one
  // onWrite call with the total): no copy, and one send where two would
  // cost two syscalls and, without Nagle's delay, a packet of their own.
  awaitable<void> write(std::string_view head, std::string_view body);

  int fd() { return socket_.native_handle(); }
  Socket& socket() { return socket_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  void close();
  // "host:port" for TCP, the path (or "unnamed") for Unix sockets; "?" once
  // the socket is gone.
  std::string localAddress() const;
  std::string remoteAddress() const;

  // Called with the size of every write (a gather write counts once)
  // before it starts; for tests that check how frames are cut into writes.
  std::function<void(std::size_t)> onWrite;

 private:
  Socket socket_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // buffered bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  // readAvailable's last socket read came back short; waitReadable clears it.
  bool drained_ = false;
};

}  // namespace corvane::link
