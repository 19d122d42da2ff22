/*
 * Finds a company by ticker or CIK, lists its filings and opens the documents behind one filing.
 * Both Company constructors end in load, which checks the submissions record and fills recent_
 * through appendColumnar; get_filings works on a copy of that list and adds the older pages on
 * request. Each Filing carries the shared session, so exhibits, xbrl and obj can fetch without the
 * Company. Those three call requireSession before they touch the session. Names read from
 * documents enter a path only after a shape or plain-name check.
 */
#include "stravik/edgar.h"

#include "stravik/edgar_internal.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace stravik::edgar {

using namespace detail;
using corvane::Column;
using corvane::Table;
using corvane::Value;

// ---------------------------------------------------------------- company

namespace detail {

// CIK 320193 with 0000320193-24-000081 gives "/Archives/edgar/data/320193/000032019324000081/".
// The CIK is not padded here, unlike in the submissions path, and the closing slash lets callers
// append a file name directly.
std::string archiveFolder(const Filing& f) {
  return "/Archives/edgar/data/" + std::to_string(f.cik) + "/" + withoutDashes(f.accession_number) + "/";
}

// "xslF345X05/form4.xml" is the rendered view; the filed document is the
// plain file beside it.
std::string filedDocument(const std::string& primary) {
  // Only a folder starting with "xsl" is cut off. Another name holding a slash is returned whole
  // and left to the caller's plainFileName check.
  auto slash = primary.find('/');
  if (slash != std::string::npos && primary.compare(0, 3, "xsl") == 0) return primary.substr(slash + 1);
  return primary;
}

// A submissions page in columns: one array per field, the accession numbers
// required; false when the page has another shape.
bool appendColumnar(const Value& cols, std::int64_t cik, const std::string& fye, const std::shared_ptr<Session>& s,
                    std::vector<Filing>& out) {
  // All shape checks come before the loop, so a false return leaves `out` as it was.
  if (!cols.is_object()) return false;
  // A field may be absent, but one that is present and not an array marks the page as a different
  // kind of document.
  for (const char* key : {"filingDate", "reportDate", "form", "size", "isXBRL", "isInlineXBRL", "primaryDocument"})
    if (auto it = cols.find(key); it != cols.end() && !it->is_array()) return false;
  auto arr = [&](const char* key) -> const Value* {
    auto it = cols.find(key);
    return it != cols.end() && it->is_array() ? &*it : nullptr;
  };
  const Value* acc = arr("accessionNumber");
  if (!acc) return false;
  const Value *date = arr("filingDate"), *report = arr("reportDate"), *form = arr("form"), *size = arr("size"),
              *xbrl = arr("isXBRL"), *ixbrl = arr("isInlineXBRL"), *primary = arr("primaryDocument");
  // A missing or short column yields a null value, so the row is still made and the other fields
  // stay lined up by index.
  auto at = [](const Value* a, std::size_t i) -> Value { return a && i < a->size() ? (*a)[i] : Value(); };
  // Accepts the flags both as booleans and as numbers such as 0 and 1; other types count as false.
  auto truthy = [](const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return false;
  };
  // The accession column sets the number of rows; extra entries in longer columns are ignored.
  for (std::size_t i = 0; i < acc->size(); ++i) {
    Filing f;
    f.accession_number = textOf(at(acc, i));
    f.filing_date = textOf(at(date, i));
    f.period_of_report = textOf(at(report, i));
    f.form = textOf(at(form, i));
    Value sz = at(size, i);
    f.size = sz.is_number() ? sz.get<std::int64_t>() : 0;
    f.is_xbrl = truthy(at(xbrl, i));
    f.is_inline_xbrl = truthy(at(ixbrl, i));
    f.primary_document = textOf(at(primary, i));
    f.cik = cik;
    f.fiscal_year_end = fye;
    f.session = s;
    std::string doc = filedDocument(f.primary_document);
    // The url stays empty when either name fails its check, but the filing is still listed.
    if (accessionShaped(f.accession_number) && plainFileName(doc))
      f.url = baseFor(s->settings, Host::Www) + archiveFolder(f) + doc;
    out.push_back(std::move(f));
  }
  return true;
}

[[noreturn]] void notSubmissions(const std::string& path) {
  throw EdgarError("SEC EDGAR document " + path + " is not a submissions record");
}

}  // namespace detail

Company::Company(const Client& client, const std::string& ticker) {
  Session& s = *client.session();
  const std::string path = "/files/company_tickers.json";
  Value list = parseJson(fetchOk(s, Host::Www, path), path);
  // Both sides are put in upper case, so "aapl" finds "AAPL". An empty ticker skips the search and
  // ends as unknown.
  const std::string wanted = upper(ticker);
  std::optional<std::int64_t> found;
  if (list.is_object() && !wanted.empty()) {
    for (const auto& [k, entry] : list.items()) {
      if (!entry.is_object()) continue;
      auto t = entry.find("ticker");
      auto c = entry.find("cik_str");
      if (t == entry.end() || c == entry.end() || !t->is_string()) continue;
      if (upper(t->get<std::string>()) != wanted) continue;
      // The number is accepted as an integer or as text. With another type `found` stays empty,
      // and the ticker is reported as unknown.
      if (c->is_number_integer()) found = c->get<std::int64_t>();
      else if (c->is_string()) found = std::strtoll(c->get<std::string>().c_str(), nullptr, 10);
      break;
    }
  }
  if (!found) throw EdgarError("Unknown ticker: " + ticker);
  load(client.session(), *found);
}

Company::Company(const Client& client, std::int64_t cik) { load(client.session(), cik); }

void Company::load(const std::shared_ptr<Session>& session, std::int64_t number) {
  // The path uses a ten-digit CIK, so a negative or longer number is refused before a request is
  // made.
  if (number < 0 || number > 9999999999LL) throw EdgarError("Unknown CIK: " + std::to_string(number));
  session_ = session;
  const std::string path = "/submissions/" + paddedCik(number) + ".json";
  const Fetched& f = fetch(*session, Host::Data, path);
  // Tested ahead of the general status check so that a wrong number reads as an unknown CIK and
  // not as an HTTP error.
  if (f.status == 404) throw EdgarError("Unknown CIK: " + std::to_string(number));
  if (f.status != 200) statusError(f.status, path);
  Value doc = parseJson(f.body, path);
  // Another document (an error page in JSON, a different record) must not
  // pass for a company without a name or filings.
  if (!doc.is_object()) notSubmissions(path);
  // Treats a null member like an absent one, so the type checks below reject only values that are
  // present with the wrong type.
  auto member = [&](const char* key) -> const Value* {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  const Value* fl = member("filings");
  if (!fl || !fl->is_object() || !fl->contains("recent")) notSubmissions(path);
  const Value *n = member("name"), *tk = member("tickers"), *fye = member("fiscalYearEnd");
  // Name, tickers and fiscal year end are optional, but one of the wrong type rejects the whole
  // record. This runs before the fields are filled.
  if ((n && !n->is_string()) || (tk && !tk->is_array()) || (fye && !fye->is_string())) notSubmissions(path);
  cik = number;
  if (n) name = n->get<std::string>();
  if (tk)
    for (const auto& t : *tk)
      if (t.is_string()) tickers.push_back(t.get<std::string>());
  if (fye) fiscalYearEnd = fye->get<std::string>();
  // Needs cik and fiscalYearEnd to be set already, since both are copied into each filing.
  if (!appendColumnar(fl->at("recent"), cik, fiscalYearEnd, session, recent_)) notSubmissions(path);
}

Filings Company::get_filings(const FilingQuery& q) const {
  // A malformed accession number returns an empty list before the older pages are requested.
  if (!q.accession_number.empty() && !accessionShaped(q.accession_number)) return Filings{};
  // A copy, because the filter below moves filings out of it and recent_ must still serve later
  // calls.
  std::vector<Filing> all = recent_;
  if (q.trigger_full_load) {
    const std::string path = "/submissions/" + paddedCik(cik) + ".json";
    // The record is asked for again because load keeps only its recent filings, not the list of
    // older pages.
    Value doc = parseJson(fetchOk(*session_, Host::Data, path), path);
    if (auto fl = doc.find("filings"); fl != doc.end() && fl->is_object())
      if (auto files = fl->find("files"); files != fl->end() && files->is_array())
        for (const auto& page : *files) {
          std::string n = page.is_object() ? textOf(page.value("name", Value())) : "";
          // Page names come from the document and become part of a request path, so a name of
          // another form is passed over.
          if (!shaped(n, "CIKdddddddddd-submissions-ddd.json")) continue;
          const std::string pp = "/submissions/" + n;
          // An older page has its columns at the top level, not under "filings" and "recent". One
          // bad page fails the whole call, so a caller does not get a partial list as if it were
          // complete.
          if (!appendColumnar(parseJson(fetchOk(*session_, Host::Data, pp), pp), cik, fiscalYearEnd, session_, all))
            notSubmissions(pp);
        }
  }
  std::vector<Filing> out;
  for (auto& f : all) {
    // Form and accession number must both match when both are given. With amendments, "10-Q" also
    // selects "10-Q/A" but no other variant.
    if (!q.form.empty() && f.form != q.form && !(q.amendments && f.form == q.form + "/A")) continue;
    if (!q.accession_number.empty() && f.accession_number != q.accession_number) continue;
    out.push_back(std::move(f));
  }
  // Text comparison is enough for YYYY-MM-DD dates. The stable sort keeps filings of the same day
  // in their listed order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Filing& a, const Filing& b) { return a.filing_date > b.filing_date; });
  return Filings(std::move(out));
}

Table Filings::to_dataframe() const {
  std::vector<std::string> form, date, report, acc, primary;
  std::vector<bool> xbrl, ixbrl;
  std::vector<std::int64_t> size;
  for (const auto& f : items_) {
    form.push_back(f.form);
    date.push_back(f.filing_date);
    report.push_back(f.period_of_report);
    acc.push_back(f.accession_number);
    xbrl.push_back(f.is_xbrl);
    ixbrl.push_back(f.is_inline_xbrl);
    size.push_back(f.size);
    primary.push_back(f.primary_document);
  }
  return Table::fromColumns({{"form", Column::texts(form)},
                             {"filing_date", Column::texts(date)},
                             {"reportDate", Column::texts(report)},
                             {"accession_number", Column::texts(acc)},
                             {"isXBRL", Column::bools(xbrl)},
                             {"isInlineXBRL", Column::bools(ixbrl)},
                             {"size", Column::ints(size)},
                             {"primaryDocument", Column::texts(primary)}});
}

// ---------------------------------------------------------------- filing

std::string Filing::documentUrl(const std::string& name) const {
  // Returns empty text where requireSession throws, so a caller can ask for a link without
  // handling an exception.
  if (!session || !accessionShaped(accession_number) || !plainFileName(name)) return "";
  return baseFor(session->settings, Host::Www) + archiveFolder(*this) + name;
}

namespace detail {

// Returns the folder path once the session and the accession number have been checked; callers
// dereference the session right after this call.
std::string requireSession(const Filing& f) {
  if (!f.session || !accessionShaped(f.accession_number))
    throw EdgarError("Filing " + f.accession_number + " has no SEC EDGAR folder");
  return archiveFolder(f);
}

std::string unescapeHtml(std::string s) {
  // "&amp;" must stay last. The text "&amp;lt;" then becomes "&lt;", while decoding the ampersand
  // first would turn it into "<" and create a tag that was not there.
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : kEntities) {
    std::string out;
    std::string_view f(from);
    std::size_t pos = 0;
    for (;;) {
      auto hit = s.find(f, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos).append(to);
      pos = hit + f.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  return s;
}

// The value of an SGML header tag inside one <DOCUMENT> block: the text
// after "<TAG>" up to the end of its line or the next tag.
std::string sgmlValue(std::string_view block, std::string_view tag) {
  // Built in steps: g++ 12 sees a false overlap in "<" + tag + ">" at -O3.
  std::string open = "<";
  // The closing bracket is part of the search, so a longer tag that begins with the same letters
  // does not match.
  open.append(tag).append(">");
  auto at = block.find(open);
  if (at == std::string_view::npos) return "";
  auto start = at + open.size();
  auto stop = block.find_first_of("\r\n<", start);
  return trim(block.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
}

std::vector<std::string> indexNames(Session& s, const std::string& folder) {
  const std::string path = folder + "index.json";
  Value doc = parseJson(fetchOk(s, Host::Www, path), path);
  std::vector<std::string> names;
  const Value* items = nullptr;
  if (doc.is_object())
    if (auto d = doc.find("directory"); d != doc.end() && d->is_object())
      if (auto it = d->find("item"); it != d->end() && it->is_array()) items = &*it;
  // A missing item array is an error, but an empty one passes and gives an empty list.
  if (!items) throw EdgarError("SEC EDGAR document " + path + " lists no files");
  for (const auto& item : *items)
    if (item.is_object()) {
      std::string n = textOf(item.value("name", Value()));
      if (plainFileName(n)) names.push_back(n);
    }
  return names;
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace detail

std::vector<Exhibit> Filing::exhibits() const {
  const std::string folder = requireSession(*this);
  const std::string path = folder + accession_number + "-index-headers.html";
  // The page shows the header as escaped text, so it is decoded before the search for tags.
  std::string text = unescapeHtml(fetchOk(*session, Host::Www, path));
  std::vector<Exhibit> out;
  std::size_t pos = 0;
  for (;;) {
    auto start = text.find("<DOCUMENT>", pos);
    if (start == std::string::npos) break;
    auto stop = text.find("</DOCUMENT>", start);
    // Limiting the lookups to one block keeps a document without a description from taking the
    // next one's. A block with no closing tag runs to the end of the text.
    std::string_view block(text.data() + start, (stop == std::string::npos ? text.size() : stop) - start);
    pos = stop == std::string::npos ? text.size() : stop + 1;
    std::string type = sgmlValue(block, "TYPE");
    // "EX-31.1" passes and is stored as "31.1"; the main document and other types are skipped.
    if (type.rfind("EX-", 0) != 0) continue;
    Exhibit e;
    e.number = type.substr(3);
    e.description = sgmlValue(block, "DESCRIPTION");
    if (e.description.empty()) e.description = type;
    e.document = sgmlValue(block, "FILENAME");
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<XBRL> Filing::xbrl() const {
  if (!is_xbrl) return std::nullopt;
  const std::string folder = requireSession(*this);
  std::string inst, pre, lab;
  for (const auto& n : indexNames(*session, folder)) {
    // The first name with each ending wins, so the order in index.json decides between duplicates.
    // All three files are needed; with one absent the result is nullopt and none of them is
    // fetched.
    if (inst.empty() && endsWith(n, "_htm.xml")) inst = n;
    else if (pre.empty() && endsWith(n, "_pre.xml")) pre = n;
    else if (lab.empty() && endsWith(n, "_lab.xml")) lab = n;
  }
  if (inst.empty() || pre.empty() || lab.empty()) return std::nullopt;
  const std::string pi = folder + inst, pp = folder + pre, pl = folder + lab;
  // The three fetches are function arguments, so C++ does not fix their order and nothing may
  // depend on which comes first.
  return parseXbrl(fetchOk(*session, Host::Www, pi), fetchOk(*session, Host::Www, pp),
                   fetchOk(*session, Host::Www, pl), fiscal_year_end, pi + "|" + pp + "|" + pl);
}

std::optional<Form4> Filing::obj() const {
  // Other forms return before the session check, so asking for their report neither throws nor
  // uses the network.
  if (form != "4" && form != "4/A") return std::nullopt;
  const std::string folder = requireSession(*this);
  // The listed name may point to the rendered view, while Form4::parse needs the filed XML beside
  // it.
  std::string doc = filedDocument(primary_document);
  if (!plainFileName(doc)) throw EdgarError("Form 4 " + accession_number + " names no plain document");
  const std::string path = folder + doc;
  return Form4::parse(fetchOk(*session, Host::Www, path), path);
}

}  // namespace stravik::edgar
