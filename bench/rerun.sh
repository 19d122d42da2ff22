#!/bin/bash
# Runs every benchmark program of the README's performance rows RUNS times,
# interleaved (run 1 of every program, then run 2 ...; each program takes
# turns between ours and its peer within the run), pinned to one fixed set
# of cores, the load recorded before each program, then prints every row's
# figures, range and whether its goal held in all runs.
#
#   bench/rerun.sh [BUILD_DIR] [OUT_DIR]
#   BENCH_CORES (default 8-14: seven cores), BENCH_RUNS (3),
#   BENCH_PROGRAMS (default all of them, in the README's order)
# The console's start-up comparison is left out (bench/startup/turns.py
# measures it).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
out=${2:-$build/rerun-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out" && out=$(cd "$out" && pwd)
cores=${BENCH_CORES:-8-14}
runs=${BENCH_RUNS:-3}
programs=${BENCH_PROGRAMS:-"dispatch pyfmt procpool store link relayhub executions microind edgar_facts pipe calc"}
mkdir -p "$out"
for r in $(seq 1 "$runs"); do
  mkdir -p "$out/run$r"
  for p in $programs; do
    prog=$build/bench/bench_${p}_bench
    if [[ ! -x $prog ]]; then
      echo "no $prog: build it with -DSTRAVIK_BENCH=ON" >&2
      exit 1
    fi
    filter=()
    [[ $p == dispatch ]] && filter=(--benchmark_filter='-BM_StartConsoleVsBinTrue')
    echo "run $r $p: cores $cores, $(uptime | sed 's/.*load average/load average/')" | tee -a "$out/run$r/load" >&2
    # Some programs write scratch files in the working directory.
    (cd "$out/run$r" && taskset -c "$cores" "$prog" "${filter[@]}" \
      --benchmark_out="$out/run$r/$p.json" --benchmark_out_format=json >"$out/run$r/$p.txt" 2>&1) ||
      echo "run $r $p: status $? (see $out/run$r/$p.txt)" | tee -a "$out/run$r/load" >&2
  done
done
/usr/bin/python3 "$here/rerun_summary.py" "$out"
