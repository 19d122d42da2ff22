#!/bin/bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite; then builds the
# console as scripts/start.sh does (Release, libraries linked from their
# archives) with the benchmarks, runs that console as a user would, and runs
# every benchmark's check mode. A failing step ends the run with one line
# naming it ("CI step failed: ..."); a build that prints a warning fails too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

fail() {
  # A build that runs out of disk or memory may print nothing of its own, so
  # the line before the verdict says what the machine had left.
  echo "machine at failure: $(df -h --output=avail "$root" | tail -n1 | tr -d ' ') free on the build's disk," \
    "$(awk '/MemAvailable/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) of memory available" >&2
  echo "CI step failed: $*" >&2
  exit 1
}

# Builds are warning-free: each build's output is kept in build/logs/ and a
# line with "warning:" in it (compiler, linker, Bison, ninja) fails the step,
# every such line printed. ccache replays a cached compile's output, warnings
# included, so a warm cache hides none.
logs=$root/build/logs
mkdir -p "$logs"
# logged LOG COMMAND...: runs COMMAND with its output shown and kept in LOG.
logged() {
  local log=$1
  shift
  "$@" 2>&1 | tee "$log"
}
# no_warnings LOG STEP
no_warnings() {
  local found
  found=$(grep -n 'warning:' "$1" || true)
  if [[ -n $found ]]; then
    echo "$found" >&2
    fail "$2: $(wc -l <<<"$found") warning line(s), the first: ${found%%$'\n'*}"
  fi
}

# The benchmarks' peers (pandas, uvloop, ZeroMQ ...) too: a check whose peer
# is missing fails.
scripts/deps.sh --bench || fail "installing the packages (scripts/deps.sh --bench)"

# Sanitized coroutine code is memory-hungry to compile: one job per 1.5 GiB
# of available memory, at most one per core; STRAVIK_BUILD_JOBS sets it.
avail_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
jobs=$(( avail_kb / 1572864 ))
(( jobs < 1 )) && jobs=1
(( jobs > $(nproc) )) && jobs=$(nproc)
jobs=${STRAVIK_BUILD_JOBS:-$jobs}

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTRAVIK_SANITIZE=ON -DSTRAVIK_TESTS=ON \
  || fail "configuring the sanitized build"
logged "$logs/test.log" cmake --build build/test -j "$jobs" || fail "building the sanitized tree"
no_warnings "$logs/test.log" "building the sanitized tree (and the console fuzz target)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/test && ctest --output-on-failure --timeout 600 -j "$(nproc)") || fail "the sanitized test suite (ctest output above)"

# The tests that read dates or times (label "dates") once more, under the
# zones 26 hours apart whose dates differ from UTC's: Kiritimati's from 10:00
# UTC on, Etc/GMT+12's until 12:00 UTC. A test that takes the machine's zone
# or the hour for granted fails here at any hour of the day.
for zone in Pacific/Kiritimati Etc/GMT+12; do
  (cd build/test && TZ=$zone ctest -L dates --output-on-failure --timeout 600 -j "$(nproc)") \
    || fail "the date tests under TZ=$zone (ctest output above)"
done

# The console exactly as scripts/start.sh leaves it (its own configure and
# build of build/release; --help only shows that it starts), then the same
# tree with the benchmarks.
scripts/start.sh --help >"$logs/start.log" 2>&1 \
  || { cat "$logs/start.log" >&2; fail "building or starting the console as scripts/start.sh does"; }
no_warnings "$logs/start.log" "building the console as scripts/start.sh does"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRAVIK_TESTS=OFF -DSTRAVIK_STATIC_DEPS=ON \
  -DSTRAVIK_BENCH=ON >/dev/null || fail "configuring the Release build with the benchmarks"
logged "$logs/release.log" cmake --build build/release -j "$jobs" || fail "building the benchmarks (Release)"
no_warnings "$logs/release.log" "building the benchmarks (Release)"

/usr/bin/python3 tests/extra/release/check_release.py build/release/stravik/brimo \
  build/test/tests/extra/tools/yahoo-serve || fail "the Release console (the line above says which check)"

# Every benchmark program's check mode: both sides of each comparison once,
# at a small size, their results compared.
mismatches=()
for b in build/release/bench/bench_*; do
  [[ -x $b ]] || continue
  name=$(basename "$b")
  echo "== $name --check"
  if ! out=$(cd "$root" && timeout 600 "$b" --check 2>&1); then
    echo "$out"
    bad=$(grep -m1 'MISMATCH' <<<"$out" || true)
    mismatches+=("$name: ${bad:-$(tail -n1 <<<"$out")}")
  else
    echo "$out"
  fi
done
# The start-up benchmark's: -c lines (one command module loaded) read as the
# same lines piped (every module loaded).
echo "== bench/startup/turns.py --check"
if ! out=$(cd "$root" && timeout 600 /usr/bin/python3 bench/startup/turns.py --check build/release/stravik/brimo 2>&1); then
  echo "$out"
  bad=$(grep -m1 'MISMATCH' <<<"$out" || true)
  mismatches+=("bench/startup/turns.py: ${bad:-$(tail -n1 <<<"$out")}")
else
  echo "$out"
fi
if (( ${#mismatches[@]} )); then
  printf '  %s\n' "${mismatches[@]}" >&2
  fail "benchmark checks: ${#mismatches[@]} program(s) disagree with their peers or cannot compare (${mismatches[0]})"
fi
echo "CI: all steps passed"
