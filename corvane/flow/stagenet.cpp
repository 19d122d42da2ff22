#include "corvane/flow/stagenet.h"

#include "corvane/core/async.h"
#include "corvane/core/errortext.h"
#include "corvane/core/fdio.h"
#include "corvane/core/jsoncap.h"
#include "corvane/core/log.h"
#include "corvane/core/proctitle.h"
#include "corvane/core/pyfmt.h"
#include "corvane/flow/foreverloop.h"
#include "corvane/jobs/exitrequest.h"
#include "corvane/link/client.h"
#include "corvane/link/pickle_cxn.h"
#include "corvane/link/errors.h"
#include "corvane/link/server.h"
#include "corvane/link/websocket.h"
#include "corvane/link/wsfanout.h"

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace corvane::flow {

// ---- enumerations -------------------------------------------------------

std::string repr(NetworkMode m) {
  switch (m) {
    case NetworkMode::Listen: return "NetworkMode.Listen";
    case NetworkMode::Connect: return "NetworkMode.Connect";
    case NetworkMode::Worker: return "NetworkMode.Worker";
  }
  return "NetworkMode.?";
}

std::string repr(Server s) {
  switch (s) {
    case Server::WebSocket: return "Server.WebSocket";
    case Server::Python: return "Server.Python";
    case Server::PythonWebSocket: return "Server.PythonWebSocket";
  }
  return "Server.?";
}

std::string repr(Forward f) { return f == Forward::Hash ? "Forward.Hash" : "Forward.Broadcast"; }

std::optional<NetworkMode> networkModeOf(const std::string& text) {
  if (text == "Listen") return NetworkMode::Listen;
  if (text == "Connect") return NetworkMode::Connect;
  if (text == "Worker") return NetworkMode::Worker;
  return std::nullopt;
}

namespace {

template <class T>
std::string optRepr(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return py::repr(Value(*v));
  } else if constexpr (std::is_same_v<T, int>) {
    return std::to_string(*v);
  } else {
    return repr(*v);
  }
}

template <class F>
std::string fnRepr(const F& f) {
  return f ? "<function>" : "None";
}

std::string bytesRepr(const std::string& b) {
  std::string out = "b'";
  static const char* hexd = "0123456789abcdef";
  for (unsigned char c : b) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out + "'";
}

}  // namespace

// ---- stage functions ------------------------------------------------------

awaitable<void> Stage::operator()(Process& p, Value v) const {
  if (plain_) {
    if (raw_) {
      std::string b = v.dump();
      plain_(p, nullptr, &b);
    } else {
      plain_(p, &v, nullptr);
    }
    co_return;
  }
  if (session_) throw std::logic_error("a websocket client's stage takes its connection, not a message");
  if (!call_) throw std::logic_error("an empty stage function was called");
  if (raw_) {
    std::string b = v.dump();
    co_await call_(p, nullptr, &b);
  } else {
    co_await call_(p, &v, nullptr);
  }
}

awaitable<void> Stage::operator()(Process& p, std::string raw) const {
  if (session_) throw std::logic_error("a websocket client's stage takes its connection, not a message");
  if (!raw_) co_return co_await (*this)(p, parseJsonCapped(raw));
  if (plain_) {
    plain_(p, nullptr, &raw);
    co_return;
  }
  if (!call_) throw std::logic_error("an empty stage function was called");
  co_await call_(p, nullptr, &raw);
}

awaitable<void> Startup::operator()(Process& p) const {
  if (plain_) {
    plain_(p);
    co_return;
  }
  if (async_) co_await async_(p);
}

// ---- records ----------------------------------------------------------------

Value& ProcessState::operator[](const std::string& key) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(key, Value::array()).first;
  return it->second;
}

std::string Process::repr() const {
  return "Process(id=" + py::repr(id) + ", mode=" + optRepr(mode) + ", server=" + fnRepr(server) +
         ", forwardFromInternal=" + fnRepr(forwardFromInternal) + ", forwardFromClient=" + fnRepr(forwardFromClient) +
         ", inbound=" + flow::repr(inbound) + ", outbound=" + flow::repr(outbound) +
         ", beforeConnect=" + fnRepr(beforeConnect) + ", afterConnect=" + fnRepr(afterConnect) +
         ", startup=" + fnRepr(startup) + ", state={...})";
}

std::string Pipe::repr() const {
  return "Pipe(pipe=" + (pipe ? pipe->repr() : std::string("None")) + ", filter=" + fnRepr(filter) + ")";
}

std::string repr(const PipeList& pipes) {
  std::string out = "[";
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    if (i) out += ", ";
    out += pipes[i]->repr();
  }
  return out + "]";
}

std::string NetworkCxn::repr() const {
  std::string s = kind + "(host=" + optRepr(host) + ", port=" + optRepr(port) + ", path=" + optRepr(path) +
                  ", proto=" + optRepr(proto) + ", mode=" + optRepr(mode) + ", auth=" + (auth ? "'***'" : "None") +
                  ", pipes=" + flow::repr(pipes) + ", filter=" + fnRepr(filter) +
                  ", forwardFromClient=" + fnRepr(forwardFromClient) +
                  ", forwardFromInternal=" + fnRepr(forwardFromInternal) + ", startup=" + fnRepr(startup) +
                  ", cxn=" + (cxn.has_value() ? "<connection>" : "None");
  if (kind == "WebSocketCxn") s += ", uri=" + optRepr(uri);
  return s + ")";
}

NetworkCxn PythonCxn(NetworkCxn c) {
  if (!c.proto) c.proto = Server::Python;
  c.kind = "PythonCxn";
  return c;
}

NetworkCxn WebSocketCxn(NetworkCxn c) {
  if (!c.proto) c.proto = Server::WebSocket;
  c.kind = "WebSocketCxn";
  return c;
}

// ---- endpoints ----------------------------------------------------------------

namespace {

awaitable<void> writeFrame(std::shared_ptr<AsyncPIPE> pipe, std::string payload) {
  co_await pipe->writeWithHeader(std::move(payload));
}

}  // namespace

awaitable<void> Pipe::asyncSendWithFilter(Value what) {
  if (!passes(what)) co_return;
  co_await pipe->writePickle(what);
}

void Pipe::sendWithFilter(const Value& what) {
  if (!passes(what)) return;
  schedule(what);
}

awaitable<void> Pipe::asyncSendJSONStringAlways(std::string what) { co_await pipe->writeJSONString(std::move(what)); }

awaitable<void> Pipe::asyncSendAlways(Value what) { co_await pipe->writePickle(what); }

void Pipe::sendAlways(const Value& what) { schedule(what); }

void Pipe::schedule(const Value& what) {
  if (!pipe->loop) throw std::runtime_error("no event loop runs for this channel (it is not set up)");
  std::string payload;
  try {
    payload = what.dump();
  } catch (...) {
    logger::exception("A message that cannot be sent as JSON was dropped");
    return;
  }
  if (!pipe->roomFor(payload.size())) {
    logger::error("A frame of {} bytes was dropped: {} bytes are already queued on {}", payload.size(),
                  pipe->queuedBytes(), pipe->repr());
    return;
  }
  // Posted, so the frame reaches the channel only once the loop runs the
  // task: after any send the caller awaits before it next suspends.
  auto ex = *pipe->loop;
  asio::post(ex, [ex, p = pipe, payload = std::move(payload)]() mutable {
    asio::co_spawn(ex, writeFrame(std::move(p), std::move(payload)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (...) {
        logger::exception("A scheduled send failed");
      }
    });
  });
}

// ---- runner layer -------------------------------------------------------------

Runner::Runner(Fields f)
    : target(std::move(f.target)),
      howMany(f.howMany),
      filter(std::move(f.filter)),
      startup(std::move(f.startup)),
      readPipes(std::move(f.readPipes)) {
  if (!howMany) {
    unsigned n = std::thread::hardware_concurrency();
    if (n > 0) howMany = static_cast<int>(n);
  }
  if (readPipes && !readPipes->empty()) howMany = static_cast<int>(readPipes->size());
}

void Runner::setup(int inboundCount) {
  if (pipesByWorker && !pipesByWorker->empty()) return;
  setupPipes(inboundCount);
}

namespace {

std::vector<PipeList> transpose(const std::vector<PipeList>& byTarget) {
  std::vector<PipeList> out;
  if (byTarget.empty()) return out;
  std::size_t width = byTarget.front().size();
  for (auto& t : byTarget) width = std::min(width, t.size());
  for (std::size_t k = 0; k < width; ++k) {
    PipeList col;
    for (auto& t : byTarget) col.push_back(t[k]);
    out.push_back(std::move(col));
  }
  return out;
}

}  // namespace

void Runner::setupPipes(int inboundCount) {
  if (readPipes && !readPipes->empty()) {
    for (auto& d : *readPipes) {
      pipesByTarget.push_back({std::make_shared<Pipe>(std::make_shared<AsyncPIPE>(d), filter)});
    }
  } else {
    if (!howMany) throw std::runtime_error("the layer's howMany is unset");
    for (int t = 0; t < *howMany; ++t) {
      PipeList in;
      for (int k = 0; k < inboundCount; ++k) in.push_back(std::make_shared<Pipe>(std::make_shared<AsyncPIPE>(), filter));
      pipesByTarget.push_back(std::move(in));
    }
  }
  pipesByWorker = transpose(pipesByTarget);
}

// ---- network layer --------------------------------------------------------------

namespace {

bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

awaitable<void> framedPeerLoop(Process* p, Stage fwd, std::shared_ptr<link::PickleCxn> cxn) {
  for (;;) {
    Value msg;
    try {
      msg = co_await cxn->readObj();
    } catch (const std::exception& e) {
      logger::info("[{}] Connection ended: {}", p->id, e.what());
      co_return;
    }
    co_await fwd(*p, std::move(msg));
  }
}

template <class Srv>
awaitable<void> runFramedServer(std::shared_ptr<Srv> srv, Process* p, Stage fwd) {
  srv->cb = [p, fwd](std::shared_ptr<link::PickleCxn> cxn) { return framedPeerLoop(p, fwd, std::move(cxn)); };
  co_await srv->listen();
}

template <class Cl>
awaitable<void> runFramedClient(std::shared_ptr<Cl> cl, Process* p, Stage fwd) {
  co_await cl->connect();
  co_await framedPeerLoop(p, fwd, cl->cxn);
}

template <class Srv>
ServerStart serverStart(std::shared_ptr<Srv> srv) {
  return [srv](Process& p, const Stage& fwd) -> std::function<awaitable<void>()> {
    Process* pp = &p;
    return [srv, pp, fwd]() { return runFramedServer(srv, pp, fwd); };
  };
}

template <class Cl>
ServerStart clientStart(std::shared_ptr<Cl> cl) {
  return [cl](Process& p, const Stage& fwd) -> std::function<awaitable<void>()> {
    Process* pp = &p;
    return [cl, pp, fwd]() { return runFramedClient(cl, pp, fwd); };
  };
}

awaitable<void> forwardClientMessage(Process* p, Stage fwd, std::string data) {
  const auto bytes = data.size();
  try {
    co_await fwd(*p, std::move(data));
  } catch (const JsonTooDeep&) {
    // Refused before the stage saw it; the client's next message is served.
    logger::warning("[{}] a client message of {} bytes nested deeper than {} levels was dropped", p->id, bytes,
                    kDefaultMaxJsonDepth);
  }
}

awaitable<void> listenWebSocket(link::ServerWebSocket::DoWebSocket run) {
  // The accept loop holds the listener from here on.
  auto handle = co_await run();
  (void)handle;
}

ServerStart webSocketServerStart(std::shared_ptr<link::ServerWebSocket> srv) {
  return [srv](Process& p, const Stage& fwd) -> std::function<awaitable<void>()> {
    if (fwd.takesConnection()) {
      throw std::invalid_argument(
          "a websocket listener hands its forwardFromClient each message: it takes (Process&, message), not a "
          "connection");
    }
    auto holder = std::make_shared<link::StateHolder>();
    link::WebSocketHandler handler;  // none: the default echo
    if (fwd) {
      Process* pp = &p;
      handler = link::WebSocketHandler(
          "forwardFromClient", [pp, fwd](link::StateHolder&, const link::WsMessage& m, const link::WebSocketHandler::Ws&) {
            return forwardClientMessage(pp, fwd, m.data);
          });
    }
    auto run = srv->becomeWebSocket(holder, std::move(handler));
    p.state.objects["clients"] = holder->state->clients;
    p.state.objects["fanout"] = std::make_shared<link::WebSocketFanout>();
    return [run]() { return listenWebSocket(run); };
  };
}

ServerStart webSocketClientStart(std::shared_ptr<link::ClientWebSocket> cl) {
  return [cl](Process& p, const Stage& fwd) -> std::function<awaitable<void>()> {
    if (!fwd.takesConnection()) {
      throw std::invalid_argument(
          "a websocket client hands its forwardFromClient the open connection: it takes (Process&, "
          "std::shared_ptr<link::WebSocketConnection>) and gives a Value");
    }
    Process* pp = &p;
    auto run = cl->connect(std::any(pp), [pp, fwd](std::any&, std::shared_ptr<link::WebSocketConnection> ws) {
      return fwd.callSession(*pp, std::move(ws));
    });
    return [cl, run]() { return run(); };
  };
}

}  // namespace

void Network::setupPipes(int inboundCount) {
  std::vector<PipeList> byTarget;
  if (networks) {
    for (auto& r : *networks) {
      r->pipes.clear();
      for (int k = 0; k < inboundCount; ++k) r->pipes.push_back(std::make_shared<Pipe>(std::make_shared<AsyncPIPE>(), r->filter));
      byTarget.push_back(r->pipes);
    }
  }
  pipesByWorker = transpose(byTarget);
}

void Network::setup(int inboundCount) {
  if (pipesByWorker && !pipesByWorker->empty()) return;
  if (networks) {
    for (auto& r : *networks) {
      bool listen = r->mode == NetworkMode::Listen;
      bool connect = r->mode == NetworkMode::Connect;
      if (!listen && !connect) throw std::runtime_error("Unexpected mode + proto? Got: " + r->repr());
      link::Bytes key = r->auth.value_or("");
      if (r->proto == Server::Python && given(r->host)) {
        if (listen) {
          auto srv = link::ServerTCP::create({.cb = {}, .headerBytes = 4, .authKey = key, .host = r->host,
                                              .port = r->port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*r->port))
                                                              : std::nullopt});
          r->cxn = srv;
          r->start = serverStart(srv);
        } else {
          auto cl = std::make_shared<link::ClientTCP>(
              key, r->host, r->port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*r->port)) : std::nullopt);
          r->cxn = cl;
          r->start = clientStart(cl);
        }
      } else if (r->proto == Server::Python && given(r->path)) {
        if (listen) {
          auto srv = link::ServerUnix::create({.cb = [](std::shared_ptr<link::PickleCxn>) -> awaitable<void> { co_return; },
                                               .headerBytes = 4, .authKey = key, .path = r->path});
          r->cxn = srv;
          r->start = serverStart(srv);
        } else {
          auto cl = std::make_shared<link::ClientUnix>(key, r->path);
          r->cxn = cl;
          r->start = clientStart(cl);
        }
      } else if (r->proto == Server::WebSocket) {
        if (listen) {
          if (!given(r->host) || !r->port) throw link::AssertionError();
          if (*r->port < 1 || *r->port > 65535) {
            throw std::invalid_argument("a websocket listener's port must be 1 to 65535, not " + std::to_string(*r->port));
          }
          link::ServerWebSocket::Config c;
          c.host = r->host;
          c.port = static_cast<std::uint16_t>(*r->port);
          auto srv = link::ServerWebSocket::create(std::move(c));
          r->cxn = srv;
          r->start = webSocketServerStart(srv);
        } else {
          link::ClientWebSocket::Config c;
          c.uri = r->uri;
          auto cl = link::ClientWebSocket::create(std::move(c));
          r->cxn = cl;
          r->start = webSocketClientStart(cl);
        }
      } else if (!r->start) {
        throw std::runtime_error("No connection to start for " + r->repr());
      }
    }
  }
  setupPipes(inboundCount);
}

NetworkRunner::NetworkRunner(std::optional<std::vector<std::shared_ptr<NetworkCxn>>> networks_)
    : Network(std::move(networks_)) {
  if (!networks || networks->empty()) throw std::logic_error("Your NetworkRunner has no networks!");
}

// ---- topology ---------------------------------------------------------------------

Stagenet::Stagenet(std::string name_, std::vector<std::shared_ptr<Layer>> topology_)
    : name(std::move(name_)), topology(std::move(topology_)) {
  try {
    setupTopology();
  } catch (...) {
    buildFailed = true;
    logger::exception("Stop breaking things!");
  }
}

void Stagenet::setupTopology() {
  for (std::size_t i = 0; i < topology.size(); ++i) {
    Layer* L = topology[i].get();
    auto* net = dynamic_cast<Network*>(L);
    auto* run = dynamic_cast<Runner*>(L);
    if (!net && !run) throw std::logic_error("a layer that is neither a network nor a runner layer");
    int width = 0;
    if (net) {
      if (!net->networks) throw std::runtime_error("a network layer without networks");
      width = static_cast<int>(net->networks->size());
    } else {
      if (!run->howMany) throw std::runtime_error("a runner layer without howMany");
      width = *run->howMany;
    }
    Layer* N = i + 1 < topology.size() ? topology[i + 1].get() : nullptr;
    if (i == 0) L->setup();
    if (N) N->setup(width);
    auto nextPipes = [&](std::size_t w) -> PipeList {
      if (!N) return {};
      std::optional<std::vector<PipeList>>* byWorker = nullptr;
      if (auto* nn = dynamic_cast<Network*>(N)) byWorker = &nn->pipesByWorker;
      else if (auto* nr = dynamic_cast<Runner*>(N)) byWorker = &nr->pipesByWorker;
      if (!byWorker || !*byWorker) throw std::runtime_error("the next layer has no pipes");
      return (*byWorker)->at(w);
    };
    if (dynamic_cast<NetworkRunner*>(L)) {
      for (std::size_t w = 0; w < net->networks->size(); ++w) {
        auto& r = (*net->networks)[w];
        auto out = nextPipes(w);
        logger::info("[{} :: {}] Next pipes for network: {}", i, w, repr(out));
        auto p = std::make_shared<Process>();
        p->id = std::to_string(i) + "." + std::to_string(w);
        p->mode = r->mode;
        p->server = r->start;
        p->inbound = r->pipes;
        p->outbound = std::move(out);
        p->forwardFromInternal = r->forwardFromInternal;
        p->forwardFromClient = r->forwardFromClient;
        p->startup = r->startup;
        processMap.push_back(std::move(p));
      }
    } else if (run) {
      logger::info("Creating {} workers!", *run->howMany);
      for (int w = 0; w < *run->howMany; ++w) {
        auto& in = run->pipesByTarget.at(static_cast<std::size_t>(w));
        auto out = nextPipes(static_cast<std::size_t>(w));
        logger::info("[{}.{}] Populating inbound outbound: {} \u2014\u00a0{}", i, w, repr(in), repr(out));
        auto p = std::make_shared<Process>();
        p->id = std::to_string(i) + "." + std::to_string(w);
        p->mode = NetworkMode::Worker;
        p->inbound = in;
        p->outbound = std::move(out);
        p->forwardFromInternal = run->target;
        p->startup = run->startup;
        processMap.push_back(std::move(p));
      }
    }
  }
}

// ---- worker process -------------------------------------------------------------------

std::string childName(const Process& p) {
  return (p.mode ? repr(*p.mode) : std::string("None")) + ":" + (p.id.is_string() ? p.id.get<std::string>() : p.id.dump());
}

std::string processTitle(const Process& p) {
  return std::string(program_invocation_name) + " [" + childName(p) + "]";
}

namespace {

// The launcher's request to a worker to finish what it holds and end.
constexpr int kFinishSignal = SIGUSR1;

// Seconds a worker that failed gives its outbound frames to reach their
// channels; set by `start` before the workers are forked.
double gDrainSeconds = Stagenet::kDefaultDrainSeconds;
// When a worker reading outside input is asked to finish: the pause after
// which an input that brings nothing more counts as read to its end, and the
// descriptor the count goes to the launcher on (none outside a launch).
double gInputQuietSeconds = Stagenet::kDefaultInputQuietSeconds;
int gReportFd = -1;

// What the tasks of one worker share.
struct WorkerRun {
  Process& p;
  asio::io_context& io;
  int status = 0;
  bool finishing = false;  // the launcher asked it to finish what it holds
  // The count of the outside input left unread, once it stops taking it.
  std::chrono::steady_clock::time_point countBy{};
  std::uint64_t unread = 0;
  bool unreadWhole = true;
  int countsDue = 0;  // inputs whose read under way has yet to settle
};

// Counts what one outside input still holds and closes it.
void countInput(WorkerRun& run, AsyncPIPE& pipe) {
  const auto quiet = std::chrono::milliseconds(static_cast<std::int64_t>(gInputQuietSeconds * 1000));
  try {
    auto left = pipe.countUnread(run.countBy, quiet);
    run.unread += left.frames;
    run.unreadWhole = run.unreadWhole && left.whole;
  } catch (const std::exception& err) {
    run.unreadWhole = false;
    logger::error("[{}] counting what is left of its input: {}", run.p.id, errorText(err));
  }
  try {
    pipe.close();
  } catch (const std::exception& err) {
    logger::error("[{}] closing its input: {}", run.p.id, errorText(err));
  }
}

// Once every outside input is counted: one line, and the count to the
// launcher, which names it in the failure line.
void reportInput(WorkerRun& run) {
  if (run.unreadWhole) {
    logger::info("[{}] {} frames of its input were not read", run.p.id, run.unread);
  } else {
    logger::info("[{}] at least {} frames of its input were not read: it was not read to its end", run.p.id, run.unread);
  }
  if (gReportFd < 0) return;
  const std::string report = std::to_string(run.unread) + (run.unreadWhole ? " whole\n" : " part\n");
  if (::write(gReportFd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
    logger::error("[{}] the count of its unread input could not be reported: {}", run.p.id,
                  std::generic_category().message(errno));
  }
}

// The worker stops taking outside input. What the input still holds is
// counted, not dropped unseen, so the failure line can name every frame fed
// that was not passed on. An input whose read is under way is counted by
// that read's runner once it settles (its bytes may be taken already, their
// completion queued); the others at once. The counts have half the drain
// time; the rest is for passing on what the worker holds.
void stopInput(WorkerRun& run) {
  run.countBy = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(gDrainSeconds / 2));
  bool any = false;
  for (auto& e : run.p.inbound) {
    if (!e->pipe->readFromFd) continue;
    any = true;
    if (e->pipe->readPending()) {
      ++run.countsDue;
      e->pipe->stopReads();
    } else {
      e->pipe->stopReads();
      countInput(run, *e->pipe);
    }
  }
  if (any && run.countsDue == 0) reportInput(run);
}

// A write whose reader has gone: everything the worker handles from here on
// would be lost the same way, so it ends instead.
class OutputFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool readerGone(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& s) {
    return s.code() == std::errc::broken_pipe;
  } catch (const boost::system::system_error& s) {
    return s.code() == boost::system::errc::broken_pipe;
  } catch (...) {
    return false;
  }
}

// The next message of one channel. A frame nested too deeply is dropped
// with a warning; the channel goes on with the next frame.
template <class T>
awaitable<T> readNext(std::shared_ptr<AsyncPIPE> pipe, std::function<awaitable<T>(AsyncPIPE&)> read, WorkerRun* run) {
  for (;;) {
    try {
      co_return co_await read(*pipe);
    } catch (const JsonTooDeep&) {
      logger::warning("[{}] a frame nested deeper than {} levels was dropped", run->p.id, pipe->maxJsonDepth);
    } catch (const EndOfStream&) {
      throw;
    } catch (const ReadStopped&) {
      // An outside input stopped on the launcher's request: counted now
      // that its read has settled, and it ends here, cleanly.
      if (pipe->read_fd) {
        countInput(*run, *pipe);
        if (--run->countsDue == 0) reportInput(*run);
      }
      throw EndOfStream("the input was closed to finish", true);
    } catch (...) {
      if (run->finishing && pipe->readFromFd) throw EndOfStream("the input was closed to finish", true);
      throw;
    }
  }
}

template <class T>
awaitable<void> messageLoop(WorkerRun& run, std::function<awaitable<T>(AsyncPIPE&)> read) {
  Process& p = run.p;
  ForeverLoop<T> loop;
  for (auto& e : p.inbound) {
    auto pipe = e->pipe;
    WorkerRun* r = &run;
    loop.addRunner([pipe, read, r]() { return readNext<T>(pipe, read, r); });
  }
  const Stage& stage = p.forwardFromInternal;
  for (;;) {
    std::optional<T> msg = co_await loop.next();
    if (!msg) co_return;
    try {
      if constexpr (std::is_same_v<T, std::string>) {
        if (stage.async()) {
          co_await stage.callAsync(p, nullptr, &*msg);
        } else {
          stage.callPlain(p, nullptr, &*msg);
        }
      } else {
        if (stage.async()) {
          co_await stage.callAsync(p, &*msg, nullptr);
        } else {
          stage.callPlain(p, &*msg, nullptr);
        }
      }
    } catch (const jobs::ExitRequest&) {
      throw;
    } catch (...) {
      auto err = std::current_exception();
      if (corvane::async::isCancellation(err)) throw;
      if (readerGone(err)) {
        std::string why;
        try {
          std::rethrow_exception(err);
        } catch (const std::exception& e) {
          why = errorText(e);
        }
        throw OutputFailed(why);
      }
      std::string text;
      if constexpr (std::is_same_v<T, std::string>) {
        text = bytesRepr(*msg);
      } else {
        text = py::repr(*msg);
      }
      logger::exception((stage.async() ? "Error while iterating async worker? " : "Error while iterating worker? ") +
                        p.repr() + ", " + text);
    }
  }
}

awaitable<void> runProcessing(WorkerRun& run) {
  Process& p = run.p;
  auto ex = co_await asio::this_coro::executor;
  for (auto& e : p.inbound) e->pipe->setup(ex);
  for (auto& e : p.outbound) e->pipe->setup(ex);
  if (p.server && !p.inbound.empty() && !p.outbound.empty()) {
    throw std::logic_error("Server layers can't have inbound and outbound pipes at the same time!");
  }
  if (p.server) {
    auto start = p.server(p, p.forwardFromClient);
    asio::co_spawn(ex, start(), [](std::exception_ptr e) {
      if (!e || corvane::async::isCancellation(e)) return;
      try {
        std::rethrow_exception(e);
      } catch (...) {
        logger::exception("The network end failed");
      }
    });
  }
  if (p.startup) co_await p.startup(p);
  if (p.inbound.empty()) co_return;
  if (!p.forwardFromInternal) throw std::logic_error("No forward for level?");
  if (p.forwardFromInternal.takesConnection()) {
    throw std::logic_error("forwardFromInternal takes messages; a websocket connection is for forwardFromClient");
  }
  if (p.forwardFromInternal.raw()) {
    co_await messageLoop<std::string>(run, [](AsyncPIPE& c) { return c.readActual(); });
  } else {
    co_await messageLoop<Value>(run, [](AsyncPIPE& c) { return c.readPickle(); });
  }
}

// Every frame this worker sent reaches its channel, then the channels are
// closed, so the next layer reads them to their end.
awaitable<void> finishOutbound(Process& p) {
  auto ex = co_await asio::this_coro::executor;
  // An immediate send reaches its channel from a handler posted before now.
  co_await asio::post(ex, use_awaitable);
  for (auto& e : p.outbound) {
    try {
      co_await e->pipe->drain();
    } catch (const std::exception& err) {
      logger::error("[{}] frames not delivered at the end: {}", p.id, errorText(err));
    }
    try {
      e->pipe->close();
    } catch (const std::exception& err) {
      logger::error("[{}] closing an outbound channel: {}", p.id, errorText(err));
    }
  }
}

awaitable<void> finishAndStop(WorkerRun& run) {
  co_await finishOutbound(run.p);
  logger::info("[{}] finished on request: what it held is passed on", run.p.id);
  run.io.stop();
}

awaitable<void> startProcessing(WorkerRun& run) {
  Process& p = run.p;
  logger::info("Starting...");
  bool failed = false;
  try {
    co_await runProcessing(run);
    if (!p.inbound.empty()) {
      // Every inbound channel ended at a frame boundary: the work is done.
      co_await finishOutbound(p);
      logger::info("[{}] every inbound channel has ended: done", p.id);
      run.io.stop();
    }
  } catch (const OutputFailed& e) {
    logger::error("[{}] the worker ends, its output is gone: {}", p.id, e.what());
    failed = true;
  } catch (...) {
    if (corvane::async::isCancellation(std::current_exception())) co_return;
    logger::exception("huh what?");
    failed = true;
  }
  if (!failed) co_return;
  // A worker that cannot process would stall the pipeline: it ends, so the
  // launcher sees the failure, once what it already sent has reached its
  // channels (for at most the drain time, as its readers may be stuck).
  run.status = 1;
  if (!run.finishing) {
    run.finishing = true;
    stopInput(run);
    // A read under way settles on the loop: its runner counts the rest.
    asio::steady_timer tick(run.io);
    while (run.countsDue > 0 && std::chrono::steady_clock::now() < run.countBy) {
      tick.expires_after(std::chrono::milliseconds(5));
      boost::system::error_code ec;
      co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }
  asio::steady_timer bound(run.io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(gDrainSeconds)));
  bound.async_wait([io = &run.io](const boost::system::error_code& ec) {
    if (!ec) io->stop();
  });
  co_await finishOutbound(p);
  run.io.stop();
}

// The launcher's request to finish (after another worker failed): a worker
// that takes input from outside the pipeline stops taking it; the others
// read their channels to the end as their writers close them.
void onFinishRequest(WorkerRun& run) {
  if (run.finishing) return;
  run.finishing = true;
  logger::info("[{}] asked to finish", run.p.id);
  stopInput(run);
  // A network end without inbound channels holds only what it has sent.
  if (run.p.inbound.empty()) asio::co_spawn(run.io, finishAndStop(run), asio::detached);
}

}  // namespace

int stagenetProcess(Process& p) {
  setProcessTitle(childName(p), processTitle(p));
#ifdef __linux__
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;  // the parent died before the link was made
#endif
  asio::io_context io;
  WorkerRun run{p, io};
  // A worker without inbound channels stays, serving its network end, until
  // it is ended from outside; one whose inbound channels have all ended
  // stops its loop once its outbound frames are written.
  auto idle = asio::make_work_guard(io);
  asio::signal_set finish(io, kFinishSignal);
  finish.async_wait([&run](const boost::system::error_code& ec, int) {
    if (!ec) onFinishRequest(run);
  });
  // The launcher's children start with the request blocked, so one sent
  // before the watch existed waits for it instead of ending the worker.
  sigset_t fin;
  sigemptyset(&fin);
  sigaddset(&fin, kFinishSignal);
  ::sigprocmask(SIG_UNBLOCK, &fin, nullptr);
  asio::co_spawn(io, startProcessing(run), asio::detached);
  try {
    io.run();
  } catch (...) {
    ::sigprocmask(SIG_BLOCK, &fin, nullptr);
    throw;
  }
  // Blocked again before the watch goes (it restores the default action,
  // which ends the process): a request that comes while the worker ends
  // waits, unhandled, so a worker that finished is never reported killed.
  ::sigprocmask(SIG_BLOCK, &fin, nullptr);
  return run.status;
}

// ---- launcher ------------------------------------------------------------------------------

namespace {

struct Child {
  std::string name;
  pid_t pid = -1;
  std::optional<int> exitcode;
  std::shared_ptr<Process> desc;
  int reportFd = -1;  // the launcher's end of the count of its unread input, if it reads any
  std::string repr() const {
    return "<Process name='" + name + "' pid=" + std::to_string(pid) +
           (exitcode ? " exitcode=" + std::to_string(*exitcode) : std::string()) + " daemon>";
  }
};

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Ends every child still running: SIGTERM, SIGKILL after the grace period,
// and reaps them.
void endChildren(std::vector<Child>& kids) {
  for (auto& c : kids) {
    if (!c.exitcode) ::kill(c.pid, SIGTERM);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool left = false;
    for (auto& c : kids) {
      if (c.exitcode) continue;
      int st = 0;
      pid_t r = ::waitpid(c.pid, &st, WNOHANG);
      if (r == c.pid || (r < 0 && errno == ECHILD)) {
        c.exitcode = WIFSIGNALED(st) ? -WTERMSIG(st) : WEXITSTATUS(st);
      } else {
        left = true;
      }
    }
    if (!left) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Up to 10 ms, or until a child ends (SIGCHLD is blocked while the
    // launcher supervises, so it waits here as pending).
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    timespec pause{0, 10 * 1000 * 1000};
    ::sigtimedwait(&chld, nullptr, &pause);
  }
  for (auto& c : kids) {
    if (c.exitcode) continue;
    ::kill(c.pid, SIGKILL);
    int st = 0;
    while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
    c.exitcode = -SIGKILL;
  }
}

// Every channel the pipeline made (inherited descriptors are not its own).
std::vector<std::shared_ptr<AsyncPIPE>> pipelineChannels(const std::vector<std::shared_ptr<Process>>& m) {
  std::vector<std::shared_ptr<AsyncPIPE>> out;
  for (auto& d : m) {
    for (const PipeList* list : {&d->inbound, &d->outbound}) {
      for (auto& e : *list) {
        if (!e || !e->pipe || e->pipe->readFromFd) continue;
        if (std::find(out.begin(), out.end(), e->pipe) == out.end()) out.push_back(e->pipe);
      }
    }
  }
  return out;
}

bool holds(const PipeList& list, const std::shared_ptr<AsyncPIPE>& pipe) {
  return std::any_of(list.begin(), list.end(), [&](const std::shared_ptr<Pipe>& e) { return e && e->pipe == pipe; });
}

// In a freshly forked worker: keeps only its own end of its own channels.
// A channel's reader sees its end only once no process holds the write end
// but its one writer, and a reader that dies fails its writer's sends.
void keepOwnEnds(const Process& d, const std::vector<std::shared_ptr<AsyncPIPE>>& all) {
  for (auto& pipe : all) {
    if (!holds(d.inbound, pipe)) pipe->closeReadEnd();
    if (!holds(d.outbound, pipe)) pipe->closeWriteEnd();
  }
}

// Whole frames taken out of a channel nobody reads any more, counted and
// dropped. A frame read in part is completed by later calls. Reads what the
// channel holds now: its descriptor is non-blocking, so a writer that still
// runs leaves the rest for the next call.
struct FrameCount {
  std::uint64_t frames = 0;
  std::uint64_t need = 0;  // payload bytes of the frame under way still to come
  std::string head;

  void take(AsyncPIPE& pipe) {
    if (!pipe.read_fd) return;
    const auto hb = static_cast<std::size_t>(pipe.headerBytes);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(*pipe.read_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        if (need > 0) {
          auto step = std::min<std::uint64_t>(need, static_cast<std::size_t>(n) - at);
          need -= step;
          at += static_cast<std::size_t>(step);
          if (need == 0) ++frames;
          continue;
        }
        head.push_back(buf[at++]);
        if (head.size() < hb) continue;
        std::uint64_t len = 0;
        for (std::size_t i = 0; i < hb; ++i) len |= static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])) << (8 * i);
        head.clear();
        if (len == 0) ++frames;
        else need = len;
      }
    }
  }
};

void reapEnded(std::vector<Child>& kids) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(-1, &st, WNOHANG);
    if (r <= 0) return;
    for (auto& c : kids) {
      if (c.pid == r && !c.exitcode) c.exitcode = WIFSIGNALED(st) ? -WTERMSIG(st) : WEXITSTATUS(st);
    }
  }
}

// After a failure: every other worker is asked to finish, so that what it
// holds is passed on, and gets `seconds` to end. Meanwhile the channels of
// the workers that have ended badly are read and counted here, so their
// writers are never stuck on them. False when an interrupt cut it short.
bool letOthersFinish(std::vector<Child>& kids, double seconds, const sigset_t& wanted,
                     std::map<AsyncPIPE*, std::pair<const Child*, FrameCount>>& channels) {
  for (auto& c : kids) {
    if (!c.exitcode) ::kill(c.pid, kFinishSignal);
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    for (auto& [pipe, entry] : channels) {
      auto& [reader, count] = entry;
      if (reader->exitcode && *reader->exitcode != 0) count.take(*pipe);
    }
    bool left = std::any_of(kids.begin(), kids.end(), [](const Child& c) { return !c.exitcode; });
    if (!left) return true;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    siginfo_t info{};
    timespec pause{0, 10 * 1000 * 1000};
    int sig = ::sigtimedwait(&wanted, &info, &pause);
    if (sig == SIGINT || sig == SIGTERM) return false;
    reapEnded(kids);
  }
}

// What the workers reading outside input left of it, once every child has
// ended: "; N frames of the input were not read", or that an input was not
// read to its end (more was still arriving, or its reader gave no count). A
// reader that ended on its own with 0 had read its input to the end.
std::string inputText(const std::vector<Child>& kids) {
  std::uint64_t unread = 0;
  bool any = false;
  std::vector<std::string> partial;
  for (auto& c : kids) {
    if (c.reportFd < 0) continue;
    char buf[64];
    ssize_t n = ::read(c.reportFd, buf, sizeof buf - 1);
    std::uint64_t frames = 0;
    bool whole = false, got = false;
    if (n > 0) {
      buf[n] = '\0';
      char kind[8] = {};
      unsigned long long f = 0;
      if (std::sscanf(buf, "%llu %7s", &f, kind) == 2) {
        got = true;
        frames = f;
        whole = std::string(kind) == "whole";
      }
    }
    if (!got) {
      if (c.exitcode && *c.exitcode == 0) continue;
      partial.push_back(c.name);
      continue;
    }
    any = true;
    unread += frames;
    if (!whole) partial.push_back(c.name);
  }
  std::string out;
  if (any && (unread > 0 || !partial.empty())) {
    out += "; " + std::string(partial.empty() ? "" : "at least ") + std::to_string(unread) +
           " frames of the input were not read";
  }
  if (!partial.empty()) {
    out += "; the input of ";
    for (std::size_t i = 0; i < partial.size(); ++i) out += (i ? ", " : "") + partial[i];
    out += " was not read to its end";
  }
  return out;
}

// "was killed by signal 9" / "ended with exit status 1".
std::string endText(int code) {
  return code < 0 ? "was killed by signal " + std::to_string(-code) : "ended with exit status " + std::to_string(code);
}

std::string mapRepr(const std::vector<std::shared_ptr<Process>>& m) {
  std::string out = "[";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) out += ", ";
    out += m[i]->repr();
  }
  return out + "]";
}

}  // namespace

int Stagenet::start() {
  if (buildFailed) {
    logger::error("The pipeline was not built completely; nothing is launched");
    return 254;
  }
  if (threadCount() > 1) {
    logger::error("A pipeline cannot start while other threads run in this process (fork copies only one)");
    return 254;
  }
  raiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t wanted, saved;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &wanted, &saved);

  std::reverse(processMap.begin(), processMap.end());
  const auto channels = pipelineChannels(processMap);
  std::vector<Child> kids;
  int status = -1;
  pid_t launcher = ::getpid();
  gDrainSeconds = drainSeconds;
  gInputQuietSeconds = inputQuietSeconds;
  // Each worker reading outside input gets a pipe for the count of what it
  // left unread; the launcher keeps only the read ends.
  std::vector<std::pair<int, int>> reports;  // (read, write) per description, -1 when none
  for (auto& d : processMap) {
    bool reads = std::any_of(d->inbound.begin(), d->inbound.end(),
                             [](const std::shared_ptr<Pipe>& e) { return e && e->pipe && e->pipe->readFromFd; });
    int fds[2] = {-1, -1};
    if (reads && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      logger::error("A pipe for {}'s count of its unread input: {}", childName(*d), std::generic_category().message(errno));
      fds[0] = fds[1] = -1;
    }
    reports.emplace_back(fds[0], fds[1]);
  }
  auto closeReports = [&reports](bool reads, bool writes, int keep) {
    for (auto& [r, w] : reports) {
      if (reads && r >= 0 && r != keep) ::close(r);
      if (writes && w >= 0 && w != keep) ::close(w);
    }
  };
  for (std::size_t i = 0; i < processMap.size(); ++i) {
    auto& d = processMap[i];
    try {
      logger::info("Launching with: " + d->repr());
      Child c{childName(*d), -1, std::nullopt, d, reports[i].first};
      pid_t pid = ::fork();
      if (pid < 0) throw std::system_error(errno, std::generic_category(), "starting a worker process");
      if (pid == 0) {
        gReportFd = reports[i].second;
        closeReports(true, true, gReportFd);
        // The finish request stays blocked until the worker watches for it.
        sigset_t childMask = saved;
        sigaddset(&childMask, kFinishSignal);
        ::sigprocmask(SIG_SETMASK, &childMask, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        logger::setProcessName(c.name);
        int rc = 1;
        if (::getppid() == launcher) {
          try {
            keepOwnEnds(*d, channels);
            rc = stagenetProcess(*d);
          } catch (...) {
            logger::exception("The worker ended by a failure");
            rc = 1;
          }
        }
        ::_exit(rc);
      }
      c.pid = pid;
      logger::info("Launched " + c.repr());
      kids.push_back(std::move(c));
    } catch (...) {
      logger::exception("Badness? " + mapRepr(processMap));
      status = 254;
      break;
    }
  }

  closeReports(false, true, -1);
  for (std::size_t i = kids.size(); i < reports.size(); ++i) {
    if (reports[i].first >= 0) ::close(reports[i].first);
  }
  // The launcher writes no channel: with its write ends closed, a channel
  // ends once its one writer has closed it. It keeps the read ends, so a
  // failed worker's unread frames can be counted.
  for (auto& pipe : channels) {
    try {
      pipe->closeWriteEnd();
    } catch (const std::exception& e) {
      logger::error("closing the launcher's end of {}: {}", pipe->repr(), e.what());
    }
  }

  std::size_t live = kids.size();
  const Child* failed = nullptr;
  while (status < 0 && live > 0) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&wanted, &info);
    if (sig < 0) continue;  // EINTR
    if (sig == SIGINT) {
      status = 253;
      break;
    }
    if (sig == SIGTERM) {
      status = 254;
      break;
    }
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r <= 0) break;
      for (auto& c : kids) {
        if (c.pid != r || c.exitcode) continue;
        c.exitcode = WIFSIGNALED(st) ? -WTERMSIG(st) : WEXITSTATUS(st);
        --live;
        if (*c.exitcode != 0 && status < 0) {
          failed = &c;
          status = 254;
        }
      }
    }
  }
  if (!failed) {
    endChildren(kids);
  } else {
    // Each pipeline channel with its reader: once the reader has ended
    // badly, what the channel holds was never taken.
    std::map<AsyncPIPE*, std::pair<const Child*, FrameCount>> readers;
    for (auto& c : kids) {
      for (auto& e : c.desc->inbound) {
        if (e && e->pipe && !e->pipe->readFromFd) readers[e->pipe.get()] = {&c, FrameCount{}};
      }
    }
    bool whole = letOthersFinish(kids, drainSeconds, wanted, readers);
    std::vector<const Child*> stoppedHere;  // still running when the time was up
    for (auto& c : kids) {
      if (!c.exitcode) stoppedHere.push_back(&c);
    }
    endChildren(kids);
    std::uint64_t own = 0, others = 0;
    bool counted = false;
    for (auto& [pipe, entry] : readers) {
      auto& [reader, count] = entry;
      if (*reader->exitcode == 0) continue;
      count.take(*pipe);  // every writer has ended: this is all of it
      if (reader == failed) {
        own += count.frames;
        counted = true;
      } else {
        others += count.frames;
      }
    }
    std::vector<std::string> unfinished;  // the other workers that did not end on their own with 0
    for (auto& c : kids) {
      if (&c == failed || *c.exitcode == 0) continue;
      bool here = std::find(stoppedHere.begin(), stoppedHere.end(), &c) != stoppedHere.end();
      if (!here) unfinished.push_back(c.name + " (" + endText(*c.exitcode) + ")");
      else if (whole) unfinished.push_back(c.name + " (stopped after the " + py::floatRepr(drainSeconds) + " s given to finish)");
      else unfinished.push_back(c.name + " (stopped by the interrupt)");
    }
    std::string line = "Exited " + failed->repr() + ", shutting down program: worker " + failed->name + " " +
                       endText(*failed->exitcode);
    if (counted) line += "; " + std::to_string(own) + " frames waiting in its inbound channels were not passed on";
    // Frames it had read ahead from its channels, or a message it had
    // taken, went with it.
    if (*failed->exitcode < 0 || counted) line += "; what it held when it ended is not known";
    line += inputText(kids);
    if (unfinished.empty()) {
      line += "; the other workers passed on what they held";
    } else {
      line += "; " + std::to_string(others) + " frames were left in the channels of the other workers that did not "
              "finish, and what they held is not known: ";
      for (std::size_t i = 0; i < unfinished.size(); ++i) line += (i ? ", " : "") + unfinished[i];
    }
    logger::error(line);
    writeAll(STDERR_FILENO, line + "\n");
  }
  for (auto& c : kids) {
    if (c.reportFd >= 0) ::close(c.reportFd);
  }
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  return status < 0 ? 0 : status;
}

}  // namespace corvane::flow
