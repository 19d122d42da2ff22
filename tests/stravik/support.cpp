#include "support.h"

#include "corvane/core/output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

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
  // Console output is kept for the result and still reaches a capture the
  // test installed around the call.
  auto printed = std::make_shared<std::string>();
  auto previous = corvane::output::setWriter({});
  corvane::output::setWriter([printed, previous](std::string_view text) {
    printed->append(text);
    if (previous) previous(text);
  });
  const auto restore = [&] {
    std::cout.rdbuf(saved);
    corvane::output::setWriter(previous);
  };
  Ran r;
  try {
    r.result = await(session_->runLine(line), limit);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  r.logs = capture.texts();
  r.out = *printed + out.str();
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

brimo::Contract qualified(ConsoleFixture& f, brimo::Contract c) {
  std::vector<brimo::Contract> one{c};
  auto q = f.await(f.state().qualify(std::move(one)));
  if (q.empty() || !q[0]) throw std::runtime_error("cannot qualify " + c.symbol);
  return *q[0];
}

TempDir::TempDir() : path(freshDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::filesystem::path brimoProgram() {
  const char* env = std::getenv("STRAVIK_BINARY_DIR");
  std::filesystem::path dir = env && *env ? env : STRAVIK_BINARY_DIR;
  return dir / "stravik" / "brimo";
}

namespace {

std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

namespace {

// A run with `signalWhen`: the program is started directly (no shell, no
// `timeout` between), so the signal reaches it and its end is its own.
void runSignalled(const BrimoCall& call, const std::filesystem::path& data, const std::filesystem::path& tmp,
                  BrimoRun& out) {
  std::vector<std::string> argv = {brimoProgram().string()};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  for (const auto& l : call.lines) {
    argv.push_back("-c");
    argv.push_back(l);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    if (name != "STRAVIK_DATA_DIR" && !call.env.count(std::string(name))) env.emplace_back(kv);
  }
  env.push_back("STRAVIK_DATA_DIR=" + data.string());
  for (const auto& [name, value] : call.env) env.push_back(name + "=" + value);
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto argp = pointers(argv);
  auto envp = pointers(env);
  const std::string in = (tmp / "in").string(), so = (tmp / "out").string(), se = (tmp / "err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, so.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (call.mergeStderr) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, se.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!call.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, call.workDir.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  using clock = std::chrono::steady_clock;
  int raw = 0;
  bool ended = false;
  const auto shows = [&] {
    return fileText(so).find(call.signalWhen) != std::string::npos ||
           fileText(se).find(call.signalWhen) != std::string::npos;
  };
  for (const auto until = clock::now() + std::chrono::minutes(1); !ended && clock::now() < until;) {
    if (shows()) {
      out.signalled = ::kill(pid, call.signal) == 0;
      break;
    }
    ended = ::waitpid(pid, &raw, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto until = clock::now() + std::chrono::minutes(2); !ended;) {
    ended = ::waitpid(pid, &raw, WNOHANG) == pid;
    if (!ended && clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

}  // namespace

BrimoRun runBrimo(const BrimoCall& call) {
  const auto tmp = freshDir();
  const auto data = call.dataDir.empty() ? tmp / "data" : call.dataDir;
  std::ofstream(tmp / "in", std::ios::binary) << call.input;

  // Appended piece by piece: g++ 12 at -O3 reports "text" + a temporary (the
  // inlined insert) as an overlapping memcpy, a false -Wrestrict (GCC bug 105329).
  std::string cmd;
  auto add = [&cmd](std::string_view text, const std::string& quoted = {}) {
    cmd += text;
    cmd += quoted;
  };
  if (!call.workDir.empty()) {
    add("cd ", shellQuoted(call.workDir.string()));
    add(" && ");
  }
  if (call.fileSizeLimit) {
    // a test runner may have left it ignored, which the shell cannot undo
    std::signal(SIGXFSZ, SIG_DFL);
    add("ulimit -f ");
    add(std::to_string(*call.fileSizeLimit / 512));
    add(" && ");
  }
  if (call.umask) {
    char mask[8];
    std::snprintf(mask, sizeof mask, "%03o", *call.umask & 0777);
    add("umask ");
    add(mask);
    add(" && ");
  }
  add("STRAVIK_DATA_DIR=", shellQuoted(data.string()));
  for (const auto& [name, value] : call.env) {
    add(" ");
    add(name);
    add("=", shellQuoted(value));
  }
  add(" timeout 120 ", shellQuoted(brimoProgram().string()));
  for (const auto& a : call.args) add(" ", shellQuoted(a));
  for (const auto& l : call.lines) add(" -c ", shellQuoted(l));
  add(" < ", shellQuoted((tmp / "in").string()));
  if (call.mergeStderr) add(" 2>&1");
  else add(" 2> ", shellQuoted((tmp / "err").string()));

  BrimoRun out;
  std::string all;
  bool ran = false;
  if (!call.signalWhen.empty()) {
    runSignalled(call, data, tmp, out);
    all = fileText(tmp / "out");
    ran = true;
  } else if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
    int raw = pclose(p);
    out.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    ran = true;
  }
  if (ran) {
    std::istringstream s(all);
    for (std::string line; std::getline(s, line);) {
      out.lines.push_back(line);
      auto v = nlohmann::ordered_json::parse(line, nullptr, false);
      if (!v.is_discarded() && !v.is_string()) out.results.push_back(std::move(v));
    }
  }
  out.err = fileText(tmp / "err");
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return out;
}

BrimoRun runBrimo(const std::vector<std::string>& lines, const std::map<std::string, std::string>& env,
                  const std::filesystem::path& dataDir) {
  return runBrimo(BrimoCall{.lines = lines, .env = env, .dataDir = dataDir});
}

}  // namespace stravik::testing
