#!/usr/bin/python3
"""Reads the runs bench/rerun.sh left (OUT/runN/<program>.json, OUT/runN/load)
and prints each README row: its figure in every run, the range, and "met"
only when the goal holds in every run that measured it."""
import json
import os
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_run(path):
    """name -> entry, names without the suffixes Google Benchmark adds."""
    entries = {}
    for fn in sorted(os.listdir(path)):
        if not fn.endswith(".json"):
            continue
        try:
            with open(os.path.join(path, fn)) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            name = re.sub(r"/(iterations|min_time|repeats):[^/]*|/(manual|real)_time", "", b["name"])
            entries[name] = b
    return entries


def ns(e, time="real_time"):
    return e[time] * UNIT_NS[e.get("time_unit", "ns")]


def counter(name):
    return lambda e: e[name]


def real_ns(e):
    return ns(e)


def cpu_ns(e):
    return ns(e, "cpu_time")


# (row, ours, peer or None, how ours is read, how the peer is read, goal,
#  kind). kind "faster": peer time / our time (or our rate / peer rate) must
# reach the goal; "within": our time / peer time at most the goal; "under":
# our figure at most the goal (in the figure's unit); "ref": shown, no goal.
T = "time"  # figures that are times: a ratio is peer / ours
R = "rate"  # figures that are rates: a ratio is ours / peer
ROWS = [
    ("console: trivial router line (us)", "BM_DispatchTrivialLine", None, lambda e: real_ns(e) / 1e3, None, 5.0, "under", T),
    ("console: typed line, Session::runLine (us)", "BM_SessionRunLine", None, lambda e: real_ns(e) / 1e3, None, 2.5, "under", T),
    ("console: a co_spawn per line, earlier shape (us)", "BM_SessionRunLineSpawnedEach", None, lambda e: real_ns(e) / 1e3, None, None, "ref", T),
    ("pyfmt: formatValue {:,.2f} against snprintf (cpu)", "FormatValue", "Snprintf", cpu_ns, cpu_ns, 2.0, "within", T),
    ("pyfmt: py::format against snprintf (cpu)", "FormatTemplate", "Snprintf", cpu_ns, cpu_ns, 2.0, "within", T),
    ("procpool: 100k trivial tasks against SimpleQueue", "BM_Pool_Trivial", "BM_Python_Queue_Trivial", real_ns, real_ns, 3.0, "faster", T),
    ("procpool: 1,000 tasks of 1 ms against SimpleQueue", "BM_Pool_1ms", "BM_Python_Queue_1ms", real_ns, real_ns, 1.10, "within", T),
    ("procpool: Throttle::guard admitting (ns)", "BM_Throttle_Guard_Admitting", None, real_ns, None, 1000.0, "under", T),
    ("store: SEGCACHE hit against a plain LRU", "BM_SegcacheHit", "BM_PlainLruHit", real_ns, real_ns, 3.0, "within", T),
    ("store: SEGCACHE miss, mean (us)", "BM_MissTakingTurns", None, counter("miss_us"), None, 400.0, "under", T),
    ("store: bare 8 KiB write + fdatasync beside the miss (us)", "BM_MissTakingTurns", None, counter("bare_sync_us"), None, None, "ref", T),
    ("store: SplitBase exact read against one file", "BM_ReadsTakingTurns", None, counter("ratio"), None, 0.9, "faster", R),
    ("store: SplitBase durable write against plain SQLite", "BM_SplitBaseWriteBesidePlainSqlite", None, counter("plain_ratio"), None, 0.95, "faster", R),
    ("store: SplitBase 8 writer threads against one file", "BM_EightWritersTakingTurns", None, counter("ratio"), None, 1.5, "faster", R),
    ("store: doall over 16 shards against one after another", "BM_DoallParallel", "BM_DoallOneAfterAnother", real_ns, real_ns, 4.0, "faster", T),
    ("link: 64 KiB frames against the raw socket loop", "BM_Frames64KiB_PickleCxn", "BM_Frames64KiB_RawSocket", real_ns, real_ns, 0.8, "faster", T),
    ("link: JSON round trip against ZeroMQ REQ/REP", "BM_JsonRoundTrip_PickleCxn", "BM_JsonRoundTrip_ZmqReqRep", real_ns, real_ns, 1.0, "faster", T),
    ("link: 1 GiB file against sendfile + splice", "BM_File1GiB_WriteFromFileReadIntoFileSendfile", "BM_File1GiB_PlainSendfileSplice", real_ns, real_ns, 0.8, "faster", T),
]
for case in ("All", "Keyed"):
    for n in (100, 1000):
        ROWS.append((f"relay: {case.lower()}, {n} clients against the uvloop relay", f"BM_FanOut/{case}_Ours/{n}",
                     f"BM_FanOut/{case}_UvloopRelay/{n}", counter("deliveries_per_s"), counter("deliveries_per_s"), 3.0, "faster", R))
        ROWS.append((f"relay: {case.lower()}, {n} clients, bare probe against ours", f"BM_FanOut/{case}_BareProbe/{n}",
                     f"BM_FanOut/{case}_Ours/{n}", counter("deliveries_per_s"), counter("deliveries_per_s"), None, "ref", R))
ROWS += [
    ("relay: slow client, longest wait of a reader (s)", "BM_SlowClient_Ours", None, counter("longest_wait_s"), None, 6.25, "under", T),
    ("executions: 100,000 fills against tuned pandas", "BM_ExecutionsTables/100000", "BM_PandasSameWork/100000", real_ns, real_ns, 5.0, "faster", T),
    ("executions: 1,000,000 fills against tuned pandas", "BM_ExecutionsTables/1000000", "BM_PandasSameWork/1000000", real_ns, real_ns, 5.0, "faster", T),
]
for t in ("BarAggregator", "RSI", "RSILive", "ATR", "ATRLive", "NineTurn"):
    ROWS.append((f"indicators: {t} against pure Python", f"BM_Cpp_{t}", f"BM_Python_{t}",
                 counter("ns_per_update"), counter("ns_per_update"), 50.0, "faster", T))
for t in ("RSI", "ATR"):
    ROWS.append((f"indicators: {t} against pandas ewm", f"BM_Cpp_{t}", f"BM_Pandas_{t}",
                 counter("ns_per_update"), counter("ns_per_update"), 1.0, "faster", T))
ROWS += [
    ("edgar: company facts against json.load + pandas", "BM_OursIncomeStatement", "BM_PythonJsonPandas", counter("best_ms"), counter("best_ms"), 2.0, "faster", T),
    ("pipe: 64-byte JSON frames against blocking pipes", "BM_Json64_Channel", "BM_Json64_BlockingPipe", real_ns, real_ns, 0.5, "faster", T),
    ("pipe: 8 MiB raw frames against blocking pipes", "BM_Raw8MiB_Channel", "BM_Raw8MiB_BlockingPipe", real_ns, real_ns, 0.8, "faster", T),
]
for n in range(1, 9):
    ROWS.append((f"pipe: mesh N = {n} against the hand-wired mesh", f"BM_Mesh_Stagenet/{n}", f"BM_Mesh_HandWired/{n}",
                 real_ns, real_ns, 0.7, "faster", T))
ROWS += [
    ("pipe: Stagenet N = 4 against N = 1", "BM_Mesh_Stagenet/4", "BM_Mesh_Stagenet/1", lambda e: 1 / real_ns(e), lambda e: 1 / real_ns(e), 3.0, "faster", R),
    ("calc: expressions against Python decimal", "BM_CalcMix", "BM_CalcMix", counter("expr_per_s"), counter("python_expr_per_s"), 3.0, "faster", R),
]


def figure(row, run):
    label, ours, peer, fo, fp, goal, kind, what = row
    if ours not in run or (peer is not None and peer not in run):
        return None
    try:
        a = fo(run[ours])
        if peer is None:
            return a
        b = fp(run[peer])
    except (KeyError, ZeroDivisionError):
        return None
    if kind == "within":
        return a / b
    return b / a if what == T else a / b


def sides(row, run):
    """Both sides' own figures (times in ns, rates per second, counters as
    they are), or None."""
    label, ours, peer, fo, fp, goal, kind, what = row
    if peer is None or ours not in run or peer not in run:
        return None
    try:
        return fo(run[ours]), fp(run[peer])
    except (KeyError, ZeroDivisionError):
        return None


def holds(row, v):
    goal, kind = row[5], row[6]
    if kind == "ref" or goal is None:
        return None
    return v <= goal if kind in ("within", "under") else v >= goal


def fmt_ns(v):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if v >= scale:
            return f"{v / scale:.3g} {unit}"
    return f"{v:.3g} ns"


def fmt(v):
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:,.0f}"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "build/rerun"
    runs = sorted((d for d in os.listdir(out) if re.fullmatch(r"run\d+", d)), key=lambda d: int(d[3:]))
    data = [load_run(os.path.join(out, d)) for d in runs]
    for d in runs:
        try:
            with open(os.path.join(out, d, "load")) as f:
                print(f"{d}: {' | '.join(l.strip() for l in f if l.strip())}")
        except OSError:
            pass
    print()
    for row in ROWS:
        vals = [figure(row, run) for run in data]
        got = [v for v in vals if v is not None]
        suffix = "x" if row[2] is not None else ""
        shown = ", ".join("-" if v is None else fmt(v) + suffix for v in vals)
        if not got:
            print(f"{row[0]}: not measured")
            continue
        verdict = [holds(row, v) for v in got]
        if verdict[0] is None:
            state = "reference"
        elif all(verdict) and len(got) == len(data):
            state = f"met in all {len(got)} runs"
        elif all(verdict):
            state = f"held in the {len(got)} run(s) that measured it of {len(data)}"
        else:
            state = f"not met ({verdict.count(False)} of {len(got)} runs miss)"
        goal = "" if row[5] is None else f" goal {'<=' if row[6] in ('within', 'under') else '>='} {row[5]:g}{suffix};"
        both = [sides(row, run) for run in data]
        if any(both):
            f = fmt_ns if row[7] == T and row[3] in (real_ns, cpu_ns) else fmt
            shown += "; ours " + ", ".join("-" if b is None else f(b[0]) for b in both)
            shown += ", peer " + ", ".join("-" if b is None else f(b[1]) for b in both)
        print(f"{row[0]}: {shown} (range {fmt(min(got))}{suffix} to {fmt(max(got))}{suffix});{goal} {state}")


if __name__ == "__main__":
    main()
