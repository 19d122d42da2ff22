#pragma once
// The SEC EDGAR client: a company's filings, the XBRL statements of one
// filing, the company-facts statements over many quarters, Form 4 insider
// transactions and 13F-HR holdings, read from SEC EDGAR through the shared
// HTTP transport (corvane/core/http.h).
//
// Usage, from a worker thread or a blocking caller (every read blocks on the
// network):
//
//   stravik::edgar::Client client;               // one per run: its memo
//   client.set_identity("Jane Doe jane@example.com");
//   stravik::edgar::Company aapl(client, "AAPL");
//   auto tenQ = aapl.get_filings({.form = "10-Q"});
//   if (!tenQ.empty())
//     if (auto x = tenQ[0].xbrl())
//       if (auto st = x->statements.income_statement("detailed"))
//         corvane::Table t = st->to_dataframe();
//
// The tables (columns, labels, cell types) are described in docs/edgar.md.
//
// Requests. Base address: STRAVIK_SEC_URL when set and not empty (every
// request goes there), else the SEC hosts (data.sec.gov for submissions and
// company facts, www.sec.gov for the ticker list and the archives). Every
// request carries the identity as its User-Agent and asks for gzip. 120 s
// transfer / 10 s connect time-outs. The body is capped by document, on the
// wire and after inflating (32 MiB for the ticker list and the submissions,
// 64 MiB for company facts, 256 MiB for the archives' documents); it is
// inflated as it arrives into one buffer, so one answer holds at most 1.125
// times its cap. A refused connection, a 429 or a 5xx is tried at most 3
// times (pauses 0.5 s, then 1 s); a time-out (also 15 s without a byte) and
// a trickle (under 1 KiB a second for 15 s) are final. Across the whole
// process no more than 9 requests reach SEC EDGAR in any 1.1 s (tries
// included), counted from the moment each one's connection is made, so the
// server sees at most 9 in any second, a margin under its 10: a caller over
// the limit sleeps. No proxy is used and none is read from the environment.
//
// Memo. A Client answers each URL from the network once: a second read of
// the same document (also through a Company, Filing or report made from the
// client) is served from its memo. The memo lives as long as the Client and
// the objects made from it; nothing is written to disk.
//
// Typed words never choose a part of a URL: a ticker is only looked up in the
// ticker list, a CIK is a number, an accession number is only compared with
// the company's own list (one not shaped 0000000000-00-000000 selects
// nothing), and file names taken from SEC documents are used only when they
// are plain file names.
//
// Errors. Every failure throws EdgarError with one line of text naming the
// document: "Unknown ticker: XYZ", "Unknown CIK: 123", "HTTP 404 from
// /Archives/...", "SEC EDGAR document /submissions/... is not JSON",
// "... is not XML: <reason>", "SEC EDGAR request failed: <reason>",
// "SEC EDGAR response larger than 33554432 bytes (/submissions/...)"; a 403
// says "set STRAVIK_SEC_IDENTITY". Nothing of a failed answer is kept.
//
// Threading: a Client and everything made from it belong to one thread at a
// time. The request limit is process-wide and guarded.
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stravik::edgar {

struct EdgarError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The identity sent when neither STRAVIK_SEC_IDENTITY nor set_identity gave
// one. SEC EDGAR may refuse it; then the error says what to set.
inline constexpr const char* kPlaceholderIdentity = "stravik-unconfigured contact@example.invalid";

struct Settings {
  // "" for the SEC hosts; else scheme, host and port of one server that
  // answers for all of them ("http://127.0.0.1:8123"), trailing "/" dropped.
  std::string baseUrl;
  std::string identity = kPlaceholderIdentity;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // The transport's rate floor: a transfer that moves fewer than
  // minRate x minRateWindow bytes in one window fails.
  std::size_t minRate = 1024;
  std::chrono::milliseconds minRateWindow{std::chrono::seconds(15)};
  // Body caps, after inflating, by document: the ticker list and a
  // company's submissions pages (rarely over 10 MB), company facts, and
  // every other document (the archives: XBRL instances, 13F tables).
  std::size_t maxSubmissionsBytes = std::size_t{32} << 20;
  std::size_t maxFactsBytes = std::size_t{64} << 20;
  std::size_t maxBodyBytes = std::size_t{256} << 20;
  std::chrono::milliseconds firstPause{500};
  std::chrono::milliseconds secondPause{1000};

  // STRAVIK_SEC_URL and STRAVIK_SEC_IDENTITY read afresh from the
  // environment (an identity holding a control character throws).
  static Settings fromEnvironment();
};

// The process-wide request limit: blocks the caller until starting one more
// request keeps every `window` at `perSecond` or fewer requests. A request
// holds its place from its start until its connection is made
// (Place::connected), and from then on counts from that moment, which is
// where the server stamps it; a place that never connects counts from its
// end. A place still connecting never leaves the window. Reads and sleeps on
// the clock facility (corvane/core/clock.h). Thread-safe; callers are served
// in arrival order. The client uses one shared limiter of kRequestsPerSecond
// over kRequestWindow: the tenth of 1.1 s leaves room for the server's own
// delays between a connection and its stamp.
inline constexpr std::size_t kRequestsPerSecond = 9;
inline constexpr std::chrono::milliseconds kRequestWindow{1100};
class RequestLimiter {
 public:
  explicit RequestLimiter(std::size_t perSecond, std::chrono::milliseconds window = std::chrono::seconds(1));
  ~RequestLimiter();
  RequestLimiter(const RequestLimiter&) = delete;
  RequestLimiter& operator=(const RequestLimiter&) = delete;

  // One request's place in the window; it ends with the object.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    // The request's connection is made: its place counts from now.
    void connected();

   private:
    friend class RequestLimiter;
    Place(RequestLimiter* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    void end();
    RequestLimiter* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // Waits for room, then takes a place (the limiter must outlive it).
  Place acquire();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
RequestLimiter& requestLimiter();

struct Session;   // the client's settings and memo, shared by what it makes
struct XbrlDocs;  // one filing's parsed XBRL documents

class Client {
 public:
  Client();  // Settings::fromEnvironment()
  explicit Client(Settings settings);
  // Another handle on the same settings and memo.
  explicit Client(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  // The User-Agent of every later request. Control characters throw
  // EdgarError (the identity stays as it was); an empty text restores the
  // configured one.
  void set_identity(const std::string& identity);
  const std::string& identity() const;

  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
};

struct Exhibit {
  std::string number;       // "31.1" (the document type without "EX-")
  std::string description;  // the document's description, else its type
  std::string document;     // its file name in the filing's folder
};

class Form4;
class XBRL;

// One filing of a company, as the submissions list gives it.
class Filing {
 public:
  std::string form;
  std::string filing_date;       // YYYY-MM-DD
  std::string period_of_report;  // YYYY-MM-DD or ""
  std::string accession_number;  // 0000320193-24-000081
  bool is_xbrl = false;
  bool is_inline_xbrl = false;
  std::int64_t size = 0;
  std::string primary_document;  // as listed ("xslF345X05/form4.xml")
  std::string url;               // the primary document on www.sec.gov ("" when its name is not plain)
  std::int64_t cik = 0;
  std::string fiscal_year_end;  // the company's, "MMDD"

  // The "EX-" documents of the filing's {acc}-index-headers.html, in order.
  std::vector<Exhibit> exhibits() const;
  // The filing's XBRL data: instance, presentation and label documents named
  // by its index.json; nullopt when the filing has no such set.
  std::optional<XBRL> xbrl() const;
  // The filing's report: a Form4 for forms "4" and "4/A", nullopt for any
  // other form.
  std::optional<Form4> obj() const;

  // The filing folder's file URL for a plain file name ("" otherwise).
  std::string documentUrl(const std::string& name) const;
  std::shared_ptr<Session> session;
};

// A company's filings, newest first.
class Filings {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const Filing& operator[](std::size_t i) const { return items_.at(i); }
  std::vector<Filing>::const_iterator begin() const { return items_.begin(); }
  std::vector<Filing>::const_iterator end() const { return items_.end(); }
  // "form", "filing_date", "reportDate", "accession_number" (texts),
  // "isXBRL", "isInlineXBRL" (bools), "size" (integer), "primaryDocument".
  corvane::Table to_dataframe() const;

  explicit Filings(std::vector<Filing> items = {}) : items_(std::move(items)) {}

 private:
  std::vector<Filing> items_;
};

struct FilingQuery {
  std::string form;  // "" for every form; else exact ("10-Q"), with `amendments` also "10-Q/A"
  bool amendments = false;
  std::string accession_number;  // "" for any; else that filing or nothing
  bool trigger_full_load = false;  // also the older pages of the submissions
};

// A statement as the client builds it; to_dataframe gives its table.
class Statement {
 public:
  explicit Statement(corvane::Table table) : table_(std::move(table)) {}
  corvane::Table to_dataframe() const { return table_; }

 private:
  corvane::Table table_;
};

// The company facts statements: the fixed concepts of docs/edgar.md.
class CompanyFacts {
 public:
  // One row per fixed income concept the company reports; "label",
  // "depth", "is_abstract", "is_total", "section", "confidence", then up to
  // `periods` period columns newest first ("FY2024-Q3"; annual: "FY2024").
  // nullopt when none of the concepts is reported.
  std::optional<Statement> income_statement(int periods = 16, bool annual = false) const;
  std::optional<Statement> balance_sheet(int periods = 16, bool annual = false) const;

  struct Fact {
    std::string start, end, filed;  // YYYY-MM-DD; start "" for an instant
    double val = 0;
  };
  struct Concept {
    std::string name, label;
    std::vector<Fact> facts;  // of its first unit
  };
  // Parses a companyfacts document (only the fixed concepts are kept).
  // Throws EdgarError naming `document` when it is not JSON.
  static CompanyFacts parse(std::string_view json, const std::string& fiscalYearEnd, const std::string& document);

  std::string entityName;
  std::string fiscalYearEnd;  // "0928"
  std::vector<Concept> concepts;
};

class Company {
 public:
  // A ticker, looked up in the ticker list in any case ("Unknown ticker: "
  // + the text otherwise); or a CIK ("Unknown CIK: " + n on a 404).
  Company(const Client& client, const std::string& ticker);
  Company(const Client& client, std::int64_t cik);

  std::int64_t cik = 0;
  std::optional<std::string> name;
  std::vector<std::string> tickers;
  std::string fiscalYearEnd;  // "0928", "" when not given

  Filings get_filings(const FilingQuery& query = {}) const;
  // /api/xbrl/companyfacts/CIK##########.json; nullopt on a 404.
  std::optional<CompanyFacts> get_facts() const;

 private:
  void load(const std::shared_ptr<Session>& session, std::int64_t cik);
  std::shared_ptr<Session> session_;
  std::vector<Filing> recent_;
};

class XBRL {
 public:
  class Statements {
   public:
    // view: "detailed" (the only view) adds a row per axis member after its
    // concept. nullopt when the filing has no such presentation role.
    std::optional<Statement> income_statement(const std::string& view = "detailed") const;
    std::optional<Statement> balance_sheet(const std::string& view = "detailed") const;
    std::optional<Statement> cash_flow_statement(const std::string& view = "detailed") const;

    std::shared_ptr<const XbrlDocs> docs;
  };
  Statements statements;
};

// Builds the XBRL data from the three documents' texts (names for errors).
XBRL parseXbrl(const std::string& instance, const std::string& presentation, const std::string& labels,
               const std::string& fiscalYearEnd, const std::string& names);

class Form4 {
 public:
  // "Date", "Transaction Type", "Code", "Shares", "Price", "Value" (shares x
  // price), "Insider", "Position", "Remaining Shares": one row per
  // non-derivative transaction, in the document's order.
  corvane::Table to_dataframe() const { return table_; }
  static Form4 parse(const std::string& xml, const std::string& document);

 private:
  corvane::Table table_;
};

struct HoldingsComparison {
  corvane::Table data;
};

class ThirteenF {
 public:
  // Reads the filing's primary_doc.xml and its information table. Throws
  // EdgarError for a filing that is no 13F-HR or whose documents are bad.
  explicit ThirteenF(const Filing& filing);

  const Filing& filing() const { return filing_; }
  // "Issuer", "Ticker" (""), "Cusip", "Value", "SharesPrnAmount", "PutCall",
  // as filed, largest value first.
  corvane::Table holdings;
  std::int64_t total_value = 0;
  std::int64_t total_holdings = 0;
  std::string management_company_name;
  std::string report_period;  // YYYY-MM-DD
  const std::string& period() const { return report_period; }

  // The company's next older 13F-HR report; nullopt when there is none.
  std::optional<ThirteenF> previous_holding_report() const;
  // By CUSIP against the previous report: "Issuer", "Ticker", "Cusip",
  // "Value", "Shares", "PrevValue", "PrevShares", "ShareChange",
  // "ShareChangePct", "ValueChange", "ValueChangePct" (percents x 100),
  // "Status" (INCREASED, DECREASED, UNCHANGED, NEW, CLOSED). nullopt
  // without a previous report.
  std::optional<HoldingsComparison> compare_holdings() const;

 private:
  Filing filing_;
};

// The fiscal quarter (1-4) and fiscal year of a period ending on `end`
// (YYYY-MM-DD) for a fiscal year ending on `fiscalYearEnd` ("MMDD"; "" is
// "1231"). A fiscal year is named by the year it ends in.
struct FiscalQuarter {
  int year = 0;
  int quarter = 0;
  bool atQuarterEnd = false;  // `end` lies within 10 days of a quarter's end
};
FiscalQuarter fiscalQuarter(const std::string& end, const std::string& fiscalYearEnd);

}  // namespace stravik::edgar
