// rid: the request id the broker client holds for its next request, and
// the server's next valid id, read and asked for without a pause between.
#include "stravik/cmds/base.h"
#include "corvane/core/log.h"

namespace stravik::cmds::connection::rid {

namespace {

struct XeqRID : Xeq {
  awaitable<Value> run() override {
    // Like an awaited request, the ask for the next id waits for a reconnect
    // that is coming; the read and the ask then follow without a pause.
    co_await ib->awaitReconnect();
    auto& client = ib->client();
    Value requestId = client._reqIdSeq;
    Value next = client.reqIds(0);
    corvane::logger::info("CLI Request ID: {}", requestId);
    corvane::logger::info("Server Next Request ID: {} (see server log)", next);
    Value out = Value::object();
    out["request_id"] = std::move(requestId);
    out["next_request_id"] = std::move(next);
    co_return out;
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqRID>(
      "XeqRID", {"rid"},
      "Retrieve the Interactive Brokers API client's request ID and the server's next request ID.\n"
      "\n"
      "    Usage:\n"
      "        rid\n"
      "\n"
      "    Arguments:\n"
      "        None.\n"
      "\n"
      "    Returns:\n"
      "        {\"request_id\": the client's current request ID,\n"
      "         \"next_request_id\": the server's next available request ID}\n"
      "\n"
      "    Examples:\n"
      "        rid\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::connection::rid
