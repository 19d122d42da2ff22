// paletteload: applies the toolbar colour style kept for a client (this
// console's own unless another id is given); stores nothing.
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"

#include <optional>

namespace stravik::cmds::quote_mgmt::paletteload {

namespace {

struct XeqPaletteLoad : Xeq {
  int otherClientId = 0;

  std::vector<DArg> argmap() override {
    // Captures this because the default id comes from the console's state, so state must be set
    // before the words are converted.
    return {DArg("*otherClientId")
                .conv([this](const Value& words) { return clientIdWord(*state, words); })
                .help("Optional Client ID if loading another client's color setting")
                .into(otherClientId)};
  }

  awaitable<Value> run() override {
    auto stored = cache->get(colorsKey(otherClientId));
    // False tells the caller that nothing was applied; each such return comes before
    // updateToolbarStyle, so the current style stays untouched.
    if (!stored || !corvane::truthy(*stored)) co_return Value(false);
    // A record of another shape holds no style that could be applied.
    if (!stored->is_object() || !corvane::valueTag(*stored).empty()) co_return Value(false);
    // A record without "colors" is not refused: it counts as an empty mapping, ends with no style,
    // and the command still returns true.
    Value colors = stored->contains("colors") ? (*stored)["colors"] : Value::object();
    if (!colors.is_object() || !corvane::valueTag(colors).empty()) co_return Value(false);
    // Stays empty when "toolbar" is absent or null, which is passed on as "no style" and so
    // differs from an empty text.
    std::optional<std::string> style;
    if (colors.contains("toolbar") && !colors["toolbar"].is_null()) {
      // A style of another type, such as a number, is refused here; get<std::string>() on it would
      // throw.
      if (!colors["toolbar"].is_string()) co_return Value(false);
      style = colors["toolbar"].get<std::string>();
    }
    state->updateToolbarStyle(style);
    co_return Value(true);
  }
};

}  // namespace

void load() {
  // The function-local static registers the command on the first call only.
  static const auto& cls = command<XeqPaletteLoad>(
      "XeqPaletteLoad", {"paletteload"},
      "Load color scheme from another client.\n"
      "\n"
      "    Usage:\n"
      "        paletteload [client_id]\n"
      "\n"
      "    Arguments:\n"
      "        * client_id: Client ID to load colors from (optional, defaults to current client)\n"
      "\n"
      "    Returns:\n"
      "        Color scheme loaded. No return value.\n"
      "\n"
      "    Examples:\n"
      "        paletteload\n"
      "        paletteload 2\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::paletteload
