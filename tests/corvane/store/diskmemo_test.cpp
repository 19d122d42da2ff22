/*
 * Runs a disk-backed fetch cache against a local HTTP server and checks three things after each
 * call: the body handed back, how many requests the server has seen, and which files lie under
 * .cache. A test builds a record from a key and a URL, opens it, and drives its coroutine to the
 * end on a private event loop. The entry's name comes from the key and the virtual clock at the
 * moment of the run, so a test moves the clock before the run it should affect. Failures must
 * leave no entry behind, which a second request or a directory listing proves.
 */
#include "corvane/store/diskmemo.h"

#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/store/errors.h"
#include "stravik/support_http_server.h"
#include "support.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

using corvane::store::AssertionError;
using corvane::store::CurlSession;
using corvane::store::FetchCache;
using corvane::store::HttpStatusError;
using stravik::testing::CannedResponse;
using stravik::testing::HttpTestServer;
namespace clk = corvane::clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The tests' HTTP server, answering the paths these tests ask for:
//   /ok/<anything>  200 with the body "body of <path>"
//   /crlf           200 with "a\r\nb\rc\n"
//   /missing        404 with an error page
//   /big            5000 bytes, length declared; /bigstream the same chunked
//   /hang           never answers
class CountingServer {
 public:
  CountingServer() {
    server_.setFor("/crlf", {200, "text/plain", "a\r\nb\rc\n", {}});
    server_.setFor("/missing", {404, "text/html", "<html>not found</html>", {}});
    server_.setFor("/big", {200, "text/plain", std::string(5000, 'b'), {}});
    // The same 5000 bytes go out without a declared length, so a client can learn the size only by
    // counting what arrives.
    CannedResponse stream{200, "text/plain", std::string(5000, 'b'), {}};
    stream.chunked = true;
    server_.setFor("/bigstream", stream);
    CannedResponse silent;
    silent.stall = true;
    server_.setFor("/hang", silent);
  }
  // Calling this for an /ok/ path also registers its answer, so that path works only once its URL
  // has been asked for here. The body repeats the path, which lets a test tell from the text which
  // URL an entry was filled from. It sends no request itself.
  std::string url(const std::string& path) {
    if (path.starts_with("/ok/")) server_.setFor(path, {200, "text/plain", "body of " + path, {}});
    return server_.baseUrl() + path;
  }
  // A running total over the server's life, so later assertions in a test include the requests
  // made earlier in it.
  int requests() const { return static_cast<int>(server_.requests().size()); }
  std::string lastTarget() const {
    // One snapshot serves both the empty check and the read of the last element.
    auto seen = server_.requests();
    return seen.empty() ? "" : seen.back().target;
  }
  HttpTestServer& server() { return server_; }

 private:
  HttpTestServer server_;
};

// 2024-01-05 12:00:00 UTC = 07:00 US/Eastern; 1704456000 / 1200 = 1420380.
clk::TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  // sys_days counts from the UTC epoch, so the fields are read as UTC. The Eastern day starts at
  // 05:00 in winter: at(2024, 1, 6, 5, 0, 0) is midnight there.
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// Drives one get() to its end on the calling thread. co_spawn only queues the coroutine, so
// io.run() has to come before fut.get(), which would otherwise wait forever. The future then
// yields the body or rethrows what the coroutine threw, which is how tests see errors.
std::string run(FetchCache& fc) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, fc.get(), asio::use_future);
  io.run();
  return fut.get();
}

// Gives each test a clock standing at 07:00 Eastern on 2024-01-05, a server and a session. Entry
// names therefore end in that date until a test moves the clock.
class FetchCacheTest : public store_test::InTempDir {
 protected:
  clk::VirtualTime vt{at(2024, 1, 5, 12, 0, 0)};
  CountingServer server;
  // Shared by the records of a test; tests that need other limits build a session of their own.
  std::shared_ptr<CurlSession> session = std::make_shared<CurlSession>(5s, 2s);

  // Returns a record that is already open. The key alone names the entry, while the path only
  // decides the URL; leaving out the minutes gives one entry per Eastern day.
  FetchCache record(const std::string& key, const std::string& path, std::optional<std::int64_t> minutes = {}) {
    FetchCache fc{.session = session, .url = server.url(path), .filename = key, .refreshMinutes = minutes};
    fc.open();
    return fc;
  }
  // Lists directories as well as files, by last path component, and sorts them because directory
  // iteration has no defined order. The iterator throws when .cache does not exist, so an empty
  // result also shows that the directory was created.
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(".cache")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST_F(FetchCacheTest, TheFileNameJoinsKeyEasternDateAndPeriod) {
  struct Case {
    clk::TimePoint when;
    std::optional<std::int64_t> minutes;
    std::string name;
  };
  // The last part is Unix time divided by the period in seconds, rounded down. With 20 minutes,
  // 12:19:59 gives 1704457199 / 1200 = 1420380 and one second later the number becomes 1420381. A
  // negative period gives a negative number, hence the double dash. The date before it follows
  // Eastern time, not UTC.
  const Case cases[] = {
      {at(2024, 1, 5, 12, 0, 0), std::nullopt, "prices-2024-01-05"},
      {at(2024, 1, 5, 12, 0, 0), 20, "prices-2024-01-05-1420380"},
      {at(2024, 1, 5, 12, 19, 59), 20, "prices-2024-01-05-1420380"},
      {at(2024, 1, 5, 12, 20, 0), 20, "prices-2024-01-05-1420381"},
      {at(2024, 1, 5, 12, 0, 0), -20, "prices-2024-01-05--1420380"},
      {at(2024, 1, 5, 12, 0, 0), 525600, "prices-2024-01-05-54"},  // a year: the longest period
      {at(2024, 1, 6, 4, 59, 59), std::nullopt, "prices-2024-01-05"},  // 23:59:59 Eastern
      {at(2024, 1, 6, 5, 0, 0), std::nullopt, "prices-2024-01-06"},
      {at(2024, 7, 4, 3, 59, 59), std::nullopt, "prices-2024-07-03"},  // summer time: UTC-4
  };
  for (const auto& c : cases) {
    vt.set(c.when);
    FetchCache fc = record("prices", "/ok/x", c.minutes);
    run(fc);
    EXPECT_EQ(fc.filepath->string(), ".cache/" + c.name);
    EXPECT_TRUE(fs::is_regular_file(*fc.filepath)) << c.name;
  }
}

// The URL is no part of an entry's identity: two records with the same key on the same day share
// one file, and the first one to fetch decides its content.
TEST_F(FetchCacheTest, ASecondRecordOnTheSameDayIsServedFromTheFile) {
  FetchCache first = record("prices", "/ok/one");
  EXPECT_EQ(run(first), "body of /ok/one");
  EXPECT_EQ(server.requests(), 1);
  FetchCache second = record("prices", "/ok/two");  // another url, same key: same entry
  EXPECT_EQ(run(second), "body of /ok/one");
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"prices-2024-01-05"}));

  // The open record is kept as it is. Its next run looks for the name of the new day, finds no
  // file and so fetches its own URL for the first time.
  vt.set(at(2024, 1, 6, 5, 0, 0));  // Eastern midnight
  EXPECT_EQ(run(second), "body of /ok/two");
  EXPECT_EQ(server.requests(), 2);
}

// Periods are aligned to multiples of their length since the epoch, not to the first fetch. An
// entry fetched at 12:05 with a 20 minute period is still used at 12:19 but not at 12:20, only 15
// minutes after it was made.
TEST_F(FetchCacheTest, ANewPeriodFetchesAgain) {
  vt.set(at(2024, 1, 5, 12, 5, 0));
  FetchCache fc = record("q", "/ok/p", 20);
  run(fc);
  vt.advance(14min);
  run(fc);
  EXPECT_EQ(server.requests(), 1);
  vt.advance(1min);  // 12:20: the next multiple of 1200 s
  run(fc);
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(FetchCacheTest, QueryParametersAndHeadersReachTheServer) {
  FetchCache fc{.session = session, .url = server.url("/ok/q"), .filename = "params",
                .headers = corvane::store::HttpFields{{"X-Test", "1"}},
                .params = corvane::store::HttpFields{{"sym", "A&B"}, {"n", "2"}}};
  fc.open();
  EXPECT_EQ(run(fc), "body of /ok/q");
  // The ampersand inside the value must be escaped, or the server would read A and B as separate
  // parameters. The fields arrive ordered by name, not in the order given above.
  EXPECT_EQ(server.lastTarget(), "/ok/q?n=2&sym=A%26B");
}

TEST_F(FetchCacheTest, AnErrorStatusIsRaisedAndNotCached) {
  FetchCache fc = record("page", "/missing");
  try {
    run(fc);
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status, 404);
  }
  EXPECT_TRUE(cacheFiles().empty());
  // With nothing stored, the second run has to ask the server again, which brings the count to
  // two.
  EXPECT_THROW(run(fc), HttpStatusError);
  EXPECT_EQ(server.requests(), 2);
}

// The fetching call returns the body byte for byte, while a later call served from the file turns
// both CR LF and a lone CR into LF. A caller can thus see different bytes for the same entry on
// its first and second read.
TEST_F(FetchCacheTest, LineEndsComeBackAsLineFeedsOnlyFromTheFile) {
  FetchCache fc = record("crlf", "/crlf");
  EXPECT_EQ(run(fc), "a\r\nb\rc\n");
  EXPECT_EQ(run(fc), "a\nb\nc\n");
}

// Whether the file exists decides a hit, not whether it holds anything, so an empty entry is
// returned without a request.
TEST_F(FetchCacheTest, AnEmptyFileIsAHit) {
  fs::create_directories(".cache");
  std::ofstream(".cache/empty-2024-01-05").close();
  FetchCache fc = record("empty", "/ok/e");
  EXPECT_EQ(run(fc), "");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(FetchCacheTest, APlaceThatCannotHoldTheEntryFailsBeforeTheRequest) {
  fs::create_directories(".cache/dir-2024-01-05");  // a directory at the cache path
  std::ofstream(".cache/file").close();             // a file where a directory is needed
  struct Case {
    const char* key;
    std::errc code;
  };
  // The missing directory sub is not created on demand, dir names an existing directory, and
  // file/x needs a directory where a regular file stands. Each case has its own error code.
  const Case cases[] = {{"sub/x", std::errc::no_such_file_or_directory},
                        {"dir", std::errc::is_a_directory},
                        {"file/x", std::errc::not_a_directory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    FetchCache fc = record(c.key, "/ok/s");
    try {
      run(fc);
      FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.code)) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"dir-2024-01-05", "file"}));  // nothing half-made
}

TEST_F(FetchCacheTest, ABodyAboveTheCapIsRefusedAndNotCached) {
  // The third argument caps the body in bytes. A declared length can be judged from the header, a
  // chunked body only while it arrives, yet both must end in the same message.
  auto small = std::make_shared<CurlSession>(5s, 2s, 1000);
  for (const char* path : {"/big", "/bigstream"}) {  // declared length, then none
    SCOPED_TRACE(path);
    FetchCache fc{.session = small, .url = server.url(path), .filename = "big"};
    fc.open();
    try {
      run(fc);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "GET " + server.url(path) + " failed: the body is larger than 1000 bytes");
    }
  }
  EXPECT_FALSE(fs::exists(".cache/big-2024-01-05"));
  EXPECT_TRUE(cacheFiles().empty());
  // A body of exactly the cap is accepted: 5000 bytes against a limit of 5000. The key is the one
  // refused above, so an entry left by those attempts would show here.
  FetchCache fits{.session = std::make_shared<CurlSession>(5s, 2s, 5000), .url = server.url("/bigstream"),
                  .filename = "big"};
  fits.open();
  EXPECT_EQ(run(fits).size(), 5000u);
}

TEST_F(FetchCacheTest, TemporaryFilesOfDeadWritersAreRemovedWhenTheCacheOpens) {
  // The child ends at once and is reaped, which leaves a process id that no longer belongs to
  // anything. Without the wait it would stay a zombie, whose id still exists.
  pid_t dead = ::fork();
  // _exit skips destructors and exit handlers, which the child shares with the running test
  // program.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  fs::create_directories(".cache/sub");
  // Temporary names carry the writer's process id after .tmp- and then a number; the id decides
  // whether the file may be deleted.
  const std::string deadTmp = ".cache/sub/k-2024-01-05.tmp-" + std::to_string(dead) + "-3";
  const std::string ownTmp = ".cache/sub/k-2024-01-05.tmp-" + std::to_string(::getpid()) + "-0";  // maybe writing
  const std::string liveTmp = ".cache/sub/k-2024-01-05.tmp-1-0";  // a process that runs
  const std::string entry = ".cache/sub/k-2024-01-05";
  for (const auto& f : {deadTmp, ownTmp, liveTmp, entry}) std::ofstream(f).close();
  // Opening is enough: no run follows, and the sweep reaches the subdirectory too.
  record("sub/k", "/ok/t");
  EXPECT_FALSE(fs::exists(deadTmp));
  for (const auto& f : {ownTmp, liveTmp, entry}) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(FetchCacheTest, ATimedOutRequestFailsWithinItsBoundAndCachesNothing) {
  // Both limits are cut to 300 ms so that the silent server ends the request soon, instead of at
  // the fixture's longer limits.
  FetchCache fc{.session = std::make_shared<CurlSession>(300ms, 300ms), .url = server.url("/hang"),
                .filename = "slow"};
  fc.open();
  EXPECT_THROW(run(fc), std::runtime_error);
  EXPECT_TRUE(cacheFiles().empty());
}

// open() and get() each check the record: running one whose open() has thrown fails with the same
// type of exception.
TEST_F(FetchCacheTest, ZeroMinutesAndUnsafeKeysFailBeforeAnything) {
  corvane::logger::ScopedCapture capture;
  // 0, periods beyond a year either way (whose seconds would overflow).
  for (std::int64_t minutes : {std::int64_t{0}, std::int64_t{525601}, std::int64_t{-525601},
                               std::int64_t{153722867280912931}, std::numeric_limits<std::int64_t>::min()}) {
    FetchCache bad{.session = session, .url = server.url("/ok/z"), .filename = "z", .refreshMinutes = minutes};
    EXPECT_THROW(bad.open(), std::invalid_argument) << minutes;
    EXPECT_THROW(run(bad), std::invalid_argument) << minutes;
  }
  // The keys are absolute, climb out at the start or in the middle, or are just the parent. The
  // last is built with its length, because a plain literal would end at the NUL and become the
  // harmless key a.
  for (const std::string& key : std::vector<std::string>{"/etc/passwd", "../up", "a/../../b", "..", std::string("a\0b", 3)}) {
    FetchCache bad{.session = session, .url = server.url("/ok/b"), .filename = key};
    EXPECT_THROW(bad.open(), AssertionError) << key;
    EXPECT_THROW(run(bad), AssertionError) << key;
  }
  // No log line, no request and no .cache directory: the checks come before every side effect,
  // even the creation of the directory.
  EXPECT_TRUE(capture.texts().empty());
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(fs::exists(".cache"));
}

TEST_F(FetchCacheTest, LogLinesNameTheKeyTheUrlAndThePath) {
  corvane::logger::ScopedCapture capture;
  FetchCache fc = record("prices", "/ok/l");
  run(fc);
  run(fc);
  auto lines = capture.texts();
  // The two runs leave four lines, with the fetch of the first at index 1 and the hit of the
  // second at index 3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Using cache path: .cache/prices-2024-01-05 FetchCache(session=", 0), 0u) << lines[0];
  // The record's headers and params are masked in the log, even when none are set.
  EXPECT_NE(lines[0].find("headers=***, params=***"), std::string::npos);
  EXPECT_EQ(lines[1], "Fetching prices from " + server.url("/ok/l") + " into .cache/prices-2024-01-05");
  EXPECT_EQ(lines[3], "Returning previously cached path for prices at .cache/prices-2024-01-05");
}

// The fetch cache speaks through the shared transport and keeps its rules:
// a redirect is an answer (refused, not followed, nothing cached) and the
// proxy variables of the environment are not read.
TEST_F(FetchCacheTest, ARedirectIsNotFollowedAndTheEnvironmentsProxyNotUsed) {
  // These two servers exist to stay silent: a request at either would mean a followed redirect or
  // a proxy taken from the environment.
  HttpTestServer elsewhere;
  HttpTestServer envProxy;
  server.server().setFor("/moved", {302, "text/plain", "moved", {{"Location", elsewhere.baseUrl() + "/ok/x"}}});
  ::setenv("http_proxy", envProxy.baseUrl().c_str(), 1);
  ::setenv("ALL_PROXY", envProxy.baseUrl().c_str(), 1);
  FetchCache fc = record("moved", "/moved");
  try {
    run(fc);
    ADD_FAILURE() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status, 302);
  }
  // Runs while the proxy variables are still set, so a successful direct answer shows they were
  // ignored.
  FetchCache direct = record("direct", "/ok/d");
  EXPECT_EQ(run(direct), "body of /ok/d");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(envProxy.requests().empty());
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"direct-2024-01-05"}));

  // Only http and https: anything else is refused before a connection.
  FetchCache file{.session = session, .url = "file:///etc/hostname", .filename = "file"};
  file.open();
  EXPECT_THROW(run(file), std::runtime_error);
  EXPECT_EQ(cacheFiles(), (std::vector<std::string>{"direct-2024-01-05"}));
}
