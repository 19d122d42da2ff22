// The Tradier option-chain reader against a local stand-in server.
#include "stravik/support_http_server.h"
#include "stravik/tradier.h"

#include "corvane/core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace {

using corvane::Value;
using stravik::testing::CannedResponse;
using stravik::testing::TradierTestServer;
using namespace stravik::tradier;

// Drives one awaitable to its end on a loop of its own. co_spawn only queues the work and run()
// executes it, so get() has to come last: called earlier it would block, with nothing running the
// loop. get() returns the result or rethrows the exception that ended the coroutine.
template <class T>
T runOnLoop(corvane::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

// Points the reader at the local server. The default token contains "sekret", the text that the
// failure tests search for in error messages, so a changed default must keep it or those checks
// prove nothing.
Settings settingsFor(const TradierTestServer& server, std::string token = "sekret-token-123") {
  Settings s;
  s.baseUrl = server.baseUrl();
  s.token = std::move(token);
  s.timeout = std::chrono::seconds(5);
  return s;
}

// One call and one put at the same strike: the smallest chain with both sides, counted as two
// records further down.
const char* kChain = R"({"options":{"option":[
  {"symbol":"SPY260417C00500000","strike":500.0,"option_type":"call","open_interest":1200,"expiration_date":"2026-04-17"},
  {"symbol":"SPY260417P00500000","strike":500.0,"option_type":"put","open_interest":800,"expiration_date":"2026-04-17"}]}})";

TEST(TradierReader, SendsThePathTheEncodedQueryAndTheTwoHeaders) {
  TradierTestServer server;
  server.setDefault({200, "application/json", kChain, {}});
  // The space, & and = in the symbol would break the query or add a parameter if sent raw; the
  // target below must show them as %20, %26 and %3D.
  auto doc = fetchChainBlocking(settingsFor(server), "BRK B&x=1", "2026-04-17");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["options"]["option"][0]["open_interest"], 1200);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/markets/options/chains?symbol=BRK%20B%26x%3D1&expiration=2026-04-17");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sekret-token-123");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
}

// An error answer often carries a JSON body too; read as a chain it would
// pass for one without options. Every status but 200 is its own error.
TEST(TradierReader, AnyStatusButTwoHundredIsAnErrorNamingItWhateverTheBody) {
  // The bodies run from valid JSON to HTML to nothing. The 500 case is the telling one: its body
  // alone would read as a chain without options, so the error can only come from the status.
  struct {
    CannedResponse response;
    const char* text;
  } cases[] = {
      {{404, "application/json", R"({"fault":{"faultstring":"Not Found"}})", {}}, "Tradier answered HTTP 404"},
      {{400, "application/json", R"({"fault":{"faultstring":"Bad Request"}})", {}}, "Tradier answered HTTP 400"},
      {{429, "application/json", R"({"fault":{"faultstring":"Quota Violation"}})", {}}, "Tradier answered HTTP 429"},
      {{500, "application/json", R"({"options":null})", {}}, "Tradier answered HTTP 500"},
      {{502, "text/html", "<html>Bad Gateway</html>", {}}, "Tradier answered HTTP 502"},
      {{503, "text/plain", "", {}}, "Tradier answered HTTP 503"},
      {{204, "application/json", "", {}}, "Tradier answered HTTP 204"},
      {{302, "text/plain", "moved", {{"Location", "http://127.0.0.1:1/"}}}, "Tradier answered HTTP 302"},
      {{401, "application/json", "{}", {}}, "Tradier refused the token (HTTP 401)"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps its request count separate, so the count of 1 below shows
    // that this case was not retried.
    TradierTestServer server;
    server.setDefault(c.response);
    try {
      fetchChainBlocking(settingsFor(server), "SPY", "2026-04-17");
      // Reached only if the call did not throw. ADD_FAILURE records the failure without leaving
      // the test, so the remaining cases still run.
      ADD_FAILURE() << c.text << ": no error";
    } catch (const TradierError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(server.requests().size(), 1u) << c.text << ": no retry";
  }
  // The counterpart: under status 200 even a fault document is returned as it came, since the
  // reader judges the status and not the content.
  TradierTestServer ok;
  ok.setDefault({200, "application/json", R"({"fault":{"faultstring":"odd"}})", {}});
  auto doc = fetchChainBlocking(settingsFor(ok), "SPY", "2026-04-17");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"fault":{"faultstring":"odd"}})") << "a 200 body is handed back unchanged";
}

TEST(TradierReader, ARefusedTokenIsSaidSoWhateverTheBody) {
  // JSON, plain text and HTML bodies must all give the same wording, in which only the status
  // number differs.
  struct {
    CannedResponse response;
    const char* text;
  } cases[] = {
      {{401, "application/json", R"({"fault":{"faultstring":"Invalid Access Token"}})", {}},
       "Tradier refused the token (HTTP 401)"},
      {{401, "text/plain", "Invalid Access Token", {}}, "Tradier refused the token (HTTP 401)"},
      {{403, "text/html", "<html>Forbidden</html>", {}}, "Tradier refused the token (HTTP 403)"},
  };
  for (const auto& c : cases) {
    TradierTestServer server;
    server.setDefault(c.response);
    try {
      fetchChainBlocking(settingsFor(server), "SPY", "2026-04-17");
      ADD_FAILURE() << c.text << ": no error";
    } catch (const TradierError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Plain http carries the token in clear: only to this machine, judged by
// the address's text before anything is resolved or connected.
TEST(TradierReader, PlainHttpOnlyToALoopbackAddress) {
  TradierTestServer server;
  server.setDefault({200, "application/json", kChain, {}});
  // Loopback is accepted as an address and as a name, in either letter case and with or without a
  // trailing slash.
  for (const std::string& local : {server.baseUrl(), "http://localhost:" + std::to_string(server.port()),
                                   "http://LOCALHOST:" + std::to_string(server.port()) + "/"}) {
    auto s = settingsFor(server);
    s.baseUrl = local;
    EXPECT_TRUE(fetchChainBlocking(s, "SPY", "2026-04-17")) << local;
  }
  // One request for each of the three spellings shows that all of them reached the server.
  EXPECT_EQ(server.requests().size(), 3u);

  for (const char* remote : {"http://10.255.255.1:8080", "http://api.tradier.com", "http://127.0.0.1@10.255.255.1",
                             "http://127.0.0.1.nip.io", "http://[::ffff:10.0.0.1]:80"}) {
    auto s = settingsFor(server);
    s.baseUrl = remote;
    // Kept well above the 2 s limit checked below, so that an attempted connection shows up as
    // lost time instead of ending early enough to pass.
    s.connectTimeout = std::chrono::seconds(10);
    auto start = std::chrono::steady_clock::now();
    try {
      fetchChainBlocking(s, "SPY", "2026-04-17");
      ADD_FAILURE() << remote << ": no error";
    } catch (const TradierError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("must use https://")) << remote;
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("sekret"))) << remote;
    }
    // 10.255.255.1 never answers: a connection attempt would sit out the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << remote;
  }
}

TEST(TradierReader, NoTokenMeansNoRequest) {
  TradierTestServer server;
  // A missing token is no error: both the blocking and the awaitable form return an empty result,
  // and the server sees nothing.
  EXPECT_FALSE(fetchChainBlocking(settingsFor(server, ""), "SPY", "2026-04-17"));
  EXPECT_FALSE(runOnLoop(fetchChain(settingsFor(server, ""), "SPY", "2026-04-17")));
  EXPECT_TRUE(server.requests().empty());
}

// The server has a good chain ready throughout, so the empty results come from the token alone.
// The variable is tried empty, then unset, then filled within one process, which would fail if the
// reader kept the value from its first call.
TEST(TradierReader, EnvironmentGivesTokenAndBaseAddressAtEachCall) {
  TradierTestServer server;
  server.setDefault({200, "application/json", kChain, {}});
  ::setenv("STRAVIK_TRADIER_URL", server.baseUrl().c_str(), 1);
  ::setenv("TRADIER_KEY", "", 1);
  EXPECT_FALSE(runOnLoop(fetch_chain_oi_from_tradier("SPY", "2026-04-17")));
  ::unsetenv("TRADIER_KEY");
  EXPECT_FALSE(runOnLoop(fetch_chain_oi_from_tradier("SPY", "2026-04-17")));
  EXPECT_TRUE(server.requests().empty());
  ::setenv("TRADIER_KEY", "env-token", 1);
  auto doc = runOnLoop(fetch_chain_oi_from_tradier("SPY", "2026-04-17"));
  ::unsetenv("TRADIER_KEY");
  ::unsetenv("STRAVIK_TRADIER_URL");
  // Both variables are removed before this point because a failing ASSERT leaves the test at once,
  // and leftovers would reach later tests in the same process.
  ASSERT_TRUE(doc);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer env-token");
  // With the address variable unset again, the settings fall back to the public endpoint.
  EXPECT_EQ(Settings::fromEnvironment().baseUrl, "https://api.tradier.com");
}

// Every failure is a TradierError whose text says what went wrong and never
// carries the token.
struct FailureCase {
  const char* name;
  CannedResponse response;
  // Becomes maxBodyBytes for the case; the first two cases set it to 1 MiB, far above their
  // bodies, so that it plays no part.
  std::size_t cap;
  const char* fragment;
};

TEST(TradierReader, FailuresRaiseAClearErrorWithoutTheToken) {
  // Blanks inside brackets are valid JSON, here 5002 bytes with a cap of 1000, so only the size
  // limit can reject this body.
  const std::string big(5000, ' ');
  const FailureCase cases[] = {
      {"non-JSON body", {200, "text/html", "<html>Consent</html>", {}}, 1u << 20, "not JSON (HTTP 200)"},
      {"plain-text 500", {500, "text/plain", "Internal error", {}}, 1u << 20, "Tradier answered HTTP 500"},
      {"body over the cap", {200, "application/json", "[" + big + "]", {}}, 1000, "larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    TradierTestServer server;
    server.setDefault(c.response);
    auto s = settingsFor(server);
    s.maxBodyBytes = c.cap;
    try {
      fetchChainBlocking(s, "SPY", "2026-04-17");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TradierError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.fragment)) << c.name;
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("sekret"))) << c.name;
    }
  }
}

TEST(TradierReader, ARefusedConnectionRaisesThroughTheAwaitable) {
  Settings s;
  // Nothing listens on this port, so the connection is refused at once and no time-out is
  // involved.
  s.baseUrl = "http://127.0.0.1:" + std::to_string(stravik::testing::closedPort());
  s.token = "sekret-token-123";
  try {
    // The error is thrown inside the coroutine and passes through the future in runOnLoop; it must
    // still arrive as a TradierError.
    runOnLoop(fetchChain(s, "SPY", "2026-04-17"));
    ADD_FAILURE() << "no error";
  } catch (const TradierError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Tradier request failed"));
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("sekret")));
  }
}

TEST(TradierReader, ARedirectIsNotFollowedSoTheTokenStaysHome) {
  TradierTestServer elsewhere;
  TradierTestServer server;
  // The redirect leads to a second live server, so following it would leave a request in that
  // server's record.
  server.setDefault({302, "text/plain", "moved", {{"Location", elsewhere.baseUrl() + "/v1/x"}}});
  EXPECT_THROW(fetchChainBlocking(settingsFor(server), "SPY", "2026-04-17"), TradierError);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(TradierReader, RefusesUnsafeSettingsBeforeConnecting) {
  TradierTestServer server;
  // The line break in the token would end the Authorization header and start another one, so the
  // call must throw before anything is sent.
  EXPECT_THROW(fetchChainBlocking(settingsFor(server, "tok\r\nX-Evil: 1"), "SPY", "2026-04-17"), TradierError);
  auto s = settingsFor(server);
  // A scheme other than http or https must be refused as well.
  s.baseUrl = "file:///etc/passwd";
  EXPECT_THROW(fetchChainBlocking(s, "SPY", "2026-04-17"), TradierError);
  EXPECT_TRUE(server.requests().empty());
}

TEST(TradierReader, TheTimeOutBoundsAServerThatNeverAnswers) {
  asio::io_context io;
  // The system completes connections to a listening socket even though accept is never called, so
  // the client can connect and then waits for an answer that does not come.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // listens, never reads
  Settings s;
  s.baseUrl = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  s.token = "t";
  s.timeout = std::chrono::milliseconds(300);
  EXPECT_THROW(fetchChainBlocking(s, "SPY", "2026-04-17"), TradierError);
}

TEST(TradierReader, TheStallLimitBoundsAServerThatTakesTheRequestAndNeverAnswers) {
  TradierTestServer server;
  CannedResponse silent;
  silent.stall = true;
  server.setDefault(silent);
  auto s = settingsFor(server);
  // The overall limit is far longer than the stall limit, so the 300 ms one has to end the call;
  // it appears in the message as 0.3 s.
  s.timeout = std::chrono::seconds(60);
  s.idleTimeout = std::chrono::milliseconds(300);
  try {
    fetchChainBlocking(s, "SPY", "2026-04-17");
    ADD_FAILURE() << "no error";
  } catch (const TradierError& e) {
    EXPECT_STREQ(e.what(), "Tradier request failed: no byte from the server for 0.3 s");
  }
  // The request did arrive, so the wait was for the answer and not for the connection, and the
  // stall caused no second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The shapes a chain document takes, and the records read from it.
TEST(TradierChain, OptionRecordsOfEveryShape) {
  // A missing, null or empty list counts as no records, and so does a fault document, which has no
  // "options" at all. A lone object in place of the array counts as one record.
  struct Case {
    const char* doc;
    std::size_t records;
  } cases[] = {
      {kChain, 2},
      {R"({"options":null})", 0},
      {R"({})", 0},
      {R"({"options":{}})", 0},
      {R"({"options":{"option":null}})", 0},
      {R"({"options":{"option":[]}})", 0},
      {R"({"options":{"option":{"strike":500.0,"option_type":"call","open_interest":5}}})", 1},
      {R"({"fault":{"faultstring":"Invalid Access Token"}})", 0},
  };
  // A value of the wrong type is different from an absent one: the second loop expects an error
  // for it, even when only an element of the list is wrong.
  for (const auto& c : cases) EXPECT_EQ(optionRecords(Value::parse(c.doc)).size(), c.records) << c.doc;
  for (const char* bad : {R"([1,2])", R"({"options":"none"})", R"({"options":{"option":"x"}})",
                          R"({"options":{"option":[1]}})"})
    EXPECT_THROW(optionRecords(Value::parse(bad)), TradierError) << bad;
}

// Two calls at 500 become one entry of 10 + 5 = 15. The records without a strike or an option type
// are dropped, while a null or absent open interest keeps its record, the null one counting as 0.
// Six records therefore give three entries.
TEST(TradierChain, OpenInterestMappingAddsRepeatedPairsAndSkipsIncompleteRecords) {
  auto doc = Value::parse(R"({"options":{"option":[
    {"strike":500.0,"option_type":"call","open_interest":10},
    {"strike":505,"option_type":"put","open_interest":null},
    {"strike":500.0,"option_type":"call","open_interest":5},
    {"strike":null,"option_type":"call","open_interest":7},
    {"strike":510.0,"open_interest":7},
    {"strike":495.5,"option_type":"put"}]}})");
  auto oi = openInterestOf(doc);
  ASSERT_EQ(oi.size(), 3u);
  // The entries are checked by position: they stand in the order in which each pair first
  // appeared, not sorted by strike, so 495.5 comes last.
  EXPECT_EQ(oi[0].strike, 500.0);
  EXPECT_EQ(oi[0].optionType, "call");
  EXPECT_EQ(oi[0].openInterest, 15);
  EXPECT_EQ(oi[1].strike, 505.0);
  EXPECT_EQ(oi[1].openInterest, 0);
  EXPECT_EQ(oi[2].strike, 495.5);
  EXPECT_EQ(oi[2].optionType, "put");
}

}  // namespace
