#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times replacing old outputs against writing new ones, interleaved round by round.

veltra into a new name and over its old output, and veltra-batch into an
empty folder and with --force over its old TIFFs. Writing new is timed twice:
with the old outputs removed beforehand, untimed, and with their removal
(rm) timed, as a user who deletes them first sees it; replacing frees the
old files too. Dirty pages are written out (sync, untimed) before every run.
It prints the median time of each and the ratios of replacing to the two.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time


def make(build, path, size):
    if not os.path.exists(path) or os.path.getsize(path) != 64 + 2 * size * size:
        subprocess.run([os.path.join(build, "make_kavio"), path, str(size), str(size), "--pattern", "random"],
                       check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--size", type=int, default=4096, help="the image veltra converts")
    parser.add_argument("--set", default="400x256", help="COUNTxSIZE: the folder veltra-batch converts")
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    os.makedirs(work, exist_ok=True)
    veltra, batch = os.path.join(args.build, "veltra"), os.path.join(args.build, "veltra-batch")
    source = os.path.join(work, f"replace-{args.size}.kav")
    make(args.build, source, args.size)
    count, size = (int(x) for x in args.set.split("x"))
    folder = os.path.join(work, f"replace-{count}x{size}")
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        make(args.build, os.path.join(folder, f"img{i:05}.kav"), size)
    out, tiffs = os.path.join(work, "replace-out.tif"), os.path.join(work, "replace-tiff")

    def fresh_file():
        if os.path.exists(out):
            os.remove(out)

    def fresh_folder():
        shutil.rmtree(tiffs, ignore_errors=True)

    def then(removal, command):
        return ["sh", "-c", f'{removal} && exec "$0" "$@"', *command]

    one = [veltra, source, out, "0", "0", "16"]
    many = [batch, "-q", "-o", tiffs, folder + "/"]
    # In threes: new, rm and new, replacing.
    table = [
        (f"veltra {args.size}², new file", fresh_file, one),
        (f"veltra {args.size}², rm, then new", None, then(f"rm -f '{out}'", one)),
        (f"veltra {args.size}², over its old output", None, one),
        (f"veltra-batch {count} × {size}², new folder", fresh_folder, many),
        (f"veltra-batch {count} × {size}², rm -r, then new", None, then(f"rm -rf '{tiffs}'", many)),
        (f"veltra-batch {count} × {size}², --force over old", None, [*many[:2], "--force", *many[2:]]),
    ]
    times = {name: [] for name, _, _ in table}
    for round_number in range(args.rounds + 1):
        for name, prepare, command in table:
            if prepare:
                prepare()
            os.sync()
            start = time.perf_counter()
            if subprocess.call(command, stdout=subprocess.DEVNULL) != 0:
                raise SystemExit(f"{name} failed")
            if round_number > 0:
                times[name].append(time.perf_counter() - start)
    print(f"{args.rounds} rounds, median shown")
    print()
    print("| command | median | × new | × rm, then new |")
    print("|---|---|---|---|")
    for i, (name, _, _) in enumerate(table):
        median = statistics.median(times[name])
        new = statistics.median(times[table[i - i % 3][0]])
        removed_first = statistics.median(times[table[i - i % 3 + 1][0]])
        print(f"| {name} | {median * 1000:.1f} ms | {median / new:.2f} | {median / removed_first:.2f} |")


if __name__ == "__main__":
    main()
