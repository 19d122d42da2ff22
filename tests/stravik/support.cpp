#include "support.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <sstream>

namespace stravik::testing {

bool Ran::logged(std::string_view fragment) const {
  for (const auto& l : logs)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

namespace {
std::filesystem::path freshDir() {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / ("stravik-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}
corvane::clock::TimePoint defaultStart() {
  // 2026-01-02 14:30 UTC: 09:30 US/Eastern on a Friday.
  return corvane::clock::TimePoint(std::chrono::seconds(1767364200));
}
}  // namespace

ConsoleFixture::ConsoleFixture(std::optional<corvane::clock::TimePoint> start, std::uint64_t seed)
    : time_(start ? *start : defaultStart()), dir_(freshDir()), seed_(seed) {
  restart();
}

ConsoleFixture::~ConsoleFixture() {
  session_.reset();
  io_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ConsoleFixture::restart() {
  session_.reset();
  io_ = std::make_unique<asio::io_context>();
  session_ = std::make_unique<Session>(*io_, Session::Options{.dataDir = dir_, .seed = seed_, .clientId = 1});
}

void ConsoleFixture::drive(const bool& done, corvane::clock::Duration limit) {
  auto until = time_.now() + limit;
  for (;;) {
    io_->restart();
    io_->poll();
    if (done) return;
    auto next = time_.nextDeadline();
    if (!next) {
      ADD_FAILURE() << "the operation waits for something that never comes";
      throw std::runtime_error("operation stalled");
    }
    if (*next > until) {
      ADD_FAILURE() << "the operation did not finish within its virtual time limit";
      throw std::runtime_error("operation timed out");
    }
    time_.advance(std::max(corvane::clock::Duration::zero(), *next - time_.now()));
  }
}

void ConsoleFixture::advance(corvane::clock::Duration d) {
  auto until = time_.now() + d;
  for (;;) {
    io_->restart();
    io_->poll();
    auto next = time_.nextDeadline();
    if (!next || *next > until) break;
    time_.advance(std::max(corvane::clock::Duration::zero(), *next - time_.now()));
  }
  if (time_.now() < until) time_.advance(until - time_.now());
  io_->restart();
  io_->poll();
}

Ran ConsoleFixture::run(const std::string& line, corvane::clock::Duration limit) {
  corvane::logger::ScopedCapture capture;
  std::ostringstream out;
  auto* saved = std::cout.rdbuf(out.rdbuf());
  Ran r;
  try {
    r.result = await(session_->runLine(line), limit);
  } catch (...) {
    std::cout.rdbuf(saved);
    throw;
  }
  std::cout.rdbuf(saved);
  r.logs = capture.texts();
  r.out = out.str();
  return r;
}

corvane::Value ConsoleFixture::runRaw(const std::string& word, const std::string& args, corvane::clock::Duration limit) {
  std::ostringstream out;
  auto* saved = std::cout.rdbuf(out.rdbuf());
  try {
    auto v = await(state().runoplive(word, args), limit);
    std::cout.rdbuf(saved);
    return v;
  } catch (...) {
    std::cout.rdbuf(saved);
    throw;
  }
}

}  // namespace stravik::testing
