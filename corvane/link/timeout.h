#pragma once
// withTimeout: runs an operation with an optional time limit on the clock
// facility. When the limit passes first, the operation is cancelled and
// TimeoutError(what) is thrown; no limit (nullopt) runs it as it is.
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/link/errors.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::link {

template <class T>
awaitable<T> withTimeout(awaitable<T> op, std::optional<double> seconds, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  if (!seconds) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || clock::sleepSeconds(*seconds));
  if (r.index() == 1) throw TimeoutError(what);
  if constexpr (!std::is_void_v<T>) co_return std::get<0>(std::move(r));
}

}  // namespace corvane::link
