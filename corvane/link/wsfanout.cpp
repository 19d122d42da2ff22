/*
 * Keeps one queue per connection and runs up to two coroutines on each: one writes the queue out,
 * the other times the oldest message. Both start on demand and end once the queue is empty or the
 * peer is closed. They share the peer's state without a lock, so it may change only across a
 * co_await.
 */
#include "corvane/link/wsfanout.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace corvane::link {

WebSocketFanout::WebSocketFanout(Settings s) : settings(s) {
  // Written as a negation so that NaN is refused too.
  if (!(settings.sendTimeout > 0)) {
    throw std::invalid_argument(py::fmt("fan-out: the send time-out must be above 0 seconds (got {})", settings.sendTimeout));
  }
  if (settings.maxQueuedBytes == 0) throw std::invalid_argument("fan-out: the queue's byte cap must be above 0");
}

void WebSocketFanout::close(Peer& peer, const std::string& why) {
  // The peer stays in the map marked closed, so later messages for it are dropped and the warning
  // is logged once.
  if (peer.closed) return;
  peer.closed = true;
  peer.outbox.clear();
  peer.bytes = 0;
  if (auto ws = peer.ws.lock()) {
    logger::warning("[{} :: {}] {}; closing it", ws->localAddress(), ws->remoteAddress(), why);
    ws->closeNotReading();
  }
}

void WebSocketFanout::deliver(const std::shared_ptr<WebSocketConnection>& ws, std::shared_ptr<const std::string> data,
                              bool binary) {
  auto& slot = peers_[ws.get()];
  // The key is a raw address, which a new connection may reuse after the old one dies; an expired
  // pointer reveals that and gets a fresh peer.
  if (!slot || slot->ws.expired()) {
    slot = std::make_shared<Peer>();
    slot->ws = ws;
  }
  auto peer = slot;
  if (peer->closed) return;
  // With a cap of 1000 and 900 bytes queued, a 40-byte message costs 104, more than the 100 left,
  // and closes the peer. The min() stops the subtraction wrapping when one oversized message
  // already exceeds the cap.
  const std::size_t cost = data->size() + kQueuedMessageOverhead;
  // One message alone may be larger than the cap.
  if (!peer->outbox.empty() && cost > settings.maxQueuedBytes - std::min(peer->bytes, settings.maxQueuedBytes)) {
    close(*peer, py::fmt("client is not reading fast enough: {} message(s), {} byte(s) waiting, the most allowed",
                         peer->outbox.size(), peer->bytes));
    return;
  }
  if (peer->outbox.empty()) peer->waitingSince = clock::now();
  peer->bytes += cost;
  peer->outbox.push_back({std::move(data), binary});
  auto ex = ws->lowestLayer().get_executor();
  if (!peer->writing) {
    peer->writing = true;
    asio::co_spawn(ex, writeOut(peer), asio::detached);
  }
  // NaN, infinity and 1e9 s or more: no limit.
  if (!peer->watching && settings.sendTimeout < 1e9) {
    peer->watching = true;
    asio::co_spawn(ex, watch(peer, settings.sendTimeout), asio::detached);
  }
}

void WebSocketFanout::deliverAll(const WebSocketClientSet& clients, std::string data, bool binary) {
  std::erase_if(peers_, [&](const auto& kv) {
    const auto& peer = *kv.second;
    bool present = std::any_of(clients.begin(), clients.end(), [&](const auto& c) { return c.get() == kv.first; });
    // A peer with a running task is kept, so a connection that returns to the set cannot get a
    // second writer beside the first.
    return (!present || peer.ws.expired()) && !peer.writing && !peer.watching;
  });
  auto shared = std::make_shared<const std::string>(std::move(data));
  for (const auto& ws : clients) deliver(ws, shared, binary);
}

std::size_t WebSocketFanout::queued(const std::shared_ptr<WebSocketConnection>& ws) const {
  auto it = peers_.find(ws.get());
  return it == peers_.end() ? 0 : it->second->outbox.size();
}

awaitable<void> WebSocketFanout::writeOut(std::shared_ptr<Peer> peer) {
  while (!peer->closed && !peer->outbox.empty()) {
    auto ws = peer->ws.lock();
    if (!ws) break;
    // A copy, because close() may clear the queue during the send.
    Outgoing next = peer->outbox.front();
    bool failed = false;
    try {
      co_await ws->send(std::string(*next.data), next.binary);
    } catch (...) {
      failed = true;
    }
    // After close() the queue is empty, so the pop below would be invalid.
    if (peer->closed) break;
    if (failed) {
      // A connection that failed once is out of step: nothing more goes on it.
      peer->closed = true;
      peer->outbox.clear();
      peer->bytes = 0;
      break;
    }
    // Popped only after the send, so the message in flight still counts towards the cap.
    peer->outbox.pop_front();
    peer->bytes -= next.data->size() + kQueuedMessageOverhead;
    peer->waitingSince = clock::now();
  }
  peer->writing = false;
}

awaitable<void> WebSocketFanout::watch(std::shared_ptr<Peer> peer, double seconds) {
  const auto limit = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(seconds));
  while (!peer->closed && !peer->outbox.empty()) {
    clock::TimePoint deadline = peer->waitingSince + limit;
    if (clock::now() >= deadline) {
      close(*peer, py::fmt("client took no message for {} s", seconds));
      break;
    }
    // The deadline is recomputed on waking: with a 5 s limit, a message taken at second 3 moves it
    // from 5 to 8.
    co_await clock::sleepUntil(deadline);
  }
  peer->watching = false;
}

}  // namespace corvane::link
