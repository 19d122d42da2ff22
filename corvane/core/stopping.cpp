/*
 * Keeps one token per thread; a Scope swaps its own in and puts the previous one back, so Scopes
 * nest.
 */
#include "corvane/core/stopping.h"

#include <utility>

namespace corvane::stopping {

namespace {
thread_local std::stop_token tCurrent;
}  // namespace

std::stop_token current() { return tCurrent; }

Scope::Scope(std::stop_token token) : previous_(std::exchange(tCurrent, std::move(token))) {}

Scope::~Scope() { tCurrent = std::move(previous_); }

}  // namespace corvane::stopping
