#pragma once
// A test server answering like SEC EDGAR from tests/fixtures/edgar/: Apple
// (a September fiscal year: a 10-Q with XBRL and exhibits, two Form 4
// filings, company facts) and Berkshire Hathaway (two 13F-HR reports).
// Anything else is a 404.
#include "stravik/edgar.h"
#include "stravik/support_http_server.h"

#include <string>

namespace stravik::testing {

// The folder of Apple's 10-Q 0000320193-24-000081.
inline constexpr const char* kAaplFolder = "/Archives/edgar/data/320193/000032019324000081/";

// A fixture document of tests/fixtures/edgar/ as a 200 answer.
CannedResponse edgarDoc(const std::string& name, const char* type = "application/json");

struct EdgarServer {
  HttpTestServer server;
  EdgarServer();
  // Settings for a client of this server, with short retry pauses.
  edgar::Settings settings() const;
};

}  // namespace stravik::testing
