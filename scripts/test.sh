#!/bin/bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTRAVIK_SANITIZE=ON -DSTRAVIK_TESTS=ON
# Sanitized coroutine code is memory-hungry to compile: one job per 1.5 GiB
# of available memory, at most one per core.
avail_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
jobs=$(( avail_kb / 1572864 ))
(( jobs < 1 )) && jobs=1
(( jobs > $(nproc) )) && jobs=$(nproc)
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build/test
ctest --output-on-failure --timeout 600 -j "$(nproc)"
