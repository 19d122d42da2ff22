// valuation-band: where today's trailing PE and PB stand within their
// daily values of the past five years.
#include "stravik/cmds/quotes/valuation_band.h"

#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/series.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"
#include "stravik/yahoo.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace stravik::cmds::quotes::valuation_band {

using corvane::Table;
namespace logger = corvane::logger;
namespace py = corvane::py;
namespace series = corvane::series;

namespace {

// The order is a preference: _locate_row takes the first label the table has, so "Diluted Average
// Shares" wins over "Basic Average Shares" when both are there.
const std::vector<std::string>& SHARES_ROWS() {
  static const std::vector<std::string> v = {"Diluted Average Shares", "Diluted Average", "Basic Average Shares",
                                                "Weighted Average Shares Diluted",
                                                "Weighted Average Shares Outstanding Diluted"};
  return v;
}
const std::vector<std::string>& NET_INCOME_ROWS() {
  static const std::vector<std::string> v = {"Net Income", "Net income", "Net Income (Loss)", "NetIncome",
                                                    "Net Income Attributable to Parent"};
  return v;
}
const std::vector<std::string>& EQUITY_ROWS() {
  static const std::vector<std::string> v = {"Stockholders Equity", "Total Equity", "Total Stockholder Equity",
                                                "Total stockholders equity"};
  return v;
}

// Puts price days and statement dates on one scale of seconds, so they can be compared. Text that
// is no date throws: inside the PE and PB blocks that costs only the block, but in the price loop
// it ends the whole computation.
std::int64_t dateKey(const corvane::Value& v) {
  auto s = series::wallSeconds(v);
  if (!s) throw std::invalid_argument("not a date: " + series::text(v));
  return *s;
}

// A statement's columns, oldest first, with their dates.
struct Quarters {
  // names[i] and keys[i] describe the same column; both are filled together in sortedColumns.
  std::vector<corvane::ColumnName> names;
  std::vector<std::int64_t> keys;
};

// The trailing four-quarter window and the day lookup both need ascending dates, whatever order
// the table has. The sort is stable, so columns with equal dates keep their table order.
Quarters sortedColumns(const Table& t) {
  std::vector<std::pair<std::int64_t, corvane::ColumnName>> cols;
  for (const auto& name : t.columnNames()) cols.emplace_back(dateKey(corvane::Value(name.text())), name);
  std::stable_sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Quarters q;
  for (auto& [k, n] : cols) {
    q.keys.push_back(k);
    q.names.push_back(n);
  }
  return q;
}

// Values come out in the order of `cols`, not of the table, so they line up index by index with
// Quarters::keys. A missing label throws.
std::vector<double> rowAt(const Table& t, const std::string& label, const std::vector<corvane::ColumnName>& cols) {
  auto row = t.find(corvane::Value(label));
  if (!row) throw std::invalid_argument("no row " + label);
  std::vector<double> out;
  for (const auto& c : cols) out.push_back(t.col(c).number(*row));
  return out;
}

corvane::Value summary(const std::vector<double>& values) {
  // `values` must not be empty; both callers ask for six or more. The last entry counts as
  // current, and since non-finite days were dropped, it may belong to a day before the last price.
  // The percentile is taken from the unrounded value.
  double last = values.back();
  return corvane::Value{{"current", py::round(last, 2)},
                        {"percentile_5yr", _percentile(values, last)},
                        {"min", py::round(*std::min_element(values.begin(), values.end()), 2)},
                        {"max", py::round(*std::max_element(values.begin(), values.end()), 2)},
                        {"median", py::round(series::median(values), 2)},
                        {"mean", py::round(series::mean(values), 2)},
                        {"std", py::round(series::sampleStd(values), 2)}};
}

// Accepts a number, a bool or numeric text such as "28.4"; anything else throws, which ends the PE
// or PB block that asked for it.
double numberOf(const corvane::Value& v) {
  if (v.is_number() || v.is_boolean()) return corvane::asDouble(v);
  if (v.is_string()) {
    if (auto d = py::parseFloat(v.get<std::string>())) return *d;
  }
  throw std::invalid_argument("not a number: " + v.dump());
}

corvane::Value forwardPE(const corvane::Value& info) {
  auto it = info.find("forwardPE");
  // A forward PE that is missing, null or 0 is reported as null.
  if (it == info.end() || !corvane::truthy(*it)) return nullptr;
  return numberOf(*it);
}

// Daily ratio close / (quarterly figure in force that day), non-finite
// days dropped.
std::vector<double> dailyRatio(const std::vector<double>& close, const std::vector<std::int64_t>& days,
                               const std::vector<std::int64_t>& quarterKeys, const std::vector<double>& quarterly) {
  // inForce holds one figure per price day, so index i means the same day in both vectors.
  auto inForce = series::asOfBackward(quarterKeys, quarterly, days);
  std::vector<double> ratio(close.size());
  // No test for zero or NaN is needed: dividing by them gives an infinity or NaN, which the next
  // line drops. Negative ratios from a loss stay in, and the result can be shorter than `close`.
  for (std::size_t i = 0; i < close.size(); ++i) ratio[i] = close[i] / inForce[i];
  return series::finiteOnly(ratio);
}

}  // namespace

// Gives the label and not a row index, so the caller can look the row up again with rowAt.
std::optional<std::string> _locate_row(const Table& df, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (df.find(corvane::Value(c))) return c;
  return std::nullopt;
}

// The share of values at or below `value`, in percent. For 10, 12, 14, 16, 18 and the value 14,
// three of five count, which gives 60.0. NaN entries are left out of both counts, and fewer than
// five usable values give null.
corvane::Value _percentile(const std::vector<double>& values, double value) {
  std::size_t n = 0, below = 0;
  for (double v : values) {
    if (std::isnan(v)) continue;
    ++n;
    if (v <= value) ++below;
  }
  if (n < 5 || std::isnan(value)) return nullptr;
  return py::round(static_cast<double>(below) / static_cast<double>(n) * 100, 1);
}

// Works on fetched data only, without network access. Without a history the result is an empty
// object. PE and PB are computed in separate try blocks, so a failure in one leaves out its key
// and keeps the other, while an unreadable price history throws to the caller.
corvane::Value _compute_pe_pb(const Raw& raw) {
  corvane::Value out = corvane::Value::object();
  if (!raw.history) return out;
  const Table& hist = *raw.history;
  const auto& closeCol = hist.col("Close");
  std::vector<double> close(hist.rows());
  std::vector<std::int64_t> days(hist.rows());
  for (std::size_t i = 0; i < hist.rows(); ++i) {
    close[i] = closeCol.number(i);
    // The zone is dropped because statement dates carry none; the two are compared as wall-clock
    // dates.
    days[i] = dateKey(series::withoutZone(hist.label(i)));
  }
  // Must come before close.back(), which is undefined on an empty vector.
  if (close.empty()) throw std::invalid_argument("empty price history");
  out["current_price"] = py::round(close.back(), 2);

  // Looked up outside the PE block because PB uses it too. It is set only when
  // quarterly_financials exists, which is what allows the plain dereference in the PB block.
  std::optional<std::string> shares_row;
  if (raw.quarterly_financials) shares_row = _locate_row(*raw.quarterly_financials, SHARES_ROWS());

  if (raw.quarterly_financials && !raw.quarterly_financials->noRowsOrColumns()) {
    try {
      const Table& qf = *raw.quarterly_financials;
      auto ni_row = _locate_row(qf, NET_INCOME_ROWS());
      if (ni_row && shares_row) {
        Quarters cols = sortedColumns(qf);
        auto ni = rowAt(qf, *ni_row, cols.names);
        auto shares = rowAt(qf, *shares_row, cols.names);
        if (cols.names.size() >= 4) {
          // The first three quarters have no full year behind them and stay NaN, so price days
          // that fall to them drop out of the ratio.
          std::vector<double> eps(ni.size(), NAN);
          for (std::size_t i = 3; i < ni.size(); ++i) {
            double sumNi = 0, sumSh = 0;
            bool all = true;
            // Trailing EPS is four quarters of income over the average share count. Incomes of 10,
            // 20, 30 and 40 with 50 shares each quarter give 100 / (200 / 4) = 2, so a close of 30
            // has a PE of 15. A gap in one quarter voids each window that contains it.
            for (std::size_t j = i - 3; j <= i; ++j) {
              if (std::isnan(ni[j]) || std::isnan(shares[j])) all = false;
              sumNi += ni[j];
              sumSh += shares[j];
            }
            if (all) eps[i] = sumNi / (sumSh / 4);
          }
          auto pe = dailyRatio(close, days, cols.keys, eps);
          // Six finite days is more than the five that _percentile needs, so percentile_5yr is not
          // null here.
          if (pe.size() >= 6) {
            auto s = summary(pe);
            // Runs before out["pe"] is set: if forwardPE throws, no "pe" key is written.
            s["forward_pe"] = forwardPE(raw.info);
            out["pe"] = std::move(s);
          }
        }
      }
    } catch (const std::exception& e) {
      logger::warning("[valuation-band] PE computation failed: {}", std::string(e.what()));
    }
  }

  if (raw.quarterly_balance_sheet && !raw.quarterly_balance_sheet->noRowsOrColumns()) {
    try {
      const Table& qb = *raw.quarterly_balance_sheet;
      auto eq_row = _locate_row(qb, EQUITY_ROWS());
      if (eq_row) {
        Quarters cols = sortedColumns(qb);
        auto equity = rowAt(qb, *eq_row, cols.names);
        std::optional<std::vector<double>> shares_aligned;
        if (shares_row) {
          // This inner try keeps a problem with the shares row from ending the PB block.
          try {
            const Table& qf = *raw.quarterly_financials;
            Quarters qcols = sortedColumns(qf);
            auto shares_q = rowAt(qf, *shares_row, qcols.names);
            // Brings the share counts onto the balance-sheet dates, so that equity and shares can
            // be divided index by index; dates without an exact match are filled from neighbouring
            // quarters.
            auto aligned = series::reindexExact(qcols.keys, shares_q, cols.keys);
            series::fillForwardThenBackward(aligned);
            // Assigned last, so a throw in any step above leaves it empty and the fallback below
            // takes over.
            shares_aligned = std::move(aligned);
          } catch (const std::exception&) {
            // An unreadable shares row: fall back to the shares outstanding.
          }
        }
        if (!shares_aligned) {
          // If sharesOutstanding is missing as well, NaN makes every book value NaN, dailyRatio
          // drops every day, and the size test leaves "pb" out.
          double so = NAN;
          auto it = raw.info.find("sharesOutstanding");
          if (it != raw.info.end() && corvane::truthy(*it)) so = numberOf(*it);
          // The one current count stands in for every quarter.
          shares_aligned = std::vector<double>(equity.size(), so);
        }
        std::vector<double> bvps(equity.size());
        // Equity of 1000 over 50 shares gives a book value of 20 per share, so a close of 30 has a
        // PB of 1.5.
        for (std::size_t i = 0; i < equity.size(); ++i) bvps[i] = equity[i] / (*shares_aligned)[i];
        auto pb = dailyRatio(close, days, cols.keys, bvps);
        if (pb.size() >= 6) out["pb"] = summary(pb);
      }
    } catch (const std::exception& e) {
      logger::warning("[valuation-band] PB computation failed: {}", std::string(e.what()));
    }
  }
  return out;
}

namespace {

// Every network read of the command, on a worker thread.
std::optional<Raw> _fetch_raw(const std::string& symbol) {
  yahoo::useEnvironmentProxy();
  yahoo::Ticker ticker(symbol);
  Raw raw;
  // The price history is the one required read: its exceptions go up to the awaiting caller, and
  // an empty table ends the fetch. Each later read has its own try, so a failure only leaves that
  // part of `raw` unset.
  Table hist = ticker.history("5y");
  if (hist.empty()) return std::nullopt;
  raw.history = std::move(hist);
  try {
    Table t = ticker.quarterly_financials();
    if (!t.empty()) raw.quarterly_financials = std::move(t);
  } catch (const std::exception& e) {
    logger::warning("[valuation-band] quarterly_financials failed: {}", std::string(e.what()));
  }
  try {
    Table t = ticker.quarterly_balance_sheet();
    if (!t.empty()) raw.quarterly_balance_sheet = std::move(t);
  } catch (const std::exception& e) {
    logger::warning("[valuation-band] quarterly_balance_sheet failed: {}", std::string(e.what()));
  }
  try {
    corvane::Value info = ticker.info();
    if (info.is_object() && !info.empty()) raw.info = std::move(info);
  } catch (const std::exception& e) {
    logger::warning("[valuation-band] info failed: {}", std::string(e.what()));
  }
  return raw;
}

struct XeqValuationBand : Xeq {
  std::string symbol;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol (e.g., AAPL, MSFT, NVDA)").into(symbol)};
  }

  // Trims and upper-cases the symbol, fetches on a worker, then computes after the co_await. An
  // empty symbol and a missing history come back as an "error" member, not as an exception.
  awaitable<Value> run() override {
    std::string sym = upper(symbol);
    while (!sym.empty() && std::isspace(static_cast<unsigned char>(sym.back()))) sym.pop_back();
    while (!sym.empty() && std::isspace(static_cast<unsigned char>(sym.front()))) sym.erase(0, 1);
    if (sym.empty()) co_return Value{{"error", "Symbol is required. Usage: valuation-band <symbol>"}};
    // Captures the cleaned symbol by value, so the worker does not touch this object.
    std::function<std::optional<Raw>()> job = [sym] {
      // Its destructor runs once _fetch_raw has returned or thrown, and frees the state OpenSSL
      // keeps for the worker thread.
      struct ThreadStop {
        ~ThreadStop() { OPENSSL_thread_stop(); }
      } stop;
      return _fetch_raw(sym);
    };
    std::optional<Raw> raw = co_await corvane::async::offload(std::move(job));
    Value out{{"symbol", sym},
              {"source", "yfinance"},
              {"as_of", corvane::mtime::isoDate(corvane::mtime::todayLocal())}};
    if (!raw) {
      out["error"] = "No price history available";
      co_return out;
    }
    Value computed = _compute_pe_pb(*raw);
    // Adds current_price and, where they could be computed, pe and pb; none of these collides with
    // the keys set above.
    for (auto& [k, v] : computed.items()) out[k] = v;
    co_return out;
  }
};

}  // namespace

void load() {
  // The function-local static makes the registration happen once, however often load() is called.
  static const auto& cls = command<XeqValuationBand>(
      "XeqValuationBand", {"valuation-band", "calcidx"},
      "Valuation index \u2014 PE and PB percentiles over 5-year history.\n"
      "\n"
      "    Computes daily trailing PE and PB ratios over the past 5 years,\n"
      "    then calculates percentile rank, min, max, median, and std for each.\n"
      "\n"
      "    Usage:\n"
      "        valuation-band <symbol>\n"
      "\n"
      "    Parameters:\n"
      "        symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)\n"
      "\n"
      "    Examples:\n"
      "        valuation-band AAPL\n"
      "        valuation-band MSFT\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::valuation_band
