#include "support.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace linktest {

StreamPair streamPair(asio::io_context& io) {
  asio::local::stream_protocol::socket x(io), y(io);
  asio::local::connect_pair(x, y);
  return {link::Stream::fromUnix(std::move(x)), link::Stream::fromUnix(std::move(y))};
}

TcpListener::TcpListener(asio::io_context& io_)
    : io(io_), acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

StreamPair TcpListener::connect() {
  asio::ip::tcp::socket client(io), served(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(served);
  return {link::Stream::fromTcp(std::move(client)), link::Stream::fromTcp(std::move(served))};
}

void runFor(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("corvane-link-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return s;
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace linktest
