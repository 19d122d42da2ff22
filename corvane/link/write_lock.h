#pragma once
// WriteLock: the asynchronous lock that makes one frame one unit on a
// connection.
//
// Invariant: while a writer holds the lock, no other writer touches the
// stream; waiting writers get the lock in the order they asked for it. The
// lock is a one-slot channel: holding it means the slot is full, so
// `locked()` is exact and never waits. Loop-bound: use it from the
// connection's executor only.
#include "corvane/core/asio.h"

#include <boost/asio/experimental/channel.hpp>

#include <utility>

namespace corvane::link {

class WriteLock {
 public:
  explicit WriteLock(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

  // Releases the lock when it goes out of scope, on every way out.
  class Guard {
   public:
    explicit Guard(WriteLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    WriteLock* lock_;
  };

  // Waits until the lock is free, then holds it until the guard dies.
  // Cancellation while waiting ends the wait with operation_aborted.
  awaitable<Guard> acquire() {
    // A free lock is taken at once, without a round through the loop. A
    // release hands the slot straight to the first waiter, so the slot is
    // never free while anyone waits: the fast path cannot overtake them.
    if (!slot_.try_send(boost::system::error_code{})) {
      co_await slot_.async_send(boost::system::error_code{}, use_awaitable);
    }
    co_return Guard(this);
  }
  bool locked() const { return const_cast<Slot&>(slot_).ready(); }

 private:
  using Slot = asio::experimental::channel<void(boost::system::error_code)>;
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }
  Slot slot_;
};

}  // namespace corvane::link
