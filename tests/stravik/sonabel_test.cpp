// The speech service client: what it sends, how its failures are throttled,
// and how it copes with a service that refuses, stalls or breaks.
#include "stravik/sonabel.h"
#include "stravik/support_http_server.h"

#include "corvane/core/async.h"
#include "corvane/core/log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>

using corvane::Value;
using stravik::PooledHttpClient;
using stravik::SonabelClient;
using stravik::SonabelSay;
using stravik::SonabelTimeouts;
using stravik::testing::CannedResponse;
using stravik::testing::HttpTestServer;
using namespace std::chrono_literals;

namespace {

// Runs a routine to its end on `io`, on real time, for at most 20 s.
void runToEnd(asio::io_context& io, corvane::awaitable<void> op) {
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  io.restart();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
  ASSERT_TRUE(done) << "the routine did not end";
  if (err) std::rethrow_exception(err);
}

// An HTTP client that fails every call with one message, recording the
// addresses it was asked for.
struct FailingHttp : stravik::SonabelHttp {
  std::string message;
  std::vector<std::string> asked;
  explicit FailingHttp(std::string m) : message(std::move(m)) {}
  corvane::awaitable<void> get(std::string address) override {
    asked.push_back(address);
    throw stravik::SonabelError(message);
    co_return;
  }
};

// An HTTP client whose calls never end until cancelled.
struct HangingHttp : stravik::SonabelHttp {
  corvane::awaitable<void> get(std::string) override { co_await corvane::clock::sleep(std::chrono::hours(1000)); }
};

// How the service answers: normally, with an error status, with a body
// past the client's limit, never, cut off mid-answer, or normally and then
// closing its connection.
CannedResponse okAnswer() { return {200, "text/plain", "OK", {}}; }
CannedResponse status500() { return {500, "text/plain", "broken", {}}; }
CannedResponse hugeBody() { return {200, "text/plain", std::string(2u << 20, 'x'), {}}; }
CannedResponse stall() {
  CannedResponse r = okAnswer();
  r.stall = true;
  return r;
}
CannedResponse cutOff() {
  CannedResponse r{200, "text/plain", std::string(100, 'x'), {}};
  r.cutOff = true;
  return r;
}
CannedResponse closeAfter() {
  CannedResponse r = okAnswer();
  r.close = true;
  return r;
}

void answerBoth(HttpTestServer& server, const CannedResponse& r) {
  server.setFor("/say", r);
  server.setFor("/play", r);
}

// The text, gzipped, as the answer's body.
CannedResponse gzipped(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return {200, "text/plain", out, {{"Content-Encoding", "gzip"}}};
}

std::string lastTarget(const HttpTestServer& server) {
  auto seen = server.requests();
  return seen.empty() ? std::string("(none)") : seen.back().target;
}

}  // namespace

// ---- Throttling, on virtual time ----

TEST(SpeechFailures, OneTextLogsOncePerWindowStartingAtTheLoggedFailure) {
  const corvane::clock::TimePoint T(std::chrono::seconds(1767364200));
  corvane::clock::VirtualTime vt(T);
  asio::io_context io;
  auto http = std::make_shared<FailingHttp>("Connection refused");
  SonabelClient speak{.url = "http://127.0.0.1:9", .client = http};
  struct Step {
    double at;  // seconds after T
    bool logged;
  };
  const std::vector<Step> steps = {{0, true}, {10, false}, {29.9, false}, {30, true}, {45, false}, {59.9, false}, {60, true}};
  for (const auto& s : steps) {
    vt.set(T + std::chrono::duration_cast<corvane::clock::Duration>(std::chrono::duration<double>(s.at)));
    corvane::logger::ScopedCapture capture;
    runToEnd(io, speak.say({.say = "Buy NOW"}));
    EXPECT_EQ(capture.contains("Speaking failed (connection refused) for: Buy NOW"), s.logged) << "at T+" << s.at;
    if (s.logged) {
      EXPECT_DOUBLE_EQ(speak.errorHistory.at("Buy NOW"), corvane::clock::epochSeconds());
    }
  }
  EXPECT_EQ(http->asked.size(), steps.size());  // every call was tried
}

TEST(SpeechFailures, TextsAreThrottledApartAndAZeroWindowLogsEveryFailure) {
  const corvane::clock::TimePoint T(std::chrono::seconds(1767364200));
  corvane::clock::VirtualTime vt(T);
  asio::io_context io;
  {
    SonabelClient speak{.url = "http://127.0.0.1:9", .client = std::make_shared<FailingHttp>("boom")};
    corvane::logger::ScopedCapture capture;
    runToEnd(io, speak.say({.say = "one"}));
    vt.advance(1s);
    runToEnd(io, speak.say({.say = "two"}));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Speaking failed (boom) for: one", "Speaking failed (boom) for: two"}));
  }
  {
    SonabelClient speak{.url = "http://127.0.0.1:9", .client = std::make_shared<FailingHttp>("boom"), .error_throttle_seconds = 0};
    corvane::logger::ScopedCapture capture;
    for (int i = 0; i < 3; ++i) runToEnd(io, speak.say({.say = "same"}));
    EXPECT_EQ(capture.texts().size(), 3u);
  }
}

TEST(SpeechFailures, OnlyTheMessageIsLoweredAndTheTextIsKept) {
  corvane::clock::VirtualTime vt;
  asio::io_context io;
  struct Case {
    std::string message, text, line;
  };
  const std::vector<Case> cases = {
      {"Connection REFUSED", "Buy NOW", "Speaking failed (connection refused) for: Buy NOW"},
      {"", "Sell", "Speaking failed () for: Sell"},
      {"Timed Out", "", "Speaking failed (timed out) for: "},
  };
  for (const auto& c : cases) {
    SonabelClient speak{.url = "http://127.0.0.1:9", .client = std::make_shared<FailingHttp>(c.message)};
    corvane::logger::ScopedCapture capture;
    runToEnd(io, speak.say({.say = c.text}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{c.line});
  }
}

TEST(SpeechFailures, HistoryKeepsOnlyTextsWhoseWindowStillRuns) {
  const corvane::clock::TimePoint T(std::chrono::seconds(1767364200));
  corvane::clock::VirtualTime vt(T);
  asio::io_context io;
  SonabelClient speak{.url = "http://127.0.0.1:9", .client = std::make_shared<FailingHttp>("x")};
  runToEnd(io, speak.say({.say = "a"}));
  vt.advance(20s);
  runToEnd(io, speak.say({.say = "b"}));
  EXPECT_EQ(speak.errorHistory.size(), 2u);
  vt.advance(15s);  // a's window is over, b's is not
  runToEnd(io, speak.say({.say = "c"}));
  EXPECT_FALSE(speak.errorHistory.contains("a"));
  EXPECT_TRUE(speak.errorHistory.contains("b"));
  EXPECT_TRUE(speak.errorHistory.contains("c"));
  // A dropped text logs again at once, as it would have.
  corvane::logger::ScopedCapture capture;
  runToEnd(io, speak.say({.say = "a"}));
  EXPECT_TRUE(capture.contains("for: a"));
}

TEST(SpeechFailures, WithoutAnAddressEveryCallFailsAndSoundLogsEachTime) {
  corvane::clock::VirtualTime vt;
  asio::io_context io;
  auto http = std::make_shared<FailingHttp>("unused");
  SonabelClient speak{.url = std::nullopt, .client = http};
  corvane::logger::ScopedCapture capture;
  runToEnd(io, speak.say({.say = "Hi"}));
  runToEnd(io, speak.sound());
  runToEnd(io, speak.sound("ding"));
  EXPECT_EQ(capture.texts(),
            (std::vector<std::string>{"Speaking failed (no speech service address (stravik_sonabel_url is not set)) for: Hi",
                                      "Sound failed to send!", "Sound failed to send!"}));
  EXPECT_TRUE(http->asked.empty());
}

TEST(SpeechFailures, ACancelledRoutineLogsNothingAndLeavesTheHistory) {
  corvane::clock::VirtualTime vt;
  asio::io_context io;
  SonabelClient speak{.url = "http://127.0.0.1:9", .client = std::make_shared<HangingHttp>()};
  for (int i = 0; i < 2; ++i) {
    corvane::logger::ScopedCapture capture;
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr err;
    auto routine = i == 0 ? speak.say({.say = "Hi"}) : speak.sound();
    asio::co_spawn(io, std::move(routine), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     err = e;
                     done = true;
                   }));
    io.restart();
    io.poll();
    ASSERT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_TRUE(done);
    EXPECT_TRUE(corvane::async::isCancellation(err));
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE(speak.errorHistory.empty());
  }
}

TEST(SpeechArguments, BadArgumentsAreRefusedAtTheCallAndPrioFailsTheText) {
  corvane::clock::VirtualTime vt;
  asio::io_context io;
  auto http = std::make_shared<FailingHttp>("unused");
  SonabelClient speak{.url = "http://127.0.0.1:9", .client = http};
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<SonabelSay> refused = {
      {.speed = std::nan("")},
      {.speed = inf},
      {.speed = -inf},
      {.speed = 1e19},
      {.extra = {{"voice", "Bob"}}},
      {.extra = {{"speed", 1}}},
      {.extra = {{"x", 1}, {"x", 2}}},
  };
  for (const auto& args : refused) EXPECT_THROW((void)speak.say(args), std::invalid_argument);

  corvane::logger::ScopedCapture capture;
  runToEnd(io, speak.say({.say = "Hi", .extra = {{"prio", 5}}}));
  EXPECT_TRUE(http->asked.empty());  // nothing sent
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"Speaking failed (prio is always -100 and cannot be given) for: Hi"});
  EXPECT_TRUE(speak.errorHistory.contains("Hi"));
}

TEST(SpeechQuery, EveryByteButTheUnreservedOnesIsEncoded) {
  EXPECT_EQ(stravik::sonabelQuery({{"say", "Hello World"}}), "say=Hello%20World");
  EXPECT_EQ(stravik::sonabelQuery({{"a b", "x&y=z?/#+%"}, {"u", "A-z_0.9~"}}),
            "a%20b=x%26y%3Dz%3F%2F%23%2B%25&u=A-z_0.9~");
  EXPECT_EQ(stravik::sonabelQuery({{"t", "caf\xc3\xa9\r\n"}}), "t=caf%C3%A9%0D%0A");
  EXPECT_EQ(stravik::sonabelQuery({}), "");
}

// ---- On the wire, against a speech service on 127.0.0.1 ----

TEST(SpeechWire, RequestsCarryTheirParametersInOrder) {
  HttpTestServer server;
  asio::io_context io;
  struct Case {
    std::string name;
    std::string base;  // appended to the server's address
    SonabelSay args;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"defaults", "", {}, "/say?voice=Alex&say=Hello%20World&speed=250&prio=-100"},
      {"extra fifth", "", {.say = "Buy NOW", .extra = {{"x", 1}}}, "/say?voice=Alex&say=Buy%20NOW&speed=250&prio=-100&x=1"},
      {"extras in order, as text", "", {.say = "a", .extra = {{"z", "q r"}, {"b", true}, {"f", 1.5}}},
       "/say?voice=Alex&say=a&speed=250&prio=-100&z=q%20r&b=True&f=1.5"},
      {"slash kept", "/", {}, "//say?voice=Alex&say=Hello%20World&speed=250&prio=-100"},
      {"base path", "/api", {.say = "x"}, "/api/say?voice=Alex&say=x&speed=250&prio=-100"},
      {"speed truncated", "", {.voice = "Samantha", .say = "x", .speed = 250.9}, "/say?voice=Samantha&say=x&speed=250&prio=-100"},
      {"negative speed", "", {.say = "x", .speed = -3.7}, "/say?voice=Alex&say=x&speed=-3&prio=-100"},
      {"text encoded", "", {.say = "a&b=c\r\nHost: x"}, "/say?voice=Alex&say=a%26b%3Dc%0D%0AHost%3A%20x&speed=250&prio=-100"},
  };
  for (const auto& c : cases) {
    SonabelClient speak{.url = server.baseUrl() + c.base};
    corvane::logger::ScopedCapture capture;
    runToEnd(io, speak.say(c.args));
    EXPECT_EQ(lastTarget(server), c.target) << c.name;
    EXPECT_TRUE(capture.texts().empty()) << c.name;
  }
  SonabelClient speak{.url = server.baseUrl()};
  runToEnd(io, speak.sound());
  EXPECT_EQ(lastTarget(server), "/play?sound=blip");
  runToEnd(io, speak.sound("a b"));
  EXPECT_EQ(lastTarget(server), "/play?sound=a%20b");
}

TEST(SpeechWire, OneRecordKeepsItsConnectionBetweenCalls) {
  HttpTestServer server;
  asio::io_context io;
  SonabelClient speak{.url = server.baseUrl()};
  runToEnd(io, speak.say({.say = "one"}));
  runToEnd(io, speak.sound());
  runToEnd(io, speak.say({.say = "two"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);

  // Several calls at once share the pool, each on a connection of its own.
  std::vector<corvane::awaitable<void>> many;
  for (int i = 0; i < 3; ++i) many.push_back(speak.say({.say = "n" + std::to_string(i)}));
  runToEnd(io, corvane::async::gather(std::move(many)));
  EXPECT_EQ(server.requests().size(), 6u);
}

// An answer that came whole but says the speech failed, or that cannot be
// read as sent, fails the call like a broken connection; an answer read
// whole keeps its connection, any other closes it.
TEST(SpeechWire, FailedAndUnreadableAnswersAreLoggedFailures) {
  struct Case {
    std::string name;
    CannedResponse answer;
    std::string message;  // "" for no failure
    bool kept;            // its connection serves the next call
  };
  CannedResponse endless{200, "text/plain", std::string(64u << 10, 'x'), {}};
  endless.endless = true;
  CannedResponse halfGzip = gzipped(std::string(100000, 'x'));
  halfGzip.body.resize(halfGzip.body.size() / 2);
  CannedResponse chunkedBomb = gzipped(std::string(64u << 20, ' '));
  chunkedBomb.chunked = true;
  CannedResponse notFound{404, "text/plain", "no such voice", {}};
  const std::vector<Case> cases = {
      {"500", status500(), "the service answered http 500", true},
      {"404", notFound, "the service answered http 404", true},
      {"body past the cap", hugeBody(), "the answer is larger than 1048576 bytes", false},
      {"endless body", endless, "the answer is larger than 1048576 bytes", false},
      {"gzip bomb", gzipped(std::string(64u << 20, ' ')), "the answer is larger than 1048576 bytes", false},
      {"chunked gzip bomb", chunkedBomb, "the answer is larger than 1048576 bytes", false},
      {"broken gzip", {200, "text/plain", "not gzip at all", {{"Content-Encoding", "gzip"}}},
       "the answer's gzip encoding is broken", false},
      {"unfinished gzip", halfGzip, "the answer's gzip encoding is broken", false},
      {"good gzip", gzipped("OK"), "", true},
      {"no content", {204, "text/plain", "", {}}, "", true},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    answerBoth(server, c.answer);
    asio::io_context io;
    SonabelClient speak{.url = server.baseUrl()};
    corvane::logger::ScopedCapture capture;
    runToEnd(io, speak.say({.say = "hello there"}));
    runToEnd(io, speak.sound());
    if (c.message.empty()) {
      EXPECT_TRUE(capture.texts().empty()) << c.name;
      EXPECT_TRUE(speak.errorHistory.empty()) << c.name;
    } else {
      EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Speaking failed (" + c.message + ") for: hello there",
                                                           "Sound failed to send!"}))
          << c.name;
      EXPECT_TRUE(speak.errorHistory.contains("hello there")) << c.name;
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[0].connection == seen[1].connection, c.kept) << c.name;
  }
}

// A service trickling its answer is ended by the rate floor one window
// after its first byte, on the clock facility: virtual time moves a second
// for every 50 ms of real time, far faster than the service's bytes. A
// service that thinks longer than a window before it answers is not.
TEST(SpeechWire, TheRateFloorEndsATrickleAndCountsFromTheFirstByte) {
  corvane::clock::VirtualTime vt;
  SonabelTimeouts patient;  // only the floor may end these calls
  patient.connect = patient.write = patient.pool = patient.read = std::chrono::hours(1);
  CannedResponse trickle{200, "text/plain", std::string(100000, 'x'), {}};
  trickle.trickle = 50ms;
  trickle.tricklePiece = 4;
  CannedResponse thinking = okAnswer();
  thinking.delay = 1500ms;
  struct Case {
    std::string name;
    CannedResponse answer;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"trickle", trickle, {"Speaking failed (the answer came slower than 1024 bytes a second for 15 s) for: Hi"}},
      {"thinking", thinking, {}},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    server.setFor("/say", c.answer);
    asio::io_context io;
    SonabelClient speak{.url = server.baseUrl(), .client = std::make_shared<PooledHttpClient>(patient)};
    corvane::logger::ScopedCapture capture;
    bool done = false;
    asio::co_spawn(io, speak.say({.say = "Hi"}), [&](std::exception_ptr) { done = true; });
    const auto began = vt.now();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < until) {
      const auto slice = std::chrono::steady_clock::now() + 50ms;
      while (!done && std::chrono::steady_clock::now() < slice) io.run_one_for(10ms);
      if (!done) vt.advance(1s);
    }
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(capture.texts(), c.lines) << c.name;
    if (!c.lines.empty()) {
      EXPECT_GE(vt.now() - began, 15s) << c.name;
    }
  }
}

TEST(SpeechWire, BrokenServicesAreLoggedFailures) {
  struct Case {
    std::string name;
    CannedResponse answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stall", stall(), "timed out reading the answer"},
      {"cut off", cutOff(), "partial message"},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    answerBoth(server, c.answer);
    asio::io_context io;
    SonabelTimeouts quick;
    quick.read = 300ms;
    SonabelClient speak{.url = server.baseUrl(), .client = std::make_shared<PooledHttpClient>(quick)};
    corvane::logger::ScopedCapture capture;
    runToEnd(io, speak.say({.say = "Hi"}));
    runToEnd(io, speak.sound());
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Speaking failed (" + c.message + ") for: Hi", "Sound failed to send!"}))
        << c.name;
    EXPECT_TRUE(speak.errorHistory.contains("Hi")) << c.name;
  }
}

TEST(SpeechWire, RefusedAndUnusableAddressesFailWithTheirReason) {
  HttpTestServer server;
  const std::string refusedBase = "http://127.0.0.1:" + std::to_string(stravik::testing::closedPort());
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {refusedBase, "connection refused"},
      {"https://127.0.0.1:" + std::to_string(server.port()), "only http:// addresses are supported"},
      {"ftp://x", "only http:// addresses are supported"},
      {"", "only http:// addresses are supported"},
      {"http://user:secret@127.0.0.1:" + std::to_string(server.port()), "user information in the address is not supported"},
      {server.baseUrl() + " x", "the address holds a blank or a control character"},
      {server.baseUrl() + "\r\nX-Injected: 1", "the address holds a blank or a control character"},
      {"http://127.0.0.1:99999", "the address has an invalid port"},
      {"http://:80", "the address names no host"},
      {"http:///say", "the address names no host"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SonabelClient speak{.url = c.url, .error_throttle_seconds = 0};
    corvane::logger::ScopedCapture capture;
    runToEnd(io, speak.say({.say = "Hi"}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Speaking failed (" + c.message + ") for: Hi"}) << c.url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(SpeechWire, AFullPoolMakesTheNextCallWaitThenFail) {
  HttpTestServer server;
  server.setFor("/say", stall());
  asio::io_context io;
  SonabelTimeouts slowRead;
  slowRead.read = 3s;
  auto http = std::make_shared<PooledHttpClient>(slowRead, 1);
  SonabelClient speak{.url = server.baseUrl(), .client = http};
  corvane::logger::ScopedCapture capture;
  // The stalled call holds the one connection; the sound waits for it in vain.
  std::vector<corvane::awaitable<void>> both;
  both.push_back(speak.say({.say = "Hi"}));
  both.push_back(speak.sound());
  runToEnd(io, corvane::async::gather(std::move(both)));
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Sound failed to send!", "Speaking failed (timed out reading the answer) for: Hi"}));
  EXPECT_EQ(server.requests().size(), 1u);
  // Once the stalled call gave up its connection, the pool serves again.
  server.setFor("/play", okAnswer());
  corvane::logger::ScopedCapture after;
  runToEnd(io, speak.sound());
  EXPECT_TRUE(after.texts().empty());
  EXPECT_EQ(lastTarget(server), "/play?sound=blip");
}

TEST(SpeechWire, AConnectionTheServiceClosedIsReplacedUnnoticed) {
  HttpTestServer server;
  server.setFor("/say", closeAfter());
  asio::io_context io;
  SonabelClient speak{.url = server.baseUrl()};
  corvane::logger::ScopedCapture capture;
  for (int i = 0; i < 3; ++i) {
    runToEnd(io, speak.say({.say = "Hi"}));
    ASSERT_TRUE(server.waitForRequests(static_cast<std::size_t>(i + 1)));
  }
  EXPECT_TRUE(capture.texts().empty());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
  EXPECT_NE(seen[1].connection, seen[2].connection);
}

TEST(SpeechConsole, TheSpeechOutputSpeaksWithTheDefaultsAndOutlivesItsOwner) {
  HttpTestServer server;
  asio::io_context io;
  auto speech = std::make_shared<stravik::SonabelSpeech>(SonabelClient{.url = server.baseUrl()});
  std::weak_ptr<stravik::SonabelSpeech> watch = speech;
  auto routine = speech->say("Position closed");
  speech.reset();
  EXPECT_FALSE(watch.expired());  // the routine holds it
  runToEnd(io, std::move(routine));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(lastTarget(server), "/say?voice=Alex&say=Position%20closed&speed=250&prio=-100");
}
