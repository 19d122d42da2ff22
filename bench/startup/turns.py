#!/usr/bin/python3
"""Start-up against /bin/true, taking turns: each round starts /bin/true and
then the console (`brimo -c LINE` with a data directory holding a ten-quote
snapshot), output to /dev/null, and times each from spawn to exit.

    turns.py BRIMO [ROUNDS] [LINE]     (default 300 rounds, LINE empty)

Prints the medians of wall time and of processor time (user + system, from
wait4; it moves less with the machine's load), their ratios, and the wall
ratio's spread over the rounds.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

SYMBOLS = "AAPL MSFT NVDA SPY QQQ IWM TSLA AMD META AMZN"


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
    return (t1 - t0) / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3


def main():
    brimo = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    line = sys.argv[3] if len(sys.argv) > 3 else ""
    with tempfile.TemporaryDirectory(prefix="startup-turns-") as d:
        env = {"PATH": "/usr/bin:/bin", "HOME": d, "STRAVIK_DATA_DIR": d, "LANG": "C.UTF-8"}
        out = subprocess.run([brimo, "-c", "add " + SYMBOLS], env=env, capture_output=True, text=True)
        check = subprocess.run([brimo, "-c", ""], env=env, capture_output=True, text=True)
        if "Restored 10 quotes from snapshot" not in check.stdout + check.stderr:
            sys.exit("the snapshot did not reload: " + out.stdout + out.stderr + check.stdout + check.stderr)
        true, ours = [], []
        for _ in range(10):  # warm both up
            timed(["/bin/true"], env)
            timed([brimo, "-c", line], env)
        for _ in range(rounds):
            true.append(timed(["/bin/true"], env))
            ours.append(timed([brimo, "-c", line], env))
    mt, mo = statistics.median(t[0] for t in true), statistics.median(o[0] for o in ours)
    ct, co = statistics.median(t[1] for t in true), statistics.median(o[1] for o in ours)
    ratios = sorted(o[0] / t[0] for o, t in zip(ours, true))
    q = lambda p: ratios[int(p * (len(ratios) - 1))]
    print(f"-c {line!r}, {rounds} rounds, load {os.getloadavg()[0]:.0f}: wall /bin/true {mt:.3f} ms, console {mo:.3f} ms, "
          f"{mo / mt:.2f}x (per-round quartiles {q(0.25):.2f}x {q(0.5):.2f}x {q(0.75):.2f}x); "
          f"processor time {ct:.2f} ms against {co:.2f} ms, {co / ct:.2f}x")


if __name__ == "__main__":
    main()
