#pragma once
// A speech service stand-in for the speech client's tests: an HTTP/1.1
// server on 127.0.0.1 that keeps connections alive, records every request
// line it reads (with the number of the connection it came on), and answers
// each path the way a test set: normally, with status 500, never (a stall),
// cut off in the middle of the answer, with an oversized body, or normally
// and then closing the connection.
//
// It runs on a thread of its own from construction to destruction; many
// connections are served at once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace stravik::testing {

class SonabelTestServer {
 public:
  enum class Mode { ok, status500, stall, cutOff, hugeBody, closeAfter };
  struct Seen {
    std::string target;  // path and query, as sent
    int connection = 0;  // 1 for the first connection accepted, then 2 ...
  };

  SonabelTestServer();
  ~SonabelTestServer();
  SonabelTestServer(const SonabelTestServer&) = delete;
  SonabelTestServer& operator=(const SonabelTestServer&) = delete;

  unsigned short port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // How requests for `path` ("/say", "/play") are answered from now on;
  // other paths, and paths never set, are answered normally.
  void setMode(const std::string& path, Mode mode);
  std::vector<Seen> requests() const;
  // Waits (at most `limit`) until `n` requests have been read.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace stravik::testing
