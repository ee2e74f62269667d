#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times veltra-stack storing OME-Zarr against veltra-batch --compress and the compressed TIFF stack.

Camera-like 14-bit frames (compress.py's dim fluorescence, made by our own
code), in interleaved rounds of: veltra-batch --compress deflate (a TIFF
each); veltra-stack --compress deflate into one TIFF; veltra-stack
--compress deflate into an OME-Zarr store of one level, and of
--levels 4. Each run writes into an empty folder, dirty pages flushed first
and the outputs synced within the timed run. It prints the median wall
time, the size, the input's MB/s per CPU second and the peak resident
memory, and checks the targets: the one-level store within 1.2 x the
batch's time, and its size within 1.02 x the compressed stack's.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compress import make_frames, measure, print_table  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kind", default="dim")
    args = parser.parse_args()
    work = os.path.abspath(args.work or os.path.join(args.build, "bench"))
    os.makedirs(work, exist_ok=True)
    frames = os.path.join(work, f"compress-{args.kind}-{args.frames}x{args.size}")
    make_frames(args.build, frames, args.kind, args.frames, args.size)
    input_bytes = sum(os.path.getsize(os.path.join(frames, name)) for name in os.listdir(frames))
    batch, stack = os.path.join(args.build, "veltra-batch"), os.path.join(args.build, "veltra-stack")
    commands = {
        "batch --compress deflate": f"{batch} -q --compress deflate -o {{out}} {{frames}}/",
        "stack --compress deflate": f"{stack} -q --compress deflate {{out}}/stack.tif --include '*.kav' {{frames}}",
        "zarr, 1 level": f"{stack} -q --compress deflate {{out}}/s.zarr --include '*.kav' {{frames}}",
        "zarr, --levels 4": f"{stack} -q --compress deflate --levels 4 {{out}}/s.zarr --include '*.kav' {{frames}}",
    }
    measured = measure(commands, frames, os.path.join(work, "zarr-out"), work, args.rounds)
    print_table(f"{args.kind}, {args.frames} x {args.size}²", input_bytes, measured)
    store, batched, stacked = measured["zarr, 1 level"], measured["batch --compress deflate"], \
        measured["stack --compress deflate"]
    print(f"\nthe store: {store[0] / batched[0]:.2f} x the compressed batch's time (target at most 1.2), "
          f"{store[3] / stacked[3]:.3f} x the compressed stack's size (target at most 1.02); "
          f"with --levels 4, {measured['zarr, --levels 4'][0] / batched[0]:.2f} x the batch's time")
    met = store[0] <= 1.2 * batched[0] and store[3] <= 1.02 * stacked[3]
    print("\ntargets met" if met else "\ntargets missed")


if __name__ == "__main__":
    main()
