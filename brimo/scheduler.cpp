/*
 * Keeps jobs under unique names in a map that is updated from both sides: create adds a job and
 * hooks its end, while cancel and that hook remove it. The shared alive_ flag lets a hook that
 * fires after destruction return before it touches the map.
 */
#include "brimo/scheduler.h"

#include <stdexcept>

namespace brimo {

Scheduler::Scheduler(asio::any_io_executor ex) : jobs_(std::move(ex), "scheduler"), alive_(std::make_shared<bool>(true)) {}

Scheduler::~Scheduler() {
  *alive_ = false;
  // With alive_ already false, callbacks fired by these stops leave the map alone while it is
  // being walked.
  for (auto& [name, job] : entries_) job->stop();
}

std::vector<Scheduler::Entry> Scheduler::entries() const {
  std::vector<Entry> out;
  for (const auto& [name, job] : entries_) out.push_back(job);
  return out;
}

Scheduler::Entry Scheduler::create(const std::string& name, corvane::jobs::JobCoroutine routine,
                                   std::shared_ptr<corvane::jobs::BGSchedule> schedule, corvane::Value meta) {
  if (entries_.contains(name)) throw std::invalid_argument("scheduler: name already scheduled: " + name);
  auto job = jobs_.create({.name = name,
                           .coroutine = std::move(routine),
                           .id = {},
                           .schedule = std::move(schedule),
                           .final = {},
                           .meta = std::move(meta)});
  entries_.insert_or_assign(name, job);
  // A job that ends on its own leaves; a newer entry of the same name stays.
  job->add_done_callback(corvane::jobs::makeFinal([this, alive = alive_, name](corvane::jobs::JobRunner& j) {
    if (!*alive) return;
    auto it = entries_.find(name);
    if (it != entries_.end() && it->second.get() == &j) entries_.erase(name);
  }));
  return job;
}

std::vector<Scheduler::Entry> Scheduler::cancel(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return {};
  Entry job = it->second;
  // The entry goes before the job stops, so a done callback fired by the stop finds nothing of
  // this job to erase.
  entries_.erase(name);
  job->stop();
  return {job};
}

void Scheduler::report() const {
  for (const auto& [name, job] : entries_) job->report();
}

}  // namespace brimo
