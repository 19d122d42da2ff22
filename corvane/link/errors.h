#pragma once
// The error types of framed links. All derive from std::runtime_error, so a
// loop that logs and goes on catches them with everything else.
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane::link {

// A byte string; frames, keys and handshake messages are raw bytes.
using Bytes = std::string;

// A violated precondition (missing argument, empty key, wrong challenge
// prefix). The message may be empty, as for a bare assertion.
class AssertionError : public std::runtime_error {
 public:
  explicit AssertionError(const std::string& message = {}) : std::runtime_error(message) {}
};

// A peer failed or rejected the challenge-response proof.
class AuthenticationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A frame stream ended cleanly at (or inside) the header of the next frame.
class ConnectionClosedOK : public std::runtime_error {
 public:
  ConnectionClosedOK() : std::runtime_error("connection closed") {}
};

// The stream ended before `expected` bytes had arrived; `partial` holds what
// did arrive.
class IncompleteReadError : public std::runtime_error {
 public:
  IncompleteReadError(Bytes partial, std::uint64_t expected);
  const Bytes& partial() const { return partial_; }
  std::uint64_t expected() const { return expected_; }

 private:
  Bytes partial_;
  std::uint64_t expected_;
};

// A read or a handshake did not complete within its time limit.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole-frame read refused a header that announces more than the
// connection's maximum frame length. The payload is left unread, so the
// connection is out of step and must be given up.
class FrameTooLargeError : public std::runtime_error {
 public:
  FrameTooLargeError(std::uint64_t announced, std::uint64_t limit);
  std::uint64_t announced() const { return announced_; }

 private:
  std::uint64_t announced_;
};

// The peer closed the stream while a socket-to-file transfer still expected
// `remaining` bytes.
class IncompleteWriteError : public std::runtime_error {
 public:
  explicit IncompleteWriteError(std::uint64_t remaining);
  std::uint64_t remaining() const { return remaining_; }

 private:
  std::uint64_t remaining_;
};

// A frame went out incomplete (a short file copy, a failed write after the
// header): the peer is out of step, so the connection refuses further
// writes.
class ConnectionUnusableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server could not take its address. It keeps the system's error code
// (code() == asio::error::address_in_use ...) for callers that tell causes
// apart, and reads as a user sees it: "bind 127.0.0.1:8080: Address already
// in use", without the library's source location.
class ListenError : public boost::system::system_error {
 public:
  ListenError(const boost::system::error_code& ec, const std::string& step)
      : boost::system::system_error(ec), text_(step + ": " + ec.message()) {}
  // `reason` in place of the system's words, where it can say more.
  ListenError(const boost::system::error_code& ec, const std::string& step, const std::string& reason)
      : boost::system::system_error(ec), text_(step + ": " + reason) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace corvane::link
