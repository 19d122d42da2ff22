#pragma once
// filing: a company's latest SEC EDGAR filings, optionally of one form, or
// one filing in detail with its exhibits.
#include "corvane/core/value.h"
#include "stravik/cmds/quotes/secfilings.h"
#include "stravik/cmds/quotes/secvalues.h"

#include <string>

namespace stravik::cmds::quotes::filing {

using corvane::Value;
using secvalues::_safe_str;

// {"symbol", "count", "filings"}: the first 30 rows of the company's filings
// table (of `form_filter` only, when not empty), one entry per row with
// "form", "filing_date", "period_of_report", "accession_number", "is_xbrl",
// "is_inline_xbrl", "size", "primary_document". "symbol" is the company's
// first ticker, else `symbol`. Client failures, and a "size" that is no
// whole number, throw.
Value _list_filings(const secfilings::Company& company, const std::string& symbol, const std::string& form_filter);

// The filing with this accession number: {"symbol", "company", "cik",
// "form", "filing_date", "period_of_report", "accession_number", "is_xbrl",
// "url", "exhibits"}, members the objects lack taking their defaults; or
// {"error": "Filing not found: <accession_number>"}. An empty accession
// number selects the latest filing. Client failures throw.
Value _get_detail(const secfilings::Company& company, const std::string& accession_number);

// What `filing` does on a client, from handing it `identity` on: the words
// as typed in, the listing, the detail or an error record out. Only the
// client's set_identity may throw.
Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol,
           const std::string& type_arg, const std::string& accession);

// Registers "filing" and its alias "filings" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::filing
