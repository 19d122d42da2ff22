/*
 * Times segments and a whole scope from two start readings. enter() sets both, log() reports the
 * time since start and then moves start forward, and exit() reports the total from start_global,
 * which log() leaves alone. step() reaches log() through the shared count, so enter() has to come
 * first.
 */
#include "corvane/jobs/timer.h"

#include "corvane/core/clock.h"
#include "corvane/core/log.h"

#include <stdexcept>

namespace corvane::jobs {
namespace {

std::string extraText(const Value& extra) {
  if (!truthy(extra)) return {};
  std::string text;
  // Only true gets here, as false already gave an empty text. In the branches below 1234567
  // becomes "1,234,567" and 2.5 becomes "2.5000".
  if (extra.is_boolean()) {
    text = "1";
  } else if (extra.is_number_integer()) {
    text = py::fmt("{:,}", extra);
  } else if (extra.is_number_float()) {
    text = py::fmt("{:,.4f}", extra);
  } else {
    text = py::str(extra);
  }
  return " (" + text + ")";
}

}  // namespace

Timer::Timer(std::string given, std::int64_t every_) : name(given.empty() ? "" : "[" + given + "] "), every(every_) {
  if (every == 0) throw std::invalid_argument("Timer: every must not be 0");
}

void Timer::enter() {
  start = clock::monotonic();
  start_global = start;
}

void Timer::step() {
  ++count;
  if (count % every == 0) log(count);
}

void Timer::log(const Value& extra) {
  if (!start) throw std::logic_error("Timer: log called before the timer was entered");
  end = clock::monotonic();
  interval = *end - *start;
  // Without steps, end and interval are refreshed but start stays, so the segment goes on.
  if (count == 0) return;
  auto text = extraText(extra);
  start = clock::monotonic();
  logger::info("{}Duration{}: {:,.4f}", name, text, *interval);
}

void Timer::exit() {
  if (!start_global) throw std::logic_error("Timer: exit called before the timer was entered");
  if (count != 0) log(count);
  end = clock::monotonic();
  interval = *end - *start;
  logger::info("{}Duration: {:,.4f}", name, *end - *start_global);
}

Timer::Scope::~Scope() {
  // An exception leaving the destructor would end the process through std::terminate.
  try {
    t_.exit();
  } catch (...) {
    logger::exception("{}Timer exit failed", t_.name);
  }
}

}  // namespace corvane::jobs
