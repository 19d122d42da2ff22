#pragma once
// Scheduler: the console's named, scheduled jobs (the scheduled command
// lines of cron-add), on a job registry of their own, apart from the
// background tasks.
//
// Entries are keyed by a unique name and iterate in creation order. An entry
// is its JobRunner (name, schedule, meta). It leaves the scheduler when it is
// cancelled (at once, and its job is stopped) or when its job ends on its
// own. Use from the console loop's thread; the scheduler stops the jobs
// still pending when it goes.
#include "corvane/jobs/jobrunner.h"
#include "corvane/dispatch/ordered_map.h"

#include <memory>
#include <string>
#include <vector>

namespace brimo {

class Scheduler {
 public:
  using Entry = std::shared_ptr<corvane::jobs::JobRunner>;

  explicit Scheduler(asio::any_io_executor ex);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  bool contains(const std::string& name) const { return entries_.contains(name); }
  std::size_t size() const { return entries_.size(); }
  // The entries, earliest created first.
  std::vector<Entry> entries() const;

  // Creates the entry's job on `schedule` (null: one run now). Throws
  // std::invalid_argument when the name is taken.
  Entry create(const std::string& name, corvane::jobs::JobCoroutine routine,
               std::shared_ptr<corvane::jobs::BGSchedule> schedule, corvane::Value meta);
  // Removes the entry of `name` and stops its job; the removed entries
  // (empty when there was none).
  std::vector<Entry> cancel(const std::string& name);
  // Logs each entry's report.
  void report() const;

 private:
  corvane::jobs::JobRunners jobs_;
  corvane::OrderedMap<std::string, Entry> entries_;
  std::shared_ptr<bool> alive_;
};

}  // namespace brimo
