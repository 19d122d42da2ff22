// paletteset: keeps a toolbar colour style for this console's client and
// applies it.
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"

namespace stravik::cmds::quote_mgmt::paletteset {

namespace {

struct XeqColors : Xeq {
  std::string style;

  std::vector<DArg> argmap() override { return {DArg("style").into(style)}; }

  awaitable<Value> run() override {
    // This nesting is what paletteload reads back: "dark" set on client 7 is kept as {"colors":
    // {"toolbar": "dark"}} under ("colors", "client-7"). The record is replaced whole, not merged.
    // Storing comes first, so if the cache throws, the toolbar keeps its old style.
    cache->set(colorsKey(state->clientId), Value{{"colors", {{"toolbar", style}}}});
    state->updateToolbarStyle(style);
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqColors>(
      "XeqColors", {"paletteset"},
      "Set the color scheme for quotes display.\n"
      "\n"
      "    Usage:\n"
      "        paletteset <style>\n"
      "\n"
      "    Arguments:\n"
      "        * style: Color scheme name or style identifier\n"
      "\n"
      "    Returns:\n"
      "        Color scheme set. No return value.\n"
      "\n"
      "    Examples:\n"
      "        paletteset dark\n"
      "        paletteset light\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::paletteset
