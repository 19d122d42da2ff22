// unset: removes a console variable through the console state's one write
// path; the key goes on exactly as typed.
#include "stravik/cmds/base.h"

namespace stravik::cmds::utilities::unset {

namespace {

const char* kHelp = R"text(Remove an environment variable.

    Usage:
        unset <key>

    Arguments:
        * key: the key of the variable to remove

    Returns:
        Nothing; works on the console state directly.

    Examples:
        unset MYKEY
    )text";

struct XeqUnSetEnvironment : Xeq {
  std::string key;

  std::vector<DArg> argmap() override { return {DArg("key").def("").into(key)}; }

  awaitable<Value> run() override {
    if (!key.empty()) state->updateGlobalStateVariable(key, std::string());
    else state->updateGlobalStateVariable("", std::nullopt);
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqUnSetEnvironment>("XeqUnSetEnvironment", {"unset"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::utilities::unset
