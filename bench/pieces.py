#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times the floor program writing one 2 GiB frame's pixels in pieces of each size, as is and after memory was freed.

The floor (bench/floor.cpp) writes the pixel bytes of a 32767² Kavio file
from a populated mapping into a preallocated file, PIECE bytes a call. For
each piece size it runs, interleaved round by round in an order of its own,
as bench.py does: the output removed and dirty pages flushed, the input
read through, untimed; and again after memory was freed (a process takes
and touches more memory than the output and exits, and the run waits until
a VM's host has taken it back). It prints the median wall time of each.
veltra writes in pieces of the size this shows best.
"""
import argparse
import os
import random
import statistics
import sys

from bench import make_input, run_once

PIECES = {"128 KiB": 128 << 10, "256 KiB": 256 << 10, "512 KiB": 512 << 10, "1 MiB": 1 << 20}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--size", type=int, default=32767)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, f"input-{args.size}.kav")
    out = os.path.join(work, "output")
    make_input(args.build, source, args.size)
    floor = os.path.join(args.build, "veltra_floor")
    freed = 2 * args.size * args.size + (256 << 20)
    runs = [(name, condition) for condition in ("as is", "memory freed") for name in PIECES]
    times = {run: [] for run in runs}
    order = random.Random(args.size)
    for round_number in range(args.rounds + 1):
        for name, condition in order.sample(runs, len(runs)):
            elapsed, _ = run_once([floor, source, out, "16", str(PIECES[name])], None, out, work, [],
                                  freed if condition == "memory freed" else 0, [source])
            if elapsed is not None and round_number > 0:
                times[name, condition].append(elapsed)
    if os.path.exists(out):
        os.remove(out)
    print(f"{args.size}² (2 bytes a pixel); {args.rounds} rounds, median shown")
    print()
    print("| piece | as is | memory freed |")
    print("|---|---|---|")
    for name in PIECES:
        cells = [f"{statistics.median(times[name, c]) * 1000:.0f} ms" if times[name, c] else "failed"
                 for c in ("as is", "memory freed")]
        print(f"| {name} | {cells[0]} | {cells[1]} |")


if __name__ == "__main__":
    sys.exit(main())
