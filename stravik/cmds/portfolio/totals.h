#pragma once
// The positions table: its columns, its closing-order cells and its totals.
//
// One row per position, with exactly the columns of POSITION_COLUMNS() in that
// order; a cell a row does not set is missing (NaN in a number column).
// `totalFrame` turns such a table (or a subset of its rows) into what the
// positions view prints; `closeOrderCells` gives the three closing-order
// cells of one row from the console's closing price (brimo::State's sign
// convention).
#include "brimo/state.h"
#include "corvane/core/table.h"

#include <optional>
#include <string>
#include <vector>

namespace stravik::cmds::portfolio {

// "type", "sym", "conId", "PC", "date", "strike", "exch", "position",
// "averageCost", "marketPrice", "closeOrder", "closeOrderValue",
// "closeOrderProfit", "marketValue", "totalCost", "unrealizedPNLPer",
// "unrealizedPNL", "dailyPNL", "%", "delta", "gamma", "theta", "vega",
// "dollarValue".
const std::vector<std::string>& POSITION_COLUMNS();

// The cells "closeOrder", "closeOrderValue" and "closeOrderProfit" of a row.
struct CloseCells {
  corvane::Value closeOrder;  // the price, or the ladder's pairs as text
  std::string value;          // ",.2f" amounts, one per ladder step
  std::string profit;
};
// `position` is the signed quantity, `multiplier` the contract's, and
// `averageCost` the broker's cost per contract (multiplier included). For one
// price p: value = p x position x multiplier; for a ladder, one amount per
// (quantity, price) pair, joined by single blanks. The profit follows the
// sign convention of brimo::State::orderPriceForContract, so it is the
// money the close makes over the cost for a long and for a short alike.
CloseCells closeOrderCells(const brimo::State::ClosePrice& close, double position, double multiplier,
                           double averageCost);

// Finishes a positions table for display and returns it; nullopt (and
// nothing done) when it has no rows. It appends the row "Total" with the
// sums of "marketValue", "totalCost", "unrealizedPNL", "dailyPNL", "%",
// "delta", "gamma", "theta", "vega", "dollarValue" (and, with `costPrice`,
// "averageCost" and "marketPrice"), missing cells skipped; its "%" becomes
// the gain over the midpoint of cost and value, (MV - TC) / ((MV + TC) / 2)
// x 100, when every sum is non-zero and MV + TC is not 0. It adds the last
// column "w%", each row's "%" weighted by |its cost| / the signed total cost
// (all 0 when the total cost is 0), the totals row holding their sum. Then
// the display texts: "conId" as whole-number text ("" for 0 or missing);
// "marketPrice", "averageCost", "strike" keep numbers and blank missing
// cells (a number written as text shows as a price); "%", "w%",
// "unrealizedPNLPer", "unrealizedPNL", "dailyPNL", "totalCost",
// "marketValue" as ",.2f"; "position" as ",.10g". Every other column keeps
// its values. Throws corvane::TableError when a column is absent.
std::optional<corvane::Table> totalFrame(corvane::Table df, bool costPrice = false);

}  // namespace stravik::cmds::portfolio
