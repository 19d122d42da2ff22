// End to end: the brimo program speaking through a speech service on
// 127.0.0.1, and dropping its gateway connection for a reconnect or a stop.
#include "stravik/support.h"
#include "stravik/support_http_server.h"

#include <gtest/gtest.h>

using stravik::testing::runBrimo;
using stravik::testing::HttpTestServer;

namespace {

bool has(const std::string& log, const std::string& fragment) { return log.find(fragment) != std::string::npos; }

}  // namespace

TEST(SpeechProgram, SayReachesTheServiceAndAReconnectComesBack) {
  HttpTestServer server;
  auto run = runBrimo({"say Hello world", "reconnect", "add AAPL", "rid"}, {{"STRAVIK_SONABEL_URL", server.baseUrl()}});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.results.size(), 4u) << run.err;
  EXPECT_TRUE(run.results[0].is_null());
  EXPECT_TRUE(run.results[1].is_null());
  EXPECT_EQ(run.results[2]["added"], nlohmann::ordered_json::array({"AAPL"})) << run.results[2].dump();
  EXPECT_TRUE(run.results[3].contains("request_id")) << run.results[3].dump();
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(server.requests()[0].target, "/say?voice=Alex&say=Hello%20world&speed=250&prio=-100");
  EXPECT_TRUE(has(run.err, "Disconnected from the simulated gateway (client id 1)")) << run.err;
  EXPECT_TRUE(has(run.err, "Reconnected to the gateway")) << run.err;
}

TEST(SpeechProgram, AfterReconnectStopCommandsFailClearlyAndTheConsoleGoesOn) {
  auto run = runBrimo({"reconnect stop", "add AAPL", "set x 1"});
  EXPECT_EQ(run.status, 1) << "add's error record fails the run\n" << run.err;
  ASSERT_EQ(run.results.size(), 3u) << run.err;
  EXPECT_EQ(run.results[1]["error"], "Not connected to the gateway");
  EXPECT_TRUE(run.results[2].is_null());
  EXPECT_FALSE(has(run.err, "Reconnected"));
}

TEST(SpeechProgram, ARefusingOrStallingServiceNeverReachesACommand) {
  HttpTestServer stalling;
  stravik::testing::CannedResponse silent;
  silent.stall = true;
  stalling.setFor("/say", silent);
  const std::string refusing = "http://127.0.0.1:" + std::to_string(stravik::testing::closedPort());
  for (const auto& url : {refusing, stalling.baseUrl()}) {
    auto run = runBrimo({"say Hi", "reconnect", "add AAPL"}, {{"STRAVIK_SONABEL_URL", url}});
    // the other lines run on; the run still says its speech was not spoken
    EXPECT_EQ(run.status, 1) << url << run.err;
    ASSERT_EQ(run.results.size(), 3u) << url << run.err;
    EXPECT_TRUE(run.results[0].is_null());
    EXPECT_EQ(run.results[2]["added"], nlohmann::ordered_json::array({"AAPL"})) << url;
    if (url == refusing) {
      EXPECT_TRUE(has(run.err, "Speaking failed (connection refused) for: Hi")) << run.err;
    }
  }
}

// A script's last line asks for speech: the run sends it (and waits for the
// service's answer, here a slow one) before it stops its jobs, and names the
// jobs it does stop.
TEST(SpeechProgram, AScriptedRunSendsItsLastSpeechAndNamesTheJobsItStops) {
  HttpTestServer server;
  stravik::testing::CannedResponse slow;
  slow.delay = std::chrono::milliseconds(1500);
  server.setFor("/say", slow);
  auto run = runBrimo({"add AAPL", "scale AAPL 100", "say hi"}, {{"STRAVIK_SONABEL_URL", server.baseUrl()}});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto seen = server.requests();  // no waiting: the run has ended
  ASSERT_EQ(seen.size(), 1u) << run.err;
  EXPECT_EQ(seen[0].target, "/say?voice=Alex&say=hi&speed=250&prio=-100");
  EXPECT_FALSE(has(run.err, "Speaking failed")) << run.err;
  std::size_t named = 0;
  for (std::size_t at = run.err.find("job(s) still running"); at != std::string::npos;
       at = run.err.find("job(s) still running", at + 1))
    ++named;
  EXPECT_EQ(named, 1u) << "one line names the stopped jobs\n" << run.err;
  EXPECT_FALSE(has(run.err, "running: 'hi'")) << "the speech was stopped\n" << run.err;
}

// A service that answers, but not with a spoken text: one warning line
// naming the status or the reason, and the console goes on.
TEST(SpeechProgram, AFailedAnswerIsOneWarningLine) {
  stravik::testing::CannedResponse endless{200, "text/plain", std::string(64u << 10, 'x'), {}};
  endless.endless = true;
  const std::vector<std::pair<stravik::testing::CannedResponse, std::string>> cases = {
      {{500, "text/plain", "broken", {}}, "Speaking failed (the service answered http 500) for: hello there"},
      {endless, "Speaking failed (the answer is larger than 1048576 bytes) for: hello there"},
  };
  for (const auto& [answer, line] : cases) {
    HttpTestServer server;
    server.setFor("/say", answer);
    auto run = runBrimo({"say hello there", "reconnect", "add AAPL"}, {{"STRAVIK_SONABEL_URL", server.baseUrl()}});
    EXPECT_EQ(run.status, 1) << "the phrase was not spoken\n" << run.err;
    ASSERT_EQ(run.results.size(), 3u) << run.err;
    EXPECT_EQ(run.results[2]["added"], nlohmann::ordered_json::array({"AAPL"}));
    EXPECT_TRUE(has(run.err, line)) << run.err;
  }
}
