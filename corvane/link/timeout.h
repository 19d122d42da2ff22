#pragma once
// withTimeout: runs an operation with an optional time limit on the clock
// facility. When the limit passes first, the operation is cancelled (and
// waited for) and TimeoutError(what) is thrown; the operation's own error is
// raised as it is; no limit (nullopt) runs it unchanged. A cancellation from
// outside reaches the operation and is raised as its error.
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/link/errors.h"

#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane::link {

template <class T>
awaitable<T> withTimeout(awaitable<T> op, std::optional<double> seconds, std::string what) {
  if (!seconds) co_return co_await std::move(op);
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::deferred),
      asio::co_spawn(ex, clock::sleepSeconds(*seconds), asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, opError, timerError] =
        co_await group.async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 1 && !timerError) throw TimeoutError(what);
    if (opError) std::rethrow_exception(opError);
    if (order[0] == 1) std::rethrow_exception(timerError);
  } else {
    auto [order, opError, result, timerError] =
        co_await group.async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 1 && !timerError) throw TimeoutError(what);
    if (opError) std::rethrow_exception(opError);
    if (order[0] == 1) std::rethrow_exception(timerError);
    co_return std::move(result);
  }
}

}  // namespace corvane::link
