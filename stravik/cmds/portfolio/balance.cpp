// balance: the account summary, whole or only the entries whose keys begin
// with one of the typed words (any case). The whole summary is the result.
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/portfolio/casing.h"

namespace stravik::cmds::portfolio::balance {

namespace {

// A mapping shown the way a pretty-printer shows it: on one line when it fits
// in 80 columns, otherwise one entry per line.
std::string pretty(const Value& mapping) {
  std::string line = corvane::py::repr(mapping);
  if (line.size() <= 80 || mapping.size() < 2) return line;
  std::string out = "{";
  bool first = true;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (!first) out += ",\n ";
    first = false;
    out += corvane::py::repr(Value(it.key())) + ": " + corvane::py::repr(it.value());
  }
  return out + "}";
}

struct XeqBalance : Xeq {
  std::vector<std::string> fields;

  std::vector<DArg> argmap() override { return {DArg("*fields").into(fields)}; }

  awaitable<Value> run() override {
    Value summary = Value::object();
    for (const auto& [k, v] : state->summary()) summary[k] = v;
    if (fields.empty()) {
      corvane::logger::info("{}", pretty(summary));
      co_return summary;
    }
    std::vector<std::string> words;
    for (const auto& f : fields) words.push_back(lowerText(f));
    Value selection = Value::object();
    for (auto it = summary.begin(); it != summary.end(); ++it) {
      std::string key = lowerText(it.key());
      for (const auto& w : words)
        if (key.compare(0, w.size(), w) == 0) selection[it.key()] = it.value();
    }
    corvane::logger::info("{}", pretty(selection));
    co_return summary;
  }
};

const char* kHelp =
    "Display account balance summary with available funds and buying power.\n"
    "\n"
    "    Usage:\n"
    "        balance [field...]\n"
    "\n"
    "    Arguments:\n"
    "        * field: Specific balance fields to display (optional). Partial match supported.\n"
    "\n"
    "    Returns:\n"
    "        Balance summary displayed in table format. No return value.\n"
    "\n"
    "    Examples:\n"
    "        # Show full balance\n"
    "        balance\n"
    "\n"
    "        # Show specific field\n"
    "        balance AvailableFunds\n"
    "\n"
    "        # Show multiple fields\n"
    "        balance AvailableFunds BuyingPower\n"
    "    ";

}  // namespace

void load() {
  static const auto& cls = command<XeqBalance>("XeqBalance", {"balance"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::portfolio::balance
