// Command: filing
//
// Category: Live Market Quotes
//
// SEC EDGAR filing listing.
//
// Usage:
//     filing <symbol> [type]
//     filing <symbol> detail <accession_number>
//
// Examples:
//     filing AAPL                              List all recent SEC filings
//     filing AAPL 10-K                         List 10-K filings (annual reports)
//     filing AAPL 10-Q                         List 10-Q filings (quarterly reports)
//     filing AAPL 8-K                          List 8-K filings (current reports)
//     filing MSFT 10-K                         Filter by form type
//     filing MSFT detail 0000320193-25-000045  Filing detail
#include "stravik/cmds/quotes/filing.h"

#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfvalues.h"

#include <algorithm>
#include <stdexcept>

namespace stravik::cmds::quotes::filing {

namespace {

using corvane::Table;
using secvalues::member;
using secvalues::truthy;

// Upper bound on the rows of one listing, applied after any form filter.
constexpr std::size_t kMaxFilings = 30;

// The company's tickers; a company object without the member fails as the
// attribute read would.
Value tickersOf(const secfilings::Company& company) {
  Value m = company.members();
  // Tested before the read, so a missing member gives a clear message, which _run turns into an
  // error record.
  if (!m.is_object() || !m.contains("tickers")) throw std::runtime_error("'Company' object has no attribute 'tickers'");
  return m["tickers"];
}

// The missing test comes first: a null or NaN cell reads as false without its truth value being
// asked.
bool cellFlag(const Value& cell) { return !corvane::isMissing(cell) && truthy(cell); }

}  // namespace

// Lets the query do the form filtering, turns the selection into a table and copies its first rows
// into entries. One failing row fails the whole listing, as nothing is caught here.
Value _list_filings(const secfilings::Company& company, const std::string& symbol, const std::string& form_filter) {
  edgar::FilingQuery query;
  query.trigger_full_load = false;
  // The form is set only for a non-empty filter; otherwise the field keeps its default and the
  // query is not narrowed by form.
  if (!form_filter.empty()) query.form = form_filter;
  // The selection lives only until the end of this statement; the table is what the rest works on.
  Table table = company.get_filings(query)->to_dataframe();

  Value entries = Value::array();
  // A table of 12 rows gives 12 entries, one of 500 gives 30. The first rows are taken in the
  // table's own order.
  std::size_t rows = std::min(table.rows(), kMaxFilings);
  for (std::size_t r = 0; r < rows; ++r) {
    // Read once into a local because it is used twice below: a missing size becomes 0, another
    // value must convert to an integer.
    Value size = table.cell(r, "size");
    entries.push_back(Value{{"form", _safe_str(table.cell(r, "form"))},
                            {"filing_date", _safe_str(table.cell(r, "filing_date"))},
                            {"period_of_report", _safe_str(table.cell(r, "reportDate"))},
                            {"accession_number", _safe_str(table.cell(r, "accession_number"))},
                            {"is_xbrl", cellFlag(table.cell(r, "isXBRL"))},
                            {"is_inline_xbrl", cellFlag(table.cell(r, "isInlineXBRL"))},
                            {"size", corvane::isMissing(size) ? 0 : secvalues::toInt(size)},
                            {"primary_document", _safe_str(table.cell(r, "primaryDocument"))}});
  }
  Value tickers = tickersOf(company);
  // The array must be non-empty before its first element is read. Without a ticker the symbol that
  // was asked for stands in.
  Value ticker = truthy(tickers) && tickers.is_array() ? tickers[0] : Value(symbol);
  // The items of a braced list are evaluated left to right, so the count is read before the
  // entries are moved away. It counts the entries returned, not all the filings the company has.
  return Value{{"symbol", ticker}, {"count", static_cast<std::int64_t>(entries.size())}, {"filings", std::move(entries)}};
}

// Selects by accession number, takes the first match and merges members of the company and of the
// filing into one flat record.
Value _get_detail(const secfilings::Company& company, const std::string& accession_number) {
  edgar::FilingQuery query;
  query.accession_number = accession_number;
  query.trigger_full_load = false;
  auto filings = company.get_filings(query);
  // Must stay ahead of at(0), which needs at least one filing. Not finding one is an ordinary
  // reply here, not an exception.
  if (filings->empty()) return Value{{"error", "Filing not found: " + accession_number}};
  auto filing = filings->at(0);

  Value tickers = tickersOf(company);
  Value c = company.members();
  Value f = filing->members();
  // The fallback is an empty text, unlike in the listing, because this function is not given the
  // symbol.
  Value record{{"symbol", truthy(tickers) && tickers.is_array() ? tickers[0] : Value("")},
               {"company", member(c, "name", "")},
               {"cik", member(c, "cik", "")},
               {"form", member(f, "form", "")},
               {"filing_date", _safe_str(member(f, "filing_date", ""))},
               {"period_of_report", _safe_str(member(f, "period_of_report", ""))},
               {"accession_number", member(f, "accession_number", "")},
               {"is_xbrl", member(f, "is_xbrl", false)},
               {"url", member(f, "url", "")},
               {"exhibits", Value::array()}};
  // The record already holds an empty "exhibits" array, so the key is there for a filing without
  // exhibits too.
  Value exhibits = filing->exhibits();
  if (truthy(exhibits) && exhibits.is_array())
    for (const auto& e : exhibits)
      record["exhibits"].push_back(Value{{"number", member(e, "number", "")}, {"description", member(e, "description", "")}});
  return record;
}

// Cleans the words, looks the company up and then picks one of the two modes. Both modes throw on
// failure, and this is where their exceptions become error records.
Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol,
           const std::string& type_arg, const std::string& accession) {
  // Done before the company lookup and outside both try blocks, so a failure here goes to the
  // caller.
  client.set_identity(identity);
  std::string sym = yf::normaliseSymbol(symbol);
  if (sym.empty()) return Value{{"error", "Symbol is required. Usage: filing <symbol> [type]"}};
  std::string type = secvalues::strip(type_arg);
  std::string acc = secvalues::strip(accession);
  // The mode word matches in any letter case, so "Detail" also selects the detail view.
  bool detail = yf::lower(type) == "detail";
  // A typed "10-k" is sent as "10-K". In detail mode the filter stays empty, so the word "detail"
  // is never taken for a form.
  std::string form_filter = !detail && !type.empty() ? secvalues::upper(type) : "";

  // Declared outside the try because the next block uses it. The lookup has a block of its own so
  // that its failure names the symbol in the message.
  std::unique_ptr<secfilings::Company> company;
  try {
    company = client.company(sym);
  } catch (const std::exception& e) {
    corvane::logger::error("[filing] Failed to get company {}: {}", sym, e.what());
    return Value{{"error", "Failed to get company " + sym + ": " + e.what()}};
  }
  try {
    // The accession number matters only in detail mode; a listing ignores it.
    return detail ? _get_detail(*company, acc) : _list_filings(*company, sym, form_filter);
  } catch (const std::exception& e) {
    corvane::logger::error("[filing] Error for {}: {}", sym, e.what());
    return Value{{"error", e.what()}};
  }
}

namespace {

// The command's three words all default to an empty text, so a missing symbol reaches _run and is
// answered there with the usage message.
struct XeqSecFiling : Xeq {
  std::string symbol;
  std::string type_arg;
  std::string accession;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol").into(symbol),
            DArg("type_arg").def("").help("Filing type: 10-K/10-Q/8-K or 'detail'").into(type_arg),
            DArg("accession").def("").help("Accession number (for detail mode)").into(accession)};
  }

  awaitable<Value> run() override {
    // The words are captured as copies, so the job does not refer back to this command object. The
    // client and the identity are handed in when the job is called.
    secfilings::RunBody body = [symbol = symbol, type_arg = type_arg, accession = accession](
                                  secfilings::Client& client, const std::string& identity) {
      return _run(client, identity, symbol, type_arg, accession);
    };
    Value result = co_await secfilings::offloadRun(std::move(body));
    co_return result;
  }
};

}  // namespace

void load() {
  // The static is initialised on the first call only, which makes repeated calls of load()
  // harmless. Both command words lead to the same class.
  static const auto& cls = command<XeqSecFiling>(
      "XeqSecFiling", {"filing", "filings"},
      "SEC EDGAR filing listing.\n"
      "\n"
      "Lists SEC EDGAR filings (10-K, 10-Q, 8-K and other forms) for any\n"
      "publicly traded US company. Data comes directly from SEC EDGAR.\n"
      "\n"
      "Usage:\n"
      "    filing <symbol> [type]\n"
      "    filing <symbol> detail <accession_number>\n"
      "\n"
      "Parameters:\n"
      "    symbol - Stock symbol (e.g., AAPL, MSFT, TSLA, NVDA)\n"
      "    type - Optional filing type filter: 10-K, 10-Q, 8-K, or 'detail'\n"
      "    accession_number - SEC EDGAR accession number (for detail view)\n"
      "\n"
      "Modes:\n"
      "    List mode (default): recent filings for the symbol, optionally of one\n"
      "        form type (10-K, 10-Q, 8-K)\n"
      "    Detail mode: detailed metadata of one filing, by its accession number\n"
      "\n"
      "Examples:\n"
      "    filing AAPL                              List all recent filings\n"
      "    filing AAPL 10-K                         List 10-K filings\n"
      "    filing AAPL 10-Q                         List 10-Q filings\n"
      "    filing AAPL 8-K                          List 8-K filings\n"
      "    filing MSFT detail 0000320193-25-000045  Filing detail");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::filing
