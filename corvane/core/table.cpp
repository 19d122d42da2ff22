/*
 * Holds tabular data column by column, each column in one typed vector, and sorts, groups, bins,
 * joins and exports it. A Column chooses its storage from its cells and widens when a value does
 * not fit; a Table keeps names, columns and row labels in step. Sorting and grouping turn typed
 * cells into ranks or integer words, and fall back to compareValues on Values for other cells,
 * with the same order as the result. groupBy and resample both reduce the rows to `order` and
 * `offsets`, from which aggregateGroups builds the new Table.
 */
#include "corvane/core/table.h"

#include "corvane/core/pyfmt.h"
#include "corvane/core/series.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <unordered_map>

namespace corvane {
namespace {

// What one cell holds, where ColumnType says what a whole column stores. Dates, tuples, lists and
// other nested values are all Other, and only an Any column can hold them.
enum class Kind { Missing, Int, Double, Text, Bool, Other };

// An unsigned number above 2^63 - 1 has no std::int64_t form, so it counts as Double and keeps a
// column from being typed Int. A float NaN counts as missing, just like null, while infinities are
// ordinary Doubles.
Kind kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return Kind::Missing;
    case Value::value_t::number_integer: return Kind::Int;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? Kind::Double
                 : Kind::Int;
    case Value::value_t::number_float: return std::isnan(v.get<double>()) ? Kind::Missing : Kind::Double;
    case Value::value_t::string: return Kind::Text;
    case Value::value_t::boolean: return Kind::Bool;
    default: return Kind::Other;
  }
}

ColumnType typeFor(Kind k) {
  switch (k) {
    case Kind::Int: return ColumnType::Int;
    case Kind::Double: return ColumnType::Double;
    case Kind::Text: return ColumnType::Text;
    case Kind::Bool: return ColumnType::Bool;
    default: return ColumnType::Any;
  }
}

// An integer fits a Double column without changing its type, so one beyond 2^53 may be stored
// there as the nearest double. A boolean does not fit a number column; storing one widens the
// column instead.
bool fits(ColumnType t, Kind k) {
  switch (t) {
    case ColumnType::Int: return k == Kind::Int;
    case ColumnType::Double: return k == Kind::Int || k == Kind::Double;
    case ColumnType::Text: return k == Kind::Text;
    case ColumnType::Bool: return k == Kind::Bool;
    case ColumnType::Any: return true;
  }
  return true;
}

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// The bounds lie a little inside the std::int64_t range, which ends near 9.223e18, so the cast in
// Column::narrowed cannot overflow. NaN and infinities fail the first test.
bool wholeInRange(double x) {
  return std::isfinite(x) && x == std::trunc(x) && x >= -9.2e18 && x <= 9.2e18;
}

// The order between values of different kinds, used by compareValues before it looks at contents:
// numbers and booleans, texts, dates and date-times, lists and tuples, then the rest. The number 5
// therefore sorts before the text "1".
int rank(const Value& v) {
  if (v.is_number() || v.is_boolean()) return 0;
  if (v.is_string()) return 1;
  auto tag = valueTag(v);
  if (tag == kDateTag || tag == kDateTimeTag) return 2;
  if (v.is_array() || tag == kTupleTag) return 3;
  return 4;
}

// The type word for the schema that toJson writes. An Any column is called datetime or date only
// if at least one cell is present and all present cells carry that tag; a mixture of the two, or a
// column with nothing in it, gives "any".
std::string typeName(const Column& c) {
  switch (c.type()) {
    case ColumnType::Int: return "integer";
    case ColumnType::Double: return "number";
    case ColumnType::Text: return "string";
    case ColumnType::Bool: return "boolean";
    case ColumnType::Any: break;
  }
  bool any = false, allDateTime = true, allDate = true;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c.missing(i)) continue;
    any = true;
    Value v = c.get(i);
    auto tag = valueTag(v);
    allDateTime = allDateTime && tag == kDateTimeTag;
    allDate = allDate && tag == kDateTag;
  }
  if (any && allDateTime) return "datetime";
  if (any && allDate) return "date";
  return "any";
}

// JSON has no number for NaN or infinity, so both become null. Dates lose their tag and become
// plain text, and lists, tuples and sets become arrays, converted member by member through this
// same function. Other objects are passed on whole, without a look at their members.
Value cellJson(const Value& v) {
  if (isMissing(v)) return nullptr;
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  auto tag = valueTag(v);
  if (tag == kDateTag || tag == kDateTimeTag) return members(v);
  if (tag == kTupleTag || tag == kSetTag || v.is_array()) {
    Value out = Value::array();
    for (const auto& m : (v.is_array() ? v : members(v))) out.push_back(cellJson(m));
    return out;
  }
  return v;
}

// Two missing labels count as the same one, whether null or NaN. Present labels are equal when
// compareValues ties them, so 1 and 1.0 match.
bool sameLabel(const Value& a, const Value& b) {
  bool ma = isMissing(a), mb = isMissing(b);
  if (ma || mb) return ma && mb;
  return compareValues(a, b) == 0;
}

// Orders key vectors for grouping: member by member, missing last.
struct KeyLess {
  // The map in groupBy relies on this being a strict order in which equal keys tie. Two missing
  // members tie and the next member decides; if only one is missing, `mb` puts the present one
  // first, so {1, 5} comes before {1, missing}.
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      bool ma = isMissing(a[i]), mb = isMissing(b[i]);
      if (ma && mb) continue;
      if (ma != mb) return mb;
      auto c = compareValues(a[i], b[i]);
      if (c != 0) return c < 0;
    }
    return a.size() < b.size();
  }
};

// Collects the present cells of the given rows as doubles, in row order, for the mean, median and
// quantile. A present text throws, but a text column whose chosen cells are all missing gives an
// empty list, which the callers answer with NaN.
std::vector<double> presentNumbers(const Column& c, std::span<const size_t> rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (size_t i : rows) {
    if (c.type() == ColumnType::Text && !c.missing(i)) {
      throw TableError("a text column has no numeric aggregate");
    }
    double x = c.number(i);
    if (!std::isnan(x)) out.push_back(x);
  }
  return out;
}

std::vector<size_t> allRows(size_t n) {
  std::vector<size_t> r(n);
  for (size_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

// Number columns report a gap as NaN and the others as null. isMissing accepts both, so callers
// should test with it and not with is_null().
Value missingFor(ColumnType t) {
  return t == ColumnType::Int || t == ColumnType::Double ? Value(nan()) : Value();
}

// The type a result column starts with in aggregateGroups. It is not final: Column::set may widen
// it, as when one group's integer sum overflows and comes back as a double. Min, Max, First and
// Last keep the source's type.
ColumnType resultType(const Column& src, AggFn fn) {
  switch (fn) {
    case AggFn::Mean:
    case AggFn::Median: return ColumnType::Double;
    case AggFn::Count:
    case AggFn::Size:
    case AggFn::NUnique: return ColumnType::Int;
    case AggFn::Sum:
      if (src.type() == ColumnType::Int || src.type() == ColumnType::Bool) return ColumnType::Int;
      if (src.type() == ColumnType::Double) return ColumnType::Double;
      return ColumnType::Any;
    default: return src.type();
  }
}

}  // namespace

bool isMissing(const Value& v) {
  return v.is_null() || (v.is_number_float() && std::isnan(v.get<double>()));
}

// Gives one order to all present values, on which sorting, grouping, label lookup and distinct
// counts depend. Callers sort out missing values with isMissing first; inside lists the function
// does that itself.
std::weak_ordering compareValues(const Value& a, const Value& b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 0: {
      auto asInt = [](const Value& v, std::int64_t& out) {
        if (v.is_boolean()) { out = v.get<bool>() ? 1 : 0; return true; }
        if (kindOf(v) == Kind::Int) { out = v.get<std::int64_t>(); return true; }
        return false;
      };
      // Two integers are compared as integers because doubles would tie neighbours beyond 2^53,
      // such as 9007199254740992 and 9007199254740993. Booleans join in as 0 and 1, so true equals
      // 1. Only when one side is a float are both turned into doubles.
      std::int64_t ia = 0, ib = 0;
      if (asInt(a, ia) && asInt(b, ib)) return ia <=> ib;
      double da = a.is_boolean() ? (a.get<bool>() ? 1.0 : 0.0) : a.get<double>();
      double db = b.is_boolean() ? (b.get<bool>() ? 1.0 : 0.0) : b.get<double>();
      // NaN ties with NaN and comes after the other numbers; plain < would find it neither below
      // nor above anything and break the order.
      if (std::isnan(da) || std::isnan(db)) return std::isnan(da) <=> std::isnan(db);
      if (da < db) return std::weak_ordering::less;
      if (da > db) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
    case 1: return a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>()) <=> 0;
    // Dates are compared as their texts, which in one ISO layout is order in time. A bare date
    // comes before a date-time of the same day, being its prefix. Offsets are not applied, so the
    // written clock decides.
    case 2: return members(a).get_ref<const std::string&>().compare(members(b).get_ref<const std::string&>()) <=> 0;
    case 3: {
      const Value& la = a.is_array() ? a : members(a);
      const Value& lb = b.is_array() ? b : members(b);
      // The first differing member decides, with missing members last. If one list runs out first
      // it is the smaller: [1, 2] comes before [1, 2, 0].
      for (size_t i = 0; i < la.size() && i < lb.size(); ++i) {
        bool ma = isMissing(la[i]), mb = isMissing(lb[i]);
        if (ma && mb) continue;
        if (ma != mb) return ma ? std::weak_ordering::greater : std::weak_ordering::less;
        auto c = compareValues(la[i], lb[i]);
        if (c != 0) return c;
      }
      return la.size() <=> lb.size();
    }
    // Other objects have no natural order; comparing their dumped text at least gives a repeatable
    // one, so equal objects end up in one group.
    default: return a.dump().compare(b.dump()) <=> 0;
  }
}

// ---------------------------------------------------------------- Column

Column::Column(ColumnType type, size_t n) : type_(type), size_(n) {
  // All cells start out missing. Int, Text and Bool need absent_ (1 means missing) beside a
  // placeholder cell, while Double uses NaN and Any uses null as the mark and leave absent_ empty.
  // Code that touches absent_ has to respect this split.
  switch (type_) {
    case ColumnType::Int: ints_.assign(n, 0); absent_.assign(n, 1); break;
    case ColumnType::Double: doubles_.assign(n, nan()); break;
    case ColumnType::Text: texts_.assign(n, std::string()); absent_.assign(n, 1); break;
    case ColumnType::Bool: bools_.assign(n, 0); absent_.assign(n, 1); break;
    case ColumnType::Any: values_.assign(n, Value()); break;
  }
}

Column Column::ints(std::vector<std::int64_t> cells) {
  Column c(ColumnType::Int, 0);
  c.size_ = cells.size();
  c.ints_ = std::move(cells);
  c.absent_.assign(c.size_, 0);
  return c;
}

// No mask is filled in: a NaN among the cells is itself the mark for missing, which lets rolling,
// diff and the like hand over their result vectors directly.
Column Column::doubles(std::vector<double> cells) {
  Column c(ColumnType::Double, 0);
  c.size_ = cells.size();
  c.doubles_ = std::move(cells);
  return c;
}

Column Column::texts(std::vector<std::string> cells) {
  Column c(ColumnType::Text, 0);
  c.size_ = cells.size();
  c.texts_ = std::move(cells);
  c.absent_.assign(c.size_, 0);
  return c;
}

Column Column::bools(std::vector<bool> cells) {
  Column c(ColumnType::Bool, cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    c.bools_[i] = cells[i] ? 1 : 0;
    c.absent_[i] = 0;
  }
  return c;
}

// Picks the narrowest type that holds all present cells. [1, null, 2.5] becomes Double with a gap
// in the middle, and [1, "a"] becomes Any. Booleans are not numbers here, so [1, true] is Any as
// well, and so is a list with nothing present.
Column Column::fromValues(const std::vector<Value>& cells) {
  bool any = false, allInt = true, allNum = true, allText = true, allBool = true;
  for (const auto& v : cells) {
    Kind k = kindOf(v);
    if (k == Kind::Missing) continue;
    any = true;
    allInt = allInt && k == Kind::Int;
    allNum = allNum && (k == Kind::Int || k == Kind::Double);
    allText = allText && k == Kind::Text;
    allBool = allBool && k == Kind::Bool;
  }
  // The order of the tests matters: a list of integers satisfies both allInt and allNum, and has
  // to stop at Int.
  ColumnType t = !any ? ColumnType::Any
                 : allInt  ? ColumnType::Int
                 : allNum  ? ColumnType::Double
                 : allText ? ColumnType::Text
                 : allBool ? ColumnType::Bool
                           : ColumnType::Any;
  Column c(t, cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    // Missing cells are skipped because the constructor has marked them already and store() cannot
    // read a number or text out of null.
    if (kindOf(cells[i]) != Kind::Missing) c.store(i, cells[i]);
  }
  return c;
}

// Returns the cell as a Value of its own. A gap in an Int column comes back as a float NaN, so
// reading an integer straight from the result needs a check for missing first.
Value Column::get(size_t i) const {
  if (missing(i)) return missingFor(type_);
  switch (type_) {
    case ColumnType::Int: return ints_[i];
    case ColumnType::Double: return doubles_[i];
    case ColumnType::Text: return texts_[i];
    case ColumnType::Bool: return bools_[i] != 0;
    case ColumnType::Any: return values_[i];
  }
  return Value();
}

// Int and Bool cells keep their old content under the mask, so whoever reads the raw vectors must
// look at absent_ first. A text is emptied as well.
void Column::setMissing(size_t i) {
  if (i >= size_) throw TableError("row " + std::to_string(i) + " out of range");
  switch (type_) {
    case ColumnType::Double: doubles_[i] = nan(); break;
    case ColumnType::Any: values_[i] = Value(); break;
    case ColumnType::Text: texts_[i].clear(); absent_[i] = 1; break;
    default: absent_[i] = 1; break;
  }
}

// Prepares the column so that store() can take `v`. A fitting value changes nothing; a column with
// no present cell is rebuilt in the type of `v`; an Int column meeting a Double becomes Double;
// other misfits make it Any. So [1, 2] given 2.5 turns Double, and given "x" turns Any.
void Column::widenFor(const Value& v) {
  Kind k = kindOf(v);
  // An Any column that holds nothing yet takes the type of its first value
  // (a column added by appendRow); otherwise only a misfit changes the type.
  if (fits(type_, k) && !(type_ == ColumnType::Any && k != Kind::Other)) return;
  bool anyPresent = false;
  for (size_t i = 0; i < size_ && !anyPresent; ++i) anyPresent = !missing(i);
  if (!anyPresent) {
    if (typeFor(k) != type_) *this = Column(typeFor(k), size_);
  } else if (fits(type_, k)) {
    // Reached by an Any column that already holds something: it stays Any even when `v` alone
    // would suit a narrower type.
    return;
  } else if (type_ == ColumnType::Int && k == Kind::Double) {
    convertTo(ColumnType::Double);
  } else {
    convertTo(ColumnType::Any);
  }
}

void Column::convertTo(ColumnType t) {
  std::vector<Value> cells;
  cells.reserve(size_);
  // Gaps travel as null and not as the NaN that get() gives for number columns, so the is_null()
  // test below recognises them.
  for (size_t i = 0; i < size_; ++i) cells.push_back(missing(i) ? Value() : get(i));
  // The new column is built aside and moved in at the end, so an exception on the way leaves the
  // old cells as they were.
  Column c(t, size_);
  for (size_t i = 0; i < size_; ++i) {
    if (!cells[i].is_null()) c.store(i, cells[i]);
  }
  *this = std::move(c);
}

// The order of steps matters: missing values are dealt with first because they must not influence
// the column's type, and widenFor has to run before store(), which takes for granted that the
// value fits.
void Column::set(size_t i, const Value& v) {
  if (i >= size_) throw TableError("row " + std::to_string(i) + " out of range");
  if (isMissing(v)) {
    setMissing(i);
    return;
  }
  widenFor(v);
  store(i, v);
}

// Writes without checking the row or the type; set() and the builders above make sure that the
// value is present and fits type_. Where there is a mask, storing also clears the missing mark.
void Column::store(size_t i, const Value& v) {
  switch (type_) {
    case ColumnType::Int: ints_[i] = v.get<std::int64_t>(); absent_[i] = 0; break;
    case ColumnType::Double: doubles_[i] = v.get<double>(); break;
    case ColumnType::Text: texts_[i] = v.get<std::string>(); absent_[i] = 0; break;
    case ColumnType::Bool: bools_[i] = v.get<bool>() ? 1 : 0; absent_[i] = 0; break;
    case ColumnType::Any: values_[i] = v; break;
  }
}

void Column::push(const Value& v) {
  switch (type_) {
    case ColumnType::Int: ints_.push_back(0); absent_.push_back(1); break;
    case ColumnType::Double: doubles_.push_back(nan()); break;
    case ColumnType::Text: texts_.emplace_back(); absent_.push_back(1); break;
    case ColumnType::Bool: bools_.push_back(0); absent_.push_back(1); break;
    case ColumnType::Any: values_.emplace_back(); break;
  }
  // The new cell is appended as missing and counted before set() runs, because set() refuses rows
  // at or past size_ and may rebuild the whole column at its new length.
  ++size_;
  set(size_ - 1, v);
}

// A gap gives NaN in a column of any type, Text included, since that test comes first. Present
// texts and other non-numbers throw, and booleans count as 1 and 0. Integers beyond 2^53 are
// rounded to the nearest double, so exact work has to use get() or integer().
double Column::number(size_t i) const {
  if (missing(i)) return nan();
  switch (type_) {
    case ColumnType::Int: return static_cast<double>(ints_[i]);
    case ColumnType::Double: return doubles_[i];
    case ColumnType::Bool: return bools_[i] ? 1.0 : 0.0;
    case ColumnType::Text: throw TableError("not a number: " + py::repr(Value(texts_[i])));
    case ColumnType::Any: {
      const Value& v = values_[i];
      if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
      if (v.is_number()) return v.get<double>();
      throw TableError("not a number: " + py::repr(v));
    }
  }
  return nan();
}

// The raw cell is returned without a look at absent_, so callers must ask missing() first; a gap
// would otherwise read as a leftover number such as 0.
std::int64_t Column::integer(size_t i) const {
  if (type_ != ColumnType::Int) throw TableError("not an integer column");
  if (i >= size_) throw TableError("row " + std::to_string(i) + " out of range");
  return ints_[i];
}

// The result refers to the column's own storage and holds good only until the cells change. A
// missing cell reads as an empty text.
const std::string& Column::text(size_t i) const {
  if (type_ != ColumnType::Text) throw TableError("not a text column");
  if (i >= size_) throw TableError("row " + std::to_string(i) + " out of range");
  return texts_[i];
}

// Because each gap goes through set(), the first fill may change the column's type and the loop
// then carries on with the new one: an Int column with gaps filled with 0.5 becomes Double.
// Filling with a missing value changes nothing.
void Column::fillMissing(const Value& v) {
  for (size_t i = 0; i < size_; ++i) {
    if (missing(i)) set(i, v);
  }
}

Column Column::take(const std::vector<size_t>& rows) const {
  // All rows are checked before anything is gathered, since `pick` indexes without a test. A row
  // may be listed more than once and is then copied each time.
  for (size_t i : rows) {
    if (i >= size_) throw TableError("row " + std::to_string(i) + " out of range");
  }
  Column c(type_, 0);
  c.size_ = rows.size();
  auto pick = [&rows](const auto& from, auto& to) {
    // Rows come in any order (a sort's permutation): fetching a few rows
    // ahead keeps the gather from waiting on each cache miss in turn.
    constexpr size_t kAhead = 16;
    size_t n = rows.size();
    // a little room past the rows: summary rows appended to a sorted or
    // filtered table then move no cells
    to.reserve(n + 8);
    for (size_t k = 0; k < n; ++k) {
      if (k + kAhead < n) __builtin_prefetch(&from[rows[k + kAhead]]);
      to.push_back(from[rows[k]]);
    }
  };
  switch (type_) {
    case ColumnType::Int: pick(ints_, c.ints_); break;
    case ColumnType::Double: pick(doubles_, c.doubles_); break;
    case ColumnType::Text: pick(texts_, c.texts_); break;
    case ColumnType::Bool: pick(bools_, c.bools_); break;
    case ColumnType::Any: pick(values_, c.values_); break;
  }
  // The mask has to follow the same rows as the cells; Double and Any columns have none.
  if (type_ != ColumnType::Double && type_ != ColumnType::Any) pick(absent_, c.absent_);
  return c;
}

// Like fromValues, but a float with a whole value counts as an integer: Double [1.0, NaN, 3.0]
// becomes Int [1, missing, 3], while a single 1.5 keeps it Double. A column with nothing present
// comes back as it is, type included.
Column Column::narrowed() const {
  bool any = false, allWhole = true, allNum = true, allText = true, allBool = true;
  for (size_t i = 0; i < size_; ++i) {
    if (missing(i)) continue;
    any = true;
    Value v = get(i);
    Kind k = kindOf(v);
    bool num = k == Kind::Int || k == Kind::Double;
    allNum = allNum && num;
    allWhole = allWhole && (k == Kind::Int || (k == Kind::Double && wholeInRange(v.get<double>())));
    allText = allText && k == Kind::Text;
    allBool = allBool && k == Kind::Bool;
  }
  if (!any) return *this;
  ColumnType t = allWhole  ? ColumnType::Int
                 : allNum  ? ColumnType::Double
                 : allText ? ColumnType::Text
                 : allBool ? ColumnType::Bool
                           : ColumnType::Any;
  if (t == type_) return *this;
  Column c(t, size_);
  for (size_t i = 0; i < size_; ++i) {
    if (missing(i)) continue;
    Value v = get(i);
    // The float has to be cast before set(), which would otherwise see a Double and widen the new
    // Int column straight back.
    if (t == ColumnType::Int && v.is_number_float()) v = static_cast<std::int64_t>(v.get<double>());
    c.set(i, v);
  }
  return c;
}

// ---------------------------------------------------------- aggregations

std::string_view aggName(AggFn fn) {
  switch (fn) {
    case AggFn::Sum: return "sum";
    case AggFn::Mean: return "mean";
    case AggFn::Median: return "median";
    case AggFn::Min: return "min";
    case AggFn::Max: return "max";
    case AggFn::Count: return "count";
    case AggFn::Size: return "size";
    case AggFn::NUnique: return "nunique";
    case AggFn::First: return "first";
    case AggFn::Last: return "last";
  }
  return "?";
}

Value aggregate(const Column& c, AggFn fn) { return aggregate(c, fn, allRows(c.size())); }

namespace {
Value aggregateRows(const Column& c, AggFn fn, std::span<const size_t> rows);
}  // namespace

Value aggregate(const Column& c, AggFn fn, const std::vector<size_t>& rows) {
  return aggregateRows(c, fn, rows);
}

namespace {

// Computes one result for one group of rows, for all column types. Without a present cell, Sum,
// Count and NUnique give 0, Mean and Median give NaN, and Min, Max, First and Last give the
// column's missing value. aggregateTyped must agree with these rules.
Value aggregateRows(const Column& c, AggFn fn, std::span<const size_t> rows) {
  switch (fn) {
    case AggFn::Sum: {
      if (c.type() == ColumnType::Text) throw TableError("a text column has no sum");
      if (c.type() == ColumnType::Double) {
        double s = 0;
        for (size_t i : rows) {
          if (!c.missing(i)) s += c.number(i);
        }
        return s;
      }
      // integers (and bools) stay integers until a float or an overflow
      std::int64_t is = 0;
      double ds = 0;
      // While `integral` holds, the total lives in `is`. The first float or overflow moves it to
      // `ds`, once, and the remaining cells are added there: for 1, 2, 0.5, 3 `is` reaches 3, then
      // `ds` goes 3, 3.5, 6.5.
      bool integral = true;
      for (size_t i : rows) {
        if (c.missing(i)) continue;
        Value v = c.get(i);
        Kind k = kindOf(v);
        if (k == Kind::Text || k == Kind::Other) throw TableError("cannot sum " + py::repr(v));
        if (integral && (k == Kind::Int || k == Kind::Bool)) {
          std::int64_t x = k == Kind::Bool ? (v.get<bool>() ? 1 : 0) : v.get<std::int64_t>();
          std::int64_t r;
          // The sum goes to `r` first so that on overflow `is` still holds the last good total,
          // which the double branch then takes over.
          if (!__builtin_add_overflow(is, x, &r)) {
            is = r;
            continue;
          }
        }
        if (integral) {
          integral = false;
          ds = static_cast<double>(is);
        }
        ds += c.number(i);
      }
      return integral ? Value(is) : Value(ds);
    }
    case AggFn::Mean: {
      auto xs = presentNumbers(c, rows);
      if (xs.empty()) return nan();
      double s = 0;
      for (double x : xs) s += x;
      return s / static_cast<double>(xs.size());
    }
    case AggFn::Median: {
      auto xs = presentNumbers(c, rows);
      if (xs.empty()) return nan();
      size_t n = xs.size();
      // Selecting the middle value(s) gives the sorted order's values, bit
      // for bit, unless a zero is among them (0.0 and -0.0 tie): then sort.
      auto mid = xs.begin() + static_cast<std::ptrdiff_t>(n / 2);
      // Afterwards nothing before `mid` is larger than *mid, so for an even count the lower middle
      // value is the largest of that front part. For {4, 1, 3, 2} `mid` is index 2 and holds 3,
      // the front holds 1 and 2, and the median is 2.5.
      std::nth_element(xs.begin(), mid, xs.end());
      double hi = *mid;
      double lo = n % 2 ? hi : *std::max_element(xs.begin(), mid);
      if (hi != 0 && lo != 0) return n % 2 ? hi : (lo + hi) / 2.0;
      std::sort(xs.begin(), xs.end());
      return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2.0;
    }
    case AggFn::Min:
    case AggFn::Max: {
      if (c.type() == ColumnType::Text) {
        // compared in place: no Value per cell
        const std::string* bestText = nullptr;
        for (size_t i : rows) {
          if (c.missing(i)) continue;
          const std::string& v = c.text(i);
          // Only a strictly better text replaces the best one, so the first of equals wins. The
          // pointer refers to a cell of the column, and just the final winner is copied.
          if (!bestText || (fn == AggFn::Min ? v < *bestText : v > *bestText)) bestText = &v;
        }
        return bestText ? Value(*bestText) : missingFor(c.type());
      }
      std::optional<Value> best;
      for (size_t i : rows) {
        if (c.missing(i)) continue;
        Value v = c.get(i);
        if (!best) {
          best = std::move(v);
          continue;
        }
        auto cmp = compareValues(v, *best);
        // A tie keeps the earlier value, which shows in an Any column: among 1 and True, whichever
        // row comes first is returned.
        if (fn == AggFn::Min ? cmp < 0 : cmp > 0) best = std::move(v);
      }
      return best ? *best : missingFor(c.type());
    }
    case AggFn::Count: {
      std::int64_t n = 0;
      for (size_t i : rows) n += c.missing(i) ? 0 : 1;
      return n;
    }
    case AggFn::Size: return static_cast<std::int64_t>(rows.size());
    case AggFn::NUnique: {
      if (c.type() == ColumnType::Text) {
        // The views point at the column's own texts and spare a copy of each. Sorting brings equal
        // texts together so that std::unique can squeeze them out: "b", "a", "b" gives 2.
        std::vector<std::string_view> ts;
        for (size_t i : rows) {
          if (!c.missing(i)) ts.emplace_back(c.text(i));
        }
        std::sort(ts.begin(), ts.end());
        return static_cast<std::int64_t>(std::unique(ts.begin(), ts.end()) - ts.begin());
      }
      std::vector<Value> vs;
      for (size_t i : rows) {
        if (!c.missing(i)) vs.push_back(c.get(i));
      }
      // Equality is that of compareValues, so in an Any column 1, 1.0 and True are counted once.
      std::sort(vs.begin(), vs.end(), [](const Value& a, const Value& b) { return compareValues(a, b) < 0; });
      std::int64_t n = 0;
      for (size_t i = 0; i < vs.size(); ++i) {
        if (i == 0 || compareValues(vs[i - 1], vs[i]) != 0) ++n;
      }
      return n;
    }
    case AggFn::First:
      for (size_t i : rows) {
        if (!c.missing(i)) return c.get(i);
      }
      return missingFor(c.type());
    case AggFn::Last:
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (!c.missing(*it)) return c.get(*it);
      }
      return missingFor(c.type());
  }
  return Value();
}

}  // namespace

double quantile(const Column& c, double q) {
  // Written as a negated range so that a NaN `q`, for which both comparisons are false, is refused
  // too.
  if (!(q >= 0.0 && q <= 1.0)) throw TableError("quantile must be between 0 and 1");
  auto xs = presentNumbers(c, allRows(c.size()));
  if (xs.empty()) return nan();
  std::sort(xs.begin(), xs.end());
  // `pos` is a fractional index into the sorted values. For 10, 20, 30, 40 and `q` 0.25 it is
  // 0.75, so `lo` is 0, `t` is 0.75 and the result is 20 - 10 * 0.25 = 17.5. At `q` 1 `lo` is the
  // last index, and `hi` is clamped to it.
  double pos = q * static_cast<double>(xs.size() - 1);
  auto lo = static_cast<size_t>(std::floor(pos));
  size_t hi = std::min(lo + 1, xs.size() - 1);
  double t = pos - static_cast<double>(lo);
  double a = xs[lo], b = xs[hi];
  // Besides saving work, this keeps two equal infinities from turning into NaN through their
  // difference.
  if (a == b) return a;
  // numpy's interpolation form, so results agree to the last bit
  double d = b - a;
  return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

// Integers and booleans are summed exactly as long as the total fits; on overflow the whole column
// is computed again as doubles, so the result has one type. Gaps stay gaps and do not interrupt
// the total: 1, missing, 2 gives 1, missing, 3.
Column cumsum(const Column& c) {
  if (c.type() == ColumnType::Text) throw TableError("a text column has no running sum");
  if (c.type() == ColumnType::Int || c.type() == ColumnType::Bool) {
    Column out(ColumnType::Int, c.size());
    std::int64_t s = 0;
    bool overflow = false;
    for (size_t i = 0; i < c.size() && !overflow; ++i) {
      if (c.missing(i)) continue;
      auto x = static_cast<std::int64_t>(c.number(i));
      // number() passes through a double, which would round integers beyond 2^53, so Int cells are
      // read again in their exact form.
      if (c.type() == ColumnType::Int) x = c.get(i).get<std::int64_t>();
      // On overflow `s` holds a wrapped total. It still gets written below, but the loop then ends
      // and `out` is thrown away.
      overflow = __builtin_add_overflow(s, x, &s);
      out.set(i, s);
    }
    if (!overflow) return out;
  }
  Column out(ColumnType::Double, c.size());
  double s = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c.missing(i)) continue;
    s += c.number(i);
    out.set(i, s);
  }
  return out;
}

namespace {

// Calls `f` on each run of `window` consecutive rows and stores the result at the run's last row.
// With 5 rows and a window of 3, rows 2, 3 and 4 can get a value; earlier rows, and runs
// containing a gap, stay missing. Each run is copied, so `f` may reorder it, and the work grows
// with rows times window.
template <class F>
Column rollWith(const Column& c, size_t window, F&& f) {
  // A window of 0 would make `window - 1` wrap around in the loop below. A window longer than the
  // column is allowed and simply gives no values.
  if (window == 0) throw TableError("a rolling window needs at least one row");
  std::vector<double> xs(c.size());
  for (size_t i = 0; i < c.size(); ++i) xs[i] = c.number(i);
  std::vector<double> out(c.size(), nan());
  for (size_t i = window - 1; i < c.size(); ++i) {
    std::vector<double> w(xs.begin() + static_cast<std::ptrdiff_t>(i + 1 - window),
                          xs.begin() + static_cast<std::ptrdiff_t>(i + 1));
    bool gap = false;
    for (double x : w) gap = gap || std::isnan(x);
    if (!gap) out[i] = f(w);
  }
  return Column::doubles(std::move(out));
}

}  // namespace

Column rolling(const Column& c, size_t window, AggFn fn) {
  switch (fn) {
    case AggFn::Sum:
    case AggFn::Mean:
      return rollWith(c, window, [fn](std::vector<double>& w) {
        // Each window is summed afresh, so rounding errors are not carried along from one row to
        // the next as with a running total.
        double s = 0;
        for (double x : w) s += x;
        return fn == AggFn::Sum ? s : s / static_cast<double>(w.size());
      });
    case AggFn::Min:
      return rollWith(c, window, [](std::vector<double>& w) { return *std::min_element(w.begin(), w.end()); });
    case AggFn::Max:
      return rollWith(c, window, [](std::vector<double>& w) { return *std::max_element(w.begin(), w.end()); });
    case AggFn::Median:
      return rollWith(c, window, [](std::vector<double>& w) {
        std::sort(w.begin(), w.end());
        size_t n = w.size();
        return n % 2 ? w[n / 2] : (w[n / 2 - 1] + w[n / 2]) / 2.0;
      });
    default: throw TableError("no rolling " + std::string(aggName(fn)));
  }
}

// `ddof` is taken off the count before dividing. For the window 2, 4, 6 the mean is 4 and the
// squares add up to 8, so `ddof` 1 gives sqrt(8 / 2) = 2. A window not larger than `ddof` gives
// missing values instead of a division by zero.
Column rollingStd(const Column& c, size_t window, int ddof) {
  return rollWith(c, window, [ddof](std::vector<double>& w) {
    double n = static_cast<double>(w.size());
    if (n - ddof <= 0) return nan();
    double m = 0;
    for (double x : w) m += x;
    m /= n;
    double ss = 0;
    for (double x : w) ss += (x - m) * (x - m);
    return std::sqrt(ss / (n - ddof));
  });
}

// A running average in which each new value weighs 1/n, started from the first present value. With
// `n` 2 and 10, 20, 30 the mean goes 10, 15, 22.5, and the first row stays missing because fewer
// than `n` values were seen. A gap gets no output but leaves the mean and the count as they were.
Column wwma(const Column& c, size_t n) {
  if (n == 0) throw TableError("a moving average needs at least one row");
  std::vector<double> out(c.size(), nan());
  double mean = nan();
  size_t seen = 0;
  const double alpha = 1.0 / static_cast<double>(n);
  for (size_t i = 0; i < c.size(); ++i) {
    double x = c.number(i);
    if (std::isnan(x)) continue;
    mean = seen == 0 ? x : mean + (x - mean) * alpha;
    ++seen;
    if (seen >= n) out[i] = mean;
  }
  return Column::doubles(std::move(out));
}

// Row 0 has no predecessor and stays missing. A gap spoils two rows, its own and the next, because
// NaN carries through the subtraction: 5, missing, 9 gives no value at all.
Column diff(const Column& c) {
  std::vector<double> out(c.size(), nan());
  for (size_t i = 1; i < c.size(); ++i) out[i] = c.number(i) - c.number(i - 1);
  return Column::doubles(std::move(out));
}

Column rounded(const Column& c, int digits) {
  // Whole numbers cannot change when decimals are kept, so the column stays Int. With negative
  // digits the code goes on and returns a Double column: 1234 with -2 becomes 1200.0.
  if (c.type() == ColumnType::Int && digits >= 0) return c;
  if (c.type() != ColumnType::Int && c.type() != ColumnType::Double)
    throw TableError("only number columns can be rounded");
  std::vector<double> out(c.size(), nan());
  for (size_t i = 0; i < c.size(); ++i) {
    double x = c.number(i);
    if (!std::isnan(x)) out[i] = py::round(x, digits);
  }
  return Column::doubles(std::move(out));
}

// ----------------------------------------------------------------- Table

Table Table::fromRecords(const std::vector<Value>& records) {
  std::vector<std::string> names;
  std::map<std::string, size_t> pos;
  for (const auto& r : records) {
    // is_object() alone is not enough: tagged values such as tuples are stored as objects too, and
    // must not pass for records.
    if (!r.is_object() || !valueTag(r).empty()) throw TableError("a record must be a map, got " + py::repr(r));
    for (auto it = r.begin(); it != r.end(); ++it) {
      // `pos` only tells whether a key was met before, while `names` keeps the order of first
      // appearance, which becomes the column order.
      if (pos.emplace(it.key(), names.size()).second) names.push_back(it.key());
    }
  }
  Table t;
  t.labels_.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) t.labels_.emplace_back(static_cast<std::int64_t>(i));
  for (const auto& n : names) {
    std::vector<Value> cells;
    cells.reserve(records.size());
    for (const auto& r : records) {
      auto it = r.find(n);
      // A key that a record lacks becomes a gap: {a: 1} and {a: 2, b: "x"} give a column b of
      // missing, "x".
      cells.push_back(it == r.end() ? Value() : *it);
    }
    t.names_.emplace_back(n);
    t.columns_.push_back(Column::fromValues(cells));
  }
  return t;
}

// addColumn does the checking: the first column sets the number of rows, the later ones must match
// it, and a repeated name replaces the earlier column.
Table Table::fromColumns(std::vector<std::pair<ColumnName, Column>> columns) {
  Table t;
  for (auto& [name, c] : columns) t.addColumn(name, std::move(c));
  return t;
}

std::optional<size_t> Table::tryIndexOf(const ColumnName& name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

size_t Table::indexOf(const ColumnName& name) const {
  auto i = tryIndexOf(name);
  if (!i) throw TableError("no column '" + name.text() + "'");
  return *i;
}

bool Table::has(const ColumnName& name) const { return tryIndexOf(name).has_value(); }

bool Table::twoLevel() const {
  for (const auto& n : names_) {
    if (n.twoLevel()) return true;
  }
  return false;
}

// The reference points into columns_, so it must not be kept across calls that add or drop
// columns.
const Column& Table::col(const ColumnName& name) const { return columns_[indexOf(name)]; }
Column& Table::col(const ColumnName& name) { return columns_[indexOf(name)]; }

Value Table::at(size_t row, const ColumnName& name) const { return col(name).get(row); }
// `fallback` stands in for an absent column only. A row out of range throws, and a cell that
// exists but is missing comes back as the column's missing value, not as `fallback`.
Value Table::cell(size_t row, const ColumnName& name, const Value& fallback) const {
  if (row >= rows()) throw TableError("row " + std::to_string(row) + " out of range (" + std::to_string(rows()) + " rows)");
  auto i = tryIndexOf(name);
  return i ? columns_[*i].get(row) : fallback;
}
void Table::set(size_t row, const ColumnName& name, const Value& v) { col(name).set(row, v); }

void Table::setLabels(std::vector<Value> labels) {
  if (labels.size() != rows()) {
    throw TableError("got " + std::to_string(labels.size()) + " labels for " + std::to_string(rows()) + " rows");
  }
  labels_ = std::move(labels);
}

void Table::setLabelsFromColumn(const ColumnName& name) {
  const Column& c = col(name);
  std::vector<Value> ls;
  ls.reserve(rows());
  for (size_t i = 0; i < rows(); ++i) ls.push_back(c.get(i));
  // `c` refers to the column that drop() is about to erase, so its cells are copied into the
  // labels first.
  labels_ = std::move(ls);
  drop({name});
}

void Table::resetLabels() {
  for (size_t i = 0; i < labels_.size(); ++i) labels_[i] = static_cast<std::int64_t>(i);
}

// A linear scan that returns the first match. Loops that call it for each row, as joinOnLabels and
// statementMap do, therefore take time proportional to the product of the row counts.
std::optional<size_t> Table::find(const Value& label) const {
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (sameLabel(labels_[i], label)) return i;
  }
  return std::nullopt;
}

void Table::addColumn(const ColumnName& name, Column c) {
  // A table with neither columns nor labels takes its length from this column and numbers the rows
  // from 0. Once labels exist, even without columns, the length is fixed and the check below
  // applies.
  if (columns_.empty() && labels_.empty()) {
    for (size_t i = 0; i < c.size(); ++i) labels_.emplace_back(static_cast<std::int64_t>(i));
  }
  if (c.size() != rows()) {
    throw TableError("column '" + name.text() + "' has " + std::to_string(c.size()) + " cells for " +
                     std::to_string(rows()) + " rows");
  }
  if (auto i = tryIndexOf(name)) {
    // Replacing keeps the column's position among the others.
    columns_[*i] = std::move(c);
  } else {
    names_.push_back(name);
    columns_.push_back(std::move(c));
  }
}

void Table::drop(const std::vector<ColumnName>& names) {
  for (const auto& n : names) indexOf(n);  // all or nothing
  for (const auto& n : names) {
    // A name listed twice passed the check above but is already gone the second time, hence the
    // lookup that does not throw.
    if (auto i = tryIndexOf(n)) {
      names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(*i));
      columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(*i));
    }
  }
}

void Table::rename(const ColumnName& from, const ColumnName& to) {
  size_t i = indexOf(from);
  // Tested after indexOf, so an unknown name throws even when both names are the same, and before
  // has(), which would report the column as its own duplicate.
  if (from == to) return;
  if (has(to)) throw TableError("column '" + to.text() + "' exists already");
  names_[i] = to;
}

Table Table::select(const std::vector<ColumnName>& names) const {
  Table t;
  t.labels_ = labels_;
  for (const auto& n : names) {
    if (t.has(n)) throw TableError("column '" + n.text() + "' selected twice");
    t.names_.push_back(n);
    t.columns_.push_back(col(n));
  }
  return t;
}

Table Table::prefixed(const std::string& top) const {
  Table t = *this;
  for (auto& n : t.names_) {
    if (n.twoLevel()) throw TableError("column '" + n.text() + "' has two levels already");
    n = ColumnName(top, n.first);
  }
  return t;
}

void Table::reserve(size_t rows) {
  labels_.reserve(rows);
  for (auto& c : columns_) {
    switch (c.type_) {
      case ColumnType::Int: c.ints_.reserve(rows); break;
      case ColumnType::Double: c.doubles_.reserve(rows); break;
      case ColumnType::Text: c.texts_.reserve(rows); break;
      case ColumnType::Bool: c.bools_.reserve(rows); break;
      case ColumnType::Any: c.values_.reserve(rows); break;
    }
    if (c.type_ != ColumnType::Double && c.type_ != ColumnType::Any) c.absent_.reserve(rows);
  }
}

void Table::appendRow(const Value& label, const std::vector<std::pair<ColumnName, Value>>& cells) {
  for (const auto& [name, v] : cells) {
    if (!has(name)) {
      names_.push_back(name);
      // The new column covers the existing rows with gaps. It starts as Any so that widenFor can
      // give it the type of its first value.
      columns_.emplace_back(ColumnType::Any, rows());
    }
  }
  // All columns grow by one gap before any cell is set, so they stay equally long and columns not
  // named in `cells` are simply missing there. If a name is given twice, the later value stands.
  for (auto& c : columns_) c.push(Value());
  labels_.push_back(label);
  for (const auto& [name, v] : cells) set(rows() - 1, name, v);
}

void Table::appendRecord(const Value& label, const Value& cells) {
  if (!cells.is_object()) throw TableError("row cells must be a map, got " + py::repr(cells));
  std::vector<std::pair<ColumnName, Value>> list;
  for (auto it = cells.begin(); it != cells.end(); ++it) list.emplace_back(ColumnName(it.key()), it.value());
  appendRow(label, list);
}

Value Table::row(size_t i) const {
  if (i >= rows()) throw TableError("row " + std::to_string(i) + " out of range");
  Value r = Value::object();
  for (size_t c = 0; c < columns_.size(); ++c) r[names_[c].text()] = columns_[c].get(i);
  return r;
}

std::vector<Value> Table::toRecords() const {
  std::vector<Value> out;
  out.reserve(rows());
  for (size_t i = 0; i < rows(); ++i) out.push_back(row(i));
  return out;
}

// The typed cells of a column, read in place by the kernels below.
struct ColumnCellsAccess {
  // These hand out the raw vectors without checking the type; the vector of another type is empty,
  // so callers must switch on type() first. Whoever writes through the non-const ones has to
  // update the mask as well.
  static const std::vector<std::int64_t>& ints(const Column& c) { return c.ints_; }
  static const std::vector<double>& doubles(const Column& c) { return c.doubles_; }
  static const std::vector<std::string>& texts(const Column& c) { return c.texts_; }
  static const std::vector<std::uint8_t>& absent(const Column& c) { return c.absent_; }
  static std::vector<std::int64_t>& ints(Column& c) { return c.ints_; }
  static std::vector<std::string>& texts(Column& c) { return c.texts_; }
  static std::vector<std::uint8_t>& absent(Column& c) { return c.absent_; }
};

namespace {

using Cells = ColumnCellsAccess;
// Serves as the mark for an empty slot in Interner and for a missing cell in DistinctCells, so
// real ids have to stay below it.
constexpr std::uint32_t kNoId = std::numeric_limits<std::uint32_t>::max();

// Spreads a key over all 64 bits, because Interner picks the slot from the low bits alone. Small
// whole doubles have nothing but zeros there and would otherwise all land in the same slot. Each
// step can be undone, so different inputs keep different results.
std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Dense ids 0, 1, ... for distinct keys in order of first appearance, in an
// open-addressing table; the caller decides equality through `same(id)`.
class Interner {
 public:
  // The capacity is a power of two, so that `hash & mask` can replace a division, and at least
  // twice the expected number of keys, which avoids growing when the estimate holds.
  explicit Interner(size_t expected) {
    size_t cap = 64;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, kNoId);
  }

  template <class Same>
  std::uint32_t idOf(std::uint64_t hash, Same&& same) {
    // Growing before the table is more than half full keeps probe chains short and guarantees an
    // empty slot, without which the loop below might not end.
    if ((hashes_.size() + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint32_t s = slots_[i];
      if (s == kNoId) {
        // A new key gets the number of keys stored so far as its id. Callers notice this by
        // comparing the id with the size of their own list, and must append the key there before
        // the next lookup.
        slots_[i] = static_cast<std::uint32_t>(hashes_.size());
        hashes_.push_back(hash);
        return slots_[i];
      }
      // The full hash is compared first, so the caller's own comparison runs only on a likely
      // match.
      if (hashes_[s] == hash && same(s)) return s;
    }
  }
  size_t size() const { return hashes_.size(); }

 private:
  void grow() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, kNoId);
    size_t mask = slots.size() - 1;
    // Stored hashes are enough to place the ids again. They are all distinct keys, so no equality
    // test is needed, and the ids handed out earlier stay valid.
    for (size_t id = 0; id < hashes_.size(); ++id) {
      size_t i = hashes_[id] & mask;
      while (slots[i] != kNoId) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(id);
    }
    slots_ = std::move(slots);
  }

  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> hashes_;
};

// Bool and Any columns are left out, which sends groupBy and NUnique to their general paths.
bool typedKeyColumn(const Column& c) {
  return c.type() == ColumnType::Int || c.type() == ColumnType::Double || c.type() == ColumnType::Text;
}

// A Double cell as a key: -0.0 and 0.0 are one value.
double keyDouble(double x) { return x + 0.0; }

// The distinct present cells of an Int, Double or Text column: each row's id
// (kNoId when missing), ids in order of first appearance, and one row of
// each id.
struct DistinctCells {
  std::vector<std::uint32_t> id;
  std::vector<size_t> firstRow;
};

DistinctCells distinctCells(const Column& c) {
  size_t n = c.size();
  DistinctCells d;
  d.id.assign(n, kNoId);
  // The first size is capped at 65536 expected keys; a long column with few distinct values would
  // otherwise reserve a large table for nothing, and the table grows when needed.
  Interner in(std::min<size_t>(n, 1 << 16));
  // The row of a new id has to be recorded at once, because the next lookup compares against
  // v[d.firstRow[s]].
  auto note = [&](size_t i, std::uint32_t id) {
    d.id[i] = id;
    if (id == d.firstRow.size()) d.firstRow.push_back(i);
  };
  switch (c.type()) {
    case ColumnType::Int: {
      const auto& v = Cells::ints(c);
      const auto& absent = Cells::absent(c);
      for (size_t i = 0; i < n; ++i) {
        if (absent[i]) continue;
        std::int64_t x = v[i];
        note(i, in.idOf(mix64(static_cast<std::uint64_t>(x)), [&](std::uint32_t s) { return v[d.firstRow[s]] == x; }));
      }
      break;
    }
    case ColumnType::Double: {
      const auto& v = Cells::doubles(c);
      for (size_t i = 0; i < n; ++i) {
        if (std::isnan(v[i])) continue;
        // Equality alone would not bring -0.0 and 0.0 together: their bits differ, so they would
        // hash to different slots. The normalised value is therefore what gets hashed.
        double x = keyDouble(v[i]);
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        note(i, in.idOf(mix64(bits), [&](std::uint32_t s) { return v[d.firstRow[s]] == x; }));
      }
      break;
    }
    case ColumnType::Text: {
      const auto& v = Cells::texts(c);
      const auto& absent = Cells::absent(c);
      std::hash<std::string_view> h;
      for (size_t i = 0; i < n; ++i) {
        if (absent[i]) continue;
        const std::string& x = v[i];
        note(i, in.idOf(mix64(h(x)), [&](std::uint32_t s) { return v[d.firstRow[s]] == x; }));
      }
      break;
    }
    default: throw TableError("no typed key column");
  }
  return d;
}

// Each row's rank among the column's distinct present cells in ascending
// order (compareValues' order for these types), missing cells after all of
// them; `card` is the number of ranks used.
std::vector<std::uint32_t> keyRanks(const Column& c, std::uint64_t& card) {
  // Only the distinct cells are sorted, not all rows, which pays off when values repeat. Each id
  // is represented by the first row holding it.
  DistinctCells d = distinctCells(c);
  size_t k = d.firstRow.size();
  std::vector<std::uint32_t> byValue(k);
  std::iota(byValue.begin(), byValue.end(), 0u);
  switch (c.type()) {
    case ColumnType::Int: {
      const auto& v = Cells::ints(c);
      std::sort(byValue.begin(), byValue.end(),
                [&](std::uint32_t a, std::uint32_t b) { return v[d.firstRow[a]] < v[d.firstRow[b]]; });
      break;
    }
    case ColumnType::Double: {
      const auto& v = Cells::doubles(c);
      std::sort(byValue.begin(), byValue.end(),
                [&](std::uint32_t a, std::uint32_t b) { return v[d.firstRow[a]] < v[d.firstRow[b]]; });
      break;
    }
    default: {
      // Texts sorted by their first eight bytes as one number, the whole
      // text only where those tie: the same order as comparing the texts.
      const auto& v = Cells::texts(c);
      struct Entry {
        std::uint64_t head;
        std::string_view text;
        std::uint32_t id;
      };
      std::vector<Entry> e(k);
      for (std::uint32_t id = 0; id < k; ++id) {
        std::string_view t = v[d.firstRow[id]];
        // Packs the first eight bytes with the first one on top, so comparing numbers compares
        // bytes from the left: "ab" becomes 0x6162 followed by zeros. The unsigned cast makes
        // bytes from 0x80 up sort after ASCII, as std::string does.
        std::uint64_t head = 0;
        for (size_t j = 0; j < 8; ++j)
          head = (head << 8) | (j < t.size() ? static_cast<unsigned char>(t[j]) : 0u);
        e[id] = Entry{head, t, id};
      }
      std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) {
        if (a.head != b.head) return a.head < b.head;
        return a.text < b.text;
      });
      for (size_t r = 0; r < k; ++r) byValue[r] = e[r].id;
      break;
    }
  }
  // Turns the sorted list of ids around into a rank per id. For cells 30, 10, missing, 30 the ids
  // are 0, 1, none, 0; byValue is {1, 0}, rank is {1, 0}, and the output becomes 1, 0, 2, 1 with
  // `card` 3.
  std::vector<std::uint32_t> rank(k);
  for (size_t r = 0; r < k; ++r) rank[byValue[r]] = static_cast<std::uint32_t>(r);
  bool anyMissing = false;
  std::vector<std::uint32_t> out(d.id.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (d.id[i] == kNoId) {
      out[i] = static_cast<std::uint32_t>(k);
      anyMissing = true;
    } else {
      out[i] = rank[d.id[i]];
    }
  }
  card = k + (anyMissing ? 1 : 0);
  return out;
}

// Replaces each value by its rank among the distinct values (ascending);
// returns the number of distinct values.
std::uint64_t denseRanks(std::vector<std::uint64_t>& keys) {
  // Compresses keys that are spread out while keeping their order: 70, 5, 70, 900 becomes 1, 0, 1,
  // 2 and the function returns 3.
  Interner in(std::min<size_t>(keys.size(), 1 << 16));
  std::vector<std::uint64_t> values;
  std::vector<std::uint32_t> id(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::uint64_t x = keys[i];
    id[i] = in.idOf(mix64(x), [&](std::uint32_t s) { return values[s] == x; });
    if (id[i] == values.size()) values.push_back(x);
  }
  std::vector<std::uint32_t> byValue(values.size());
  std::iota(byValue.begin(), byValue.end(), 0u);
  std::sort(byValue.begin(), byValue.end(), [&](std::uint32_t a, std::uint32_t b) { return values[a] < values[b]; });
  std::vector<std::uint32_t> rank(values.size());
  for (size_t r = 0; r < byValue.size(); ++r) rank[byValue[r]] = static_cast<std::uint32_t>(r);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = rank[id[i]];
  return values.size();
}

// Rows by bucket (0 <= bucket < buckets), ascending within a bucket:
// `order` lists them bucket by bucket and `offsets` (buckets + 1 of them)
// where each bucket starts.
template <class Key>
void bucketRows(const std::vector<Key>& bucket, size_t buckets, std::vector<size_t>& order,
                std::vector<size_t>& offsets) {
  // A counting sort. For buckets 2, 0, 2, 1 the counts are stored one place to the right as {0, 1,
  // 1, 2} and summed to the starts {0, 1, 2, 4}; the rows then fall into `order` as 1, 3, 0, 2.
  offsets.assign(buckets + 1, 0);
  for (auto b : bucket) ++offsets[static_cast<size_t>(b) + 1];
  for (size_t b = 0; b < buckets; ++b) offsets[b + 1] += offsets[b];
  order.assign(bucket.size(), 0);
  // A moving copy of the starts, so `offsets` itself stays intact. Rows are placed in ascending
  // order, which First and Last depend on within a group.
  std::vector<size_t> at(offsets.begin(), offsets.end() - 1);
  for (size_t i = 0; i < bucket.size(); ++i) order[at[static_cast<size_t>(bucket[i])]++] = i;
}

// Drops the empty buckets from `offsets`.
void dropEmptyBuckets(std::vector<size_t>& offsets) {
  // An empty bucket starts where it ends, so its offset repeats the previous one: {0, 2, 2, 5}
  // becomes {0, 2, 5}. `order` needs no change because such a bucket holds no rows.
  size_t w = 1;
  for (size_t b = 1; b < offsets.size(); ++b) {
    if (offsets[b] != offsets[w - 1]) offsets[w++] = offsets[b];
  }
  offsets.resize(w);
}

// Rows grouped on typed key columns (equal cells in every key, missing ones
// included, make a group): groups in ascending key order (missing last) when
// `sortKeys`, else in order of first appearance.
void groupTypedRows(const std::vector<const Column*>& kc, size_t n, bool sortKeys, std::vector<size_t>& order,
                    std::vector<size_t>& offsets) {
  // Each row's key as one number in mixed radix of the columns' ranks, so
  // comparing the numbers compares the keys column by column.
  std::vector<std::uint64_t> key(n, 0);
  // `card` is the number of possible keys so far, and each key stays below it. With 4 ranks in the
  // second column, the rank pair (2, 1) becomes 2 * 4 + 1 = 9 and (1, 3) becomes 7, so the first
  // column weighs more.
  std::uint64_t card = 1;
  for (const Column* c : kc) {
    std::uint64_t ck = 0;
    std::vector<std::uint32_t> ranks = keyRanks(*c, ck);
    // A column without rows has no ranks; 1 keeps the division below from dividing by zero.
    ck = std::max<std::uint64_t>(ck, 1);
    // If the product would pass 64 bits, the keys so far are replaced by their ranks. There are at
    // most as many of those as rows, and the order between keys is kept.
    if (card > std::numeric_limits<std::uint64_t>::max() / ck) card = denseRanks(key);
    for (size_t i = 0; i < n; ++i) key[i] = key[i] * ck + ranks[i];
    card *= ck;
  }
  if (!sortKeys) {
    Interner in(std::min<size_t>(n, 1 << 16));
    std::vector<std::uint64_t> values;
    std::vector<std::uint32_t> id(n);
    for (size_t i = 0; i < n; ++i) {
      std::uint64_t x = key[i];
      id[i] = in.idOf(mix64(x), [&](std::uint32_t s) { return values[s] == x; });
      if (id[i] == values.size()) values.push_back(x);
    }
    bucketRows(id, values.size(), order, offsets);
    return;
  }
  // bucketRows needs a counter per possible key. With 100 rows and two columns of 50 values each,
  // 2500 is above the limit of 264, so the keys are ranked first and at most 100 buckets remain.
  if (card > 2 * static_cast<std::uint64_t>(n) + 64) card = denseRanks(key);
  bucketRows(key, static_cast<size_t>(card), order, offsets);
  // Not every combination of ranks has to occur, and groupBy reads the first row of each group, so
  // empty ones must go.
  dropEmptyBuckets(offsets);
}

// The rank sort key of one sort key: a typed view of a column or of one part
// of the row labels.
struct SortView {
  // `kind` tells which of the pointers below is set. For columns they borrow the column's storage,
  // so the table must outlive the view; for label parts they point into the own vectors or at the
  // labels themselves.
  enum class Kind { Int, Double, Text } kind = Kind::Int;
  const std::int64_t* ints = nullptr;
  const double* doubles = nullptr;
  const std::string* texts = nullptr;
  const std::string* const* textRefs = nullptr;  // label parts
  const std::uint8_t* absent = nullptr;          // null: none absent (Double: NaN)
  bool ascending = true;
  // storage for label parts
  std::vector<std::int64_t> ownInts;
  std::vector<const std::string*> ownTexts;
  std::vector<std::uint8_t> ownAbsent;

  bool missing(size_t i) const {
    if (kind == Kind::Double) return std::isnan(doubles[i]);
    return absent && absent[i];
  }
  // -1, 0, 1 for two present cells
  int compare(size_t a, size_t b) const {
    switch (kind) {
      case Kind::Int: return ints[a] < ints[b] ? -1 : (ints[b] < ints[a] ? 1 : 0);
      case Kind::Double: return doubles[a] < doubles[b] ? -1 : (doubles[b] < doubles[a] ? 1 : 0);
      case Kind::Text: {
        const std::string& x = textRefs ? *textRefs[a] : texts[a];
        const std::string& y = textRefs ? *textRefs[b] : texts[b];
        int c = x.compare(y);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
    }
    return 0;
  }
};

// Part `part` of every row label as a typed view when every present part is
// a whole number or every one a text; nullopt otherwise.
std::optional<SortView> labelPartView(const std::vector<Value>& labels, size_t part) {
  SortView v;
  size_t n = labels.size();
  v.ownAbsent.assign(n, 0);
  std::vector<const Value*> parts(n, nullptr);
  bool anyInt = false, anyText = false;
  for (size_t i = 0; i < n; ++i) {
    const Value& l = labels[i];
    const Value* p = nullptr;
    // A label that is no tuple has only part 0. A part beyond the end of a tuple counts as
    // missing, so labels of different lengths can be sorted together.
    if (isTuple(l)) {
      const Value& m = members(l);
      if (part < m.size()) p = &m[part];
    } else if (part == 0) {
      p = &l;
    }
    if (!p || isMissing(*p)) {
      v.ownAbsent[i] = 1;
      continue;
    }
    Kind k = kindOf(*p);
    if (k == Kind::Int && p->is_number_integer()) {
      anyInt = true;
    } else if (k == Kind::Text) {
      anyText = true;
    } else {
      // A float, date or other part has no typed view; sorted() then falls back to comparing
      // Values.
      return std::nullopt;
    }
    parts[i] = p;
  }
  if (anyInt && anyText) return std::nullopt;
  if (anyText) {
    v.kind = SortView::Kind::Text;
    v.ownTexts.assign(n, nullptr);
    for (size_t i = 0; i < n; ++i)
      if (parts[i]) v.ownTexts[i] = &parts[i]->get_ref<const std::string&>();
    // This pointer survives moving the view, because the vector's buffer moves along. A copied
    // view would still point into the buffer of the original, so views are moved into their lists.
    v.textRefs = v.ownTexts.data();
  } else {
    v.kind = SortView::Kind::Int;
    v.ownInts.assign(n, 0);
    for (size_t i = 0; i < n; ++i)
      if (parts[i]) v.ownInts[i] = parts[i]->get<std::int64_t>();
    v.ints = v.ownInts.data();
  }
  v.absent = v.ownAbsent.data();
  return v;
}

std::optional<SortView> columnView(const Column& c) {
  SortView v;
  switch (c.type()) {
    case ColumnType::Int:
      v.kind = SortView::Kind::Int;
      v.ints = Cells::ints(c).data();
      v.absent = Cells::absent(c).data();
      return v;
    case ColumnType::Double:
      v.kind = SortView::Kind::Double;
      v.doubles = Cells::doubles(c).data();
      return v;
    case ColumnType::Text:
      v.kind = SortView::Kind::Text;
      v.texts = Cells::texts(c).data();
      v.absent = Cells::absent(c).data();
      return v;
    default: return std::nullopt;
  }
}

}  // namespace

Table Table::take(const std::vector<size_t>& rows) const {
  Table t;
  t.names_ = names_;
  t.labels_.reserve(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    size_t i = rows[k];
    if (i >= labels_.size()) throw TableError("row " + std::to_string(i) + " out of range");
    // Rows further ahead have not passed the range check yet, so the prefetch tests its row before
    // forming the address.
    if (k + 16 < rows.size() && rows[k + 16] < labels_.size()) __builtin_prefetch(&labels_[rows[k + 16]]);
    t.labels_.push_back(labels_[i]);
  }
  t.columns_.reserve(columns_.size());
  for (const auto& c : columns_) t.columns_.push_back(c.take(rows));
  return t;
}

Table Table::filter(const std::function<bool(const Table&, size_t)>& keep) const {
  std::vector<size_t> kept;
  for (size_t i = 0; i < rows(); ++i) {
    if (keep(*this, i)) kept.push_back(i);
  }
  return take(kept);
}

namespace {

// The leading sort keys as order-preserving words per row (ascending or
// descending, missing after present either way); rows whose words tie are
// ordered by `rest` (-1, 0, 1), then by row number, so the sort is stable.
template <size_t W, class Rest>
std::vector<size_t> sortByWords(const std::vector<std::uint64_t>& words, size_t n, Rest&& rest) {
  // Each entry carries its words with it, so most comparisons read neighbouring memory and do not
  // have to go back to the columns.
  struct Entry {
    std::array<std::uint64_t, W> key;
    std::uint64_t row;
  };
  std::vector<Entry> e(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t w = 0; w < W; ++w) e[i].key[w] = words[i * W + w];
    e[i].row = i;
  }
  std::sort(e.begin(), e.end(), [&rest](const Entry& a, const Entry& b) {
    // Arrays compare from the first word on, so earlier words take precedence.
    if (a.key != b.key) return a.key < b.key;
    int c = rest(static_cast<size_t>(a.row), static_cast<size_t>(b.row));
    return c != 0 ? c < 0 : a.row < b.row;
  });
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<size_t>(e[i].row);
  return order;
}

// Must match the widths handled by the switch in sorted(), whose default case stands for four
// words.
constexpr size_t kMaxSortWords = 4;

// Words of one Int, Double or Text column key: a number's order-preserving
// bits (after a missing flag where the column has missing cells), a text's
// rank among the column's texts (missing ranked last). Appends to `cols`
// the word count, or returns false for another type or too many words.
bool sortWords(const Column& c, bool ascending, std::vector<std::vector<std::uint64_t>>& cols) {
  size_t n = c.size();
  if (c.type() == ColumnType::Text) {
    std::uint64_t card = 0;
    auto ranks = keyRanks(c, card);
    std::vector<std::uint64_t> w(n);
    bool anyMissing = false;
    for (size_t i = 0; i < n && !anyMissing; ++i) anyMissing = Cells::absent(c)[i] != 0;
    std::uint64_t present = card - (anyMissing ? 1 : 0);  // ranks below this are present cells
    // Descending order mirrors only the ranks of present cells: with three of them 0, 1, 2 become
    // 2, 1, 0, while missing cells keep rank 3 and stay last.
    for (size_t i = 0; i < n; ++i) w[i] = ranks[i] < present && !ascending ? present - 1 - ranks[i] : ranks[i];
    cols.push_back(std::move(w));
    return true;
  }
  if (c.type() != ColumnType::Int && c.type() != ColumnType::Double) return false;
  bool anyMissing = false;
  for (size_t i = 0; i < n && !anyMissing; ++i) anyMissing = c.missing(i);
  std::vector<std::uint64_t> flag(anyMissing ? n : 0), w(n);
  for (size_t i = 0; i < n; ++i) {
    if (c.missing(i)) {
      // The word itself stays 0, so missing cells tie with one another and the next key decides
      // between them.
      flag[i] = 1;
      continue;
    }
    std::uint64_t u;
    if (c.type() == ColumnType::Int) {
      // Flipping the sign bit makes unsigned comparison follow signed order: -1 becomes 0x7FFF...
      // and 0 becomes 0x8000....
      u = static_cast<std::uint64_t>(Cells::ints(c)[i]) ^ (1ULL << 63);
    } else {
      double x = keyDouble(Cells::doubles(c)[i]);  // -0.0 ties with 0.0
      std::memcpy(&u, &x, sizeof u);
      // For a positive double, larger bits already mean a larger value, so setting the top bit
      // lifts it above the negatives. A negative one has all bits flipped, since larger bits there
      // mean a smaller value; so -2 comes before -1, then 0, then 1.
      u = (u >> 63) ? ~u : (u | (1ULL << 63));
    }
    w[i] = ascending ? u : ~u;
  }
  // The flag goes in front of the value word and is not inverted for a descending key, which keeps
  // missing cells last either way.
  if (anyMissing) cols.push_back(std::move(flag));
  cols.push_back(std::move(w));
  return true;
}

}  // namespace

// Sorts by the first of three methods that can handle all keys: packed words with typed
// tie-breaks, typed views compared in place, and finally Values through compareValues. All three
// are stable and put missing cells last, so the choice affects speed and not the result. With no
// keys the rows keep their order.
Table Table::sorted(const std::vector<SortKey>& keys) const {
  // Leading column keys become words sorted in one contiguous array; keys
  // after them (label parts, or past the word budget) compare in place on
  // ties only.
  {
    std::vector<std::vector<std::uint64_t>> wordCols;
    size_t lead = 0;
    for (; lead < keys.size(); ++lead) {
      const auto& k = keys[lead];
      if (k.labelPart >= 0) break;
      std::vector<std::vector<std::uint64_t>> more;
      // A number column with gaps takes two words, so two such keys use up the budget of four. The
      // key that no longer fits is dropped from the words as a whole and becomes the first
      // tie-break.
      if (!sortWords(col(k.column), k.ascending, more) || wordCols.size() + more.size() > kMaxSortWords) break;
      for (auto& w : more) wordCols.push_back(std::move(w));
    }
    std::vector<SortView> rest;
    for (size_t k = lead; k < keys.size(); ++k) {
      auto v = keys[k].labelPart >= 0 ? labelPartView(labels_, static_cast<size_t>(keys[k].labelPart))
                                      : columnView(col(keys[k].column));
      if (!v) break;
      v->ascending = keys[k].ascending;
      rest.push_back(std::move(*v));
    }
    // `rest` is shorter than the remaining keys if one of them had no typed view; the word sort
    // would then ignore that key, so the code moves on to the next method. It also needs at least
    // one leading column key.
    if (lead > 0 && lead + rest.size() == keys.size()) {
      size_t n = rows(), width = wordCols.size();
      // The words of one row lie side by side, with the first key's words leading.
      std::vector<std::uint64_t> words(n * width);
      for (size_t w = 0; w < width; ++w)
        for (size_t i = 0; i < n; ++i) words[i * width + w] = wordCols[w][i];
      auto tie = [&rest](size_t a, size_t b) {
        for (const auto& v : rest) {
          bool ma = v.missing(a), mb = v.missing(b);
          if (ma || mb) {
            if (ma && mb) continue;
            return mb ? -1 : 1;  // missing last, whatever the direction
          }
          int c = v.compare(a, b);
          if (c != 0) return v.ascending ? c : -c;
        }
        return 0;
      };
      switch (width) {
        case 1: return take(sortByWords<1>(words, n, tie));
        case 2: return take(sortByWords<2>(words, n, tie));
        case 3: return take(sortByWords<3>(words, n, tie));
        default: return take(sortByWords<4>(words, n, tie));
      }
    }
  }
  // Typed columns, and label parts that are all whole numbers or all texts,
  // compare in place, without a Value per cell.
  std::vector<SortView> typed;
  // Mainly serves keys that begin with a label part, for which no words are made. One key without
  // a typed view ends the loop and leads to the general sort.
  for (const auto& k : keys) {
    auto v = k.labelPart >= 0 ? labelPartView(labels_, static_cast<size_t>(k.labelPart)) : columnView(col(k.column));
    if (!v) break;
    v->ascending = k.ascending;
    typed.push_back(std::move(*v));
  }
  if (typed.size() == keys.size()) {
    auto order = allRows(rows());
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      for (const auto& v : typed) {
        bool ma = v.missing(a), mb = v.missing(b);
        if (ma || mb) {
          if (ma && mb) continue;
          return mb;  // missing last, whatever the direction
        }
        int c = v.compare(a, b);
        if (c != 0) return v.ascending ? c < 0 : c > 0;
      }
      return false;
    });
    return take(order);
  }
  // The general method, for Bool and Any columns and for label parts of mixed or other kinds. All
  // key values are fetched once up front, so comparisons do not build Values again and again.
  std::vector<std::vector<Value>> vals;
  for (const auto& k : keys) {
    std::vector<Value> v;
    v.reserve(rows());
    if (k.labelPart >= 0) {
      auto part = static_cast<size_t>(k.labelPart);
      for (const auto& l : labels_) {
        if (isTuple(l)) {
          v.push_back(part < members(l).size() ? members(l)[part] : Value());
        } else {
          v.push_back(part == 0 ? l : Value());
        }
      }
    } else {
      const Column& c = col(k.column);
      for (size_t i = 0; i < rows(); ++i) v.push_back(c.get(i));
    }
    vals.push_back(std::move(v));
  }
  auto order = allRows(rows());
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < keys.size(); ++k) {
      const Value& va = vals[k][a];
      const Value& vb = vals[k][b];
      bool ma = isMissing(va), mb = isMissing(vb);
      if (ma && mb) continue;
      // Exactly one of the two is missing here, and `a` goes first when it is `b`'s cell, whatever
      // the direction.
      if (ma != mb) return mb;
      auto c = compareValues(va, vb);
      if (c != 0) return keys[k].ascending ? c < 0 : c > 0;
    }
    return false;
  });
  return take(order);
}

Table Table::roundedNumbers(int digits) const {
  Table t = *this;
  for (auto& c : t.columns_)
    if (c.type() == ColumnType::Int || c.type() == ColumnType::Double) c = rounded(c, digits);
  return t;
}

Table Table::narrowed() const {
  Table t = *this;
  for (auto& c : t.columns_) c = c.narrowed();
  return t;
}

void Table::fillMissing(const Value& v) {
  for (auto& c : columns_) c.fillMissing(v);
}

namespace {

// `fn` over every group of a typed column straight into `out`, for the
// common cases; false leaves `out` alone for the general path. Each result
// is what aggregate() gives over the group's rows, cell for cell.
bool aggregateTyped(const Column& src, AggFn fn, const std::vector<size_t>& order, const std::vector<size_t>& offsets,
                    Column& out) {
  // `offsets` has one entry more than there are groups and must not be empty; the caller rules
  // that out by testing for zero groups first.
  size_t groups = offsets.size() - 1;
  auto rowsOf = [&](size_t g) {
    return std::span<const size_t>(order.data() + offsets[g], offsets[g + 1] - offsets[g]);
  };
  const ColumnType t = src.type();
  const bool number = t == ColumnType::Int || t == ColumnType::Double;
  // Groups visit rows in any order: fetch a few rows ahead.
  auto ahead = [&order](const auto& cells, size_t at) {
    if (at + 16 < order.size()) __builtin_prefetch(&cells[order[at + 16]]);
  };
  switch (fn) {
    case AggFn::Count:
    case AggFn::Size: {
      std::vector<std::int64_t> r(groups);
      for (size_t g = 0; g < groups; ++g) {
        auto rows = rowsOf(g);
        if (fn == AggFn::Size) {
          r[g] = static_cast<std::int64_t>(rows.size());
          continue;
        }
        std::int64_t k = 0;
        // Three ways to spot a gap, one per storage form: NaN in a Double column, missing() for
        // Any, and the mask for the others.
        if (t == ColumnType::Double) {
          const auto& v = Cells::doubles(src);
          for (size_t at = offsets[g]; at < offsets[g + 1]; ++at) {
            ahead(v, at);
            k += std::isnan(v[order[at]]) ? 0 : 1;
          }
        } else if (t == ColumnType::Any) {
          for (size_t i : rows) k += src.missing(i) ? 0 : 1;
        } else {
          const auto& absent = Cells::absent(src);
          for (size_t at = offsets[g]; at < offsets[g + 1]; ++at) {
            ahead(absent, at);
            k += absent[order[at]] ? 0 : 1;
          }
        }
        r[g] = k;
      }
      out = Column::ints(std::move(r));
      return true;
    }
    case AggFn::Sum:
    case AggFn::Mean: {
      if (!number) return false;
      if (fn == AggFn::Sum && t == ColumnType::Int) {
        const auto& v = Cells::ints(src);
        const auto& absent = Cells::absent(src);
        std::vector<std::int64_t> r(groups);
        for (size_t g = 0; g < groups; ++g) {
          std::int64_t s = 0;
          for (size_t i : rowsOf(g)) {
            if (absent[i]) continue;
            // Nothing has been written to `out` yet, so the caller can compute all groups again
            // through aggregateRows, where only the overflowing sums turn into doubles before the
            // column widens.
            if (__builtin_add_overflow(s, v[i], &s)) return false;  // the general path widens
          }
          r[g] = s;
        }
        out = Column::ints(std::move(r));
        return true;
      }
      std::vector<double> r(groups);
      for (size_t g = 0; g < groups; ++g) {
        double s = 0;
        size_t k = 0;
        for (size_t at = offsets[g]; at < offsets[g + 1]; ++at) {
          size_t i = order[at];
          double x;
          if (t == ColumnType::Double) {
            ahead(Cells::doubles(src), at);
            x = Cells::doubles(src)[i];
          } else {
            x = src.number(i);
          }
          if (std::isnan(x)) continue;
          s += x;
          ++k;
        }
        // A group without present cells keeps the sum 0 but has no mean.
        if (fn == AggFn::Mean) s = k == 0 ? nan() : s / static_cast<double>(k);
        // Adding opposite infinities gives a NaN whose bits may differ from nan(). The general
        // path would store it as a gap through set(), so the same NaN is written here.
        r[g] = std::isnan(s) ? nan() : s;
      }
      out = Column::doubles(std::move(r));
      return true;
    }
    case AggFn::Min:
    case AggFn::Max: {
      const bool isMin = fn == AggFn::Min;
      if (t == ColumnType::Text) {
        const auto& v = Cells::texts(src);
        const auto& absent = Cells::absent(src);
        // The result starts with all cells missing, and only groups with a present text clear
        // their mark.
        Column c(ColumnType::Text, groups);
        for (size_t g = 0; g < groups; ++g) {
          const std::string* best = nullptr;
          for (size_t at = offsets[g]; at < offsets[g + 1]; ++at) {
            ahead(v, at);
            size_t i = order[at];
            if (absent[i]) continue;
            if (!best || (isMin ? v[i] < *best : v[i] > *best)) best = &v[i];
          }
          if (best) {
            Cells::texts(c)[g] = *best;
            Cells::absent(c)[g] = 0;
          }
        }
        out = std::move(c);
        return true;
      }
      if (t == ColumnType::Int) {
        const auto& v = Cells::ints(src);
        const auto& absent = Cells::absent(src);
        Column c(ColumnType::Int, groups);
        for (size_t g = 0; g < groups; ++g) {
          bool any = false;
          std::int64_t best = 0;
          for (size_t i : rowsOf(g)) {
            if (absent[i]) continue;
            // `any` is needed because the starting 0 is no real candidate: it would win the
            // minimum of a group of positive numbers.
            if (!any || (isMin ? v[i] < best : v[i] > best)) best = v[i];
            any = true;
          }
          if (any) {
            Cells::ints(c)[g] = best;
            Cells::absent(c)[g] = 0;
          }
        }
        out = std::move(c);
        return true;
      }
      if (t == ColumnType::Double) {
        const auto& v = Cells::doubles(src);
        std::vector<double> r(groups, nan());
        for (size_t g = 0; g < groups; ++g) {
          bool any = false;
          double best = 0;
          for (size_t at = offsets[g]; at < offsets[g + 1]; ++at) {
            ahead(v, at);
            size_t i = order[at];
            if (std::isnan(v[i])) continue;
            if (!any || (isMin ? v[i] < best : v[i] > best)) best = v[i];
            any = true;
          }
          if (any) r[g] = best;
        }
        out = Column::doubles(std::move(r));
        return true;
      }
      return false;
    }
    case AggFn::NUnique: {
      if (!typedKeyColumn(src)) return false;
      // Distinct cells numbered once for the whole column; a group counts
      // the numbers it meets first.
      DistinctCells d = distinctCells(src);
      // Holds for each id the last group that counted it, so nothing has to be cleared between
      // groups. If group 0 has ids 0, 1, 0 and group 1 has id 0, the counts are 2 and 1. SIZE_MAX
      // means not counted yet.
      std::vector<size_t> seenIn(d.firstRow.size(), SIZE_MAX);
      std::vector<std::int64_t> r(groups);
      for (size_t g = 0; g < groups; ++g) {
        std::int64_t k = 0;
        for (size_t at = offsets[g]; at < offsets[g + 1]; ++at) {
          ahead(d.id, at);
          std::uint32_t id = d.id[order[at]];
          if (id == kNoId || seenIn[id] == g) continue;
          seenIn[id] = g;
          ++k;
        }
        r[g] = k;
      }
      out = Column::ints(std::move(r));
      return true;
    }
    // Median, First and Last have no typed shortcut and go through aggregateRows.
    default: return false;
  }
}

}  // namespace

// Builds the result for groups given as lists of rows: group g consists of order[offsets[g]] up
// to, but not including, order[offsets[g + 1]], and labels[g] names it. Groups may be empty, as
// the bins from resample can be.
Table Table::aggregateGroups(const std::vector<size_t>& order, const std::vector<size_t>& offsets,
                             std::vector<Value> labels, const std::vector<Agg>& aggs, bool twoLevel) const {
  Table t;
  t.labels_ = std::move(labels);
  size_t groups = offsets.empty() ? 0 : offsets.size() - 1;
  for (const auto& a : aggs) {
    const Column& src = col(a.source);
    std::string sub = a.name.empty() ? std::string(aggName(a.fn)) : a.name;
    // For source "price" with Mean and no name, the flat form is called "price" and the two-level
    // form ("price", "mean"). In the flat form two unnamed aggregations of one column therefore
    // clash and throw below.
    ColumnName name = twoLevel ? ColumnName(a.source.first, sub)
                               : ColumnName(a.name.empty() ? a.source.first : a.name);
    if (t.has(name)) throw TableError("aggregation '" + name.text() + "' given twice");
    Column out(resultType(src, a.fn), groups);
    // With no groups `offsets` may be empty, so aggregateTyped must not be called; the empty
    // column with its starting type is then the result.
    if (groups == 0 || !aggregateTyped(src, a.fn, order, offsets, out)) {
      for (size_t g = 0; g < groups; ++g) {
        std::span<const size_t> rows(order.data() + offsets[g], offsets[g + 1] - offsets[g]);
        out.set(g, aggregateRows(src, a.fn, rows));
      }
    }
    t.names_.push_back(name);
    t.columns_.push_back(std::move(out));
  }
  return t;
}

// Groups on raw cells when all keys are Int, Double or Text columns, and otherwise on Values in an
// ordered map; one Bool or Any key sends all keys the second way. Both ways yield the same kind of
// `order`, `offsets` and labels, and missing keys form groups of their own.
Table Table::groupBy(const std::vector<ColumnName>& keys, const std::vector<Agg>& aggs, bool twoLevel,
                     bool sortKeys) const {
  if (keys.empty()) throw TableError("group-by needs at least one key");
  std::vector<const Column*> kc;
  for (const auto& k : keys) kc.push_back(&col(k));

  std::vector<size_t> order, offsets;
  std::vector<Value> labels;
  bool typed = std::all_of(kc.begin(), kc.end(), [](const Column* c) { return typedKeyColumn(*c); });
  if (typed) {
    // Typed key columns group on the raw cells, labelled by each group's
    // first row.
    groupTypedRows(kc, rows(), sortKeys, order, offsets);
    size_t groups = offsets.size() - 1;
    labels.reserve(groups);
    for (size_t g = 0; g < groups; ++g) {
      // Rows ascend within a group, so this is the first row that holds the key; each group has at
      // least one.
      size_t r = order[offsets[g]];
      if (kc.size() == 1) {
        labels.push_back(kc[0]->get(r));
        continue;
      }
      // makeTuple's form, built in place: no list of members copied over
      Value tuple = Value::object();
      Value& parts = tuple[std::string(kTupleTag)] = Value::array();
      parts.get_ref<Value::array_t&>().reserve(kc.size());
      for (auto* c : kc) parts.push_back(c->get(r));
      labels.push_back(std::move(tuple));
    }
    return aggregateGroups(order, offsets, std::move(labels), aggs, twoLevel);
  }
  std::map<std::vector<Value>, size_t, KeyLess> index;
  std::vector<std::vector<Value>> groupKeys;
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < rows(); ++i) {
    std::vector<Value> key;
    for (auto* c : kc) key.push_back(c->get(i));
    // emplace leaves the map alone if the key exists, so `it` refers to the group's number either
    // way. The key is copied into the map here, which is why it can still be moved into groupKeys.
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) {
      groupKeys.push_back(std::move(key));
      groups.emplace_back();
    }
    groups[it->second].push_back(i);
  }
  std::vector<size_t> sequence;
  if (sortKeys) {
    // Walking the map visits the keys in KeyLess order. Group numbers themselves follow first
    // appearance, which is what the other branch uses.
    for (auto& [k, g] : index) sequence.push_back(g);
  } else {
    sequence = allRows(groups.size());
  }
  // Flattens the lists of rows: groups {0, 2} and {1} become `order` 0, 2, 1 and `offsets` 0, 2,
  // 3.
  offsets.push_back(0);
  for (size_t g : sequence) {
    order.insert(order.end(), groups[g].begin(), groups[g].end());
    offsets.push_back(order.size());
    labels.push_back(keys.size() == 1 ? groupKeys[g][0] : makeTuple(groupKeys[g]));
  }
  return aggregateGroups(order, offsets, std::move(labels), aggs, twoLevel);
}

// Puts each row into a bin of fixed width by its key; the keys may come in any order. Bins between
// the lowest and the highest key appear in the result even when no row falls into them, with zero
// counts and sums and missing values for the rest.
Table Table::resample(const std::vector<std::int64_t>& keys, std::int64_t width, const std::vector<Agg>& aggs,
                      bool twoLevel) const {
  if (width <= 0) throw TableError("bin width must be above zero");
  if (keys.size() != rows()) {
    throw TableError("got " + std::to_string(keys.size()) + " bin keys for " + std::to_string(rows()) + " rows");
  }
  auto binOf = [width](std::int64_t k) {
    std::int64_t q = k / width;
    // Division truncates toward zero, which would put -5 and 5 into the same bin of width 10. The
    // correction moves -5 to bin -1, while -10 divides evenly and is already there.
    if (k % width != 0 && k < 0) --q;  // floor, also below zero
    return q;
  };
  std::vector<size_t> order, offsets;
  std::vector<Value> labels;
  if (!keys.empty()) {
    auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
    std::int64_t first = binOf(*lo), last = binOf(*hi);
    // The difference is taken in 128 bits because it may not fit 64 for keys at both ends of the
    // range. The limit bounds the memory for empty bins and lets bin numbers fit 32 bits.
    if (static_cast<__int128>(last) - first >= 1000000) throw TableError("too many bins");
    auto n = static_cast<size_t>(last - first + 1);
    std::vector<std::uint32_t> bin(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) bin[i] = static_cast<std::uint32_t>(binOf(keys[i]) - first);
    bucketRows(bin, n, order, offsets);  // empty bins stay
    // A bin is labelled with its lower edge: from first bin -1 and width 10 the labels run -10, 0,
    // 10.
    for (size_t b = 0; b < n; ++b) labels.emplace_back((first + static_cast<std::int64_t>(b)) * width);
  }
  return aggregateGroups(order, offsets, std::move(labels), aggs, twoLevel);
}

// Keeps all rows of `a` in their order, followed by the rows of `b` whose label `a` lacks. For
// labels x, y and y, z the result has x, y, z, with fromA 0, 1, none and fromB none, 0, 1. If a
// label repeats in `b`, find() gives only its first row.
Table Table::joinOnLabels(const Table& a, const Table& b) {
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> fromA, fromB;
  std::vector<Value> labels;
  for (size_t i = 0; i < a.rows(); ++i) {
    auto j = b.find(a.labels_[i]);
    fromA.push_back(i);
    fromB.push_back(j ? *j : kNone);
    labels.push_back(a.labels_[i]);
  }
  for (size_t j = 0; j < b.rows(); ++j) {
    if (a.find(b.labels_[j])) continue;
    fromA.push_back(kNone);
    fromB.push_back(j);
    labels.push_back(b.labels_[j]);
  }
  Table t;
  t.labels_ = std::move(labels);
  auto place = [&t](const ColumnName& name, const Column& src, const std::vector<size_t>& idx) {
    Column c(src.type(), idx.size());
    for (size_t r = 0; r < idx.size(); ++r) {
      if (idx[r] != kNone) c.set(r, src.get(idx[r]));
    }
    t.names_.push_back(name);
    t.columns_.push_back(std::move(c));
  };
  for (size_t c = 0; c < a.cols(); ++c) place(a.names_[c], a.columns_[c], fromA);
  for (size_t c = 0; c < b.cols(); ++c) {
    // A column present in both tables comes from `a` alone, so rows found only in `b` are missing
    // there.
    if (!t.has(b.names_[c])) place(b.names_[c], b.columns_[c], fromB);
  }
  return t;
}

Value Table::toJson(JsonOrient orient) const {
  switch (orient) {
    // The row labels are not part of this form; the other two carry them.
    case JsonOrient::Records: {
      Value out = Value::array();
      for (size_t i = 0; i < rows(); ++i) {
        Value r = Value::object();
        for (size_t c = 0; c < cols(); ++c) r[names_[c].text()] = cellJson(columns_[c].get(i));
        out.push_back(std::move(r));
      }
      return out;
    }
    case JsonOrient::Split: {
      Value out = Value::object();
      out["columns"] = Value::array();
      for (const auto& n : names_) out["columns"].push_back(n.text());
      out["index"] = Value::array();
      for (const auto& l : labels_) out["index"].push_back(cellJson(l));
      out["data"] = Value::array();
      for (size_t i = 0; i < rows(); ++i) {
        Value r = Value::array();
        for (const auto& c : columns_) r.push_back(cellJson(c.get(i)));
        out["data"].push_back(std::move(r));
      }
      return out;
    }
    case JsonOrient::Table: {
      std::string indexName = "index";
      for (const auto& n : names_) {
        // The labels are written under this name beside the cells, so a column already called
        // "index" would overwrite them; the name then gives way to "level_0".
        if (n.text() == indexName) indexName = "level_0";
      }
      Value fields = Value::array();
      fields.push_back({{"name", indexName}, {"type", typeName(Column::fromValues(labels_))}});
      for (size_t c = 0; c < cols(); ++c) {
        fields.push_back({{"name", names_[c].text()}, {"type", typeName(columns_[c])}});
      }
      Value out = Value::object();
      out["schema"] = {{"fields", fields}, {"primaryKey", Value::array({indexName})}};
      out["data"] = Value::array();
      for (size_t i = 0; i < rows(); ++i) {
        Value r = Value::object();
        r[indexName] = cellJson(labels_[i]);
        for (size_t c = 0; c < cols(); ++c) r[names_[c].text()] = cellJson(columns_[c].get(i));
        out["data"].push_back(std::move(r));
      }
      return out;
    }
  }
  return Value();
}

std::vector<ColumnCells> columnMap(const Table& t) {
  std::vector<ColumnCells> out;
  out.reserve(t.cols());
  for (size_t c = 0; c < t.cols(); ++c) {
    ColumnCells col{Value(t.columnNames()[c].text()), {}};
    col.cells.reserve(t.rows());
    for (size_t r = 0; r < t.rows(); ++r) col.cells.emplace_back(t.label(r), t.col(c).get(r));
    out.push_back(std::move(col));
  }
  return out;
}

Value columnMapValue(const Table& t) {
  Value out = Value::object();
  for (auto& col : columnMap(t)) {
    Value cells = Value::object();
    // Keys are the printed labels, so labels that print alike, such as 1 and "1", share an entry
    // and the later cell replaces the earlier.
    for (auto& [label, cell] : col.cells) cells[py::str(label)] = std::move(cell);
    out[py::str(col.label)] = std::move(cells);
  }
  return out;
}

Value statementMap(const Table& t) {
  // find() returns the first row with a label, so a different row number means that the label
  // occurred before. Without this check the later row would silently replace the earlier one in
  // the map.
  for (size_t r = 0; r < t.rows(); ++r)
    if (t.find(t.label(r)) != r)
      throw TableError("row label " + py::repr(t.label(r)) + " occurs more than once");
  Value out = Value::object();
  for (size_t c = 0; c < t.cols(); ++c) {
    // A name that reads as a date or date-time is cut to its day, so "2024-12-31 00:00:00" becomes
    // "2024-12-31"; another name stays whole.
    std::string key = t.columnNames()[c].text();
    // The date is read off the label's own wall clock, so no zone moves it.
    if (series::wallSeconds(Value(key))) key = key.substr(0, 10);
    Value items = Value::object();
    for (size_t r = 0; r < t.rows(); ++r) {
      Value cell = t.col(c).get(r);
      // Number columns report gaps as NaN, which is turned into null here.
      items[py::str(t.label(r))] = isMissing(cell) ? Value() : std::move(cell);
    }
    out[key] = std::move(items);
  }
  return out;
}

}  // namespace corvane
