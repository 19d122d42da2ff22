/*
 * Converts between instants and zone wall times, applies calendar rules to dates, and reads dates
 * and times from loosely written text. An instant becomes a WallTime in toZone and goes back
 * through fromZone; the Eastern and local variants only choose the zone. The lenient reader works
 * in stages: tokenize splits the text, findTime picks out a time, and the tokens before that time
 * are read as the date, with gaps filled from a default date. Inside the reader errors travel as
 * Failure, which parseLenient turns into DateParseError. Apart from constant name tables, the
 * Eastern zone pointer is the only state kept here between calls.
 */
#include "corvane/core/markettime.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace corvane::mtime {
namespace {

using namespace std::chrono;

// Tries the names in the order given and returns the first one the tz database knows. A failed
// lookup is reported by exception, so each is caught here and nullptr means that no name worked.
const corvane::tz::Zone* findZone(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    try {
      return corvane::tz::locate_zone(n);
    } catch (const std::exception&) {
      // try the next name
    }
  }
  return nullptr;
}

}  // namespace

const corvane::tz::Zone* eastern() {
  // The static is initialized once, even when several threads make the first call together. If the
  // lambda throws, it stays uninitialized and the next call searches again.
  static const corvane::tz::Zone* z = [] {
    auto* found = findZone({"US/Eastern", "America/New_York"});
    if (!found) throw std::runtime_error("time zone US/Eastern is missing from the tz database");
    return found;
  }();
  return z;
}

const corvane::tz::Zone* localZone() { return corvane::tz::current_zone(); }

Date WallTime::date() const { return Date(date::floor<date::days>(local)); }
int WallTime::hour() const { return int(timeOfDay().count() / 3600); }
int WallTime::minute() const { return int(timeOfDay().count() / 60 % 60); }
int WallTime::second() const { return int(timeOfDay().count() % 60); }
date::weekday WallTime::weekday() const { return date::weekday(date::floor<date::days>(local)); }
// floor goes to the earlier midnight before 1970 too, so the result stays within 0..86399. One
// second before the 1970 midnight gives 86399, which hour(), minute() and second() split into
// 23:59:59.
std::chrono::seconds WallTime::timeOfDay() const { return local - date::floor<date::days>(local); }

WallTime toZone(TimePoint t, const corvane::tz::Zone* zone) {
  // floor, not a cast: half a second before 1970 must become second -1. A cast would truncate
  // towards zero and give the second after the instant.
  auto secs = date::floor<seconds>(t);
  auto info = zone->get_info(secs);
  WallTime w;
  w.offset = info.offset;
  w.abbrev = info.abbrev;
  // A local count is the UTC count plus the offset: 13:30:00 UTC at -4 h reads 09:30:00 on the
  // wall.
  w.local = LocalSeconds(secs.time_since_epoch() + info.offset);
  return w;
}

WallTime toEastern(TimePoint t) { return toZone(t, eastern()); }
WallTime toLocal(TimePoint t) { return toZone(t, localZone()); }
WallTime nowEastern() { return toEastern(clock::now()); }
WallTime nowLocal() { return toLocal(clock::now()); }
Date todayEastern() { return nowEastern().date(); }
Date todayLocal() { return nowLocal().date(); }

// The inverse of toZone: the instant is the wall count minus the offset. For Eastern, the skipped
// 02:30 of 2026-03-08 uses -5 h and gives 07:30 UTC, which toZone shows as 03:30; the repeated
// 01:30 of 2026-11-01 uses -4 h and gives 05:30 UTC.
TimePoint fromZone(LocalSeconds wall, const corvane::tz::Zone* zone) {
  auto info = zone->get_info(wall);
  seconds offset = info.first.offset;
  // unique: the only offset; ambiguous: `first` is the earlier instant;
  // nonexistent: `first` is the offset before the gap, which moves the wall
  // time later by the gap's length.
  return TimePoint(duration_cast<clock::Duration>(wall.time_since_epoch() - offset));
}

TimePoint fromEastern(LocalSeconds wall) { return fromZone(wall, eastern()); }

// The hours are added on the wall clock before the zone is applied, so 16:00 stays 16:00 on a day
// when the clocks change. Adding them to the instant of midnight would be an hour off.
TimePoint easternAt(Date day, int hour, int minute, int second) {
  return fromEastern(atMidnight(day) + hours(hour) + minutes(minute) + seconds(second));
}

bool atOrAfterEastern(int hour, int minute, TimePoint t) {
  auto w = toEastern(t);
  return w.timeOfDay() >= hours(hour) + minutes(minute);
}

TimePoint fromEpochSeconds(double s) {
  // the clock counts nanoseconds in 64 bits: about 292 years either side
  if (!std::isfinite(s) || std::fabs(s) > 9.0e9) {
    // A NaN fails every comparison, so only the isfinite test keeps it out.
    throw std::invalid_argument("epoch seconds out of range: " + std::to_string(s));
  }
  // At the limit of 9.0e9 seconds the count is 9.0e18 ns, still below 2^63 (about 9.22e18), so the
  // cast cannot overflow. Fractions finer than the clock's tick are cut towards zero.
  return TimePoint(duration_cast<clock::Duration>(duration<double>(s)));
}

// A double near 1.7e9 seconds has steps of about 0.24 microseconds, so nanoseconds do not survive
// a round trip through fromEpochSeconds.
double toEpochSeconds(TimePoint t) { return duration<double>(t.time_since_epoch()).count(); }

LocalSeconds atMidnight(Date d) { return LocalSeconds(date::local_days(d)); }

// Goes through a serial day count, so month and year ends carry over: 2026-12-31 plus 1 is
// 2027-01-01. A negative n goes back.
Date addDays(Date d, int n) { return Date(date::sys_days(d) + date::days(n)); }

bool isWeekend(Date d) {
  auto wd = date::weekday(date::sys_days(d));
  return wd == date::Saturday || wd == date::Sunday;
}

bool isWeekday(Date d) { return !isWeekend(d); }

Date tradingDay(TimePoint t, int rolloverHour) {
  auto w = toEastern(t);
  // The rollover hour itself already belongs to the next date: with 18, 17:59:59 keeps its date
  // and 18:00:00 moves on. A rolloverHour of 24 never moves on.
  return w.hour() < rolloverHour ? w.date() : addDays(w.date(), 1);
}

std::string format(const char* fmt, const WallTime& w) {
  // date::format on a local time knows no zone; hand it the zone's fields.
  std::ostringstream os;
  // %Z and %z take their values from the two pointers, so the text shows the abbreviation and
  // offset stored in `w` without another zone lookup.
  date::to_stream(os, fmt, date::local_time<seconds>(w.local), &w.abbrev, &w.offset);
  return os.str();
}

std::string format(const char* fmt, TimePoint t, const corvane::tz::Zone* zone) {
  return format(fmt, toZone(t, zone));
}

std::string format(const char* fmt, Date d) { return date::format(fmt, date::local_days(d)); }

std::string isoDate(Date d) { return format("%Y-%m-%d", d); }
std::string compactDate(Date d) { return format("%Y%m%d", d); }
std::string dateTime(const WallTime& w) { return format("%Y-%m-%d %H:%M:%S", w); }

std::string isoWithOffset(const WallTime& w) {
  long off = long(w.offset.count());
  // The sign is taken before the division, because an offset such as -1800 has zero whole hours
  // and would lose its minus. -16200 becomes '-' and 16200, printed as "-04:30"; odd seconds of an
  // offset are dropped.
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return format("%Y-%m-%dT%H:%M:%S", w) + buf;
}

// ---------------------------------------------------------------- month-day

Date nextMonthDay(unsigned month, unsigned day, Date today) {
  date::month_day md{date::month(month), date::day(day)};
  // A month_day has no year, so 02-29 passes here, while 04-31 and 13-01 are refused before the
  // search.
  if (!md.ok()) {
    throw DateParseError("day is out of range for month: " + std::to_string(month) + "-" +
                         std::to_string(day));
  }
  // Eight years always hold a leap year, even across a skipped century leap.
  for (int k = 0; k <= 8; ++k) {
    Date cand{today.year() + date::years(k), md.month(), md.day()};
    // ok() skips the years without this day, and the comparison skips a date already past. For
    // 02-29 with today 2096-03-01, 2096 is too early, 2100 is not a leap year, and k = 8 finds
    // 2104-02-29.
    if (cand.ok() && cand >= today) return cand;
  }
  throw DateParseError("no such day: " + std::to_string(month) + "-" + std::to_string(day));
}

std::optional<date::month_day> parseMonthDay(std::string_view word) {
  auto dash = word.find('-');
  // Exactly one dash is required, so a full date such as "2026-04-17" yields nullopt and is left
  // for the caller's other readers.
  if (dash == std::string_view::npos || word.find('-', dash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto m = word.substr(0, dash), d = word.substr(dash + 1);
  auto digits = [](std::string_view s) {
    // The limit of two digits also means the stoi calls below can neither overflow nor meet an
    // empty string.
    if (s.empty() || s.size() > 2) return false;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  if (!digits(m) || !digits(d)) return std::nullopt;
  unsigned mm = unsigned(std::stoi(std::string(m))), dd = unsigned(std::stoi(std::string(d)));
  date::month_day md{date::month(mm), date::day(dd)};
  // From here on the word has the shape of a month-day, so a bad value is an error and no longer
  // nullopt.
  if (mm < 1 || mm > 12 || !md.ok()) {
    throw DateParseError("day is out of range for month: " + std::string(word));
  }
  return md;
}

// nullopt comes only from the shape test; a DateParseError for an impossible day passes through to
// the caller.
std::optional<Date> monthDayWord(std::string_view word, Date today) {
  auto md = parseMonthDay(word);
  if (!md) return std::nullopt;
  return nextMonthDay(unsigned(md->month()), unsigned(md->day()), today);
}

// ---------------------------------------------------------------- lenient

date::local_time<std::chrono::microseconds> ParsedDateTime::local() const {
  return date::local_days(date) + timeOfDay;
}

namespace {

enum class Kind { Num, Word, Sep, Space };

struct Token {
  Kind kind;
  std::string text;
};

// Splits the text wherever the character class changes, so "4pm" gives 4 and pm, and "17Apr2026"
// gives three tokens without separators. Words are lowercased, a run of blanks becomes one " ",
// and any other character is a token of its own.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t j = i + 1;
    if (std::isdigit(c)) {
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Kind::Num, std::string(s.substr(i, j - i))});
    } else if (std::isalpha(c)) {
      while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      std::string w(s.substr(i, j - i));
      for (auto& ch : w) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back({Kind::Word, w});
    } else if (std::isspace(c)) {
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Kind::Space, " "});
    } else {
      out.push_back({Kind::Sep, std::string(1, char(c))});
    }
    i = j;
  }
  return out;
}

// Accepts the full name, its first three letters, or "sept", and returns 1..12. Zero means not a
// month, and callers test for it. The word must already be lowercase, as tokenize leaves it.
int monthOf(const std::string& w) {
  static const std::array<const char*, 12> names = {"january", "february", "march",     "april",
                                                    "may",     "june",     "july",      "august",
                                                    "september", "october", "november", "december"};
  for (int m = 0; m < 12; ++m) {
    std::string full = names[std::size_t(m)];
    if (w == full || w == full.substr(0, 3) || (m == 8 && w == "sept")) return m + 1;
  }
  return 0;
}

bool isWeekdayName(const std::string& w) {
  static const std::array<const char*, 7> names = {"monday", "tuesday",  "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};
  for (const char* n : names) {
    std::string full = n;
    if (w == full || w == full.substr(0, 3)) return true;
  }
  return w == "tues" || w == "thur" || w == "thurs";
}

// Carries only the reason, because the helpers do not have the whole text; parseLenient catches it
// and appends the text. It does not derive from std::exception, so anything that calls the parsing
// helpers must catch it by this type.
struct Failure {
  std::string reason;
};

[[noreturn]] void unknown() { throw Failure{"Unknown string format"}; }

int num(const Token& t) {
  // Nine digits always fit an int (999999999 is below 2^31 - 1), so stoi cannot overflow here.
  if (t.text.size() > 9) unknown();
  return std::stoi(t.text);
}

// A time found in the token list: [begin, end) it spans.
struct TimeRead {
  // `begin` also covers a "t" or "," directly before the time, so the date part ends ahead of it.
  std::size_t begin = 0, end = 0;
  int h = 0, m = 0, s = 0;
  long micros = 0;
  std::optional<seconds> offset;
};

// An index past the end simply does not match, so callers can look several tokens ahead without
// checking the length. Without `text`, only the kind counts.
bool is(const std::vector<Token>& t, std::size_t i, Kind k, std::string_view text = {}) {
  return i < t.size() && t[i].kind == k && (text.empty() || t[i].text == text);
}

std::size_t skipSpace(const std::vector<Token>& t, std::size_t i) {
  while (is(t, i, Kind::Space)) ++i;
  return i;
}

// Reads am/pm and a zone after a time ending at `i`; returns the new end.
std::size_t readSuffix(const std::vector<Token>& t, std::size_t i, TimeRead& r, bool needMeridiem) {
  std::size_t k = skipSpace(t, i);
  bool meridiem = false;
  if (is(t, k, Kind::Word, "am") || is(t, k, Kind::Word, "pm")) {
    // Checked before the conversion, so "13:30pm" and "0am" are errors instead of being adjusted.
    if (r.h < 1 || r.h > 12) throw Failure{"hour must be in 1..12 with am/pm"};
    bool pm = t[k].text == "pm";
    // The remainder turns 12 into 0 first: 12am is 0, 12pm is 12 and 4pm is 16.
    r.h = r.h % 12 + (pm ? 12 : 0);
    meridiem = true;
    i = k + 1;
  }
  // Zero can serve as "no time here" because a real end lies after at least one token. It is
  // returned before any zone is read, so a bare number followed by a sign is not taken for a time.
  if (needMeridiem && !meridiem) return 0;
  k = skipSpace(t, i);
  if (is(t, k, Kind::Word, "z") || is(t, k, Kind::Word, "utc") || is(t, k, Kind::Word, "gmt")) {
    r.offset = seconds(0);
    return k + 1;
  }
  if (is(t, k, Kind::Sep, "+") || is(t, k, Kind::Sep, "-")) {
    int sign = t[k].text == "-" ? -1 : 1;
    std::size_t p = k + 1;
    if (!is(t, p, Kind::Num)) unknown();
    int hh = 0, mm = 0;
    const std::string& a = t[p].text;
    // The digit count decides the form: "+05" and "+05:30" start with two digits, "-0400" has
    // four, and "+5" is refused. "+05:30" gives 19800 seconds, "-0400" gives -14400.
    if (a.size() == 2) {
      hh = num(t[p]);
      ++p;
      if (is(t, p, Kind::Sep, ":") && is(t, p + 1, Kind::Num) && t[p + 1].text.size() == 2) {
        mm = num(t[p + 1]);
        p += 2;
      }
    } else if (a.size() == 4) {
      hh = std::stoi(a.substr(0, 2));
      mm = std::stoi(a.substr(2));
      ++p;
    } else {
      unknown();
    }
    if (hh > 23 || mm > 59) throw Failure{"offset out of range"};
    r.offset = seconds(sign * (hh * 3600 + mm * 60));
    return p;
  }
  return i;
}

// Returns the first token that reads as a time. A number qualifies with a colon and two-digit
// minutes, or with am/pm after it; others, such as the 17 in "17 Apr 2026 9:30", are passed over.
// Ranges of hour, minute and second are left to the caller.
std::optional<TimeRead> findTime(const std::vector<Token>& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Kind::Num || t[i].text.size() > 2) continue;
    // a time starts the text or follows a blank, "t" or ","
    if (i > 0 && !(t[i - 1].kind == Kind::Space || is(t, i - 1, Kind::Word, "t") ||
                   is(t, i - 1, Kind::Sep, ","))) {
      continue;
    }
    TimeRead r;
    // The token before is either a blank, which stays with the date part, or a "t" or ",", which
    // is taken into the span.
    r.begin = (i > 0 && t[i - 1].kind != Kind::Space) ? i - 1 : i;
    r.h = num(t[i]);
    if (is(t, i + 1, Kind::Sep, ":") && is(t, i + 2, Kind::Num) && t[i + 2].text.size() == 2) {
      r.m = num(t[i + 2]);
      std::size_t p = i + 3;
      if (is(t, p, Kind::Sep, ":") && is(t, p + 1, Kind::Num) && t[p + 1].text.size() == 2) {
        r.s = num(t[p + 1]);
        p += 2;
        if (is(t, p, Kind::Sep, ".") && is(t, p + 1, Kind::Num)) {
          // Cut or padded on the right to six digits, so the number is in microseconds: "25"
          // becomes 250000, and a seventh digit is dropped without rounding.
          std::string frac = t[p + 1].text.substr(0, 6);
          frac.resize(6, '0');
          r.micros = std::stol(frac);
          p += 2;
        }
      }
      r.end = readSuffix(t, p, r, false);
      return r;
    }
    // "4pm", "4 pm"
    std::size_t end = readSuffix(t, i + 1, r, true);
    if (end) {
      r.end = end;
      return r;
    }
  }
  return std::nullopt;
}

// Puts a two-digit year in the window from 50 years before the default year to 49 after. With
// 2026, 75 becomes 2075 while 76 becomes 2076 and drops to 1976. With 2080, 10 starts as 2010 and
// rises to 2110.
int fullYear(int y, std::size_t digits, int defaultYear) {
  if (digits > 2) return y;
  int century = defaultYear / 100 * 100;
  int full = century + y;
  if (full >= defaultYear + 50) full -= 100;
  else if (full < defaultYear - 50) full += 100;
  return full;
}

ParsedDateTime parseOrThrowFailure(std::string_view text, Date defaultDate) {
  auto toks = tokenize(text);
  ParsedDateTime out;
  std::vector<Token> dateToks = toks;
  if (auto tr = findTime(toks)) {
    // Runs after am/pm has been applied, so `h` is on the 24-hour clock here; 24:00 and a second
    // of 60 are refused.
    if (tr->h > 23 || tr->m > 59 || tr->s > 59) throw Failure{"time is out of range"};
    out.hasTime = true;
    out.timeOfDay = hours(tr->h) + minutes(tr->m) + seconds(tr->s) + microseconds(tr->micros);
    out.offset = tr->offset;
    // Only blanks may follow the time and its suffix, so the date has to come first: "09:30
    // 2026-04-17" is refused.
    for (std::size_t k = tr->end; k < toks.size(); ++k) {
      if (toks[k].kind != Kind::Space) unknown();
    }
    dateToks.assign(toks.begin(), toks.begin() + long(tr->begin));
    // "2026-04-17 at 09:30", "April 17, 2026, 9:30"
    while (!dateToks.empty() &&
           (dateToks.back().kind == Kind::Space || (dateToks.back().kind == Kind::Sep && dateToks.back().text == ",") ||
            (dateToks.back().kind == Kind::Word && dateToks.back().text == "at"))) {
      dateToks.pop_back();
    }
  }

  // Date part: numbers and words with the separators between them.
  std::vector<Token> items;
  std::vector<std::string> seps;  // separator before each item after the first
  // The separator seen since the last item. A blank gives way to a sign and never replaces one, so
  // "2026 - 04 - 17" reads like "2026-04-17", and the ", " in "April 17, 2026" counts as ",".
  std::string pending;
  for (auto& tk : dateToks) {
    if (tk.kind == Kind::Space) {
      if (pending.empty()) pending = " ";
    } else if (tk.kind == Kind::Sep) {
      if (tk.text != "-" && tk.text != "/" && tk.text != "." && tk.text != ",") unknown();
      if (!pending.empty() && pending != " ") unknown();  // "2026--04"
      pending = tk.text;
    } else {
      if (items.empty() && !pending.empty() && pending != " ") unknown();  // leading "-"
      if (!items.empty()) seps.push_back(pending);
      items.push_back(tk);
      pending.clear();
    }
  }
  if (!pending.empty() && pending != " " && pending != ",") unknown();  // trailing "-"
  // a leading weekday name ("Fri, Apr 17 2026")
  if (!items.empty() && items[0].kind == Kind::Word && isWeekdayName(items[0].text)) {
    // The name is dropped without being compared with the date. Its separator goes too, so `seps`
    // keeps one entry fewer than `items`.
    items.erase(items.begin());
    if (!seps.empty()) seps.erase(seps.begin());
  }

  // Year, month and day start from the default date, and the branches below overwrite only what
  // the text gives. yearDigits starts at 4 so that fullYear leaves the default year alone.
  int dy = int(defaultDate.year()), y = dy;
  unsigned m = unsigned(defaultDate.month()), d = unsigned(defaultDate.day());
  std::size_t yearDigits = 4;

  if (items.empty()) {
    if (!out.hasTime) unknown();
    out.date = defaultDate;
    return out;
  }
  int monthIdx = -1;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (items[k].kind == Kind::Word) {
      // At most one word may remain, and it must be a month name.
      if (monthIdx >= 0 || !monthOf(items[k].text)) unknown();
      monthIdx = int(k);
    }
  }
  if (items.size() > 3) unknown();
  out.hasDate = true;

  if (monthIdx < 0) {
    // all numeric
    bool sameSep = true;
    // Numeric dates need the same "-", "/" or "." throughout, so "04 17 2026" and "2026-04/17" are
    // refused. A single number has no separators and passes.
    for (auto& s : seps) sameSep = sameSep && s == seps[0] && s != " " && s != ",";
    if (!sameSep) unknown();
    const std::string& a = items[0].text;
    if (items.size() == 1) {
      if (a.size() == 8) {
        y = std::stoi(a.substr(0, 4));
        m = unsigned(std::stoi(a.substr(4, 2)));
        d = unsigned(std::stoi(a.substr(6, 2)));
      } else if (a.size() == 6) {
        y = std::stoi(a.substr(0, 2));
        yearDigits = 2;
        m = unsigned(std::stoi(a.substr(2, 2)));
        d = unsigned(std::stoi(a.substr(4, 2)));
      } else {
        unknown();
      }
    } else if (items.size() == 3) {
      // A four-digit first number means year first; otherwise the month leads, so 04/05/2026 is
      // April 5.
      if (a.size() == 4) {  // Y M D
        if (items[1].text.size() > 2 || items[2].text.size() > 2) unknown();
        y = num(items[0]);
        m = unsigned(num(items[1]));
        d = unsigned(num(items[2]));
      } else {  // M D Y, month first
        if (a.size() > 2 || items[1].text.size() > 2) unknown();
        const std::string& yt = items[2].text;
        if (yt.size() != 2 && yt.size() != 4) unknown();
        m = unsigned(num(items[0]));
        d = unsigned(num(items[1]));
        y = num(items[2]);
        yearDigits = yt.size();
      }
    } else {  // two numbers
      if (a.size() == 4 && items[1].text.size() <= 2) {  // 2026-04
        y = num(items[0]);
        m = unsigned(num(items[1]));
      } else if (a.size() <= 2 && items[1].text.size() <= 2) {  // 04/17
        m = unsigned(num(items[0]));
        d = unsigned(num(items[1]));
      } else {
        unknown();
      }
    }
  } else {
    m = unsigned(monthOf(items[std::size_t(monthIdx)].text));
    std::vector<const Token*> nums;
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (int(k) != monthIdx) nums.push_back(&items[k]);
    }
    auto isYear = [](const Token* t) { return t->text.size() == 4; };
    auto isDay = [](const Token* t) { return t->text.size() <= 2; };
    if (nums.size() == 1) {
      if (isYear(nums[0])) y = num(*nums[0]);  // "Apr 2026"
      else if (isDay(nums[0])) d = unsigned(num(*nums[0]));
      else unknown();
    } else if (nums.size() == 2) {
      // Year first is accepted only with the month in the middle; "2026 17 Apr" falls through to
      // the error.
      if (monthIdx == 1 && isYear(nums[0]) && isDay(nums[1])) {  // 2026 Apr 17
        y = num(*nums[0]);
        d = unsigned(num(*nums[1]));
      } else if (isDay(nums[0]) && (isYear(nums[1]) || nums[1]->text.size() == 2)) {
        // Apr 17 2026, 17 Apr 2026, April 17, 26
        d = unsigned(num(*nums[0]));
        y = num(*nums[1]);
        yearDigits = nums[1]->text.size();
      } else {
        unknown();
      }
    } else if (!nums.empty()) {
      unknown();
    }
    // A month name alone is not a date; it needs a day or a year beside it.
    if (nums.empty()) unknown();
  }

  y = fullYear(y, yearDigits, dy);
  if (m < 1 || m > 12) throw Failure{"month must be in 1..12"};
  Date result{date::year(y), date::month(m), date::day(d)};
  // The calendar check waits until the year is final, because 29 February depends on it.
  if (!result.ok()) throw Failure{"day is out of range for month"};
  out.date = result;
  return out;
}

}  // namespace

ParsedDateTime parseLenient(std::string_view text, Date defaultDate) {
  try {
    return parseOrThrowFailure(text, defaultDate);
  } catch (const Failure& f) {
    throw DateParseError(f.reason + ": " + std::string(text));
  } catch (const std::out_of_range&) {  // a number too large for stoi
    throw DateParseError("Unknown string format: " + std::string(text));
  }
}

ParsedDateTime parseLenient(std::string_view text) { return parseLenient(text, todayLocal()); }

std::optional<Date> parseDateOrNull(std::string_view text) {
  try {
    // Only the date is returned, so a text holding just a time gives today's local date.
    return parseLenient(text).date;
  } catch (const DateParseError&) {
    return std::nullopt;
  }
}

}  // namespace corvane::mtime
