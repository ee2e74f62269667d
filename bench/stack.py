#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times veltra-stack on folders of frames against the floor, `cat` and veltra-batch then tiffcp.

For each set of generated frames (random 14-bit pixels), the floor is the
benchmark's floor program over the same pixel bytes in one file (one Kavio
file holding every frame's pixels); `cat` copies the frames into one file;
the general way converts with veltra-batch into a folder and stacks its
TIFFs with tiffcp. Every command writes one new file (the previous output is
removed and dirty pages flushed, and its input read through, untimed,
before each run); the rounds are interleaved, each round in an order of
its own. It prints the median wall time, the ratio to the floor and to
veltra-batch + tiffcp, and the peak resident memory, and checks the
targets: the floor no slower than `cat`, the 16-bit stack at most 1.2 x
the floor and at least 4 x faster than veltra-batch + tiffcp.

With --freed COUNTxSIZE (a stack above 2 GiB), the floor, veltra-stack and
veltra-stack on one core (taskset -c 0) are also run after memory was freed
(untimed before each run, a process takes and touches more memory than the
stack, then exits, and the run waits until a VM's host has taken it
back), as bench.py does: within 1.2 x the floor and no slower than on one
core.

With --dimensions PxCxZxT (and --dimensions-size N), a dataset of that
many positions, channels, z planes and time points of N² frames, stored
as a flat stack, as ImageJ hyperstacks (--dimensions, one per position)
and as one OME-TIFF (--ome): each within 1.1 x the flat stack's time.

With --labels COUNTxBYTES it also stacks COUNT small frames whose comments
are BYTES long, with --keep-comment, against the same frames without
comments: the peak memory may grow by at most 16 MiB for the comments.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

from batch import make_folder
from bench import free_memory, read_through


def make_floor_input(folder, path, count, size):
    """One Kavio file with every frame's pixels: the stack's bytes at once."""
    expected = 64 + 2 * size * size * count
    if os.path.exists(path) and os.path.getsize(path) == expected:
        return
    with open(path, "wb") as out:
        for i in range(count):
            with open(os.path.join(folder, f"img{i:05}.kav"), "rb") as frame:
                data = frame.read()
            out.write(data if i == 0 else data[64:])


def run_once(command, out, work, freed=0, inputs=()):
    """Wall time and peak resident memory (KiB) of one run, by GNU time,
    its inputs read through first."""
    for name in (out, os.path.join(work, "stack-batch")):
        if os.path.isdir(name):
            shutil.rmtree(name)
        elif os.path.exists(name):
            os.remove(name)
    os.sync()
    if freed:
        free_memory(freed)
    read_through(inputs)
    peak_file = os.path.join(work, "peak")
    start = time.perf_counter()
    status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", peak_file, "sh", "-c", command],
                             stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"failed: {command}")
    with open(peak_file) as f:
        return elapsed, int(f.read().split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sets", default="200x2048,2000x512", help="COUNTxSIZE,...")
    parser.add_argument("--freed", default="320x2048", help="COUNTxSIZE, or none")
    parser.add_argument("--dimensions", default="2x3x20x50", help="PxCxZxT, or none")
    parser.add_argument("--dimensions-size", type=int, default=1024)
    parser.add_argument("--labels", default="20000x4096", help="COUNTxBYTES, or none")
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    stack = os.path.join(args.build, "veltra-stack")
    batch = os.path.join(args.build, "veltra-batch")
    floor = os.path.join(args.build, "veltra_floor")
    out = os.path.join(work, "stack.tif")
    between = os.path.join(work, "stack-batch")
    print(f"{len(os.sched_getaffinity(0))} processors; {args.rounds} rounds, median shown; peak RSS by GNU time")
    print()
    print("| frames | command | median | × floor | × batch + tiffcp | peak RSS |")
    print("|---|---|---|---|---|---|")
    missed = []
    for wanted in (args.sets.split(",") if args.sets != "none" else []):
        count, size = (int(x) for x in wanted.split("x"))
        folder = os.path.join(work, f"batch-{count}x{size}")
        make_folder(args.build, folder, count, size)
        whole = os.path.join(work, f"stack-floor-{count}x{size}.kav")
        make_floor_input(folder, whole, count, size)
        table = [
            ("floor", f"'{floor}' '{whole}' '{out}' 16"),
            ("cat", f"cat '{folder}'/*.kav > '{out}'"),
            ("veltra-stack", f"'{stack}' -q '{out}' '{folder}'"),
            ("veltra-stack -b 8", f"'{stack}' -q -b 8 '{out}' '{folder}'"),
            ("veltra-stack -b 8 --from 100 --to 4000", f"'{stack}' -q -b 8 --from 100 --to 4000 '{out}' '{folder}'"),
            ("veltra-batch + tiffcp",
             f"'{batch}' -q -o '{between}' '{folder}/' && tiffcp '{between}'/*.tif '{out}'"),
        ]
        times = {name: [] for name, _ in table}
        peaks = {name: 0 for name, _ in table}
        order = random.Random(count)
        for round_number in range(args.rounds + 1):
            for name, command in order.sample(table, len(table)):
                elapsed, peak = run_once(command, out, work, 0, [whole if name == "floor" else folder])
                if round_number > 0:
                    times[name].append(elapsed)
                    peaks[name] = max(peaks[name], peak)
        medians = {name: statistics.median(times[name]) for name in times}
        for name, _ in table:
            print(f"| {count} × {size}² | {name} | {medians[name] * 1000:.0f} ms | "
                  f"{medians[name] / medians['floor']:.2f} | {medians['veltra-batch + tiffcp'] / medians[name]:.1f}× faster"
                  f" | {peaks[name] / 1024:.0f} MiB |")
        sys.stdout.flush()
        if medians["floor"] > medians["cat"]:
            missed.append(f"{wanted}: the floor is {medians['floor'] / medians['cat']:.2f} x cat: no floor")
        if medians["veltra-stack"] > 1.2 * medians["floor"]:
            missed.append(f"{wanted}: veltra-stack {medians['veltra-stack'] / medians['floor']:.2f} x the floor")
        if medians["veltra-batch + tiffcp"] < 4 * medians["veltra-stack"]:
            missed.append(f"{wanted}: only {medians['veltra-batch + tiffcp'] / medians['veltra-stack']:.1f} x "
                          "faster than veltra-batch + tiffcp")
        for name in (out, whole):
            os.remove(name)
        shutil.rmtree(between, ignore_errors=True)
    if args.freed != "none":
        missed += measure_freed(args, work, stack, floor, out)
    if args.dimensions != "none":
        missed += measure_dimensions(args, work, stack)
    if args.labels != "none":
        missed += measure_labels(args, work, stack, out)
    print()
    print("targets missed: " + "; ".join(missed) if missed else "targets met")


def measure_freed(args, work, stack, floor, out):
    """The stack after memory was freed, against the floor and itself on one core."""
    count, size = (int(x) for x in args.freed.split("x"))
    folder = os.path.join(work, f"batch-{count}x{size}")
    make_folder(args.build, folder, count, size)
    whole = os.path.join(work, f"stack-floor-{count}x{size}.kav")
    make_floor_input(folder, whole, count, size)
    freed = 2 * size * size * count + (256 << 20)
    table = [("floor", f"'{floor}' '{whole}' '{out}' 16"),
             ("veltra-stack", f"'{stack}' -q '{out}' '{folder}'"),
             ("veltra-stack, one core", f"taskset -c 0 '{stack}' -q '{out}' '{folder}'")]
    times = {name: [] for name, _ in table}
    order = random.Random(count)
    for round_number in range(args.rounds + 1):
        for name, command in order.sample(table, len(table)):
            elapsed, _ = run_once(command, out, work, freed, [whole if name == "floor" else folder])
            if round_number > 0:
                times[name].append(elapsed)
    medians = {name: statistics.median(times[name]) for name in times}
    print()
    print(f"| {count} × {size}², memory freed before each run | median | × floor |")
    print("|---|---|---|")
    for name, _ in table:
        print(f"| {name} | {medians[name] * 1000:.0f} ms | {medians[name] / medians['floor']:.2f} |")
    os.remove(out)
    os.remove(whole)
    missed = []
    if medians["veltra-stack"] > 1.2 * medians["floor"]:
        missed.append(f"memory freed: veltra-stack {medians['veltra-stack'] / medians['floor']:.2f} x the floor")
    if medians["veltra-stack"] > medians["veltra-stack, one core"]:
        missed.append("memory freed: veltra-stack slower than on one core")
    return missed


def measure_dimensions(args, work, stack):
    """A dataset as a flat stack, as hyperstacks and as an OME-TIFF."""
    positions, channels, zs, times = (int(x) for x in args.dimensions.split("x"))
    size = args.dimensions_size
    folder = os.path.join(work, f"dimensions-{args.dimensions}-{size}")
    os.makedirs(folder, exist_ok=True)
    for p in range(positions):
        for c in range(channels):
            for z in range(zs):
                for t in range(times):
                    path = os.path.join(folder, f"f_p{p}_c{c}_z{z:02}_t{t:04}.kav")
                    if not os.path.exists(path) or os.path.getsize(path) != 64 + 2 * size * size:
                        subprocess.run([os.path.join(args.build, "make_kavio"), path, str(size), str(size),
                                        "--pattern", "random"], check=True, stdout=subprocess.DEVNULL)
    outputs = os.path.join(work, "dimensions-out")
    pattern = "f_p{p}_c{c}_z{z}_t{t}.kav"
    table = [("flat stack", f"'{stack}' -q '{outputs}/flat.tif' '{folder}'"),
             ("hyperstacks", f"'{stack}' -q --dimensions '{pattern}' '{outputs}/hyper_p{{p}}.tif' '{folder}'"),
             ("OME-TIFF", f"'{stack}' -q --ome --dimensions '{pattern}' '{outputs}/all.ome.tif' '{folder}'")]
    times_taken = {name: [] for name, _ in table}
    for round_number in range(args.rounds + 1):
        for name, command in table:
            shutil.rmtree(outputs, ignore_errors=True)
            os.makedirs(outputs)
            os.sync()
            start = time.perf_counter()
            subprocess.run(["sh", "-c", command], check=True, stderr=subprocess.DEVNULL)
            if round_number > 0:
                times_taken[name].append(time.perf_counter() - start)
    shutil.rmtree(outputs, ignore_errors=True)
    medians = {name: statistics.median(times_taken[name]) for name in times_taken}
    print()
    print(f"| {positions} positions x {channels} channels x {zs} z x {times} times of {size}² | median | "
          "× flat stack |")
    print("|---|---|---|")
    for name, _ in table:
        print(f"| {name} | {medians[name] * 1000:.0f} ms | {medians[name] / medians['flat stack']:.2f} |")
    return [f"dimensions: {name} {medians[name] / medians['flat stack']:.2f} x the flat stack"
            for name in ("hyperstacks", "OME-TIFF") if medians[name] > 1.1 * medians["flat stack"]]


def measure_labels(args, work, stack, out):
    """The peak memory of a stack of small frames, with long comments and without."""
    count, size = (int(x) for x in args.labels.split("x"))
    peaks = {}
    for length in (0, size):
        folder = os.path.join(work, f"labels-{count}x{length}")
        os.makedirs(folder, exist_ok=True)
        for i in range(count):
            path = os.path.join(folder, f"img{i:05}.kav")
            if not os.path.exists(path) or os.path.getsize(path) != 64 + length + 2 * 16 * 16:
                comment = ["--comment", (f"frame {i} " * length)[:length]] if length else []
                subprocess.run([os.path.join(args.build, "make_kavio"), path, "16", "16", "--pattern", "random",
                                *comment], check=True, stdout=subprocess.DEVNULL)
        peaks[length] = max(run_once(f"'{stack}' -q --keep-comment '{out}' '{folder}'", out, work)[1]
                            for _ in range(args.rounds))
        os.remove(out)
    print()
    print(f"| {count} frames of 16², --keep-comment | comments of 0 bytes | {size} bytes |")
    print("|---|---|---|")
    print(f"| peak RSS | {peaks[0] / 1024:.0f} MiB | {peaks[size] / 1024:.0f} MiB |")
    grown = (peaks[size] - peaks[0]) / 1024
    return [] if grown <= 16 else [f"labels: the comments add {grown:.0f} MiB (target 16)"]


if __name__ == "__main__":
    main()
