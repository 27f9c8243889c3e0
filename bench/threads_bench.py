#!/usr/bin/env python3
"""Whole-process runs of `zova-alac decode -t N`, alternating builds and
thread counts round by round, each pinned to its own cores; prints the
median wall time, the speed-up over -t 1, the extra CPU (user + sys over the
-t 1 run's) and the peak memory of each.

  bench/threads_bench.py [--rounds 7] [--cores 8-13,0,1] [--threads 1,2,4,8]
                         [--busy-core 7] TOOL[,TOOL...] FILE...

A run of N threads is pinned to the first N of --cores. --busy-core C keeps a
busy loop pinned to core C during every run (the shared-core experiment).
Times and peak memory are the process's own, as /usr/bin/time reports them
(a forked Python would report its own memory as the child's peak).
"""
import argparse
import os
import statistics
import subprocess
import sys


def cpu_list(text):
    cores = []
    for item in text.split(","):
        first, _, last = item.partition("-")
        cores += range(int(first), int(last or first) + 1)
    return cores


def run(tool, path, threads, cores):
    pinned = ",".join(str(c) for c in cores[:max(threads, 1)])
    args = ["taskset", "-c", pinned, "/usr/bin/time", "-f", "%e %U %S %M", tool, "decode", "-q",
            "--raw", "-t", str(threads), "-o", "-", path]
    with open(os.devnull, "wb") as sink:
        done = subprocess.run(args, stdout=sink, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)}: status {done.returncode}: {done.stderr}")
    wall, user, system, peak = done.stderr.split()[-4:]
    return float(wall), float(user) + float(system), int(peak) / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cores", default="8-13,0,1")
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--busy-core", type=int)
    parser.add_argument("tools")
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    tools = options.tools.split(",")
    counts = [int(n) for n in options.threads.split(",")]
    cores = cpu_list(options.cores)
    # With a busy core, each round runs every case without and with the loop.
    loads = [False] if options.busy_core is None else [False, True]
    results = {}
    for _ in range(options.rounds):
        for busy in loads:
            loop = None
            if busy:
                loop = subprocess.Popen(["taskset", "-c", str(options.busy_core), "sh", "-c",
                                         "while :; do :; done"])
            try:
                for path in options.files:
                    for n in counts:
                        for tool in tools:
                            results.setdefault((busy, tool, path, n), []).append(
                                run(tool, path, n, cores))
            finally:
                if loop is not None:
                    loop.kill()
                    loop.wait()
    print(f"load after: {os.getloadavg()}")
    for tool in tools:
        for path in options.files:
            one = results[(False, tool, path, counts[0])]
            base_wall = statistics.median(r[0] for r in one)
            base_cpu = statistics.median(r[1] for r in one)
            for busy in loads:
                for n in counts:
                    rows = results[(busy, tool, path, n)]
                    wall = statistics.median(r[0] for r in rows)
                    cpu = statistics.median(r[1] for r in rows)
                    peak = max(r[2] for r in rows)
                    line = (f"{tool} {os.path.basename(path)} -t {n}{' busy' if busy else ''}: "
                            f"{wall:.3f} s (min {min(r[0] for r in rows):.3f}), "
                            f"x{base_wall / wall:.2f}, cpu {cpu:.3f} s "
                            f"({100 * (cpu / base_cpu - 1):+.1f}%), peak {peak:.1f} MiB")
                    if busy:
                        quiet = statistics.median(r[0] for r in results[(False, tool, path, n)])
                        line += f", {wall / quiet:.2f}x the time without the busy core"
                    print(line)


if __name__ == "__main__":
    main()
