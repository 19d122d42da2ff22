#pragma once
// A parking place for one coroutine, woken by a plain call.
//
// It stands in for the never-expiring timer that is cancelled to wake its
// waiter: same outcome, but a timer goes through the loop's timer queue and
// re-arms the loop's timer descriptor (a system call) each time it becomes
// the earliest, which the pipe channels did for every frame. Here the waiter's
// handler is simply kept and posted back to its executor.
//
// `wait` completes with no error once `wake` is called, or with
// operation_aborted when the waiting coroutine is cancelled; `wake` with
// nobody waiting does nothing, so callers re-check their condition around a
// wait. A parked waiter counts as outstanding work of the loop, and when the
// loop is destroyed with waiters still parked they are destroyed with it, as
// a pending timer wait would be.
//
// Threading: one loop; wait, wake and destroy from a task on that loop. The
// waiting coroutine must keep the parking place alive until it resumes.
#include "corvane/core/asio.h"

#include <boost/asio/any_completion_handler.hpp>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvane::flow::detail {

class Wakeup;

// Holds every parked waiter of one loop, so the loop's shutdown can destroy
// them (their coroutine frames would otherwise outlive the loop).
class WakeupService : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit WakeupService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  inline void shutdown() override;

  Wakeup* head = nullptr;

  // Work a caller asked for while waiters were being resumed inline (see
  // Wakeup::wakeNow), run once the outermost resuming caller is done with
  // them. `alive` expires when the object is destroyed meanwhile.
  struct Deferred {
    void (*run)(void* obj);
    void* obj;
    std::weak_ptr<int> alive;
  };
  int resuming = 0;
  std::vector<Deferred> deferred;

  void endResuming() {
    if (--resuming > 0) return;
    while (!deferred.empty()) {
      std::vector<Deferred> now;
      now.swap(deferred);
      for (auto& d : now) {
        if (!d.alive.expired()) d.run(d.obj);
      }
      now.clear();
      if (deferred.empty()) deferred.swap(now);  // keeps the capacity for the next round
    }
  }
};

class Wakeup {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  explicit Wakeup(asio::any_io_executor ex)
      : ex_(std::move(ex)), service_(&asio::use_service<WakeupService>(asio::query(ex_, asio::execution::context))) {}
  // With the loop's service already at hand (looking it up takes a lock).
  Wakeup(asio::any_io_executor ex, WakeupService& service) : ex_(std::move(ex)), service_(&service) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() {
    // Only reached with a waiter parked when its frame is being torn down
    // from outside; destroying the handler ends that frame as well.
    Handler h = unpark();
    if (h) clearSlot(h);
  }

  template <class Token = asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code)>([this](auto h) { park(Handler(std::move(h))); },
                                                                        token);
  }

  // Resumes the waiter, if any, from a later handler of the loop.
  void wake() { finish(boost::system::error_code()); }
  // Resumes the waiter, if any, before returning: it runs up to its next
  // suspension inside this call. Only for a caller that is a handler of the
  // loop (not a cancellation or a waiter's own code) and that touches
  // nothing the waiter may have changed or destroyed afterwards.
  void wakeNow() {
    Handler h = unpark();
    if (!h) return;
    clearSlot(h);
    std::move(h)(boost::system::error_code());
  }
  bool waiting() const { return static_cast<bool>(handler_); }

 private:
  friend class WakeupService;

  struct OnCancel {
    Wakeup* w;
    void operator()(asio::cancellation_type_t) const { w->finish(asio::error::operation_aborted); }
  };

  void park(Handler h) {
    if (handler_) throw std::logic_error("a second waiter on a wake-up that has one");
    handler_.swap(h);  // not move assignment: Boost 1.81's recurses without end
    work_ = asio::prefer(ex_, asio::execution::outstanding_work.tracked);
    next_ = service_->head;
    prev_ = nullptr;
    if (next_) next_->prev_ = this;
    service_->head = this;
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{this});
  }

  Handler unpark() {
    if (!handler_) return {};
    if (prev_) prev_->next_ = next_;
    else service_->head = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    work_ = asio::any_io_executor();
    Handler h;
    h.swap(handler_);
    return h;
  }

  static void clearSlot(Handler& h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
  }

  // May run inside the cancellation slot's own handler, so the slot is
  // cleared only from the posted completion.
  void finish(boost::system::error_code ec) {
    Handler h = unpark();
    if (!h) return;
    // Every waiter runs on this loop, so the handler is called from a
    // handler of the loop rather than through its own executor.
    asio::post(ex_, [h = std::move(h), ec]() mutable {
      clearSlot(h);
      std::move(h)(ec);
    });
  }

  asio::any_io_executor ex_;
  asio::any_io_executor work_;
  WakeupService* service_;
  Handler handler_;
  Wakeup* prev_ = nullptr;
  Wakeup* next_ = nullptr;
};

void WakeupService::shutdown() {
  while (head) {
    Wakeup::Handler h = head->unpark();
    Wakeup::clearSlot(h);
    // h goes out of scope here, taking the parked coroutine frame with it
  }
}

}  // namespace corvane::flow::detail
