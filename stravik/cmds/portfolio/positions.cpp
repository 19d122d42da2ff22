// positions (ls): the broker positions as one table with closing-order
// values, profit, Greeks and a totals row, then each potential spread among
// the option positions with its own totals and closing price.
#include "corvane/core/frame.h"
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/portfolio/totals.h"

#include <cmath>
#include <set>
#include <tuple>

namespace stravik::cmds::portfolio::positions {

namespace {

using corvane::Table;
namespace logger = corvane::logger;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool optionLike(const brimo::Contract& c) {
  std::string k = c.kind();
  return k == "Option" || k == "Warrant" || k == "FuturesOption";
}

// Narrower than optionLike: a warrant gets a date, strike and right in its row, but no Greeks, and
// it is not considered for spreads.
bool optionType(const std::string& t) { return t == "OPT" || t == "FOP"; }

// The contract's multiplier text as a number; `fallback` when empty (or
// unreadable).
double multiplierOr(const brimo::Contract& c, double fallback) {
  if (c.multiplier.empty()) return fallback;
  auto m = corvane::py::parseFloat(c.multiplier);
  return m && std::isfinite(*m) ? *m : fallback;
}

std::string itemText(const brimo::PortfolioItem& p) {
  Value fields{{"contract", brimo::toValue(p.contract)}, {"position", p.position},
               {"marketPrice", p.marketPrice},           {"marketValue", p.marketValue},
               {"averageCost", p.averageCost},           {"unrealizedPNL", p.unrealizedPNL},
               {"realizedPNL", p.realizedPNL},           {"account", p.account}};
  return corvane::py::repr(corvane::makeObject("PortfolioItem", std::move(fields)));
}

// A Greek as the row takes it: 0 without Greeks or for a zero value; a NaN
// stays NaN (the broker sent the field without a value).
double greek(const std::optional<brimo::OptionComputation>& g, double brimo::OptionComputation::*field) {
  if (!g) return 0;
  double x = (*g).*field;
  if (x == 0) return 0;
  return corvane::py::round(x, 4);
}

// run builds a keyed row per position, table lays the rows out in columns and totalFrame adds the
// totals, first for the whole table and then for the groups spreadSyms finds. Listing also changes
// the shared state: it subscribes to profit updates and option quotes not held yet, so a later
// listing can show more than the first.
struct XeqPositions : Xeq {
  std::set<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {
        DArg("*symbols").conv([](const Value& words) {
          // Typed words are raised to upper case because run compares them exactly with the
          // contract's names.
          Value out = Value::array();
          for (const auto& w : words) out.push_back(upper(w.get<std::string>()));
          return out;
        }).into(symbols),
    };
  }

  awaitable<Value> run() override {
    auto items = ib->portfolio();
    // Keeps the contracts beside the rows: the table holds just cells, while orderPriceForSpread
    // takes whole contracts.
    std::vector<std::tuple<std::string, std::string, brimo::Contract>> backQuickRef;
    std::vector<Value> rows;

    for (const auto& item : items) {
      const brimo::Contract& contract = item.contract;
      backQuickRef.emplace_back(contract.secType, contract.symbol, contract);
      std::vector<brimo::Contract> one{contract};
      auto qualified = co_await state->qualify(std::move(one));
      // The qualified contract only prices decimals and finds the quote; a
      // position the broker cannot resolve again still shows, keyed by its
      // own contract.
      brimo::Contract qc = contract;
      if (qualified.size() == 1 && qualified[0]) qc = *qualified[0];
      int digits = state->decimals(qc);

      Value row = Value::object();
      row["conId"] = contract.conId;
      row["type"] = contract.secType;
      row["sym"] = contract.symbol;
      const std::string& t = contract.secType;

      if (!symbols.empty()) {
        std::string compact;
        for (char ch : contract.localSymbol)
          if (ch != ' ') compact.push_back(ch);
        // One match among these names is enough: the symbol, the local symbol with or without its
        // padding spaces, so that "AAPL240119C00150000" can be typed as one word, or the trading
        // class, which can differ from the symbol. A position that fails is skipped before any
        // profit or quote subscription is made for it.
        std::set<std::string> checkSymbols = {contract.symbol, contract.localSymbol, compact, contract.tradingClass};
        bool match = false;
        for (const auto& s : checkSymbols) match = match || symbols.count(s);
        if (!match) continue;
      }

      if (optionLike(contract)) {
        // An unreadable expiry is logged and leaves the cell missing. The position is still
        // listed, but spreadSyms passes over it.
        auto d = corvane::mtime::parseDateOrNull(contract.lastTradeDateOrContractMonth);
        if (d) row["date"] = corvane::mtime::isoDate(*d);
        else logger::error("Row didn't have a good date? {}", itemText(item));
        row["strike"] = contract.strike;
        row["PC"] = contract.right;
      }

      row["exch"] = contract.primaryExchange.substr(0, std::min<std::size_t>(3, contract.primaryExchange.size()));
      row["position"] = item.position;
      row["marketPrice"] = corvane::py::round(item.marketPrice, digits + 1);

      auto close = state->orderPriceForContract(contract, item.position);
      double multiplier = multiplierOr(contract, 1);
      auto cells = closeOrderCells(close, item.position, multiplier, item.averageCost);
      row["closeOrder"] = cells.closeOrder;
      row["closeOrderValue"] = cells.value;
      row["closeOrderProfit"] = cells.profit;

      row["marketValue"] = item.marketValue;
      // For derivatives the average cost already includes the multiplier, so it is not applied
      // again: an option bought at 2.50 with multiplier 100 has a cost of 250, and 3 contracts
      // give 750.
      row["totalCost"] = item.averageCost * item.position;
      // Dividing by the absolute size keeps the sign of the profit for short positions too; a zero
      // position gives NaN instead of a division by zero.
      row["unrealizedPNLPer"] = item.position == 0 ? brimo::kNaN : item.unrealizedPNL / std::abs(item.position);
      row["unrealizedPNL"] = item.unrealizedPNL;

      // A position without a subscription gets one here and has no daily profit in this listing;
      // the next one finds the entry. A subscription whose value is still unset shows -1.
      auto pnl = state->pnlSingle.find(contract.conId);
      if (pnl != state->pnlSingle.end() && pnl->second) {
        double daily = pnl->second->dailyPnL;
        row["dailyPNL"] = brimo::isset(daily) ? daily : -1.0;
      } else {
        logger::warning("Subscribing to live PNL updates for: {}",
                        contract.localSymbol.empty() ? contract.symbol : contract.localSymbol);
        state->pnlSingle[contract.conId] = ib->reqPnLSingle(state->accountId, "", contract.conId);
      }

      double cost = item.averageCost;
      double pct = brimo::kNaN;
      bool costCells = true;
      double averageCost = cost;
      // The multiplier is taken out of the cost to show a unit price and put into the market price
      // for the percentage. With cost 250, multiplier 100 and market price 3.00, averageCost is
      // 2.5 and the change is (300 - 250) / 250 * 100 = 20. A zero cost leaves the percentage NaN.
      if (t == "FUT" || t == "OPT" || t == "FOP") {
        averageCost = cost / multiplier;
        if (cost != 0) pct = (item.marketPrice * multiplier - cost) / cost * 100;
      } else if (t == "BAG") {
        logger::info("available: {}", itemText(item));
        costCells = false;
      } else {
        if (cost != 0) pct = (item.marketPrice - cost) / cost * 100;
      }
      if (costCells) {
        // A short position gains when the price falls, so its percentage is flipped: the 20 above
        // becomes -20. Its average cost turns negative as well.
        double sign = item.position < 0 ? -1 : 1;
        row["averageCost"] = sign * corvane::py::round(averageCost, digits + 1);
        row["%"] = sign * pct;
      }
      // Gives a short row the same sign as its average cost. The calculations below read
      // item.marketPrice, so this sign does not reach them.
      if (item.position < 0) row["marketPrice"] = -row["marketPrice"].get<double>();

      double d = 0, g = 0, th = 0, v = 0, m = multiplierOr(contract, 1), und = 0;
      if (optionType(t)) {
        std::string key = brimo::lookupKey(qc, &state->conIdCache);
        // The quote is looked up again after the add, and a missing ticker or missing model Greeks
        // count as zeros. A newly added quote can therefore show zero Greeks until its data
        // arrives.
        if (!state->quoteState.contains(key)) state->addQuoteFromContract(qc);
        std::shared_ptr<brimo::Ticker> ticker;
        auto q = state->quoteState.find(key);
        if (q != state->quoteState.end()) ticker = q->second.ticker;
        std::optional<brimo::OptionComputation> greeks;
        if (ticker) greeks = ticker->modelGreeks;
        d = greek(greeks, &brimo::OptionComputation::delta);
        g = greek(greeks, &brimo::OptionComputation::gamma);
        th = greek(greeks, &brimo::OptionComputation::theta);
        v = greek(greeks, &brimo::OptionComputation::vega);
        m = multiplierOr(contract, 100);
        und = greeks && greeks->undPrice != 0 ? greeks->undPrice : item.marketPrice;
      } else if (t == "STK") {
        d = 1;
        und = item.marketPrice;
      }
      // Unit Greeks are scaled to the whole position: a delta of 0.5322 on 2 contracts of 100
      // gives 106.44, and with an underlying at 150 a dollarValue of 15966. A short position
      // reverses the sign. Stock has a delta of 1, so 100 shares count as 100.
      double delta = corvane::py::round(d * item.position * m, 4);
      row["delta"] = delta;
      row["gamma"] = corvane::py::round(g * item.position * m, 4);
      row["theta"] = corvane::py::round(th * item.position * m, 4);
      row["vega"] = corvane::py::round(v * item.position * m, 4);
      row["dollarValue"] = corvane::py::round(delta * und, 2);
      rows.push_back(std::move(row));
    }

    Table df = table(rows);
    df = df.sorted({{"date"}, {"sym"}, {"PC"}, {"strike"}});
    df.resetLabels();

    // The totals go into a separate frame. df stays without them, because the spread search below
    // must not meet a row that is no position.
    auto allPositions = totalFrame(df);
    if (!allPositions) {
      logger::info("No current positions found!");
      co_return Value();
    }
    std::string title = "All Positions";
    if (!symbols.empty()) {
      std::string words;
      for (const auto& s : symbols) words += (words.empty() ? "" : ", ") + s;
      title += " for " + words;
    }
    corvane::printFrame(*allPositions, title);

    for (const auto& [sym, date] : spreadSyms(df)) {
      Table legs = df.filter([&](const Table& tb, size_t i) {
        return optionType(tb.at(i, "type").get<std::string>()) && tb.at(i, "sym") == sym && tb.at(i, "date") == date;
      });
      auto spread = totalFrame(legs, true);
      if (!spread) continue;
      corvane::printFrame(*spread, "[" + sym + "] Potential Spread Identified");
      std::vector<brimo::Contract> matchingContracts;
      for (const auto& [secType, symbol, c] : backQuickRef)
        if (optionType(secType) && symbol == sym) matchingContracts.push_back(c);
      // A net of zero means longs and shorts balance, and equality becomes the first leg's
      // absolute size: 2 and -2 give 2. Legs of 2 and -1 pass 0. Row 0 exists because spreadSyms
      // names groups of more than one row.
      double net = 0;
      for (size_t i = 0; i < legs.rows(); ++i) net += corvane::asDouble(legs.at(i, "position"));
      double equality = net == 0 ? std::abs(corvane::asDouble(legs.at(0, "position"))) : 0;
      double closeit = state->orderPriceForSpread(matchingContracts, equality);
      logger::info("Potential Closing Side: {}", closeit);
    }

    Value out = Value::array();
    for (auto& r : allPositions->toRecords()) out.push_back(std::move(r));
    co_return out;
  }

  // The positions table from the rows, with every column in its place.
  static Table table(const std::vector<Value>& rows) {
    std::vector<std::pair<corvane::ColumnName, corvane::Column>> columns;
    // A cell that a row did not set, such as the strike of a stock, becomes null. The columns
    // exist even without rows, so the sort and the totals can still name them.
    for (const auto& name : POSITION_COLUMNS()) {
      std::vector<Value> cells;
      cells.reserve(rows.size());
      for (const auto& r : rows) cells.push_back(r.contains(name) ? r.at(name) : Value());
      columns.emplace_back(name, corvane::Column::fromValues(cells));
    }
    return Table::fromColumns(std::move(columns));
  }

  // (symbol, expiry) of every option or futures-option group of one type,
  // symbol and expiry with more than one row, in ascending order.
  static std::set<std::pair<std::string, std::string>> spreadSyms(const Table& df) {
    std::map<std::tuple<std::string, std::string, std::string>, int> counts;
    for (size_t i = 0; i < df.rows(); ++i) {
      Value date = df.at(i, "date");
      if (!date.is_string()) continue;
      ++counts[{df.at(i, "type").get<std::string>(), df.at(i, "sym").get<std::string>(), date.get<std::string>()}];
    }
    std::set<std::pair<std::string, std::string>> out;
    // Right and strike are not part of the key, so a call and a put of one expiry form a group
    // just as two calls do. A lone option does not.
    for (const auto& [key, n] : counts)
      if (optionType(std::get<0>(key)) && n > 1) out.emplace(std::get<1>(key), std::get<2>(key));
    return out;
  }
};

}  // namespace

// Both names run the same command, and the static local keeps repeated calls from registering it
// again.
void load() {
  static const auto& cls = command<XeqPositions>("XeqPositions", {"positions", "ls"},
                                                 "Display a datatable of all positions with P&L and Greeks.\n"
                                                 "\n"
                                                 "Usage:\n"
                                                 "    positions [symbol...]\n"
                                                 "\n"
                                                 "Arguments:\n"
                                                 "    * symbol: Filter to specific symbols (optional). Multiple symbols allowed.\n"
                                                 "\n"
                                                 "Result:\n"
                                                 "    The position data is displayed as a table (with a totals row and any\n"
                                                 "    potential spreads among option positions); the rows of the main table\n"
                                                 "    are returned, the totals row last.\n"
                                                 "\n"
                                                 "Examples:\n"
                                                 "    positions            # all positions\n"
                                                 "    positions AAPL MSFT  # only AAPL and MSFT positions\n");
  (void)cls;
}

}  // namespace stravik::cmds::portfolio::positions
