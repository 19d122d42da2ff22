// wlclean: takes the option members that have expired in market time off a
// quote group (through wlremove).
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"

namespace stravik::cmds::quote_mgmt::wlclean {

namespace {

// Code points of UTF-8 text (a byte that starts no code point is not
// counted), so lengths match what the trader sees.
std::vector<std::string> codePoints(const std::string& s) {
  std::vector<std::string> out;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80 && !out.empty()) out.back().push_back(static_cast<char>(c));
    else out.emplace_back(1, static_cast<char>(c));
  }
  return out;
}

struct XeqQuoteClean : Xeq {
  std::string group;

  std::vector<DArg> argmap() override { return {DArg("group").into(group)}; }

  awaitable<Value> run() override {
    auto stored = cache->get(groupKey(group));
    if (!stored || !corvane::truthy(*stored)) {
      corvane::logger::error("No quote group found for name: {}", group);
      co_return Value();
    }
    // A snapshot record's members are contracts, not symbol words: none of
    // them is judged here, and wlremove still runs once.
    std::vector<std::string> members;
    if (corvane::isSet(*stored) || isSymbolList(*stored)) {
      members = memberTexts(*stored, group);
    } else if (!isContractRecord(*stored)) {
      corvane::logger::error("[{}] Not a quote group (it holds a {}): nothing cleaned", group, valueKind(*stored));
      co_return Value();
    }

    const std::string cutoff = datecompare();
    std::vector<std::string> words;
    words.push_back(quotedWord(group));
    for (const auto& member : members) {
      auto chars = codePoints(member);
      const std::size_t n = chars.size();
      if (n <= 10) continue;
      // The six characters before the last nine (an OCC symbol's right and
      // strike digits): its expiry digits.
      const std::size_t from = n >= 15 ? n - 15 : 0;
      std::string date;
      for (std::size_t i = from; i < n - 9; ++i) date += chars[i];
      if (date <= cutoff) {
        corvane::logger::info("Removing expired quote: {}", member);
        words.push_back(quotedWord(member));
      }
    }
    co_await runoplive("wlremove", joined(words));
    co_return Value();
  }

  // The last date whose options have expired, as YYMMDD: yesterday in
  // US/Eastern before 16:15, today from then on.
  static std::string datecompare() {
    auto now = corvane::mtime::nowEastern();
    auto day = now.date();
    if (std::make_pair(now.hour(), now.minute()) < std::make_pair(16, 15)) day = corvane::mtime::addDays(day, -1);
    return corvane::py::fmt("{}{:02d}{:02d}", static_cast<int>(day.year()) - 2000, static_cast<unsigned>(day.month()),
                            static_cast<unsigned>(day.day()));
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuoteClean>(
      "XeqQuoteClean", {"wlclean"},
      "Remove expired/spread quotes from a group.\n"
      "\n"
      "    Usage:\n"
      "        wlclean <group>\n"
      "\n"
      "    Arguments:\n"
      "        * group: Quote group name to clean\n"
      "\n"
      "    Returns:\n"
      "        Group cleaned. No return value.\n"
      "\n"
      "    Examples:\n"
      "        wlclean mygroup\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::wlclean
