// Command: sec
//
// Category: Quotes
//
// Note: To list SEC filings (10-K, 10-Q, 8-K, etc.), use the `filing` command.
#include "stravik/cmds/quotes/sec.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/secvalues.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace stravik::cmds::quotes::sec {

namespace {

using secfilings::Company;
using secfilings::Filing;
using secvalues::contains;
using secvalues::lower;

// Both bounds are inclusive; _parse_year treats a number outside them as no year at all.
constexpr std::int64_t kMinYear = 1900;
constexpr std::int64_t kMaxYear = 2100;
constexpr std::int64_t kDefaultPeriods = 1;
// Stands in for a periods word that cannot be read. Being other than 1, it sends the request down
// the multi-period path.
constexpr std::int64_t kUnreadablePeriods = 4;
constexpr int kFactsPeriods = 16;
constexpr double kMillion = 1000000.0;

struct MetricKeywords {
  const char* name;
  std::vector<const char*> keywords;
};
// Keywords are in lower case because _extract_metrics looks for them as substrings of lower-cased
// labels and concepts. The names are the keys of the finished record, and "Revenue" and "Operating
// Income" are looked up again there for the margin, so renaming one here means renaming it there
// too.
const std::vector<MetricKeywords>& kKeyMetrics() {
  static const std::vector<MetricKeywords> v = {
      {"Revenue", {"revenue", "net sales", "total revenue"}},
      {"Operating Income", {"operating income", "income from operations", "operating income (loss)"}},
      {"Net Income", {"net income", "net income (loss)", "net income attributable to"}},
      {"EPS",
       {"earnings per share", "earningspershare", "eps", "basic earnings per share", "diluted earnings per share"}},
  };
  return v;
}

// Searched for as case-sensitive substrings of a row's dimension_axis; a row on another axis is
// not taken as a segment.
const char* const kSegmentAxes[] = {"BusinessSegments", "ProductOrService", "ConsolidationItems"};

// _describe also prints the period count with this, where "None" stands for no limit.
std::string yearText(Year y) { return y ? std::to_string(*y) : "None"; }

std::string quartersText(const std::optional<Quarters>& q) {
  if (!q) return "None";
  std::string out = "[";
  for (std::size_t i = 0; i < q->size(); ++i) out += (i ? ", " : "") + std::to_string((*q)[i]);
  return out + "]";
}

Value nullable(Year y) { return y ? Value(*y) : Value(); }

Value textList(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

bool holds(const Quarters& quarters, std::int64_t q) {
  return std::find(quarters.begin(), quarters.end(), q) != quarters.end();
}

Value error(const std::string& message) { return Value{{"error", message}}; }

std::string accessionOf(const Filing& filing) {
  return secvalues::_safe_str(secvalues::member(filing.members(), "accession_number", ""));
}

// The filing's detailed income statement table; a filing that cannot give
// one fails, naming what was missing.
Table incomeTable(const Filing& filing) {
  auto xbrl = filing.xbrl();
  if (!xbrl) throw std::runtime_error("No XBRL data in filing " + accessionOf(filing));
  auto statement = xbrl->statement("income_statement", "detailed");
  if (!statement) throw std::runtime_error("No income statement in filing " + accessionOf(filing));
  auto table = statement->to_dataframe();
  if (!table) throw std::runtime_error("No income statement table in filing " + accessionOf(filing));
  return std::move(*table);
}

std::string companyText(const Company& company) {
  Value m = company.members();
  return secvalues::_safe_str(secvalues::member(m, "name", "")) + " [" +
         secvalues::_safe_str(secvalues::member(m, "cik", "")) + "]";
}

// The closing bracket is part of the mark, so 3 gives "(Q3)" and nothing longer can match.
std::string quarterMark(std::int64_t q) { return "(Q" + std::to_string(q) + ")"; }

}  // namespace

// ---- the words ----------------------------------------------------------

Year _parse_year(const std::string& y_str) {
  // A word starting with "q" in the year's place is a quarter, which _read_request picks up
  // separately. Otherwise "2025" gives 2025, while "1899" or plain text gives nullopt.
  if (y_str.empty() || lower(y_str)[0] == 'q') return std::nullopt;
  auto y = secvalues::readInt(y_str);
  if (!y || *y < kMinYear || *y > kMaxYear) return std::nullopt;
  return y;
}

// Picks out each digit from 1 to 4 wherever it stands, in the order typed and with repeats kept:
// "q1" gives [1] and "q31" gives [3, 1]. A word without such a digit gives an empty list, which
// later means no quarter filter.
Quarters _parse_quarter(const std::string& q_str) {
  Quarters out;
  for (char c : lower(q_str))
    if (c >= '1' && c <= '4') out.push_back(c - '0');
  return out;
}

// Nullopt is a real answer here, meaning no limit, and not a failure. An empty word gives 1, "p8"
// and "8" both give 8, and a word that is no count gives kUnreadablePeriods.
Count _parse_periods(const std::string& p_str) {
  if (p_str.empty()) return kDefaultPeriods;
  std::string p = lower(p_str);
  if (p == "all" || p == "p0") return std::nullopt;
  auto n = secvalues::readCount(p[0] == 'p' ? std::string_view(p).substr(1) : std::string_view(p));
  return n ? *n : kUnreadablePeriods;
}

Request _read_request(const std::string& symbol, const std::string& year_input, const std::string& quarter_input,
                      const std::string& periods_input) {
  // The words are first read by position, then corrected, since the second word may be a quarter
  // or a period count instead of a year. The corrections have to come last, because they overwrite
  // or extend what the positional reading produced.
  Request r;
  r.symbol = secvalues::upper(symbol);
  r.year = _parse_year(year_input);
  r.quarters = _parse_quarter(quarter_input);
  r.periods = _parse_periods(periods_input);
  std::string second = lower(year_input);
  if (!second.empty() && second[0] == 'q') {
    Quarters extra = _parse_quarter(year_input);
    if (!extra.empty()) {
      // Quarters from both words are joined through a set, which sorts them and drops repeats:
      // "sec MSFT q3 q1" gives [1, 3] with no year.
      std::set<std::int64_t> merged(r.quarters.begin(), r.quarters.end());
      merged.insert(extra.begin(), extra.end());
      r.quarters.assign(merged.begin(), merged.end());
    }
    r.year = std::nullopt;
  }
  // A period count in the second place wins over the fourth word, so "sec MSFT p8" asks for 8
  // periods although periods_input is empty.
  if (!second.empty() && second[0] == 'p') r.periods = _parse_periods(year_input);
  return r;
}

std::string _describe(const std::string& symbol, Year year, const std::optional<Quarters>& quarters, Count periods) {
  return symbol + " year=" + yearText(year) + " quarters=" + quartersText(quarters) + " periods=" + yearText(periods);
}

// No limit counts as several periods, so "all" takes the multi-period path.
bool _is_single_period(Count periods) { return periods && *periods == 1; }

// ---- periods and comparisons ----------------------------------------------

std::vector<std::string> _filter_periods(const std::vector<std::string>& period_cols, Year year,
                                         const Quarters& quarters) {
  // Both filters are substring tests on the column name, and a column has to pass each one that is
  // set. For 2024 and quarters [1, 2], "Q1 2024" stays, while "Q3 2024" and "Q1 2023" go. Year 0
  // and an empty quarter list each switch their filter off, and the columns keep their order.
  std::vector<std::string> marks;
  for (auto q : quarters) marks.push_back(std::string(1, 'q').append(std::to_string(q)));
  std::vector<std::string> out;
  for (const auto& col : period_cols) {
    if (year && *year != 0 && !contains(col, std::to_string(*year))) continue;
    if (!marks.empty()) {
      std::string low = lower(col);
      if (std::none_of(marks.begin(), marks.end(), [&](const std::string& m) { return contains(low, m); })) continue;
    }
    out.push_back(col);
  }
  return out;
}

std::vector<std::string> _extract_display_periods(const std::vector<std::string>& all_period_cols, Year year,
                                                  const std::optional<Quarters>& quarters, Count periods) {
  // A missing quarter list and an empty one are treated alike. The count is applied after the
  // filters, so it limits the matching periods and not the columns searched.
  bool byYear = year && *year != 0;
  bool byQuarter = quarters && !quarters->empty();
  std::vector<std::string> selected;
  if (byYear && byQuarter) selected = _filter_periods(all_period_cols, year, *quarters);
  else if (byYear) selected = _filter_periods(all_period_cols, year, {});
  else if (byQuarter) selected = _filter_periods(all_period_cols, std::nullopt, *quarters);
  else selected = all_period_cols;
  return secvalues::leadingPeriods(selected, periods);
}

namespace {

// A period's value in a "values" map; nullopt when missing or null.
const Value* valueAt(const Value& values, const std::string& col) {
  // The pointer refers into `values`, so it holds only as long as that map is left unchanged.
  // Anything but a number throws, which the callers turn into an error record.
  auto it = values.find(col);
  if (it == values.end() || it->is_null()) return nullptr;
  if (!it->is_number()) throw std::invalid_argument("not a number under " + col + ": " + corvane::py::repr(*it));
  return &*it;
}

}  // namespace

// Works by position and so needs the columns newest first, one per quarter: the next column is the
// prior quarter, the fourth one on is the same quarter a year earlier. With five columns the first
// gets both comparisons, the second to fourth only qoq, and the last none. The map is changed in
// place and the same reference returned.
Value& _calculate_comparisons(Value& metrics, const std::vector<std::string>& period_cols) {
  if (period_cols.size() < 2) return metrics;
  for (auto& [name, entry] : metrics.items()) {
    if (!entry.is_object() || !entry.contains("values")) continue;
    bool is_ratio = secvalues::truthy(secvalues::member(entry, "is_ratio", false));
    const Value& values = entry["values"];
    Value yoy = Value::object();
    Value qoq = Value::object();
    // `current` is used without a null test because the loop below has already skipped periods
    // that have no value. A missing or zero prior gives no entry; the comparison does not reach
    // further back for another one.
    auto compare = [&](std::size_t i, std::size_t offset, Value& into) {
      if (i + offset >= period_cols.size()) return;
      const Value* current = valueAt(values, period_cols[i]);
      const Value* prior = valueAt(values, period_cols[i + offset]);
      if (!prior) return;
      double p = corvane::asDouble(*prior);
      if (p == 0) return;
      double c = corvane::asDouble(*current);
      // Amounts compare as a relative change, ratios as a plain difference: 110 after 100 gives
      // 0.1, while a margin of 0.30 after 0.25 gives 0.05, that is, five points.
      into[period_cols[i]] = Value{{"value", is_ratio ? c - p : (c - p) / p},
                                   {"prior_period", period_cols[i + offset]},
                                   {"current", *current},
                                   {"prior", *prior}};
    };
    for (std::size_t i = 0; i < period_cols.size(); ++i) {
      if (!valueAt(values, period_cols[i])) continue;
      compare(i, 1, qoq);
      compare(i, 4, yoy);
    }
    // Both maps are stored only after the loop, since `values` refers into the entry that gains
    // the new keys here.
    if (!yoy.empty()) entry["yoy"] = std::move(yoy);
    if (!qoq.empty()) entry["qoq"] = std::move(qoq);
  }
  return metrics;
}

// ---- metrics and segments ---------------------------------------------------

std::optional<double> _safe_parse(const Value& v) {
  // Turns a table cell into a number, with nullopt for "no value" so that callers can leave the
  // period out instead of storing a zero. NaN counts as no value, and booleans become 1 or 0.
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) {
    double d = corvane::asDouble(v);
    if (std::isnan(d)) return std::nullopt;
    return d;
  }
  std::string s;
  // Only the signs are removed, nothing is rescaled: "1,234.5" reads as 1234.5 and "12%" as 12,
  // not 0.12.
  for (char c : secvalues::text(v))
    if (c != '%' && c != ',') s += c;
  s = secvalues::strip(s);
  if (s.empty() || s == "-" || s == "N/A" || s == "nan") return std::nullopt;
  auto d = corvane::py::parseFloat(s);
  if (!d) return std::nullopt;
  return d;
}

Value _extract_metrics(const Table* df, const std::vector<std::string>& period_cols) {
  Value record = Value::object();
  // Fewer than two periods give an empty record, so a statement with a single column yields no
  // consolidated metrics even though its rows could be read.
  if (!df || df->noRowsOrColumns() || period_cols.size() < 2) return record;
  bool hasLabel = df->has("label");
  bool hasConcept = df->has("concept");
  for (std::size_t r = 0; r < df->rows(); ++r) {
    // Tables without a "label" column are matched by their row labels instead.
    std::string label = hasLabel ? secvalues::keywordLabel(df->cell(r, "label")) : lower(secvalues::text(df->label(r)));
    std::string conceptText = hasConcept ? lower(secvalues::text(df->cell(r, "concept"))) : "";
    for (const auto& metric : kKeyMetrics()) {
      // The first row that matches and has a value claims the metric, so the order of the table's
      // rows decides between several candidates. The loop does not stop at a match: one row may
      // fill more than one metric.
      if (record.contains(metric.name)) continue;
      bool match = std::any_of(metric.keywords.begin(), metric.keywords.end(),
                               [&](const char* k) { return contains(label, k) || contains(conceptText, k); });
      if (!match) continue;
      // Amounts are stored in millions, so 5,000,000 becomes 5.0; per-share figures stay as filed,
      // because 6.08 divided by a million would be meaningless.
      bool scale = !secvalues::perShare(label, conceptText);
      Value values = Value::object();
      for (const auto& col : period_cols)
        if (auto v = _safe_parse(df->cell(r, col))) values[col] = scale ? *v / kMillion : *v;
      // A matching row without figures, such as a heading, does not claim the metric, which leaves
      // it open for a later row.
      if (values.empty()) continue;
      record[metric.name] = Value{{"values", std::move(values)}};
    }
  }

  // An empty map to refer to when a metric is absent. `op` and `rev` are references into the
  // record, and the margin is added to it only after their last use.
  static const Value kNoValues = Value::object();
  const Value& op = record.contains("Operating Income") ? record["Operating Income"]["values"] : kNoValues;
  const Value& rev = record.contains("Revenue") ? record["Revenue"]["values"] : kNoValues;
  if (!op.empty() && !rev.empty()) {
    Value margin = Value::object();
    // The margin exists only for periods with both figures and a revenue other than zero. Both are
    // already in millions, so the units cancel: 30 over 120 gives 0.25. The is_ratio mark makes
    // _calculate_comparisons subtract margins instead of dividing them.
    for (const auto& col : period_cols) {
      auto o = op.find(col);
      auto v = rev.find(col);
      if (o == op.end() || v == rev.end()) continue;
      double revenue = corvane::asDouble(*v);
      if (revenue == 0) continue;
      margin[col] = corvane::asDouble(*o) / revenue;
    }
    if (!margin.empty()) record["Operating Margin"] = Value{{"values", std::move(margin)}, {"is_ratio", true}};
  }
  return record;
}

// The result has two shapes. With seg_col it is flat, name to millions for that one column, and
// period_cols is ignored; this is what the fourth-quarter arithmetic needs. Without it, lines are
// grouped as type, then name, then "values" per period, as the final record shows them.
Value _extract_segments(const Table& df, const std::vector<std::string>& period_cols, const std::string& seg_col) {
  Value out = Value::object();
  if (!df.has("dimension_axis")) return out;
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < df.rows(); ++r) {
    Value axis = df.cell(r, "dimension_axis");
    if (!axis.is_string()) continue;
    const auto& a = axis.get_ref<const std::string&>();
    if (std::any_of(std::begin(kSegmentAxes), std::end(kSegmentAxes), [&](const char* k) { return contains(a, k); }))
      rows.push_back(r);
  }
  if (rows.empty()) return out;

  // Names already taken: the same line can appear on several rows, and the first one stands for
  // it.
  std::set<std::string> claimed;
  // A line's name: its label as filed; nullopt for a label that is empty
  // or holds no value, which never names a line.
  auto nameOf = [&](std::size_t r) -> std::optional<std::string> {
    Value label = df.cell(r, "label", "");
    if (corvane::isMissing(label)) return std::nullopt;
    std::string name = secvalues::text(label);
    if (name.empty()) return std::nullopt;
    return name;
  };
  for (std::size_t r : rows) {
    auto name = nameOf(r);
    if (!name || claimed.contains(*name)) continue;
    if (!seg_col.empty()) {
      std::string conceptText = lower(secvalues::text(df.cell(r, "concept", "")));
      // A row of another concept is passed over before it claims its name, so a later row with the
      // same name can still supply the figure.
      if (!contains(conceptText, "revenue") && !contains(conceptText, "cost") && !contains(conceptText, "operating")) continue;
      claimed.insert(*name);
      if (auto v = _safe_parse(df.cell(r, seg_col))) out[*name] = *v / kMillion;
      continue;
    }
    // Here the name is claimed before the figures are read, so a first row without any shuts out
    // later rows of the same name.
    claimed.insert(*name);
    Value values = Value::object();
    for (const auto& col : period_cols)
      if (auto v = _safe_parse(df.cell(r, col))) values[col] = *v / kMillion;
    if (values.empty()) continue;
    std::string conceptText = secvalues::text(df.cell(r, "concept", ""));
    std::string low = lower(*name);
    // The tests run in order and the first hit decides. A line called "Operating costs" whose
    // concept has none of the three words is a "cost", because that test precedes the one for
    // "operating".
    const char* type = contains(conceptText, "Revenue") || contains(low, "revenue")       ? "revenue"
                       : contains(conceptText, "Cost") || contains(low, "cost")           ? "cost"
                       : contains(conceptText, "Operating") || contains(low, "operating") ? "operating_income"
                                                                                      : "other";
    if (!out.contains(type)) out[type] = Value::object();
    out[type][*name] = Value{{"values", std::move(values)}};
  }
  return out;
}

std::optional<std::int64_t> _get_filing_period_quarter(const Filing& filing) {
  try {
    // The first column with a period mark decides for the whole filing: "2025-03-31 (Q1)" gives 1.
    // An annual mark gives 4 and is tested first, so it also wins in a name that carries both
    // marks.
    Table table = incomeTable(filing);
    for (const auto& name : table.columnNames()) {
      std::string col = name.text();
      if (!contains(col, "(Q") && !contains(col, "(FY")) continue;
      if (contains(col, "(FY")) return 4;
      std::string rest = col.substr(col.rfind("(Q") + 2);
      return secvalues::readInt(rest.substr(0, rest.find(')')));
    }
  } catch (const std::exception&) {
    // A filing whose statement cannot be read reports no quarter.
  }
  return std::nullopt;
}

Value _get_xbrl_segments_for_filing(secfilings::Client& client, const std::string& identity, const Company& company,
                                    const std::string& form, std::int64_t year, std::int64_t quarter) {
  // Goes through the filings in the order given and returns the segments of the first column that
  // fits both quarter and year; a filing for the right quarter of another year is passed over. A
  // standard exception ends the whole search with a warning and an empty map, not just the filing
  // that raised it.
  try {
    client.set_identity(identity);
    edgar::FilingQuery query;
    query.form = form;
    auto filings = company.get_filings(query);
    std::string digits = std::to_string(year);
    for (std::size_t i = 0; i < filings->size(); ++i) {
      auto filing = filings->at(i);
      if (_get_filing_period_quarter(*filing) != quarter) continue;
      Table table = incomeTable(*filing);
      for (const auto& col : secvalues::periodColumns(table, secvalues::xbrlMetadataColumns())) {
        // Quarter 4 selects the full-year column, so the result is the year's total and not the
        // last three months. For the other quarters, year-to-date columns are refused: their
        // figures already include earlier quarters and would be counted twice when summed.
        bool chosen = quarter == 4 ? contains(col, "(FY)") && contains(col, digits)
                                   : contains(col, quarterMark(quarter)) && !contains(col, "YTD") && contains(col, digits);
        if (chosen) return _extract_segments(table, {}, col);
      }
    }
  } catch (const std::exception& e) {
    corvane::logger::warning("[sec] Failed to get Q{} segments for {}: {}", quarter, companyText(company), e.what());
  }
  return Value::object();
}

Value _calculate_q4_segments(secfilings::Client& client, const std::string& identity, const Company& company,
                             std::int64_t year) {
  // Derives the fourth quarter, which an annual report gives only as part of the year: full year
  // minus the first three quarters. A segment with 100 for the year and 20, 25 and 25 for the
  // quarters gets 30. Lines are paired by their exact filed name.
  Value sums = Value::object();
  for (std::int64_t q = 1; q <= 3; ++q) {
    Value quarter = _get_xbrl_segments_for_filing(client, identity, company, "10-Q", year, q);
    for (const auto& [name, v] : quarter.items())
      sums[name] = corvane::asDouble(sums.value(name, Value(0.0))) + corvane::asDouble(v);
  }

  Value fiscal = Value::object();
  try {
    edgar::FilingQuery query;
    query.form = "10-K";
    query.amendments = false;
    auto filings = company.get_filings(query);
    for (std::size_t i = 0; i < filings->size(); ++i) {
      if (_get_filing_period_quarter(*filings->at(i)) != 4) continue;
      // The search depends on the year alone, not on the filing that led to
      // it, so once is enough.
      fiscal = _get_xbrl_segments_for_filing(client, identity, company, "10-K", year, 4);
      break;
    }
  } catch (const std::exception& e) {
    corvane::logger::warning("[sec] Failed to get FY segments: {}", e.what());
  }
  // Both sides are needed: without the annual figures there is nothing to subtract from, and
  // without the quarters a whole year would pass for one quarter.
  if (fiscal.empty() || sums.empty()) return Value::object();

  Value result{{"revenue", Value::object()}, {"cost", Value::object()}, {"operating_income", Value::object()}};
  for (const auto& [name, fy] : fiscal.items()) {
    double sum = sums.contains(name) ? corvane::asDouble(sums[name]) : 0.0;
    // A line unknown to the quarters, or summing to zero in them, is dropped for the same reason:
    // its full-year figure would otherwise appear as Q4.
    if (sum == 0) continue;
    // Three decimals of a million keep thousands and remove the noise of the floating-point
    // subtraction.
    double q4 = corvane::py::round(corvane::asDouble(fy) - sum, 3);
    // The flat maps carry no concept, so the type comes from the name alone, and a name that fits
    // neither test counts as revenue.
    const char* type = contains(name, "Cost") || contains(name, "cost")                ? "cost"
                       : contains(name, "Operating") || contains(name, "operating") ? "operating_income"
                                                                                     : "revenue";
    result[type][name] = Value{{"values", Value{{"Q4", q4}}}};
  }
  // Empty groups go, so that a result without any line is itself empty; _earnings tests for that
  // before it uses the result.
  for (const char* type : {"revenue", "cost", "operating_income"})
    if (result[type].empty()) result.erase(type);
  return result;
}

// ---- the two paths and the orchestration ---------------------------------

Value _earnings_single_period(const std::string& symbol, const secfilings::Xbrl* xbrl, const Value* segments,
                              const std::vector<std::string>* periods_override) {
  // Builds the record from one filing. `segments` and `periods_override` are borrowed and may be
  // null; the derived fourth quarter passes both, to replace the segments and the period names
  // read from the statement. Failures come back as an error record instead of an exception.
  try {
    if (!xbrl) throw std::runtime_error("No XBRL data");
    auto statement = xbrl->statement("income_statement", "detailed");
    if (!statement) return error("No income statement found for " + symbol);
    auto table = statement->to_dataframe();
    if (!table || table->noRowsOrColumns()) return error("Could not convert income statement to DataFrame for " + symbol);
    auto cols = secvalues::periodColumns(*table, secvalues::xbrlMetadataColumns());
    if (cols.empty()) return error("No period columns found for " + symbol);
    // With a single column the metrics stay empty, but the segments are still extracted, as they
    // need no second period.
    Value metrics = _extract_metrics(&*table, cols);
    if (cols.size() >= 2) _calculate_comparisons(metrics, cols);
    Value segs = segments ? *segments : _extract_segments(*table, cols);
    bool overridden = periods_override && !periods_override->empty();
    return Value{{"symbol", symbol},
                 {"periods", textList(overridden ? *periods_override : cols)},
                 {"consolidated", std::move(metrics)},
                 {"segments", std::move(segs)}};
  } catch (const std::exception& e) {
    corvane::logger::error("[sec] Error in single period fetch for {}: {}", symbol, e.what());
    return error(std::string("Failed to fetch single period data: ") + e.what());
  }
}

Value _earnings_multi_period(secfilings::Client& client, const std::string& identity, const std::string& symbol,
                             Year year, const std::optional<Quarters>& quarters, Count periods) {
  client.set_identity(identity);
  std::unique_ptr<Company> company;
  // The company lookup has its own handler, so a symbol that cannot be resolved gets a message of
  // its own, apart from failures in reading the facts.
  try {
    company = client.company(symbol);
  } catch (const std::exception& e) {
    return error("Failed to get company " + symbol + ": " + e.what());
  }
  try {
    auto facts = company->get_facts();
    if (!facts) return error("No facts found for " + symbol);
    auto statement = facts->income_statement(kFactsPeriods, false);
    if (!statement) return error("No income statement found for " + symbol);
    auto table = statement->to_dataframe();
    if (!table) return error("Could not convert income statement to DataFrame for " + symbol);
    auto cols = secvalues::periodColumns(*table, secvalues::factsMetadataColumns());
    if (cols.empty()) return error("No period columns found for " + symbol);
    // Decides only which periods the record lists. The metrics below are computed over all the
    // columns, since a displayed quarter needs older ones to compare with: with four quarters
    // shown, the yoy entries rest on columns five to eight. The "values" maps can therefore hold
    // more periods than "periods" names.
    auto display = _extract_display_periods(cols, year, quarters, periods);
    if (display.empty())
      return error("No data found for specified filters (year=" + yearText(year) + ", quarters=" +
                   quartersText(quarters) + ")");
    Value metrics = _extract_metrics(&*table, cols);
    _calculate_comparisons(metrics, cols);
    // The filter is echoed as received: null when no quarter list was given, an empty array when
    // it was given but empty.
    Value quarterList = Value();
    if (quarters) {
      quarterList = Value::array();
      for (auto q : *quarters) quarterList.push_back(q);
    }
    return Value{{"symbol", symbol},
                 {"filter", Value{{"year", nullable(year)}, {"quarters", quarterList}, {"periods", nullable(periods)}}},
                 {"periods", textList(display)},
                 {"consolidated", std::move(metrics)}};
  } catch (const std::exception& e) {
    corvane::logger::error("[sec] Error fetching multi-period data for {}: {}", symbol, e.what());
    return error(std::string("Failed to fetch multi-period data: ") + e.what());
  }
}

namespace {

// The fiscal year of an annual filing: the text before the first "-" of its
// first "(FY)" label ("2024-09-28 (FY)"); `year` when that cannot be read.
Year fiscalYearOf(const Filing& filing_10k, Year year) {
  try {
    Table table = incomeTable(filing_10k);
    for (const auto& name : table.columnNames()) {
      std::string col = name.text();
      if (!contains(col, "(FY)")) continue;
      auto y = secvalues::readInt(col.substr(0, col.find('-')));
      return y ? y : year;
    }
    return year;
  } catch (const std::exception&) {
    return year;
  }
}

bool filedAfter(const Filing& later, const Filing& earlier) {
  // The dates are compared as text, which orders them correctly when written year first, as in
  // 2024-11-01. If either is missing the answer is false, and no fourth quarter is then inferred
  // from the order of filing.
  std::string a = secvalues::_safe_str(secvalues::member(later.members(), "filing_date", ""));
  std::string b = secvalues::_safe_str(secvalues::member(earlier.members(), "filing_date", ""));
  return !a.empty() && !b.empty() && a > b;
}

}  // namespace

// Any count other than one goes to the company facts. For a single period it picks a filing, by
// quarter and year if both are given, otherwise the latest, then tries to derive fourth-quarter
// segments where an annual report allows it, and falls back to the plain contents of the chosen
// filing.
Value _earnings(secfilings::Client& client, const std::string& identity, const std::string& symbol_in, Year year,
                const std::optional<Quarters>& quarters, Count periods) {
  client.set_identity(identity);
  std::string symbol = secvalues::upper(symbol_in);
  corvane::logger::info("[sec] Fetching earnings for {}", _describe(symbol, year, quarters, periods));
  if (!_is_single_period(periods)) return _earnings_multi_period(client, identity, symbol, year, quarters, periods);

  bool byQuarter = quarters && !quarters->empty();
  try {
    std::unique_ptr<Company> company = client.company(symbol);
    std::shared_ptr<Filing> filing;
    // Set only when a fourth quarter is worth deriving; while it is null, the subtraction below is
    // skipped.
    std::shared_ptr<Filing> filing_10k;

    // Every label test needs the year's digits: without a year no filing can
    // pass, so the scan is left out and the latest filing decides.
    if (byQuarter && year) {
      // With 4 among the quarters only 10-K filings are searched, even if other quarters are named
      // as well, because a fourth quarter has no 10-Q.
      bool is_q4 = holds(*quarters, 4);
      edgar::FilingQuery query;
      query.form = is_q4 ? "10-K" : "10-Q";
      query.amendments = !is_q4;
      auto filings = company->get_filings(query);
      std::string digits = std::to_string(*year);
      for (std::size_t i = 0; i < filings->size() && !filing; ++i) {
        std::shared_ptr<Filing> candidate = filings->at(i);
        auto q = _get_filing_period_quarter(*candidate);
        if (!q || !holds(*quarters, *q)) continue;
        Table table = incomeTable(*candidate);
        for (const auto& name : table.columnNames()) {
          std::string col = name.text();
          // Passes over columns that cannot hold a date of this century, such as label and
          // concept.
          if (!contains(col, "20")) continue;
          bool hasYear = contains(col, digits);
          // A column for the quarter itself needs no arithmetic, so only `filing` is set. An
          // annual column sets filing_10k too, which asks for the subtraction below. Whichever
          // comes first in the table decides, and the outer loop ends through its test of
          // `filing`.
          if (hasYear && contains(col, quarterMark(*q)) && !contains(col, "YTD")) {
            filing = candidate;
            break;
          }
          if (is_q4 && hasYear && contains(col, "(FY)")) {
            filing = filing_10k = candidate;
            break;
          }
        }
      }
    }

    // Reached when quarter and year were not both given, and also when the scan above found no
    // match.
    if (!filing) {
      edgar::FilingQuery tenQ;
      tenQ.form = "10-Q";
      edgar::FilingQuery tenK;
      tenK.form = "10-K";
      tenK.amendments = false;
      auto qs = company->get_filings(tenQ);
      auto ks = company->get_filings(tenK);
      // The first entry is taken as the latest filing, so this relies on the lists being newest
      // first.
      std::shared_ptr<Filing> latest_10q = qs->empty() ? nullptr : std::shared_ptr<Filing>(qs->at(0));
      std::shared_ptr<Filing> latest_10k = ks->empty() ? nullptr : std::shared_ptr<Filing>(ks->at(0));
      if (latest_10q && latest_10k) {
        auto q_10q_period = _get_filing_period_quarter(*latest_10q);
        // The 10-Q is the base whenever both kinds exist. For a third-quarter 10-Q filed
        // 2024-08-01, a 10-K filed 2024-11-01 closes that year and leads to a derived Q4; one
        // filed 2023-11-03 is ignored.
        filing = latest_10q;
        // A fourth quarter follows a third-quarter report only once its
        // fiscal year has closed: an older 10-K belongs to an earlier year.
        if (q_10q_period == 3 && filedAfter(*latest_10k, *latest_10q)) filing_10k = latest_10k;
      } else if (latest_10q) {
        filing = latest_10q;
      } else if (latest_10k) {
        filing = filing_10k = latest_10k;
      }
    }
    if (!filing) return error("No filings found for " + symbol);

    auto xbrl = filing->xbrl();
    if (!xbrl) return error("No XBRL data for " + symbol);

    // Skipped when the request names quarters without the fourth, even if an annual report was
    // found.
    if (filing_10k && (!byQuarter || holds(*quarters, 4))) {
      // The requested year comes first; otherwise the annual report's own column names supply it.
      // If neither gives a year, the segments stay empty and the plain record is returned.
      Year fy_year = year && *year != 0 ? year : fiscalYearOf(*filing_10k, year);
      Value q4_segments = fy_year ? _calculate_q4_segments(client, identity, *company, *fy_year) : Value::object();
      if (!q4_segments.empty()) {
        std::vector<std::string> q4{"Q4 " + std::to_string(*fy_year)};
        auto xbrl_10k = filing_10k->xbrl();
        // Only the segments and the period name are those of the fourth quarter; the consolidated
        // metrics come from the annual filing's own columns. xbrl_10k stays in scope to keep the
        // object behind the raw pointer alive during the call.
        Value record = _earnings_single_period(symbol, xbrl_10k.get(), &q4_segments, &q4);
        record["periods"] = textList(q4);
        return record;
      }
    }
    return _earnings_single_period(symbol, xbrl.get());
  } catch (const std::exception& e) {
    corvane::logger::error("[sec] Error in XBRL fetch for {}: {}", symbol, e.what());
    return error(std::string("Failed to fetch XBRL data: ") + e.what());
  }
}

namespace {

struct XeqSec : Xeq {
  std::string symbol;
  std::string year_input;
  std::string quarter_input;
  std::string periods_input;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol").into(symbol),
            DArg("year_input").def("").help("Year (YYYY), quarter (q1-q4), or periods (p1/p4/p8/all)").into(year_input),
            DArg("quarter_input").def("").help("Quarter (q1-q4) or periods (p4/p8/all)").into(quarter_input),
            DArg("periods_input").def("").help("Periods: p1 (single, default), p4, p8, all").into(periods_input)};
  }

  awaitable<Value> run() override {
    // The words default to empty, so a bare "sec" gets here and is answered with the usage text
    // before any request is made.
    if (symbol.empty()) co_return error("Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]");
    Request req = _read_request(symbol, year_input, quarter_input, periods_input);
    corvane::logger::info("[sec] earnings {}", _describe(req.symbol, req.year, req.quarters, req.periods));
    // The parsed request is captured by value, so the body carries its own copy to wherever
    // offloadRun executes it.
    secfilings::RunBody body = [req](secfilings::Client& client, const std::string& identity) {
      return _earnings(client, identity, req.symbol, req.year, req.quarters, req.periods);
    };
    Value result = co_await secfilings::offloadRun(std::move(body));
    co_return result;
  }
};

}  // namespace

void load() {
  // Registration happens in the initialiser of a static, so only the first call to load() performs
  // it.
  static const auto& cls = command<XeqSec>(
      "XeqSec", {"sec"},
      "SEC EDGAR financial data from SEC XBRL filings.\n"
      "\n"
      "    Fetches income statement data, key metrics, and segment breakdowns\n"
      "    with the stravik SEC EDGAR client (stravik/edgar.h) from SEC EDGAR XBRL data.\n"
      "\n"
      "    Usage:\n"
      "        sec <symbol> [year] [quarter] [periods]\n"
      "\n"
      "    Parameters:\n"
      "        symbol  - Stock symbol (e.g., MSFT, GOOGL, AAPL)\n"
      "        year    - Year in YYYY format (optional, e.g., 2025)\n"
      "        quarter - Quarter in q1-q4 format (optional, e.g., q1, q2)\n"
      "        periods - Number of periods: p1 (single, default), p4, p8, all\n"
      "\n"
      "    Modes:\n"
      "        Single period (p1, default):\n"
      "            - Uses XBRL API for detailed segment breakdown\n"
      "            - Returns consolidated metrics + segment data\n"
      "            - Supported: Revenue, Operating Income, Net Income, EPS\n"
      "        Multi-period (p4, p8, all):\n"
      "            - Uses Company Facts API for historical trend data\n"
      "            - Returns trend data with YoY/QoQ comparisons\n"
      "            - No segment breakdown\n"
      "\n"
      "    Supported companies:\n"
      "        US companies (10-Q/10-K): MSFT, GOOGL, META, AMZN, AAPL, NVDA, TSLA, PLTR, etc.\n"
      "        Foreign issuers (20-F): TSM, ASML, etc.\n"
      "\n"
      "    Examples:\n"
      "        sec MSFT              # MSFT latest quarter with segments\n"
      "        sec MSFT p8           # MSFT last 8 quarters (trend)\n"
      "        sec MSFT 2025 q1     # MSFT Q1 2025\n"
      "        sec GOOGL             # Google latest quarter with segments\n"
      "        sec TSM               # TSM (foreign, 20-F filings)\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::sec
