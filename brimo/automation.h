#pragma once
// The scale-in automation: works one limit order for a request's quantity,
// stepping its price toward the far side of the market until it fills.
//
//   1. The contract's live quote is added when missing; the routine waits
//      (at most `quoteWait`) for a two-sided quote, and ends with an error
//      line when none comes.
//   2. The start price is the request's price when given, else the near
//      side (the bid to buy, the ask to sell).
//   3. A preview request logs the plan and sends nothing.
//   4. Otherwise it places one LMT order (BUY for a positive quantity, SELL
//      for a negative one) and, every `stepEvery`, until the order is done:
//      moves the limit one step toward the far side, `tickLow` while the
//      limit is still on the passive side of the mid and `tickHigh` from the
//      mid on, never past the far side as it stands then. Every computed
//      price is rounded to the contract's price decimals, so the broker gets
//      the intended decimal value.
//   5. After `maxSteps` steps without a fill it cancels the order and ends;
//      stopping the task (task_stop_id) cancels the order as well.
// Ticks must be finite and greater than zero; the quantity must be non-zero.
// Log lines are prefixed with the contract's display name.
#include "brimo/requestlang.h"
#include "brimo/state.h"
#include "corvane/core/clock.h"

namespace brimo {

struct ScaleInOptions {
  corvane::clock::Duration stepEvery = std::chrono::seconds(3);
  int maxSteps = 200;
  corvane::clock::Duration quoteWait = std::chrono::seconds(10);
};

corvane::awaitable<void> scaleIn(State& state, Contract contract, OrderRequest request, double tickLow, double tickHigh,
                                 ScaleInOptions opts = {});

}  // namespace brimo
