#include "corvane/core/tzfile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono;
namespace tz = corvane::tz;

namespace {

date::sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return date::sys_days(date::year(y) / date::month(m) / date::day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

date::local_seconds wall(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return date::local_days(date::year(y) / date::month(m) / date::day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// A TZif file of the given version with these transitions and types (each
// type: offset, daylight flag, abbreviation).
struct Type {
  std::int32_t offset;
  bool dst;
  std::string abbrev;
};
std::string tzif(char version, const std::vector<std::int64_t>& times, const std::vector<std::uint8_t>& index,
                 const std::vector<Type>& types) {
  std::string chars;
  std::vector<std::uint8_t> at;
  for (const auto& t : types) {
    at.push_back(static_cast<std::uint8_t>(chars.size()));
    chars += t.abbrev + '\0';
  }
  auto put = [](std::string& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto block = [&](std::string& out, char ver, int width) {
    out += "TZif";
    out += ver;
    out += std::string(15, '\0');
    for (std::uint64_t c : {0ul, 0ul, 0ul, times.size(), types.size(), chars.size()}) put(out, c, 4);
    for (auto t : times) put(out, static_cast<std::uint64_t>(t), width);
    for (auto i : index) out += static_cast<char>(i);
    for (std::size_t i = 0; i < types.size(); ++i) {
      put(out, static_cast<std::uint32_t>(types[i].offset), 4);
      out += static_cast<char>(types[i].dst ? 1 : 0);
      out += static_cast<char>(at[i]);
    }
    out += chars;
  };
  std::string out;
  block(out, version, 4);
  if (version != 0) {
    block(out, version, 8);
    out += "\nAAA1BBB\n";
  }
  return out;
}

// Standard time "AAA" at UTC-1, daylight time "BBB" at UTC from 1000 to
// 100000.
std::string sample(char version) {
  return tzif(version, {1000, 100000}, {1, 0}, {{-3600, false, "AAA"}, {0, true, "BBB"}});
}

}  // namespace

TEST(TzFile, NewYorkPeriodsAcrossDaylightSavingChanges) {
  struct Case {
    const char* name;
    date::sys_seconds t;
    seconds offset;
    const char* abbrev;
    date::sys_seconds begin, end;
  };
  const auto spring25 = utc(2025, 3, 9, 7, 0), autumn25 = utc(2025, 11, 2, 6, 0);
  const auto spring26 = utc(2026, 3, 8, 7, 0), autumn26 = utc(2026, 11, 1, 6, 0);
  const std::vector<Case> cases = {
      {"last second of standard time", spring26 - seconds(1), hours(-5), "EST", autumn25, spring26},
      {"first second of daylight time", spring26, hours(-4), "EDT", spring26, autumn26},
      {"last second of daylight time", autumn26 - seconds(1), hours(-4), "EDT", spring26, autumn26},
      {"first second of standard time again", autumn26, hours(-5), "EST", autumn26, utc(2027, 3, 14, 7, 0)},
      {"summer 2025", utc(2025, 7, 1, 12, 0), hours(-4), "EDT", spring25, autumn25},
  };
  for (const char* zone : {"America/New_York", "US/Eastern"}) {
    const tz::Zone* z = tz::locate_zone(zone);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->name(), zone);
    for (const auto& c : cases) {
      auto i = z->get_info(c.t);
      EXPECT_EQ(i.offset, c.offset) << zone << ": " << c.name;
      EXPECT_EQ(i.abbrev, c.abbrev) << zone << ": " << c.name;
      EXPECT_EQ(i.begin, c.begin) << zone << ": " << c.name;
      EXPECT_EQ(i.end, c.end) << zone << ": " << c.name;
      EXPECT_EQ(i.save != minutes(0), std::string(c.abbrev) == "EDT") << zone << ": " << c.name;
    }
  }
  // Before the zone's first rule: local mean time. After the table (2037):
  // the last offset stays.
  const tz::Zone* ny = tz::locate_zone("America/New_York");
  auto lmt = ny->get_info(utc(1850, 1, 1, 0, 0));
  EXPECT_EQ(lmt.abbrev, "LMT");
  EXPECT_EQ(lmt.offset, -(hours(4) + minutes(56) + seconds(2)));
  EXPECT_EQ(ny->get_info(utc(2045, 7, 1, 0, 0)).abbrev, "EST");
  EXPECT_EQ(tz::locate_zone("UTC")->get_info(utc(2026, 7, 1, 0, 0)).offset, seconds(0));
}

TEST(TzFile, NewYorkWallTimesInTheGapAndTheRepeat) {
  struct Case {
    const char* name;
    date::local_seconds t;
    tz::LocalInfo::Result result;
    const char* first;
    const char* second;  // "" when unique
  };
  const std::vector<Case> cases = {
      {"before the spring gap", wall(2026, 3, 8, 1, 59, 59), tz::LocalInfo::unique, "EST", ""},
      {"start of the gap", wall(2026, 3, 8, 2, 0), tz::LocalInfo::nonexistent, "EST", "EDT"},
      {"end of the gap", wall(2026, 3, 8, 2, 59, 59), tz::LocalInfo::nonexistent, "EST", "EDT"},
      {"after the gap", wall(2026, 3, 8, 3, 0), tz::LocalInfo::unique, "EDT", ""},
      {"before the autumn repeat", wall(2026, 11, 1, 0, 59, 59), tz::LocalInfo::unique, "EDT", ""},
      {"start of the repeat", wall(2026, 11, 1, 1, 0), tz::LocalInfo::ambiguous, "EDT", "EST"},
      {"end of the repeat", wall(2026, 11, 1, 1, 59, 59), tz::LocalInfo::ambiguous, "EDT", "EST"},
      {"after the repeat", wall(2026, 11, 1, 2, 0), tz::LocalInfo::unique, "EST", ""},
  };
  const tz::Zone* ny = tz::locate_zone("America/New_York");
  for (const auto& c : cases) {
    auto i = ny->get_info(c.t);
    EXPECT_EQ(i.result, c.result) << c.name;
    EXPECT_EQ(i.first.abbrev, c.first) << c.name;
    if (c.result != tz::LocalInfo::unique) {
      EXPECT_EQ(i.second.abbrev, c.second) << c.name;
    }
  }
}

TEST(TzFile, UnknownAndUnsafeNamesAreNotFound) {
  const std::vector<std::string> names = {
      "Nowhere/Else", "", "America", "America/", "America//New_York", "/etc/localtime", "../../etc/passwd",
      "America/../Etc/UTC", "./UTC", "posix/America/New_York", "right/UTC", "Factory", "posixrules", "zone.tab",
      std::string("UTC\0/x", 6),
  };
  for (const auto& n : names) {
    try {
      tz::locate_zone(n);
      ADD_FAILURE() << "found: " << n;
    } catch (const std::runtime_error& e) {
      // (what() ends at the NUL of the last name)
      EXPECT_EQ(std::string(e.what()), (n + " not found in timezone database").c_str());
    }
  }
  // A known zone is read once and kept.
  EXPECT_EQ(tz::locate_zone("Etc/UTC"), tz::locate_zone("Etc/UTC"));
}

TEST(TzFile, ReadsVersionOneAndLaterFiles) {
  for (char version : {'\0', '2', '3'}) {
    auto z = tz::Zone::parse("Test/Zone", sample(version));
    auto at = [&](std::int64_t s) { return z->get_info(date::sys_seconds(seconds(s))); };
    EXPECT_EQ(at(999).abbrev, "AAA");
    EXPECT_EQ(at(999).offset, seconds(-3600));
    EXPECT_EQ(at(1000).abbrev, "BBB");
    EXPECT_EQ(at(1000).begin, date::sys_seconds(seconds(1000)));
    EXPECT_EQ(at(1000).end, date::sys_seconds(seconds(100000)));
    EXPECT_EQ(at(100000).abbrev, "AAA");
    // The wall clock jumps from -2600 to 1000 at the first change.
    EXPECT_EQ(z->get_info(date::local_seconds(seconds(500))).result, tz::LocalInfo::nonexistent);
  }
}

TEST(TzFile, MalformedFilesAreRefusedWithTheZoneName) {
  const std::string good = sample('2');
  // Every truncation: refused, never read past the end.
  for (std::size_t n = 0; n < good.size() - 9; ++n) {
    EXPECT_THROW(tz::Zone::parse("Cut/Zone", good.substr(0, n)), std::invalid_argument) << n;
  }
  struct Case {
    const char* name;
    std::string data;
  };
  std::string badMagic = good;
  badMagic[0] = 'X';
  const std::vector<Case> cases = {
      {"bad magic", badMagic},
      {"transition to a missing type", tzif('2', {1000}, {7}, {{0, false, "UTC"}})},
      {"transitions out of order", tzif('2', {2000, 1000}, {0, 0}, {{0, false, "UTC"}})},
      {"no types", tzif('2', {}, {}, {})},
      {"bad daylight flag", [] {
         std::string s = tzif(0, {}, {}, {{0, false, "UTC"}});
         s[44 + 4] = 2;
         return s;
       }()},
      {"abbreviation out of range", [] {
         std::string s = tzif(0, {}, {}, {{0, false, "UTC"}});
         s[44 + 5] = 9;
         return s;
       }()},
      {"unterminated abbreviation", [] {
         std::string s = tzif(0, {}, {}, {{0, false, "UTC"}});
         s.back() = 'X';
         return s;
       }()},
  };
  for (const auto& c : cases) {
    try {
      tz::Zone::parse("Bad/Zone", c.data);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Bad/Zone"), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

namespace {

// A copy of a database file outside the zone directory, removed afterwards.
struct ZoneFileCopy {
  std::filesystem::path path;
  explicit ZoneFileCopy(const std::string& name) {
    path = std::filesystem::temp_directory_path() / ("tzcopy-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::copy_file("/usr/share/zoneinfo/" + name, path);
  }
  ~ZoneFileCopy() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

std::string isoDate(date::sys_seconds t, const tz::Zone* z) {
  auto local = tz::to_local(z, std::chrono::system_clock::time_point(t));
  return date::format("%F %H:%M", date::floor<minutes>(local));
}

}  // namespace

// Each form of TZ against the wall clock it gives at two fixed instants (so
// the table holds at any hour): 2026-12-27 04:23 UTC, when New York is still
// on the 26th, and 11:00 UTC, when Kiritimati is on the 28th.
TEST(TzFile, TheLocalZoneIsTZsNameOrFileElseUTCWithOneWarning) {
  const auto early = utc(2026, 12, 27, 4, 23), late = utc(2026, 12, 27, 11, 0);
  ZoneFileCopy tokyo("Asia/Tokyo");
  struct Case {
    std::string tz;
    std::string name;  // of the zone given
    const char* early;
    const char* late;
    bool warns;
  };
  const std::string utcWall[] = {"2026-12-27 04:23", "2026-12-27 11:00"};
  const std::vector<Case> cases = {
      {"America/New_York", "America/New_York", "2026-12-26 23:23", "2026-12-27 06:00", false},
      {":America/New_York", "America/New_York", "2026-12-26 23:23", "2026-12-27 06:00", false},
      {"/usr/share/zoneinfo/America/New_York", "America/New_York", "2026-12-26 23:23", "2026-12-27 06:00", false},
      {"Pacific/Kiritimati", "Pacific/Kiritimati", "2026-12-27 18:23", "2026-12-28 01:00", false},
      {":Etc/GMT+12", "Etc/GMT+12", "2026-12-26 16:23", "2026-12-26 23:00", false},
      {tokyo.path.string(), tokyo.path.string(), "2026-12-27 13:23", "2026-12-27 20:00", false},
      {":" + tokyo.path.string(), tokyo.path.string(), "2026-12-27 13:23", "2026-12-27 20:00", false},
      // The C library's reading of an empty TZ.
      {"", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), false},
      {":", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), false},
      // Names no zone: UTC and the warning.
      {"Nowhere/Else", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      // POSIX rules, after the database's names.
      {"EST5", "EST5", "2026-12-26 23:23", "2026-12-27 06:00", false},
      {":EST5", "EST5", "2026-12-26 23:23", "2026-12-27 06:00", false},
      {"UTC0", "UTC0", utcWall[0].c_str(), utcWall[1].c_str(), false},
      {"<+0330>-3:30", "<+0330>-3:30", "2026-12-27 07:53", "2026-12-27 14:30", false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-27 05:23", "2026-12-27 12:00", false},
      {"<+14>-14", "<+14>-14", "2026-12-27 18:23", "2026-12-28 01:00", false},
      {"EST5EDT", "EST5EDT", "2026-12-26 23:23", "2026-12-27 06:00", false},  // the database's zone of that name
      {"EST5x", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"E5", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"EST25", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"EST5EDT,M3.2.0", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"America", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"../../usr/share/zoneinfo/Asia/Tokyo", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"/usr/share/zoneinfo/../zoneinfo/Asia/Tokyo", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"/usr/share/zoneinfo/./Asia/Tokyo", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"right/Asia/Tokyo", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"/etc/passwd", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"/nonexistent/zone", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
      {"/usr/share/zoneinfo", "UTC", utcWall[0].c_str(), utcWall[1].c_str(), true},
  };
  for (const auto& c : cases) {
    auto local = tz::local_zone_for(c.tz.c_str());
    ASSERT_NE(local.zone, nullptr) << c.tz;
    EXPECT_EQ(local.zone->name(), c.name) << c.tz;
    EXPECT_EQ(isoDate(early, local.zone), c.early) << c.tz;
    EXPECT_EQ(isoDate(late, local.zone), c.late) << c.tz;
    if (c.warns) {
      EXPECT_EQ(local.warning, "TZ '" + c.tz + "' names no time zone; dates and log times are in UTC") << c.tz;
    } else {
      EXPECT_EQ(local.warning, "") << c.tz;
    }
  }
}

// TZ unset: the machine's zone, as the C library reads it (or UTC where the
// machine names none).
TEST(TzFile, WithoutTZTheLocalZoneIsTheMachinesAsTheCLibraryReadsIt) {
  std::optional<std::string> saved;
  if (const char* v = std::getenv("TZ")) saved = v;
  ::unsetenv("TZ");
  ::tzset();
  auto local = tz::local_zone_for(nullptr);
  EXPECT_EQ(local.warning, "");
  for (auto t : {utc(2026, 1, 15, 12, 0), utc(2026, 7, 15, 12, 0), utc(2026, 12, 27, 4, 23)}) {
    std::time_t secs = t.time_since_epoch().count();
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    EXPECT_EQ(local.zone->get_info(t).offset, seconds(tm.tm_gmtoff)) << local.zone->name();
  }
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  ::tzset();
}

namespace {

// The C library's reading of `rule` at `t`: offset, daylight flag and
// abbreviation.
struct CView {
  long offset;
  bool dst;
  std::string abbrev;
};
CView cLibrary(const std::string& rule, date::sys_seconds t) {
  ::setenv("TZ", rule.c_str(), 1);
  ::tzset();
  std::time_t secs = t.time_since_epoch().count();
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return {tm.tm_gmtoff, tm.tm_isdst > 0, tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace

// Rules in each form the C library reads (names plain and quoted, offsets
// with minutes, the three kinds of date, times past 24 h and negative, the
// southern hemisphere, daylight time all year, the default dates) against
// the C library itself: every 6 hours over four years, and on both sides of
// each change it makes.
TEST(TzFile, RuleZonesAgreeWithTheCLibrary) {
  std::optional<std::string> saved;
  if (const char* v = std::getenv("TZ")) saved = v;
  struct Case {
    std::string rule;
    int changes;  // in the four years
  };
  const std::vector<Case> cases = {
      {"EST5", 0},
      {"UTC0", 0},
      {"<+0330>-3:30", 0},
      {"<-03>3", 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 8},
      {"EST5EDT,M3.2.0/2:00:00,M11.1.0/2:00:00", 8},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 8},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", 8},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", 8},
      {"IST-2IDT,M3.4.4/26,M10.5.0", 8},
      {"ABC3DEF,J60/2,J300/1:30", 8},
      {"ABC-5:30DEF-6:45:15,59,300", 8},
  };
  const auto from = utc(2024, 1, 1, 0, 0), to = utc(2028, 1, 1, 0, 0);
  for (const auto& [rule, expected] : cases) {
    auto zone = tz::Zone::fromRule(rule);
    EXPECT_EQ(zone->name(), rule);
    auto check = [&](date::sys_seconds t) {
      auto ours = zone->get_info(t);
      auto theirs = cLibrary(rule, t);
      EXPECT_EQ(ours.offset.count(), theirs.offset) << rule << " at " << date::format("%F %T", t);
      EXPECT_EQ(ours.save != minutes(0), theirs.dst) << rule << " at " << date::format("%F %T", t);
      EXPECT_EQ(ours.abbrev, theirs.abbrev) << rule << " at " << date::format("%F %T", t);
      return ours;
    };
    int changes = 0;
    for (auto t = from; t < to; t += hours(6)) {
      auto period = check(t);
      if (period.end < to && period.end > t && period.end <= t + hours(6)) {
        check(period.end - seconds(1));
        check(period.end);
        ++changes;
      }
    }
    EXPECT_EQ(changes, expected) << rule;
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Where the C library goes its own way: daylight time without dates takes
// the United States' dates at 02:00 local time (glibc shifts the changes it
// copies from a "posixrules" file by the offsets' difference, an hour or
// two off), and a rule whose daylight time ends as the next year's starts is
// daylight time all year (glibc has standard time for the first hours of
// each UTC year).
TEST(TzFile, RuleZonesWithoutDatesAndWithDaylightTimeAllYear) {
  auto us = tz::Zone::fromRule("ABC4DEF,M3.2.0,M11.1.0");
  for (const char* rule : {"ABC+4DEF", "ABC4DEF,"}) {
    auto zone = tz::Zone::fromRule(rule);
    for (auto t = utc(2024, 1, 1, 0, 0); t < utc(2028, 1, 1, 0, 0); t += minutes(30)) {
      EXPECT_EQ(zone->get_info(t).abbrev, us->get_info(t).abbrev) << rule << " at " << date::format("%F %T", t);
      EXPECT_EQ(zone->get_info(t).offset, us->get_info(t).offset) << rule << " at " << date::format("%F %T", t);
    }
    EXPECT_EQ(zone->get_info(utc(2026, 3, 8, 6, 0) - seconds(1)).abbrev, "ABC") << rule;
    EXPECT_EQ(zone->get_info(utc(2026, 3, 8, 6, 0)).abbrev, "DEF") << rule;
    EXPECT_EQ(zone->get_info(utc(2026, 11, 1, 5, 0) - seconds(1)).abbrev, "DEF") << rule;
    EXPECT_EQ(zone->get_info(utc(2026, 11, 1, 5, 0)).abbrev, "ABC") << rule;
  }
  auto always = tz::Zone::fromRule("EST5EDT4,0/0,J365/25");
  for (auto t : {utc(1900, 6, 1, 0, 0), utc(2025, 1, 1, 0, 0), utc(2025, 12, 31, 23, 59), utc(2026, 1, 1, 4, 59),
                 utc(2026, 7, 1, 0, 0), utc(2300, 1, 1, 2, 0)}) {
    EXPECT_EQ(always->get_info(t).abbrev, "EDT") << date::format("%F %T", t);
    EXPECT_EQ(always->get_info(t).offset, hours(-4)) << date::format("%F %T", t);
  }
}

// Wall times of a rule's changes: the spring gap and the autumn repeat, as
// for a zone of the database.
TEST(TzFile, RuleZonesHaveTheGapAndTheRepeat) {
  auto cet = tz::Zone::fromRule("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(cet->get_info(wall(2026, 3, 29, 1, 59, 59)).result, tz::LocalInfo::unique);
  auto gap = cet->get_info(wall(2026, 3, 29, 2, 30));
  EXPECT_EQ(gap.result, tz::LocalInfo::nonexistent);
  EXPECT_EQ(gap.first.abbrev, "CET");
  EXPECT_EQ(gap.second.abbrev, "CEST");
  EXPECT_EQ(gap.second.begin, utc(2026, 3, 29, 1, 0));
  auto repeat = cet->get_info(wall(2026, 10, 25, 2, 30));
  EXPECT_EQ(repeat.result, tz::LocalInfo::ambiguous);
  EXPECT_EQ(repeat.first.abbrev, "CEST");
  EXPECT_EQ(repeat.second.abbrev, "CET");
  EXPECT_EQ(repeat.second.begin, utc(2026, 10, 25, 1, 0));
  EXPECT_EQ(cet->get_info(wall(2026, 10, 25, 3, 0)).result, tz::LocalInfo::unique);

  for (const char* bad : {"", "EST", "ES5", "EST5x", "<AB>5", "<ABC5", "EST25", "EST5:60", "EST5:3", "EST5EDT,M3.2.0",
                          "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0",
                          "EST5EDT,J0,J100", "EST5EDT,366,100", "EST5EDT,M3.2.0/168,M11.1.0", "EST5EDT,M3.2.0,M11.1.0,",
                          "EST 5", "EST5EDT25"}) {
    EXPECT_THROW(tz::Zone::fromRule(bad), std::invalid_argument) << bad;
  }
}
