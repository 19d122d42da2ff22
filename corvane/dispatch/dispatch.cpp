/*
 * Turns a typed line into words, finds the command class for the first one, fills a fresh command
 * object from the rest and awaits its run. The runop and runline coroutines funnel into prepare,
 * which does the lookup and the argument work and throws Refused at the first problem. Earlier
 * arguments may already be stored by then, but they sit in an object that is destroyed with the
 * throw. No state passes from one line to the next; the index is only read.
 */
#include "corvane/dispatch/dispatch.h"

#include "corvane/core/pyfmt.h"
#include "corvane/core/shown.h"

namespace corvane::dispatch {

std::vector<std::string> tokenize(std::string_view line) {
  std::vector<std::string> words;
  // A typed line has a few words: one allocation instead of regrowing.
  words.reserve(8);
  std::string cur;
  // Kept apart from cur.empty() so that `""` still yields a word: the quote sets inWord while cur
  // stays empty.
  bool inWord = false;
  bool quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') quoted = false;
      else cur.push_back(c);
      continue;
    }
    if (c == '"') {
      quoted = true;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (inWord) {
        words.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        cur.clear();
        inWord = false;
      }
    } else {
      cur.push_back(c);
      inWord = true;
    }
  }
  if (quoted) throw Refused("Unbalanced double quote in command line");
  if (inWord) words.push_back(std::move(cur));
  return words;
}

const CommandClass* Dispatch::find(std::string_view word) const {
  std::string w(word);
  // Categories are probed in index order, so a word present in two of them resolves to the earlier
  // one.
  const auto lookup = [this](const std::string& key) -> const CommandClass* {
    for (const auto& [category, words] : *index_) {
      auto it = words.find(key);
      if (it != words.end()) return it->second;
    }
    return nullptr;
  };
  // The exact spelling goes first, so a word registered with capitals is found only when typed
  // that way; the second lookup folds ASCII letters only.
  if (const CommandClass* cls = lookup(w)) return cls;
  // Command words are registered in lower case; "BUY" and "Buy" are buy.
  bool upper = false;
  for (auto& c : w) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      upper = true;
    }
  }
  return upper ? lookup(w) : nullptr;
}

namespace {
using corvane::shown;

std::string shownList(const Value& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += shown(l[i].get<std::string>());
  }
  return out + "]";
}

std::string refusal(const CommandClass& cls, const DArg& arg, const std::string& why) {
  // A declared errmsg replaces both the argument's name and the reason in the text.
  if (!arg.errmsg.empty()) return py::fmt("[{}] {}", cls.__command_names__.empty() ? cls.name : cls.__command_names__.front(), std::string(arg.errmsg.view()));
  return py::fmt("[{}] Argument '{}': {}", cls.__command_names__.empty() ? cls.name : cls.__command_names__.front(), arg.optional() ? arg.field() : arg.name, why);
}
}  // namespace

std::unique_ptr<Command> Dispatch::prepare(const std::string& word, const std::vector<std::string>& words,
                                           const std::any& context) const {
  const CommandClass* cls = find(word);
  if (!cls) throw Refused(py::fmt("Command not found: {}", shown(word)));
  auto obj = cls->create();
  obj->setCommandClass(cls);
  obj->bind(context);
  // The store functions made by into() refer to fields of *obj. The object stays at its heap
  // address when the unique_ptr is returned, and args is used only while obj lives.
  const auto args = obj->argmap();
  std::size_t pos = 0;
  bool tookRest = false;
  for (const auto& arg : args) {
    Value raw;
    if (arg.rest()) {
      raw = Value::array();
      // pos advances only while below words.size(), so this subtraction cannot wrap; with no words
      // left it reserves 0 and the list stays empty.
      raw.get_ref<Value::array_t&>().reserve(words.size() - pos);
      for (; pos < words.size(); ++pos) raw.push_back(words[pos]);
      tookRest = true;
    } else if (pos < words.size()) {
      raw = words[pos++];
    } else if (arg.optional()) {
      continue;  // not typed: the field keeps what it holds
    } else if (arg.default_) {
      // The continue skips convert and verify, so a default must already have the type the field
      // expects.
      if (arg.store) arg.store(*arg.default_);
      continue;
    } else {
      throw Refused(refusal(*cls, arg, "missing (required)"));
    }
    // Without a conversion the words are the value as typed: no copy.
    Value converted;
    if (arg.convert) {
      try {
        converted = arg.convert(raw);
      } catch (const std::exception& e) {
        throw Refused(refusal(*cls, arg, py::fmt("cannot convert {}: {}", raw.is_string() ? shown(raw.get<std::string>()) : shownList(raw), e.what())));
      }
    }
    const Value& v = arg.convert ? converted : raw;
    if (arg.verify) {
      bool ok = false;
      try {
        ok = arg.verify(v);
      } catch (const std::exception& e) {
        throw Refused(refusal(*cls, arg, py::fmt("check failed: {}", e.what())));
      }
      if (!ok) throw Refused(refusal(*cls, arg, (raw.is_string() ? "invalid value " + shown(raw.get<std::string>()) : "invalid values " + shownList(raw))));
    }
    if (arg.store) {
      try {
        arg.store(v);
      } catch (const std::exception&) {
        throw Refused(refusal(*cls, arg, "cannot store the converted value"));
      }
    }
  }
  // With two declarations and words `a b c`, pos ends at 2 and `c` is reported.
  if (!tookRest && pos < words.size()) {
    std::string list;
    for (std::size_t i = pos; i < words.size(); ++i) {
      if (i != pos) list += ' ';
      list += shown(words[i]);
    }
    const std::string& cmd = cls->__command_names__.empty() ? cls->name : cls->__command_names__.front();
    throw Refused(py::fmt("[{}] Too many arguments (takes {}): {}", cmd, args.size(), list));
  }
  return obj;
}

awaitable<Value> Dispatch::runop(std::string word, std::vector<std::string> words, std::any context) const {
  // obj is a local of the coroutine, so the command outlives each suspension of its run().
  auto obj = prepare(word, words, context);
  co_return co_await obj->run();
}

awaitable<Value> Dispatch::runop(std::string word, std::string args, std::any context) const {
  auto words = tokenize(args);
  auto obj = prepare(word, words, context);
  co_return co_await obj->run();
}

awaitable<Value> Dispatch::runline(std::string line, std::any context) const {
  auto words = tokenize(line);
  // A blank line ends here, but a line of just `""` has one empty word and goes on to the lookup.
  if (words.empty()) co_return Value();
  std::string word = words.front();
  words.erase(words.begin());
  auto obj = prepare(word, words, context);
  co_return co_await obj->run();
}

}  // namespace corvane::dispatch
