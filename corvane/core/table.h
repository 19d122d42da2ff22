#pragma once
// Table: a small typed column table, the console's data frame.
//
// A Table is a list of named columns of equal length plus one row label per
// row. Invariants, kept by every operation:
//  - every column has exactly rows() cells, and labels().size() == rows();
//  - column names are unique (a name is one text, or a pair of texts for a
//    two-level header such as ("price", "mean"));
//  - row labels are Values (a whole number, a text, a date-time, or a tuple
//    for several keys); they need not be unique; a fresh table is labelled
//    0, 1, 2 ...; filtering and sorting keep each row's label.
//
// A Column has one type: Int (int64), Double, Text, Bool or Any (a Value per
// cell, for mixed or structured cells). Any cell may be missing: in a Double
// column a NaN is missing (as in the data frames the commands were designed
// against, 0/0 and a missing input are the same "no value"); in an Any
// column a null or a NaN float is missing. Writing a cell of another kind
// widens the column: Int + Double -> Double, any other mix -> Any; nothing is
// ever lost or rounded by a write. A column of type Any that holds no value
// yet (such as one appendRow adds) takes the type of the first value written. `narrowed()` goes the other way, to the
// most specific type that holds every present cell.
//
// Reading a missing cell as a Value gives NaN (a float) in an Int or Double
// column and null in the others; `missing(i)` asks directly.
//
// Every misuse (unknown column, length mismatch, text where a number is
// needed) throws TableError with a message. Not thread-safe; a Table is a
// plain value: copy it to keep a version.
#include "corvane/core/value.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct TableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A column's name: one level ("price"), or two ("price", "mean") as group-by
// results and side-by-side joins make. A name with an empty second level is
// a one-level name, also inside a two-level table.
struct ColumnName {
  std::string first;
  std::string second;

  ColumnName() = default;
  ColumnName(const char* name) : first(name) {}
  ColumnName(std::string name) : first(std::move(name)) {}
  ColumnName(std::string top, std::string sub) : first(std::move(top)), second(std::move(sub)) {}

  bool twoLevel() const { return !second.empty(); }
  // "price" or "price / mean".
  std::string text() const { return second.empty() ? first : first + " / " + second; }
  friend bool operator==(const ColumnName&, const ColumnName&) = default;
  friend auto operator<=>(const ColumnName&, const ColumnName&) = default;
};

enum class ColumnType { Int, Double, Text, Bool, Any };

// True when a Value stands for "no value": null or a NaN float.
bool isMissing(const Value& v);

// Total order over cell values used by sorting, grouping and min/max: numbers
// (bools as 0/1) by value, then texts (by code point), then dates and
// date-times (by their ISO text), then tuples and lists (member by member),
// then anything else by its JSON text. Missing values are not ordered here;
// callers put them last.
std::weak_ordering compareValues(const Value& a, const Value& b);

class Column {
 public:
  // `n` missing cells of the given type.
  explicit Column(ColumnType type = ColumnType::Any, size_t n = 0);

  static Column ints(std::vector<std::int64_t> cells);
  static Column doubles(std::vector<double> cells);
  static Column texts(std::vector<std::string> cells);
  static Column bools(std::vector<bool> cells);
  // Cells taken from Values: Int when every present cell is an integer,
  // Double when every one is a number, Text / Bool likewise, else Any.
  // (1.0 is a float, so [1, 1.0] gives Double; `narrowed` goes further.)
  static Column fromValues(const std::vector<Value>& cells);

  ColumnType type() const { return type_; }
  size_t size() const { return size_; }
  bool missing(size_t i) const;

  Value get(size_t i) const;
  // Writes a cell, widening the column's type when the value needs it
  // (see the Table invariants). A missing Value makes the cell missing.
  void set(size_t i, const Value& v);
  void push(const Value& v);
  void setMissing(size_t i);

  // The cell as a number: Int, Double, Bool, or a number in an Any column;
  // NaN when missing. Text throws TableError.
  double number(size_t i) const;
  // The cell of a Text column (empty when missing); other types throw.
  const std::string& text(size_t i) const;
  // The cell of an Int column (0 when missing); other types throw.
  std::int64_t integer(size_t i) const;

  // Every missing cell set to `v` (the column widens when needed).
  void fillMissing(const Value& v);

  // The cells at `rows`, in that order (a row may repeat).
  Column take(const std::vector<size_t>& rows) const;

  // The most specific type: a column whose present cells are all whole
  // numbers (integers, or finite floats with no fraction within the int64
  // range) becomes Int; all numbers: Double; all texts: Text; all bools:
  // Bool; otherwise it stays Any. Missing cells stay missing.
  Column narrowed() const;

 private:
  // The grouping, sorting and aggregation kernels read the typed cells in
  // place instead of through a Value per cell.
  friend class Table;
  friend struct ColumnCellsAccess;

  void widenFor(const Value& v);
  void store(size_t i, const Value& v);  // v present and fitting type_
  void convertTo(ColumnType t);

  ColumnType type_;
  size_t size_ = 0;
  // Only the vector of type_ is used; `absent_` marks missing cells of Int,
  // Text and Bool columns (Double uses NaN, Any uses null).
  std::vector<std::int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<std::string> texts_;
  std::vector<std::uint8_t> bools_;
  std::vector<Value> values_;
  std::vector<std::uint8_t> absent_;
};

inline bool Column::missing(size_t i) const {
  if (i >= size_) throw TableError("row " + std::to_string(i) + " out of range");
  switch (type_) {
    case ColumnType::Double: return doubles_[i] != doubles_[i];  // NaN
    case ColumnType::Any: return isMissing(values_[i]);
    default: return absent_[i] != 0;
  }
}

// Aggregations. All skip missing cells:
//   Sum      0 over no cells; integers stay integers (bools count as 0/1;
//            an int64 overflow gives a float sum)
//   Mean, Median   NaN over no cells; median of an even count is the mean of
//            the two middle values
//   Min, Max numbers or texts; missing over no cells
//   Count    number of present cells;  Size  number of cells, missing too
//   NUnique  number of distinct present cells (1 and 1.0 are one)
//   First, Last   the first / last present cell; missing over none
// Sum, Mean and Median of text throw TableError.
enum class AggFn { Sum, Mean, Median, Min, Max, Count, Size, NUnique, First, Last };

// "sum", "mean", "median", "min", "max", "count", "size", "nunique", "first",
// "last".
std::string_view aggName(AggFn fn);

// The aggregate of the whole column, or of the cells at `rows`.
Value aggregate(const Column& c, AggFn fn);
Value aggregate(const Column& c, AggFn fn, const std::vector<size_t>& rows);

// The q-quantile (0 <= q <= 1) of the present cells with linear
// interpolation between the two nearest ranks (pandas' and numpy's default):
// position q x (n - 1) in the sorted values. NaN when no cell is present;
// q outside [0, 1] or text cells throw TableError.
double quantile(const Column& c, double q);

// Running sum from the top; a missing cell stays missing and adds nothing.
// Int stays Int, otherwise Double.
Column cumsum(const Column& c);

// Rolling window over the last `window` rows up to and including each row
// (Sum, Mean, Median, Min or Max): missing while fewer than `window` rows are
// behind, and wherever the window holds a missing cell. A Double column.
Column rolling(const Column& c, size_t window, AggFn fn);
// The same for the standard deviation with `ddof` (0: population, 1: sample).
Column rollingStd(const Column& c, size_t window, int ddof);

// Indicator helpers over number columns; all give Double columns.
// Wilder's moving average: an exponentially weighted mean with factor 1/n in
// its recursive form without bias adjustment (the first present value, then
// prev + (x - prev) / n). Missing cells are skipped: they neither reset nor
// weigh the mean, and stay missing. A row gets a value only once n present
// cells have been seen. n of 0 throws TableError.
Column wwma(const Column& c, size_t n);
// Each cell minus the one before it; missing in the first row and wherever
// either cell is missing.
Column diff(const Column& c);
// Every present cell rounded to `digits` decimals, ties to even on the exact
// binary value (py::round). Int columns come back unchanged for digits >= 0;
// Text, Bool and Any columns throw TableError.
Column rounded(const Column& c, int digits);

// One aggregated output column: `fn` over `source`. Its name is `name` when
// given, else the aggregation's name ("mean"): in a two-level result the
// column is (source, name), in a one-level result just `name` when given,
// else the source's name.
struct Agg {
  ColumnName source;
  AggFn fn = AggFn::Sum;
  std::string name;

  Agg(ColumnName src, AggFn f, std::string n = "") : source(std::move(src)), fn(f), name(std::move(n)) {}
};

struct SortKey {
  ColumnName column;
  bool ascending = true;
  // When >= 0 the key is the row label (part `labelPart` of a tuple label,
  // or the label itself for part 0 of a plain label) instead of a column.
  int labelPart = -1;

  static SortKey byLabel(int part = 0, bool ascending = true) {
    return SortKey{ColumnName{}, ascending, part};
  }
};

enum class JsonOrient {
  Records,  // [{"col": cell, ...}, ...]; labels left out
  Split,    // {"columns": [...], "index": [...], "data": [[...], ...]}
  Table,    // {"schema": {"fields": [...], "primaryKey": ["index"]},
            //  "data": [{"index": label, "col": cell, ...}, ...]}
};

class Table {
 public:
  Table() = default;

  // One row per record (a map of column name to value), labelled 0, 1, ...;
  // columns in order of first appearance; a key a record lacks is missing
  // there. Column types as Column::fromValues. A record that is no map
  // throws TableError.
  static Table fromRecords(const std::vector<Value>& records);
  // Named columns of equal length, labelled 0, 1, ...
  static Table fromColumns(std::vector<std::pair<ColumnName, Column>> columns);

  size_t rows() const { return labels_.size(); }
  size_t cols() const { return columns_.size(); }
  bool empty() const { return labels_.empty(); }
  // True when the table holds no cell at all: no rows, or no columns (a
  // table of labels only is as empty as one without rows).
  bool noRowsOrColumns() const { return labels_.empty() || columns_.empty(); }
  const std::vector<ColumnName>& columnNames() const { return names_; }
  bool has(const ColumnName& name) const;
  bool twoLevel() const;  // some column has a two-level name

  const Column& col(const ColumnName& name) const;
  Column& col(const ColumnName& name);
  const Column& col(size_t index) const { return columns_.at(index); }

  Value at(size_t row, const ColumnName& name) const;
  // The cell of `row` in the named column, or `fallback` when the table has
  // no such column (a row out of range still throws TableError). For
  // reading optional fields from tables built out of outside data.
  Value cell(size_t row, const ColumnName& name, const Value& fallback = nullptr) const;
  void set(size_t row, const ColumnName& name, const Value& v);

  const Value& label(size_t row) const { return labels_.at(row); }
  const std::vector<Value>& labels() const { return labels_; }
  void setLabels(std::vector<Value> labels);   // one per row
  void setLabelsFromColumn(const ColumnName& name);  // the column leaves the table
  void resetLabels();                          // 0, 1, 2 ...
  // The first row with this label (1 and 1.0 are one label).
  std::optional<size_t> find(const Value& label) const;

  // Adds a column at the end, or replaces the column of that name in its
  // place. It must have rows() cells; a table without columns and rows takes
  // its length from the first column.
  void addColumn(const ColumnName& name, Column c);
  void drop(const std::vector<ColumnName>& names);
  void rename(const ColumnName& from, const ColumnName& to);
  Table select(const std::vector<ColumnName>& names) const;
  // Every column name becomes (top, name): for placing tables side by side
  // under headings. Two-level names throw.
  Table prefixed(const std::string& top) const;

  // Room for `rows` rows in the labels and every column, so that appending
  // rows up to that count moves no cells. Changes nothing else.
  void reserve(size_t rows);

  // Appends one row under `label` holding `cells` in the named columns and
  // missing cells elsewhere; a name the table lacks adds that column.
  void appendRow(const Value& label, const std::vector<std::pair<ColumnName, Value>>& cells);
  // The same with the cells as a record (a map of one-level names).
  void appendRecord(const Value& label, const Value& cells);

  // A row as a map of column name (text form) to cell.
  Value row(size_t i) const;
  // Every row as such a map; labels left out.
  std::vector<Value> toRecords() const;

  Table take(const std::vector<size_t>& rows) const;
  Table filter(const std::function<bool(const Table&, size_t row)>& keep) const;
  // Stable sort by the keys in order; in each key missing cells go last,
  // whatever the direction.
  Table sorted(const std::vector<SortKey>& keys) const;
  // Every column narrowed (Column::narrowed).
  Table narrowed() const;
  // Every missing cell set to `v`.
  void fillMissing(const Value& v);
  // Every Int and Double column rounded to `digits` decimals (see
  // `rounded`); other columns stay as they are.
  Table roundedNumbers(int digits) const;

  // One row per distinct combination of the key columns, labelled by the key
  // (a tuple of the key values for several keys), holding the aggregations
  // in their order. Groups are in ascending key order (compareValues,
  // missing keys last and kept as their own group) when `sortKeys`, else in
  // order of first appearance. `twoLevel` names the columns (source, agg).
  Table groupBy(const std::vector<ColumnName>& keys, const std::vector<Agg>& aggs,
                bool twoLevel = true, bool sortKeys = true) const;

  // Rows put in fixed-width bins of `keys` (one whole number per row, such
  // as seconds of wall-clock time): bin b holds keys in [b, b + width) with
  // b a multiple of `width`. Every bin from the lowest key's to the highest
  // key's is present, empty ones included (their sums and counts are 0),
  // labelled by its start b. More than 1,000,000 bins throw TableError.
  Table resample(const std::vector<std::int64_t>& keys, std::int64_t width,
                 const std::vector<Agg>& aggs, bool twoLevel = true) const;

  // The two tables side by side, matched by row label: the rows of `a` in
  // their order, then the rows whose label only `b` has, in theirs. Columns of
  // `a` then of `b`; a name both have is taken from `a`. Cells a side lacks
  // are missing. Where a label repeats, its first row is used.
  static Table joinOnLabels(const Table& a, const Table& b);

  // JSON text form (see JsonOrient). Missing and non-finite cells are null;
  // dates and date-times are their ISO text; tuples and sets are lists;
  // two-level names are written "price / mean". The Table layout types
  // fields as "integer", "number", "string", "boolean", "datetime" or "any",
  // names the label field "index" and makes it the primary key.
  Value toJson(JsonOrient orient) const;

 private:
  size_t indexOf(const ColumnName& name) const;  // throws when absent
  std::optional<size_t> tryIndexOf(const ColumnName& name) const;
  // Group g holds the rows order[offsets[g]] .. order[offsets[g + 1] - 1],
  // each group's rows ascending.
  Table aggregateGroups(const std::vector<size_t>& order, const std::vector<size_t>& offsets,
                        std::vector<Value> labels, const std::vector<Agg>& aggs,
                        bool twoLevel) const;

  std::vector<ColumnName> names_;
  std::vector<Column> columns_;
  std::vector<Value> labels_;
};

// Renderings of a table as maps, for answers built from outside data.

// The column map: each column (in column order) with its cells by row (in
// row order). Labels keep their kind (a column's label is its name's text;
// rows keep their Values, positions 0, 1 ... where the table has no labels
// of its own) and cells are not converted: a missing number stays NaN (it
// does not become null; a missing cell of a text or mixed column is null,
// as it reads), a date-time stays a date-time.
struct ColumnCells {
  Value label;
  std::vector<std::pair<Value, Value>> cells;  // (row label, cell)
};
std::vector<ColumnCells> columnMap(const Table& t);
// The same as a Value map. A Value map has text keys only, so each label
// becomes its text form (py::str: 0 -> "0", a date-time
// "2024-09-28 00:00:00"); two row labels of the same text share one key, the
// later cell in the earlier place.
Value columnMapValue(const Table& t);

// The statement map: period key -> {row label text -> cell}. A column whose
// label is a point in time (a date-time text "2024-09-28 00:00:00", with or
// without an offset) is keyed by its calendar date on its own clock
// ("2024-09-28"); any other by its text. Columns that fall on one key share
// it: the later column's cells, in the first one's place. A missing cell is
// null; others are kept as they are. Throws TableError when a row label
// occurs twice, since its cells could not be told apart.
Value statementMap(const Table& t);

}  // namespace corvane
