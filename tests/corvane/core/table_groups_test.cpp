// Group-by, resample and sort read typed columns in place; these tests hold
// them to the cell-by-cell definitions: aggregate() over each group's rows,
// and compareValues over the keys.
#include "corvane/core/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace {
using namespace corvane;

// Cells equal as a table holds them: NaN equals NaN, 0.0 and -0.0 differ.
bool sameCell(const Value& a, const Value& b) {
  // Missing cells are settled first, because NaN is unequal to itself and a plain == would fail
  // two matching cells.
  if (isMissing(a) || isMissing(b)) return isMissing(a) && isMissing(b);
  if (a.is_number_float() && b.is_number_float()) {
    // == alone takes 0.0 and -0.0 as equal, so the sign bits are compared too.
    return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a.get<double>() == b.get<double>();
  }
  return a == b;
}

// Seeded columns with few distinct values, missing cells, -0.0 next to 0.0,
// and texts that differ only after a shared head.
Table mixedTable(size_t n, unsigned seed) {
  // A fixed seed makes a failing table repeatable from run to run.
  std::mt19937 rng(seed);
  // Gives 0 to k - 1, so pick(9) == 0 holds for about one row in nine.
  auto pick = [&rng](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  std::vector<Value> id, side, px, qty, when, tag;
  const char* sides[] = {"BOT", "SLD", "BOTH", ""};
  for (size_t i = 0; i < n; ++i) {
    id.push_back(pick(9) == 0 ? Value() : Value("id" + std::to_string(pick(30))));
    side.push_back(Value(sides[pick(4)]));
    double p = pick(7) - 3.0;
    // p runs from -3 to 3 and is halved, giving -1.5 to 1.5. When p is 0, about half the cells
    // become -0.0, so both zeros meet in one key column.
    px.push_back(pick(8) == 0 ? Value(std::nan("")) : Value(p == 0 && pick(2) ? -0.0 : p * 0.5));
    qty.push_back(pick(10) == 0 ? Value() : Value(std::int64_t{pick(5)} - 2));
    // Runs from -500 to 3499 and is never missing: the resample test reads every row as an integer
    // and needs negative times to exercise rounding down.
    when.push_back(Value(std::int64_t{pick(4000)} - 500));
    // Gives texts such as "za" and "zza", which share their first letter but differ in length.
    tag.push_back(pick(3) == 0 ? Value() : Value(std::string(pick(2) ? "zz" : "z") + char('a' + pick(3))));
  }
  return Table::fromColumns({{"id", Column::fromValues(id)},
                             {"side", Column::fromValues(side)},
                             {"px", Column::fromValues(px)},
                             {"qty", Column::fromValues(qty)},
                             {"when", Column::fromValues(when)},
                             {"tag", Column::fromValues(tag)}});
}

const std::vector<AggFn> kFns = {AggFn::Sum,   AggFn::Mean,  AggFn::Median,  AggFn::Min,   AggFn::Max,
                                 AggFn::Count, AggFn::Size,  AggFn::NUnique, AggFn::First, AggFn::Last};

// Every aggregation that a column of its type allows.
std::vector<Agg> aggsFor(const Table& t) {
  std::vector<Agg> aggs;
  for (const auto& name : t.columnNames()) {
    bool text = t.col(name).type() == ColumnType::Text;
    for (AggFn fn : kFns) {
      // Sums, means and medians need numbers; the other functions only count, compare or pick
      // cells, so text columns keep them.
      if (text && (fn == AggFn::Sum || fn == AggFn::Mean || fn == AggFn::Median)) continue;
      aggs.emplace_back(name, fn);
    }
  }
  return aggs;
}

// The groups by definition: rows with equal keys (missing equal to missing),
// ordered by compareValues member by member, missing last.
std::vector<std::vector<size_t>> referenceGroups(const Table& t, const std::vector<ColumnName>& keys, bool sortKeys) {
  // A strict ordering, as std::map requires: two missing members tie and the next member decides,
  // and a missing member sorts after a present one.
  auto less = [](const std::vector<Value>& a, const std::vector<Value>& b) {
    for (size_t k = 0; k < a.size(); ++k) {
      bool ma = isMissing(a[k]), mb = isMissing(b[k]);
      if (ma && mb) continue;
      // Exactly one side is missing here, so a comes first just when b is the missing one.
      if (ma != mb) return mb;
      auto c = compareValues(a[k], b[k]);
      if (c != 0) return c < 0;
    }
    return false;
  };
  std::map<std::vector<Value>, size_t, decltype(less)> index(less);
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < t.rows(); ++i) {
    std::vector<Value> key;
    for (const auto& k : keys) key.push_back(t.at(i, k));
    // emplace leaves an existing entry alone, so it->second is the number the group got at its
    // first row. Groups are therefore numbered by first appearance, with row indices ascending
    // inside each.
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  // For keys b, a, b the groups are {0, 2}, {1} in order of appearance; walking the map below
  // gives {1}, {0, 2}.
  if (!sortKeys) return groups;
  std::vector<std::vector<size_t>> out;
  for (const auto& [key, g] : index) out.push_back(groups[g]);
  return out;
}

void expectGroupsAgree(const Table& t, const Table& got, const std::vector<std::vector<size_t>>& groups,
                       const std::vector<ColumnName>& keys, const std::vector<Agg>& aggs) {
  // A fatal check, since the loop below reads got by group number and would run past its end if
  // rows were lacking.
  ASSERT_EQ(got.rows(), groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    // The label comes from the group's first row, which matters when keys that compare equal are
    // written differently. One key labels the row with the bare value, several with a tuple.
    size_t first = groups[g].front();
    Value label;
    if (keys.size() == 1) {
      label = t.at(first, keys[0]);
    } else {
      std::vector<Value> parts;
      for (const auto& k : keys) parts.push_back(t.at(first, k));
      label = makeTuple(parts);
    }
    EXPECT_EQ(got.label(g).dump(), label.dump()) << "group " << g;
    for (const auto& a : aggs) {
      // Result columns are named by source and function, such as {"v", "sum"}.
      ColumnName name(a.source.first, std::string(aggName(a.fn)));
      Value want = aggregate(t.col(a.source), a.fn, groups[g]);
      EXPECT_TRUE(sameCell(got.at(g, name), want))
          << name.text() << " group " << g << ": " << got.at(g, name).dump() << " vs " << want.dump();
    }
  }
}

// A key column of one list value in every row takes the general (Value)
// path without changing the groups: both paths must give the same cells of
// the same types.
TEST(TableGroups, GroupByAgreesWithAggregatingEachGroupsRows) {
  struct Case {
    std::vector<ColumnName> keys;
    bool sortKeys;
  } cases[] = {
      {{"id"}, true},         {{"px"}, true},         {{"qty"}, true},
      {{"id", "side", "tag"}, true}, {{"tag", "px", "qty"}, true}, {{"side", "qty"}, false},
      {{"id", "px"}, false},  {{"when", "id", "side", "px", "qty", "tag"}, true},
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    // Seed 3 builds a table without rows, so the empty case goes through the same checks, column
    // names and types included.
    Table t = mixedTable(seed == 3 ? 0 : 1500, seed);
    auto aggs = aggsFor(t);
    Table general = t;
    general.addColumn("same", Column::fromValues(std::vector<Value>(t.rows(), Value::array())));
    // Without this type the second grouping might not take the general path, and the comparison
    // would prove nothing.
    ASSERT_EQ(general.col("same").type(), ColumnType::Any);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.keys.front().text() + " x" + std::to_string(c.keys.size()) + (c.sortKeys ? " sorted" : ""));
      Table got = t.groupBy(c.keys, aggs, true, c.sortKeys);
      expectGroupsAgree(t, got, referenceGroups(t, c.keys, c.sortKeys), c.keys, aggs);
      auto slowKeys = c.keys;
      // Added last, and equal in every row, so it can neither split a group nor change the order
      // set by the real keys.
      slowKeys.push_back("same");
      Table slow = general.groupBy(slowKeys, aggs, true, c.sortKeys);
      ASSERT_EQ(slow.rows(), got.rows());
      ASSERT_EQ(slow.columnNames(), got.columnNames());
      for (size_t k = 0; k < got.cols(); ++k) {
        // Types are checked apart from cells, because a column without rows, or with only missing
        // cells, would match on cells alone.
        EXPECT_EQ(got.col(k).type(), slow.col(k).type()) << got.columnNames()[k].text();
        for (size_t g = 0; g < got.rows(); ++g)
          EXPECT_TRUE(sameCell(got.col(k).get(g), slow.col(k).get(g))) << got.columnNames()[k].text() << " " << g;
      }
    }
  }
}

TEST(TableGroups, IntegerSumsThatOverflowBecomeFloatsAsInAggregate) {
  // The sum for "a" is max - 1 + 5, which is max + 4 and doesn't fit in 64 bits; the sum for "b"
  // is only 3.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 1;
  Table t = Table::fromColumns({{"k", Column::texts({"a", "a", "b", "b"})}, {"v", Column::ints({big, 5, 1, 2})}});
  Table got = t.groupBy({"k"}, {Agg("v", AggFn::Sum)});
  EXPECT_TRUE(sameCell(got.at(0, {"v", "sum"}), aggregate(t.col("v"), AggFn::Sum, {0, 1})));
  EXPECT_TRUE(got.at(0, {"v", "sum"}).is_number_float());
  EXPECT_TRUE(sameCell(got.at(1, {"v", "sum"}), Value(3.0)));
}

TEST(TableGroups, ResampleBinsAgreeWithAggregatingEachBinsRows) {
  Table t = mixedTable(800, 7);
  auto aggs = aggsFor(t);
  std::vector<std::int64_t> keys;
  for (size_t i = 0; i < t.rows(); ++i) keys.push_back(t.col("when").integer(i));
  Table got = t.resample(keys, 300, aggs);
  std::int64_t lo = *std::min_element(keys.begin(), keys.end());
  // Integer division truncates toward zero, so negative times need their own form to round down:
  // -1 and -300 both give bin -1, and -301 gives bin -2.
  std::int64_t first = lo >= 0 ? lo / 300 : -((-lo + 299) / 300);
  std::map<std::int64_t, std::vector<size_t>> bins;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::int64_t b = keys[i] >= 0 ? keys[i] / 300 : -((-keys[i] + 299) / 300);
    bins[b].push_back(i);
  }
  // Bins run without gaps from the earliest to the latest, so bins -2 to 11 make 14 rows even if
  // some hold no data.
  ASSERT_EQ(got.rows(), static_cast<size_t>(bins.rbegin()->first - first + 1));
  for (size_t g = 0; g < got.rows(); ++g) {
    std::int64_t b = first + static_cast<std::int64_t>(g);
    // A bin is labelled with its start: bin -2 covers -600 to -301 and is labelled -600.
    EXPECT_EQ(got.label(g), Value(b * 300));
    // An empty bin must give what aggregate() gives for no rows at all.
    std::vector<size_t> rows = bins.count(b) ? bins[b] : std::vector<size_t>{};
    for (const auto& a : aggs) {
      ColumnName name(a.source.first, std::string(aggName(a.fn)));
      Value want = aggregate(t.col(a.source), a.fn, rows);
      EXPECT_TRUE(sameCell(got.at(g, name), want)) << name.text() << " bin " << b;
    }
  }
}

// Sorting by columns and by parts of tuple labels agrees with a stable sort
// on compareValues, missing last in either direction; label parts of mixed
// kinds take the general path and agree as well.
TEST(TableGroups, SortByColumnsAndLabelPartsAgreesWithCompareValues) {
  Table t = mixedTable(600, 11);
  std::mt19937 rng(5);
  std::vector<Value> labels;
  // Labels have three parts: a text from o0 to o39, a number from 0 to 4, and a letter from A to C
  // that is missing in about one row in six. Values repeat often, so later sort keys get to
  // decide.
  for (size_t i = 0; i < t.rows(); ++i) {
    // Built in steps: g++ 12 mistakes "o" + std::string&& for an overlapping copy.
    std::string order = "o";
    order += std::to_string(rng() % 40);
    std::vector<Value> parts = {Value(order), Value(std::int64_t(rng() % 5)),
                                rng() % 6 == 0 ? Value() : Value(std::string(1, char('A' + rng() % 3)))};
    if (i % 97 == 5) parts.pop_back();  // a shorter tuple: its part 2 is missing
    labels.push_back(makeTuple(parts));
  }
  t.setLabels(labels);
  // Copied after the labels are set, so the two tables differ only in the label of row 3.
  Table mixed = t;
  std::vector<Value> mixedLabels = labels;
  mixedLabels[3] = makeTuple({Value(7), Value(1), Value("A")});  // part 0 a number among texts
  mixed.setLabels(mixedLabels);

  auto keyOf = [](const Table& tab, const SortKey& k, size_t row) -> Value {
    // A negative labelPart means the key names a column; otherwise it is an index into the label
    // tuple, and an index past the end of a shorter tuple reads as missing.
    if (k.labelPart < 0) return tab.at(row, k.column);
    const Value& m = members(tab.label(row));
    return static_cast<size_t>(k.labelPart) < m.size() ? m[static_cast<size_t>(k.labelPart)] : Value();
  };
  // Mixes columns with label parts in both directions; the last set uses columns alone.
  std::vector<std::vector<SortKey>> keySets = {
      {SortKey{"px", false}, SortKey::byLabel(0), SortKey::byLabel(2, false)},
      {SortKey{"tag"}, SortKey::byLabel(1, false), SortKey{"qty"}},
      {SortKey::byLabel(2), SortKey{"id", false}, SortKey::byLabel(0)},
      {SortKey{"side"}, SortKey{"px"}, SortKey{"qty", false}},
  };
  for (const Table* tab : {&t, &mixed}) {
    for (const auto& keys : keySets) {
      std::vector<size_t> want(tab->rows());
      for (size_t i = 0; i < want.size(); ++i) want[i] = i;
      // Sorts row numbers rather than rows. Stability keeps rows that tie on every key in table
      // order, which sorted() must match.
      std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) {
        for (const auto& k : keys) {
          Value va = keyOf(*tab, k, a), vb = keyOf(*tab, k, b);
          bool ma = isMissing(va), mb = isMissing(vb);
          if (ma && mb) continue;
          // Returns before the direction is looked at, so missing cells stay last in a descending
          // sort too.
          if (ma != mb) return mb;
          auto c = compareValues(va, vb);
          // Descending flips the comparison instead of reversing the result, which would also
          // reverse tied rows.
          if (c != 0) return k.ascending ? c < 0 : c > 0;
        }
        return false;
      });
      Table got = tab->sorted(keys);
      ASSERT_EQ(got.rows(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // want[i] is the source row expected at place i; the label and the px cell are both
        // checked, so labels have to move together with their cells.
        ASSERT_EQ(got.label(i).dump(), tab->label(want[i]).dump()) << "row " << i;
        ASSERT_TRUE(sameCell(got.at(i, "px"), tab->at(want[i], "px"))) << "row " << i;
      }
    }
  }
}

}  // namespace
