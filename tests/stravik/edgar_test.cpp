// The SEC EDGAR client against the tests' own server, serving documents in
// the shapes SEC EDGAR serves from tests/fixtures/edgar/.
#include "stravik/edgar.h"

#include "corvane/core/clock.h"
#include "stravik/support_edgar_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::Table;
using corvane::Value;
using stravik::testing::CannedResponse;
using stravik::testing::closedPort;
using stravik::testing::EdgarServer;
using stravik::testing::edgarDoc;
using stravik::testing::kAaplFolder;
using stravik::testing::fixture;
using stravik::testing::HttpTestServer;
using namespace stravik::edgar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the SEC EDGAR client against a local HTTP server with canned answers. A test sets the
// answers, makes a Client from the server's settings and follows the path from Company to filings
// or facts and on to statements, insider reports and holdings as tables. It then compares the
// tables, the error texts or the requests that the server recorded. A client remembers the
// documents it has fetched, so an answer has to be replaced before that client asks for it, or a
// new client used. The request limit is shared between clients, and the last test runs the command
// line tool.
CannedResponse doc(const std::string& name, const char* type = "application/json") { return edgarDoc(name, type); }

std::vector<std::string> columnTexts(const Table& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columnNames()) out.push_back(c.text());
  return out;
}

// Leaves out the leading descriptive columns and returns the names of the periods. The table must
// have at least that many columns, because the start iterator would otherwise lie past the end.
std::vector<std::string> periodColumns(const Table& t, std::size_t metadata) {
  auto all = columnTexts(t);
  return {all.begin() + static_cast<std::ptrdiff_t>(metadata), all.end()};
}

// The first row with the label is returned, so a label that occurs twice leads to the upper row.
std::optional<std::size_t> rowOf(const Table& t, const std::string& label) {
  for (std::size_t i = 0; i < t.rows(); ++i)
    if (t.col("label").get(i) == label) return i;
  return std::nullopt;
}

// A missing row is recorded as a failure and gives NaN, so the rest of the test still runs. Tests
// that expect NaN for an empty cell rely on that failure to tell the two situations apart.
double cellOf(const Table& t, const std::string& label, const std::string& column) {
  auto r = rowOf(t, label);
  if (!r) ADD_FAILURE() << "no row " << label;
  return r ? t.col(column).number(*r) : std::nan("");
}

TEST(EdgarCompany, TickerAndCikGoToPaddedPathsWithTheIdentity) {
  EdgarServer s;
  Client client(s.settings());
  Company aapl(client, "aapl");
  EXPECT_EQ(aapl.cik, 320193);
  EXPECT_EQ(aapl.name, "Apple Inc.");
  EXPECT_THAT(aapl.tickers, ElementsAre("AAPL"));
  EXPECT_EQ(aapl.fiscalYearEnd, "0928");
  Company brk(client, std::int64_t{1067983});
  EXPECT_THAT(brk.tickers, ElementsAre("BRK-B", "BRK-A"));

  auto seen = s.server.requests();
  // Two companies cost three requests: the ticker list and the record for the first, and just the
  // record for the second, which is asked for by number. Paths pad the number to ten digits, so
  // 320193 becomes CIK0000320193.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/files/company_tickers.json");
  EXPECT_EQ(seen[1].target, "/submissions/CIK0000320193.json");
  EXPECT_EQ(seen[2].target, "/submissions/CIK0001067983.json");
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.at("user-agent"), "Jane Doe jane@example.com");
    EXPECT_THAT(r.headers.at("accept-encoding"), HasSubstr("gzip"));
  }

  // Each URL once per client: the memo answers the second time.
  Company again(client, "AAPL");
  EXPECT_EQ(again.cik, 320193);
  EXPECT_EQ(s.server.requests().size(), 3u);
  // A new client asks again.
  Client other(s.settings());
  Company fresh(other, "AAPL");
  // Five is the three requests from before plus the ticker list and the record, both fetched anew
  // by the second client.
  EXPECT_EQ(s.server.requests().size(), 5u);
}

TEST(EdgarCompany, UnknownKeysAndBadDocumentsSayWhich) {
  EdgarServer s;
  Client client(s.settings());
  struct Case {
    // Company does its work in the constructor, so the calls are wrapped in functions and throw
    // inside the try block below, not while the table is built.
    std::function<void()> call;
    std::string message;
  };
  std::vector<Case> cases = {
      {[&] { Company(client, "NOPE"); }, "Unknown ticker: NOPE"},
      {[&] { Company(client, "../AAPL"); }, "Unknown ticker: ../AAPL"},
      {[&] { Company(client, std::int64_t{42}); }, "Unknown CIK: 42"},
      {[&] { Company(client, std::int64_t{-1}); }, "Unknown CIK: -1"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const EdgarError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Typed words never reach a path: only the ticker list and CIK 42 were asked.
  for (const auto& r : s.server.requests())
    EXPECT_THAT(r.target, ::testing::AnyOf("/files/company_tickers.json", "/submissions/CIK0000000042.json"));

  // This client has not yet asked for this path, so its memory cannot answer and the replaced page
  // is read.
  s.server.setFor("/submissions/CIK0000320193.json", {200, "text/html", "<html>maintenance</html>", {}});
  try {
    Company(client, std::int64_t{320193});
    ADD_FAILURE();
  } catch (const EdgarError& e) {
    EXPECT_EQ(std::string(e.what()), "SEC EDGAR document /submissions/CIK0000320193.json is not JSON");
  }
}

TEST(EdgarCompany, ASubmissionsDocumentOfAnotherShapeIsNoCompany) {
  EdgarServer s;
  const std::string path = "/submissions/CIK0000320193.json";
  const std::string notSubmissions = "SEC EDGAR document " + path + " is not a submissions record";
  // JSON, but not a company's submissions: an error page, a list, another
  // record, filings in another layout, members of the wrong kind.
  for (const char* body : {R"({"message":"Service Unavailable"})", "[1, 2]", "{}", R"({"name":"Apple Inc."})",
                           R"({"name":"Apple Inc.","filings":[]})", R"({"filings":{"files":[]}})",
                           R"({"filings":{"recent":{"form":["10-K"]}}})",
                           R"({"filings":{"recent":{"accessionNumber":"0000320193-24-000081"}}})",
                           R"({"filings":{"recent":{"accessionNumber":[],"form":"10-K"}}})",
                           R"({"name":320193,"filings":{"recent":{"accessionNumber":[]}}})",
                           R"({"tickers":"AAPL","filings":{"recent":{"accessionNumber":[]}}})"}) {
    s.server.setFor(path, {200, "application/json", body, {}});
    // A new client for each body keeps the cases independent of what an earlier one has stored.
    Client client(s.settings());
    try {
      Company(client, std::int64_t{320193});
      ADD_FAILURE() << body;
    } catch (const EdgarError& e) {
      EXPECT_EQ(std::string(e.what()), notSubmissions) << body;
    }
  }
  // The least a company's record holds: filings in columns; its name may be absent.
  s.server.setFor(path, {200, "application/json", R"({"name":null,"filings":{"recent":{"accessionNumber":[]}}})", {}});
  Client client(s.settings());
  Company bare(client, std::int64_t{320193});
  EXPECT_FALSE(bare.name);
  EXPECT_TRUE(bare.get_filings().empty());

  // An older page of the wrong shape names that page.
  s.server.setFor(path, {200, "application/json",
                         R"({"name":"Apple Inc.","filings":{"recent":{"accessionNumber":[]},)"
                         R"("files":[{"name":"CIK0000320193-submissions-001.json"}]}})", {}});
  s.server.setFor("/submissions/CIK0000320193-submissions-001.json", {200, "application/json", R"({"accessionNumber":7})", {}});
  Client paged(s.settings());
  FilingQuery all;
  // The full load makes get_filings follow the older pages listed under "files". The first record
  // is valid, so the error has to name the second document.
  all.trigger_full_load = true;
  try {
    Company(paged, std::int64_t{320193}).get_filings(all);
    ADD_FAILURE();
  } catch (const EdgarError& e) {
    EXPECT_EQ(std::string(e.what()),
              "SEC EDGAR document /submissions/CIK0000320193-submissions-001.json is not a submissions record");
  }
}

TEST(EdgarTransport, RefusalAsksForTheIdentityAndRetriesAreBounded) {
  EdgarServer s;
  {
    s.server.setFor("/submissions/CIK0000320193.json", {403, "text/html", "<html>Your Request Originates from an Undeclared Automated Tool</html>", {}});
    Client client(s.settings());
    try {
      Company(client, std::int64_t{320193});
      ADD_FAILURE();
    } catch (const EdgarError& e) {
      EXPECT_THAT(e.what(), HasSubstr("set STRAVIK_SEC_IDENTITY"));
      EXPECT_THAT(e.what(), HasSubstr("HTTP 403 from /submissions/CIK0000320193.json"));
    }
  }
  {
    // A 503 and a 500: the third try answers.
    s.server.setSequence("/submissions/CIK0000320193.json",
                         {{503, "text/html", "busy", {}}, {500, "text/html", "oops", {}}, doc("CIK0000320193.json")});
    Client client(s.settings());
    EXPECT_EQ(Company(client, std::int64_t{320193}).cik, 320193);
    // A sequence with one entry goes on giving that entry, so each of the tries meets the 429.
    s.server.setSequence("/submissions/CIK0000320193.json", {{429, "text/html", "slow down", {}}});
    Client again(s.settings());
    auto before = s.server.requestsFor("/submissions/CIK0000320193.json").size();
    try {
      Company(again, std::int64_t{320193});
      ADD_FAILURE();
    } catch (const EdgarError& e) {
      EXPECT_EQ(std::string(e.what()), "HTTP 429 from /submissions/CIK0000320193.json");
    }
    // The server counts requests over the whole test, so the number from before is subtracted.
    // Three tries are made, then the last status is reported.
    EXPECT_EQ(s.server.requestsFor("/submissions/CIK0000320193.json").size() - before, 3u);
  }
  {
    Settings down = s.settings();
    down.baseUrl = "http://127.0.0.1:" + std::to_string(closedPort());
    Client client(down);
    try {
      Company(client, std::int64_t{320193});
      ADD_FAILURE();
    } catch (const EdgarError& e) {
      // The text after the prefix comes from the transport and can differ between systems, so it
      // is not compared.
      EXPECT_THAT(e.what(), HasSubstr("SEC EDGAR request failed: "));
    }
  }
}

std::string gzipped(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of its
  // own format.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest size the output can take, so one call to deflate with Z_FINISH
  // completes the stream. The string is cut to the real length, total_out, afterwards.
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  // zlib's input pointer is declared non-const, hence the const_cast. deflate reads the input and
  // does not change it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(EdgarTransport, GzipBodiesAreInflatedAndNoProxyIsTakenFromTheEnvironment) {
  EdgarServer s;
  s.server.setFor("/submissions/CIK0000320193.json",
                  {200, "application/json", gzipped(fixture("edgar/CIK0000320193.json")), {{"Content-Encoding", "gzip"}}});
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("HTTPS_PROXY", dead.c_str(), 1);
  ::setenv("ALL_PROXY", dead.c_str(), 1);
  // The proxy variables have to be set before the client is made and stay set until the request is
  // over, so that neither moment can pick them up unnoticed.
  Client client(s.settings());
  Company aapl(client, std::int64_t{320193});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(aapl.name, "Apple Inc.");
  EXPECT_EQ(s.server.requests().back().proxyTarget, "");
}

// ---------------------------------------------------------------- caps

// A JSON document of `size` bytes (a submissions record padded with blanks
// inside its name), and its gzip form: blanks compress about 1000 to 1.
std::string paddedSubmissions(std::size_t size) {
  std::string head = R"({"name":"Padded)", tail = R"(","filings":{"recent":{"accessionNumber":[]}}})";
  // The blanks fill exactly what head and tail leave, so the text has size bytes. size must not be
  // below the length of both, or the unsigned subtraction wraps around.
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

CannedResponse gzipAnswer(const std::string& text) {
  return {200, "application/json", gzipped(text), {{"Content-Encoding", "gzip"}}};
}

TEST(EdgarTransport, EachDocumentHasItsOwnCapOnTheWireAndInflated) {
  EdgarServer s;
  Settings st = s.settings();
  // Three different caps let the number in an error show which one was applied: 65536 for
  // submissions, 131072 for company facts and 1 MiB for other documents.
  st.maxSubmissionsBytes = 64 << 10;
  st.maxFactsBytes = 128 << 10;
  st.maxBodyBytes = 1 << 20;
  const std::string sub = "/submissions/CIK0000320193.json";
  const std::string tooBig = "SEC EDGAR response larger than 65536 bytes (" + sub + ")";
  CannedResponse endless{200, "application/json", std::string(8192, ' '), {}};
  // This body has no end, so the client has to stop by counting what it has read and cannot wait
  // for the last byte.
  endless.endless = true;
  CannedResponse announced{200, "application/json", paddedSubmissions(70 << 10), {}};
  struct Case {
    const char* what;
    CannedResponse answer;
    std::string error;  // "" for a good answer
  };
  // The 16 MiB record shrinks to far less than 64 KiB, so it passes the cap on the wire and has to
  // be stopped while it is inflated. The sizes 65536 and 65537 fix the limit as inclusive.
  std::vector<Case> cases = {
      {"gzip bomb", gzipAnswer(paddedSubmissions(16 << 20)), tooBig},
      {"endless body", endless, tooBig},
      {"announced length over the cap", announced, tooBig},
      {"one byte over, inflated", gzipAnswer(paddedSubmissions((64 << 10) + 1)), tooBig},
      {"exactly the cap, inflated", gzipAnswer(paddedSubmissions(64 << 10)), ""},
      {"exactly the cap, as is", {200, "application/json", paddedSubmissions(64 << 10), {}}, ""},
      {"truncated gzip", {200, "application/json", gzipped(paddedSubmissions(4096)).substr(0, 40), {{"Content-Encoding", "gzip"}}},
       "SEC EDGAR response from " + sub + " is not valid gzip"},
      {"not gzip at all", {200, "application/json", "plain text", {{"Content-Encoding", "gzip"}}},
       "SEC EDGAR response from " + sub + " is not valid gzip"},
  };
  for (const auto& c : cases) {
    s.server.setFor(sub, c.answer);
    Client client(st);
    try {
      Company company(client, std::int64_t{320193});
      // Reaching this line means that nothing was thrown, so the case must be one that expects no
      // error.
      EXPECT_EQ(c.error, "") << c.what;
      EXPECT_EQ(company.name, Value::parse(paddedSubmissions(64 << 10))["name"].get<std::string>()) << c.what;
    } catch (const EdgarError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
    // Nothing of a failed answer is kept: the same client asks again.
    if (c.error.empty()) continue;
    // The client is kept on purpose. One more request and a good answer show that the failed one
    // was not remembered.
    s.server.setFor(sub, doc("CIK0000320193.json"));
    auto before = s.server.requestsFor(sub).size();
    EXPECT_EQ(Company(client, std::int64_t{320193}).name, "Apple Inc.") << c.what;
    EXPECT_EQ(s.server.requestsFor(sub).size(), before + 1) << c.what;
  }

  // The archives' cap is another: a 200 KiB index passes there.
  std::string index = fixture("edgar/index-10q.json");
  // The blanks go in front of the last character, outside any JSON string, so the document grows
  // by 204800 bytes and still parses.
  index.insert(index.size() - 1, std::string(200 << 10, ' '));
  s.server.setFor(std::string(kAaplFolder) + "index.json", gzipAnswer(index));
  s.server.setFor(sub, doc("CIK0000320193.json"));
  Client client(st);
  FilingQuery q;
  q.form = "10-Q";
  // 200 KiB is above the caps for submissions and for facts but below 1 MiB, so this succeeds just
  // if archive documents are held to maxBodyBytes.
  EXPECT_TRUE(Company(client, "AAPL").get_filings(q)[0].xbrl());
  // And the company facts' own: 200 KiB is past it.
  std::string facts = fixture("edgar/companyfacts-CIK0000320193.json");
  facts.insert(facts.size() - 1, std::string(200 << 10, ' '));
  s.server.setFor("/api/xbrl/companyfacts/CIK0000320193.json", gzipAnswer(facts));
  try {
    Company(client, "AAPL").get_facts();
    ADD_FAILURE();
  } catch (const EdgarError& e) {
    EXPECT_EQ(std::string(e.what()), "SEC EDGAR response larger than 131072 bytes (/api/xbrl/companyfacts/CIK0000320193.json)");
  }
}

TEST(EdgarTransport, ARetriedAnswerStartsItsBodyAfresh) {
  EdgarServer s;
  // A compressed 503 page, then the document: nothing of the first reaches the second.
  s.server.setSequence("/submissions/CIK0000320193.json",
                       {{503, "text/html", gzipped("<html>busy</html>"), {{"Content-Encoding", "gzip"}}},
                        gzipAnswer(fixture("edgar/CIK0000320193.json"))});
  Client client(s.settings());
  EXPECT_EQ(Company(client, std::int64_t{320193}).name, "Apple Inc.");
  // Two requests show that the first answer was the compressed error page and that it was retried.
  EXPECT_EQ(s.server.requestsFor("/submissions/CIK0000320193.json").size(), 2u);
}


TEST(EdgarTransport, IdentityHasNoBuiltInValueAndRefusesControlCharacters) {
  EdgarServer s;
  Settings st = s.settings();
  st.identity = "";
  Client client(st);
  // With an empty setting the client reports the placeholder, and setting an empty identity later
  // leads back to it.
  EXPECT_EQ(client.identity(), kPlaceholderIdentity);
  // CR and LF would end the header line and start another one. The refused call must leave the
  // previous identity in place.
  EXPECT_THROW(client.set_identity("Jane\r\nX-Evil: 1"), EdgarError);
  EXPECT_EQ(client.identity(), kPlaceholderIdentity);
  client.set_identity("Research Desk desk@example.com");
  Company(client, std::int64_t{320193});
  // The identity was changed after the client was made, so the header has to be built from its
  // present value when a request goes out.
  EXPECT_EQ(s.server.requests().back().headers.at("user-agent"), "Research Desk desk@example.com");
  client.set_identity("");
  EXPECT_EQ(client.identity(), kPlaceholderIdentity);

  ::setenv("STRAVIK_SEC_IDENTITY", "Bad\x01Name", 1);
  // The environment goes through the same check for control characters as set_identity.
  EXPECT_THROW(Settings::fromEnvironment(), EdgarError);
  ::setenv("STRAVIK_SEC_IDENTITY", "Env Name env@example.com", 1);
  ::setenv("STRAVIK_SEC_URL", "http://127.0.0.1:9/", 1);
  Settings env = Settings::fromEnvironment();
  ::unsetenv("STRAVIK_SEC_IDENTITY");
  ::unsetenv("STRAVIK_SEC_URL");
  EXPECT_EQ(env.identity, "Env Name env@example.com");
  // The trailing slash is dropped, because request paths bring their own leading slash.
  EXPECT_EQ(env.baseUrl, "http://127.0.0.1:9");
}

TEST(EdgarTransport, TheClientSharesTheLimitOfNinePerSecond) {
  EdgarServer s;
  Client client(s.settings());
  // 19 different documents: the 10th waits for the 1st to be a second old,
  // the 19th for the 10th. The server sees arrivals, not starts: a fresh
  // connection delays one arrival more than a reused one, so allow 100 ms.
  for (int i = 1; i <= 19; ++i) EXPECT_THROW(Company(client, std::int64_t{i}), EdgarError);
  auto seen = s.server.requests();
  // The numbers differ, so the client's memory cannot answer, and nineteen calls giving nineteen
  // requests show that an unknown CIK is not tried twice.
  ASSERT_EQ(seen.size(), 19u);
  using std::chrono::milliseconds;
  // The 19th start comes two seconds after the first, and the allowance of 100 ms leaves 1900. By
  // the same count, arrivals nine places apart must lie at least 900 ms apart.
  EXPECT_GE(seen[18].at - seen[0].at, milliseconds(1900));
  for (std::size_t i = 0; i + 9 < seen.size(); ++i) EXPECT_GE(seen[i + 9].at - seen[i].at, milliseconds(900));
}

// Arrivals per sliding second as the server stamps them when it accepts
// each connection: three callers at once, each a burst of its own, with the
// connection set-up and the threads' scheduling in between.
TEST(EdgarTransport, TheServerSeesNoMoreThanNineArrivalsInAnySlidingSecond) {
  EdgarServer s;
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&s, t] {
      // Each thread has its own client, so the limit can hold here just if it is shared by the
      // process. The number ranges 1 to 9, 101 to 109 and 201 to 209 keep the documents distinct.
      Client client(s.settings());
      for (int i = 1; i <= 9; ++i) EXPECT_THROW(Company(client, std::int64_t{100 * t + i}), EdgarError);
    });
  for (auto& c : callers) c.join();
  std::vector<std::chrono::steady_clock::time_point> accepted;
  for (const auto& r : s.server.requests()) accepted.push_back(r.accepted);
  ASSERT_EQ(accepted.size(), 27u);
  // The server may record the requests of the three threads in another order than it accepted
  // them, and the count below needs rising times.
  std::sort(accepted.begin(), accepted.end());
  std::size_t most = 0;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    std::size_t in = 0;
    // Counts arrivals from number i up to, but not including, one second later. Windows that begin
    // at an arrival are enough, since the fullest window can be moved to start at its first
    // arrival without losing one.
    for (std::size_t j = i; j < accepted.size() && accepted[j] - accepted[i] < std::chrono::seconds(1); ++j) ++in;
    most = std::max(most, in);
  }
  EXPECT_LE(most, 9u);
  EXPECT_GE(most, 2u);  // the callers did overlap
}

// A server trickling its answer ends the read after one window of the rate
// floor (a second here), with the transport's reason.
TEST(EdgarTransport, ATricklingServerCostsOneWindowOfTheRateFloor) {
  EdgarServer s;
  CannedResponse trickle{200, "application/json", std::string(100000, ' '), {}};
  trickle.trickle = std::chrono::milliseconds(50);
  s.server.setFor("/submissions/CIK0000000777.json", trickle);
  Settings st = s.settings();
  // A window of one second keeps the test short and reappears in the message as "for 1 s".
  st.minRateWindow = std::chrono::seconds(1);
  Client client(st);
  const auto began = std::chrono::steady_clock::now();
  try {
    Company(client, std::int64_t{777});
    ADD_FAILURE() << "no error";
  } catch (const EdgarError& e) {
    EXPECT_EQ(std::string(e.what()), "SEC EDGAR request failed: transfer slower than 1024 bytes a second for 1 s");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(s.server.requests().size(), 1u) << "a trickle is not tried again";
}

// Starts per sliding second, on virtual time: the limiter's own instants,
// with no network or scheduling jitter in them.
TEST(EdgarTransport, NoMoreThanNineRequestsStartInAnySlidingSecond) {
  EXPECT_EQ(kRequestsPerSecond, 9u);
  // The virtual clock has to be in place before the limiter is used, so that the limiter's waits
  // and the recorded starts follow the same time.
  corvane::clock::VirtualTime vt;
  RequestLimiter limiter(kRequestsPerSecond);
  // Runs `body` on a thread of its own; time moves only while it sleeps (a
  // pause of its own or the limiter's wait).
  auto drive = [&vt](const std::function<void()>& body) {
    // The flag is written by the worker and read by this thread, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      body();
      done = true;
    });
    while (!done) {
      // Time jumps to the next deadline, but just while a thread is asleep. Moving it while the
      // worker is still running would date its next start too late. When nobody sleeps, the loop
      // pauses briefly in real time.
      if (auto next = vt.nextDeadline(); next && vt.sleepers() > 0) vt.advance(*next - vt.now());
      else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    worker.join();
  };
  // Bursts and gaps: the pause (ms) before each start, three rounds.
  const std::vector<int> pauses = {0, 0, 0, 130, 0, 0, 370, 0, 0, 0, 0, 0, 910, 0, 40, 0, 0, 0, 0, 0, 0, 2500, 0, 0};
  // The worker fills this vector, and it is read after drive has joined the worker, so no lock is
  // needed.
  std::vector<double> starts;
  drive([&] {
    for (int round = 0; round < 3; ++round)
      for (int p : pauses) {
        corvane::clock::sleepBlocking(std::chrono::milliseconds(p));
        limiter.acquire();
        starts.push_back(corvane::clock::monotonic());
      }
  });
  ASSERT_EQ(starts.size(), 3 * pauses.size());
  std::size_t most = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t in = 0;
    // A start exactly one second after the first belongs to the next window, hence the strict
    // comparison.
    for (std::size_t j = i; j < starts.size() && starts[j] - starts[i] < 1.0; ++j) ++in;
    most = std::max(most, in);
  }
  EXPECT_EQ(most, 9u);  // the limit is reached, and never passed

  // Nobody waits longer than the window asks: 27 starts in a row take two seconds.
  std::vector<double> burst;
  drive([&] {
    // One second of pause lets the starts of the first part leave the window, so the burst begins
    // with nine free places.
    corvane::clock::sleepBlocking(std::chrono::seconds(1));
    for (int i = 0; i < 27; ++i) {
      limiter.acquire();
      burst.push_back(corvane::clock::monotonic());
    }
  });
  ASSERT_EQ(burst.size(), 27u);
  // The starts fall into three groups of nine at 0, 1 and 2 seconds. Index 8 is therefore still at
  // the beginning, index 9 is the first at one second, and the last of the 27 is at two.
  EXPECT_NEAR(burst.back() - burst.front(), 2.0, 1e-6);
  EXPECT_NEAR(burst[8], burst.front(), 1e-6);
  EXPECT_NEAR(burst[9] - burst.front(), 1.0, 1e-6);
}

TEST(EdgarFilings, SelectionIsExactNewestFirstAndTypedAccessionsAreOnlyCompared) {
  EdgarServer s;
  Client client(s.settings());
  Company aapl(client, "AAPL");
  FilingQuery q;
  q.form = "10-Q";
  Filings tenQ = aapl.get_filings(q);
  ASSERT_EQ(tenQ.size(), 1u);
  EXPECT_EQ(tenQ[0].accession_number, "0000320193-24-000081");
  // The form is compared exactly, so "10-Q" alone leaves out "10-Q/A". This flag lets the
  // amendments in.
  q.amendments = true;
  Filings withA = aapl.get_filings(q);
  ASSERT_EQ(withA.size(), 2u);
  EXPECT_EQ(withA[1].form, "10-Q/A");

  Filings all = aapl.get_filings();
  ASSERT_EQ(all.size(), 7u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].filing_date, all[i].filing_date);
  Table t = all.to_dataframe();
  EXPECT_THAT(columnTexts(t), ElementsAre("form", "filing_date", "reportDate", "accession_number", "isXBRL",
                                          "isInlineXBRL", "size", "primaryDocument"));
  EXPECT_EQ(t.at(2, "reportDate"), "2024-06-29");
  EXPECT_EQ(t.at(2, "isXBRL"), true);
  EXPECT_EQ(t.at(0, "isXBRL"), false);
  EXPECT_EQ(t.at(2, "size"), 5893722);

  auto requestsBefore = s.server.requests().size();
  // The number must match character by character: the form without leading zeros finds nothing,
  // and text that looks like a path is merely compared. The request count below confirms that none
  // of them is fetched.
  for (const char* acc : {"0000320193-24-000081", "320193-24-000081", "0000320193-24-000081/../x", "../../etc"}) {
    FilingQuery one;
    one.accession_number = acc;
    EXPECT_EQ(aapl.get_filings(one).size(), std::string(acc) == "0000320193-24-000081" ? 1u : 0u) << acc;
  }
  EXPECT_EQ(s.server.requests().size(), requestsBefore);

  // The Form 4's address drops the rendering folder.
  EXPECT_EQ(all[0].url, s.server.baseUrl() + "/Archives/edgar/data/320193/000032019324000090/wk-form4_1723501806.xml");
  EXPECT_EQ(tenQ[0].url, s.server.baseUrl() + std::string(kAaplFolder) + "aapl-20240629.htm");
  EXPECT_EQ(tenQ[0].period_of_report, "2024-06-29");
  EXPECT_TRUE(tenQ[0].is_xbrl);

  auto ex = tenQ[0].exhibits();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].number, "31.1");
  EXPECT_EQ(ex[0].description, "EX-31.1");
  EXPECT_EQ(ex[1].number, "32.1");
  EXPECT_EQ(ex[1].description, "Certification of CEO and CFO & Section 906");
  EXPECT_EQ(ex[1].document, "a10-qexhibit32106292024.htm");
}

TEST(EdgarFiscalQuarter, NamedFromThePeriodEndAndTheFiscalYearEnd) {
  struct Case {
    const char* end;
    const char* fye;
    int year, quarter;
    bool atEnd;
  };
  // With a September year end, 2023-12-30 closes the first quarter of fiscal 2024, since the year
  // is named by the one it ends in. 2023-09-30 still ends the fourth quarter although the year end
  // says 0928, so a few days' difference is accepted. An empty year end counts as December, and
  // 2024-05-15 lies inside a quarter, not at its end.
  const Case cases[] = {
      {"2023-12-30", "0928", 2024, 1, true},  {"2024-03-30", "0928", 2024, 2, true},
      {"2024-06-29", "0928", 2024, 3, true},  {"2024-09-28", "0928", 2024, 4, true},
      {"2023-09-30", "0928", 2023, 4, true},  {"2022-12-31", "0928", 2023, 1, true},
      {"2024-03-31", "1231", 2024, 1, true},  {"2024-12-31", "", 2024, 4, true},
      {"2024-05-15", "1231", 2024, 2, false}, {"2025-01-31", "0131", 2025, 4, true},
      {"2024-06-30", "0630", 2024, 4, true},  {"2024-09-30", "0630", 2025, 1, true},
  };
  for (const auto& c : cases) {
    FiscalQuarter fq = fiscalQuarter(c.end, c.fye);
    EXPECT_EQ(fq.year, c.year) << c.end << " " << c.fye;
    EXPECT_EQ(fq.quarter, c.quarter) << c.end << " " << c.fye;
    EXPECT_EQ(fq.atQuarterEnd, c.atEnd) << c.end << " " << c.fye;
  }
  // Text that is not a date gives year 0 and no exception, so a caller has to check the year.
  EXPECT_EQ(fiscalQuarter("not a date", "0928").year, 0);
}

// The number of descriptive columns before the first period. It has to equal the sixteen names
// listed in the test below, because periodColumns skips this many.
constexpr std::size_t kXbrlMetadata = 16;

TEST(EdgarXbrl, IncomeStatementInPresentationOrderWithSegmentsAndPeriodLabels) {
  EdgarServer s;
  Client client(s.settings());
  FilingQuery q;
  q.form = "10-Q";
  auto x = Company(client, "AAPL").get_filings(q)[0].xbrl();
  ASSERT_TRUE(x);
  auto st = x->statements.income_statement("detailed");
  ASSERT_TRUE(st);
  Table t = st->to_dataframe();
  auto cols = columnTexts(t);
  ASSERT_GE(cols.size(), kXbrlMetadata);
  EXPECT_THAT(std::vector<std::string>(cols.begin(), cols.begin() + kXbrlMetadata),
              ElementsAre("label", "concept", "standard_concept", "level", "abstract", "dimension", "is_breakdown",
                          "dimension_axis", "dimension_member", "dimension_member_label", "dimension_label", "balance",
                          "weight", "preferred_sign", "parent_concept", "parent_abstract_concept"));
  // Single quarters come before the year-to-date columns, and within each kind the newer period
  // comes first.
  EXPECT_THAT(periodColumns(t, kXbrlMetadata), ElementsAre("FY2024-Q3 (Q3)", "FY2023-Q3 (Q3)", "FY2024-Q3 (Q3 YTD)",
                                                           "FY2023-Q3 (Q3 YTD)"));
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < t.rows(); ++i) labels.push_back(t.col("label").text(i));
  // The operations role, not the comprehensive-income one listed before it;
  // the totals' preferred labels; segment rows right after their concept;
  // the business-segment fact has no axis in this role and no row.
  EXPECT_THAT(labels, ElementsAre("CONDENSED CONSOLIDATED STATEMENTS OF OPERATIONS (Unaudited)", "Total net sales",
                                  "Products", "Services", "Total cost of sales", "Gross margin", "Operating income",
                                  "Net income", "Earnings per share:", "Basic (in dollars per share)",
                                  "Diluted (in dollars per share)"));
  // Segment rows lie one level below the total they belong to: the total has level 1, and the
  // product row under it level 2.
  EXPECT_EQ(t.at(1, "level"), 1);
  EXPECT_EQ(t.at(2, "level"), 2);
  EXPECT_EQ(t.at(9, "level"), 2);
  EXPECT_EQ(t.at(0, "abstract"), true);
  EXPECT_EQ(t.at(2, "dimension_axis"), "srt:ProductOrServiceAxis");
  EXPECT_EQ(t.at(2, "dimension_member"), "us-gaap:ProductMember");
  // Segment rows share their concept with the total, so the concept alone does not identify a row.
  // Axis and member are needed as well.
  EXPECT_EQ(t.at(2, "concept"), "us-gaap_RevenueFromContractWithCustomerExcludingAssessedTax");
  EXPECT_TRUE(t.at(1, "dimension_axis").is_null());
  EXPECT_EQ(t.at(2, "dimension"), true);
  EXPECT_EQ(t.at(9, "parent_abstract_concept"), "us-gaap_EarningsPerShareAbstract");
  EXPECT_DOUBLE_EQ(cellOf(t, "Total net sales", "FY2024-Q3 (Q3)"), 85777000000.0);
  EXPECT_DOUBLE_EQ(cellOf(t, "Total net sales", "FY2023-Q3 (Q3 YTD)"), 293787000000.0);
  EXPECT_DOUBLE_EQ(cellOf(t, "Services", "FY2023-Q3 (Q3)"), 21213000000.0);
  // A period without a fact gives NaN and not zero, so a missing figure cannot be taken for a
  // reported one.
  EXPECT_TRUE(std::isnan(cellOf(t, "Services", "FY2024-Q3 (Q3 YTD)")));
  EXPECT_DOUBLE_EQ(cellOf(t, "Diluted (in dollars per share)", "FY2024-Q3 (Q3)"), 1.40);
}

TEST(EdgarXbrl, BalanceSheetAndCashFlowPeriods) {
  EdgarServer s;
  Client client(s.settings());
  FilingQuery q;
  q.form = "10-Q";
  auto x = Company(client, "AAPL").get_filings(q)[0].xbrl();
  ASSERT_TRUE(x);
  // value() throws when the statement is missing, which ends the test here before an empty table
  // could be compared.
  Table bs = x->statements.balance_sheet().value().to_dataframe();
  // The year-end balance is named by the year it ends in, from its date.
  EXPECT_THAT(periodColumns(bs, kXbrlMetadata), ElementsAre("FY2024-Q3 (Q3)", "2023-09-30 (FY)"));
  EXPECT_DOUBLE_EQ(cellOf(bs, "Total assets", "2023-09-30 (FY)"), 352583000000.0);
  EXPECT_EQ(bs.rows(), 7u);  // not the parenthetical role's
  Table cf = x->statements.cash_flow_statement("detailed").value().to_dataframe();
  EXPECT_THAT(periodColumns(cf, kXbrlMetadata), ElementsAre("FY2024-Q3 (Q3 YTD)", "FY2023-Q3 (Q3 YTD)"));
  EXPECT_DOUBLE_EQ(cellOf(cf, "Repurchases of common stock", "FY2024-Q3 (Q3 YTD)"), 69866000000.0);
  // The cell keeps the amount as a positive number, and the sign for display stands in a column of
  // its own. Code that shows the statement has to apply it.
  EXPECT_EQ(cf.at(*rowOf(cf, "Repurchases of common stock"), "preferred_sign"), -1);
  // An income statement asked for as "summary" gives an empty optional and no error.
  EXPECT_FALSE(x->statements.income_statement("summary"));
}

TEST(EdgarXbrl, MissingSetOrBadXmlNamesTheDocument) {
  EdgarServer s;
  Client client(s.settings());
  FilingQuery q;
  q.form = "8-K";
  auto eightK = Company(client, "AAPL").get_filings(q);
  ASSERT_FALSE(eightK.empty());
  // The 8-K folder has no index here: a 404 naming it.
  try {
    // The list of filings does not need the folder, so the missing index shows up when the
    // filing's data is asked for.
    eightK[0].xbrl();
    ADD_FAILURE();
  } catch (const EdgarError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTP 404 from /Archives/edgar/data/320193/000032019324000079/index.json");
  }
  s.server.setFor(std::string(kAaplFolder) + "aapl-20240629_pre.xml", {200, "application/xml", "<link:linkbase><unclosed", {}});
  Client fresh(s.settings());
  q.form = "10-Q";
  try {
    Company(fresh, "AAPL").get_filings(q)[0].xbrl();
    ADD_FAILURE();
  } catch (const EdgarError& e) {
    // What follows the colon is the XML parser's own wording, so the comparison ends there.
    EXPECT_THAT(e.what(), HasSubstr(std::string("SEC EDGAR document ") + kAaplFolder + "aapl-20240629_pre.xml is not XML: "));
  }
}

// The number of descriptive columns before the periods in facts tables. The tool's test depends on
// it as well, where column 6 is the first period.
constexpr std::size_t kFactsMetadata = 6;

TEST(EdgarFacts, QuartersDedupedByFilingAndFourthQuartersDerived) {
  EdgarServer s;
  Client client(s.settings());
  auto facts = Company(client, "AAPL").get_facts();
  ASSERT_TRUE(facts);
  // The first argument is the largest number of period columns, with the newest kept. The second
  // selects years in place of quarters.
  Table t = facts->income_statement(16, false).value().to_dataframe();
  auto names = columnTexts(t);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + kFactsMetadata),
              ElementsAre("label", "depth", "is_abstract", "is_total", "section", "confidence"));
  // Named from the period end and the September year end, never the
  // filing's fy/fp (the 2023 comparative in the 2024 10-Q says fy 2024).
  EXPECT_THAT(periodColumns(t, kFactsMetadata),
              ElementsAre("FY2024-Q3", "FY2024-Q2", "FY2024-Q1", "FY2023-Q4", "FY2023-Q3", "FY2023-Q2", "FY2023-Q1"));
  const std::string rev = "Revenue from Contract with Customer, Excluding Assessed Tax";
  // Filed twice: the amendment filed later wins.
  EXPECT_DOUBLE_EQ(cellOf(t, rev, "FY2024-Q2"), 90753000000.0);
  // Q4 = the year less its nine-month value.
  EXPECT_DOUBLE_EQ(cellOf(t, rev, "FY2023-Q4"), 383285000000.0 - 293787000000.0);
  // No nine-month value: the year less Q1 + Q2 + Q3.
  const std::string ni = "Net Income (Loss) Attributable to Parent";
  // In millions: 29998 + 24160 + 19881 = 74039, and 96995 - 74039 = 22956. This way needs the
  // first three quarters.
  EXPECT_DOUBLE_EQ(cellOf(t, ni, "FY2023-Q4"), 96995000000.0 - (29998000000.0 + 24160000000.0 + 19881000000.0));
  EXPECT_TRUE(std::isnan(cellOf(t, ni, "FY2024-Q3")));
  EXPECT_DOUBLE_EQ(cellOf(t, "Diluted Earnings Per Share", "FY2024-Q3"), 1.40);
  EXPECT_EQ(t.at(0, "depth"), 0);
  EXPECT_EQ(*rowOf(t, ni), 1u);  // concepts the company does not report have no row

  Table cut = facts->income_statement(2, false).value().to_dataframe();
  EXPECT_THAT(periodColumns(cut, kFactsMetadata), ElementsAre("FY2024-Q3", "FY2024-Q2"));
  Table annual = facts->income_statement(16, true).value().to_dataframe();
  EXPECT_THAT(periodColumns(annual, kFactsMetadata), ElementsAre("FY2023"));
}

TEST(EdgarFacts, BalanceSheetFromQuarterEndInstants) {
  EdgarServer s;
  Client client(s.settings());
  auto facts = Company(client, "AAPL").get_facts();
  ASSERT_TRUE(facts);
  Table t = facts->balance_sheet().value().to_dataframe();
  // 2024-05-15 is no quarter end and makes no column.
  EXPECT_THAT(periodColumns(t, kFactsMetadata), ElementsAre("FY2024-Q3", "FY2024-Q2", "FY2023-Q4", "FY2023-Q3"));
  ASSERT_EQ(t.rows(), 2u);  // Assets, and Goodwill with no facts
  EXPECT_EQ(t.at(0, "label"), "Total Assets");
  EXPECT_EQ(t.at(0, "is_total"), true);
  EXPECT_DOUBLE_EQ(cellOf(t, "Total Assets", "FY2023-Q4"), 352583000000.0);
}

TEST(EdgarFacts, NotJsonOrMissingFacts) {
  EdgarServer s;
  s.server.setFor("/api/xbrl/companyfacts/CIK0000320193.json", {200, "application/json", R"({"cik":320193,"facts":{"us-gaap":{"Assets":)", {}});
  Client client(s.settings());
  try {
    Company(client, "AAPL").get_facts();
    ADD_FAILURE();
  } catch (const EdgarError& e) {
    EXPECT_EQ(std::string(e.what()), "SEC EDGAR document /api/xbrl/companyfacts/CIK0000320193.json is not JSON");
  }
  // A company without facts gives an empty optional, while a broken document throws. Callers have
  // to handle both.
  EXPECT_FALSE(Company(client, std::int64_t{1067983}).get_facts());  // 404: no facts
  // The object itself is complete here, but text after the closing brace still makes the document
  // invalid.
  EXPECT_THROW(CompanyFacts::parse(R"({"facts":{}} trailing)", "", "x"), EdgarError);
  EXPECT_THROW(CompanyFacts::parse(R"({"facts":{"us-gaap":{"Assets":{"units":{"USD":[}}}})", "", "x"), EdgarError);
  // An empty set of facts parses without an error, and it is the statement that comes back empty.
  EXPECT_FALSE(CompanyFacts::parse(R"({"facts":{"us-gaap":{}}})", "", "x").income_statement());
}

TEST(EdgarForm4, NonDerivativeTransactionsWithOwnerAndValue) {
  EdgarServer s;
  Client client(s.settings());
  FilingQuery q;
  q.form = "4";
  Filings f4 = Company(client, "AAPL").get_filings(q);
  ASSERT_EQ(f4.size(), 2u);
  auto report = f4[0].obj();
  ASSERT_TRUE(report);
  Table t = report->to_dataframe();
  EXPECT_THAT(columnTexts(t), ElementsAre("Date", "Transaction Type", "Code", "Shares", "Price", "Value", "Insider",
                                          "Position", "Remaining Shares"));
  ASSERT_EQ(t.rows(), 2u);  // the derivative line is not one
  EXPECT_EQ(t.at(0, "Date"), "2024-08-08");
  EXPECT_EQ(t.at(0, "Transaction Type"), "Sale");
  EXPECT_EQ(t.at(0, "Code"), "S");
  // Value is worked out as shares times price: 8000 * 213.25 = 1706000.
  EXPECT_DOUBLE_EQ(t.col("Value").number(0), 8000 * 213.25);
  EXPECT_EQ(t.at(0, "Insider"), "LEVY ANNA M");
  EXPECT_EQ(t.at(0, "Position"), "SVP, General Counsel");
  EXPECT_DOUBLE_EQ(t.col("Remaining Shares").number(1), 61500);
  EXPECT_TRUE(std::isnan(t.col("Price").number(1)));  // a gift has no price
  Table second = f4[1].obj()->to_dataframe();
  EXPECT_EQ(second.at(0, "Date"), "2024-08-02");
  EXPECT_EQ(second.at(0, "Position"), "Director");
  EXPECT_EQ(second.at(0, "Transaction Type"), "Purchase");

  FilingQuery k;
  k.form = "10-K";
  // A form without a matching report type gives an empty optional, whereas XML with the wrong root
  // element, tested next, throws.
  EXPECT_FALSE(Company(client, "AAPL").get_filings(k)[0].obj());
  EXPECT_THROW(Form4::parse("<edgarSubmission/>", "x.xml"), EdgarError);
}

TEST(EdgarThirteenF, HoldingsPreviousReportAndComparison) {
  EdgarServer s;
  Client client(s.settings());
  FilingQuery q;
  q.form = "13F-HR";
  Filings list = Company(client, std::int64_t{1067983}).get_filings(q);
  ASSERT_EQ(list.size(), 2u);
  ThirteenF report(list[0]);
  EXPECT_EQ(report.report_period, "2024-09-30");
  EXPECT_EQ(report.management_company_name, "Berkshire Hathaway Inc");
  // Values are whole numbers beyond 32 bits, so they have to be kept in a 64-bit type on their
  // whole way.
  EXPECT_EQ(report.total_value, 266378900000);
  EXPECT_EQ(report.total_holdings, 4);
  EXPECT_THAT(columnTexts(report.holdings), ElementsAre("Issuer", "Ticker", "Cusip", "Value", "SharesPrnAmount", "PutCall"));
  EXPECT_EQ(report.holdings.at(0, "Issuer"), "APPLE INC");
  EXPECT_EQ(report.holdings.at(0, "Ticker"), "");
  EXPECT_EQ(report.holdings.at(0, "Value"), 69900000000);

  auto prev = report.previous_holding_report();
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->period(), "2024-06-30");
  // The list holds two such filings, so the earlier one has no predecessor and the chain ends with
  // an empty optional.
  EXPECT_FALSE(prev->previous_holding_report());

  auto cmp = report.compare_holdings();
  ASSERT_TRUE(cmp);
  const Table& d = cmp->data;
  EXPECT_THAT(columnTexts(d), ElementsAre("Issuer", "Ticker", "Cusip", "Value", "Shares", "PrevValue", "PrevShares",
                                          "ShareChange", "ShareChangePct", "ValueChange", "ValueChangePct", "Status"));
  // Looking up by CUSIP makes the check independent of the row order. A missing CUSIP gives an
  // empty string, which then fails the comparison.
  std::map<std::string, std::string> status;
  for (std::size_t i = 0; i < d.rows(); ++i) status[d.col("Cusip").text(i)] = d.col("Status").text(i);
  EXPECT_EQ(status["037833100"], "DECREASED");
  EXPECT_EQ(status["025816109"], "UNCHANGED");
  EXPECT_EQ(status["060505104"], "DECREASED");
  EXPECT_EQ(status["674599105"], "NEW");
  EXPECT_EQ(status["833445109"], "CLOSED");
  EXPECT_DOUBLE_EQ(d.col("ShareChangePct").number(0), -25.0);  // 400M -> 300M shares
  // The change is the present value less the previous one: 69.9 billion - 84.2 billion = -14.3
  // billion.
  EXPECT_EQ(d.at(0, "ValueChange"), 69900000000 - 84200000000);
  // A holding that has been closed still gets a row, with a present value of 0.
  EXPECT_EQ(d.at(d.rows() - 1, "Value"), 0);

  FilingQuery k;
  k.form = "10-Q";
  EXPECT_THROW(ThirteenF(Company(client, std::int64_t{1067983}).get_filings(k)[0]), EdgarError);
}

// An information table of rows (CUSIP, value), one share each.
CannedResponse infoTable(const std::vector<std::pair<const char*, const char*>>& rows) {
  std::string xml = R"(<?xml version="1.0"?><informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">)";
  // The value is pasted in as text, so a case can use forms such as "9e18" that an integer
  // parameter could not carry.
  for (const auto& [cusip, value] : rows)
    xml += std::string("<infoTable><nameOfIssuer>ISSUER ") + cusip + "</nameOfIssuer><cusip>" + cusip + "</cusip><value>" +
           value + "</value><shrsOrPrnAmt><sshPrnamt>1</sshPrnamt></shrsOrPrnAmt></infoTable>";
  return {200, "application/xml", xml + "</informationTable>", {}};
}

TEST(EdgarThirteenF, ValuesPast64BitsFailTheFilingThatHoldsThem) {
  const std::string q3 = "/Archives/edgar/data/1067983/000095012324011775/46994.xml";
  const std::string q2 = "/Archives/edgar/data/1067983/000095012324008740/form13fInfoTable.xml";
  const std::string max = "9223372036854775807";
  struct Case {
    const char* what;
    std::string document;
    CannedResponse table;
    std::string reportError;      // building the latest report
    std::string comparisonError;  // comparing it with the previous one
  };
  // Two values of 9e18 fit singly, but their sum of 1.8e19 does not. In the last case the previous
  // value is negative, so the change is 69900000000 + 9223372000000000000 = 9223372069900000000,
  // which is above the largest 64-bit number.
  const std::vector<Case> cases = {
      {"one CUSIP twice at 9e18", q3, infoTable({{"999999999", "9000000000000000000"}, {"999999999", "9e18"}}),
       "13F filing 0000950123-24-011775: the values of CUSIP 999999999 add up to more than " + max, ""},
      {"a value of 1e19", q3, infoTable({{"999999999", "1e19"}}),
       "13F filing 0000950123-24-011775: value 1e19 does not fit in 64 bits", ""},
      {"the previous quarter's sum", q2, infoTable({{"037833100", "9e18"}, {"037833100", "9e18"}}), "",
       "13F filing 0000950123-24-008740: the values of CUSIP 037833100 add up to more than " + max},
      {"a change past 64 bits", q2, infoTable({{"037833100", "-9.223372e18"}}), "",
       "13F filings 0000950123-24-011775 and 0000950123-24-008740: the change in value of CUSIP 037833100 does not "
       "fit in 64 bits"},
  };
  for (const auto& c : cases) {
    // Each case has its own server, so the table it replaces does not carry over to the next one.
    EdgarServer s;
    s.server.setFor(c.document, c.table);
    Client client(s.settings());
    FilingQuery q;
    q.form = "13F-HR";
    Filings list = Company(client, std::int64_t{1067983}).get_filings(q);
    try {
      ThirteenF report(list[0]);
      EXPECT_EQ(c.reportError, "") << c.what;
      // The previous quarter's table is needed here and not while the latest report is built, so
      // its errors appear at this call.
      report.compare_holdings();
      EXPECT_EQ(c.comparisonError, "") << c.what;
    } catch (const EdgarError& e) {
      // Each case fills just one of the two texts, so the one that is not empty is the error to
      // expect.
      EXPECT_EQ(std::string(e.what()), c.reportError.empty() ? c.comparisonError : c.reportError) << c.what;
    }
  }
  // Large values that fit are summed as they are.
  EdgarServer s;
  s.server.setFor(q3, infoTable({{"999999999", "4000000000000000000"}, {"999999999", "4000000000000000000"}}));
  Client client(s.settings());
  FilingQuery q;
  q.form = "13F-HR";
  ThirteenF report(Company(client, std::int64_t{1067983}).get_filings(q)[0]);
  auto cmp = report.compare_holdings();
  ASSERT_TRUE(cmp);
  // 4e18 + 4e18 = 8e18 lies below the limit of about 9.22e18, so the sum is kept exactly.
  EXPECT_EQ(cmp->data.at(0, "Value"), 8000000000000000000);
  EXPECT_EQ(cmp->data.at(0, "Status"), "NEW");
}

// End to end: the built edgar-fetch tool as its own process.
struct ToolRun {
  // Stays -1 when the tool could not be started or did not end by a normal exit.
  int status = -1;
  Value out;
  std::string err;
};

ToolRun runEdgarFetch(const std::string& base, const std::vector<std::string>& args) {
  // popen delivers standard output alone, so the error text goes through a file. The process id in
  // its name keeps test processes that run side by side apart.
  auto errFile = std::filesystem::temp_directory_path() / ("edgar-fetch-" + std::to_string(::getpid()) + ".err");
  std::string cmd = "env STRAVIK_SEC_URL=" + base + " 'STRAVIK_SEC_IDENTITY=Tool Test tool@example.com' timeout 60 " +
                    (std::filesystem::path(STRAVIK_BINARY_DIR) / "tests/extra/tools/edgar-fetch").string();
  // The single quotes let an empty argument reach the tool as an argument. An argument must not
  // contain a single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2> " + errFile.string();
  ToolRun run;
  std::string text;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // pclose waits for the command to end, so the error file is complete when it is read below.
    // Its result is a wait status, from which the exit code has to be extracted.
    int raw = pclose(p);
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  // The last argument turns exceptions off, so output that is not JSON leads to failed comparisons
  // in the test and not to a throw from here. Empty output leaves the value null.
  if (!text.empty()) run.out = Value::parse(text, nullptr, false);
  std::ifstream in(errFile);
  std::stringstream err;
  err << in.rdbuf();
  run.err = err.str();
  std::filesystem::remove(errFile);
  return run;
}

TEST(EdgarFetchProgram, FilingsFactsAndFormFourAsTheToolPrintsThem) {
  EdgarServer s;
  ToolRun filings = runEdgarFetch(s.server.baseUrl(), {"filings", "AAPL", "10-Q"});
  ASSERT_EQ(filings.status, 0) << filings.err;
  EXPECT_EQ(filings.out["columns"][0], "form");
  ASSERT_EQ(filings.out["data"].size(), 1u);
  // Column 3 is the accession number, in the column order that the filings table has.
  EXPECT_EQ(filings.out["data"][0][3], "0000320193-24-000081");
  EXPECT_EQ(s.server.requests().back().headers.at("user-agent"), "Tool Test tool@example.com");

  ToolRun facts = runEdgarFetch(s.server.baseUrl(), {"facts", "AAPL", "income"});
  ASSERT_EQ(facts.status, 0) << facts.err;
  EXPECT_EQ(facts.out["columns"][6], "FY2024-Q3");
  EXPECT_EQ(facts.out["data"][0][0], "Revenue from Contract with Customer, Excluding Assessed Tax");

  ToolRun form4 = runEdgarFetch(s.server.baseUrl(), {"form4", "AAPL", "25"});
  ASSERT_EQ(form4.status, 0) << form4.err;
  EXPECT_EQ(form4.out["data"].size(), 3u);  // two filings: 2 + 1 transactions
  EXPECT_EQ(form4.out["data"][2][6], "LEVINSON ARTHUR D");

  ToolRun unknown = runEdgarFetch(s.server.baseUrl(), {"company", "ZZZZ"});
  // The tool ends with 1 when a lookup fails and with 2 when an argument is malformed, as the loop
  // below expects.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Unknown ticker: ZZZZ\n");

  // A count that is no whole number is refused before any request (a
  // negative one once wrapped to "every filing").
  auto before = s.server.requests().size();
  for (const char* n : {"-1", "+3", "1e3", "", "99999999999999999999"}) {
    ToolRun bad = runEdgarFetch(s.server.baseUrl(), {"form4", "AAPL", n});
    EXPECT_EQ(bad.status, 2) << n;
    EXPECT_EQ(bad.err, std::string("edgar-fetch: N must be a whole number of filings from 0 to 999999999: ") + n + "\n");
  }
  EXPECT_EQ(s.server.requests().size(), before);
  ToolRun none = runEdgarFetch(s.server.baseUrl(), {"form4", "AAPL", "0"});
  ASSERT_EQ(none.status, 0) << none.err;
  // Zero is a valid count and gives an empty table. It does not mean "without a limit".
  EXPECT_EQ(none.out["data"].size(), 0u);
}

}  // namespace
