/*
 * Turns a table into aligned console text in two passes: all labels and cells first become
 * strings, then column widths are measured from them and the lines are joined. Each column goes
 * through cellsOf, which sends Double columns to doubleCells for one shared number format and
 * other values to cellText. formatFrame widens columns under long top headings before it writes
 * any line, because headings and rows read the same widths. Columns stand two blanks apart, and
 * lines lose their trailing blanks.
 */
#include "corvane/core/frame.h"

#include "corvane/core/output.h"
#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvane {
namespace {

// Display width: one per code point (the tables hold no wide characters).
size_t width(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is 0xC3 0xA9 and counts
  // one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string padLeft(const std::string& s, size_t w) {
  size_t have = width(s);
  // Text already wide enough comes back uncut; the test also keeps the unsigned w - have from
  // wrapping.
  return have >= w ? s : std::string(w - have, ' ') + s;
}

std::string padRight(const std::string& s, size_t w) {
  size_t have = width(s);
  return have >= w ? s : s + std::string(w - have, ' ');
}

std::string fixed(double x, int decimals) {
  // The largest double has 309 digits before the point, so sign, point and six decimals still fit.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// A Double column: up to six decimals, trailing zeros dropped alike for the
// whole column (at least one decimal), so the points line up; exponent form
// for the whole column when a value is too small for six decimals or too
// large for fixed form.
std::vector<std::string> doubleCells(const Column& c) {
  constexpr int kDigits = 6;
  bool sci = false;
  int decimals = 1;
  for (size_t i = 0; i < c.size(); ++i) {
    double x = c.number(i);
    // NaN and infinities have no decimal point to count from, so they don't affect the column's
    // format.
    if (!std::isfinite(x)) continue;
    double a = std::fabs(x);
    // One such value switches the whole column: 0.0000001 would print as 0.000000 in fixed form.
    if ((a > 0 && a < 1e-6) || a >= 1e16) sci = true;
    std::string s = fixed(x, kDigits);
    size_t end = s.size();
    while (s[end - 1] == '0') --end;
    // "2.500000" is cut to "2.5" and gives 1; "3.000000" is cut to "3." and gives 0, so the
    // minimum of one decimal holds.
    int d = static_cast<int>(end - s.find('.') - 1);
    decimals = std::max(decimals, d);
  }
  std::vector<std::string> out;
  out.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    double x = c.number(i);
    if (std::isnan(x)) {
      out.emplace_back("NaN");
    } else if (std::isinf(x)) {
      out.emplace_back(x > 0 ? "inf" : "-inf");
    } else if (sci) {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, kDigits);
      out.emplace_back(buf, r.ptr);
    } else {
      std::string s = fixed(x, decimals);
      // Negative zero loses its sign, "-0.0" becoming "0.0"; "-0.5" holds another digit and keeps
      // it.
      if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<std::string> cellsOf(const Column& c) {
  if (c.type() == ColumnType::Double) return doubleCells(c);
  std::vector<std::string> out;
  out.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    if (c.missing(i)) {
      out.emplace_back(c.type() == ColumnType::Int ? "NaN" : "");
    } else {
      out.push_back(cellText(c.get(i)));
    }
  }
  return out;
}

void rstripInto(std::string& out, std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out += line;
  out += '\n';
}

}  // namespace

std::string cellText(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float() && std::isnan(v.get<double>())) return "NaN";
  auto tag = valueTag(v);
  if (tag == kDateTag) return members(v).get<std::string>();
  if (tag == kDateTimeTag) {
    std::string s = members(v).get<std::string>();
    // In "2024-01-31T09:30" the T is at index 10, right after the ten characters of the date.
    if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
    return s;
  }
  return py::str(v);
}

std::string formatFrame(const Table& t, std::string_view title) {
  std::string out;
  if (!title.empty()) {
    out += title;
    out += '\n';
  }
  if (t.rows() == 0) {
    std::string names;
    for (const auto& n : t.columnNames()) names += (names.empty() ? "" : ", ") + n.text();
    out += "Empty table\nColumns: [" + names + "]\n";
    return out;
  }

  // Label columns: one per part of the longest tuple label.
  size_t parts = 1;
  for (const auto& l : t.labels()) {
    if (isTuple(l)) parts = std::max(parts, members(l).size());
  }
  // Indexed by part, then row. A plain label fills part 0 only, and a tuple shorter than the
  // longest leaves its later parts blank.
  std::vector<std::vector<std::string>> labelText(parts, std::vector<std::string>(t.rows()));
  std::vector<size_t> labelWidth(parts, 0);
  for (size_t r = 0; r < t.rows(); ++r) {
    const Value& l = t.label(r);
    for (size_t p = 0; p < parts; ++p) {
      std::string s;
      if (isTuple(l)) {
        if (p < members(l).size()) s = cellText(members(l)[p]);
      } else if (p == 0) {
        s = cellText(l);
      }
      labelWidth[p] = std::max(labelWidth[p], width(s));
      labelText[p][r] = std::move(s);
    }
  }

  const auto& names = t.columnNames();
  const bool two = t.twoLevel();
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> w;
  for (size_t c = 0; c < t.cols(); ++c) {
    cells.push_back(cellsOf(t.col(c)));
    size_t cw = width(two ? names[c].second : names[c].first);
    // A one-level column in a two-level table has its name on the top line, so that name sets the
    // least width.
    if (two && !names[c].twoLevel()) cw = width(names[c].first);
    for (const auto& s : cells.back()) cw = std::max(cw, width(s));
    w.push_back(cw);
  }

  // Top headings of a two-level table: a run of columns with the same first
  // level shows it once, over the run; widen the run's last column to fit.
  struct Run { size_t from, to; };
  // Half-open ranges that together cover every column once, in order; equal names that aren't
  // adjacent stay separate runs.
  std::vector<Run> runs;
  if (two) {
    for (size_t c = 0; c < t.cols();) {
      size_t e = c + 1;
      while (names[c].twoLevel() && e < t.cols() && names[e].twoLevel() && names[e].first == names[c].first) ++e;
      size_t span = 0;
      for (size_t k = c; k < e; ++k) span += w[k] + (k > c ? 2 : 0);
      size_t need = width(names[c].first);
      // Widths 5 and 6 with their gap span 13; a heading of 16 adds 3 to the last column, making
      // it 9.
      if (need > span) w[e - 1] += need - span;
      runs.push_back({c, e});
      c = e;
    }
  }

  std::string labelPad;
  for (size_t p = 0; p < parts; ++p) labelPad += std::string(labelWidth[p], ' ') + (p + 1 < parts ? "  " : "");

  if (two) {
    std::string top = labelPad;
    for (const auto& run : runs) {
      // Measured again, since the widening above may have changed the run's last column.
      size_t span = 0;
      for (size_t k = run.from; k < run.to; ++k) span += w[k] + (k > run.from ? 2 : 0);
      top += "  ";
      const auto& n = names[run.from];
      // A shared heading starts at the run's left edge; a one-level name is right-aligned like the
      // cells below it.
      top += n.twoLevel() ? padRight(n.first, span) : padLeft(n.first, span);
    }
    rstripInto(out, top);
    std::string sub = labelPad;
    for (size_t c = 0; c < t.cols(); ++c) sub += "  " + padLeft(names[c].second, w[c]);
    rstripInto(out, sub);
  } else {
    std::string head = labelPad;
    for (size_t c = 0; c < t.cols(); ++c) head += "  " + padLeft(names[c].first, w[c]);
    rstripInto(out, head);
  }

  for (size_t r = 0; r < t.rows(); ++r) {
    std::string line;
    for (size_t p = 0; p < parts; ++p) line += padRight(labelText[p][r], labelWidth[p]) + (p + 1 < parts ? "  " : "");
    for (size_t c = 0; c < t.cols(); ++c) line += "  " + padLeft(cells[c][r], w[c]);
    rstripInto(out, line);
  }
  return out;
}

void printFrame(const Table& table, std::string_view title) { output::out(formatFrame(table, title)); }

}  // namespace corvane
