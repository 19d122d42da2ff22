#pragma once
// Multi-process pipelines: layers of stage functions, every worker a forked
// process, neighbouring layers linked by a full mesh of pipe channels.
//
// Build, in the launching process: constructing a `Stagenet` calls each
// layer's `setup` (which opens every pipe of the pipeline as an `AsyncPIPE`
// wrapped in a `Pipe` endpoint) and records one `Process` description per
// worker, ids "<layer>.<worker>". Run: `start` forks one child per
// description, last layer first; each child runs `stagenetProcess`: it binds
// its inherited channels to its own loop, brings up its network end, runs its
// startup function and calls its stage function for every inbound message,
// one at a time. Nothing passes between processes but frames in the pipes,
// the network ends' own connections and lines in the shared log file.
//
// A stage function is plain or a coroutine, called with the worker's
// description and one message. Its second parameter fixes the message kind
// for the worker: `std::string` receives each frame's payload bytes
// unchanged, `Value` (or `const Value&`) the decoded JSON value.
//
// Websocket network ends: a listener (`Listen`) hands every message of
// every client to its `forwardFromClient` (text or bytes as `std::string`,
// or decoded as `Value`; a message that does not decode ends that client's
// connection) and keeps its live connections in the description's
// `state.objects["clients"]` (a std::shared_ptr<link::WebSocketClientSet>),
// where `forwardFromInternal` finds them, beside `state.objects["fanout"]`
// (a std::shared_ptr<link::WebSocketFanout>, link/wsfanout.h) that sends to
// them without waiting on any one of them: a client that does not read is
// closed, alone, after its send time-out. A client (`Connect`, `uri`) calls
// its `forwardFromClient` with the open connection each time it has
// connected: a coroutine taking (Process&,
// std::shared_ptr<link::WebSocketConnection>) that reads the connection
// itself and gives a Value: exactly `true` ends the client, anything else
// connects again.
//
// Threading: build and `start` in the launching process while no other
// thread runs (fork copies only the calling thread). In a worker everything
// runs on that process's single loop.
#include "corvane/core/asio.h"
#include "corvane/core/value.h"
#include "corvane/flow/ductline.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace corvane::link {
class WebSocketConnection;
}

namespace corvane::flow {

enum class NetworkMode { Listen, Connect, Worker };
enum class Server { WebSocket = 1, Python = 2, PythonWebSocket = 3 };
enum class Forward { Hash = 1, Broadcast = 2 };

// "NetworkMode.Worker", "Server.Python", "Forward.Hash".
std::string repr(NetworkMode m);
std::string repr(Server s);
std::string repr(Forward f);
// The member whose value is `text` ("Listen"), if any.
std::optional<NetworkMode> networkModeOf(const std::string& text);

struct Process;
class Pipe;

// A receiving layer's filter: true lets a message into the channel.
using Filter = std::function<bool(const Value&)>;

namespace detail {
template <class F> struct Sig : Sig<decltype(&std::decay_t<F>::operator())> {};
template <class R, class C, class A0, class A1> struct Sig<R (C::*)(A0, A1) const> {
  using Ret = R;
  using Arg = std::decay_t<A1>;
};
template <class R, class C, class A0, class A1> struct Sig<R (C::*)(A0, A1)> : Sig<R (C::*)(A0, A1) const> {};
template <class R, class A0, class A1> struct Sig<R (*)(A0, A1)> {
  using Ret = R;
  using Arg = std::decay_t<A1>;
};
template <class R, class A0, class A1> struct Sig<R(A0, A1)> : Sig<R (*)(A0, A1)> {};
}  // namespace detail

// A stage function: plain or coroutine, taking (Process&, message). Empty
// when default-constructed. The function gets the message as an lvalue the
// caller keeps alive until the call completes.
class Stage {
 public:
  using Session = std::shared_ptr<link::WebSocketConnection>;
  Stage() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Stage>>>
  Stage(F f) {  // NOLINT: built implicitly from any stage function
    using S = detail::Sig<F>;
    if constexpr (std::is_same_v<typename S::Arg, Session>) {
      static_assert(std::is_same_v<typename S::Ret, awaitable<Value>>,
                    "a websocket client's stage is a coroutine giving a Value");
      session_ = f;
      async_ = true;
    } else {
      raw_ = std::is_same_v<typename S::Arg, std::string>;
      async_ = std::is_same_v<typename S::Ret, awaitable<void>>;
      using Msg = std::conditional_t<std::is_same_v<typename S::Arg, std::string>, std::string, Value>;
      if constexpr (std::is_same_v<typename S::Ret, awaitable<void>>) {
        call_ = [f](Process& p, Value* v, std::string* b) -> awaitable<void> {
          if constexpr (std::is_same_v<Msg, std::string>) {
            (void)v;
            return f(p, *b);
          } else {
            (void)b;
            return f(p, *v);
          }
        };
      } else {
        plain_ = [f](Process& p, Value* v, std::string* b) {
          if constexpr (std::is_same_v<Msg, std::string>) {
            (void)v;
            f(p, *b);
          } else {
            (void)b;
            f(p, *v);
          }
        };
      }
    }
  }
  explicit operator bool() const { return call_ || plain_ || session_; }
  // A websocket client's stage: takes the open connection, not a message.
  bool takesConnection() const { return static_cast<bool>(session_); }
  awaitable<Value> callSession(Process& p, Session ws) const { return session_(p, std::move(ws)); }
  bool raw() const { return raw_; }
  bool async() const { return async_; }
  // Calls the function; for a plain one the call happens before the first
  // suspension and the awaitable completes at once.
  awaitable<void> operator()(Process& p, Value v) const;
  awaitable<void> operator()(Process& p, std::string raw) const;
  // Calls with a message the caller keeps (one of the two, by kind).
  void callPlain(Process& p, Value* v, std::string* b) const { plain_(p, v, b); }
  awaitable<void> callAsync(Process& p, Value* v, std::string* b) const { return call_(p, v, b); }

 private:
  std::function<awaitable<void>(Process&, Value*, std::string*)> call_;
  std::function<void(Process&, Value*, std::string*)> plain_;
  std::function<awaitable<Value>(Process&, Session)> session_;
  bool raw_ = false;
  bool async_ = false;
};

// Run once as a worker starts; plain or coroutine.
class Startup {
 public:
  Startup() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Startup>>>
  Startup(F f) {  // NOLINT
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Process&>, awaitable<void>>) {
      async_ = f;
    } else {
      plain_ = f;
    }
  }
  explicit operator bool() const { return async_ || plain_; }
  awaitable<void> operator()(Process& p) const;

 private:
  std::function<awaitable<void>(Process&)> async_;
  std::function<void(Process&)> plain_;
};

// A network end's start operation: called in the worker with the
// description and its forwardFromClient; its result, called, gives the
// awaitable that runs the end.
using ServerStart = std::function<std::function<awaitable<void>()>(Process&, const Stage&)>;

using PipeList = std::vector<std::shared_ptr<Pipe>>;

// One worker's scratch storage for its stage functions: indexing a missing
// key inserts an empty list.
class ProcessState {
 public:
  Value& operator[](const std::string& key);
  bool contains(const std::string& key) const { return m_.count(key) != 0; }
  std::size_t size() const { return m_.size(); }
  // Anything that is not a Value (a listener's clients, counters).
  std::map<std::string, std::any> objects;

 private:
  std::map<std::string, Value> m_;
};

// The description of one worker process.
struct Process {
  Value id = -1;
  std::optional<NetworkMode> mode;
  ServerStart server;
  Stage forwardFromInternal;
  Stage forwardFromClient;
  PipeList inbound;
  PipeList outbound;
  std::function<void(Process&)> beforeConnect;  // hook slots: never set or called here
  std::function<void(Process&)> afterConnect;
  Startup startup;
  ProcessState state;

  // "Process(id='1.2', mode=NetworkMode.Worker, server=None, ...)"
  std::string repr() const;
};

// A pipe endpoint: one channel plus the receiving layer's filter. The
// filtering sends consult the filter; the others always send. The immediate
// forms schedule the write as a task on the channel's loop and return; a
// frame that would take the channel's queue above its limit is refused and
// logged instead.
class Pipe {
 public:
  explicit Pipe(std::shared_ptr<AsyncPIPE> pipe_, Filter filter_ = {}) : pipe(std::move(pipe_)), filter(std::move(filter_)) {}

  awaitable<void> asyncSendWithFilter(Value what);
  void sendWithFilter(const Value& what);
  awaitable<void> asyncSendJSONStringAlways(std::string what);
  awaitable<void> asyncSendAlways(Value what);
  void sendAlways(const Value& what);

  // "Pipe(pipe=AsyncPIPE(...), filter=None)"
  std::string repr() const;

  std::shared_ptr<AsyncPIPE> pipe;
  Filter filter;

 private:
  bool passes(const Value& what) const { return !filter || filter(what); }
  void schedule(const Value& what);
};

std::string repr(const PipeList& pipes);

// A layer of a pipeline.
class Layer {
 public:
  virtual ~Layer() = default;
  // Creates the layer's endpoints once; `inboundCount` is the width of the
  // layer before (0 for the first layer).
  virtual void setup(int inboundCount = 0) = 0;
};

// A processing layer: a stage function run by `howMany` workers.
class Runner : public Layer {
 public:
  struct Fields {
    Stage target{};
    std::optional<int> howMany = 1;  // absent: the machine's processor count
    Filter filter{};
    Startup startup{};
    // Descriptors of pipes that exist outside the pipeline (descriptor 0 is
    // standard input); one worker reads each. Absent entries get a new pipe.
    std::optional<std::vector<std::optional<int>>> readPipes{};
  };
  explicit Runner(Fields f);

  void setup(int inboundCount = 0) override;
  void setupPipes(int inboundCount = 0);

  Stage target;
  std::optional<int> howMany;
  Filter filter;
  Startup startup;
  std::optional<std::vector<std::optional<int>>> readPipes;
  std::optional<std::vector<PipeList>> pipesByWorker;
  std::vector<PipeList> pipesByTarget;
};

// One network end of a network layer.
struct NetworkCxn {
  std::optional<std::string> host{};
  std::optional<int> port{};
  std::optional<std::string> path{};
  std::optional<Server> proto{};
  std::optional<NetworkMode> mode{};
  std::optional<std::string> auth{};
  PipeList pipes{};
  Filter filter{};
  Stage forwardFromClient{};
  Stage forwardFromInternal{};
  Startup startup{};
  std::any cxn{};                    // the connection object the layer builds
  std::optional<std::string> uri{};  // websocket address to connect to
  ServerStart start{};
  std::string kind = "NetworkCxn";  // the record's name in its text form

  std::string repr() const;
};
// Records whose `proto` defaults to Python / WebSocket.
NetworkCxn PythonCxn(NetworkCxn c = {});
NetworkCxn WebSocketCxn(NetworkCxn c = {});

// A layer of network ends. A plain Network gets no worker process of its
// own; a NetworkRunner gets one per connection record.
class Network : public Layer {
 public:
  explicit Network(std::optional<std::vector<std::shared_ptr<NetworkCxn>>> networks_ = std::nullopt)
      : networks(std::move(networks_)) {}
  void setup(int inboundCount = 0) override;
  void setupPipes(int inboundCount = 0);
  void newClientCB() const {}

  std::optional<std::vector<std::shared_ptr<NetworkCxn>>> networks;
  std::optional<std::vector<PipeList>> pipesByWorker;
};

class NetworkRunner : public Network {
 public:
  // Throws std::logic_error("Your NetworkRunner has no networks!") for an
  // absent or empty list.
  explicit NetworkRunner(std::optional<std::vector<std::shared_ptr<NetworkCxn>>> networks_);
};

// One pipeline. Construction builds it (logging "Stop breaking things!" and
// keeping what was built when a layer fails); `start` runs it.
class Stagenet {
 public:
  Stagenet(std::string name, std::vector<std::shared_ptr<Layer>> topology);

  // Forks one worker per description, last layer first, then supervises:
  // the first child that ends non-zero or by a signal ends the pipeline
  // with 254. The others are first asked to finish (SIGUSR1): a worker
  // reading input from outside the pipeline stops taking it, so every layer
  // passes on what it holds and ends as its inbound channels end; they get
  // `drainSeconds` for it, while the channels of workers that ended badly
  // are read and counted. The failure's line ("Exited {}, shutting down
  // program: worker ... was killed by signal 9; N frames waiting in its
  // inbound channels were not passed on; ...; the other workers passed on
  // what they held", or the frames left to the workers that did not finish
  // and that what they held is not known; "N frames of the input were not
  // read", counted by the workers that read input from outside the pipeline
  // as they stop, or that an input was not read to its end where more was
  // still arriving or its reader could not count) is logged at error level and
  // written to standard error once every child has ended. An interrupt
  // (SIGINT) ends the pipeline with 253, SIGTERM with 254; when no child is
  // left, `start` returns 0. On the way out the children still running get
  // SIGTERM, then SIGKILL after 5 s, and are reaped. A failed build launches
  // nothing and returns 254; a failure while launching ("Badness? ") ends
  // the started children and returns 254. Returns the exit status; it does
  // not exit the process.
  int start();

  // After a worker fails, the seconds the others get to pass on what they
  // hold before they are stopped.
  static constexpr double kDefaultDrainSeconds = 2.0;
  // A worker reading input from outside the pipeline, asked to finish,
  // counts the frames the input still holds (for at most half the drain
  // time); an input that brings nothing for this long counts as read to its
  // end.
  static constexpr double kDefaultInputQuietSeconds = 0.1;

  std::string name;
  std::vector<std::shared_ptr<Layer>> topology;
  std::vector<std::shared_ptr<Process>> processMap;
  bool buildFailed = false;
  double drainSeconds = kDefaultDrainSeconds;
  double inputQuietSeconds = kDefaultInputQuietSeconds;

 private:
  void setupTopology();
};

// The worker entry: names the process, ties it to its parent, runs the
// processing task on a new loop. Returns the worker's exit status: 1 when
// processing failed ("huh what?") or a stage's write found its reader gone
// (EPIPE: one error line, as every later message would be lost too), once
// its outbound frames are written (for at most the drain time); 0 when
// every inbound channel ended at a frame boundary, after its outbound frames
// were written and its outbound channels closed (so the next layer ends in
// turn). A frame or client message nested deeper than the JSON cap is
// dropped with one warning line. A worker without inbound channels runs
// until it is ended from outside or asked to finish (SIGUSR1, which also
// closes any input a worker reads from outside the pipeline). In the
// launcher's children every process holds only its own ends of the
// pipeline's channels.
int stagenetProcess(Process& p);

// Exposed for tests: the child name ("NetworkMode.Worker:1.2") and the
// process title ("<argv0> [NetworkMode.Worker:1.2]").
std::string childName(const Process& p);
std::string processTitle(const Process& p);

}  // namespace corvane::flow
