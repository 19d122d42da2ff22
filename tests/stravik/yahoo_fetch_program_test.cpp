// End to end: the built yahoo-fetch tool as its own process against the
// tests' server, direct and through the server acting as the proxy.
#include "stravik/support_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using stravik::testing::CannedResponse;
using stravik::testing::fixture;
using stravik::testing::HttpTestServer;
using ::testing::HasSubstr;

// The path depends on the build directory compiled into the test. The test asserts that the file
// exists before running it, because a missing program would otherwise show up merely as an odd
// exit status from the shell.
std::filesystem::path tool() { return std::filesystem::path(STRAVIK_BINARY_DIR) / "tests/extra/tools/yahoo-fetch"; }

// Inside single quotes the shell expands nothing, so spaces, "&" and "?" pass through unchanged. A
// single quote can't be escaped there, so it closes the string, adds an escaped quote and reopens
// it: a'b becomes 'a'\''b'. An empty string becomes '' and still counts as an argument.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A status of -1 means that no exit code was obtained: the command couldn't be started or didn't
// end by a normal exit.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun runTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // popen hands back standard output alone, so standard error goes through a file. Its name holds
  // the process id, which keeps parallel test processes apart; calls within one process share the
  // name and must run one after another.
  auto errFile = std::filesystem::temp_directory_path() / ("yahoo-fetch-" + std::to_string(::getpid()) + ".err");
  // Both spellings are removed from the inherited environment first, so a proxy set on the
  // developer's machine can't turn a direct run into a proxied one. The assignments follow, so an
  // HTTPS_PROXY passed in env still takes effect. Names go in unquoted and must be plain words.
  std::string cmd = "env -u HTTPS_PROXY -u https_proxy";
  for (const auto& [k, v] : env) cmd += " " + k + "=" + quoted(v);
  // A hung tool is ended after 60 seconds. timeout then exits with 124, which matches none of the
  // statuses expected below.
  cmd += " timeout 60 " + quoted(tool().string());
  // Appended in two steps: g++ 12 at -O3 reports " " + a temporary (the
  // inlined insert) as an overlapping memcpy, a false -Wrestrict (GCC bug 105329).
  for (const auto& a : args) {
    cmd += ' ';
    cmd += quoted(a);
  }
  cmd += " 2> " + quoted(errFile.string());
  ToolRun run;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) run.out.append(buf, n);
    // Output is read to its end before this wait; a tool blocked on a full pipe would otherwise
    // never exit. The returned number packs the exit code with other bits, so exit 2 arrives as
    // 512 and has to be unpacked by the macros.
    int raw = pclose(p);
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::ifstream in(errFile);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  std::filesystem::remove(errFile);
  return run;
}

void serveYahoo(HttpTestServer& s) {
  // The front page answers 404 and still carries the cookie, so the client must take cookies from
  // a failed answer as well.
  s.setFor("/", {404, "text/html", "<html/>", {{"Set-Cookie", "A3=d=AQAB; Path=/"}}});
  s.setFor("/v1/test/getcrumb", {200, "text/plain", "toolCrumb", {}});
  s.setFor("/v8/finance/chart/AAPL", {200, "application/json", fixture("yahoo/chart-aapl-5d-15m.json"), {}});
  s.setFor("/v10/finance/quoteSummary/AAPL", {200, "application/json", fixture("yahoo/quotesummary-aapl.json"), {}});
  s.setFor("/v10/finance/quoteSummary/NOSUCH",
           {404, "application/json", fixture("yahoo/quotesummary-not-found.json"), {}});
}

TEST(YahooFetchProgram, InfoAndHistoryDirectAndThroughTheProxy) {
  ASSERT_TRUE(std::filesystem::exists(tool())) << tool();
  HttpTestServer origin;
  HttpTestServer proxy;
  HttpTestServer elsewhere;  // what the environment's other proxy variables name: never asked
  // Origin and proxy give identical answers, so the tool's output can't reveal the route it took.
  // The request lists checked after the loop do.
  serveYahoo(origin);
  serveYahoo(proxy);
  std::map<std::string, std::string> env = {{"STRAVIK_YAHOO_URL", origin.baseUrl()},
                                            {"http_proxy", elsewhere.baseUrl()},
                                            {"ALL_PROXY", elsewhere.baseUrl()}};

  for (bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "through the proxy" : "direct");
    // The servers speak plain http, yet the variable is HTTPS_PROXY: its address has to carry http
    // requests too. The direct pass comes first because the entry stays in env once it is set.
    if (viaProxy) env["HTTPS_PROXY"] = proxy.baseUrl();
    auto info = runTool({"AAPL", "info"}, env);
    ASSERT_EQ(info.status, 0) << info.err;
    auto facts = nlohmann::ordered_json::parse(info.out);
    EXPECT_EQ(facts["sector"], "Technology");
    EXPECT_EQ(facts["currency"], "USD");

    auto history = runTool({"AAPL", "history", "5d", "15m"}, env);
    ASSERT_EQ(history.status, 0) << history.err;
    auto bars = nlohmann::ordered_json::parse(history.out);
    EXPECT_EQ(bars["columns"].dump(), R"(["Open","High","Low","Close","Volume"])");
    ASSERT_EQ(bars["index"].size(), 5u);
    EXPECT_EQ(bars["index"][0], "2025-03-06T09:30:00-05:00");
    // Comparing the dumped text also checks the number types: prices keep their decimal point
    // (238.0) while the volume stays a whole number.
    EXPECT_EQ(bars["data"][4].dump(), "[238.0,239.3,237.9,239.07,2100345]");
  }
  // Direct: cookie, crumb, quote summary, chart at the origin; then the same
  // four through the proxy and none at the origin.
  EXPECT_EQ(origin.requests().size(), 4u);
  auto proxied = proxy.requests();
  ASSERT_EQ(proxied.size(), 4u);
  // A client sends a proxy the full address instead of the bare path, which shows here that the
  // request was really made as a proxy request.
  for (const auto& r : proxied) EXPECT_EQ(r.proxyTarget, origin.baseUrl() + r.target);
  EXPECT_THAT(proxied[2].target, HasSubstr("crumb=toolCrumb"));
  EXPECT_TRUE(elsewhere.requests().empty());

  // This run adds requests at the origin, so it has to come after the counts above.
  auto missing = runTool({"NOSUCH", "info"}, {{"STRAVIK_YAHOO_URL", origin.baseUrl()}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Quote not found for symbol: NOSUCH\n");

  auto noServer = runTool({"AAPL", "history"},
                          {{"STRAVIK_YAHOO_URL", "http://127.0.0.1:" + std::to_string(stravik::testing::closedPort())}});
  EXPECT_EQ(noServer.status, 1);
  EXPECT_THAT(noServer.err, HasSubstr("Yahoo Finance request failed: "));

  // Status 2 marks a command line the tool doesn't accept, as distinct from 1 for a read that
  // failed.
  EXPECT_EQ(runTool({"AAPL", "nosuchread"}, {}).status, 2);
}

}  // namespace
