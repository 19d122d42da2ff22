// depth: the order book of one instrument as a few snapshots one second
// apart, each side grouped by price (total size, number of entries, market
// makers), printed side by side and returned as records.
#include "corvane/core/frame.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/table.h"
#include "stravik/cmds/base.h"

#include <algorithm>
#include <cmath>

namespace stravik::cmds::quotes::depth {

namespace {

using corvane::Column;
using corvane::Table;

constexpr int kRows = 55;           // levels asked per side
constexpr bool kSmartDepth = true;
constexpr double kFirstPause = 0.001;
constexpr double kRetryPause = 0.15;
constexpr int kWarmUpLimit = 20;    // give up on the 21st failed check
constexpr double kBetween = 1.0;    // seconds between snapshots
constexpr int kSizeDigits = 8;

// Below 9e15 a double still holds every whole number exactly, so the cast to long long in sizeText
// loses nothing.
bool whole(double x) { return std::isfinite(x) && x == std::floor(x) && std::abs(x) < 9e15; }

// One side of the book, grouped by price.
struct Side {
  Table table;    // rows by price, then the "sum" row; the placeholder when empty
  Value records;  // the rows as records, the "sum" row last
};

// One flag serves the whole side, so its sizes share a style: 1,500 when all are whole, otherwise
// decimals. Rounding to eight digits hides binary noise such as 0.1 + 0.2 = 0.30000000000000004.
std::string sizeText(double size, bool integral) {
  if (integral) return corvane::py::fmt("{:,}", static_cast<long long>(size));
  return corvane::py::formatValue(Value(corvane::py::round(size, kSizeDigits)), ",");
}

// Merges the levels of one price into a group, then formats the groups as text for table and
// records alike. Entries of 100 and 200 at 10.5 become one row with size 300, xchanges 2 and both
// makers in book order. Bids come out highest price first and asks lowest first, so each side
// opens with its best price.
Side becomeDepth(const std::vector<brimo::DOMLevel>& levels, bool sortHighToLowPrice, int decimals) {
  Side side;
  if (levels.empty()) {
    // An empty side still yields a one-row table, so there is something to join with the other
    // side.
    side.table = Table::fromColumns({{"size", Column::ints({0})}});
    side.records = Value::array({Value{{"size", 0}}});
    return side;
  }
  struct Group {
    double price;
    double size = 0;
    std::int64_t entries = 0;
    Value makers = Value::array();
  };
  std::vector<Group> groups;
  for (const auto& l : levels) {
    // Prices are compared for exact equality; a linear search is enough for the few levels of a
    // book.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.price == l.price; });
    if (g == groups.end()) {
      groups.push_back(Group{l.price});
      // push_back may reallocate and invalidate g, so it is pointed at the new last element.
      g = std::prev(groups.end());
    }
    g->size += l.size;
    g->entries += 1;
    g->makers.push_back(l.marketMaker);
  }
  // The ascending switch is the flag itself: the bid side passes false.
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    return sortHighToLowPrice ? a.price < b.price : a.price > b.price;
  });
  bool integral = std::all_of(groups.begin(), groups.end(), [](const Group& g) { return whole(g.size); });
  double total = 0;
  for (const auto& g : groups) total += g.size;

  std::vector<std::string> prices, sizes;
  std::vector<std::int64_t> entries;
  std::vector<Value> makers;
  side.records = Value::array();
  // With two decimals the spec is ,.2f and 1234.5 prints as 1,234.50.
  const std::string priceSpec = ",." + std::to_string(decimals) + "f";
  for (const auto& g : groups) {
    prices.push_back(corvane::py::formatValue(Value(g.price), priceSpec));
    sizes.push_back(sizeText(g.size, integral));
    entries.push_back(g.entries);
    makers.push_back(g.makers);
    side.records.push_back(
        Value{{"price", prices.back()}, {"size", sizes.back()}, {"xchanges", g.entries}, {"marketMaker", g.makers}});
  }
  side.table = Table::fromColumns({{"price", Column::texts(prices)},
                                   {"size", Column::texts(sizes)},
                                   {"xchanges", Column::ints(entries)},
                                   {"marketMaker", Column::fromValues(makers)}});
  // The sum row sets size alone; its other cells stay missing until run() fills them with -1 for
  // printing, while the record holds null there.
  side.table.appendRow("sum", {{"size", sizeText(total, integral)}});
  side.records.push_back(Value{{"price", nullptr}, {"size", sizeText(total, integral)}, {"xchanges", nullptr},
                               {"marketMaker", nullptr}});
  return side;
}

struct XeqDepth : Xeq {
  std::string sym;
  int count = 3;
  std::vector<std::pair<brimo::Contract, std::shared_ptr<brimo::Ticker>>> depthState;

  std::vector<DArg> argmap() override {
    return {
        DArg("sym").into(sym),
        DArg("*count")
            .conv([](const Value& words) {
              // No word means 3 snapshots; words after the first are ignored.
              if (words.empty()) return Value(3);
              auto n = corvane::py::parseInt(words[0].get<std::string>());
              if (!n) throw std::invalid_argument("not a whole number");
              return Value(*n);
            })
            .check([](const Value& v) { return v.get<long long>() > 0 && v.get<long long>() < 300; })
            .help("depth checking iterations should be more than zero and less than a lot")
            .error("COUNT must be a whole number from 1 to 299")
            .into(count),
    };
  }

  // Must name the same contract and smart-depth flag as the request. run() calls it on each way
  // out once the subscription exists: timeout, normal end and exception.
  void release(const brimo::Contract& c) {
    ib->cancelMktDepth(c, kSmartDepth);
    depthState.clear();
  }

  awaitable<Value> run() override {
    const std::string typed = sym;
    std::pair<std::string, std::optional<brimo::Contract>> found;
    std::string details;
    bool ok = false;
    try {
      found = co_await state->positionalQuoteRepopulate(sym);
      // A lookup may fail by throwing or by returning an empty name or contract; details is filled
      // only from an exception.
      ok = !found.first.empty() && found.second && *found.second;
    } catch (const std::exception& e) {
      details = e.what();
    }
    if (!ok) {
      corvane::logger::error("No contract found for: {} ({})", typed, details);
      co_return Value{{"error", "No contract found for: " + typed}, {"details", details}};
    }
    sym = found.first;
    depthState.clear();
    const brimo::Contract contract = *found.second;
    // Checked before the request, so this exit has no subscription to cancel.
    if (contract.secType == "BAG") {
      corvane::logger::error("Market depth does not support spreads!");
      co_return Value{{"error", "Market depth does not support spreads"}};
    }

    auto ticker = ib->reqMktDepth(contract, kRows, kSmartDepth);
    depthState.emplace_back(contract, ticker);
    try {
      // One filled side is enough: a book with bids but no asks counts as populated.
      auto empty = [&] { return ticker->domBids.empty() && ticker->domAsks.empty(); };
      int checks = 0;
      // The book is filled in while this coroutine sleeps, so each pass waits 1 ms, looks again,
      // and waits 150 ms more. The 21st failure ends it after about 21 x 0.001 + 20 x 0.15 = 3.02
      // seconds.
      while (empty()) {
        ++checks;
        co_await corvane::clock::sleepSeconds(kFirstPause);
        if (!empty()) break;
        corvane::logger::warning("[{}] Depth not populated. Failing warm-up check {}", contract.localSymbol, checks);
        if (checks > kWarmUpLimit) {
          corvane::logger::error("Depth not populated in expected time?");
          release(contract);
          co_return Value{{"error", "Depth not populated in expected time"}};
        }
        co_await corvane::clock::sleepSeconds(kRetryPause);
      }

      const int decimals = state->decimals(contract);
      Value records = Value::array();
      for (int n = 0; n < count; ++n) {
        // An empty book uses up its turn without adding a record: with count 3 and the second one
        // empty, the iterations are 1 and 3 and the returned count is 2.
        if (empty()) {
          corvane::logger::error("{} :: {} of {} :: Result Empty...", contract.symbol, n + 1, count);
          co_await corvane::clock::sleepSeconds(kBetween);
          continue;
        }
        // Both sides read at one instant: no wait until the record is built.
        Side bids = becomeDepth(ticker->domBids, false, decimals);
        Side asks = becomeDepth(ticker->domAsks, true, decimals);
        // Prefixes keep the equal column names apart. The shorter side's gaps become -1 in the
        // printed table only, since the records were built earlier.
        Table joined = Table::joinOnLabels(bids.table.prefixed("Bids"), asks.table.prefixed("Asks"));
        joined.fillMissing(-1);
        records.push_back(Value{{"iteration", n + 1},
                                {"total", count},
                                {"symbol", contract.symbol},
                                {"localSymbol", contract.localSymbol},
                                {"bids", bids.records},
                                {"asks", asks.records}});
        corvane::printFrame(joined, corvane::py::fmt("{} :: {} of {} :: {} Grouped by Price", contract.symbol, n + 1,
                                                     count, contract.localSymbol));
        if (n < count - 1) {
          bool stopped = false;
          try {
            co_await corvane::clock::sleepSeconds(kBetween);
          } catch (...) {
            // An exception during the pause ends the series but keeps the snapshots taken so far;
            // rethrown, it would discard them.
            stopped = true;
          }
          if (stopped) {
            corvane::logger::warning("Stopped during sleep!");
            break;
          }
        }
      }
      release(contract);
      // Read before the move below, which may leave records empty.
      std::size_t taken = records.size();
      co_return Value{{"depth", std::move(records)}, {"count", taken}};
    } catch (...) {
      // Cancels the subscription before passing the error on, so that it does not outlive the
      // command.
      release(contract);
      throw;
    }
  }
};

}  // namespace

void load() {
  // The static makes registration happen at the first call only.
  static const auto& cls = command<XeqDepth>(
      "XeqDepth", {"depth"},
      "Display market depth (order book) for a symbol.\n"
      "\n"
      "    Usage:\n"
      "        depth SYMBOL [COUNT]\n"
      "\n"
      "    Arguments:\n"
      "        * SYMBOL: a symbol or a quote row (:1); spreads have no book\n"
      "        * COUNT: snapshots to take, one second apart (1 to 299, default 3)\n"
      "\n"
      "    Returns:\n"
      "        {\"depth\": one record per snapshot (bids and asks grouped by price), \"count\": their number}\n"
      "\n"
      "    Examples:\n"
      "        depth AAPL\n"
      "        depth AAPL 5\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::depth
