/*
 * Runs a scale-in as one coroutine: it checks the request, waits for a usable quote, places a
 * limit order, then reprices it on a timer. The quote is read afresh through the state on each
 * step, so the price follows the market as it moves. The trade handle links the steps: its status
 * decides when to stop, and its order's limit is the base for the next price. Checks and preview
 * come before placement, so those early exits leave no order behind.
 */
#include "brimo/automation.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"

#include <cmath>

namespace brimo {

namespace {

constexpr auto kQuotePoll = std::chrono::milliseconds(100);

// NaN fails both tests; the finite check is what rejects infinity.
bool usable(double x) { return std::isfinite(x) && x > 0; }

}  // namespace

// Passes no options, so this entry runs with the default step interval, step limit and quote wait.
corvane::awaitable<void> State::positionActiveLifecycleDoctrine(Contract contract, OrderRequest request, double tickLow,
                                                                double tickHigh) {
  return scaleIn(*this, std::move(contract), std::move(request), tickLow, tickHigh);
}

// The contract and request are held by value because the coroutine outlives the caller's
// expression; `state` is a reference and must outlive the whole run.
corvane::awaitable<void> scaleIn(State& state, Contract contract, OrderRequest request, double tickLow, double tickHigh,
                                 ScaleInOptions opts) {
  const std::string name = nameForContract(contract, &state.conIdCache);
  if (!request.qty || *request.qty == 0 || !std::isfinite(*request.qty)) {
    corvane::logger::error("[{}] Scale-in needs a non-zero quantity", name);
    co_return;
  }
  if (!usable(tickLow) || !usable(tickHigh)) {
    corvane::logger::error("[{}] Scale-in ticks must be greater than zero: {} {}", name, tickLow, tickHigh);
    co_return;
  }
  const bool buy = *request.qty > 0;
  const double total = std::abs(*request.qty);
  const int decimals = state.decimals(contract);
  const bool spread = contract.secType == "BAG";
  auto rounded = [&](double x) { return corvane::py::round(x, decimals); };

  const std::string key = state.addQuoteFromContract(contract);
  auto twoSided = [&]() -> std::optional<std::pair<double, double>> {
    auto q = state.currentQuote(key);
    if (!q || std::isnan(q->first) || std::isnan(q->second)) return std::nullopt;
    // A spread can be priced at zero or below, so for a BAG only NaN counts as missing.
    if (!spread && (!usable(q->first) || !usable(q->second))) return std::nullopt;
    return q;
  };
  // Adds up the sleeps rather than measuring time: with the default 10 s wait and 100 ms polls,
  // that is at most 100 polls.
  auto waited = corvane::clock::Duration::zero();
  while (!twoSided() && waited < opts.quoteWait) {
    co_await corvane::clock::sleep(kQuotePoll);
    waited += kQuotePoll;
  }
  auto quote = twoSided();
  if (!quote) {
    corvane::logger::error("[{}] Scale-in stopped: no two-sided quote after {} seconds", name,
                           std::chrono::duration_cast<std::chrono::seconds>(opts.quoteWait).count());
    co_return;
  }
  double limit = request.price ? *request.price : (buy ? quote->first : quote->second);
  limit = rounded(limit);
  const std::string side = buy ? "BUY" : "SELL";
  if (request.preview) {
    corvane::logger::info("[{}] Preview: would {} {} from {} stepping {} / {} toward the far side", name, side, total,
                          limit, tickLow, tickHigh);
    co_return;
  }

  Order order;
  order.action = side;
  order.orderType = "LMT";
  order.totalQuantity = total;
  order.lmtPrice = limit;
  auto trade = state.ib().placeOrder(contract, order);
  if (auto refused = orderError(*trade); !refused.empty()) {
    corvane::logger::error("[{}] Scale-in order {} refused by the broker: {}", name, trade->order.orderId, refused);
    co_return;
  }
  corvane::logger::info("[{}] Scale-in {} {} starting at {} as order {}", name, side, total, limit, trade->order.orderId);
  try {
    for (int step = 0; step < opts.maxSteps; ++step) {
      // Sleeping first gives each price its time in the market, and the done check that follows
      // sees fills from that wait before anything is repriced.
      co_await corvane::clock::sleep(opts.stepEvery);
      if (trade->isDone()) {
        if (trade->orderStatus.status == "Filled")
          corvane::logger::info("[{}] Scale-in filled {} at {}", name, total, trade->orderStatus.avgFillPrice);
        else
          corvane::logger::warning("[{}] Scale-in order {} ended: {}", name, trade->order.orderId,
                                   trade->orderStatus.status);
        co_return;
      }
      auto now = twoSided();
      // A missing quote leaves the order where it is but still uses up a step.
      if (!now) continue;
      const double mid = (now->first + now->second) / 2.0;
      const double far = buy ? now->second : now->first;
      const double current = trade->order.lmtPrice;
      // Buying at bid 10.00, ask 10.20 (mid 10.10) with ticks 0.01 and 0.05: a limit of 10.00 goes
      // to 10.01, 10.10 goes to 10.15, and 10.18 is capped at 10.20.
      const bool passive = buy ? current < mid : current > mid;
      const double tick = passive ? tickLow : tickHigh;
      double next = rounded(buy ? std::min(current + tick, far) : std::max(current - tick, far));
      // Also holds the order when the market has moved back behind the limit, or when rounding
      // swallows the tick, so the price never retreats.
      if (buy ? next <= current : next >= current) continue;  // already at the far side
      State::OrderChanges changes{{"lmtPrice", next}};
      auto changed = co_await state.safeModify(contract, trade->order, std::move(changes));
      if (!changed) continue;
      // The modified order replaces the one at work; keeping the returned trade makes the next
      // done check and price step use it.
      trade = state.ib().placeOrder(contract, *changed);
      corvane::logger::info("[{}] Scale-in stepped to {}", name, next);
    }
  } catch (const boost::system::system_error& e) {
    // Stopping the task surfaces here as an aborted wait. The rethrow lets the caller still see
    // the cancellation; other errors pass through without cancelling the order.
    if (e.code() == asio::error::operation_aborted && !trade->isDone()) state.ib().cancelOrder(trade->order);
    throw;
  }
  // Checked again because the order may have finished during the last step's modify wait.
  if (!trade->isDone()) {
    state.ib().cancelOrder(trade->order);
    corvane::logger::warning("[{}] Scale-in gave up after {} steps; order {} cancelled", name, opts.maxSteps,
                             trade->order.orderId);
  }
}

}  // namespace brimo
