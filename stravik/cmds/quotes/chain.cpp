// chain: the option expirations and strikes of one underlying, optionally
// narrowed to one expiration. A complete chain is kept in the persistent
// cache under ("chains", symbol) until 17:00 US/Eastern ten days after it
// was fetched. Other commands run it for their strikes and read
// {symbol: {expiration: [strike, ...]}}.

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"

#include <algorithm>
#include <set>

namespace stravik::cmds::quotes::chain {

namespace {

namespace mtime = corvane::mtime;
using namespace std::chrono_literals;

constexpr auto kFetchLimit = 180s;
constexpr int kTradingDays = 40;
const char* const kUsage = "Usage: chain <SYMBOL> [EXPIRATION] (e.g., chain NVDA 04-17)";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> realDate(const std::string& ymd) {
  mtime::Date d{date::year(std::stoi(ymd.substr(0, 4))), date::month(static_cast<unsigned>(std::stoi(ymd.substr(4, 2)))),
                date::day(static_cast<unsigned>(std::stoi(ymd.substr(6, 2))))};
  if (!d.ok()) return std::nullopt;
  return ymd;
}

// The expiration filter of a typed word (YYYYMMDD), or nullopt for a word
// that is no date. A month and a day mean the next such date on or after
// today in US/Eastern.
std::optional<std::string> expirationFilter(const std::string& word) {
  try {
    if (auto d = mtime::monthDayWord(word)) return mtime::compactDate(*d);
    std::string t;
    for (char c : word)
      if (c != '-') t.push_back(c);
    if (!allDigits(t)) return std::nullopt;
    if (t.size() == 4) {
      auto d = mtime::nextMonthDay(static_cast<unsigned>(std::stoi(t.substr(0, 2))),
                                   static_cast<unsigned>(std::stoi(t.substr(2, 2))), mtime::todayEastern());
      return mtime::compactDate(d);
    }
    if (t.size() == 6) return realDate("20" + t);
    if (t.size() == 8) return realDate(t);
  } catch (const mtime::DateParseError&) {
  }
  return std::nullopt;
}

// Non-empty, and every expiration has strikes.
bool complete(const Value& chain) {
  if (!chain.is_object() || chain.empty() || !corvane::valueTag(chain).empty()) return false;
  for (const auto& [exp, strikes] : chain.items())
    if (!strikes.is_array() || strikes.empty()) return false;
  return true;
}

// Seconds from now to 17:00 US/Eastern ten calendar days on, keeping the
// seconds (and fraction) of now.
double cacheLifetime() {
  auto now = corvane::clock::now();
  auto wall = mtime::toEastern(now);
  auto until = mtime::atMidnight(mtime::addDays(wall.date(), 10)) + std::chrono::hours(17) +
               std::chrono::seconds(wall.second());
  auto fraction = now - std::chrono::floor<std::chrono::seconds>(now);
  auto at = mtime::fromEastern(until) + fraction;
  return std::chrono::duration<double>(at - now).count();
}

Value listOf(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

struct XeqOptionChain : Xeq {
  std::vector<std::string> args;

  std::vector<DArg> argmap() override {
    return {DArg("*args")
                .conv([](const Value& words) {
                  Value out = Value::array();
                  for (const auto& w : words) out.push_back(upper(w.get<std::string>()));
                  return out;
                })
                .into(args)};
  }

  awaitable<Value> run() override {
    const bool preview = !args.empty() && args.back() == "PREVIEW";
    std::vector<std::string> words;
    for (const auto& a : args)
      if (a != "PREVIEW" && a != "REFRESH") words.push_back(a);
    if (words.empty()) co_return Value{{"error", kUsage}};

    std::string symbol = words[0];
    std::optional<std::string> filter;
    if (words.size() > 1 && !words[1].empty()) {
      filter = expirationFilter(words[1]);
      if (!filter) {
        std::string msg = "Unknown expiration: " + words[1] + " (use MM-DD, YYMMDD or YYYYMMDD)";
        corvane::logger::error("[{}] {}", symbol, msg);
        co_return Value{{"error", msg}};
      }
    }

    if (symbol == "SPXW") symbol = "SPX";
    std::optional<brimo::Contract> found;
    if (symbol.starts_with(":")) {
      auto row = state->quoteResolve(symbol);
      if (!row || row->first.empty()) throw std::invalid_argument("No quote in row " + symbol);
      symbol = row->first;
      if (row->second) found = row->second;
    }

    const brimo::CacheKey key{"chains", symbol};
    Value result = Value::object();
    auto stored = cache->get(key);
    if (stored && complete(*stored)) {
      if (preview) {
        Value pairs = Value::array();
        for (const auto& [exp, strikes] : stored->items()) pairs.push_back(corvane::makeTuple({exp, strikes}));
        corvane::logger::info("[{}] Already cached: {}", symbol, corvane::py::repr(pairs));
      }
      result[symbol] = *stored;
    } else {
      co_await fetch(symbol, found, key, result);
    }

    if (filter && result.contains(symbol)) {
      Value narrowed = Value::object();
      if (result[symbol].is_object()) {
        for (const auto& [exp, strikes] : result[symbol].items()) {
          std::string bare;
          for (char c : exp)
            if (c != '-') bare.push_back(c);
          if (bare == *filter) {
            narrowed[exp] = strikes;
            break;
          }
        }
      }
      result[symbol] = std::move(narrowed);
    }
    co_return result;
  }

  awaitable<void> fetch(const std::string& symbol, const std::optional<brimo::Contract>& found,
                        const brimo::CacheKey& key, Value& result) {
    // A copy: the live quote's own contract is never changed.
    brimo::Contract tmpl;
    if (found) tmpl = *found;
    else tmpl = brimo::contractForName(symbol);
    const bool optionTemplate = tmpl.secType == "OPT" || tmpl.secType == "FOP";
    if (tmpl.secType == "STK") {
      tmpl.secType = "OPT";
      tmpl.conId = 0;
    } else if (tmpl.secType == "FUT") {
      tmpl.secType = "FOP";
      tmpl.conId = 0;
    } else if (tmpl.secType == "IND") {
      std::vector<brimo::Contract> one{tmpl};
      auto q = co_await state->qualify(std::move(one));
      if (!q.empty() && q[0]) tmpl = *q[0];
      else tmpl = brimo::Contract{};
    } else if (optionTemplate) {
      // An option's own chain is fetched from it as it is: said, not failed.
      corvane::logger::warning("Unknown contract type requested for chain? Got: {}", brimo::toValue(tmpl));
    } else {
      corvane::logger::error("Unknown contract type requested for chain? Got: {}", brimo::toValue(tmpl));
    }
    corvane::logger::info("[chains] Fetching for {} using {}", symbol, brimo::toValue(tmpl));

    std::set<std::string> months;
    if (optionTemplate) {
      tmpl.strike = 0.0;
      std::string ymd = tmpl.lastTradeDateOrContractMonth;
      if (ymd.size() != 8 || !allDigits(ymd)) {
        if (symbol.size() < 15) throw std::invalid_argument("No expiration in option symbol " + symbol);
        ymd = "20" + symbol.substr(symbol.size() - 15, 6);
      }
      auto d = mtime::parseLenient(ymd, mtime::todayEastern()).date;
      months.insert(mtime::compactDate(d).substr(0, 6));
    } else {
      for (const auto& d : state->tradingDays(kTradingDays)) months.insert(mtime::compactDate(d).substr(0, 6));
    }
    std::vector<std::string> fetchDates(months.begin(), months.end());
    corvane::logger::info("Fetching for dates: {}", corvane::py::repr(listOf(fetchDates)));
    corvane::logger::info("[{}{}] Fetching strikes...", symbol, corvane::py::repr(listOf(fetchDates)));

    try {
      auto op = state->fetchContractExpirations(tmpl, fetchDates);
      auto got = co_await corvane::async::withTimeout(std::move(op), kFetchLimit);
      Value chain = Value::object();
      for (const auto& [exp, strikes] : got) chain[exp] = strikes;
      if (complete(chain)) {
        // The fetched chain is the answer; keeping it for later is a bonus
        // a busy data directory or a full disk may refuse.
        try {
          cache->set(key, chain, cacheLifetime());
        } catch (const std::runtime_error& e) {
          corvane::logger::warning("[{}] Chain not kept in the cache: {}", symbol, e.what());
        }
      }
      result[symbol] = std::move(chain);
    } catch (...) {
      corvane::logger::exception("[{}] Error while fetching contract details...", symbol);
      result.erase(symbol);
    }
    corvane::logger::info("Strikes: {}", corvane::py::repr(result));
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqOptionChain>(
      "XeqOptionChain", {"chain"},
      "Fetch the option chain (expirations and strikes) of an underlying.\n"
      "\n"
      "    Usage:\n"
      "        chain <symbol> [expiration]\n"
      "\n"
      "    Arguments:\n"
      "        * symbol: the underlying (AAPL, SPX, /ES) or a quote row (:1)\n"
      "        * expiration: optional, one expiration only: 04-17 (the next such date), 260417 or 20260417\n"
      "\n"
      "    Returns:\n"
      "        {symbol: {expiration: [strikes]}}; {} when the chain could not be fetched\n"
      "\n"
      "    Examples:\n"
      "        chain AAPL\n"
      "        chain AAPL 04-17\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::chain
