#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times veltra-batch on whole folders against `xargs -P N` of veltra and of `cat`.

Two folders of generated inputs: many small images and fewer large ones. Each
command converts (or copies) the whole folder into an empty output folder,
N at once; the outputs are removed, untimed, before every run, and the rounds
are interleaved. A second run of veltra-batch over its own TIFFs, all up to
date, shows what a re-run costs. It prints the median time, files per second and input MB/s,
and veltra-batch's speed as a ratio to xargs of veltra.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time

XARGS_VELTRA = 'for f; do b=${f##*/}; "$VELTRA" "$f" "$0/${b%.kav}.tif" -1 0 16 >/dev/null || exit 1; done'
XARGS_CAT = 'for f; do b=${f##*/}; cat "$f" > "$0/${b%.kav}.tif" || exit 1; done'


def make_folder(build, folder, count, size):
    os.makedirs(folder, exist_ok=True)
    expected = 64 + 2 * size * size
    for i in range(count):
        path = os.path.join(folder, f"img{i:05}.kav")
        if not os.path.exists(path) or os.path.getsize(path) != expected:
            subprocess.run([os.path.join(build, "make_kavio"), path, str(size), str(size), "--pattern", "random"],
                           check=True, stdout=subprocess.DEVNULL)


def commands(build, folder, out, jobs):
    batch = os.path.join(build, "veltra-batch")
    listing = f"printf '%s\\0' '{folder}'/*.kav | xargs -0 -P {jobs} -n 16 sh -c"
    return [
        ("veltra-batch", [batch, "-q", "-j", str(jobs), "-o", out, folder + "/"]),
        # Right after it, over its TIFFs: every one judged up to date.
        ("veltra-batch again", [batch, "-q", "-j", str(jobs), "-o", out, folder + "/"]),
        ("xargs veltra", ["sh", "-c", f"{listing} '{XARGS_VELTRA}' '{out}'"]),
        ("xargs cat", ["sh", "-c", f"{listing} '{XARGS_CAT}' '{out}'"]),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--sets", default="2000x512,200x2048", help="COUNTxSIZE,...")
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    env = dict(os.environ, VELTRA=os.path.join(args.build, "veltra"))
    print(f"{args.jobs} at once; {args.rounds} rounds, median shown")
    print()
    print("| files | command | median | files/s | MB/s | × xargs veltra |")
    print("|---|---|---|---|---|---|")
    for wanted in args.sets.split(","):
        count, size = (int(x) for x in wanted.split("x"))
        folder = os.path.join(work, f"batch-{count}x{size}")
        out = os.path.join(work, "batch-out")
        make_folder(args.build, folder, count, size)
        table = commands(args.build, folder, out, args.jobs)
        times = {name: [] for name, _ in table}
        for round_number in range(args.rounds + 1):
            for name, command in table:
                if name != "veltra-batch again":
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                os.sync()
                start = time.perf_counter()
                status = subprocess.call(command, env=env, stdout=subprocess.DEVNULL)
                elapsed = time.perf_counter() - start
                if status != 0 or len(os.listdir(out)) != count:
                    raise SystemExit(f"{name} failed on {folder}")
                if round_number > 0:
                    times[name].append(elapsed)
        megabytes = count * (64 + 2 * size * size) / 1e6
        reference = statistics.median(times["xargs veltra"])
        for name, _ in table:
            median = statistics.median(times[name])
            print(f"| {count} × {size}² | {name} | {median * 1000:.0f} ms | {count / median:.0f} | "
                  f"{megabytes / median:.0f} | {reference / median:.2f} |")
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
