#pragma once
// What the parts of the SEC EDGAR client share, for stravik/edgar*.cpp only:
// the session with its memo, the requests, and the small readers of SEC
// documents. Callers outside the client use stravik/edgar.h.
//
//   edgar.cpp            request limit, transport, memo, settings, client
//   edgar_filings.cpp    companies, filing lists, a filing's documents
//   edgar_xbrl.cpp       XBRL statements of one filing
//   edgar_facts.cpp      company facts over many quarters
//   edgar_ownership.cpp  Form 4 transactions and 13F-HR holdings
#include "stravik/edgar.h"

#include "corvane/core/value.h"

#include <pugixml.hpp>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stravik::edgar {

struct Fetched {
  long status = 0;
  std::string body;
};

struct Session {
  Settings settings;
  std::string configuredIdentity;
  std::map<std::string, Fetched> memo;  // by URL
};

namespace detail {

using corvane::Value;

enum class Host { Data, Www };

std::string baseFor(const Settings& s, Host h);
// The document at `path`, from the memo or the network; any status.
const Fetched& fetch(Session& s, Host h, const std::string& path);
[[noreturn]] void statusError(long status, const std::string& path);
// The body of a 200 answer; any other status throws.
const std::string& fetchOk(Session& s, Host h, const std::string& path);

Value parseJson(const std::string& body, const std::string& path);
void parseXml(pugi::xml_document& doc, const std::string& body, const std::string& path);

std::string upper(std::string s);
std::string lower(std::string s);
std::string trim(std::string_view s);
std::string paddedCik(std::int64_t cik);
// A file name from an SEC document, used in a URL only when it is plain.
bool plainFileName(const std::string& name);
// Digits and literal characters: "d" stands for one decimal digit.
bool shaped(std::string_view text, std::string_view pattern);
bool accessionShaped(const std::string& acc);
std::string withoutDashes(std::string s);
bool endsWith(const std::string& s, std::string_view tail);

std::string localName(const char* name);
pugi::xml_node childNamed(pugi::xml_node parent, std::string_view local);
pugi::xml_node descendantNamed(pugi::xml_node root, std::string_view local);
std::string textAt(pugi::xml_node n, std::initializer_list<std::string_view> path);
// A decimal number; NaN for an empty or unreadable text.
double number(const std::string& text);
std::string textOf(const Value& v);

std::optional<std::int64_t> durationDays(const std::string& start, const std::string& end);

// A filing's folder in the archives ("/Archives/edgar/data/320193/000032019324000081/").
std::string archiveFolder(const Filing& f);
// The folder of a filing made by a client; throws for one that is not.
std::string requireSession(const Filing& f);
// "xslF345X05/form4.xml" is the rendered view; the filed document is the
// plain file beside it.
std::string filedDocument(const std::string& primary);
// The plain file names that the folder's index.json lists.
std::vector<std::string> indexNames(Session& s, const std::string& folder);

}  // namespace detail
}  // namespace stravik::edgar
