// The shared HTTP transport against the tests' own server on 127.0.0.1.
#include "corvane/core/http.h"

#include "corvane/core/async.h"
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/core/stopping.h"
#include "stravik/support_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

namespace http = corvane::http;
using http::HttpError;
using stravik::testing::CannedResponse;
using stravik::testing::HttpTestServer;
using ::testing::HasSubstr;
using ::testing::Not;

CannedResponse silent() {
  CannedResponse r;
  r.stall = true;
  return r;
}

CannedResponse status(int code) {
  std::string body = "s";  // appended in steps: g++ 12 -O3 misreports "s" + string as overlapping
  body += std::to_string(code);
  return {code, "text/plain", body, {}};
}

http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  r.timeout = std::chrono::seconds(5);
  return r;
}

HttpError::Kind failureKind(const http::Request& r, std::string* text = nullptr) {
  try {
    http::perform(r);
  } catch (const HttpError& e) {
    if (text) *text = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no HttpError for " << r.url;
  return HttpError::Kind::Refused;
}

TEST(Http, SendsHeadersAndGivesStatusHeadersAndBodyBackWhateverTheStatus) {
  HttpTestServer server;
  server.setFor("/a", {404, "text/plain", "no such thing", {{"Set-Cookie", "A=1; Path=/"}, {"Set-Cookie", "B=2"}}});
  auto req = get(server.baseUrl() + "/a?x=1");
  req.headers = {{"Accept", "application/json"}, {"X-Empty", ""}};
  auto res = http::perform(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "no such thing");
  EXPECT_EQ(res.header("content-type"), "text/plain");
  EXPECT_EQ(res.headerValues("SET-COOKIE"), (std::vector<std::string>{"A=1; Path=/", "B=2"}));
  EXPECT_FALSE(res.header("X-Nope"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?x=1");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers.count("x-empty"), 1u);
  EXPECT_EQ(seen[0].headers["x-empty"], "");
}

TEST(Http, PostAndPutSendTheirBodyAsGiven) {
  HttpTestServer server;
  for (const char* method : {"POST", "PUT"}) {
    auto req = get(server.baseUrl() + "/up");
    req.method = method;
    req.body = std::string("{\"a\":\0 1}", 9);
    req.headers = {{"Content-Type", "application/json"}};
    EXPECT_EQ(http::perform(req).status, 200);
  }
  auto post = get(server.baseUrl() + "/empty");
  post.method = "POST";  // no body: an empty one
  http::perform(post);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(seen[i].body, std::string("{\"a\":\0 1}", 9));
    EXPECT_EQ(seen[i].headers["content-type"], "application/json");
  }
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].headers["content-length"], "0");
}

TEST(Http, ALargeBodyGoesAtOnceWithoutWaitingForAGoAhead) {
  HttpTestServer server;
  auto req = get(server.baseUrl() + "/big");
  req.method = "POST";
  req.body = std::string(3000000, 'b');
  // No "Expect: 100-continue" is sent (checked below), so nothing waits for
  // a go-ahead the test server never gives.
  EXPECT_EQ(http::perform(req).status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body.size(), 3000000u);
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
}

TEST(Http, ARedirectComesBackAsItIsAndIsNotFollowed) {
  HttpTestServer elsewhere;
  HttpTestServer server;
  server.setDefault({302, "text/plain", "moved", {{"Location", elsewhere.baseUrl() + "/x"}}});
  auto res = http::perform(get(server.baseUrl() + "/"));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), elsewhere.baseUrl() + "/x");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The proxy is what the request says, never what the environment says.
TEST(Http, TheProxyIsTheRequestsOwnAndTheEnvironmentIsNotRead) {
  HttpTestServer origin;
  HttpTestServer proxy;
  HttpTestServer envProxy;
  origin.setFor("/q", {200, "application/json", "direct", {}});
  proxy.setFor("/q", {200, "application/json", "proxied", {}});
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::setenv(var, envProxy.baseUrl().c_str(), 1);
  ::setenv("NO_PROXY", "", 1);

  auto direct = http::perform(get(origin.baseUrl() + "/q?s=1"));
  auto viaProxy = get(origin.baseUrl() + "/q?s=1");
  viaProxy.proxy = proxy.baseUrl();
  auto proxied = http::perform(viaProxy);
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY"}) ::unsetenv(var);

  EXPECT_EQ(direct.body, "direct");
  EXPECT_EQ(proxied.body, "proxied");
  EXPECT_TRUE(envProxy.requests().empty());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].proxyTarget, origin.baseUrl() + "/q?s=1");
  EXPECT_EQ(proxy.requests()[0].target, "/q?s=1");
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].proxyTarget, "");
}

TEST(Http, TheBodyCapAndTheSink) {
  HttpTestServer server;
  const std::string big(200000, 'x');
  server.setDefault({200, "text/plain", big, {}});

  auto capped = get(server.baseUrl() + "/big");
  capped.maxBodyBytes = big.size() - 1;
  std::string text;
  EXPECT_EQ(failureKind(capped, &text), HttpError::Kind::TooLarge);
  EXPECT_EQ(text, "response larger than 199999 bytes");

  auto exact = get(server.baseUrl() + "/big");
  exact.maxBodyBytes = big.size();
  EXPECT_EQ(http::perform(exact).body, big);

  std::string streamed;
  int pieces = 0;
  auto sunk = get(server.baseUrl() + "/big");
  sunk.sink = [&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
    return true;
  };
  auto res = http::perform(sunk);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(streamed, big);
  EXPECT_GE(pieces, 1);

  sunk.maxBodyBytes = 1000;  // the cap counts streamed bytes too
  EXPECT_EQ(failureKind(sunk), HttpError::Kind::TooLarge);

  sunk.maxBodyBytes = big.size();
  sunk.sink = [](std::string_view) { return false; };
  EXPECT_EQ(failureKind(sunk), HttpError::Kind::Stopped);
  sunk.sink = [](std::string_view) -> bool { throw std::runtime_error("boom"); };
  EXPECT_EQ(failureKind(sunk), HttpError::Kind::Stopped);
}

TEST(Http, TheStatusReachesAStreamingCallerBeforeTheBody) {
  HttpTestServer server;
  server.setFor("/body", {201, "text/plain", std::string(100000, 'y'), {{"X-Kind", "full"}}});
  server.setFor("/empty", {204, "text/plain", "", {}});
  for (const char* path : {"/body", "/empty"}) {
    std::vector<std::string> events;
    auto req = get(server.baseUrl() + path);
    req.onHeaders = [&](long status, const http::Headers& headers) {
      std::string kind;
      for (const auto& [k, v] : headers)
        if (k == "X-Kind") kind = v;
      events.push_back("headers " + std::to_string(status) + kind);
    };
    req.sink = [&](std::string_view) {
      if (events.empty() || events.back() != "body") events.push_back("body");
      return true;
    };
    http::perform(req);
    if (std::string(path) == "/body")
      EXPECT_EQ(events, (std::vector<std::string>{"headers 201full", "body"}));
    else
      EXPECT_EQ(events, (std::vector<std::string>{"headers 204"}));
  }
  // A failing callback fails the call with its own exception.
  auto req = get(server.baseUrl() + "/body");
  req.onHeaders = [](long, const http::Headers&) { throw std::runtime_error("no thanks"); };
  req.sink = [](std::string_view) { return true; };
  EXPECT_THROW(http::perform(req), std::runtime_error);
}

TEST(Http, UnsafeOrMalformedRequestsAreRefusedBeforeAnyConnection) {
  HttpTestServer server;
  auto base = server.baseUrl();
  struct Case {
    const char* name;
    http::Request req;
  };
  auto with = [&](auto change) {
    auto r = get(base + "/x");
    change(r);
    return r;
  };
  const Case cases[] = {
      {"file scheme", with([](auto& r) { r.url = "file:///etc/passwd"; })},
      {"no host", with([](auto& r) { r.url = "http:///x"; })},
      {"line break in the URL", with([&](auto& r) { r.url = base + "/x\r\nX-Evil: 1"; })},
      {"line break in a header", with([](auto& r) { r.headers = {{"Cookie", "a=1\r\nX-Evil: 1"}}; })},
      {"colon in a header name", with([](auto& r) { r.headers = {{"X:Y", "1"}}; })},
      {"control character in the proxy", with([&](auto& r) { r.proxy = base + "\n"; })},
      {"unknown method", with([](auto& r) { r.method = "CONNECT"; })},
      {"a GET with a body", with([](auto& r) { r.body = "x"; })},
      {"zero time-out", with([](auto& r) { r.timeout = std::chrono::milliseconds(0); })},
      {"negative connect time-out", with([](auto& r) { r.connectTimeout = std::chrono::milliseconds(-1); })},
  };
  for (const auto& c : cases) EXPECT_EQ(failureKind(c.req), HttpError::Kind::Refused) << c.name;
  EXPECT_TRUE(server.requests().empty());
}

TEST(Http, TransportFailuresAreBoundedAndNameNoPassword) {
  auto closed = "http://127.0.0.1:" + std::to_string(stravik::testing::closedPort());
  std::string text;
  EXPECT_EQ(failureKind(get(closed + "/x"), &text), HttpError::Kind::Transport);
  EXPECT_FALSE(text.empty());

  auto viaDeadProxy = get("http://example.invalid/x");
  viaDeadProxy.proxy = "http://alice:s3cret-pw@127.0.0.1:" + std::to_string(stravik::testing::closedPort());
  EXPECT_EQ(failureKind(viaDeadProxy, &text), HttpError::Kind::Transport);
  EXPECT_THAT(text, Not(HasSubstr("s3cret-pw")));

  HttpTestServer slow;
  slow.setDefault({200, "text/plain", "late", {}, std::chrono::milliseconds(1500)});
  auto impatient = get(slow.baseUrl() + "/x");
  impatient.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureKind(impatient, &text), HttpError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_THAT(text, HasSubstr("imed out"));

  HttpTestServer hangsUp;
  hangsUp.setDefault(CannedResponse{0, "", "", {}});
  EXPECT_EQ(failureKind(get(hangsUp.baseUrl() + "/x")), HttpError::Kind::Transport);
}

// A server that takes the request and never answers costs one stall
// limit, not the whole-transfer time-out, and its next requests fail at once
// with the same reason until the period (on the clock facility) is over.
TEST(HttpSilentServer, TheStallLimitEndsTheRequestAndTheServerFailsFastForAPeriod) {
  corvane::clock::VirtualTime vt;
  HttpTestServer server;
  HttpTestServer other;
  server.setSequence("/x", {silent(), status(200)});
  auto req = get(server.baseUrl() + "/x");
  req.timeout = std::chrono::seconds(60);
  req.idleTimeout = std::chrono::milliseconds(300);
  std::string first;
  EXPECT_EQ(failureKind(req, &first), HttpError::Kind::TimedOut);
  EXPECT_EQ(first, "no byte from the server for 0.3 s");
  ASSERT_EQ(server.requests().size(), 1u);

  // Within the period: the same reason at once, nothing sent; another path
  // of the same server too, while another server is asked as usual.
  std::string again;
  EXPECT_EQ(failureKind(get(server.baseUrl() + "/y?q=1"), &again), HttpError::Kind::TimedOut);
  EXPECT_EQ(again, first);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(http::perform(get(other.baseUrl() + "/z")).status, 200);
  // A request that keeps no period neither waits one out.
  auto ownWay = get(server.baseUrl() + "/w");
  ownWay.breakerPeriod = std::chrono::milliseconds(0);
  EXPECT_EQ(http::perform(ownWay).status, 200);
  EXPECT_EQ(server.requests().size(), 2u);

  // Its answer ended the period early; a new time-out starts a new one,
  // which lasts 30 s of clock time.
  EXPECT_EQ(http::perform(get(server.baseUrl() + "/w")).status, 200);
  server.setSequence("/x", {silent(), status(200)});
  EXPECT_EQ(failureKind(req), HttpError::Kind::TimedOut);
  vt.advance(std::chrono::seconds(29));
  EXPECT_EQ(failureKind(get(server.baseUrl() + "/x")), HttpError::Kind::TimedOut);
  EXPECT_EQ(server.requests().size(), 4u);
  vt.advance(std::chrono::seconds(1));
  EXPECT_EQ(http::perform(get(server.baseUrl() + "/x")).status, 200);
  EXPECT_EQ(server.requests().size(), 5u);
}

// The rate floor, with a window of a second so the test takes seconds; the
// server's pace is far from the floor either way, so a loaded machine
// cannot move a case across it.
TEST(HttpSlowServer, TheRateFloorEndsATrickleAndTheServerFailsFastForAPeriod) {
  using namespace std::chrono_literals;
  corvane::clock::VirtualTime vt;  // the period is on clock time; the floor on the transfer's own
  HttpTestServer server;
  HttpTestServer other;
  // 4 bytes every 50 ms: 80 bytes a second, never a stall.
  CannedResponse trickle{200, "text/plain", std::string(100000, 'x'), {}};
  trickle.trickle = 50ms;
  trickle.tricklePiece = 4;
  server.setSequence("/t", {trickle, status(200)});
  auto req = get(server.baseUrl() + "/t");
  req.timeout = 60s;
  req.minRateWindow = 1s;
  std::string first;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(failureKind(req, &first), HttpError::Kind::TooSlow);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(first, "transfer slower than 1024 bytes a second for 1 s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s) << "one window and its check, not the whole-transfer limit";
  ASSERT_EQ(server.requests().size(), 1u);

  // Like a silent server: the server's next requests fail at once.
  std::string again;
  EXPECT_EQ(failureKind(get(server.baseUrl() + "/t"), &again), HttpError::Kind::TooSlow);
  EXPECT_EQ(again, first);
  EXPECT_EQ(server.requests().size(), 1u);
  vt.advance(30s);

  // Not too slow: 2 KiB every 50 ms through several windows; a server that
  // thinks longer than a window before its first byte (the stall limit's
  // business); a request that sets no floor.
  CannedResponse steady{200, "text/plain", std::string(60000, 'y'), {}};
  steady.trickle = 50ms;
  steady.tricklePiece = 2048;
  CannedResponse thinking{200, "text/plain", "done", {}};
  thinking.delay = 1500ms;
  other.setFor("/steady", steady);
  other.setFor("/thinking", thinking);
  other.setFor("/t", trickle);
  auto fast = get(other.baseUrl() + "/steady");
  fast.timeout = 60s;
  fast.minRateWindow = 1s;
  EXPECT_EQ(http::perform(fast).body, steady.body);
  auto late = get(other.baseUrl() + "/thinking");
  late.minRateWindow = 1s;
  EXPECT_EQ(http::perform(late).body, "done");
  auto unbounded = get(other.baseUrl() + "/t");
  unbounded.timeout = 1500ms;
  unbounded.minRateWindow = 1s;
  unbounded.minRate = 0;
  unbounded.breakerPeriod = std::chrono::milliseconds(0);
  EXPECT_EQ(failureKind(unbounded), HttpError::Kind::TimedOut);
}

// The connect callback runs once a request, before the answer is read.
TEST(Http, TheConnectCallbackRunsOnceBeforeTheAnswer) {
  HttpTestServer server;
  std::vector<std::string> events;
  auto req = get(server.baseUrl() + "/c");
  req.onConnected = [&] { events.push_back("connected:" + std::to_string(server.requests().size())); };
  req.onHeaders = [&](long status, const http::Headers&) { events.push_back("headers:" + std::to_string(status)); };
  EXPECT_EQ(http::perform(req).status, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"connected:0", "headers:200"}));
  // It can give up the request: its failure is the caller's, and nothing is sent.
  req.onConnected = [] { throw std::runtime_error("no place"); };
  EXPECT_THROW(http::perform(req), std::runtime_error);
  EXPECT_EQ(server.requests().size(), 1u);
  // A server that takes no connection never calls it.
  bool called = false;
  auto refused = get("http://127.0.0.1:" + std::to_string(stravik::testing::closedPort()) + "/c");
  refused.onConnected = [&] { called = true; };
  EXPECT_EQ(failureKind(refused), HttpError::Kind::Transport);
  EXPECT_FALSE(called);
}

// Paths go out exactly as the client built them.
TEST(Http, DotSegmentsAreSentAsGiven) {
  HttpTestServer server;
  for (const char* path : {"/v10/finance/quoteSummary/..", "/a/./b/../c", "/."}) {
    http::perform(get(server.baseUrl() + path + "?m=1"));
    EXPECT_EQ(server.requests().back().target, std::string(path) + "?m=1");
  }
}

// The one retry rule: which answers and failures are tried again, how
// often, and the line each new try logs.
TEST(HttpRetry, BusyAnswersAndRefusedConnectionsAreTriedAgainTimeOutsAndOthersNot) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(stravik::testing::closedPort());
  struct Case {
    const char* name;
    std::vector<CannedResponse> answers;  // empty: the refused address
    long status;                          // the result, 0 for a failure
    HttpError::Kind kind;                 // for a failure
    std::size_t requests;
    std::size_t retryLines;
  } cases[] = {
      {"503 then 200", {status(503), status(200)}, 200, {}, 2, 1},
      {"429, 500, then 200", {status(429), status(500), status(200)}, 200, {}, 3, 2},
      {"always 503: the last answer", {status(503)}, 503, {}, 3, 2},
      {"404 at once", {status(404)}, 404, {}, 1, 0},
      {"a 3xx at once", {status(302)}, 302, {}, 1, 0},
      {"a stall is final", {silent(), status(200)}, 0, HttpError::Kind::TimedOut, 1, 0},
      {"a dropped connection is final", {status(0), status(200)}, 0, HttpError::Kind::Transport, 1, 0},
      {"refused three times", {}, 0, HttpError::Kind::Transport, 0, 2},
  };
  for (const auto& c : cases) {
    HttpTestServer server;
    if (!c.answers.empty()) server.setSequence("/r", c.answers);
    auto req = get((c.answers.empty() ? refused : server.baseUrl()) + "/r?secret=1");
    req.idleTimeout = std::chrono::milliseconds(300);
    http::RetryPolicy policy;
    policy.pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
    policy.client = "Test client";
    int tries = 0;
    policy.beforeTry = [&] { ++tries; };
    corvane::logger::ScopedCapture capture;
    long got = 0;
    try {
      got = http::performWithRetry(req, policy).status;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
    EXPECT_EQ(got, c.status) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    auto lines = capture.texts();
    ASSERT_EQ(lines.size(), c.retryLines) << c.name;
    EXPECT_EQ(tries, static_cast<int>(c.retryLines) + 1) << c.name;
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("secret"))) << c.name;
    if (!lines.empty()) {
      const std::string base = c.answers.empty() ? refused : server.baseUrl();
      std::string reason = c.answers.empty() ? "" : "HTTP " + std::to_string(c.answers[0].status);
      EXPECT_THAT(lines[0], HasSubstr("Test client: " + reason)) << c.name;
      EXPECT_THAT(lines[0], HasSubstr(" from " + base + "/r; try 2 of 3 in 0.01 s")) << c.name;
    }
  }
}

// A call whose caller gave up ends its transfer: at once when the stop came
// first, within about a second of it mid-transfer, on a plain thread and
// under offload() when the awaiting coroutine is cancelled.
TEST(HttpStop, AStopRequestEndsTheTransfer) {
  HttpTestServer server;
  server.setDefault(silent());
  auto req = get(server.baseUrl() + "/s");
  req.timeout = std::chrono::seconds(120);
  req.idleTimeout = std::chrono::seconds(120);

  std::stop_source before;
  before.request_stop();
  {
    corvane::stopping::Scope scope(before.get_token());
    EXPECT_EQ(failureKind(req), HttpError::Kind::Cancelled);
  }
  EXPECT_TRUE(server.requests().empty());

  std::stop_source during;
  auto onThread = std::async(std::launch::async, [&] {
    corvane::stopping::Scope scope(during.get_token());
    return failureKind(req);
  });
  ASSERT_TRUE(server.waitForRequests(1));
  during.request_stop();
  ASSERT_EQ(onThread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(onThread.get(), HttpError::Kind::Cancelled);

  asio::io_context io;
  std::promise<HttpError::Kind> ended;
  auto endedKind = ended.get_future();
  std::function<void()> job = [&] { ended.set_value(failureKind(req)); };
  asio::cancellation_signal cancel;
  std::exception_ptr awaited;
  asio::co_spawn(io, corvane::async::offload(std::move(job)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { awaited = e; }));
  std::thread canceller([&] {
    server.waitForRequests(2);
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::all); });
  });
  io.run();
  canceller.join();
  EXPECT_TRUE(corvane::async::isCancellation(awaited));
  ASSERT_EQ(endedKind.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(endedKind.get(), HttpError::Kind::Cancelled);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpText, PercentEncodingHostsAndLoopback) {
  EXPECT_EQ(http::percentEncode("BRK B&x=1/^GSPC~a.b_c-d"), "BRK%20B%26x%3D1%2F%5EGSPC~a.b_c-d");
  EXPECT_EQ(http::percentEncode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(http::withoutQuery("https://h/p/q?crumb=abc#f"), "https://h/p/q");

  struct HostCase {
    const char* url;
    const char* host;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/x", "127.0.0.1", true},
      {"http://127.200.3.4", "127.200.3.4", true},
      {"http://LOCALHOST:1/", "localhost", true},
      {"http://[::1]:9/", "::1", true},
      {"http://user:pw@127.0.0.1/", "127.0.0.1", true},
      {"http://evil@example.com/", "example.com", false},
      {"http://127.0.0.1.example.com/", "127.0.0.1.example.com", false},
      {"http://127.0.0.1@example.com/", "example.com", false},
      {"http://localhost.example.com/", "localhost.example.com", false},
      {"http://128.0.0.1/", "128.0.0.1", false},
      {"http://127.1/", "127.1", false},
      {"http://0x7f.0.0.1/", "0x7f.0.0.1", false},
      {"http://[::2]/", "::2", false},
      {"https://api.tradier.com", "api.tradier.com", false},
      {"ftp://127.0.0.1/", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::hostOf(c.url), c.host) << c.url;
    EXPECT_EQ(http::isLoopbackHost(http::hostOf(c.url)), c.loopback) << c.url;
  }
}

}  // namespace

namespace {

// A server that sends `head` a byte at a time, `pause` apart, after the
// request, then holds the connection open, silent: a status line or a
// header line that trickles (an empty head: a server that never answers).
class HeadTrickler {
 public:
  HeadTrickler(std::string head, std::chrono::milliseconds pause) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, head = std::move(head), pause] {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      for (std::size_t i = 0; !done_ && i < head.size(); ++i) {
        if (::send(c, &head[i], 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(pause);
      }
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // held open, silent
      ::close(c);
    });
  }
  ~HeadTrickler() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// Bytes that keep coming inside the status line or a header line are a
// trickle, ended by the rate floor with its reason, not a silent server.
// A byte every 100 ms against a stall limit and a window of a second: far
// from either bound, so a loaded machine cannot move a case across one.
TEST(HttpSlowServer, ATrickleInsideTheHeadIsEndedAsATrickleNotAsASilence) {
  using namespace std::chrono_literals;
  corvane::clock::VirtualTime vt;  // the breaker's period is on clock time
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"a status line a byte at a time", "HTTP/1.1 200 OK" + std::string(200, ' ') + "\r\n"},
      {"a header line that never ends", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(400, 'a')},
  };
  for (const auto& c : cases) {
    HeadTrickler server(c.head, 100ms);
    auto req = get(server.baseUrl() + "/h");
    req.timeout = 60s;
    req.idleTimeout = 1s;
    req.minRateWindow = 1s;
    req.breakerPeriod = 0ms;
    std::string text;
    EXPECT_EQ(failureKind(req, &text), HttpError::Kind::TooSlow) << c.name << ": " << text;
    EXPECT_EQ(text, "transfer slower than 1024 bytes a second for 1 s") << c.name;
  }
  // A server that says nothing at all is still a stall.
  HeadTrickler mute("", 100ms);
  auto req = get(mute.baseUrl() + "/h");
  req.timeout = 60s;
  req.idleTimeout = 1s;
  req.minRateWindow = 1s;
  req.breakerPeriod = 0ms;
  std::string text;
  EXPECT_EQ(failureKind(req, &text), HttpError::Kind::TimedOut) << text;
  EXPECT_EQ(text, "no byte from the server for 1 s");
}
