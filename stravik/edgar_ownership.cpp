/*
 * Turns two kinds of SEC ownership filings into tables: the transactions of a Form 4, parsed from
 * text already in hand, and the positions of a 13F-HR, fetched through the filing's session. The
 * 13F constructor reads the cover document and the holdings document of one folder, sorts the
 * positions and tests their sums. A comparison builds a second object for the earlier report, sums
 * both tables by CUSIP and joins the two maps. Unreadable numbers stay NaN in the Form 4 table but
 * become 0 in the 13F table.
 */
#include "stravik/edgar.h"

#include "stravik/edgar_internal.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace stravik::edgar {

using namespace detail;
using corvane::Column;
using corvane::Table;
using corvane::Value;

// ---------------------------------------------------------------- Form 4

namespace {

// A code without an entry is returned as it stands, so an unknown code shows the same text under
// "Transaction Type" and "Code", and an empty one stays empty.
std::string transactionType(const std::string& code) {
  static const std::map<std::string, std::string> kTypes = {
      {"P", "Purchase"},       {"S", "Sale"},          {"A", "Grant/Award"},     {"M", "Option Exercise"},
      {"F", "Tax Withholding"}, {"G", "Gift"},         {"D", "Disposition"},     {"C", "Conversion"},
      {"X", "Option Exercise"}, {"J", "Other"},        {"I", "Discretionary"},   {"W", "Will/Inheritance"}};
  auto it = kTypes.find(code);
  return it == kTypes.end() ? code : it->second;
}

bool flag(const std::string& v) { return v == "1" || lower(v) == "true"; }

}  // namespace

Form4 Form4::parse(const std::string& xml, const std::string& document) {
  pugi::xml_document doc;
  parseXml(doc, xml, document);
  pugi::xml_node root = doc.document_element();
  if (localName(root.name()) != "ownershipDocument")
    throw EdgarError("SEC EDGAR document " + document + " is not a Form 4 ownership document");
  std::string insider, position;
  // One owner's name and roles are taken for the whole document and repeated on each transaction
  // row; without an owner both texts stay empty.
  if (pugi::xml_node owner = childNamed(root, "reportingOwner")) {
    insider = textAt(owner, {"reportingOwnerId", "rptOwnerName"});
    pugi::xml_node rel = childNamed(owner, "reportingOwnerRelationship");
    // The roles are joined in the fixed order officer, director, 10% owner, other: a director with
    // the officer title "CFO" gets "CFO, Director".
    std::vector<std::string> roles;
    if (flag(textAt(rel, {"isOfficer"}))) {
      std::string title = textAt(rel, {"officerTitle"});
      roles.push_back(title.empty() ? "Officer" : title);
    }
    if (flag(textAt(rel, {"isDirector"}))) roles.push_back("Director");
    if (flag(textAt(rel, {"isTenPercentOwner"}))) roles.push_back("10% Owner");
    if (flag(textAt(rel, {"isOther"}))) {
      std::string other = textAt(rel, {"otherText"});
      roles.push_back(other.empty() ? "Other" : other);
    }
    for (std::size_t i = 0; i < roles.size(); ++i) position += (i ? ", " : "") + roles[i];
  }
  // Parallel lists: each transaction adds exactly one entry to each of the nine, which keeps the
  // columns equally long. A new early exit from the loop has to come before the first push.
  std::vector<Value> date, type, code, shares, price, value, who, pos, remaining;
  for (pugi::xml_node t : childNamed(root, "nonDerivativeTable").children()) {
    if (t.type() != pugi::node_element || localName(t.name()) != "nonDerivativeTransaction") continue;
    // The first ten characters keep the day and drop a time zone suffix: "2024-09-30-05:00" gives
    // "2024-09-30".
    std::string d = textAt(t, {"transactionDate", "value"}).substr(0, 10);
    std::string c = textAt(t, {"transactionCoding", "transactionCode"});
    double sh = number(textAt(t, {"transactionAmounts", "transactionShares", "value"}));
    double pr = number(textAt(t, {"transactionAmounts", "transactionPricePerShare", "value"}));
    double rem = number(textAt(t, {"postTransactionAmounts", "sharesOwnedFollowingTransaction", "value"}));
    date.push_back(d.empty() ? Value() : Value(d));
    type.emplace_back(transactionType(c));
    code.emplace_back(c);
    shares.emplace_back(sh);
    price.emplace_back(pr);
    // NaN passes through the product: 100 shares at 12.5 give 1250, while a row without a readable
    // price keeps its share count and has NaN in both Price and Value.
    value.emplace_back(sh * pr);
    who.emplace_back(insider);
    pos.emplace_back(position);
    remaining.emplace_back(rem);
  }
  auto dbl = [](const std::vector<Value>& v) {
    std::vector<double> out;
    for (const auto& x : v) out.push_back(x.get<double>());
    return Column::doubles(out);
  };
  // Pushes the values one by one so that the empty Value of a missing date reaches the column as
  // such, not as an empty text.
  auto txt = [](const std::vector<Value>& v) {
    Column c(corvane::ColumnType::Text, 0);
    for (const auto& x : v) c.push(x);
    return c;
  };
  Form4 f;
  f.table_ = Table::fromColumns({{"Date", txt(date)},
                                 {"Transaction Type", txt(type)},
                                 {"Code", txt(code)},
                                 {"Shares", dbl(shares)},
                                 {"Price", dbl(price)},
                                 {"Value", dbl(value)},
                                 {"Insider", txt(who)},
                                 {"Position", txt(pos)},
                                 {"Remaining Shares", dbl(remaining)}});
  return f;
}

// ---------------------------------------------------------------- 13F

namespace {

// "09-30-2024" -> "2024-09-30"; a YYYY-MM-DD text stays.
std::string isoPeriod(const std::string& p) {
  // Only the length and the two dashes are tested, not the digits. A YYYY-MM-DD text has its
  // dashes at 4 and 7 and falls through, as does an empty text, which the constructor relies on to
  // try its second element.
  if (p.size() == 10 && p[2] == '-' && p[5] == '-') return p.substr(6, 4) + "-" + p.substr(0, 2) + "-" + p.substr(3, 2);
  return p;
}

constexpr std::int64_t kMaxValue = std::numeric_limits<std::int64_t>::max();

// A whole number of a 13F document; an unreadable text is 0, a number that
// 64 bits cannot hold fails the filing.
std::int64_t wholeNumber(const std::string& text, const std::string& accession, const char* what) {
  double v = number(text);
  // This test has to come before the range test: NaN fails both comparisons there and would throw
  // instead of giving 0.
  if (std::isnan(v)) return 0;
  // 2^63 itself is one past the largest value.
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) {
    std::string shown = trim(text);
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    throw EdgarError("13F filing " + accession + ": " + what + " " + shown + " does not fit in 64 bits");
  }
  // A fraction is rounded half away from zero, so "1234.5" gives 1235. The range test above keeps
  // llround within what its result type can hold.
  return static_cast<std::int64_t>(std::llround(v));
}

// The zero defaults matter: compare_holdings uses a fresh object for the side on which a CUSIP is
// absent.
struct CusipTotal {
  std::string issuer;
  std::int64_t value = 0;
  double shares = 0;
};

// The holdings summed by CUSIP, each CUSIP's first issuer name kept; `order`
// gets the CUSIPs as first seen. A value total past 64 bits fails the filing.
std::map<std::string, CusipTotal> byCusip(const Table& t, std::vector<std::string>& order,
                                          const std::string& accession) {
  // The map is sorted by CUSIP, so the order of the table survives only in `order`. Rows A 100, B
  // 80, A 50 give the order A, B and a value of 150 for A.
  std::map<std::string, CusipTotal> m;
  for (std::size_t i = 0; i < t.rows(); ++i) {
    // The CUSIP alone is the key: put, call and plain share rows of one security are added
    // together.
    std::string cusip = t.col("Cusip").text(i);
    auto [it, fresh] = m.try_emplace(cusip);
    if (fresh) {
      order.push_back(cusip);
      it->second.issuer = t.col("Issuer").text(i);
    }
    // The builtin returns true when the sum does not fit; the throw then drops the whole map, so
    // no caller sees a wrapped total.
    if (__builtin_add_overflow(it->second.value, t.col("Value").integer(i), &it->second.value))
      throw EdgarError("13F filing " + accession + ": the values of CUSIP " + cusip + " add up to more than " +
                       std::to_string(kMaxValue));
    it->second.shares += t.col("SharesPrnAmount").number(i);
  }
  return m;
}

}  // namespace

ThirteenF::ThirteenF(const Filing& filing) : filing_(filing) {
  // A prefix test, so the amendment form "13F-HR/A" passes too.
  if (filing.form.rfind("13F-HR", 0) != 0)
    throw EdgarError("Filing " + filing.accession_number + " is a " + filing.form + ", not a 13F-HR");
  // Throws for a filing that no client made, so this has to come before the first use of
  // `filing.session` below.
  const std::string folder = requireSession(filing);
  std::string infoName;
  bool hasPrimary = false;
  for (const auto& n : indexNames(*filing.session, folder)) {
    // The first XML name other than the cover document is taken for the holdings. It keeps its own
    // letter case because it goes into the URL. Without such a file the table is just empty, while
    // a missing cover document fails the filing.
    if (lower(n) == "primary_doc.xml") hasPrimary = true;
    else if (infoName.empty() && endsWith(lower(n), ".xml")) infoName = n;
  }
  if (!hasPrimary) throw EdgarError("13F filing " + filing.accession_number + " has no primary_doc.xml");
  const std::string pp = folder + "primary_doc.xml";
  pugi::xml_document primary;
  parseXml(primary, fetchOk(*filing.session, Host::Www, pp), pp);
  pugi::xml_node root = primary.document_element();
  report_period = isoPeriod(trim(descendantNamed(root, "reportCalendarOrQuarter").child_value()));
  if (report_period.empty()) report_period = isoPeriod(trim(descendantNamed(root, "periodOfReport").child_value()));
  management_company_name = trim(childNamed(descendantNamed(root, "filingManager"), "name").child_value());
  const std::string& acc = filing.accession_number;
  // Both totals are the cover document's own statements, not sums over the rows, and are not
  // compared with them; a missing element gives 0.
  total_value = wholeNumber(descendantNamed(root, "tableValueTotal").child_value(), acc, "tableValueTotal");
  total_holdings = wholeNumber(descendantNamed(root, "tableEntryTotal").child_value(), acc, "tableEntryTotal");

  struct H {
    std::string issuer, cusip, putCall;
    std::int64_t value;
    double shares;
  };
  std::vector<H> rows;
  if (!infoName.empty()) {
    const std::string pi = folder + infoName;
    pugi::xml_document info;
    parseXml(info, fetchOk(*filing.session, Host::Www, pi), pi);
    for (pugi::xml_node t : info.document_element().children()) {
      if (t.type() != pugi::node_element || localName(t.name()) != "infoTable") continue;
      // The values are matched to the fields of H by position, so this list and the struct have to
      // change together.
      rows.push_back({textAt(t, {"nameOfIssuer"}), textAt(t, {"cusip"}), textAt(t, {"putCall"}),
                      wholeNumber(textAt(t, {"value"}), acc, "value"),
                      number(textAt(t, {"shrsOrPrnAmt", "sshPrnamt"}))});
      // A NaN here would spread through the share sum of its CUSIP and make both share comparisons
      // in compare_holdings false, which ends in "UNCHANGED".
      if (std::isnan(rows.back().shares)) rows.back().shares = 0;
    }
  }
  // Largest value first, with equal values in document order. The `holdings` table takes this
  // order over, and so do the rows of a comparison.
  std::stable_sort(rows.begin(), rows.end(), [](const H& a, const H& b) { return a.value > b.value; });
  std::vector<std::string> issuer, ticker, cusip, putCall;
  std::vector<std::int64_t> value;
  std::vector<double> shares;
  for (const auto& h : rows) {
    issuer.push_back(h.issuer);
    // No ticker is read from the document; an empty text per row keeps this column as long as the
    // others.
    ticker.emplace_back();
    cusip.push_back(h.cusip);
    value.push_back(h.value);
    shares.push_back(h.shares);
    putCall.push_back(h.putCall);
  }
  holdings = Table::fromColumns({{"Issuer", Column::texts(issuer)},
                                 {"Ticker", Column::texts(ticker)},
                                 {"Cusip", Column::texts(cusip)},
                                 {"Value", Column::ints(value)},
                                 {"SharesPrnAmount", Column::doubles(shares)},
                                 {"PutCall", Column::texts(putCall)}});
  // The comparison sums each CUSIP's rows: a sum past 64 bits fails here,
  // with the filing, not later as a wrapped number.
  std::vector<std::string> order;
  // Called only for its exception; the sums and `order` are dropped and made again by
  // compare_holdings.
  byCusip(holdings, order, acc);
}

std::optional<ThirteenF> ThirteenF::previous_holding_report() const {
  // The new client works on this filing's session, so both reports share one memo.
  Company company(Client(filing_.session), filing_.cik);
  FilingQuery query;
  query.form = "13F-HR";
  Filings list = company.get_filings(query);
  // Relies on a list that runs from newest to oldest: the entry after this filing is then the
  // report before it. If this filing is the last entry, there is no earlier report and the result
  // is empty.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].accession_number == filing_.accession_number)
      return i + 1 < list.size() ? std::optional<ThirteenF>(ThirteenF(list[i + 1])) : std::nullopt;
  // This filing is not in the list (an amendment): the newest one filed before it.
  for (const auto& f : list)
    if (f.filing_date < filing_.filing_date) return ThirteenF(f);
  return std::nullopt;
}

std::optional<HoldingsComparison> ThirteenF::compare_holdings() const {
  std::optional<ThirteenF> prev = previous_holding_report();
  if (!prev) return std::nullopt;
  std::vector<std::string> curOrder, prevOrder;
  auto cur = byCusip(holdings, curOrder, filing_.accession_number);
  auto old = byCusip(prev->holdings, prevOrder, prev->filing_.accession_number);
  std::vector<std::string> issuer, ticker, cusip, status;
  std::vector<std::int64_t> value, prevValue, valueChange;
  std::vector<double> shares, prevShares, shareChange, shareChangePct, valueChangePct;
  // A base of 0 has no percentage and gives NaN, as for a new position; from 100 to 120 the result
  // is 20.
  auto pct = [](double change, double base) { return base != 0 ? change / base * 100.0 : std::nan(""); };
  // Adds one row. `c` is the current side and `p` the previous one; one of them may be null, but
  // not both, since the issuer name comes from `c` or else from `p`.
  auto add = [&](const std::string& id, const CusipTotal* c, const CusipTotal* p) {
    CusipTotal zero;
    const CusipTotal& a = c ? *c : zero;
    const CusipTotal& b = p ? *p : zero;
    std::int64_t change = 0;
    // Two values that each fit can still differ by more than 64 bits hold when their signs differ,
    // hence the checked subtraction.
    if (__builtin_sub_overflow(a.value, b.value, &change))
      throw EdgarError("13F filings " + filing_.accession_number + " and " + prev->filing_.accession_number +
                       ": the change in value of CUSIP " + id + " does not fit in 64 bits");
    issuer.push_back(c ? a.issuer : b.issuer);
    ticker.emplace_back();
    cusip.push_back(id);
    value.push_back(a.value);
    shares.push_back(a.shares);
    prevValue.push_back(b.value);
    prevShares.push_back(b.shares);
    shareChange.push_back(a.shares - b.shares);
    shareChangePct.push_back(pct(a.shares - b.shares, b.shares));
    valueChange.push_back(change);
    valueChangePct.push_back(pct(static_cast<double>(change), static_cast<double>(b.value)));
    // Being listed is tested before the share counts, so a CUSIP present in both reports with 0
    // shares is "UNCHANGED", not "CLOSED". The status follows shares alone: a position that only
    // rose in value is "UNCHANGED" with a positive ValueChange.
    if (!p) status.emplace_back("NEW");
    else if (!c) status.emplace_back("CLOSED");
    else if (a.shares > b.shares) status.emplace_back("INCREASED");
    else if (a.shares < b.shares) status.emplace_back("DECREASED");
    else status.emplace_back("UNCHANGED");
  };
  // Current positions come first, by the order of their largest rows; the loop after this one adds
  // the CUSIPs found only in the earlier report. Together they give each CUSIP one row.
  for (const auto& id : curOrder) {
    auto p = old.find(id);
    add(id, &cur.at(id), p == old.end() ? nullptr : &p->second);
  }
  for (const auto& id : prevOrder)
    if (!cur.count(id)) add(id, nullptr, &old.at(id));
  HoldingsComparison out;
  out.data = Table::fromColumns({{"Issuer", Column::texts(issuer)},
                                 {"Ticker", Column::texts(ticker)},
                                 {"Cusip", Column::texts(cusip)},
                                 {"Value", Column::ints(value)},
                                 {"Shares", Column::doubles(shares)},
                                 {"PrevValue", Column::ints(prevValue)},
                                 {"PrevShares", Column::doubles(prevShares)},
                                 {"ShareChange", Column::doubles(shareChange)},
                                 {"ShareChangePct", Column::doubles(shareChangePct)},
                                 {"ValueChange", Column::ints(valueChange)},
                                 {"ValueChangePct", Column::doubles(valueChangePct)},
                                 {"Status", Column::texts(status)}});
  return out;
}

}  // namespace stravik::edgar
