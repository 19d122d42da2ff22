// info: the qualified contract of a symbol, its fields as a record.
#include "corvane/core/log.h"
#include "corvane/core/output.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::quotes::info {

namespace {
// Looks up typed symbols one after another, prints each contract found as a line of JSON behind
// its key, and returns the same records as an array. A symbol without a contract is logged and
// skipped, so the result can be shorter than the input.
struct XeqInfo : Xeq {
  std::vector<std::string> symbols;
  std::vector<DArg> argmap() override { return {DArg("*symbols").help("Symbols or :N rows").into(symbols)}; }

  awaitable<Value> run() override {
    Value out = Value::array();
    for (const auto& raw : symbols) {
      std::string sym = raw;
      for (auto& c : sym) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      auto [key, contract] = co_await state->positionalQuoteRepopulate(sym);
      if (!contract) {
        corvane::logger::error("[{}] Symbol not found", sym);
        continue;
      }
      Value rec = brimo::toValue(*contract)["fields"];
      rec["key"] = key;
      // With `replace`, bytes that are not valid UTF-8 become a substitute character instead of
      // making the dump throw.
      corvane::output::out(key + ": " + rec.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n");
      out.push_back(rec);
    }
    co_return out;
  }
};
}  // namespace

void load() {
  static const auto& cls = command<XeqInfo>("XeqInfo", {"info"}, "Show contract details of symbols.");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::info
