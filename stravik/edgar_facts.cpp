/*
 * Turns a companyfacts JSON document into income and balance tables with one row per concept and
 * one column per fiscal period. CompanyFacts::parse walks the text once with FactsScanner and
 * keeps the concepts named in the two fixed lists. The statement calls then sort each concept's
 * facts under (year, quarter) keys, take the union of those keys as columns and fill the gaps with
 * NaN. Quarter 0 in a key stands for a whole year, and the period functions and the column naming
 * must agree on that.
 */
#include "stravik/edgar.h"

#include "stravik/edgar_internal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace stravik::edgar {

using namespace detail;
using corvane::Column;
using corvane::Table;
using corvane::Value;

// ---------------------------------------------------------------- facts

namespace {

// The order of a list is the row order of its statement. The name must equal the us-gaap key
// exactly, since it is compared as text both while parsing and while building rows.
struct FixedConcept {
  const char* name;
  const char* totalLabel;  // nullptr: the facts' own label
  bool total;
};

const std::vector<FixedConcept>& incomeConcepts() {
  static const std::vector<FixedConcept> k = {
      {"Revenues", nullptr, false},
      {"RevenueFromContractWithCustomerExcludingAssessedTax", nullptr, false},
      {"CostOfRevenue", nullptr, false},
      {"GrossProfit", nullptr, true},
      {"OperatingIncomeLoss", nullptr, true},
      {"NetIncomeLoss", nullptr, true},
      {"EarningsPerShareBasic", "Basic Earnings Per Share", false},
      {"EarningsPerShareDiluted", "Diluted Earnings Per Share", false},
  };
  return k;
}

const std::vector<FixedConcept>& balanceConcepts() {
  static const std::vector<FixedConcept> k = {
      {"Assets", "Total Assets", true},
      {"Liabilities", "Total Liabilities", true},
      {"StockholdersEquity", "Total Stockholders Equity", true},
      {"CashAndCashEquivalentsAtCarryingValue", nullptr, false},
      {"LongTermDebt", nullptr, false},
      {"Goodwill", nullptr, false},
  };
  return k;
}

// A fast reader for the company-facts document: it walks the JSON text,
// skipping every value it does not need without building it, and parses only
// the fixed concepts' subtrees.
class FactsScanner {
 public:
  explicit FactsScanner(std::string_view t) : t_(t) {}

  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }
  [[noreturn]] void fail() { throw std::runtime_error("bad JSON"); }
  // Fails at the end of the text, so a caller may read the character and step past it without a
  // bounds check of its own.
  char peek() {
    ws();
    if (p_ >= t_.size()) fail();
    return t_[p_];
  }
  void expect(char c) {
    if (peek() != c) fail();
    ++p_;
  }
  std::string_view rawString() {  // the text between the quotes, escapes kept
    expect('"');
    std::size_t start = p_;
    for (;;) {
      // A backslash skips itself and the next character, so an escaped quote does not end the
      // string. A backslash at the very end puts the cursor beyond the text, where the next search
      // finds nothing and fails.
      std::size_t q = t_.find_first_of("\"\\", p_);
      if (q == std::string_view::npos) fail();
      if (t_[q] == '\\') {
        p_ = q + 2;
        continue;
      }
      p_ = q + 1;
      return t_.substr(start, q - start);
    }
  }
  void skipValue() {
    char c = peek();
    if (c == '"') {
      rawString();
      return;
    }
    if (c == '{' || c == '[') {
      // One counter serves both bracket kinds. For {"a":[1,"]"]} it goes 1, 2, 1, 0: the bracket
      // inside the string is not counted because rawString consumes the string whole.
      int depth = 0;
      do {
        std::size_t q = t_.find_first_of("\"{}[]", p_);
        if (q == std::string_view::npos) fail();
        p_ = q;
        switch (t_[q]) {
          case '"':
            rawString();
            // rawString already stands past the closing quote, so the ++p_ below must not run. The
            // loop condition is still tested, and depth is at least 1 here.
            continue;
          case '{':
          case '[':
            ++depth;
            break;
          default:
            --depth;
        }
        ++p_;
      } while (depth > 0);
      if (depth < 0) fail();
      return;
    }
    // Numbers, true, false and null are skipped as a run of characters without checking their
    // spelling. An empty run fails, so the walk cannot stand still.
    std::size_t start = p_;
    while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '-' || t_[p_] == '+' ||
                              t_[p_] == '.'))
      ++p_;
    if (p_ == start) fail();
  }
  std::string_view valueText() {
    // Blanks go first so that the slice starts on the value itself. The result is a view into the
    // scanned text and is valid only as long as that text.
    ws();
    std::size_t start = p_;
    skipValue();
    return t_.substr(start, p_ - start);
  }
  // Calls `f(key)` for each member of the object at the cursor; `f` must
  // consume the member's value.
  template <class F>
  void members(F&& f) {
    expect('{');
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      std::string_view key = rawString();
      expect(':');
      f(key);
      // Only a comma or the closing brace may follow a value, so a callback that leaves its value
      // unread ends in fail() instead of misreading the next key.
      char c = peek();
      ++p_;
      if (c == '}') return;
      if (c != ',') fail();
    }
  }
  void end() {
    ws();
    if (p_ != t_.size()) fail();
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

CompanyFacts CompanyFacts::parse(std::string_view json, const std::string& fiscalYearEnd, const std::string& document) {
  CompanyFacts out;
  out.fiscalYearEnd = fiscalYearEnd;
  // Used as a set of names. The keys are views of the literals in the fixed lists, so they stay
  // valid throughout the parse.
  std::map<std::string_view, std::size_t> wanted;
  for (const auto& c : incomeConcepts()) wanted.emplace(c.name, 0);
  for (const auto& c : balanceConcepts()) wanted.emplace(c.name, 0);
  try {
    FactsScanner s(json);
    s.members([&](std::string_view key) {
      // A known key whose value has an unexpected type falls through to skipValue: a null
      // entityName leaves the name empty and does not reject the document.
      if (key == "entityName" && s.peek() == '"') {
        out.entityName = Value::parse(s.valueText()).get<std::string>();
      } else if (key == "facts" && s.peek() == '{') {
        s.members([&](std::string_view taxonomy) {
          if (taxonomy != "us-gaap" || s.peek() != '{') return s.skipValue();
          s.members([&](std::string_view name) {
            if (!wanted.count(name)) return s.skipValue();
            Value v = Value::parse(s.valueText());
            Concept c;
            c.name = std::string(name);
            c.label = v.is_object() ? textOf(v.value("label", Value(c.name))) : c.name;
            if (v.is_object())
              if (auto units = v.find("units"); units != v.end() && units->is_object() && !units->empty()) {
                // Facts in different units cannot share a row, so one unit's list is taken and the
                // others are left.
                const Value& list = units->begin().value();
                if (list.is_array())
                  for (const auto& f : list) {
                    if (!f.is_object()) continue;
                    auto val = f.find("val");
                    // A fact without a numeric val is dropped, while a missing date becomes empty
                    // text; balancePeriods relies on an empty start to recognise an instant.
                    if (val == f.end() || !val->is_number()) continue;
                    Fact fact;
                    fact.start = textOf(f.value("start", Value("")));
                    fact.end = textOf(f.value("end", Value("")));
                    fact.filed = textOf(f.value("filed", Value("")));
                    fact.val = val->get<double>();
                    c.facts.push_back(std::move(fact));
                  }
              }
            // Kept even when no usable fact was found, so the concept still gets a row in its
            // statement.
            out.concepts.push_back(std::move(c));
          });
        });
      } else {
        s.skipValue();
      }
    });
    s.end();
  } catch (const std::exception&) {
    throw EdgarError("SEC EDGAR document " + document + " is not JSON");
  }
  return out;
}

std::optional<CompanyFacts> Company::get_facts() const {
  const std::string path = "/api/xbrl/companyfacts/" + paddedCik(cik) + ".json";
  const Fetched& f = fetch(*session_, Host::Data, path);
  // A 404 is an answer, not a failure: there are no facts for this company.
  if (f.status == 404) return std::nullopt;
  if (f.status != 200) statusError(f.status, path);
  return CompanyFacts::parse(f.body, fiscalYearEnd, path);
}

namespace {

struct Pick {
  std::string filed;
  double val = 0;
};

// Keeps the fact filed last; of two filed the same day, the later one listed.
void keepLatest(std::map<std::pair<int, int>, Pick>& m, std::pair<int, int> key, const CompanyFacts::Fact& f) {
  // YYYY-MM-DD dates sort by time when compared as text. A quarter filed as 100 on 2024-05-02 and
  // again as 98 on 2025-05-01 ends as 98, whichever is listed first.
  auto it = m.find(key);
  if (it == m.end() || f.filed >= it->second.filed) m[key] = {f.filed, f.val};
}

std::map<std::pair<int, int>, double> incomePeriods(const CompanyFacts::Concept& c, const std::string& fye,
                                                    bool annual) {
  // Length decides what a fact covers: a 13-week quarter spans about 91 days, nine months about
  // 273, a 52- or 53-week year 364 or 371. A half year of about 182 days fits no range and is
  // dropped.
  std::map<std::pair<int, int>, Pick> quarters, years, nine;
  for (const auto& f : c.facts) {
    auto days = durationDays(f.start, f.end);
    if (!days) continue;
    FiscalQuarter fq = fiscalQuarter(f.end, fye);
    if (fq.year == 0) continue;
    // The longer spans must also end in the matching quarter, so twelve months ending in the
    // second quarter do not pass for a fiscal year.
    if (*days >= 80 && *days <= 100) keepLatest(quarters, {fq.year, fq.quarter}, f);
    else if (*days >= 350 && *days <= 380 && fq.quarter == 4) keepLatest(years, {fq.year, 4}, f);
    else if (*days >= 260 && *days <= 290 && fq.quarter == 3) keepLatest(nine, {fq.year, 3}, f);
  }
  std::map<std::pair<int, int>, double> out;
  if (annual) {
    for (const auto& [k, p] : years) out[{k.first, 0}] = p.val;
    return out;
  }
  for (const auto& [k, p] : quarters) out[k] = p.val;
  // A fourth quarter that was not reported by itself is derived from the year: 400 for the year
  // less 290 for nine months gives 110. Without a nine-month fact all three quarters are needed,
  // as in 400 - (90 + 95 + 105); if one is absent, the fourth quarter is left out.
  for (const auto& [k, p] : years) {
    if (out.count({k.first, 4})) continue;
    if (auto n = nine.find({k.first, 3}); n != nine.end()) {
      out[{k.first, 4}] = p.val - n->second.val;
    } else {
      auto q1 = quarters.find({k.first, 1}), q2 = quarters.find({k.first, 2}), q3 = quarters.find({k.first, 3});
      if (q1 != quarters.end() && q2 != quarters.end() && q3 != quarters.end())
        out[{k.first, 4}] = p.val - (q1->second.val + q2->second.val + q3->second.val);
    }
  }
  return out;
}

std::map<std::pair<int, int>, double> balancePeriods(const CompanyFacts::Concept& c, const std::string& fye,
                                                     bool annual) {
  std::map<std::pair<int, int>, Pick> at;
  for (const auto& f : c.facts) {
    if (!f.start.empty()) continue;
    FiscalQuarter fq = fiscalQuarter(f.end, fye);
    // An instant away from a quarter's end would otherwise appear as that quarter's closing
    // balance.
    if (fq.year == 0 || !fq.atQuarterEnd) continue;
    if (annual && fq.quarter != 4) continue;
    keepLatest(at, {fq.year, annual ? 0 : fq.quarter}, f);
  }
  std::map<std::pair<int, int>, double> out;
  for (const auto& [k, p] : at) out[k] = p.val;
  return out;
}

std::optional<Statement> factsStatement(const CompanyFacts& facts, const std::vector<FixedConcept>& fixed,
                                        const char* section, bool income, int periods, bool annual) {
  struct Line {
    std::string label;
    bool total;
    std::map<std::pair<int, int>, double> values;
  };
  std::vector<Line> lines;
  std::set<std::pair<int, int>> keys;
  for (const auto& fc : fixed) {
    auto c = std::find_if(facts.concepts.begin(), facts.concepts.end(),
                          [&](const CompanyFacts::Concept& x) { return x.name == fc.name; });
    if (c == facts.concepts.end()) continue;
    Line l{fc.totalLabel ? fc.totalLabel : c->label, fc.total,
           income ? incomePeriods(*c, facts.fiscalYearEnd, annual) : balancePeriods(*c, facts.fiscalYearEnd, annual)};
    for (const auto& [k, v] : l.values) keys.insert(k);
    lines.push_back(std::move(l));
  }
  if (lines.empty()) return std::nullopt;
  // Keys sort by year and then quarter, so reading the set backwards puts the newest first. The
  // limit cuts the union of all rows' periods, so a row can have gaps within it; periods of zero
  // or less keeps every column.
  std::vector<std::pair<int, int>> cols(keys.rbegin(), keys.rend());
  if (periods > 0 && cols.size() > static_cast<std::size_t>(periods)) cols.resize(static_cast<std::size_t>(periods));
  std::vector<std::string> label, sec;
  std::vector<std::int64_t> depth;
  std::vector<bool> isAbstract, isTotal;
  std::vector<double> confidence;
  for (const auto& l : lines) {
    label.push_back(l.label);
    depth.push_back(0);
    isAbstract.push_back(false);
    isTotal.push_back(l.total);
    sec.push_back(section);
    confidence.push_back(1.0);
  }
  std::vector<std::pair<corvane::ColumnName, Column>> columns = {
      {"label", Column::texts(label)},         {"depth", Column::ints(depth)},
      {"is_abstract", Column::bools(isAbstract)}, {"is_total", Column::bools(isTotal)},
      {"section", Column::texts(sec)},         {"confidence", Column::doubles(confidence)}};
  for (const auto& k : cols) {
    std::vector<double> v;
    for (const auto& l : lines) {
      auto it = l.values.find(k);
      // NaN keeps a period without a value apart from a reported 0.
      v.push_back(it == l.values.end() ? std::nan("") : it->second);
    }
    // {2024, 3} becomes "FY2024-Q3" and the annual key {2024, 0} becomes "FY2024".
    std::string name = "FY" + std::to_string(k.first) + (k.second ? "-Q" + std::to_string(k.second) : "");
    columns.emplace_back(name, Column::doubles(std::move(v)));
  }
  return Statement(Table::fromColumns(std::move(columns)));
}

}  // namespace

std::optional<Statement> CompanyFacts::income_statement(int periods, bool annual) const {
  return factsStatement(*this, incomeConcepts(), "Income Statement", true, periods, annual);
}
std::optional<Statement> CompanyFacts::balance_sheet(int periods, bool annual) const {
  return factsStatement(*this, balanceConcepts(), "Balance Sheet", false, periods, annual);
}

}  // namespace stravik::edgar
