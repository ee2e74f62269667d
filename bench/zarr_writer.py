#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The store a Python user writes without veltra-stack: every frame of a
folder read by veltra.memmap, written by zarr-python into one array of
plane chunks (or tiles), compressed by numcodecs, a thread per core.

usage: zarr_writer.py FRAMES OUT CODEC [TILE]   (CODEC zlib:1, blosc:zstd:1,
blosc:lz4:1 or none)
"""
import concurrent.futures
import os
import sys

import numcodecs
import zarr

import veltra


def main():
    frames, out, codec = sys.argv[1:4]
    names = sorted(name for name in os.listdir(frames) if name.endswith(".kav"))
    first = veltra.memmap(os.path.join(frames, names[0]))
    height, width = first.shape
    tile = int(sys.argv[4]) if len(sys.argv) > 4 else None
    kind, *rest = codec.split(":")
    compressor = (numcodecs.Zlib(level=int(rest[0])) if kind == "zlib"
                  else numcodecs.Blosc(cname=rest[0], clevel=int(rest[1]), shuffle=numcodecs.Blosc.SHUFFLE)
                  if kind == "blosc" else None)
    # One thread of Blosc's own a chunk: the threads below are the cores.
    numcodecs.blosc.use_threads = False
    array = zarr.open_array(os.path.join(out, "0"), mode="w", shape=(len(names), height, width),
                            chunks=(1, tile or height, tile or width), dtype="<u2", compressor=compressor,
                            dimension_separator="/")

    def store(t):
        array[t] = veltra.memmap(os.path.join(frames, names[t]))

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(store, range(len(names))))


if __name__ == "__main__":
    main()
