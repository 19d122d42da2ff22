// orders: the open orders at the broker as one table, with the money each
// order brings in or pays out, a "Total" row, and each listed order's event
// log before the table. "orders show" lists inactive orders too and logs
// every open trade in full.
#include "corvane/core/frame.h"
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <cctype>
#include <cmath>
#include <set>
#include <sstream>

namespace stravik::cmds::portfolio::orders {

namespace {

using corvane::Table;
namespace logger = corvane::logger;
namespace py = corvane::py;

// Column names in display order. finish builds the table from this list: a name that a row lacks
// becomes an empty cell, and a key that is not listed here is dropped, so a new cell set in run
// stays invisible until its name is added. "id" has to stay because finish turns that column into
// the row labels.
const std::vector<std::string>& ORDER_COLUMNS() {
  static const std::vector<std::string> v = {
      "id",     "parentId", "clientId", "action", "sym",     "PC",    "date",    "strike",  "xchange",
      "orderType", "strategy", "params", "vol",   "qty",     "cashQty", "filled", "rem",    "lmt",
      "aux",    "trail",    "tif",      "4-8",    "lreturn", "lcost", "occ",     "legs",
  };
  return v;
}
const std::vector<std::string>& MONEY_COLUMNS() {
  static const std::vector<std::string> v = {"lreturn", "lcost"};
  return v;
}
// finish passes these columns through count, so an order without a parent shows a blank parentId
// instead of 0. The names must also stand in ORDER_COLUMNS, as the cells are read back from the
// table.
const std::vector<std::string>& COUNT_COLUMNS() {
  static const std::vector<std::string> v = {"qty", "filled", "rem", "clientId", "parentId"};
  return v;
}

std::string money(double x) { return py::formatValue(Value(x), ",.2f"); }

// Whole-number form with thousands separators, halves to even; "" for zero
// and for anything that is not a number.
Value count(const Value& v) {
  // Missing cells, those of the Total row included, arrive here as "" after fillMissing and stay
  // blank. A quantity of 2500 becomes "2,500".
  if (!v.is_number() || corvane::isMissing(v)) return "";
  double x = corvane::asDouble(v);
  if (x == 0) return "";
  return py::formatValue(Value(x), ",.0f");
}

// ------------------------------------------------------------ text forms

Value instant(corvane::clock::TimePoint t) {
  static const corvane::tz::Zone* utc = corvane::tz::locate_zone("Etc/UTC");
  return corvane::makeDateTime(corvane::mtime::isoWithOffset(corvane::mtime::toZone(t, utc)));
}

// The order as a named record for the logs. Prices go in raw, without the isset tests of run, so
// an unset price shows here as whatever number marks it unset and not as a blank.
Value orderValue(const brimo::Order& o) {
  Value params = Value::array();
  for (const auto& p : o.algoParams)
    params.push_back(corvane::makeObject("TagValue", Value{{"tag", p.tag}, {"value", p.value}}));
  return corvane::makeObject(
      "Order", Value{{"orderId", o.orderId},       {"clientId", o.clientId},         {"permId", o.permId},
                     {"parentId", o.parentId},     {"action", o.action},             {"orderType", o.orderType},
                     {"totalQuantity", o.totalQuantity}, {"lmtPrice", o.lmtPrice},   {"auxPrice", o.auxPrice},
                     {"trailStopPrice", o.trailStopPrice}, {"tif", o.tif},           {"outsideRth", o.outsideRth},
                     {"algoStrategy", o.algoStrategy}, {"algoParams", params},       {"volatility", o.volatility},
                     {"cashQty", o.cashQty},       {"orderRef", o.orderRef},         {"transmit", o.transmit}});
}

std::string orderText(const brimo::Order& o) { return py::repr(orderValue(o)); }

// The trade over several lines: one field per line, nested records in their
// one-line form.
std::string tradeText(const brimo::Trade& t) {
  const auto& s = t.orderStatus;
  Value status = corvane::makeObject(
      "OrderStatus", Value{{"orderId", s.orderId},   {"clientId", s.clientId},         {"parentId", s.parentId},
                           {"status", s.status},     {"filled", s.filled},             {"remaining", s.remaining},
                           {"avgFillPrice", s.avgFillPrice}, {"lastFillPrice", s.lastFillPrice}});
  std::string out = "Trade(\n    contract=" + py::repr(brimo::toValue(t.contract)) + ",\n    order=" +
                    py::repr(orderValue(t.order)) + ",\n    orderStatus=" + py::repr(status) + ",\n    fills=[";
  for (std::size_t i = 0; i < t.fills.size(); ++i) {
    const auto& f = t.fills[i];
    const auto& e = f.execution;
    Value fill = corvane::makeObject(
        "Fill",
        Value{{"execution", corvane::makeObject("Execution", Value{{"execId", e.execId},
                                                                   {"time", instant(e.time)},
                                                                   {"side", e.side},
                                                                   {"shares", e.shares},
                                                                   {"price", e.price},
                                                                   {"orderId", e.orderId},
                                                                   {"clientId", e.clientId}})},
              {"commissionReport",
               corvane::makeObject("CommissionReport", Value{{"execId", f.commissionReport.execId},
                                                             {"commission", f.commissionReport.commission},
                                                             {"realizedPNL", f.commissionReport.realizedPNL}})},
              {"time", instant(f.time)}});
    out += "\n        " + py::repr(fill) + (i + 1 < t.fills.size() ? "," : "");
  }
  out += t.fills.empty() ? "],\n    log=[" : "\n    ],\n    log=[";
  for (std::size_t i = 0; i < t.log.size(); ++i) {
    const auto& l = t.log[i];
    Value entry = corvane::makeObject("TradeLogEntry", Value{{"time", instant(l.time)},
                                                             {"status", l.status},
                                                             {"message", l.message},
                                                             {"errorCode", l.errorCode}});
    out += "\n        " + py::repr(entry) + (i + 1 < t.log.size() ? "," : "");
  }
  out += t.log.empty() ? "]\n)" : "\n    ]\n)";
  return out;
}

// ------------------------------------------------------------ combo legs

struct LegSummary {
  std::string right;
  std::string date;
  double strike = 0;
  bool operator==(const LegSummary&) const = default;
};

// At least one character, and ASCII digits throughout. Signs, spaces and the empty string fail,
// which lets legSummary hand checked text to stoll without a throw.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The summary of one leg from its broker local symbol ("AAPL  240119C00150000":
// C, 2024-01-19, 150.0); empty for a futures option, a symbol of one word or
// a second word of another form.
LegSummary legSummary(const brimo::Contract& leg) {
  if (leg.kind() == "FuturesOption") return {};
  std::istringstream words(leg.localSymbol);
  std::string first, second;
  if (!(words >> first >> second)) return {};
  // The second word must have six date digits, C or P at index 6, then eight strike digits. The
  // length test comes first because the substr and index reads after it rely on it.
  if (second.size() != 15 || !digits(second.substr(0, 6)) || !digits(second.substr(7)) ||
      (second[6] != 'C' && second[6] != 'P'))
    return {};
  std::string date = "20" + second.substr(0, 2) + "-" + second.substr(2, 2) + "-" + second.substr(4, 2);
  if (!corvane::mtime::parseDateOrNull(date)) return {};
  LegSummary s;
  s.right = std::string(1, second[second.size() - 9]);
  s.date = date;
  // The strike is written in thousandths: "00150000" is 150000, and divided by 1000 gives 150.0;
  // "00002500" gives 2.5. Eight digits cannot overflow stoll.
  s.strike = py::round(static_cast<double>(std::stoll(second.substr(second.size() - 8))) / 1000.0, 2);
  return s;
}

// The multiplier as a factor for money amounts. Empty, unreadable, NaN or infinite text counts as
// 1, so a stock order is worth price times quantity and one bad text cannot spoil the totals.
double multiplierOf(const brimo::Contract& c) {
  if (c.multiplier.empty()) return 1;
  auto m = py::parseFloat(c.multiplier);
  return m && std::isfinite(*m) ? *m : 1;
}

// Works in two passes: run makes one keyed row per listed order, with the help of
// populateSymbolDetails, comboLegs and value, and finish turns the rows into the sorted table.
// Quantities and the two money columns stay plain numbers until finish has sorted and summed them.
struct XeqOrders : Xeq {
  std::set<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {
        DArg("*symbols").conv([](const Value& words) { return corvane::makeSet(words.get<std::vector<Value>>()); })
            .into(symbols),
    };
  }

  awaitable<Value> run() override {
    // "show" is a switch and not a symbol, so it leaves the set before any filtering. Left in, a
    // plain "orders show" would filter for a symbol of that name.
    bool showDetails = symbols.erase("show") > 0;
    auto trades = ib->openTrades();
    std::vector<Value> populate;
    std::vector<Value> logs;

    for (const auto& trade : trades) {
      // A trade without log entries reads its status from the order status.
      const std::string& last = trade->log.empty() ? trade->orderStatus.status : trade->log.back().status;
      if (last == "Inactive" && !showDetails) continue;
      if (showDetails) logger::info("{}", tradeText(*trade));
      if (!symbols.empty() && !symbols.count(trade->contract.symbol)) continue;

      Value make = Value::object();
      populateSymbolDetails(*trade, make);
      const brimo::Order& o = trade->order;
      const brimo::OrderStatus& s = trade->orderStatus;
      make["parentId"] = s.parentId;
      make["clientId"] = s.clientId;
      make["action"] = o.action;
      make["xchange"] = trade->contract.exchange;
      make["orderType"] = o.orderType;
      make["strategy"] = o.algoStrategy;
      std::string params;
      for (const auto& p : o.algoParams) params += (params.empty() ? "" : ", ") + p.tag + "=" + p.value;
      make["params"] = params;
      if (brimo::isset(o.volatility)) make["vol"] = o.volatility;
      make["qty"] = o.totalQuantity;
      if (brimo::isset(o.cashQty)) make["cashQty"] = money(o.cashQty);
      // Derived from the remaining quantity instead of the status's own filled count, so that
      // filled and rem add up to qty: 100 ordered with 40 remaining shows 60.
      make["filled"] = o.totalQuantity - s.remaining;
      make["rem"] = s.remaining;
      // An unset price (a market order's limit) is a missing cell, not a
      // number.
      if (brimo::isset(o.lmtPrice)) make["lmt"] = money(o.lmtPrice);
      if (brimo::isset(o.auxPrice)) make["aux"] = money(o.auxPrice);
      if (brimo::isset(o.trailStopPrice)) make["trail"] = money(o.trailStopPrice);
      make["tif"] = o.tif;
      make["4-8"] = o.outsideRth;

      // Zero stands for "no combo multiplier" and makes value use the contract's own. comboLegs
      // has to run after populateSymbolDetails, whose option cells it may overwrite, and before
      // value, which needs the multiplier it returns.
      double comboMultiplier = 0;
      if (trade->contract.kind() == "Bag") comboMultiplier = co_await comboLegs(*trade, make);

      value(*trade, comboMultiplier, make);

      // The event log takes its own id, sym and occ because the row is moved away and later
      // sorted. The logs are therefore printed in the order the trades came in, not in table
      // order.
      Value log = Value::object();
      populateSymbolDetails(*trade, log);
      Value entries = Value::array();
      for (const auto& e : trade->log)
        entries.push_back(Value{{"time", instant(e.time)}, {"status", e.status}, {"message", e.message}});
      log["logs"] = entries;
      populate.push_back(std::move(make));
      logs.push_back(std::move(log));
    }

    // Reached when nothing is open and also when the filters leave nothing. Returning null here
    // keeps finish from building a table of a lone Total row.
    if (populate.empty()) {
      std::string prefix;
      if (!symbols.empty()) {
        std::string words;
        for (const auto& w : symbols) words += (words.empty() ? "" : ", ") + w;
        prefix = "[" + words + "] ";
      }
      logger::info("{}No open orders exist for client id {}!", prefix, state->clientId);
      co_return Value();
    }

    Table df = finish(populate);

    for (const auto& l : logs) {
      logger::info("[{} :: {} :: {}] EVENT LOG", l["id"], l["sym"], l["occ"]);
      for (const auto& e : l["logs"])
        logger::info("[{} :: {} :: {}] {}: {} \u2014\u00a0{}", l["id"], l["sym"], l["occ"], e["time"], e["status"],
                     e["message"]);
    }
    corvane::printFrame(df);

    // The returned records are the displayed rows: money and count cells are already text, blanks
    // are "", and Total comes last. finish made the ids row labels, so they are put back from
    // there.
    Value out = Value::array();
    for (size_t i = 0; i < df.rows(); ++i) {
      Value rec = Value::object();
      rec["id"] = df.label(i);
      Value row = df.row(i);
      for (const auto& [k, v] : row.items()) rec[k] = v;
      out.push_back(std::move(rec));
    }
    co_return out;
  }

  void populateSymbolDetails(const brimo::Trade& trade, Value& target) {
    const brimo::Contract& c = trade.contract;
    target["id"] = trade.order.orderId;
    target["sym"] = c.symbol;
    brimo::parseContractOptionFields(c, target);
    // One date form in the column, the combos' "YYYY-MM-DD", so that the
    // table sorts single and combo orders by date alike.
    if (target.contains("date") && target["date"].is_string()) {
      std::string d = target["date"].get<std::string>();
      // An eight-digit date is rewritten, "20240119" to "2024-01-19"; a bare contract month such
      // as "202401" stays as it is.
      if (d.size() == 8 && digits(d)) target["date"] = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
    }
    // Local symbols can pad the root with spaces; without them "AAPL  240119C00150000" becomes
    // "AAPL240119C00150000". Contracts of other kinds get an empty string, so that the event log
    // lines find the key.
    std::string occ;
    if (c.kind() == "Option" || c.kind() == "FuturesOption")
      for (char ch : c.localSymbol)
        if (ch != ' ') occ.push_back(ch);
    target["occ"] = occ;
  }

  // Resolves the legs of a combo (qualifying the ones not yet known), sets
  // the row's "PC", "date" and "strike" where every leg agrees and its
  // "legs"; returns the mean of the legs' multipliers (0 when no leg is
  // known). A leg that cannot be resolved leaves the leg values unset.
  awaitable<double> comboLegs(const brimo::Trade& trade, Value& make) {
    double totalMultiplier = 0;
    int resolved = 0;
    std::vector<LegSummary> myLegs;
    // Stays true when there is at least one leg and all of them resolve, so myLegs is not empty
    // when front() is read below.
    bool complete = !trade.contract.comboLegs.empty();
    for (const auto& leg : trade.contract.comboLegs) {
      auto known = state->conIdCache.find(leg.conId);
      std::optional<brimo::Contract> lc;
      if (known != state->conIdCache.end()) {
        // The contract is copied out at once. qualify may suspend this coroutine, and no iterator
        // into the shared cache is used after it.
        lc = known->second;
      } else {
        std::vector<brimo::Contract> one{brimo::ContractById(leg.conId)};
        auto got = co_await state->qualify(std::move(one));
        if (got.size() == 1 && got[0]) lc = got[0];
      }
      if (!lc) {
        logger::warning("[{} :: {}] Combo leg {} could not be resolved; listed without leg values",
                        trade.order.orderId, trade.contract.symbol, leg.conId);
        complete = false;
        continue;
      }
      // Unresolved legs are left out of both the sum and the count, so the mean covers the known
      // legs: 100 and 100 give 100, 100 and 50 give 75.
      totalMultiplier += multiplierOf(*lc);
      ++resolved;
      myLegs.push_back(legSummary(*lc));
    }
    if (complete) {
      bool sameRight = true, sameDate = true, sameStrike = true;
      // The legs are compared with the first one. A leg without a readable option symbol takes
      // part with its empty summary, so a stock leg beside a call leaves all three cells alone.
      // Two calls of one expiry and different strikes set "PC" and "date" but not "strike".
      for (const auto& l : myLegs) {
        sameRight = sameRight && l.right == myLegs.front().right;
        sameDate = sameDate && l.date == myLegs.front().date;
        sameStrike = sameStrike && l.strike == myLegs.front().strike;
      }
      if (sameRight) make["PC"] = myLegs.front().right;
      if (sameDate) make["date"] = myLegs.front().date;
      if (sameStrike) make["strike"] = myLegs.front().strike;
    }
    make["legs"] = brimo::nameForContract(trade.contract, &state->conIdCache);
    co_return resolved ? totalMultiplier / resolved : 0.0;
  }

  // The money columns. An order that cannot be valued (a sell at a negative
  // price, an action other than BUY or SELL) is listed with a warning and
  // empty money cells, and counts for nothing in the totals.
  static void value(const brimo::Trade& trade, double comboMultiplier, Value& make) {
    const brimo::Order& o = trade.order;
    double multiplier = comboMultiplier != 0 ? comboMultiplier : multiplierOf(trade.contract);
    double lmt = brimo::isset(o.lmtPrice) ? o.lmtPrice : 0;
    double aux = brimo::isset(o.auxPrice) ? o.auxPrice : 0;
    double qty = o.totalQuantity;
    // The signed order value; a non-zero aux price takes precedence over the limit. Two contracts
    // at a limit of 1.25 with multiplier 100 give 250.
    double pq = (aux != 0 ? aux : lmt) * qty * multiplier;
    make["lreturn"] = 0.0;
    make["lcost"] = 0.0;
    if (o.action == "SELL") {
      // A market order without prices passes with a pq of 0 and is listed with a zero return. A
      // zero limit on another order type needs a positive aux price to pass.
      if (lmt > 0 || aux > 0 || (lmt == 0 && o.orderType == "MKT")) {
        make["lreturn"] = pq;
        return;
      }
      logger::warning("How is your order trigger price negative? Order: {}", orderText(o));
    } else if (o.action == "BUY") {
      // Buying at a negative limit means being paid: 2 combos at -1.25 with multiplier 100 give a
      // pq of -250, entered as a return of 250.
      if (lmt < 0) make["lreturn"] = -pq;
      else make["lcost"] = pq;
      return;
    } else {
      logger::warning("How did you get a non-BUY AND non-SELL order action? Got: {}", orderText(o));
    }
    // Both warnings end here. Null replaces the zeros set above, so these cells show blank where a
    // market order shows "0.00".
    make["lreturn"] = Value();
    make["lcost"] = Value();
  }

  static Table finish(const std::vector<Value>& populate) {
    std::vector<std::pair<corvane::ColumnName, corvane::Column>> columns;
    for (const auto& name : ORDER_COLUMNS()) {
      std::vector<Value> cells;
      cells.reserve(populate.size());
      for (const auto& r : populate) cells.push_back(r.contains(name) ? r.at(name) : Value());
      columns.emplace_back(name, corvane::Column::fromValues(cells));
    }
    Table df = Table::fromColumns(std::move(columns));
    // The sort runs while quantities are still numbers and before Total exists. Later on,
    // quantities would compare as text and Total would be sorted in among the orders.
    df = df.sorted({{"date"}, {"sym"}, {"strike"}, {"qty"}, {"action"}});
    df.setLabelsFromColumn("id");
    Value total = Value::object();
    for (const auto& name : MONEY_COLUMNS()) total[name] = corvane::aggregate(df.col(name), corvane::AggFn::Sum);
    df = brimo::addRowSafe(std::move(df), "Total", total);
    // The sums are taken by now, so cells may turn into text. From here on the loops meet numbers
    // or "", and a money cell that is not a number is carried over unchanged.
    df.fillMissing("");
    for (const auto& name : MONEY_COLUMNS()) {
      std::vector<Value> cells;
      for (size_t i = 0; i < df.rows(); ++i) {
        Value v = df.at(i, name);
        cells.push_back(v.is_number() ? Value(money(corvane::asDouble(v))) : v);
      }
      df.addColumn(name, corvane::Column::fromValues(cells));
    }
    for (const auto& name : COUNT_COLUMNS()) {
      std::vector<Value> cells;
      for (size_t i = 0; i < df.rows(); ++i) cells.push_back(count(df.at(i, name)));
      df.addColumn(name, corvane::Column::fromValues(cells));
    }
    // False and blank both become "", so the column marks just the orders allowed outside regular
    // hours and stays empty in the Total row.
    std::vector<Value> rth;
    for (size_t i = 0; i < df.rows(); ++i) {
      Value v = df.at(i, "4-8");
      rth.push_back(v == true ? Value(true) : Value(""));
    }
    df.addColumn("4-8", corvane::Column::fromValues(rth));
    return df;
  }
};

}  // namespace

// The static local registers the command on the first call; later calls do nothing more.
void load() {
  static const auto& cls = command<XeqOrders>("XeqOrders", {"orders"},
                                              "Show all currently active orders with status and fills.\n"
                                              "\n"
                                              "Usage:\n"
                                              "    orders [symbol...]\n"
                                              "\n"
                                              "Arguments:\n"
                                              "    * symbol: Filter to specific symbols (optional). Multiple symbols allowed.\n"
                                              "      The word \"show\" also lists inactive orders and logs every open\n"
                                              "      trade in full.\n"
                                              "\n"
                                              "Result:\n"
                                              "    Each listed order's event log is logged, then the orders are shown\n"
                                              "    as a table with the money each brings in (lreturn) or pays out\n"
                                              "    (lcost) and a Total row; the rows are returned, Total last.\n"
                                              "\n"
                                              "Examples:\n"
                                              "    orders       # all active orders\n"
                                              "    orders AAPL  # only orders on AAPL\n");
  (void)cls;
}

}  // namespace stravik::cmds::portfolio::orders
