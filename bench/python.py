#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times reading a series of frames into a numpy sum: the Python reader on the Kavio frames, against tifffile on veltra-stack's stack and on veltra-batch's TIFFs.

The frames (random 14-bit pixels) are made once, then stacked by
veltra-stack and converted by veltra-batch, untimed. Each way runs in a
process of its own, with the files in the page cache, interleaved round by
round: the reader's lazy series summed by dask and its frames mapped one by
one; tifffile reading the stack into memory, mapping it, and reading each of
veltra-batch's TIFFs. Every way must give the same sum. It prints the
median wall time, the ratio to tifffile on the stack and the peak resident
memory; then, in one process, the series against dask over the same
pixels already in memory. It checks the targets: the reader's series at
least as fast as tifffile reading the stack, and within 1.5 x of memory.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

from batch import make_folder

PROGRAM = """
import glob, os, sys, numpy
sys.path.insert(0, sys.argv[1])
way, source = sys.argv[2], sys.argv[3]
if way == "series":
    import veltra
    total = veltra.series(source).sum(dtype=numpy.uint64).compute()
elif way == "memmap":
    import veltra
    total = sum(int(veltra.memmap(p).sum(dtype=numpy.uint64)) for p in veltra.frame_paths(source))
elif way == "stack":
    import tifffile
    total = tifffile.imread(source).sum(dtype=numpy.uint64)
elif way == "stack memmap":
    import tifffile
    total = tifffile.memmap(source, mode="r").sum(dtype=numpy.uint64)
else:
    import tifffile
    total = sum(int(tifffile.imread(p).sum(dtype=numpy.uint64)) for p in sorted(glob.glob(source + "/*.tif")))
print(int(total))
"""


IN_PROCESS = """
import statistics, sys, time, numpy, dask.array
sys.path.insert(0, sys.argv[1])
import veltra
folder, rounds = sys.argv[2], int(sys.argv[3])
series = veltra.series(folder)
memory = dask.array.from_array(numpy.stack([veltra.read(p) for p in veltra.frame_paths(folder)]),
                               chunks=series.chunksize)
def median(array):
    times = []
    for _ in range(rounds + 1):
        start = time.perf_counter()
        total = int(array.sum(dtype=numpy.uint64).compute())
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:]), total
(read, a), (held, b) = median(series), median(memory)
assert a == b
print(read, held)
"""


def run_once(command, work):
    """Wall time, peak resident memory (KiB) and what the command printed."""
    peak_file = os.path.join(work, "peak")
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command, capture_output=True,
                            text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"failed: {command}: {result.stderr}")
    with open(peak_file) as f:
        return elapsed, int(f.read().split()[-1]), result.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--set", default="200x2048", help="COUNTxSIZE")
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
    count, size = (int(x) for x in args.set.split("x"))
    folder = os.path.join(work, f"batch-{count}x{size}")
    make_folder(args.build, folder, count, size)
    stack = os.path.join(work, "python-stack.tif")
    tiffs = os.path.join(work, "python-tiffs")
    subprocess.run([os.path.join(args.build, "veltra-stack"), "-q", stack, folder], check=True)
    subprocess.run([os.path.join(args.build, "veltra-batch"), "-q", "-o", tiffs, folder + "/"], check=True)
    python = ["/usr/bin/python3", "-c", PROGRAM, package]
    table = [
        ("veltra.series, dask sum", python + ["series", folder]),
        ("veltra.memmap, frame by frame", python + ["memmap", folder]),
        ("tifffile.imread of the stack", python + ["stack", stack]),
        ("tifffile.memmap of the stack", python + ["stack memmap", stack]),
        ("tifffile.imread of each TIFF", python + ["tiffs", tiffs]),
    ]
    times = {name: [] for name, _ in table}
    peaks = {name: 0 for name, _ in table}
    sums = set()
    for round_number in range(args.rounds + 1):
        for name, command in table:
            elapsed, peak, printed = run_once(command, work)
            sums.add(printed)
            if round_number > 0:
                times[name].append(elapsed)
                peaks[name] = max(peaks[name], peak)
    if len(sums) != 1:
        raise SystemExit(f"the ways disagree on the sum: {sorted(sums)}")
    medians = {name: statistics.median(times[name]) for name in times}
    reference = medians["tifffile.imread of the stack"]
    print(f"{len(os.sched_getaffinity(0))} processors; {count} × {size}²; {args.rounds} rounds, median shown; "
          "peak RSS by GNU time")
    print()
    print("| way | median | × tifffile on the stack | peak RSS |")
    print("|---|---|---|---|")
    for name, _ in table:
        print(f"| {name} | {medians[name] * 1000:.0f} ms | {medians[name] / reference:.2f} | "
              f"{peaks[name] / 1024:.0f} MiB |")
    print()
    # In one process, Python's start and imports left out: the series
    # against dask over the same pixels already in memory.
    _, _, printed = run_once(["/usr/bin/python3", "-c", IN_PROCESS, package, folder, str(args.rounds)], work)
    read, held = (float(x) for x in printed.split())
    print()
    print(f"in one process: veltra.series summed in {read * 1000:.0f} ms, dask over the same pixels in memory "
          f"in {held * 1000:.0f} ms ({read / held:.2f} x)")
    missed = []
    if medians["veltra.series, dask sum"] > reference:
        missed.append("veltra.series slower than tifffile on the stack")
    if read > 1.5 * held:
        missed.append(f"veltra.series {read / held:.2f} x dask over memory")
    print("targets missed: " + "; ".join(missed) if missed else "targets met")
    os.remove(stack)
    subprocess.run(["rm", "-rf", tiffs], check=True)


if __name__ == "__main__":
    sys.exit(main())
