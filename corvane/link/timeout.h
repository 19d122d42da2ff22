#pragma once
// withTimeout for the link: the project's time limit (async::withTimeout, on
// the clock facility) with an optional limit in seconds and the link's own
// TimeoutError carrying what timed out. No limit (nullopt) runs the operation
// unchanged; a limit too large for the clock means none. A cancellation from
// outside reaches the operation and is raised as its error.
#include "corvane/core/async.h"
#include "corvane/link/errors.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvane::link {

template <class T>
awaitable<T> withTimeout(awaitable<T> op, std::optional<double> seconds, std::string what) {
  if (seconds && std::isnan(*seconds)) throw std::invalid_argument("time limit is not a number");
  if (!seconds || *seconds >= 1e9) co_return co_await std::move(op);
  auto limit = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(*seconds));
  try {
    co_return co_await async::withTimeout(std::move(op), limit);
  } catch (const async::TimeoutError&) {
    throw TimeoutError(what);
  }
}

}  // namespace corvane::link
