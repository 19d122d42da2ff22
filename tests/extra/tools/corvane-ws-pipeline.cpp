// A three-layer pipeline with websocket ends, for the tests, run as a real
// program:
//   source (websocket) -> N processors -> sink (websocket)
// The source listens (--source-listen PORT) or connects (--source-connect
// URI); so does the sink. A source message is a JSON row or an array of rows,
// each with a text "sym"; each row goes to processor hash(sym) % N, so one
// symbol keeps its order. A processor adds "by": its id. The sink sends each
// row as one compact JSON text message to every client of its listener, or
// over its own connection. Connecting ends first send {"hello": "source"} or
// {"hello": "sink"}, so one server can tell them apart. The log goes to
// generation-<time>.log in the working directory; the exit status is the
// launcher's.
#include "corvane/core/jsoncap.h"
#include "corvane/core/log.h"
#include "corvane/flow/logsetup.h"
#include "corvane/flow/stagenet.h"
#include "corvane/link/websocket.h"
#include "corvane/link/wsfanout.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>

using corvane::awaitable;
using corvane::Value;
using namespace corvane::flow;
namespace net = corvane::link;
namespace logger = corvane::logger;
using Ws = std::shared_ptr<net::WebSocketConnection>;

namespace {

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

awaitable<void> route(Process& p, Value msg) {
  Value rows = msg.is_array() ? std::move(msg) : Value::array({std::move(msg)});
  for (auto& row : rows) {
    if (!row.is_object() || !row.contains("sym") || !row["sym"].is_string()) {
      throw std::runtime_error("a row without a text \"sym\": " + row.dump());
    }
    auto& out = p.outbound.at(fnv1a(row["sym"].get<std::string>()) % p.outbound.size());
    co_await out->asyncSendAlways(std::move(row));
  }
}

// The connecting source: every message of the connection is routed; a close
// by the server means "connect again".
awaitable<Value> sourceSession(Process& p, Ws ws) {
  co_await ws->send(R"({"hello":"source"})");
  while (auto m = co_await ws->receive()) {
    Value msg;
    try {
      msg = corvane::parseJsonCapped(m->data);
    } catch (const corvane::JsonTooDeep&) {
      logger::warning("[{}] a message of {} bytes nested too deeply was dropped", p.id, m->data.size());
      continue;
    }
    co_await route(p, std::move(msg));
  }
  co_return false;
}

awaitable<void> process(Process& p, Value v) {
  v["by"] = p.id;
  co_await p.outbound.at(0)->asyncSendAlways(std::move(v));
}

// Queued for every client; none of them is waited for.
void sinkToClients(Process& p, Value v) {
  auto clients = std::any_cast<std::shared_ptr<net::WebSocketClientSet>>(p.state.objects["clients"]);
  auto fanout = std::any_cast<std::shared_ptr<net::WebSocketFanout>>(p.state.objects["fanout"]);
  fanout->deliverAll(*clients, v.dump());
}

// The connecting sink keeps its connection where sinkToServer finds it.
awaitable<Value> sinkSession(Process& p, Ws ws) {
  p.state.objects["upstream"] = ws;
  co_await ws->send(R"({"hello":"sink"})");
  for (;;) {
    auto m = co_await ws->receive();
    if (!m) break;
  }
  p.state.objects.erase("upstream");
  co_return false;
}

awaitable<void> sinkToServer(Process& p, Value v) {
  auto it = p.state.objects.find("upstream");
  if (it == p.state.objects.end()) {
    logger::warning("[{}] not connected: a row was dropped", p.id);
    co_return;
  }
  auto ws = std::any_cast<Ws>(it->second);
  co_await ws->send(v.dump());
}

std::shared_ptr<NetworkCxn> end(int listenPort, const std::string& uri) {
  NetworkCxn c;
  if (listenPort > 0) {
    c.host = "127.0.0.1";
    c.port = listenPort;
    c.mode = NetworkMode::Listen;
  } else {
    c.uri = uri;
    c.mode = NetworkMode::Connect;
  }
  return std::make_shared<NetworkCxn>(WebSocketCxn(std::move(c)));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A test pipeline: websocket source -> processors -> websocket sink"};
  int processors = 2;
  int sourcePort = 0, sinkPort = 0;
  std::string sourceUri, sinkUri;
  double sinkSendTimeout = 5.0;
  app.add_option("--processors", processors, "number of processor workers")->check(CLI::Range(1, 256));
  app.add_option("--sink-send-timeout", sinkSendTimeout,
                 "seconds a sink client may leave a row unread before it is closed")
      ->check(CLI::PositiveNumber);
  auto* sl = app.add_option("--source-listen", sourcePort, "port the source listens on")->check(CLI::Range(1, 65535));
  auto* sc = app.add_option("--source-connect", sourceUri, "websocket address the source connects to");
  auto* kl = app.add_option("--sink-listen", sinkPort, "port the sink listens on")->check(CLI::Range(1, 65535));
  auto* kc = app.add_option("--sink-connect", sinkUri, "websocket address the sink connects to");
  sl->excludes(sc);
  kl->excludes(kc);
  CLI11_PARSE(app, argc, argv);
  if ((sourcePort == 0 && sourceUri.empty()) || (sinkPort == 0 && sinkUri.empty())) {
    std::fputs("both ends are needed: --source-listen or --source-connect, --sink-listen or --sink-connect\n", stderr);
    return 2;
  }

  configureLogging();
  auto source = end(sourcePort, sourceUri);
  if (sourcePort > 0) {
    source->forwardFromClient = route;
  } else {
    source->forwardFromClient = sourceSession;
  }
  auto sink = end(sinkPort, sinkUri);
  if (sinkPort > 0) {
    sink->forwardFromInternal = sinkToClients;
    sink->startup = [sinkSendTimeout](Process& p) {
      p.state.objects["fanout"] = std::make_shared<net::WebSocketFanout>(net::WebSocketFanout::Settings{.sendTimeout = sinkSendTimeout});
    };
  } else {
    sink->forwardFromClient = sinkSession;
    sink->forwardFromInternal = sinkToServer;
  }
  std::vector<std::shared_ptr<Layer>> topology{
      std::make_shared<NetworkRunner>(std::vector{source}),
      std::make_shared<Runner>(Runner::Fields{.target = process, .howMany = processors}),
      std::make_shared<NetworkRunner>(std::vector{sink}),
  };
  Stagenet net("corvane-ws-pipeline", std::move(topology));
  return net.start();
}
