#pragma once
// Shared helpers of the link tests: stream pairs over socketpairs, running a
// task on a loop with a real-time bound, temporary directories.
#include "corvane/core/asio.h"
#include "corvane/link/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace linktest {

using namespace std::chrono_literals;
namespace link = corvane::link;
using corvane::awaitable;

struct StreamPair {
  std::shared_ptr<link::Stream> a, b;
};

// Two connected Unix-domain streams.
StreamPair streamPair(asio::io_context& io);

// A TCP connection over 127.0.0.1: `a` the connecting end, `b` the accepted
// one. Connections from one listener share its address, as for a server.
struct TcpListener {
  explicit TcpListener(asio::io_context& io);
  StreamPair connect();
  asio::io_context& io;
  asio::ip::tcp::acceptor acceptor;
};

// Runs `op` on `io` (other tasks there go on too) until it completes; throws
// when it takes longer than `limit` of real time. Returns its result.
template <class T>
T runTask(asio::io_context& io, awaitable<T> op, std::chrono::milliseconds limit = 10000ms) {
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task timed out");
    io.run_one_for(20ms);
  }
  return fut.get();
}

// Runs the loop for `d` of real time.
void runFor(asio::io_context& io, std::chrono::milliseconds d);

// A fresh empty directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> names() const;  // entries, sorted

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& content);
// `n` bytes of a repeating pattern that shows misplaced bytes.
std::string pattern(std::size_t n);
std::string le32(std::uint32_t v);

// A fresh self-signed certificate (P-256, valid from a minute ago for an
// hour) and its private key, both PEM. `names` are subjectAltName entries
// as OpenSSL writes them ("IP:127.0.0.1", "DNS:localhost").
struct TestCertificate {
  std::string certPem, keyPem;
};
TestCertificate makeTestCertificate(const std::string& names);

}  // namespace linktest
