// The console's side of a gateway disconnect: reconnect after a pause unless
// the console is exiting, then ask again for the live quotes' market data.
#include "brimo/state.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/core/log.h"

namespace brimo {

// At most one reconnect is scheduled at a time: a disconnect while one is
// waiting joins it. The plan outlives the state when the pause is still
// running at the state's end; `alive` tells the waking routine so.
struct State::ReconnectPlan {
  bool alive = true;
  bool scheduled = false;
  asio::cancellation_signal cancel;
};

namespace {

void resubscribe(State& state) {
  std::size_t count = 0;
  for (auto& [key, q] : state.quoteState) {
    try {
      q.ticker = state.ib().reqMktData(q.contract);
      ++count;
    } catch (const std::exception& e) {
      corvane::logger::warning("[{}] No market data after the reconnect: {}", key, e.what());
    }
  }
  corvane::logger::info("Reconnected to the gateway; live quotes resubscribed: {}", count);
}

}  // namespace

void State::attachReconnect() {
  reconnect_ = std::make_shared<ReconnectPlan>();
  ib_->setDisconnectHandler([this] { onGatewayDisconnect(); });
}

void State::detachReconnect() {
  ib_->setDisconnectHandler(nullptr);
  if (!reconnect_) return;
  reconnect_->alive = false;
  reconnect_->cancel.emit(asio::cancellation_type::all);
}

void State::onGatewayDisconnect() {
  if (exiting || !ex_) {
    ib_->setReconnectPending(false);
    return;
  }
  ib_->setReconnectPending(true);
  if (reconnect_->scheduled) return;
  reconnect_->scheduled = true;
  asio::co_spawn(*ex_, reconnectAfterPause(this, reconnect_),
                 asio::bind_cancellation_slot(reconnect_->cancel.slot(), asio::detached));
}

corvane::awaitable<void> State::reconnectAfterPause(State* state, std::shared_ptr<ReconnectPlan> plan) {
  try {
    co_await corvane::clock::sleep(State::kReconnectPause);
  } catch (const std::exception&) {
    co_return;  // the console went away
  }
  if (!plan->alive) co_return;
  plan->scheduled = false;
  // `reconnect stop` during the pause: the requests waiting give up now.
  if (state->exiting) {
    state->ib().setReconnectPending(false);
    co_return;
  }
  if (state->ib().isConnected()) co_return;
  state->ib().connect();
  resubscribe(*state);
}

}  // namespace brimo
