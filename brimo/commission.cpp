// The console's handling of a broker commission report.
#include "brimo/state.h"

#include "corvane/core/log.h"

namespace brimo {

void State::commissionHandler(const Trade& trade, const Fill& fill, const std::optional<CommissionReport>& report) {
  (void)trade;
  const CommissionReport& r = report ? *report : fill.commissionReport;
  corvane::logger::info("[{}] Commission: {} {} @ {} commission {}", fill.contract.localSymbol, fill.execution.side,
                        fill.execution.shares, fill.execution.price, r.commission);
}

}  // namespace brimo
