#!/usr/bin/python3
"""Start-up against the program's own floor, taking turns: each round starts
/bin/true, then `brimo --help` (the same program's loader, page faults,
static initialisers, argument parsing and exit), then the console
(`brimo -c LINE` with a data directory holding a ten-quote snapshot),
output to /dev/null, and times each from spawn to exit.

    turns.py BRIMO [ROUNDS] [LINE]     (default 100 rounds, LINE "quote")
    turns.py --check BRIMO

Prints the medians of wall time and of processor time (user + system, from
wait4; it moves less with the machine's load) and minor page faults of the
three, the console's ratios to `--help` and to /bin/true, and the console's
phases (medians over ROUNDS more starts with bench/startup/phases.c
preloaded, when a C compiler is there to build it): static initialisers,
main to exit, teardown. Beside them, in the same turns, the bound the
console cannot go below while its snapshot lives in the cache file:
bench/startup/snapshot_probe.c, a bare C program linked with the same
SQLite, reading the same row as the console's start does, against the same
program not reading it; and the console's ratio to --help without that
read.

--check runs each given line once as a -c line (which loads only the
command modules its words name) and once piped (which loads them all) and
prints one `check <name>: ok|MISMATCH` line per script; exit 1 on any
mismatch.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SYMBOLS = "AAPL MSFT NVDA SPY QQQ IWM TSLA AMD META AMZN"
HERE = os.path.dirname(os.path.abspath(__file__))


def timed(argv, env):
    null = os.open(os.devnull, os.O_RDWR)
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, null, 0),
                                                           (os.POSIX_SPAWN_DUP2, null, 1),
                                                           (os.POSIX_SPAWN_DUP2, null, 2)])
    _, status, usage = os.wait4(pid, 0)
    t1 = time.perf_counter_ns()
    os.close(null)
    if status != 0:
        sys.exit(f"{argv} failed with status {status}")
    return (t1 - t0) / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3, usage.ru_minflt


def snapshot_dir(brimo, d):
    env = {"PATH": "/usr/bin:/bin", "HOME": d, "STRAVIK_DATA_DIR": d, "LANG": "C.UTF-8"}
    out = subprocess.run([brimo, "-c", "add " + SYMBOLS], env=env, capture_output=True, text=True)
    check = subprocess.run([brimo, "-c", ""], env=env, capture_output=True, text=True)
    if "Restored 10 quotes from snapshot" not in check.stdout + check.stderr:
        sys.exit("the snapshot did not reload: " + out.stdout + out.stderr + check.stdout + check.stderr)
    return env


def phase_library(d):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    lib = os.path.join(d, "phases.so")
    built = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", lib, os.path.join(HERE, "phases.c"), "-ldl"],
                           capture_output=True, text=True)
    return lib if built.returncode == 0 else None


def snapshot_probe(d):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    probe = os.path.join(d, "snapshot_probe")
    # The archive the console links when there is one, as the console does.
    archive = "/usr/lib/x86_64-linux-gnu/libsqlite3.a"
    sqlite = [archive, "-lm", "-lpthread", "-ldl"] if os.path.exists(archive) else ["-lsqlite3"]
    built = subprocess.run([cc, "-O2", "-o", probe, os.path.join(HERE, "snapshot_probe.c")] + sqlite,
                           capture_output=True, text=True)
    return probe if built.returncode == 0 else None


def phases(argv, env, lib, rounds, d):
    out = os.path.join(d, "phases.txt")
    if os.path.exists(out):
        os.remove(out)
    penv = dict(env, LD_PRELOAD=lib, STARTUP_PHASES_OUT=out)
    for _ in range(rounds):
        timed(argv, penv)
    rows = [[int(x) / 1e6 for x in line.split()] for line in open(out)]
    return [statistics.median(r[i] for r in rows) for i in range(3)]


def measure(brimo, rounds, line):
    with tempfile.TemporaryDirectory(prefix="startup-turns-") as d:
        env = snapshot_dir(brimo, d)
        progs = {"true": ["/bin/true"], "help": [brimo, "--help"], "ours": [brimo, "-c", line]}
        probe = snapshot_probe(d)
        if probe:
            progs["bare"] = [probe]
            progs["read"] = [probe, "read", os.path.join(d, "cache.sqlite3"), "quotes", "client-1"]
        got = {k: [] for k in progs}
        for _ in range(10):  # warm all up
            for argv in progs.values():
                timed(argv, env)
        for _ in range(rounds):
            for k, argv in progs.items():
                got[k].append(timed(argv, env))
        lib = phase_library(d)
        ph = {k: phases(progs[k], env, lib, rounds, d) for k in ("help", "ours")} if lib else None
    med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in got.items()}
    per = sorted(o[0] / h[0] for o, h in zip(got["ours"], got["help"]))
    q = lambda p: per[int(p * (len(per) - 1))]
    t, h, o = med["true"], med["help"], med["ours"]
    print(f"-c {line!r}, {rounds} rounds in turns, load {os.getloadavg()[0]:.0f} on {os.cpu_count()} CPUs")
    print(f"  wall:           /bin/true {t[0]:.3f} ms, --help {h[0]:.3f} ms, console {o[0]:.3f} ms")
    print(f"  processor time: /bin/true {t[1]:.3f} ms, --help {h[1]:.3f} ms, console {o[1]:.3f} ms")
    print(f"  page faults:    /bin/true {t[2]:.0f}, --help {h[2]:.0f}, console {o[2]:.0f}")
    print(f"  console / --help:    wall {o[0] / h[0]:.2f}x (per-round quartiles {q(0.25):.2f}x {q(0.5):.2f}x "
          f"{q(0.75):.2f}x), processor time {o[1] / h[1]:.2f}x")
    print(f"  console / /bin/true: wall {o[0] / t[0]:.2f}x, processor time {o[1] / t[1]:.2f}x")
    if "read" in med:
        b, r = med["bare"], med["read"]
        dw, dc = r[0] - b[0], r[1] - b[1]
        print(f"  bound, the snapshot's read by SQLite alone (a bare C program, reading against not): "
              f"wall {dw:.3f} ms ({dw / h[0]:.2f}x of --help), processor time {dc:.3f} ms ({dc / h[1]:.2f}x)")
        print(f"  console / --help without that read: wall {(o[0] - dw) / h[0]:.2f}x, "
              f"processor time {(o[1] - dc) / h[1]:.2f}x")
    else:
        print("  bound: no C compiler and SQLite to build bench/startup/snapshot_probe.c")
    if ph:
        for k, name in (("help", "--help "), ("ours", "console")):
            i, m, e = ph[k]
            print(f"  phases, {name}: static initialisers {i:.3f} ms, main to exit {m:.3f} ms, teardown {e:.3f} ms")
    else:
        print("  phases: no C compiler to build bench/startup/phases.c")


# Log stamps differ from run to run; the rest must not.
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| ", re.M)

CHECKS = [
    ("quote", [], ["quote"]),
    ("quote --json", ["--json"], ["quote"]),
    ("calc", [], ["calc 1+2"]),
    ("details /ES", [], ["details /ES"]),
    ("help after quote", [], ["quote", "help"]),
    ("refusals", [], ["buy AAPL 0", "nosuch"]),
]


def check(brimo):
    bad = 0
    for name, args, lines in CHECKS:
        runs = []
        for given in (True, False):
            with tempfile.TemporaryDirectory(prefix="startup-check-") as d:
                env = snapshot_dir(brimo, d)
                argv = [brimo] + args + (sum((["-c", l] for l in lines), []) if given else [])
                feed = {"stdin": subprocess.DEVNULL} if given else {"input": "".join(l + "\n" for l in lines)}
                r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **feed)
                runs.append((r.returncode, STAMP.sub("", r.stdout)))
        ok = runs[0] == runs[1] and "Restored 10 quotes from snapshot" in runs[0][1]
        bad += not ok
        print(f"check {name}: " + ("ok" if ok else f"MISMATCH\n-c lines:\n{runs[0][1]}\npiped:\n{runs[1][1]}"))
    return 1 if bad else 0


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--check":
        sys.exit(check(os.path.abspath(sys.argv[2])))
    brimo = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    line = sys.argv[3] if len(sys.argv) > 3 else "quote"
    measure(brimo, rounds, line)


if __name__ == "__main__":
    main()
