/*
 * Computes the closing-order cells of a position and turns a table of positions into its printed
 * form with a totals row. The order of work in totalFrame matters: sums come first, then the
 * weighted percentages that read the totals row, and the display formatting last, because it
 * replaces numbers with text. Formatting goes column by column through mapColumn, which collects
 * the new cells and then swaps in a rebuilt column. The closing-order cells are made separately,
 * one row at a time, and share only the money format.
 */
#include "stravik/cmds/portfolio/totals.h"

#include "corvane/core/numeric.h"
#include "corvane/core/pyfmt.h"

#include <cmath>

namespace stravik::cmds::portfolio {

using corvane::Column;
using corvane::Table;
using corvane::Value;

const std::vector<std::string>& POSITION_COLUMNS() {
  // Built on the first call and kept for the life of the program, so callers may hold on to the
  // reference.
  static const std::vector<std::string> v = {
      "type",          "sym",           "conId",      "PC",       "date",          "strike",
      "exch",          "position",      "averageCost", "marketPrice", "closeOrder", "closeOrderValue",
      "closeOrderProfit", "marketValue", "totalCost", "unrealizedPNLPer", "unrealizedPNL", "dailyPNL",
      "%",             "delta",         "gamma",      "theta",    "vega",          "dollarValue",
  };
  return v;
}

namespace {

std::string money(double x) { return corvane::py::formatValue(Value(x), ",.2f"); }

// A cell read as a number: numbers as they are, a text that reads as a
// float; nullopt for a missing cell or any other text.
std::optional<double> numeric(const Value& v) {
  // Missing cells are ruled out before the type tests, so callers can treat nullopt as "nothing to
  // calculate with".
  if (corvane::isMissing(v)) return std::nullopt;
  if (v.is_number() || v.is_boolean()) return corvane::asDouble(v);
  if (v.is_string()) return corvane::py::parseFloat(v.get<std::string>());
  return std::nullopt;
}

void replaceColumn(Table& df, const std::string& name, const std::vector<Value>& cells) {
  df.addColumn(name, Column::fromValues(cells));
}

// Every cell through `show`, the column rebuilt from what it gives.
template <class F>
void mapColumn(Table& df, const std::string& name, F show) {
  std::vector<Value> cells;
  cells.reserve(df.rows());
  // All cells are read before the column is replaced, so `show` sees only the old values.
  for (size_t i = 0; i < df.rows(); ++i) cells.push_back(show(df.at(i, name)));
  replaceColumn(df, name, cells);
}

// A number column shown with a format spec; missing cells become "", a
// text that reads as no number stays as it is.
void showNumbers(Table& df, const std::string& name, std::string_view spec) {
  mapColumn(df, name, [&](const Value& v) -> Value {
    if (corvane::isMissing(v)) return "";
    auto x = numeric(v);
    if (!x) return v;
    return corvane::py::formatValue(Value(*x), spec);
  });
}

// Needs the totals row in place and the columns still unformatted. With costs 300 and -100 the
// total is 200; percentages of 10 and 20 then weigh 10 x 300 / 200 = 15 and 20 x 100 / 200 = 10,
// and the totals row gets 25.
void weightedPercent(Table& df, size_t positions) {
  size_t total = positions;  // the totals row is the last one
  double k = corvane::asDouble(df.at(total, "totalCost"));
  std::vector<Value> cells(df.rows(), Value(0.0));
  // Also false for a NaN total, so in that case too the column keeps its zeros and nothing is
  // divided.
  if (std::abs(k) > 0) {
    double sum = 0;
    for (size_t i = 0; i < positions; ++i) {
      auto pct = numeric(df.at(i, "%"));
      auto cost = numeric(df.at(i, "totalCost"));
      if (!pct || !cost) {
        // A row that cannot be weighted is marked missing, not 0, and adds nothing to the sum.
        cells[i] = Value();
        continue;
      }
      double w = *pct * std::abs(*cost) / k;
      cells[i] = w;
      if (!std::isnan(w)) sum += w;
    }
    cells[total] = sum;
  }
  replaceColumn(df, "w%", cells);
}

}  // namespace

CloseCells closeOrderCells(const brimo::State::ClosePrice& close, double position, double multiplier,
                           double averageCost) {
  bool isLong = position > 0;
  // A long's closing price is negative in this convention. Two contracts at -2, multiplier 100,
  // average cost 150: -(-400 + 300) = 100. For a short of -2 closed at 1: -200 - (-300) = 100.
  auto profit = [&](double qty, double price) {
    double value = qty * price * multiplier;
    return isLong ? -(value + averageCost * qty) : value - averageCost * qty;
  };
  CloseCells out;
  if (const double* price = std::get_if<double>(&close)) {
    // A single price stays a number, while a ladder is stored as text.
    out.closeOrder = *price;
    out.value = money(*price * position * multiplier);
    out.profit = money(profit(position, *price));
    return out;
  }
  std::string order;
  for (const auto& [qty, price] : std::get<std::vector<std::pair<double, double>>>(close)) {
    // The three texts grow together, so testing one is enough to place the blanks in all of them.
    // An empty ladder leaves all three empty.
    if (!order.empty()) {
      order += ' ';
      out.value += ' ';
      out.profit += ' ';
    }
    order += corvane::py::repr(corvane::makeTuple({qty, price}));
    out.value += money(qty * price * multiplier);
    out.profit += money(profit(qty, price));
  }
  out.closeOrder = order;
  return out;
}

std::optional<Table> totalFrame(Table df, bool costPrice) {
  if (df.rows() == 0) return std::nullopt;
  // Taken before the totals row is appended, so it is both the number of positions and the index
  // of that row.
  size_t positions = df.rows();

  std::vector<std::string> totalCols = {"marketValue", "totalCost", "unrealizedPNL", "dailyPNL", "%",
                                        "delta",       "gamma",     "theta",         "vega",     "dollarValue"};
  if (costPrice) {
    totalCols.push_back("averageCost");
    totalCols.push_back("marketPrice");
  }

  // The totals row.
  std::vector<std::pair<corvane::ColumnName, Value>> sums;
  bool noZero = true;
  for (const auto& name : totalCols) {
    Value s = corvane::aggregate(df.col(name), corvane::AggFn::Sum);
    if (corvane::asDouble(s) == 0) noZero = false;
    sums.emplace_back(name, s);
  }
  df.appendRow("Total", sums);
  size_t total = positions;
  double mv = corvane::asDouble(df.at(total, "marketValue"));
  double tc = corvane::asDouble(df.at(total, "totalCost"));
  // Value 110 against cost 100 gives 10 / 105 x 100, about 9.52. Otherwise the plain sum of the
  // "%" cells stays.
  if (noZero && mv + tc != 0) df.set(total, "%", (mv - tc) / ((mv + tc) / 2) * 100);
  // No closing order prices the whole account: blank like the other cells
  // the totals row does not sum (a missing number would print "NaN").
  if (df.has("closeOrder")) df.set(total, "closeOrder", "");

  try {
    weightedPercent(df, positions);
  } catch (const std::exception&) {
    // The column has to exist even after a failure, because it is formatted by name below.
    replaceColumn(df, "w%", std::vector<Value>(df.rows(), Value(0.0)));
  }

  mapColumn(df, "conId", [](const Value& v) -> Value {
    auto x = numeric(v);
    // The finite test comes before the cast, since converting NaN or infinity to an integer is
    // undefined in C++.
    if (!x || *x == 0 || !std::isfinite(*x)) return "";
    return corvane::py::formatValue(Value(static_cast<long long>(std::trunc(*x))), "d");
  });

  for (const std::string name : {"marketPrice", "averageCost", "strike"}) {
    // Decided over the whole column before any cell changes. If each text reads as a number, the
    // texts become numbers; one that does not makes the numeric texts show as formatted prices
    // instead.
    bool allNumbers = true;
    for (size_t i = 0; i < df.rows() && allNumbers; ++i) {
      Value v = df.at(i, name);
      allNumbers = corvane::isMissing(v) || numeric(v).has_value();
    }
    mapColumn(df, name, [&](const Value& v) -> Value {
      if (corvane::isMissing(v)) return "";
      if (!v.is_string()) return v;
      if (allNumbers) return *numeric(v);
      const auto& s = v.get_ref<const std::string&>();
      // Empty texts and texts holding a blank pass through untouched, without an attempt to read
      // them as a price.
      if (s.empty() || s.find(' ') != std::string::npos) return v;
      auto x = numeric(v);
      return x ? Value(corvane::fmtPrice(*x)) : v;
    });
  }

  // From here on these cells are text, so any new arithmetic on them belongs above this loop.
  for (const std::string name : {"%", "w%", "unrealizedPNLPer", "unrealizedPNL", "dailyPNL", "totalCost", "marketValue"})
    showNumbers(df, name, ",.2f");
  showNumbers(df, "position", ",.10g");
  return df;
}

}  // namespace stravik::cmds::portfolio
