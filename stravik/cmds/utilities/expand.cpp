// expand: the symbol list typed words stand for (commas split, ":N" rows
// read as their quote keys), printed one per line.
#include "corvane/core/log.h"
#include "corvane/core/output.h"
#include "corvane/core/shown.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::utilities::expand {

namespace {
struct XeqExpand : Xeq {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words").help("Symbols, comma lists or :N rows").into(words)}; }

  awaitable<Value> run() override {
    Value out = Value::array();
    for (const auto& s : brimo::expand_symbols(words)) {
      auto row = state->quoteResolve(s);
      std::string key = row ? row->first : s;
      // a typed word is shown escaped when it holds control bytes or
      // bytes that are not UTF-8, so it cannot drive the terminal
      corvane::output::out((corvane::showsAsIs(key) ? key : corvane::shown(key)) + "\n");
      out.push_back(key);
    }
    co_return out;
  }
};
}  // namespace

void load() {
  static const auto& cls = command<XeqExpand>("XeqExpand", {"expand"}, "Expand symbol lists.");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::expand
