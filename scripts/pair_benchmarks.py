#!/usr/bin/env python3
"""Compares two builds' benchmark programs in interleaved rounds on a busy
machine, where one run of each says little: every round runs both, the old
build first in even rounds and the new one first in odd ones (the second of
two runs in a row meets what the first left behind: readers still ending,
the page cache, the load it raised). For each benchmark and each figure
(real time, processor time and the benchmark's counters) it prints the
medians, the geometric mean of new over old, how many rounds were above 1
and a 95 % bootstrap interval of that mean.

  scripts/pair_benchmarks.py OLD NEW FILTER ROUNDS [-- BENCHMARK ARGS...]

  e.g. two worktrees' Step 1 listings, on four processors:
  scripts/pair_benchmarks.py --prefix "taskset -c 0-3" \\
      ../old/build/bench/bench_step1_bench build/bench/bench_step1_bench \\
      'BM_ListRawPhotos/n:3' 24 -- --benchmark_min_time=1
"""
import argparse
import json
import math
import random
import shlex
import statistics
import subprocess
import sys


def run(prefix, program, pattern, extra):
    out = subprocess.run(prefix + [program, f"--benchmark_filter={pattern}", "--benchmark_format=json"] + extra,
                         capture_output=True, text=True, check=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        f = {"real": b["real_time"], "cpu": b["cpu_time"]}
        f.update({k: v for k, v in b.items() if isinstance(v, (int, float)) and k not in IGNORED})
        figures[b["name"]] = f
    return figures


IGNORED = {"iterations", "real_time", "cpu_time", "repetitions", "repetition_index", "threads", "family_index",
           "per_family_instance_index"}


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--prefix", default="", help="a command the programs run under (taskset -c 0-3)")
    p.add_argument("old")
    p.add_argument("new")
    p.add_argument("filter")
    p.add_argument("rounds", type=int)
    p.add_argument("extra", nargs="*", help="arguments for both programs, after --")
    a = p.parse_args()
    prefix = shlex.split(a.prefix)
    pairs = {}
    for r in range(a.rounds):
        order = [("old", a.old), ("new", a.new)] if r % 2 == 0 else [("new", a.new), ("old", a.old)]
        got = {tag: run(prefix, program, a.filter, a.extra) for tag, program in order}
        for name, figures in got["old"].items():
            for figure, value in figures.items():
                pairs.setdefault((name, figure), []).append((value, got["new"][name].get(figure, 0.0)))
        print(f"round {r + 1}: " + ", ".join(f"{n} {got['old'][n]['real']:.1f}/{got['new'][n]['real']:.1f}"
                                           for n in got["old"]), file=sys.stderr, flush=True)
    random.seed(1)
    for (name, figure), values in pairs.items():
        values = [(o, n) for o, n in values if o > 0 and n > 0]
        if not values:
            continue
        ratios = [n / o for o, n in values]
        boot = sorted(geometric_mean(random.choices(ratios, k=len(ratios))) for _ in range(4000))
        print(f"{name} {figure}: old {statistics.median(o for o, _ in values):.2f} "
              f"new {statistics.median(n for _, n in values):.2f} ratio {geometric_mean(ratios):.3f} "
              f"({sum(r > 1 for r in ratios)}/{len(ratios)} above 1) 95% {boot[100]:.3f}-{boot[3899]:.3f}")


if __name__ == "__main__":
    main()
