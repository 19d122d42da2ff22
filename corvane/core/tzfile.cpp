#include "corvane/core/tzfile.h"

#include "corvane/core/log.h"
#include "corvane/core/shown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace corvane::tz {
namespace {

using std::chrono::seconds;

constexpr const char* kZoneDir = "/usr/share/zoneinfo";
// Far larger than any zone file (the biggest are a few KiB).
constexpr std::size_t kMaxFileSize = 1 << 20;

constexpr date::sys_seconds kMin{date::sys_days(date::year::min() / date::January / 1)};
constexpr date::sys_seconds kMax{date::sys_days(date::year::max() / date::December / 31)};

class Reader {
 public:
  Reader(const std::string& name, std::string_view data) : name_(name), data_(data) {}

  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument("time zone " + name_ + ": not a valid TZif file (" + why + ")");
  }
  void need(std::uint64_t n) const {
    if (n > data_.size() - pos_) fail("truncated");
  }
  std::string_view take(std::uint64_t n) {
    need(n);
    auto s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::uint64_t be(std::size_t width) {
    auto s = take(width);
    std::uint64_t v = 0;
    for (unsigned char c : s) v = v << 8 | c;
    return v;
  }
  std::int64_t signedBe(std::size_t width) {
    std::uint64_t v = be(width);
    if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
  }
  void skip(std::uint64_t n) { take(n); }

 private:
  const std::string& name_;
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct Header {
  char version = 0;
  std::uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

Header header(Reader& r) {
  if (r.take(4) != "TZif") r.fail("no TZif magic");
  Header h;
  h.version = r.take(1)[0];
  if (h.version != 0 && (h.version < '2' || h.version > '4')) r.fail("unknown version");
  r.skip(15);
  h.isut = r.be(4);
  h.isstd = r.be(4);
  h.leap = r.be(4);
  h.time = r.be(4);
  h.type = r.be(4);
  h.chars = r.be(4);
  if (h.type == 0 || h.type > 256 || h.chars == 0) r.fail("no local time types");
  if ((h.isut != 0 && h.isut != h.type) || (h.isstd != 0 && h.isstd != h.type)) r.fail("bad indicator counts");
  return h;
}

std::uint64_t blockSize(const Header& h, std::uint64_t timeWidth) {
  return h.time * timeWidth + h.time + h.type * 6 + h.chars + h.leap * (timeWidth + 4) + h.isstd + h.isut;
}

bool validName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  std::size_t from = 0;
  bool first = true;
  while (true) {
    auto slash = name.find('/', from);
    auto part = name.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    // "posix/" repeats the zones under another name and "right/" counts leap
    // seconds; neither is a zone of the database's, nor are its non-zones.
    if (first && (part == "posix" || part == "right")) return false;
    if (slash == std::string_view::npos) return part != "Factory" && part != "posixrules";
    first = false;
    from = slash + 1;
  }
}

// The whole file; false when there is no regular file by that name.
bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxFileSize;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return ok;
}

[[noreturn]] void notFound(std::string_view name) {
  throw std::runtime_error(std::string(name) + " not found in timezone database");
}

// The part of a path after its last "zoneinfo/".
std::string zoneNameOf(const std::string& path) {
  auto pos = path.rfind("zoneinfo");
  if (pos == std::string::npos) throw std::runtime_error("current_zone() failed to find \"zoneinfo\" in " + path);
  auto slash = path.find('/', pos);
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// An absolute path without "." or ".." parts (TZ's file form).
bool validPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t from = 1; from <= path.size();) {
    auto slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(from, slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    from = slash + 1;
  }
  return true;
}

// The zone in the file at `path`, read once and kept under `key` (a
// database name, or for TZ's file form the path itself: the two never meet,
// as no name starts with '/').
const Zone* loadZone(const std::string& key, const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Zone>, std::less<>> zones;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = zones.find(key); it != zones.end()) return it->second.get();
  std::string data;
  if (!readFile(path, data)) notFound(key);
  if (data.compare(0, 4, "TZif") != 0) notFound(key);
  auto zone = Zone::parse(key, data);
  const Zone* z = zone.get();
  zones.emplace(key, std::move(zone));
  return z;
}

// A POSIX TZ rule, read the way the C library reads it (glibc's tzset),
// except that nothing may follow the rule and out-of-range fields are
// refused rather than clamped.
struct RuleText {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos >= s.size(); }
  char peek() const { return done() ? '\0' : s[pos]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  // Up to `maxDigits` decimal digits; nullopt when there is none.
  std::optional<int> number(std::size_t maxDigits) {
    std::size_t from = pos;
    int v = 0;
    while (!done() && s[pos] >= '0' && s[pos] <= '9' && pos - from < maxDigits) v = v * 10 + (s[pos++] - '0');
    if (pos == from) return std::nullopt;
    return v;
  }
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isQuotedNameChar(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-'; }

std::optional<std::string> ruleName(RuleText& r) {
  std::size_t from = r.pos;
  while (!r.done() && isLetter(r.peek())) ++r.pos;
  if (r.pos - from >= 3) return std::string(r.s.substr(from, r.pos - from));
  r.pos = from;
  if (!r.eat('<')) return std::nullopt;
  from = r.pos;
  while (!r.done() && isQuotedNameChar(r.peek())) ++r.pos;
  std::size_t len = r.pos - from;
  if (!r.eat('>') || len < 3) return std::nullopt;
  return std::string(r.s.substr(from, len));
}

// [+-]hh[:mm[:ss]] as seconds, hours at most `maxHours`.
std::optional<std::int64_t> ruleClock(RuleText& r, int maxHours, std::size_t hourDigits) {
  int sign = 1;
  if (r.eat('-')) sign = -1;
  else r.eat('+');
  auto h = r.number(hourDigits);
  if (!h || *h > maxHours) return std::nullopt;
  std::int64_t secs = std::int64_t(*h) * 3600;
  for (int part = 0; part < 2 && r.peek() == ':'; ++part) {
    ++r.pos;
    std::size_t from = r.pos;
    auto v = r.number(2);
    if (!v || r.pos - from != 2 || *v > 59) return std::nullopt;
    secs += part == 0 ? std::int64_t(*v) * 60 : *v;
  }
  return sign * secs;
}

// One change date of a rule and its time of day.
struct ChangeRule {
  enum Kind { julian1, julian0, monthWeekDay } kind = monthWeekDay;
  int day = 0;  // Jn: 1-365; n: 0-365; M: the weekday, 0 (Sunday) to 6
  int month = 0, week = 0;
  std::int64_t secs = 2 * 3600;
};

std::optional<ChangeRule> ruleChange(RuleText& r) {
  ChangeRule c;
  if (r.eat('J')) {
    auto d = r.number(3);
    if (!d || *d < 1 || *d > 365) return std::nullopt;
    c.kind = ChangeRule::julian1;
    c.day = *d;
  } else if (r.eat('M')) {
    auto m = r.number(2);
    if (!m || !r.eat('.')) return std::nullopt;
    auto w = r.number(1);
    if (!w || !r.eat('.')) return std::nullopt;
    auto d = r.number(1);
    if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
    c.kind = ChangeRule::monthWeekDay;
    c.month = *m;
    c.week = *w;
    c.day = *d;
  } else {
    auto d = r.number(3);
    if (!d || *d > 365) return std::nullopt;
    c.kind = ChangeRule::julian0;
    c.day = *d;
  }
  if (r.eat('/')) {
    auto t = ruleClock(r, 167, 3);
    if (!t) return std::nullopt;
    c.secs = *t;
  }
  return c;
}

// The local midnight of the change's day in `year`, as days since 1970.
date::sys_days changeDay(const ChangeRule& c, int year) {
  const date::year y(year);
  const date::sys_days jan1 = date::sys_days(y / date::January / 1);
  switch (c.kind) {
    case ChangeRule::julian1:
      // Day 60 is 1 March in every year.
      return jan1 + date::days(c.day - 1 + (y.is_leap() && c.day >= 60 ? 1 : 0));
    case ChangeRule::julian0:
      return jan1 + date::days(c.day);
    case ChangeRule::monthWeekDay: {
      const auto first = date::sys_days(y / date::month(unsigned(c.month)) / 1);
      const auto last = date::sys_days(y / date::month(unsigned(c.month)) / date::last);
      auto day = first + (date::weekday(unsigned(c.day)) - date::weekday(first));
      day += date::days(7 * (c.week - 1));
      while (day > last) day -= date::days(7);
      return day;
    }
  }
  return jan1;
}

constexpr int kFirstRuleYear = 1800;
constexpr int kEndRuleYear = 2400;

// The zone of a TZ rule, built once and kept.
const Zone* ruleZone(std::string_view rule) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Zone>, std::less<>> zones;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = zones.find(rule); it != zones.end()) return it->second.get();
  auto zone = Zone::fromRule(rule);
  const Zone* z = zone.get();
  zones.emplace(std::string(rule), std::move(zone));
  return z;
}

}  // namespace

std::unique_ptr<Zone> Zone::fromRule(std::string_view text) {
  auto refuse = [&]() -> std::invalid_argument {
    return std::invalid_argument("time zone rule " + shown(text) + ": not a valid POSIX TZ rule");
  };
  RuleText r{text};
  auto stdName = ruleName(r);
  if (!stdName) throw refuse();
  auto stdWest = ruleClock(r, 24, 2);
  if (!stdWest) throw refuse();
  auto zone = std::unique_ptr<Zone>(new Zone());
  zone->name_ = std::string(text);
  const seconds stdOffset(-*stdWest);
  zone->types_.push_back({stdOffset, false, *stdName});
  zone->transitions_.push_back({kMin, 0});
  if (r.done()) return zone;

  auto dstName = ruleName(r);
  if (!dstName) throw refuse();
  seconds dstOffset = stdOffset + std::chrono::hours(1);
  if (!r.done() && r.peek() != ',') {
    auto west = ruleClock(r, 24, 2);
    if (!west) throw refuse();
    dstOffset = seconds(-*west);
  }
  ChangeRule start, end;
  start.month = 3, start.week = 2, start.day = 0;
  end.month = 11, end.week = 1, end.day = 0;
  // A lone trailing comma also means the default dates, as the C library has it.
  if (r.eat(',') && !r.done()) {
    auto a = ruleChange(r);
    if (!a || !r.eat(',')) throw refuse();
    auto b = ruleChange(r);
    if (!b) throw refuse();
    start = *a;
    end = *b;
  }
  if (!r.done()) throw refuse();
  zone->types_.push_back({dstOffset, true, *dstName});

  // Each year's two changes: the start at its time of standard time, the
  // end at its time of daylight time. In order of time, a later change at
  // the same instant overriding an earlier one; southern rules (start after
  // end) come out right, as each instant takes the last change before it.
  std::vector<Transition> changes;
  changes.reserve(2 * (kEndRuleYear - kFirstRuleYear));
  for (int y = kFirstRuleYear; y < kEndRuleYear; ++y) {
    Transition a{date::sys_seconds(changeDay(start, y)) + seconds(start.secs) - stdOffset, 1};
    Transition b{date::sys_seconds(changeDay(end, y)) + seconds(end.secs) - dstOffset, 0};
    changes.push_back(a);
    changes.push_back(b);
  }
  std::stable_sort(changes.begin(), changes.end(), [](const Transition& x, const Transition& y) { return x.at < y.at; });
  auto& tr = zone->transitions_;
  for (const auto& c : changes) {
    if (tr.back().at == c.at) {
      tr.back().type = c.type;
    } else {
      tr.push_back(c);
    }
  }
  // A change to the type already in force ends no period.
  std::vector<Transition> kept;
  for (const auto& t : tr)
    if (kept.empty() || kept.back().type != t.type) kept.push_back(t);
  tr = std::move(kept);
  return zone;
}

std::unique_ptr<Zone> Zone::parse(std::string name, std::string_view data) {
  auto zone = std::unique_ptr<Zone>(new Zone());
  zone->name_ = std::move(name);
  Reader r(zone->name_, data);
  Header h = header(r);
  std::uint64_t width = 4;
  if (h.version != 0) {
    // The 64-bit block follows the 32-bit one and is the one to use.
    r.skip(blockSize(h, 4));
    h = header(r);
    width = 8;
  }
  r.need(blockSize(h, width));
  std::vector<std::int64_t> times(h.time);
  for (auto& t : times) t = r.signedBe(width);
  std::vector<std::size_t> index(h.time);
  for (auto& i : index) {
    i = static_cast<std::size_t>(r.be(1));
    if (i >= h.type) r.fail("transition to an unknown type");
  }
  struct Raw {
    std::int64_t offset;
    bool dst;
    std::size_t abbrev;
  };
  std::vector<Raw> raw(h.type);
  for (auto& t : raw) {
    t.offset = r.signedBe(4);
    auto dst = r.be(1);
    t.abbrev = static_cast<std::size_t>(r.be(1));
    if (dst > 1 || t.offset == INT32_MIN || t.abbrev >= h.chars) r.fail("bad local time type");
    t.dst = dst == 1;
  }
  std::string_view chars = r.take(h.chars);
  // Leap-second records and the indicators do not change civil time here.
  for (const auto& t : raw) {
    auto end = chars.find('\0', t.abbrev);
    if (end == std::string_view::npos) r.fail("unterminated abbreviation");
    zone->types_.push_back({seconds(t.offset), t.dst, std::string(chars.substr(t.abbrev, end - t.abbrev))});
  }
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i] <= times[i - 1]) r.fail("transitions out of order");
  }

  // Before the first transition the zone keeps its first standard time.
  auto& tr = zone->transitions_;
  if (times.empty() || date::sys_seconds(seconds(times.front())) != kMin) {
    std::size_t first = 0;
    for (std::size_t i = 0; i < zone->types_.size(); ++i) {
      if (!zone->types_[i].dst) {
        first = i;
        break;
      }
    }
    tr.push_back({kMin, first});
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    date::sys_seconds at{seconds(times[i])};
    if (at < kMin) continue;
    tr.push_back({at, index[i]});
  }
  // A transition that changes nothing (only the file's bookkeeping, such as
  // a standard/wall indicator) does not end a period.
  std::vector<Transition> kept;
  for (const auto& t : tr) {
    if (!kept.empty()) {
      const Type& a = zone->types_[kept.back().type];
      const Type& b = zone->types_[t.type];
      if (a.offset == b.offset && a.dst == b.dst && a.abbrev == b.abbrev) continue;
    }
    kept.push_back(t);
  }
  tr = std::move(kept);
  return zone;
}

SysInfo Zone::period(std::size_t i) const {
  const Type& t = types_[transitions_[i].type];
  SysInfo s;
  s.begin = transitions_[i].at;
  s.end = i + 1 < transitions_.size() ? transitions_[i + 1].at : kMax;
  s.offset = t.offset;
  s.save = t.dst ? std::chrono::minutes(1) : std::chrono::minutes(0);
  s.abbrev = t.abbrev;
  return s;
}

SysInfo Zone::get_info(date::sys_seconds t) const {
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t,
                             [](date::sys_seconds x, const Transition& tr) { return x < tr.at; });
  std::size_t i = it == transitions_.begin() ? 0 : static_cast<std::size_t>(it - transitions_.begin()) - 1;
  return period(i);
}

LocalInfo Zone::get_info(date::local_seconds lt) const {
  // Offsets are at most a day or so; only the periods whose span, moved by
  // any offset, can hold `lt` are looked at.
  seconds reach(0);
  for (const auto& t : types_) reach = std::max(reach, t.offset < seconds(0) ? -t.offset : t.offset);
  reach += seconds(1);
  date::sys_seconds asSys{lt.time_since_epoch()};
  auto ub = [&](date::sys_seconds x) {
    return static_cast<std::size_t>(std::upper_bound(transitions_.begin(), transitions_.end(), x,
                                                     [](date::sys_seconds v, const Transition& tr) {
                                                       return v < tr.at;
                                                     }) -
                                    transitions_.begin());
  };
  std::size_t lo = ub(asSys - reach), hi = ub(asSys + reach);
  lo = lo == 0 ? 0 : lo - 1;
  auto localBegin = [&](std::size_t j, std::size_t typeOf) {
    return transitions_[j].at.time_since_epoch() + types_[transitions_[typeOf].type].offset;
  };
  auto span = lt.time_since_epoch();
  LocalInfo out;
  int found = 0;
  for (std::size_t j = lo; j < hi && j < transitions_.size() && found < 2; ++j) {
    bool after = j == 0 || localBegin(j, j) <= span;
    bool before = j + 1 >= transitions_.size() || span < localBegin(j + 1, j);
    if (!after || !before) continue;
    (found == 0 ? out.first : out.second) = period(j);
    ++found;
  }
  if (found == 2) {
    out.result = LocalInfo::ambiguous;
    return out;
  }
  if (found == 1) return out;
  for (std::size_t j = std::max<std::size_t>(lo, 1); j <= hi && j < transitions_.size(); ++j) {
    if (localBegin(j, j - 1) <= span && span < localBegin(j, j)) {
      out.result = LocalInfo::nonexistent;
      out.first = period(j - 1);
      out.second = period(j);
      return out;
    }
  }
  // Not reachable for a well-formed table; keep the period of the same
  // reading as UTC rather than fail.
  out.first = get_info(asSys);
  return out;
}

const Zone* locate_zone(std::string_view name) {
  if (!validName(name)) notFound(name);
  return loadZone(std::string(name), std::string(kZoneDir) + "/" + std::string(name));
}

date::local_time<std::chrono::microseconds> to_local(const Zone* zone, std::chrono::system_clock::time_point t) {
  auto us = date::floor<std::chrono::microseconds>(t);
  auto offset = zone->get_info(date::floor<seconds>(us)).offset;
  return date::local_time<std::chrono::microseconds>(us.time_since_epoch() + offset);
}

const Zone* utc_zone() {
  static const Zone* utc = []() -> const Zone* {
    for (const char* name : {"UTC", "Etc/UTC"}) {
      try {
        return locate_zone(name);
      } catch (const std::exception&) {
        // a database without it: the next name, else the built-in zone
      }
    }
    // One type (offset 0, standard time, "UTC"), no transitions.
    static const char kUtc[] =
        "TZif\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"  // magic, version 1, reserved
        "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\0" "\0\0\0\1" "\0\0\0\4"  // counts: 1 type, 4 bytes of names
        "\0\0\0\0\0\0" "UTC";  // the type (offset, dst, name), the name; sizeof counts its NUL
    static const auto builtIn = Zone::parse("UTC", std::string_view(kUtc, sizeof kUtc));
    return builtIn.get();
  }();
  return utc;
}

const Zone* machine_zone() {
  const char* link = "/etc/localtime";
  struct stat st {};
  if (::lstat(link, &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX + 1] = {};
    if (::realpath(link, buf) == nullptr) throw std::runtime_error("current_zone(): cannot resolve /etc/localtime");
    std::string name = zoneNameOf(buf);
    // A link to "posixrules" names no zone; the link's own text may.
    if (name == "posixrules") {
      ssize_t n = ::readlink(link, buf, PATH_MAX);
      if (n <= 0) throw std::runtime_error("current_zone(): cannot read /etc/localtime");
      buf[n] = '\0';
      name = zoneNameOf(buf);
    }
    return locate_zone(name);
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) return locate_zone(line);
  }
  throw std::runtime_error("Could not get current timezone");
}

LocalZone local_zone_for(const char* tz) {
  if (tz == nullptr) {
    try {
      return {machine_zone(), ""};
    } catch (const std::exception&) {
      // /etc/localtime may be a copy of a zone file rather than a link to it.
    }
    try {
      return {loadZone("/etc/localtime", "/etc/localtime"), ""};
    } catch (const std::exception&) {
      return {utc_zone(), ""};
    }
  }
  std::string_view value(tz);
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty()) return {utc_zone(), ""};
  try {
    if (value.front() == '/') {
      if (!validPath(value)) notFound(value);
      // A file of the database is that zone, under its own name.
      std::string_view dir(kZoneDir);
      if (value.size() > dir.size() + 1 && value.substr(0, dir.size()) == dir && value[dir.size()] == '/' &&
          validName(value.substr(dir.size() + 1)))
        return {locate_zone(value.substr(dir.size() + 1)), ""};
      return {loadZone(std::string(value), std::string(value)), ""};
    }
    return {locate_zone(value), ""};
  } catch (const std::exception&) {
    // not a zone of the database: perhaps a rule
  }
  if (value.front() != '/') {
    try {
      return {ruleZone(value), ""};
    } catch (const std::invalid_argument&) {
      // neither a zone nor a rule
    }
  }
  return {utc_zone(), "TZ " + shown(tz) + " names no time zone; dates and log times are in UTC"};
}

const Zone* current_zone() {
  static const LocalZone local = local_zone_for(std::getenv("TZ"));
  // Logged after the zone is set, so the logger's own call finds it.
  static std::atomic<bool> warned{false};
  if (!local.warning.empty() && !warned.exchange(true)) logger::warning(local.warning);
  return local.zone;
}

}  // namespace corvane::tz
