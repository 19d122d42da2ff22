/*
 * Maps EDGAR-style request paths to recorded documents on a local HTTP server. The constructor
 * reads every fixture before it returns, so an unreadable file throws there and not in the middle
 * of a test. A client built from settings() then reaches those answers through the port the server
 * got at construction, so it is of use only while this object lives.
 */
#include "stravik/support_edgar_server.h"

namespace stravik::testing {

CannedResponse edgarDoc(const std::string& name, const char* type) {
  return {200, type, fixture("edgar/" + name), {}};
}

EdgarServer::EdgarServer() {
  auto doc = [](const std::string& name, const char* type = "application/json") { return edgarDoc(name, type); };
  // Replaces the server's built-in fallback, a 200 with "{}", under which a wrong path would pass
  // for an empty but successful document.
  server.setDefault({404, "text/html", "<html>Not Found</html>", {}});
  server.setFor("/files/company_tickers.json", doc("company_tickers.json"));
  server.setFor("/submissions/CIK0000320193.json", doc("CIK0000320193.json"));
  server.setFor("/submissions/CIK0001067983.json", doc("CIK0001067983.json"));
  server.setFor("/api/xbrl/companyfacts/CIK0000320193.json", doc("companyfacts-CIK0000320193.json"));
  // As a std::string the folder can be joined to literals with +; it ends in a slash, so file
  // names follow directly.
  std::string f = kAaplFolder;
  server.setFor(f + "index.json", doc("index-10q.json"));
  server.setFor(f + "0000320193-24-000081-index-headers.html", doc("0000320193-24-000081-index-headers.html", "text/html"));
  for (const char* n : {"aapl-20240629_htm.xml", "aapl-20240629_pre.xml", "aapl-20240629_lab.xml"})
    server.setFor(f + n, doc(n, "application/xml"));
  server.setFor("/Archives/edgar/data/320193/000032019324000090/wk-form4_1723501806.xml",
                doc("wk-form4_1723501806.xml", "application/xml"));
  server.setFor("/Archives/edgar/data/320193/000032019324000088/wk-form4_1722983461.xml",
                doc("wk-form4_1722983461.xml", "application/xml"));
  // The two holdings tables have unrelated file names (46994.xml and form13fInfoTable.xml), so no
  // single fixed name fits both folders.
  const std::string q3 = "/Archives/edgar/data/1067983/000095012324011775/";
  const std::string q2 = "/Archives/edgar/data/1067983/000095012324008740/";
  server.setFor(q3 + "index.json", doc("index-13f-2024q3.json"));
  server.setFor(q3 + "primary_doc.xml", doc("primary_doc-2024q3.xml", "application/xml"));
  server.setFor(q3 + "46994.xml", doc("46994.xml", "application/xml"));
  server.setFor(q2 + "index.json", doc("index-13f-2024q2.json"));
  server.setFor(q2 + "primary_doc.xml", doc("primary_doc-2024q2.xml", "application/xml"));
  server.setFor(q2 + "form13fInfoTable.xml", doc("form13fInfoTable.xml", "application/xml"));
}

edgar::Settings EdgarServer::settings() const {
  edgar::Settings s;
  s.baseUrl = server.baseUrl();
  s.identity = "Jane Doe jane@example.com";
  // One millisecond each, so tests that make the client retry do not wait noticeably.
  s.firstPause = std::chrono::milliseconds(1);
  s.secondPause = std::chrono::milliseconds(1);
  return s;
}

}  // namespace stravik::testing
