#pragma once
// Whether a line did what it asked: the reading of a command's result that a
// script's exit status follows.
//
// The common reading: an error record, false, or a record whose "failed"
// list is not empty says that what was asked was not done; anything else
// (null, true, a record, a list) that it was. A command whose false is a
// plain answer ("none found"), or whose result tells of a failure in a way
// of its own, declares its reading from its module's load()
// (`readsResultsAs`), next to its class.
//
// Lines that run apart from the ones the console reads (a scheduled line)
// are judged the same way by whoever runs them and noted here
// (`noteFailedLine`); the console reads the count when a run ends. Use from
// the console loop's thread.
#include "corvane/core/value.h"
#include "corvane/dispatch/dispatch.h"

#include <cstdint>
#include <functional>
#include <string>

namespace stravik::cmds {

// The common reading.
bool resultSaysNotDone(const corvane::Value& result);
// Declares the reading of `cls`'s results (replacing any earlier one).
void readsResultsAs(const corvane::dispatch::CommandClass& cls, std::function<bool(const corvane::Value&)> notDone);
// The reading of the class that `word` names (case-blind, aliases too), the
// common one for a word that names no class or a class that declared none.
bool lineNotDone(const std::string& word, const corvane::Value& result);
// The reading of a whole typed line's result: its first word's.
bool typedLineNotDone(const std::string& line, const corvane::Value& result);

// A line run apart from the console's own (a scheduled one) did not do what
// it asked; the count of such lines in this process.
void noteFailedLine();
std::uint64_t failedLines();

}  // namespace stravik::cmds
