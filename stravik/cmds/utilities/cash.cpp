// cash: the account's available funds and net liquidation value projected
// to cash, overnight (x2) and day (x4) margin, in full and with a buffer.
#include "corvane/core/frame.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <stdexcept>

namespace stravik::cmds::utilities::cash {

namespace {

// Reads two account values, multiplies each by the margin factors, and shows the results twice: as
// a table of dollar texts and as a returned record of plain numbers. Both come from one 4 by 3
// array, so the row order there fixes the table labels and the record's indexes.
const char* kHelp = R"text(Display cash and buying power projections.

    Usage:
        cash

    Arguments:
        None

    Returns:
        A record with:
        * available_funds: current available funds
        * net_liquidation: net liquidation value
        * cash: available cash at different margin levels
        * net: net values at different margin levels

    Examples:
        cash    # shows the projections
    )text";

constexpr double kOvernight = 2;
constexpr double kDay = 4;
// Used as a divisor, so 11000 leaves 10000, not the 9900 that taking off 10 percent would give.
constexpr double kBuffer = 1.1;

// Thousands separators and two decimals: 1234.5 becomes "$1,234.50".
std::string dollars(double x) { return corvane::py::fmt("${:,.2f}", x); }

struct XeqCash : Xeq {
  awaitable<Value> run() override {
    const auto status = state->accountStatus();
    // Both values are read before anything is shown: a missing one ends the
    // command with nothing printed.
    auto value = [&](const char* tag) {
      auto it = status.find(tag);
      if (it == status.end()) throw std::runtime_error(corvane::py::fmt("[cash] No account value for {}", tag));
      return it->second;
    };
    const double a = value("AvailableFunds");
    const double n = value("NetLiquidation");

    // Columns are cash, overnight and day; rows are available full and buffered, then net full and
    // buffered. With a = 11000 the first row is 11000, 22000, 44000 and the second 10000, 20000,
    // 40000.
    const double rows[4][3] = {
        {a, a * kOvernight, a * kDay},
        {a / kBuffer, a * kOvernight / kBuffer, a * kDay / kBuffer},
        {n, n * kOvernight, n * kDay},
        {n / kBuffer, n * kOvernight / kBuffer, n * kDay / kBuffer},
    };
    std::vector<Value> shown;
    for (const auto& r : rows) shown.push_back(Value{{"Cash", dollars(r[0])}, {"Overnight", dollars(r[1])}, {"Day", dollars(r[2])}});
    auto table = corvane::Table::fromRecords(shown);
    // Labels go by position and must follow the row order of the array above.
    table.setLabels({"Avail Full", "Avail Buffer", "Net Full", "Net Buffer"});
    corvane::printFrame(table);

    // The record takes the unrounded doubles, so callers can compute with them; only the table
    // holds formatted text.
    Value cash = Value::object();
    cash["available_full"] = rows[0][0];
    cash["available_overnight"] = rows[0][1];
    cash["available_day"] = rows[0][2];
    cash["buffer_full"] = rows[1][0];
    cash["buffer_overnight"] = rows[1][1];
    cash["buffer_day"] = rows[1][2];
    Value net = Value::object();
    net["net_full"] = rows[2][0];
    net["net_overnight"] = rows[2][1];
    net["net_day"] = rows[2][2];
    // The buffer keys are the same as in the cash object; the enclosing "cash" or "net" key tells
    // them apart.
    net["buffer_full"] = rows[3][0];
    net["buffer_overnight"] = rows[3][1];
    net["buffer_day"] = rows[3][2];
    Value out = Value::object();
    out["available_funds"] = a;
    out["net_liquidation"] = n;
    out["cash"] = std::move(cash);
    out["net"] = std::move(net);
    co_return out;
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqCash>("XeqCash", {"cash"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::utilities::cash
