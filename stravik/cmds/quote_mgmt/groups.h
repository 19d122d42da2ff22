#pragma once
// Quote groups: named symbol collections kept in the persistent cache under
// ("quotes", <name as typed>) (docs/quote-groups.md), and the shared rules of
// the commands that fill, list, prune and restore them.
//
// A group value is one of: a set of symbol texts (what wladd and wlsave
// write), a list of symbol texts (accepted from elsewhere), or a start-up
// snapshot record {"contracts": [...]} met under a "client-<id>" name.
// Nothing, and an empty set, list or mapping, mean there is no group.
// The toolbar colour record of paletteset/paletteload is keyed here too.
// Used on the console loop.
#include "brimo/cache.h"
#include "brimo/state.h"
#include "corvane/core/asio.h"
#include "corvane/core/value.h"

#include <string>
#include <vector>

namespace stravik::cmds::quote_mgmt {

using corvane::Value;

// ("quotes", group): the name exactly as typed.
brimo::CacheKey groupKey(const std::string& group);

// ("colors", "client-7") for client id 7: the toolbar colour record
// {"colors": {"toolbar": <style as typed>}}.
brimo::CacheKey colorsKey(int clientId);

// A plain mapping holding "contracts": a snapshot record met as a group.
bool isContractRecord(const Value& v);
// A symbol list: a plain list (a tuple is not one).
inline bool isSymbolList(const Value& v) { return v.is_array(); }

// What a stored value is, for messages: "set", "list", "snapshot record",
// "mapping", "text", "number", ...
std::string valueKind(const Value& v);

// The member as text; throws std::invalid_argument naming the group when it
// is not a text (a group filled by hand with numbers, say).
std::string memberText(const Value& member, const std::string& group);

// The members of a set or list as texts, in stored order (same failure).
std::vector<std::string> memberTexts(const Value& collection, const std::string& group);

// The member in double quotes, so that another command's word splitting
// keeps a member holding blanks (a spread) as one word.
std::string quotedWord(const std::string& member);

// The words joined by `sep`.
std::string joined(const std::vector<std::string>& words, const std::string& sep = " ");

// The client-id conversion of wlloadsnap and paletteload: no word gives this
// console's own id; otherwise the first word as a decimal integer (sign and
// leading zeros allowed), the rest unused. Throws std::invalid_argument for a
// first word that is no integer within the range of a client id.
Value clientIdWord(const brimo::State& state, const Value& words);

// The words qualified with the broker, one contract per word
// (contractForName), in one call: {"added": [...], "failed": [...]}, each
// word as typed and in typed order. A word is added when its result is there
// and has a contract id. Errors of the broker reach the caller.
corvane::awaitable<Value> qualifyWords(brimo::State& state, std::vector<std::string> words);

}  // namespace stravik::cmds::quote_mgmt
