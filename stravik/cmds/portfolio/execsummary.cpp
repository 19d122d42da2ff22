/*
 * Turns broker fills into one column table, and that table into an execution summary and profit
 * reports by half hour, trading day and order. Figures stay numeric while ratios and totals are
 * worked out and become price text last, since text can no longer be summed.
 * ExecutionProfitSummaries does the per-fill work once in its constructor and keeps the rows with
 * an index by trading day, from which its const methods build the time reports on demand. Wall
 * times travel as seconds counted as if the zone were UTC, so days and times of day come from
 * plain integer division.
 */
#include "stravik/cmds/portfolio/execsummary.h"

#include "corvane/core/frame.h"
#include "corvane/core/numeric.h"
#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace stravik::cmds::portfolio {

using corvane::Agg;
using corvane::AggFn;
using corvane::Column;
using corvane::ColumnName;
using corvane::ColumnType;
using corvane::Table;
using corvane::Value;
namespace mtime = corvane::mtime;

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

std::int64_t epochNanos(corvane::clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Division that rounds down, where C++ rounds toward zero. One second before the epoch,
// floorDiv(-1, 86400) gives -1, the day before, and leaves the time of day 86399 instead of a
// negative one. b must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// Wall-clock seconds in a zone; fills come in runs within one offset
// period, so the last period looked up is kept.
class WallClock {
 public:
  // The zone is only pointed to, so it must outlive the clock.
  explicit WallClock(const corvane::tz::Zone* zone) : zone_(zone) {}
  std::int64_t seconds(std::int64_t ns) {
    date::sys_seconds t{std::chrono::seconds(floorDiv(ns, kNanos))};
    // A period includes its begin and excludes its end, so an instant exactly at a clock change
    // takes the new offset. valid_ forces the lookup on the first call, when info_ holds nothing
    // yet.
    if (!valid_ || t < info_.begin || t >= info_.end) {
      info_ = zone_->get_info(t);
      valid_ = true;
    }
    // With an offset of -18000, the instant 1700000000 becomes 1699982000. The result is a wall
    // reading and no longer an instant, so it must not be given to a zone lookup again.
    return t.time_since_epoch().count() + info_.offset.count();
  }

 private:
  const corvane::tz::Zone* zone_;
  corvane::tz::SysInfo info_{};
  bool valid_ = false;
};

// The trading day (days since the epoch) of a US/Eastern wall time.
std::int64_t tradingDayOfWall(std::int64_t easternWall) {
  std::int64_t day = floorDiv(easternWall, 86400);
  // Wall second 151200 is day 1 at 64800, exactly 18:00, so it already belongs to day 2; 151199
  // still belongs to day 1.
  return easternWall - day * 86400 >= 18 * 3600 ? day + 1 : day;
}

std::string dateText(std::int64_t wall) {
  auto days = date::sys_days(date::days(floorDiv(wall, 86400)));
  date::year_month_day d{days};
  int y = int(d.year());
  // The digit-by-digit form below has room for exactly four year digits, so other years go through
  // snprintf.
  if (y < 0 || y > 9999) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, unsigned(d.month()), unsigned(d.day()));
    return buf;
  }
  unsigned mo = unsigned(d.month()), da = unsigned(d.day());
  char buf[10] = {char('0' + y / 1000),      char('0' + y / 100 % 10), char('0' + y / 10 % 10), char('0' + y % 10), '-',
                  char('0' + mo / 10),       char('0' + mo % 10),      '-',
                  char('0' + da / 10),       char('0' + da % 10)};
  // The buffer has no terminating null, so the length has to be passed.
  return std::string(buf, sizeof buf);
}

std::string timeText(std::int64_t wall) {
  // Rounding the day down keeps s within 0 to 86399 even before the epoch, so each field fits two
  // digits: 34200 gives 09:30:00.
  int s = static_cast<int>(wall - floorDiv(wall, 86400) * 86400);
  int h = s / 3600, m = s / 60 % 60, x = s % 60;
  char buf[8] = {char('0' + h / 10), char('0' + h % 10), ':', char('0' + m / 10), char('0' + m % 10), ':',
                 char('0' + x / 10), char('0' + x % 10)};
  return std::string(buf, sizeof buf);
}

// Seconds since midnight of an "%H:%M:%S" text; throws on another shape.
int secondsOfDay(const std::string& t) {
  auto digit = [&t](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  if (t.size() == 8 && digit(0) && digit(1) && t[2] == ':' && digit(3) && digit(4) && t[5] == ':' && digit(6) &&
      digit(7)) {
    // the shape deriveColumns writes, read without the scanner
    int h = (t[0] - '0') * 10 + (t[1] - '0'), m = (t[3] - '0') * 10 + (t[4] - '0'), s = (t[6] - '0') * 10 + (t[7] - '0');
    // A seconds field of 60 is accepted, here and in the scanner below.
    if (h > 23 || m > 59 || s > 60) throw corvane::TableError("not a time of day: " + t);
    return h * 3600 + m * 60 + s;
  }
  int h = 0, m = 0, s = 0;
  char tail = 0;
  // The scanner takes fields of one digit, so 9:5:7 gives 32400 + 300 + 7 = 32707. Anything after
  // the seconds is read into tail, which makes the count 4 and the text is rejected.
  if (std::sscanf(t.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) != 3 || h > 23 || m > 59 || s > 60)
    throw corvane::TableError("not a time of day: " + t);
  return h * 3600 + m * 60 + s;
}

// Number columns are read directly as doubles; a column of another type goes through its general
// cell value.
Column priceTexts(const Column& c) {
  std::vector<std::string> out(c.size());
  if (c.type() == ColumnType::Double || c.type() == ColumnType::Int) {
    for (size_t i = 0; i < c.size(); ++i) out[i] = corvane::fmtPrice(c.number(i));
  } else {
    for (size_t i = 0; i < c.size(); ++i) out[i] = corvane::fmtPrice(c.get(i));
  }
  return Column::texts(std::move(out));
}

// Replaces each named column by its text under the same name, so every calculation that needs the
// numbers has to come before this call.
void formatPrices(Table& t, const std::vector<ColumnName>& names) {
  for (const auto& n : names) t.addColumn(n, priceTexts(t.col(n)));
}

std::vector<double> numbers(const Column& c) {
  std::vector<double> out(c.size());
  for (size_t i = 0; i < c.size(); ++i) out[i] = c.number(i);
  return out;
}

// An id of 0 becomes empty text.
std::string idText(std::int64_t id) { return id == 0 ? std::string() : std::to_string(id); }

// A cell of a whole-number column (Int, or numbers read as Values).
std::int64_t wholeCell(const Column& c, size_t i) {
  return c.type() == ColumnType::Int ? c.integer(i) : c.get(i).get<std::int64_t>();
}

// The aggregation set of the time-profit reports, two-level names.
const std::vector<Agg>& profitAggs() {
  // The realizedPNL entry must stay first: halfHourTable starts at index 1 to leave it out of its
  // closing row. An entry without a name of its own gets the name of its function as the second
  // level.
  static const std::vector<Agg> aggs = {
      Agg("realizedPNL", AggFn::Sum),          Agg("orderId", AggFn::NUnique, "orders"),
      Agg("orderId", AggFn::Count, "executions"), Agg("profit", AggFn::Count),
      Agg("loss", AggFn::Count),               Agg("opening", AggFn::NUnique),
      Agg("closing", AggFn::NUnique),
  };
  return aggs;
}

// The name under which the first entry of profitAggs appears in a grouped or binned table.
const ColumnName kRealizedSum{"realizedPNL", "sum"};

Value dateLabel(mtime::Date d) { return corvane::makeDate(mtime::isoDate(d)); }

Value binLabel(std::int64_t wallStart) {
  // A wall reading carries no offset, so it is resolved to an instant first and then shown with
  // the offset in force at that moment.
  auto instant = mtime::fromZone(mtime::LocalSeconds(std::chrono::seconds(wallStart)), USE_TZ());
  return corvane::makeDateTime(mtime::isoWithOffset(mtime::toZone(instant, USE_TZ())));
}

}  // namespace

// Decides the shown dates, times and half-hour bins. Trading days are worked out from
// mtime::eastern() in the constructor below, so another zone here would leave them as they are.
const corvane::tz::Zone* USE_TZ() { return mtime::eastern(); }

// The hour 18 must agree with the 18 * 3600 in tradingDayOfWall, which applies the same rule to
// the reports.
mtime::Date assign_trading_day(corvane::clock::TimePoint t) { return mtime::tradingDay(t, 18); }

// Fills one vector per column in a single pass, then moves each vector into its column, so the
// cells are not copied again.
Table fillTable(const std::vector<brimo::Fill>& fills) {
  size_t n = fills.size();
  std::vector<std::string> secType(n), symbol(n), conDate(n), right(n), exchange(n), tradingClass(n), localSymbol(n),
      multiplier(n), side(n);
  std::vector<std::int64_t> conId(n), time(n), clientId(n), orderId(n);
  std::vector<double> strike(n), shares(n), cumQty(n), price(n), avgPrice(n), commission(n), realized(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = fills[i].contract;
    const auto& e = fills[i].execution;
    const auto& r = fills[i].commissionReport;
    secType[i] = c.secType;
    conId[i] = c.conId;
    symbol[i] = c.symbol;
    conDate[i] = c.lastTradeDateOrContractMonth;
    right[i] = c.right;
    strike[i] = c.strike;
    exchange[i] = c.exchange;
    tradingClass[i] = c.tradingClass;
    localSymbol[i] = c.localSymbol;
    multiplier[i] = c.multiplier;
    time[i] = epochNanos(e.time);
    clientId[i] = e.clientId;
    orderId[i] = e.orderId;
    side[i] = e.side;
    shares[i] = e.shares;
    cumQty[i] = e.cumQty;
    price[i] = e.price;
    avgPrice[i] = e.avgPrice;
    commission[i] = r.commission;
    // The client marks an unset profit with a special number; as NaN it counts as missing and
    // cannot enter a sum as a real amount.
    realized[i] = r.realizedPNL == brimo::kUnsetDouble ? brimo::kNaN : r.realizedPNL;
  }
  // emplaced, not a braced list: that would copy every column
  std::vector<std::pair<ColumnName, Column>> cols;
  cols.reserve(20);
  cols.emplace_back("secType", Column::texts(std::move(secType)));
  cols.emplace_back("conId", Column::ints(std::move(conId)));
  cols.emplace_back("symbol", Column::texts(std::move(symbol)));
  cols.emplace_back("lastTradeDateOrContractMonth", Column::texts(std::move(conDate)));
  cols.emplace_back("right", Column::texts(std::move(right)));
  cols.emplace_back("strike", Column::doubles(std::move(strike)));
  cols.emplace_back("exchange", Column::texts(std::move(exchange)));
  cols.emplace_back("tradingClass", Column::texts(std::move(tradingClass)));
  cols.emplace_back("localSymbol", Column::texts(std::move(localSymbol)));
  cols.emplace_back("multiplier", Column::texts(std::move(multiplier)));
  cols.emplace_back("time", Column::ints(std::move(time)));
  cols.emplace_back("clientId", Column::ints(std::move(clientId)));
  cols.emplace_back("orderId", Column::ints(std::move(orderId)));
  cols.emplace_back("side", Column::texts(std::move(side)));
  cols.emplace_back("shares", Column::doubles(std::move(shares)));
  cols.emplace_back("cumQty", Column::doubles(std::move(cumQty)));
  cols.emplace_back("price", Column::doubles(std::move(price)));
  cols.emplace_back("avgPrice", Column::doubles(std::move(avgPrice)));
  cols.emplace_back("commission", Column::doubles(std::move(commission)));
  cols.emplace_back("realizedPNL", Column::doubles(std::move(realized)));
  return Table::fromColumns(std::move(cols));
}

// Has to run before deriveColumns: that step turns client ids into text, where 10 would sort
// before 2, and its running profit follows the row order.
Table sortedByTime(const Table& fills) {
  return fills.sorted({corvane::SortKey{"time"}, corvane::SortKey{"clientId"}});
}

// Works once per table, because it reads time as nanoseconds and then puts text in its place. The
// numeric inputs are copied out first, so columns can be replaced under their old names.
void deriveColumns(Table& t) {
  size_t n = t.rows();
  const Column& timeCol = t.col("time");
  // Room for the summary rows executionTable appends, so they move no cells.
  auto withRoom = [n](auto& v) {
    // Eight spare places cover the six summary rows; the resize then stays within the reserved
    // room.
    v.reserve(n + 8);
    v.resize(n);
  };
  std::vector<std::int64_t> stamp(n);
  std::vector<std::string> date, time;
  withRoom(date);
  withRoom(time);
  WallClock display(USE_TZ());
  for (size_t i = 0; i < n; ++i) {
    stamp[i] = wholeCell(timeCol, i);
    std::int64_t wall = display.seconds(stamp[i]);
    date[i] = dateText(wall);
    time[i] = timeText(wall);
  }
  // The nanoseconds are saved under their new name before time is overwritten, since the text
  // keeps neither the fraction nor the offset.
  t.addColumn("timestamp", Column::ints(std::move(stamp)));
  t.addColumn("date", Column::texts(std::move(date)));
  t.addColumn("time", Column::texts(std::move(time)));

  auto shares = numbers(t.col("shares"));
  auto commission = numbers(t.col("commission"));
  auto avgPrice = numbers(t.col("avgPrice"));
  auto realized = numbers(t.col("realizedPNL"));
  std::vector<double> cEach(n), mult(n), total(n), rpnlEach(n), cPct(n), cPctR(n);
  std::vector<std::string> clientId, orderId;
  withRoom(clientId);
  withRoom(orderId);
  // These references are taken after the columns above were added and are last used before the
  // next ones are, so no change to the table comes between.
  const Column& cid = t.col("clientId");
  const Column& oid = t.col("orderId");
  const Column& multText = t.col("multiplier");
  for (size_t i = 0; i < n; ++i) {
    cEach[i] = commission[i] / shares[i];
    clientId[i] = idText(wholeCell(cid, i));
    orderId[i] = idText(wholeCell(oid, i));
    const std::string& m = multText.text(i);
    if (m.empty()) {
      // Without a multiplier the total is simply the rounded amount; text that is not a number
      // stops the whole derivation with an error.
      mult[i] = 1.0;
    } else {
      auto v = corvane::py::parseFloat(m);
      if (!v) throw corvane::TableError("not a multiplier: " + m);
      mult[i] = *v;
    }
    // The amount is rounded before it is multiplied: 3 shares at 1.1117 make 3.3351, rounded 3.34,
    // and with a multiplier of 100 the total is 334, where rounding last would give 333.51.
    total[i] = corvane::py::round(shares[i] * avgPrice[i], 2) * mult[i];
    rpnlEach[i] = realized[i] / shares[i];
    // The commission as a part of total and commission together: 1 on a total of 99 gives 0.01.
    cPct[i] = commission[i] / (total[i] + commission[i]);
    // Here the commission counts twice: with 1 paid and 8 realized the result is 2 / (8 + 2) =
    // 0.2. A missing realized profit makes it NaN.
    cPctR[i] = (commission[i] * 2) / (realized[i] + commission[i] * 2);
  }
  t.addColumn("c_each", Column::doubles(std::move(cEach)));
  t.addColumn("clientId", Column::texts(std::move(clientId)));
  t.addColumn("orderId", Column::texts(std::move(orderId)));
  t.addColumn("multiplier", Column::doubles(std::move(mult)));
  t.addColumn("total", Column::doubles(std::move(total)));
  // The sum runs through the whole table in row order and does not start again when the date
  // changes.
  t.addColumn("dayProfit", corvane::cumsum(t.col("realizedPNL")));
  t.addColumn("RPNL_each", Column::doubles(std::move(rpnlEach)));
  t.addColumn("c_pct", Column::doubles(std::move(cPct)));
  t.addColumn("c_pct_RPNL", Column::doubles(std::move(cPctR)));
}

// Each name must exist in the table when executionTable picks its columns, which is after the
// rename to conDate.
const std::vector<ColumnName>& executionColumns() {
  static const std::vector<ColumnName> cols = {
      "clientId", "secType",     "conId",  "symbol", "conDate",     "right",     "strike",     "date",     "exchange",
      "tradingClass", "localSymbol", "time", "orderId", "side",     "shares",    "cumQty",     "price",    "total",
      "realizedPNL", "RPNL_each", "commission", "c_each", "c_pct", "c_pct_RPNL", "dayProfit",
  };
  return cols;
}

// Takes the table by value because it adds rows, replaces figures by text and finally empties the
// columns. The order is fixed: sums first, then price text, then the filling of missing cells.
Table executionTable(Table t) {
  const std::vector<ColumnName> summed = {"shares", "price", "commission", "total"};
  // Adds one row of sums over the fills of one side, or over every row present when side is null.
  auto sumRow = [&](const char* label, const char* side) {
    std::vector<size_t> rows;
    const Column& sides = t.col("side");
    const bool text = sides.type() == ColumnType::Text;
    for (size_t i = 0; i < t.rows(); ++i) {
      // Summary rows have no side, so the buy and sell sums pass over the rows added before them.
      // The null case has no such filter and therefore must come first.
      if (side == nullptr ||
          (!sides.missing(i) && (text ? sides.text(i) : sides.get(i).get_ref<const std::string&>()) == side))
        rows.push_back(i);
    }
    std::vector<std::pair<ColumnName, Value>> cells;
    for (const auto& c : summed) cells.emplace_back(c, corvane::aggregate(t.col(c), AggFn::Sum, rows));
    t.appendRow(label, cells);
  };
  t.reserve(t.rows() + 6);  // the six summary rows
  sumRow("sum", nullptr);
  sumRow("sum-buy", "BOT");
  sumRow("sum-sell", "SLD");
  // Both rows were added just above, so the lookups find them, and fill labels are numbers that
  // cannot be mistaken for these texts.
  size_t buy = *t.find("sum-buy"), sell = *t.find("sum-sell");
  // Sold minus bought: sales of 530 against purchases of 500 give 30. Commission is not taken off
  // here.
  double profitTotal = t.col("total").number(sell) - t.col("total").number(buy);
  double profitPrice = t.col("price").number(sell) - t.col("price").number(buy);
  t.appendRow("profit", {{"total", profitTotal}});
  t.set(t.rows() - 1, "price", profitPrice);
  for (auto fn : {AggFn::Median, AggFn::Mean}) {
    std::vector<std::pair<ColumnName, Value>> cells;
    for (const char* c : {"c_each", "shares", "price"}) cells.emplace_back(c, corvane::aggregate(t.col(c), fn));
    t.appendRow(fn == AggFn::Median ? "med" : "mean", cells);
  }

  // From here on the figures are text, those of the summary rows included.
  formatPrices(t, {"c_each", "shares", "price", "commission", "realizedPNL", "RPNL_each", "total", "dayProfit", "c_pct",
                   "c_pct_RPNL"});
  // Summary rows have no contract id. They get -1 before the general fill below would put empty
  // text into a column of numbers.
  t.col("conId").fillMissing(std::int64_t{-1});
  t.rename("lastTradeDateOrContractMonth", "conDate");
  // t is ours: its columns move into the result instead of being copied
  std::vector<std::pair<ColumnName, Column>> cols;
  // After this loop the columns of t have been moved away; only its labels are still read.
  for (const auto& name : executionColumns()) cols.emplace_back(name, std::move(t.col(name)));
  Table out = Table::fromColumns(std::move(cols));
  out.setLabels(t.labels());
  out.fillMissing("");
  return out;
}

// ------------------------------------------------------------ summaries

ExecutionProfitSummaries::ExecutionProfitSummaries(const Table& snap) {
  // Complete orders.
  byTrade_ = snap.groupBy({"orderId", "side", "localSymbol"},
                          {Agg("date", AggFn::Min), Agg("time", AggFn::Min, "start"), Agg("time", AggFn::Max, "finish"),
                           Agg("price", AggFn::Mean), Agg("shares", AggFn::Sum), Agg("total", AggFn::Sum),
                           Agg("commission", AggFn::Sum), Agg("c_each", AggFn::Mean)});
  size_t g = byTrade_.rows();
  std::vector<std::int64_t> duration(g);
  std::vector<double> cPct(g);
  // The results are read through these references and the new columns added afterwards; the price
  // text comes last because it replaces the very sums read here.
  const Column& start = byTrade_.col({"time", "start"});
  const Column& finish = byTrade_.col({"time", "finish"});
  const Column& tot = byTrade_.col({"total", "sum"});
  const Column& com = byTrade_.col({"commission", "sum"});
  for (size_t i = 0; i < g; ++i) {
    // Start is the smallest and finish the largest time text of the group, and fixed-width times
    // sort as text in clock order, so the difference is not negative: 09:30:00 to 09:31:15 gives
    // 34275 - 34200 = 75.
    duration[i] = secondsOfDay(finish.text(i)) - secondsOfDay(start.text(i));
    // Taken from the summed amounts, so large fills weigh more than they would in a mean of the
    // per-fill ratios.
    cPct[i] = com.number(i) / (tot.number(i) + com.number(i));
  }
  byTrade_.addColumn("duration", Column::ints(std::move(duration)));
  byTrade_.addColumn("c_pct", Column::doubles(std::move(cPct)));
  formatPrices(byTrade_, {{"price", "mean"}, {"shares", "sum"}, {"total", "sum"}, {"commission", "sum"},
                          {"c_each", "mean"}});

  // Time-profit rows.
  size_t n = snap.rows();
  const Column& realized = snap.col("realizedPNL");
  const Column& orderId = snap.col("orderId");
  const Column& stamp = snap.col("timestamp");
  // Both start as missing, so a fill with a gain is counted only under profit, one with a loss
  // only under loss, and one with 0 or no realized profit under neither.
  std::vector<double> profit(n, brimo::kNaN), loss(n, brimo::kNaN);
  // Each fill's order id goes to exactly one of opening and closing; the
  // other is left missing.
  Column opening(ColumnType::Text, n), closing(ColumnType::Text, n);
  std::vector<std::int64_t> day(n), wall(n);
  // Two clocks, because each remembers the last offset period of its own zone.
  WallClock display(USE_TZ()), east(mtime::eastern());
  // The reports only count order ids (count, nunique), so each distinct id
  // text stands as a number: cheaper to copy, bin and count than the text.
  const bool textIds = orderId.type() == ColumnType::Text;
  Column ids = orderId;
  if (textIds) {
    // The keys are views into the texts of orderId, which belong to the snapshot and stay
    // unchanged while the map is in use. Numbers follow first appearance: the ids 7, 9, 7 become
    // 0, 1, 0.
    std::unordered_map<std::string_view, std::int64_t> number;
    number.reserve(n);
    std::vector<std::int64_t> idNumbers(n);
    for (size_t i = 0; i < n; ++i)
      idNumbers[i] = number.emplace(orderId.text(i), static_cast<std::int64_t>(number.size())).first->second;
    ids = Column::ints(std::move(idNumbers));
    // Missing ids were given a number in the loop above as well; they are marked missing again so
    // that they are not counted.
    for (size_t i = 0; i < n; ++i)
      if (orderId.missing(i)) ids.setMissing(i);
    // With numbered ids both columns start full and the loop below clears one cell per fill;
    // otherwise both start empty and it sets one.
    opening = closing = ids;
  }
  for (size_t i = 0; i < n; ++i) {
    double r = realized.number(i);
    if (r > 0) profit[i] = r;
    if (r < 0) loss[i] = r;
    // The broker leaves an opening fill's realized profit unset (missing by
    // now), which counts as opening just as a reported 0 does.
    bool open = std::isnan(r) || r == 0;
    if (textIds) {
      (open ? closing : opening).setMissing(i);
    } else {
      (open ? opening : closing).set(i, orderId.get(i));
    }
    std::int64_t ns = wholeCell(stamp, i);
    wall[i] = display.seconds(ns);
    // the same rule as assign_trading_day, without a zone lookup per fill
    day[i] = tradingDayOfWall(east.seconds(ns));
  }
  // Must come before day is moved into its column below. Row numbers are added in ascending order,
  // so each day keeps the order of the snapshot.
  for (size_t i = 0; i < n; ++i) rowsByDay_[day[i]].push_back(i);
  // built in place and moved: a braced list would copy every column
  std::pair<ColumnName, Column> cols[] = {
      {"orderId", std::move(ids)},
      {"realizedPNL", realized},
      {"profit", Column::doubles(std::move(profit))},
      {"loss", Column::doubles(std::move(loss))},
      {"opening", std::move(opening)},
      {"closing", std::move(closing)},
      {"trading_day", Column::ints(std::move(day))},
      {"wall", Column::ints(std::move(wall))},
  };
  // The move iterators hand the columns over from the array, which is not read again.
  byTime_ = Table::fromColumns({std::make_move_iterator(std::begin(cols)), std::make_move_iterator(std::end(cols))});
}

// Dates are compared as year-first text, which sorts by calendar. Label parts 0 and 2 are the
// order id and the local symbol; the side, part 1, is no sort key.
Table ExecutionProfitSummaries::completeOrders() const {
  return byTrade_.sorted({corvane::SortKey{{"date", "min"}}, corvane::SortKey{{"time", "start"}},
                          corvane::SortKey::byLabel(0), corvane::SortKey::byLabel(2)});
}

// The map is ordered by day number, so the dates need no sorting.
std::vector<mtime::Date> ExecutionProfitSummaries::tradingDays() const {
  std::vector<mtime::Date> out;
  for (const auto& [x, rows] : rowsByDay_) out.emplace_back(date::sys_days(date::days(x)));
  return out;
}

Table ExecutionProfitSummaries::halfHourTable(mtime::Date day) const {
  std::int64_t key = date::sys_days(day).time_since_epoch().count();
  auto found = rowsByDay_.find(key);
  // A day without fills selects no rows instead of failing the lookup.
  Table part = byTime_.take(found == rowsByDay_.end() ? std::vector<size_t>{} : found->second);
  std::vector<std::int64_t> wall;
  const Column& w = part.col("wall");
  for (size_t i = 0; i < part.rows(); ++i) wall.push_back(w.integer(i));
  // Bins are cut from wall seconds, 1800 to a bin, so they follow the clock as shown and not UTC.
  Table t = part.resample(wall, 1800, profitAggs());
  std::vector<Value> labels;
  // The labels come back as wall seconds of each bin's start and are turned into date-times.
  for (const auto& l : t.labels()) labels.push_back(binLabel(l.get<std::int64_t>()));
  t.setLabels(std::move(labels));
  // The running total needs the realized sums as numbers, so it comes before the price text.
  t.addColumn("dayProfit", corvane::cumsum(t.col(kRealizedSum)));
  formatPrices(t, {kRealizedSum, "dayProfit"});
  std::vector<std::pair<ColumnName, Value>> sums;
  // Starts behind realizedPNL, whose sums are text by now; that cell stays missing in the closing
  // row.
  for (size_t a = 1; a < profitAggs().size(); ++a) {
    const auto& agg = profitAggs()[a];
    // Builds the name by the naming rule of profitAggs: orderId with orders where a name is given,
    // profit with count where it is not.
    ColumnName name(agg.source.first, agg.name.empty() ? std::string(corvane::aggName(agg.fn)) : agg.name);
    // Distinct ids are counted within each bin and then added up, so an order filled in two bins
    // counts as 2 here.
    sums.emplace_back(name, corvane::aggregate(t.col(name), AggFn::Sum));
  }
  t.appendRow("sum", sums);
  return t;
}

// Groups by day number, which sorts by calendar, and turns the numbers into dates only for the
// labels.
Table ExecutionProfitSummaries::tradingDaySummary() const {
  Table t = byTime_.groupBy({"trading_day"}, profitAggs());
  std::vector<Value> labels;
  for (const auto& l : t.labels()) labels.push_back(dateLabel(date::sys_days(date::days(l.get<std::int64_t>()))));
  t.setLabels(std::move(labels));
  // Each day's own sum under a second name, copied while still a number; it does not build up from
  // day to day as dayProfit does from bin to bin.
  t.addColumn("totalProfit", t.col(kRealizedSum));
  formatPrices(t, {kRealizedSum, "totalProfit"});
  return t;
}

// desc is joined to each title without a space, so the caller supplies any separator. Each
// half-hour table is built anew for printing.
void ExecutionProfitSummaries::print(const std::string& desc) const {
  for (const auto& day : tradingDays())
    corvane::printFrame(halfHourTable(day).narrowed(), "Profit by Half Hour for Trading Day " + mtime::isoDate(day) + desc);
  corvane::printFrame(tradingDaySummary().narrowed(), "Profit by Trading Day" + desc);
  corvane::printFrame(completeOrders().narrowed(), "Execution Summary by Complete Order" + desc);
}

}  // namespace stravik::cmds::portfolio
