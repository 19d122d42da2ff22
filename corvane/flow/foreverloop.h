#pragma once
// The runner set of a pipeline worker: reads several channels at once and
// hands their messages over one at a time.
//
// Each runner is an operation that reads the next message of one channel.
// A runner is called again only after the message of its previous call has
// been taken by `next`, so a channel never has two reads in flight and holds
// at most one message here; messages of one channel come in that channel's
// order, those of different channels in the order they arrived. A runner
// whose channel ends cleanly at a frame boundary (EndOfStream with
// `atBoundary`) just stops; `next` yields nothing once every runner has
// stopped. Any other failure of a runner is raised from `next` for that item
// and stops that runner.
//
// Threading: one loop; construct, add runners and call `next` from a task on
// that loop. Destroying the set leaves its runners' reads to end with their
// channels.
#include "corvane/core/asio.h"
#include "corvane/flow/ductline.h"
#include "corvane/flow/wakeup.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvane::flow {

template <class T>
class ForeverLoop {
 public:
  using Runner = std::function<awaitable<T>()>;

  void addRunner(Runner r) { s_->runners.push_back(std::move(r)); }

  // The next message, or nothing once every runner has ended.
  awaitable<std::optional<T>> next() {
    auto s = s_;
    if (!s->started) start(s, co_await asio::this_coro::executor);
    for (;;) {
      if (!s->ready.empty()) {
        auto item = std::move(s->ready.front());
        s->ready.pop_front();
        if (item.slot) {
          item.slot->taken = true;
          item.slot->wake.wake();
        }
        if (item.error) std::rethrow_exception(item.error);
        co_return std::move(item.value);
      }
      if (s->live == 0) co_return std::nullopt;
      s->woken = false;
      boost::system::error_code ec;
      co_await s->wake->wait(asio::redirect_error(use_awaitable, ec));
      if (ec && !s->woken) throw boost::system::system_error(ec);
      s->woken = false;
    }
  }

 private:
  struct Slot {
    explicit Slot(asio::any_io_executor ex) : wake(std::move(ex)) {}
    bool taken = false;
    detail::Wakeup wake;
  };
  struct Item {
    std::optional<T> value;
    std::exception_ptr error;
    std::shared_ptr<Slot> slot;  // absent when the runner stops after this item
  };
  struct State {
    std::vector<Runner> runners;
    std::deque<Item> ready;
    std::optional<detail::Wakeup> wake;
    bool started = false;
    bool woken = false;
    int live = 0;
    void notify() {
      woken = true;
      wake->wake();
    }
  };

  static awaitable<void> runOne(std::shared_ptr<State> s, Runner run) {
    auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor);
    for (;;) {
      try {
        T v = co_await run();
        slot->taken = false;
        s->ready.push_back(Item{std::move(v), nullptr, slot});
        s->notify();
      } catch (const EndOfStream& e) {
        --s->live;
        if (!e.atBoundary()) s->ready.push_back(Item{std::nullopt, std::current_exception(), nullptr});
        s->notify();
        co_return;
      } catch (...) {
        --s->live;
        s->ready.push_back(Item{std::nullopt, std::current_exception(), nullptr});
        s->notify();
        co_return;
      }
      while (!slot->taken) {
        boost::system::error_code ec;
        co_await slot->wake.wait(asio::redirect_error(use_awaitable, ec));
      }
    }
  }

  static void start(const std::shared_ptr<State>& s, asio::any_io_executor ex) {
    s->started = true;
    s->wake.emplace(ex);
    s->live = static_cast<int>(s->runners.size());
    for (auto& r : s->runners) asio::co_spawn(ex, runOne(s, r), asio::detached);
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace corvane::flow
