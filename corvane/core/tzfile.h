#pragma once
// Time zones read from the system's compiled tz database: the TZif files
// under /usr/share/zoneinfo that the tzdata package installs.
//
// Only the zone asked for is read (once, then kept for the life of the
// process), so a program that needs US/Eastern pays for one small file, not
// for a walk over the whole database.
//
// The rules are the file's transition table. An instant after the last
// transition keeps the last offset (tzdata's files list transitions up to
// 2037); the file's closing POSIX rule is not applied. An instant before the
// first transition takes the zone's first standard-time type.
//
// A TZ value may also be a rule in the C library's form instead of a name
// ("EST5", "UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0330>-3:30"); such a
// zone is built from the rule (Zone::fromRule).
//
// Names are the database's ("America/New_York", "US/Eastern", "UTC"), read
// as relative paths below the zone directory. A name that could leave it
// ("../x", "/etc/...") or that names something other than a zone of the
// database ("posix/..", "right/..", "Factory", "posixrules", "zone.tab") is
// not found.
//
// Every function may be called from any thread.
#include <date/date.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tz {

// One period of constant offset: [begin, end).
struct SysInfo {
  date::sys_seconds begin{};
  date::sys_seconds end{};
  std::chrono::seconds offset{0};
  std::chrono::minutes save{0};  // non-zero (one minute) in daylight time
  std::string abbrev;
};

// The periods a wall-clock time falls into.
struct LocalInfo {
  enum Result { unique, nonexistent, ambiguous };
  Result result = unique;
  // unique: the one period. ambiguous: the earlier of the two, `second` the
  // later. nonexistent: the period before the gap, `second` the one after.
  SysInfo first;
  SysInfo second;
};

class Zone {
 public:
  // Reads a TZif file's contents (version 1 to 4). Throws
  // std::invalid_argument naming `name` when the data is not a valid TZif
  // file.
  static std::unique_ptr<Zone> parse(std::string name, std::string_view data);
  // The zone a POSIX TZ rule describes, as the C library reads it:
  // "STD OFFSET [DST [OFFSET] [,START[/TIME],END[/TIME]]]". A name is three
  // or more letters, or "<...>" around three or more letters, digits, "+"
  // and "-"; an offset is [+-]hh[:mm[:ss]] west of Greenwich (hours at most
  // 24); the daylight offset defaults to one hour east of standard time;
  // START and END are Jn (1-365, 29 February never counted), n (0-365) or
  // Mm.w.d (day d of week w, 5 the last, of month m), each at TIME
  // ([+-]hhh[:mm[:ss]], hours at most 167; default 02:00) of the local time
  // then in force. Daylight time without dates follows the United States'
  // rule M3.2.0,M11.1.0, as the C library does without a "posixrules" file
  // (Debian's is New York's, and the two agree from 2007 on). The changes are
  // worked out for the years 1800 to 2399, standard time before them.
  // The zone is named by the text. Throws std::invalid_argument for text
  // that is no such rule.
  static std::unique_ptr<Zone> fromRule(std::string_view rule);

  const std::string& name() const { return name_; }
  SysInfo get_info(date::sys_seconds t) const;
  LocalInfo get_info(date::local_seconds t) const;

 private:
  struct Type {
    std::chrono::seconds offset{0};
    bool dst = false;
    std::string abbrev;
  };
  struct Transition {
    date::sys_seconds at;
    std::size_t type;
  };
  SysInfo period(std::size_t i) const;  // the period that transition i begins

  std::string name_;
  std::vector<Type> types_;
  std::vector<Transition> transitions_;  // ascending; the first at the earliest time
};

// The zone of that name. Throws std::runtime_error
// "<name> not found in timezone database" when there is none.
const Zone* locate_zone(std::string_view name);

// `t` on the wall clock of `zone`, to the microsecond.
date::local_time<std::chrono::microseconds> to_local(const Zone* zone, std::chrono::system_clock::time_point t);

// UTC: the database's, or a built-in one where the database has none.
const Zone* utc_zone();

// The machine's zone: the zone /etc/localtime links to, else the name in
// /etc/timezone. Throws std::runtime_error when neither gives a zone.
const Zone* machine_zone();

// The local zone a value of TZ gives. `tz` null (TZ unset): the machine's
// zone, else the zone file /etc/localtime is, else UTC. Otherwise a zone name ("America/New_York", held to the
// rules of locate_zone), the same after a ':' (":America/New_York"), or the
// absolute path of a zone file ("/usr/share/zoneinfo/Asia/Tokyo"; no "." or
// ".." part), else, with or without the ':', a POSIX rule (Zone::fromRule:
// "EST5", "CET-1CEST,M3.5.0,M10.5.0/3"), tried after the name as the C
// library does, so "EST5EDT" is the database's zone. An empty value is UTC,
// as the C library reads it. A value that gives no zone (an unknown name
// that is no rule either, a file that is no zone file) gives UTC and
// `warning`, the one line saying so.
struct LocalZone {
  const Zone* zone = nullptr;
  std::string warning;
};
LocalZone local_zone_for(const char* tz);

// The process's local zone, for dates and log times alike: local_zone_for
// of TZ as it was at the first call, kept for the life of the process. The
// first call that finds a warning logs it (once per process).
const Zone* current_zone();

}  // namespace corvane::tz
