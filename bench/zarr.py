#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times veltra-stack storing OME-Zarr against veltra-batch --compress, the compressed TIFF stack and a Python writer.

Camera-like 14-bit frames (compress.py's dim fluorescence, made by our own
code), in interleaved rounds of: veltra-batch --compress deflate (a TIFF
each); veltra-stack --compress deflate into one TIFF; veltra-stack into an
OME-Zarr store of one level with deflate, Blosc zstd and Blosc lz4, and of
--levels 4; and the store a Python user writes instead (zarr_writer.py:
frames by veltra.memmap, zarr-python and numcodecs, a thread per core)
with zlib level 1 and with Blosc zstd level 1. Then frames of 16384² into a
store of whole planes and of 512² tiles (--large frames; 0: not run). Each
run writes into an empty folder, dirty pages flushed first and the outputs
synced within the timed run. It prints the median wall time, the CPU
seconds, the size, the file count, the input's MB/s per CPU second and the
peak resident memory, and checks the targets: the deflate store within 1.2
x the batch's time and its size within 1.02 x the compressed stack's; the
Blosc store at most 0.80 x the deflate store's size and 0.5 x its CPU
seconds, and at least 3 x faster than the Python writer with Blosc; the
16384² store in tiles within 1.2 x the time of whole planes.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compress import make_frames, measure, print_table  # noqa: E402


def plane_readers(args, frames, work, store):
    """A reader's time to open a store and read one plane of its middle
    time point, median of the rounds: zarrita (Node.js, as a web viewer)
    and veltra.open_zarr, on the Blosc store of NGFF 0.4 and of 0.5."""
    here = os.path.dirname(os.path.abspath(__file__))
    modules = os.path.join(os.path.dirname(here), "build-tools", "web", "node_modules")
    esbuild = os.path.join(modules, "esbuild", "bin", "esbuild")
    bundled = os.path.join(work, "read_plane.mjs")
    zarrita = shutil.which("node") and os.access(esbuild, os.X_OK)
    if zarrita:
        subprocess.run([esbuild, "--bundle", "--platform=node", "--format=esm", "--log-level=warning",
                        os.path.join(here, "read_plane.mjs"), "--outfile=" + bundled], check=True,
                       env=dict(os.environ, NODE_PATH=modules))
    python = ("import sys, time, dask.array, veltra; start = time.perf_counter(); image = veltra.open_zarr(sys.argv[1]); "
              "image.array[(image.array.shape[0] // 2,) + (0,) * (image.array.ndim - 3)].compute(); "
              "print(f'{1000 * (time.perf_counter() - start):.1f}')")
    lines = ["", "| store | zarrita, ms | veltra.open_zarr, ms |", "|---|---|---|"]
    for name, options in (("NGFF 0.4, blosc", "--compress blosc"), ("NGFF 0.5, blosc", "--ngff 0.5 --compress blosc")):
        out = os.path.join(work, "plane-reader")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        subprocess.run(store.format(options=options).format(frames=frames, out=out), shell=True, check=True)
        times = {"zarrita": [], "python": []}
        for _ in range(args.rounds):
            if zarrita:
                times["zarrita"].append(float(subprocess.run(["node", bundled, os.path.join(out, "s.zarr")],
                                                             check=True, capture_output=True).stdout))
            times["python"].append(float(subprocess.run(
                ["/usr/bin/python3", "-P", "-c", python, os.path.join(out, "s.zarr")], check=True, capture_output=True,
                env=dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(here), "python"))).stdout))
        median = {key: f"{statistics.median(value):.1f}" if value else "not run (no Node.js or zarrita)"
                  for key, value in times.items()}
        lines.append(f"| {name} | {median['zarrita']} | {median['python']} |")
        shutil.rmtree(out)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kind", default="dim")
    parser.add_argument("--large", type=int, default=4, help="frames of 16384² (default 4; 0: none)")
    args = parser.parse_args()
    work = os.path.abspath(args.work or os.path.join(args.build, "bench"))
    os.makedirs(work, exist_ok=True)
    frames = os.path.join(work, f"compress-{args.kind}-{args.frames}x{args.size}")
    make_frames(args.build, frames, args.kind, args.frames, args.size)
    input_bytes = sum(os.path.getsize(os.path.join(frames, name)) for name in os.listdir(frames))
    batch, stack = os.path.join(args.build, "veltra-batch"), os.path.join(args.build, "veltra-stack")
    store = f"{stack} -q {{options}} {{{{out}}}}/s.zarr --include '*.kav' {{{{frames}}}}"
    here = os.path.dirname(os.path.abspath(__file__))
    # -P: bench/zarr.py is no zarr-python to import.
    python = (f"PYTHONPATH={os.path.join(os.path.dirname(here), 'python')} /usr/bin/python3 -P "
              f"{os.path.join(here, 'zarr_writer.py')} {{frames}} {{out}}")
    commands = {
        "batch --compress deflate": f"{batch} -q --compress deflate -o {{out}} {{frames}}/",
        "stack --compress deflate": f"{stack} -q --compress deflate {{out}}/stack.tif --include '*.kav' {{frames}}",
        "zarr, deflate": store.format(options="--compress deflate"),
        "zarr, deflate, --levels 4": store.format(options="--compress deflate --levels 4"),
        "zarr, blosc (zstd 1)": store.format(options="--compress blosc"),
        "zarr, blosc:lz4 (1)": store.format(options="--compress blosc:lz4"),
        "zarr, uncompressed": store.format(options=""),
        "zarr 0.5, blosc (zstd 1)": store.format(options="--ngff 0.5 --compress blosc"),
        "zarr 0.5, deflate (gzip)": store.format(options="--ngff 0.5 --compress deflate"),
        "Python writer, zlib 1": f"{python} zlib:1",
        "Python writer, blosc zstd 1": f"{python} blosc:zstd:1",
    }
    measured = measure(commands, frames, os.path.join(work, "zarr-out"), work, args.rounds)
    print_table(f"{args.kind}, {args.frames} x {args.size}²", input_bytes, measured)
    deflated, batched, stacked = measured["zarr, deflate"], measured["batch --compress deflate"], \
        measured["stack --compress deflate"]
    blosc, python_blosc = measured["zarr, blosc (zstd 1)"], measured["Python writer, blosc zstd 1"]
    print(f"\nthe deflate store: {deflated[0] / batched[0]:.2f} x the compressed batch's time (target at most 1.2), "
          f"{deflated[3] / stacked[3]:.3f} x the compressed stack's size (target at most 1.02); "
          f"with --levels 4, {measured['zarr, deflate, --levels 4'][0] / batched[0]:.2f} x the batch's time")
    print(f"the blosc store: {blosc[3] / deflated[3]:.2f} x the deflate store's size (target at most 0.80), "
          f"{blosc[1] / deflated[1]:.2f} x its CPU seconds (target at most 0.5), "
          f"{python_blosc[0] / blosc[0]:.1f} x faster than the Python writer with Blosc (target at least 3)")
    sharded = measured["zarr 0.5, blosc (zstd 1)"]
    # 200 time points of one plane: one shard (of up to 1000 planes), the
    # level's zarr.json and the group's.
    print(f"the 0.5 store: {sharded[0] / blosc[0]:.2f} x the time of the 0.4 store with the same codec (target at "
          f"most 1.1), {sharded[4]} files (target at most 1 shard + 2 metadata files)")
    met = deflated[0] <= 1.2 * batched[0] and deflated[3] <= 1.02 * stacked[3]
    met = met and sharded[0] <= 1.1 * blosc[0] and sharded[4] <= 3
    met = met and blosc[3] <= 0.8 * deflated[3] and blosc[1] <= 0.5 * deflated[1] and python_blosc[0] >= 3 * blosc[0]
    print(plane_readers(args, frames, work, store))
    if args.large > 0:
        large = os.path.join(work, f"compress-{args.kind}-{args.large}x16384")
        make_frames(args.build, large, args.kind, args.large, 16384)
        large_bytes = sum(os.path.getsize(os.path.join(large, name)) for name in os.listdir(large))
        tiled = {
            "zarr, blosc, whole planes": store.format(options="--compress blosc --chunk 16384x16384"),
            "zarr, blosc, 512² tiles": store.format(options="--compress blosc --chunk 512x512"),
        }
        measured = measure(tiled, large, os.path.join(work, "zarr-out"), work, args.rounds)
        print_table(f"{args.kind}, {args.large} x 16384²", large_bytes, measured)
        ratio = measured["zarr, blosc, 512² tiles"][0] / measured["zarr, blosc, whole planes"][0]
        print(f"\n512² tiles: {ratio:.2f} x the time of whole planes (target at most 1.2)")
        met = met and ratio <= 1.2
    print("\ntargets met" if met else "\ntargets missed")


if __name__ == "__main__":
    main()
