#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""veltra-stack storing OME-Zarr: each store read by readers we did not
write (zarr-python, dask), every plane equal to veltra's TIFF of its frame,
every level numpy's 2 x 2 mean of the one above, the attributes valid
against NGFF 0.4's schemas, and what a failure, a kill, a full disk or a
store already there leave. Every input is made by make_kavio.

usage: zarr_test.py VELTRA VELTRA_STACK MAKE_KAVIO
"""
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import threading

import dask.array
import numpy
import tifffile
import zarr

import scratch
from scratch import Scratch_Case, kavio_pixels, log_lines, make, read

# The package's own reader, from this checkout.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import veltra  # noqa: E402

VELTRA = STACK = MAKE_KAVIO = None
RUN_LIMIT = 300


def stack(*arguments, **keywords):
    return subprocess.run([STACK, *arguments], capture_output=True, timeout=RUN_LIMIT, **keywords)


def binned(plane):
    """numpy's 2 x 2 mean of a plane, rounded half to even."""
    h, w = plane.shape[0] // 2 * 2, plane.shape[1] // 2 * 2
    quads = plane[:h, :w].astype(numpy.float64).reshape(h // 2, 2, w // 2, 2)
    return numpy.rint(quads.mean(axis=(1, 3))).astype(plane.dtype)


def validate_ngff(case, attributes, version="0.4"):
    """Validates .zattrs (or in NGFF 0.5, zarr.json's attributes) against
    that version's image and strict image schemas, the suite's own copies
    (or VELTRA_NGFF_SCHEMAS's, a folder of a folder for each version)."""
    folder = os.path.join(os.environ.get("VELTRA_NGFF_SCHEMAS") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "schemas", "ngff"), version)
    import jsonschema
    schemas, others = {}, {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name)) as f:
            (schemas if name in ("image.schema", "strict_image.schema") else others)[name] = json.load(f)
    store = {schema["$id"]: schema for schema in [*schemas.values(), *others.values()]}
    for schema in schemas.values():
        resolver = jsonschema.RefResolver.from_schema(schema, store=store)
        jsonschema.Draft202012Validator(schema, resolver=resolver).validate(attributes)


def tree(folder):
    """Every path below folder with its bytes, for a store kept as it was."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = read(path)
    return found


class Zarr_Test(Scratch_Case):
    def experiment(self, channels=("GFP", "DAPI"), zs=(1, 2, 3), times=(1, 2), width=9, height=7):
        frames = {}
        for c in channels:
            for z in zs:
                for t in times:
                    frames[c, z, t] = make(self.path("in", f"exp_{c}_z{z}_t{t}.kav"), width, height,
                                           "--pattern", "random", "--highest", str(1000 * z + 5000 * channels.index(c)))
        return frames

    def test_an_experiment_as_a_store_with_its_levels(self):
        frames = self.experiment(width=37, height=21)
        out = self.path("day1.zarr")
        run = stack("--dimensions", "exp_{c}_z{z}_t{t}.kav", "--channels", "DAPI,GFP", "--compress", "deflate",
                    "--levels", "3", "--pixel-size", "0.65um", "--z-step", "2um", "--interval", "30", out,
                    self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"12 frames stored in " + out.encode(), run.stderr)
        group = zarr.open_group(out, mode="r")
        shapes = [(2, 2, 3, 21, 37), (2, 2, 3, 10, 18), (2, 2, 3, 5, 9)]
        self.assertEqual([group[str(level)].shape for level in range(3)], shapes)
        with open(os.path.join(out, "0", ".zarray")) as f:
            array = json.load(f)
        self.assertEqual({key: array[key] for key in ("chunks", "dtype", "order", "fill_value", "dimension_separator",
                                                      "compressor", "zarr_format")},
                         {"chunks": [1, 1, 1, 21, 37], "dtype": "<u2", "order": "C", "fill_value": 0,
                          "dimension_separator": "/", "compressor": {"id": "zlib", "level": 1}, "zarr_format": 2})
        levels = [dask.array.from_zarr(out, component=str(level)).compute() for level in range(3)]
        for (c, z, t), path in frames.items():
            one = self.path("one.tif")
            self.assertEqual(subprocess.run([VELTRA, path, one, "0", "0", "16"], capture_output=True).returncode, 0)
            plane = levels[0][t - 1, ("DAPI", "GFP").index(c), z - 1]
            self.assertTrue(numpy.array_equal(plane, tifffile.imread(one)), (c, z, t))
            self.assertTrue(numpy.array_equal(plane, group["0"][t - 1, ("DAPI", "GFP").index(c), z - 1]))
        for level in (1, 2):
            for index in numpy.ndindex(*shapes[level][:3]):
                self.assertTrue(numpy.array_equal(levels[level][index], binned(levels[level - 1][index])),
                                (level, index))
        with open(os.path.join(out, ".zattrs")) as f:
            attributes = json.load(f)
        multiscale = attributes["multiscales"][0]
        self.assertEqual([(axis["name"], axis["type"], axis.get("unit")) for axis in multiscale["axes"]],
                         [("t", "time", "second"), ("c", "channel", None), ("z", "space", "micrometer"),
                          ("y", "space", "micrometer"), ("x", "space", "micrometer")])
        self.assertEqual([dataset["coordinateTransformations"][0]["scale"] for dataset in multiscale["datasets"]],
                         [[30, 1, 2, 0.65 * 2 ** level, 0.65 * 2 ** level] for level in range(3)])
        self.assertEqual([channel["label"] for channel in attributes["omero"]["channels"]], ["DAPI", "GFP"])
        validate_ngff(self, attributes)

    def test_flat_series_at_either_depth(self):
        cases = [
            # (options, the axis, the dtype, the compressor)
            ([], "z", "<u2", None),
            (["-t", "-b", "8", "--compress", "deflate:6"], "t", "|u1", {"id": "zlib", "level": 6}),
            (["-b", "8", "--from", "100", "--to", "3000", "--compress", "deflate:12"], "z", "|u1",
             {"id": "zlib", "level": 9}),
        ]
        for t in (1, 2, 3):
            make(self.path("in", f"f{t}.kav"), 16, 8, "--pattern", "random", "--highest", str(4000 * t))
        for options, axis, dtype, compressor in cases:
            with self.subTest(options=options):
                out = self.path("s" + "".join(options).replace(":", "") + ".zarr")
                log = out + ".log"
                run = stack("--log", log, *options, out, self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(out, "0", ".zarray")) as f:
                    array = json.load(f)
                self.assertEqual((array["shape"], array["dtype"], array["compressor"]), ([3, 8, 16], dtype, compressor))
                with open(os.path.join(out, ".zattrs")) as f:
                    attributes = json.load(f)
                self.assertEqual([a["name"] for a in attributes["multiscales"][0]["axes"]], [axis, "y", "x"])
                planes = zarr.open_array(os.path.join(out, "0"), mode="r")[:]
                for line in log_lines(log):
                    if "input" in line:
                        t = int(os.path.basename(line["input"])[1])
                        one = self.path("one.tif")
                        window = ["0", "0", "16"] if dtype == "<u2" else [str(line["from"]), str(line["to"]), "8"]
                        self.assertEqual(subprocess.run([VELTRA, line["input"], one, *window],
                                                        capture_output=True).returncode, 0)
                        self.assertTrue(numpy.array_equal(planes[t - 1], tifffile.imread(one)), (options, t))
                stacks = [line for line in log_lines(log) if "stack" in line]
                self.assertEqual(stacks[0]["bytes"], sum(len(data) for data in tree(out).values()))
                validate_ngff(self, attributes)

    def test_blosc_and_tiles_read_back_whole(self):
        # Each store against the same frames' plain store (whole planes,
        # uncompressed), level by level: (options, bits, the frames' size,
        # the compressor, level 0's chunk, the last level's chunk).
        blosc = {"id": "blosc", "cname": "zstd", "clevel": 1, "shuffle": 1, "blocksize": 1048576}
        cases = [
            (["--compress", "blosc"], 16, (37, 21), blosc, [21, 37], [5, 9]),
            (["--compress", "blosc:lz4:5", "-b", "8", "--from", "0", "--to", "9000"], 8, (37, 21),
             dict(blosc, cname="lz4", clevel=5, shuffle=0), [21, 37], [5, 9]),
            (["--compress", "blosc:zstd:9", "--chunk", "8x16"], 16, (37, 21), dict(blosc, clevel=9), [8, 16], [5, 9]),
            (["--compress", "deflate", "--chunk", "7x5"], 16, (37, 21), {"id": "zlib", "level": 1}, [7, 5], [5, 5]),
            (["--chunk", "21x37"], 16, (37, 21), None, [21, 37], [5, 9]),
            # Beyond 2048 x 2048, tiles of 1024 x 1024 unless asked otherwise.
            (["--compress", "blosc:lz4"], 16, (2100, 2050), dict(blosc, cname="lz4"), [1024, 1024], [512, 525]),
        ]
        for options, bits, (width, height), compressor, top, bottom in cases:
            with self.subTest(options=options, size=(width, height)):
                folder = self.path(f"in{width}")
                if not os.path.isdir(folder):
                    for t in (1, 2, 3):
                        make(os.path.join(folder, f"f{t}.kav"), width, height, "--pattern", "random",
                             "--highest", str(3000 * t))
                window = ["-b", "8", "--from", "0", "--to", "9000"] if bits == 8 else []
                plain = self.path(f"plain{width}-{bits}.zarr")
                if not os.path.isdir(plain):
                    self.assertEqual(stack("--levels", "3", *window, plain, folder).returncode, 0)
                out = self.path("s.zarr")
                arguments = ["--force", "--levels", "3", *options, out, folder]
                run = stack(*arguments)
                self.assertEqual(run.returncode, 0, run.stderr)
                for level, chunk in ((0, top), (2, bottom)):
                    with open(os.path.join(out, str(level), ".zarray")) as f:
                        array = json.load(f)
                    self.assertEqual((array["compressor"], array["chunks"]), (compressor, [1, *chunk]), level)
                for level in range(3):
                    expected = zarr.open_array(os.path.join(plain, str(level)), mode="r")[:]
                    self.assertTrue(numpy.array_equal(zarr.open_array(os.path.join(out, str(level)), mode="r")[:],
                                                      expected), level)
                    self.assertTrue(numpy.array_equal(dask.array.from_zarr(out, component=str(level)).compute(),
                                                      expected), level)
                with open(os.path.join(out, ".zattrs")) as f:
                    validate_ngff(self, json.load(f))
                # The same bytes on one core or many; up to date with the
                # same settings, of other settings with another codec or tiles.
                kept = tree(out)
                self.assertEqual(stack("-j", "1", *arguments).returncode, 0)
                self.assertEqual(tree(out), kept)
                self.assertIn(b"up to date", stack(*arguments[1:]).stderr)
                other = ["--chunk", "5x5"] if "--chunk" not in options else ["--compress", "blosc:zstd:2"]
                run = stack("--levels", "3", *window, *[o for o in options if o not in window], *other, out, folder)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(b"is a store of other frames or settings", run.stderr)

    def test_ngff_05_stores_in_shards(self):
        # Each store of NGFF 0.5 against the same frames' store of 0.4 with
        # the same options, level by level, read by veltra.open_zarr; its
        # files: a shard per level and run of time points, and the metadata.
        # (options, the shards of each level, the inner chunk of level 0)
        cases = [
            ([], 1, [1, 1, 1, 21, 37]),
            (["--compress", "deflate"], 1, [1, 1, 1, 21, 37]),
            (["--compress", "blosc:lz4", "--chunk", "8x16", "--levels", "3"], 1, [1, 1, 1, 8, 16]),
            (["-b", "8", "--from", "0", "--to", "12000", "--compress", "blosc"], 1, [1, 1, 1, 21, 37]),
            # 3 time points of 2 channels and 3 z: 6 planes each, 2 a shard of 14.
            (["--compress", "blosc", "--shard-planes", "14", "--levels", "2"], 2, [1, 1, 1, 21, 37]),
        ]
        self.experiment(width=37, height=21, times=(1, 2, 3))
        from veltra._zarr3 import crc32c
        self.assertEqual(crc32c(b"123456789"), 0xE3069283)
        pattern = ["--dimensions", "exp_{c}_z{z}_t{t}.kav", "--channels", "DAPI,GFP"]
        for options, shards, inner in cases:
            with self.subTest(options=options):
                twin, out = self.path("twin.zarr"), self.path("s.zarr")
                plain = [o for o in options if o not in ("--shard-planes", "14")]
                self.assertEqual(stack("--force", *pattern, *plain, twin, self.path("in")).returncode, 0)
                run = stack("--force", "--ngff", "0.5", *pattern, *options, out, self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(out, "zarr.json")) as f:
                    group = json.load(f)
                self.assertEqual((group["zarr_format"], group["node_type"], group["attributes"]["ome"]["version"]),
                                 (3, "group", "0.5"))
                validate_ngff(self, group["attributes"], "0.5")
                levels = len(group["attributes"]["ome"]["multiscales"][0]["datasets"])
                with open(os.path.join(out, "0", "zarr.json")) as f:
                    array = json.load(f)
                self.assertEqual(array["dimension_names"], ["t", "c", "z", "y", "x"])
                self.assertEqual(array["codecs"][0]["name"], "sharding_indexed")
                self.assertEqual(array["codecs"][0]["configuration"]["chunk_shape"], inner)
                files = sorted(os.path.relpath(os.path.join(root, name), out) for root, _, names in os.walk(out)
                               for name in names)
                self.assertEqual(len(files), 1 + levels + shards * levels, files)
                for level in range(levels):
                    image = veltra.open_zarr(out, level=level)
                    self.assertEqual(image.axes, "TCZYX")
                    expected = zarr.open_array(os.path.join(twin, str(level)), mode="r")[:]
                    self.assertTrue(numpy.array_equal(image.array.compute(), expected), level)
                # Up to date with the same settings; the store of 0.4 is of
                # other settings for 0.5, and the other way round.
                self.assertIn(b"up to date", stack("--ngff", "0.5", *pattern, *options, out, self.path("in")).stderr)
                for other, there in ((["--ngff", "0.5"], twin), (["--ngff", "0.4"], out)):
                    run = stack(*other, *pattern, *plain, there, self.path("in"))
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(b"is a store of other frames or settings", run.stderr)
        # A damaged chunk, or a damaged index, is named by the reader.
        shard = os.path.join(out, "0", "c", "0", "0", "0", "0", "0")
        kept = read(shard)
        for at, said in ((10, r"chunk \[[0-9, ]+\]: damaged"), (len(kept) - 5, "the shard's index is damaged")):
            damaged = bytearray(kept)
            damaged[at] ^= 0x40
            with open(shard, "wb") as f:
                f.write(damaged)
            with self.assertRaisesRegex(ValueError, said):
                veltra.open_zarr(out).array.compute()
            # --verify finds it too, and stores the store again.
            arguments = ["--verify", "--ngff", "0.5", *pattern, *options, out, self.path("in")]
            run = stack(*arguments)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(f"{shard} : damaged (".encode(), run.stderr)
            self.assertIn(b"up to date", stack(*arguments).stderr)

    def test_ngff_05_shards_each_write_whole_shard_files(self):
        # 5 time points of 2 channels and 3 z, 2 time points a shard: 3 shard
        # files a level; 3 runs at once, each writing its own files whole.
        self.experiment(width=37, height=21, times=(1, 2, 3, 4, 5))
        options = ["--ngff", "0.5", "--shard-planes", "12", "--levels", "2", "--compress", "blosc", "--dimensions",
                   "exp_{c}_z{z}_t{t}.kav", "--channels", "DAPI,GFP"]
        out, one = self.path("s.zarr"), self.path("one.zarr")
        runs = [subprocess.Popen([STACK, "-q", "--shard", f"{k}/3", *options, out, self.path("in")],
                                 stderr=subprocess.PIPE) for k in (1, 2, 3)]
        for run in runs:
            self.assertEqual(run.wait(timeout=RUN_LIMIT), 0, run.stderr.read())
            run.stderr.close()
        self.assertEqual(stack(*options, one, self.path("in")).returncode, 0)
        shards = sorted(os.path.relpath(os.path.join(root, name), out) for root, _, names in os.walk(out)
                        for name in names if name != "zarr.json")
        self.assertEqual(shards, [f"{level}/c/{k}/0/0/0/0" for level in (0, 1) for k in (0, 1, 2)])
        self.assertEqual(sorted(os.listdir(self.dir)), ["in", "one.zarr", "s.zarr"])
        for level in (0, 1):
            self.assertTrue(numpy.array_equal(veltra.open_zarr(out, level=level).array.compute(),
                                              veltra.open_zarr(one, level=level).array.compute()), level)
        self.assertIn(b"up to date", stack("--shard", "2/3", *options, out, self.path("in")).stderr)

    def test_a_store_there_is_up_to_date_kept_or_replaced(self):
        self.experiment(channels=("GFP",), zs=(1,), times=(1, 2))
        out = self.path("s.zarr")
        arguments = ["--dimensions", "exp_{c}_z{z}_t{t}.kav", out, self.path("in")]
        self.assertEqual(stack(*arguments).returncode, 0)
        first = tree(out)
        chunk = os.path.join(out, "0", "0", "0", "0", "0", "0")
        made = os.stat(chunk).st_mtime_ns
        run = stack(*arguments)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"is up to date: made from these 2 frames with these settings; nothing stored", run.stderr)
        self.assertEqual(os.stat(chunk).st_mtime_ns, made)
        self.assertTrue(stack("-n", *arguments).stdout.decode().endswith(f"\n{out}: up to date\n"))
        # Other settings, or a frame changed: replaced only with --force.
        make(self.path("in", "exp_GFP_z1_t2.kav"), 9, 7, "--pattern", "random", "--highest", "77")
        for options in (["-b", "8"], []):
            with self.subTest(options=options):
                run = stack(*options, *arguments)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(f"{out} is a store of other frames or settings: --force replaces it", run.stderr.decode())
                self.assertEqual(tree(out), first)
        run = stack("--force", *arguments)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(int(zarr.open_array(os.path.join(out, "0"), mode="r")[1].max()), 77)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in", "s.zarr"])
        # What is no store is never replaced.
        for name, make_it in (("file.zarr", lambda p: open(p, "wb").close()), ("folder.zarr", os.mkdir)):
            with self.subTest(name):
                make_it(self.path(name))
                run = stack("--force", "--dimensions", "exp_{c}_z{z}_t{t}.kav", self.path(name), self.path("in"))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(f"{self.path(name)} is there and is no Zarr store: nothing stored", run.stderr.decode())

    def test_frames_whose_change_time_alone_moved_are_read_again(self):
        # A chmod, a chgrp, a hard link, a backup's restore of the same
        # bytes: the frames are read again, found the same, the store up to
        # date and its record renewed, so that the next run reads nothing;
        # other bytes with the old times are still other frames.
        self.experiment(channels=("GFP",), zs=(1,), times=(1, 2, 3))
        out = self.path("s.zarr")
        arguments = ["--dimensions", "exp_{c}_z{z}_t{t}.kav", out, self.path("in")]
        self.assertEqual(stack(*arguments).returncode, 0)
        chunks = lambda: {k: v for k, v in tree(out).items() if k != ".zattrs"}
        first = chunks()
        frames = sorted(os.path.join(self.path("in"), name) for name in os.listdir(self.path("in")))
        os.mkdir(self.path("links"))

        def restored(path):
            # As rsync -a or tar x leave a file of the same bytes.
            times, data = os.stat(path), read(path)
            os.remove(path)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))

        changes = [("chmod", lambda p: os.chmod(p, 0o664)),
                   ("hard link", lambda p: os.link(p, self.path("links", os.path.basename(p)))),
                   ("restored", restored)]
        if os.geteuid() == 0:
            changes.append(("chgrp", lambda p: os.chown(p, -1, 1)))
        again = b"(their change times had moved: their bytes were read again)"
        for name, change in changes:
            with self.subTest(name):
                time.sleep(0.01)
                for frame in frames:
                    change(frame)
                record = read(os.path.join(out, ".zattrs"))
                run = stack("-n", *arguments)
                self.assertEqual((run.returncode, run.stdout.decode().splitlines()[-1]), (0, f"{out}: up to date"))
                self.assertEqual(read(os.path.join(out, ".zattrs")), record)
                run = stack(*arguments)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"is up to date: made from these 3 frames with these settings " + again, run.stderr)
                self.assertEqual(chunks(), first)
                run = stack(*arguments)
                self.assertIn(b"is up to date: made from these 3 frames with these settings; nothing", run.stderr)
        # A watch over such a store goes on, and keeps the chain of the
        # frames' bytes as it grows.
        for frame in frames:
            os.chmod(frame, 0o644)
        make(self.path("in", "exp_GFP_z1_t4.kav"), 9, 7, "--pattern", "random")
        run = stack("--watch", "--settle", "0.1", "--poll", "0.1", "--idle", "1", *arguments)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"1 frames added to {out}, which holds 4 now".encode(), run.stderr)
        os.chmod(self.path("in", "exp_GFP_z1_t4.kav"), 0o600)
        run = stack(*arguments)
        self.assertIn(b"made from these 4 frames with these settings " + again, run.stderr)
        # New bytes under the old times.
        held = tree(out)
        stamp = os.stat(frames[1])
        make(frames[1], 9, 7, "--pattern", "random", "--highest", "77")
        os.utime(frames[1], ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
        self.assertEqual(os.stat(frames[1]).st_size, stamp.st_size)
        run = stack(*arguments)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(f"{out} is a store of other frames or settings: --force replaces it".encode(), run.stderr)
        self.assertEqual(tree(out), held)

    def test_metadata_another_tool_rewrote_is_read_as_data(self):
        # zarr-python writes its metadata with an indent of 4 and its keys
        # sorted; what the store holds is the same.
        # Of more than 9 time points, which a text search would misread.
        for t in range(1, 12):
            make(self.path("in", f"f{t}.kav"), 8, 4, "--pattern", "random")
        out = self.path("s.zarr")
        self.assertEqual(stack("-t", out, self.path("in")).returncode, 0)
        for name in (".zattrs", os.path.join("0", ".zarray")):
            with open(os.path.join(out, name)) as f:
                metadata = json.load(f)
            with open(os.path.join(out, name), "w") as f:
                json.dump(metadata, f, indent=4, sort_keys=True)
        run = stack("-t", out, self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"is up to date: made from these 11 frames", run.stderr)
        # A watch goes on from the 11 time points it holds.
        make(self.path("in", "f12.kav"), 8, 4, "--pattern", "random")
        run = stack("--watch", "-t", "--settle", "0.1", "--poll", "0.1", "--idle", "1", out, self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"1 frames added to {out}, which holds 12 now".encode(), run.stderr)
        self.assertEqual(zarr.open_group(out, mode="r")["0"].shape, (12, 4, 8))
        for t in (10, 12):
            self.assertTrue(numpy.array_equal(zarr.open_group(out, mode="r")["0"][t - 1],
                                              kavio_pixels(self.path("in", f"f{t}.kav"))))

    def test_the_same_frames_however_their_folder_is_spelled(self):
        for t in (1, 2):
            make(self.path("f", f"f{t}.kav"), 8, 4, "--pattern", "random")
        self.assertEqual(stack("-t", "s.zarr", "f", cwd=self.dir).returncode, 0)
        for spelled in ("./f", "f//", self.path("f"), os.path.join("f", "..", "f")):
            with self.subTest(spelled):
                run = stack("-t", "s.zarr", spelled, cwd=self.dir)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"is up to date", run.stderr)

    def test_the_interval_is_the_median_step_everywhere(self):
        import xml.etree.ElementTree as tree
        for name, times, interval in (("even", (0, 1, 2, 3, 4), 1), ("uneven", (0, 1, 2, 10, 20), 4.5)):
            with self.subTest(name):
                for k, at in enumerate(times):
                    make(self.path(name, f"f{k}.kav"), 8, 4, "--comment", f"time={at}s")
                timed = ["-t", "--times", "comment:time=([0-9.]+)s"]
                outs = [self.path(f"{name}.tif"), self.path(f"{name}.ome.tif"), self.path(f"{name}.zarr")]
                for out in outs:
                    run = stack(*timed, *(["--ome"] if out.endswith(".ome.tif") else []), out, self.path(name))
                    self.assertEqual(run.returncode, 0, run.stderr)
                with tifffile.TiffFile(outs[0]) as tiff:
                    self.assertAlmostEqual(tiff.imagej_metadata["finterval"], interval)
                with tifffile.TiffFile(outs[1]) as tiff:
                    pixels = tree.fromstring(tiff.pages[0].description).find(
                        "{http://www.openmicroscopy.org/Schemas/OME/2016-06}Image/"
                        "{http://www.openmicroscopy.org/Schemas/OME/2016-06}Pixels")
                    self.assertAlmostEqual(float(pixels.get("TimeIncrement")), interval)
                with open(os.path.join(outs[2], ".zattrs")) as f:
                    attributes = json.load(f)
                multiscale = attributes["multiscales"][0]
                # Each plane's own time beside the median step, the
                # attributes valid with it.
                self.assertEqual(attributes["veltra"]["times"], list(times))
                validate_ngff(self, attributes)
                self.assertEqual(multiscale["axes"][0], {"name": "t", "type": "time", "unit": "second"})
                self.assertAlmostEqual(multiscale["datasets"][0]["coordinateTransformations"][0]["scale"][0],
                                       interval)
        # Without times the interval is unknown: the time axis has no unit.
        run = stack("-t", self.path("plain.zarr"), self.path("even"))
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path("plain.zarr", ".zattrs")) as f:
            self.assertEqual(json.load(f)["multiscales"][0]["axes"][0], {"name": "t", "type": "time"})

    def test_each_channels_display_window(self):
        for c, highest in (("DAPI", 900), ("GFP", 12000)):
            make(self.path("in", f"exp_{c}_t1.kav"), 8, 4, "--pattern", "gradient", "--highest", str(highest))
        for options, ends in (([], 65535), (["-b", "8", "--from", "0", "--to", "16383"], 255)):
            with self.subTest(options=options):
                out = self.path(f"s{ends}.zarr")
                run = stack(*options, "--dimensions", "exp_{c}_t{t}.kav", out, self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(out, ".zattrs")) as f:
                    channels = json.load(f)["omero"]["channels"]
                self.assertEqual([c["label"] for c in channels], ["DAPI", "GFP"])
                self.assertEqual([c["color"] for c in channels], ["0000FF", "00FF00"])  # as the dyes are
                group = zarr.open_group(out, mode="r")["0"]
                for k, channel in enumerate(channels):
                    window = channel["window"]
                    self.assertEqual((window["min"], window["max"]), (0, ends))
                    # Each channel's own: the second's is not the first's.
                    self.assertLessEqual(window["end"], int(group[:, k].max()))
                    self.assertGreater(window["end"], window["start"])
                self.assertNotEqual(channels[0]["window"]["end"], channels[1]["window"]["end"])

    def test_what_fails_keeps_the_old_store(self):
        self.experiment(channels=("GFP",), zs=(1,), times=(1, 2, 3), width=64, height=64)
        out = self.path("s.zarr")
        arguments = ["--dimensions", "exp_{c}_z{z}_t{t}.kav", out, self.path("in")]
        self.assertEqual(stack(*arguments).returncode, 0)
        first = tree(out)
        # A frame cut short.
        make(self.path("in", "exp_GFP_z1_t3.kav"), 64, 64, "--cut", "9")
        run = stack("--force", *arguments)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(tree(out), first)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in", "s.zarr"])
        make(self.path("in", "exp_GFP_z1_t3.kav"), 64, 64)
        # A full disk.
        with self.small_tmpfs("48k", "a full disk") as disk:
            full = os.path.join(disk, "s.zarr")
            run = stack("--dimensions", "exp_{c}_z{z}_t{t}.kav", "--levels", "3", full, self.path("in"))
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn("No space left on device", run.stderr.decode())
            self.assertEqual(os.listdir(disk), [])

    def test_a_killed_run_leaves_the_old_store(self):
        for t in range(1, 301):
            make(self.path("in", f"f{t:03}.kav"), 256, 256, "--pattern", "random")
        out = self.path("s.zarr")
        self.assertEqual(stack("-t", out, self.path("in", "f001.kav")).returncode, 0)
        first = tree(out)
        process = subprocess.Popen([STACK, "--force", "-j", "1", "-t", "--compress", "deflate:12", "--levels", "4",
                                    out, self.path("in")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        building = []
        while time.monotonic() < deadline and not building:
            building = [name for name in os.listdir(self.dir) if name.startswith(".s.zarr.veltra-")
                        and os.path.exists(os.path.join(self.dir, name, "0", "1"))]
            time.sleep(0.01)
        process.send_signal(signal.SIGKILL)
        process.wait()
        self.assertTrue(building, "the store was never being built")
        self.assertEqual(tree(out), first)
        # Ctrl-C: the old store kept, nothing of the new one left.
        process = subprocess.Popen([STACK, "--force", "-j", "1", "-t", "--compress", "deflate:12", "--levels", "4",
                                    self.path("c.zarr"), self.path("in")], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(name.startswith(".c.zarr.veltra-")
                                                      for name in os.listdir(self.dir)):
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        _, said = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, 128 + signal.SIGINT, said)
        self.assertFalse([name for name in os.listdir(self.dir) if name.startswith(".c.zarr")])
        self.assertFalse(os.path.exists(self.path("c.zarr")))
        # The next run into the folder takes away what the killed one left.
        run = stack("-t", out, self.path("in", "f001.kav"))
        self.assertIn(b"is up to date", run.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in", "s.zarr"])

    def test_shards_build_one_store_together(self):
        self.experiment(channels=("GFP", "DAPI"), zs=(1, 2), times=(1, 2, 3))
        arguments = ["--dimensions", "exp_{c}_z{z}_t{t}.kav", "--compress", "deflate", "--levels", "2"]
        reference = self.path("one", "s.zarr")
        os.makedirs(self.path("one"))
        self.assertEqual(stack(*arguments, reference, self.path("in")).returncode, 0)
        out = self.path("s.zarr")
        # One after the other: the last puts the store in place.
        for k in (2, 3):
            run = stack("--shard", f"{k}/3", *arguments, out, self.path("in"))
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("the store goes in place once every shard is done", run.stderr.decode())
            self.assertFalse(os.path.exists(out))
        # A shard whose chunk cannot be written stores nothing; run again,
        # it completes the store.
        building = run.stderr.decode().split("until then it is ")[1].strip()
        with open(os.path.join(building, "0", "0", "0", "0"), "wb"):
            pass
        run = stack("--shard", "1/3", *arguments, out, self.path("in"))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertFalse(os.path.exists(out))
        os.remove(os.path.join(building, "0", "0", "0", "0"))
        run = stack("--shard", "1/3", *arguments, out, self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"the store is complete: {out}", run.stderr.decode())
        with open(os.path.join(out, ".zattrs")) as f:
            attributes = json.load(f)
        # Each shard sees its own frames only: the channels' windows span the
        # 14-bit intensities' range.
        self.assertEqual([channel["window"]["end"] for channel in attributes["omero"]["channels"]], [16383, 16383])
        for level in ("0", "1"):
            self.assertTrue(numpy.array_equal(zarr.open_array(os.path.join(out, level), mode="r")[:],
                                              zarr.open_array(os.path.join(reference, level), mode="r")[:]))
        self.assertEqual(sorted(os.listdir(self.dir)), ["in", "one", "s.zarr"])
        self.assertIn(b"is up to date", stack("--shard", "2/3", *arguments, out, self.path("in")).stderr)
        # The shards' notes make the chain of the frames' bytes one run
        # keeps: a chmod leaves the store up to date.
        with open(os.path.join(reference, ".zattrs")) as f:
            self.assertEqual(attributes["veltra"]["bytes"], json.load(f)["veltra"]["bytes"])
        for name in os.listdir(self.path("in")):
            os.chmod(self.path("in", name), 0o664)
        self.assertIn(b"these settings (their change times had moved",
                      stack("--shard", "2/3", *arguments, out, self.path("in")).stderr)
        # All at once, over the old store.
        processes = [subprocess.Popen([STACK, "--force", "--shard", f"{k}/4", *arguments, "-b", "16", "--pixel-size",
                                       "1um", out, self.path("in")], stderr=subprocess.PIPE) for k in (1, 2, 3, 4)]
        said = [process.communicate(timeout=RUN_LIMIT)[1].decode() for process in processes]
        self.assertEqual([process.returncode for process in processes], [0] * 4, said)
        self.assertGreaterEqual(sum("the store is complete" in text for text in said), 1)
        with open(os.path.join(out, ".zattrs")) as f:
            self.assertEqual(json.load(f)["multiscales"][0]["axes"][-1].get("unit"), "micrometer")
        self.assertTrue(numpy.array_equal(zarr.open_array(os.path.join(out, "1"), mode="r")[:],
                                          zarr.open_array(os.path.join(reference, "1"), mode="r")[:]))
        self.assertEqual(sorted(os.listdir(self.dir)), ["in", "one", "s.zarr"])
        self.assertEqual(sorted(os.listdir(out)), [".zattrs", ".zgroup", "0", "1"])
        for options, said in ((["--shard", "1/2", self.path("s.tif")], "--shard applies to a Zarr store"),
                              (["--shard", "1/2", "-b", "8", out], "--shard at 8 bits needs --from and --to"),
                              (["--shard", "1/2", "--saturate", "1", out], "--saturate cannot be given with --shard")):
            with self.subTest(options=options):
                run = stack(*options, self.path("in"))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(said, run.stderr.decode())

    def test_a_watch_grows_the_store_while_a_reader_reads_it(self):
        staged = {}
        for t in range(1, 7):
            for c in ("GFP", "DAPI"):
                staged[c, t] = make(self.path("staged", f"exp_{c}_t{t}.kav"), 24, 16, "--pattern", "random",
                                    "--highest", str(1000 + 100 * t))
        os.makedirs(self.path("in"))
        out = self.path("s.zarr")
        watch = subprocess.Popen([STACK, "--watch", "--settle", "0.2", "--poll", "0.2", "--dimensions",
                                  "exp_{c}_t{t}.kav", "--channels", "DAPI,GFP", "--compress", "deflate", "--levels",
                                  "2", "--log", self.path("log"), out, self.path("in")], stderr=subprocess.PIPE)
        seen_shapes, faults = set(), []

        def read_store():
            """Every chunk inside the shape there, and its plane the frame's."""
            try:
                with open(os.path.join(out, "0", ".zarray")) as f:
                    shape = json.load(f)["shape"]
            except OSError:
                return
            seen_shapes.add(shape[0])
            for t in range(shape[0]):
                for c, name in enumerate(("DAPI", "GFP")):
                    if not os.path.exists(os.path.join(out, "0", str(t), str(c), "0", "0")):
                        faults.append((shape, t, c))
            planes = zarr.open_array(os.path.join(out, "0"), mode="r")[:shape[0]]
            for t in range(shape[0]):
                for c, name in enumerate(("DAPI", "GFP")):
                    if not numpy.array_equal(planes[t, c], kavio_pixels(staged[name, t + 1])):
                        faults.append(("differs", t, c))

        # Each frame written as a camera writes it: its header, then its
        # pixels in parts, the store read all the while.
        for t in range(1, 7):
            for c in ("GFP", "DAPI"):
                data = read(staged[c, t])
                with open(self.path("in", os.path.basename(staged[c, t])), "wb") as f:
                    for at in range(0, len(data), 256):
                        f.write(data[at:at + 256])
                        f.flush()
                        read_store()
                        time.sleep(0.003)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and max(seen_shapes, default=0) < t - 1:
                read_store()
                time.sleep(0.02)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and max(seen_shapes, default=0) < 6:
            read_store()
            time.sleep(0.02)
        watch.send_signal(signal.SIGINT)
        _, said = watch.communicate(timeout=RUN_LIMIT)
        self.assertEqual(watch.returncode, 0, said)
        self.assertEqual(faults, [])
        self.assertGreaterEqual(len(seen_shapes), 2, seen_shapes)  # seen growing
        self.assertIn(f"the watch ended (interrupted): 6 time points, 12 frames, in {out}", said.decode())
        # Each frame is logged once, in the round that stored it.
        with open(self.path("log")) as f:
            logged = [line["input"] for line in map(json.loads, f) if "input" in line]
        self.assertEqual(sorted(logged), sorted(os.path.join(self.path("in"), os.path.basename(staged[key]))
                                                for key in staged))
        store = zarr.open_group(out, mode="r")
        self.assertEqual((store["0"].shape, store["1"].shape), ((6, 2, 16, 24), (6, 2, 8, 12)))
        self.assertTrue(numpy.array_equal(store["1"][5, 1], binned(store["0"][5, 1])))
        with open(os.path.join(out, ".zattrs")) as f:
            validate_ngff(self, json.load(f))
        # Run again on the same frames, the store is up to date.
        arguments = ["--dimensions", "exp_{c}_t{t}.kav", "--channels", "DAPI,GFP", "--compress", "deflate",
                     "--levels", "2", out, self.path("in")]
        run = stack(*arguments)
        self.assertIn(b"is up to date", run.stderr)
        # Started again after more frames came: it goes on from its store.
        for c in ("GFP", "DAPI"):
            staged[c, 7] = make(self.path("in", f"exp_{c}_t7.kav"), 24, 16, "--pattern", "random")
        run = stack("--watch", "--settle", "0.1", "--poll", "0.1", "--idle", "1", *arguments)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"is up to date", run.stderr)
        self.assertIn(f"2 frames added to {out}, which holds 14 now".encode(), run.stderr)
        self.assertEqual(zarr.open_group(out, mode="r")["0"].shape, (7, 2, 16, 24))
        self.assertTrue(numpy.array_equal(zarr.open_group(out, mode="r")["0"][6, 1], kavio_pixels(staged["GFP", 7])))

    def test_a_watch_ends_on_sigterm_and_sighup_with_its_summary(self):
        make(self.path("in", "f1.kav"), 8, 4)
        make(self.path("in", "f2.kav"), 8, 4)
        for sent in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sent.name):
                out = self.path(f"{sent.name}.zarr")
                watch = subprocess.Popen([STACK, "--watch", "-t", "--settle", "0.1", "--poll", "0.1", out,
                                          self.path("in")], stderr=subprocess.PIPE)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not os.path.exists(out):
                    time.sleep(0.02)
                watch.send_signal(sent)
                _, said = watch.communicate(timeout=RUN_LIMIT)
                self.assertEqual(watch.returncode, 0, said)
                self.assertIn(f"the watch ended (interrupted): 2 time points, 2 frames, in {out}", said.decode())

    def test_a_frame_before_those_stored_ends_the_watch(self):
        for t in (2, 3):
            make(self.path("in", f"f{t}.kav"), 8, 4)
        out = self.path("s.zarr")
        watch = subprocess.Popen([STACK, "--watch", "-t", "--settle", "0.1", "--poll", "0.1", out, self.path("in")],
                                 stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.exists(out):
            time.sleep(0.02)
        make(self.path("in", "f1.kav"), 8, 4)
        _, said = watch.communicate(timeout=RUN_LIMIT)
        self.assertEqual(watch.returncode, 1, said)
        self.assertIn(f"{self.path('in', 'f1.kav')} is where {out} holds {self.path('in', 'f2.kav')}", said.decode())
        self.assertEqual(zarr.open_group(out, mode="r")["0"].shape, (2, 4, 8))

    def watch(self, *options):
        return subprocess.Popen([STACK, "--watch", "--poll", "0.1", *options, self.path("s.zarr"), self.path("in")],
                                stderr=subprocess.PIPE)

    def clear(self):
        for name in os.listdir(self.dir):
            shutil.rmtree(self.path(name))

    def wait_for_store(self, process):
        deadline = time.monotonic() + RUN_LIMIT
        while process.poll() is None and time.monotonic() < deadline and not os.path.exists(self.path("s.zarr")):
            time.sleep(0.02)

    def test_a_watch_is_told_of_frames_in_the_folders_below(self):
        # A folder per channel, the store grown as soon as the system tells
        # of a new frame in one (its poll once a minute here).
        if not sys.platform.startswith("linux"):
            self.skipTest("only Linux tells of a folder's changes (inotify)")
        shape = lambda: zarr.open_group(self.path("s.zarr"), mode="r")["0"].shape
        for c in ("DAPI", "GFP"):
            for t in (0, 1):
                make(self.path("in", c, f"img_t{t}.kav"), 8, 4, "--pattern", "random")
        watch = self.watch("--poll", "60", "--settle", "0.1", "--dimensions", "{c}/img_t{t}.kav")
        try:
            self.wait_for_store(watch)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and shape()[0] < 2:
                time.sleep(0.05)
            self.assertEqual(shape()[0], 2)
            for c in ("DAPI", "GFP"):
                make(self.path("staged", c, "img_t2.kav"), 8, 4, "--pattern", "random")
                os.rename(self.path("staged", c, "img_t2.kav"), self.path("in", c, "img_t2.kav"))
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and shape()[0] < 3:
                time.sleep(0.05)
            self.assertEqual(shape(), (3, 2, 4, 8))
        finally:
            watch.send_signal(signal.SIGINT)
            _, said = watch.communicate(timeout=RUN_LIMIT)
        self.assertEqual(watch.returncode, 0, said)

    def test_a_watch_places_each_frame_as_a_run_does(self):
        shape = lambda: zarr.open_group(self.path("s.zarr"), mode="r")["0"].shape
        # --channels named by number, frames by padded number: as a run
        # takes them.
        for c in ("c01", "c02"):
            for t in (0, 1):
                make(self.path("in", f"exp_{c}_t{t}.kav"), 8, 4, "--pattern", "random")
        watch = self.watch("--settle", "0.1", "--idle", "1", "--dimensions", "exp_c{c}_t{t}.kav", "--channels", "1,2")
        _, said = watch.communicate(timeout=RUN_LIMIT)
        self.assertEqual(watch.returncode, 0, said)
        self.assertEqual(shape(), (2, 2, 4, 8))
        run = stack("--dimensions", "exp_c{c}_t{t}.kav", "--channels", "2,02", self.path("s.tif"), self.path("in"))
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(b"--channels names 02 twice", run.stderr)
        self.clear()
        # A second camera a time point behind: the first time point's
        # planes are known once a later one is complete.
        for t in (0, 1):
            make(self.path("in", f"exp_DAPI_t{t}.kav"), 8, 4, "--pattern", "random")
        watch = self.watch("--settle", "1.5", "--idle", "2.5", "--dimensions", "exp_{c}_t{t}.kav")
        time.sleep(0.3)
        for t in (0, 1):
            make(self.path("in", f"exp_GFP_t{t}.kav"), 8, 4, "--pattern", "random")
        _, said = watch.communicate(timeout=RUN_LIMIT)
        self.assertEqual(watch.returncode, 0, said)
        self.assertEqual(shape(), (2, 2, 4, 8))
        self.assertIn(b"(--idle): 2 time points, 4 frames", said)
        # A channel that comes once the planes are known cannot be placed.
        self.clear()
        for t in (0, 1):
            make(self.path("in", f"exp_DAPI_t{t}.kav"), 8, 4, "--pattern", "random")
        watch = self.watch("--settle", "0.1", "--idle", "5", "--dimensions", "exp_{c}_t{t}.kav")
        self.wait_for_store(watch)
        make(self.path("in", "exp_GFP_t0.kav"), 8, 4, "--pattern", "random")
        _, said = watch.communicate(timeout=RUN_LIMIT)
        self.assertEqual(watch.returncode, 1, said)
        self.assertIn(f"{self.path('in', 'exp_GFP_t0.kav')} is of a channel or z that the time points of "
                      f"{self.path('s.zarr')} do not have: nothing more is added", said.decode())
        self.assertEqual(shape(), (2, 1, 4, 8))

    def test_a_watch_killed_while_it_grows_its_store_goes_on(self):
        # Killed at the n-th file a thread puts in place as the store grows
        # (strace counts each thread's on its own; a worker's chunks or
        # shards come before the main thread's metadata). NGFF 0.4: the
        # worker's second chunk, or the main thread's .zgroup, 0/.zarray,
        # 1/.zarray, .zattrs (the record) in turn: before level 0's shape,
        # between the levels', before the record. NGFF 0.5: the worker's
        # shard of level 0, of level 1, then the main thread's third file,
        # zarr.json with the record, behind each level's.
        cases = [(["-t", "--levels", "2"], (2, 3, 4)),
                 (["-t", "--levels", "2", "--ngff", "0.5", "--shard-planes", "4", "--compress", "blosc"], (1, 2, 3))]
        for options, kills in cases:
            watching = ["--watch", *options, "--settle", "0.1", "--poll", "0.1", "--idle", "0.5"]
            for when in kills:
                with self.subTest(options=options, when=when):
                    self.clear()
                    for t in (1, 2):
                        make(self.path("in", f"f{t}.kav"), 8, 4, "--pattern", "random")
                    out = self.path("s.zarr")
                    self.assertEqual(stack(*options, out, self.path("in")).returncode, 0)
                    make(self.path("in", "f3.kav"), 8, 4, "--pattern", "random")
                    killed = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e",
                                             f"inject=rename:signal=KILL:when={when}", STACK, *watching, out,
                                             self.path("in")], capture_output=True, timeout=RUN_LIMIT)
                    self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                    # What a reader finds meanwhile decodes, and is the frames.
                    held = veltra.open_zarr(out).array.compute()
                    for t in range(held.shape[0]):
                        self.assertTrue(numpy.array_equal(held[t], kavio_pixels(self.path("in", f"f{t + 1}.kav"))))
                    # Never up to date while a level holds other time points.
                    run = stack(*options, out, self.path("in"))
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(b"is a store of other frames or settings", run.stderr)
                    run = stack(*watching, out, self.path("in"))
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn(b"(--idle): 3 time points, 3 frames", run.stderr)
                    self.assertEqual([veltra.open_zarr(out, level=level).array.shape[0] for level in (0, 1)], [3, 3])
                    planes = veltra.open_zarr(out).array.compute()
                    for t in (1, 2, 3):
                        self.assertTrue(numpy.array_equal(planes[t - 1], kavio_pixels(self.path("in", f"f{t}.kav"))))
                    self.assertIn(b"is up to date", stack(*options, out, self.path("in")).stderr)

    def test_a_watch_grows_a_05_store_in_shards_while_a_reader_reads_it(self):
        # 2 time points a shard: the last shard taken over and grown while
        # veltra.open_zarr reads every plane inside the shape all along.
        staged = [make(self.path("staged", f"f{t}.kav"), 24, 16, "--pattern", "random", "--highest", str(1000 + t))
                  for t in range(1, 8)]
        os.makedirs(self.path("in"))
        out = self.path("s.zarr")
        watch = subprocess.Popen([STACK, "--watch", "-t", "--settle", "0.2", "--poll", "0.1", "--ngff", "0.5",
                                  "--shard-planes", "2", "--compress", "blosc", "--levels", "2", out, self.path("in")],
                                 stderr=subprocess.PIPE)
        seen, faults = set(), []

        def read_store():
            try:
                image = veltra.open_zarr(out)
            except ValueError:
                return  # no store yet
            seen.add(image.array.shape[0])
            try:
                planes = image.array.compute()
            except (ValueError, OSError) as error:
                faults.append(str(error))
                return
            for t in range(planes.shape[0]):
                if not numpy.array_equal(planes[t], kavio_pixels(staged[t])):
                    faults.append(("differs", t))

        for t, path in enumerate(staged, 1):
            data = read(path)
            with open(self.path("in", os.path.basename(path)), "wb") as f:
                for at in range(0, len(data), 256):
                    f.write(data[at:at + 256])
                    f.flush()
                    read_store()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and max(seen, default=0) < t - 1:
                read_store()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and max(seen, default=0) < 7:
            read_store()
        watch.send_signal(signal.SIGINT)
        _, said = watch.communicate(timeout=RUN_LIMIT)
        self.assertEqual(watch.returncode, 0, said)
        self.assertEqual(faults, [])
        self.assertGreaterEqual(len(seen), 2, seen)
        self.assertIn(b"7 time points, 7 frames", said)
        shards = sorted(os.listdir(os.path.join(out, "0", "c")))
        self.assertEqual(shards, ["0", "1", "2", "3"])

    def test_a_frame_rewritten_once_in_a_watched_store_is_seen_by_a_later_run(self):
        for t in (1, 2):
            make(self.path("in", f"f{t}.kav"), 8, 4, "--pattern", "constant:100")
        out = self.path("s.zarr")
        watch = self.watch("-t", "--settle", "0.1", "--idle", "2")
        self.wait_for_store(watch)
        make(self.path("in", "f1.kav"), 8, 4, "--pattern", "constant:999")
        make(self.path("in", "f3.kav"), 8, 4, "--pattern", "constant:300")
        _, said = watch.communicate(timeout=RUN_LIMIT)
        self.assertEqual(watch.returncode, 0, said)
        group = zarr.open_group(out, mode="r")
        self.assertEqual([int(group["0"][t].max()) for t in range(3)], [100, 100, 300])
        run = stack("-t", out, self.path("in"))
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(b"is a store of other frames or settings", run.stderr)

    def test_a_shard_killed_while_it_takes_the_old_store_away(self):
        for t in (1, 2):
            make(self.path("in", f"f{t}.kav"), 8, 4, "--pattern", "random")
        out = self.path("s.zarr")
        arguments = ["-t", "--pixel-size", "1um", "--force"]
        for when in (1, 2):  # in the old store, in the shards' marks
            with self.subTest(when=when):
                self.assertEqual(stack("-t", "--force", out, self.path("in")).returncode, 0)
                self.assertEqual(stack(*arguments, "--shard", "1/2", out, self.path("in")).returncode, 0)
                killed = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e",
                                         f"inject=unlink:signal=KILL:when={when}", STACK, *arguments, "--shard", "2/2",
                                         out, self.path("in")], capture_output=True, timeout=RUN_LIMIT)
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                run = stack(*arguments, "--shard", "2/2", out, self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(b"is up to date", run.stderr)
                self.assertEqual(sorted(os.listdir(out)), [".zattrs", ".zgroup", "0"])
                self.assertEqual(list(zarr.open_group(out, mode="r").group_keys()), [])

    def test_shards_build_beside_the_store_wherever_they_run(self):
        for t in (1, 2):
            make(self.path("in", f"f{t}.kav"), 8, 4, "--pattern", "random")
        os.makedirs(self.path("elsewhere"))
        out = self.path("s.zarr")
        for k in (1, 2):
            run = stack("-t", "--shard", f"{k}/2", out, self.path("in"), cwd=self.path("elsewhere"))
            self.assertEqual(run.returncode, 0, run.stderr)
            if k == 1:
                self.assertEqual(len([name for name in os.listdir(self.dir) if ".shards-" in name]), 1)
        self.assertEqual(os.listdir(self.path("elsewhere")), [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["elsewhere", "in", "s.zarr"])
        self.assertTrue(numpy.array_equal(zarr.open_group(out, mode="r")["0"][1], kavio_pixels(self.path("in", "f2.kav"))))

    def test_a_shard_with_no_plane_notes_itself_done(self):
        for t in (1, 2):
            make(self.path("in", f"f{t}.kav"), 8, 4, "--pattern", "random")
        out = self.path("s.zarr")
        said = [stack("-t", "--shard", f"{k}/3", out, self.path("in")) for k in (3, 1, 2)]
        self.assertEqual([run.returncode for run in said], [0, 0, 0], [run.stderr for run in said])
        self.assertIn(b"shard 3/3: 0 of 2 frames stored", said[0].stderr)
        self.assertIn(f"the store is complete: {out}".encode(), said[2].stderr)
        for t in (1, 2):
            self.assertTrue(numpy.array_equal(zarr.open_group(out, mode="r")["0"][t - 1],
                                              kavio_pixels(self.path("in", f"f{t}.kav"))))

    def test_a_watch_waits_while_the_writer_holds_a_frame(self):
        make(self.path("in", "f1.kav"), 8, 4, "--pattern", "random")
        frame = read(make(self.path("staged", "f2.kav"), 8, 4, "--pattern", "random"))
        released = []

        def camera():
            with open(self.path("in", "f2.kav"), "wb") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                f.write(frame)
                f.flush()
                time.sleep(1.5)
                released.append(time.time())

        writer = threading.Thread(target=camera)
        writer.start()
        watch = self.watch("-t", "--settle", "0.1", "--give-up", "20", "--idle", "3")
        _, said = watch.communicate(timeout=RUN_LIMIT)
        writer.join()
        self.assertEqual(watch.returncode, 0, said)
        self.assertEqual(zarr.open_group(self.path("s.zarr"), mode="r")["0"].shape, (2, 4, 8))
        # Its chunk written once the lock was let go.
        chunk = self.path("s.zarr", "0", "1", "0", "0")
        self.assertGreaterEqual(os.stat(chunk).st_mtime, released[0] - 0.05)

    def test_what_a_watch_does_not_take(self):
        make(self.path("in", "f1.kav"), 8, 4)
        for options, said in ((["s.tif"], "--watch grows a Zarr store"),
                              (["s.zarr"], "--watch grows a store in time: it needs -t, or {t} in --dimensions"),
                              (["-t", "-b", "8", "s.zarr"], "--watch at 8 bits needs --from and --to"),
                              (["--dimensions", "p{p}_t{t}.kav", "s_{p}.zarr"], "--watch grows one store"),
                              (["-t", "--shard", "1/2", "s.zarr"], "--watch cannot be given with --shard")):
            with self.subTest(options=options):
                run = stack("--watch", *options[:-1], self.path(options[-1]), self.path("in"))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(said, run.stderr.decode())
        # A channel no frame has, as a run without --watch says it.
        for c in ("DAPI", "GFP"):
            for t in (1, 2):
                make(self.path("named", f"exp_{c}_t{t}.kav"), 8, 4)
        run = stack("--watch", "--settle", "0.1", "--poll", "0.1", "--idle", "2", "--dimensions", "exp_{c}_t{t}.kav",
                    "--channels", "DAPI,RFP", self.path("named.zarr"), self.path("named"))
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(b"--channels names RFP, which no frame has", run.stderr)
        self.assertFalse(os.path.exists(self.path("named.zarr")))
        # Frames that never come whole end the watch, status 1.
        with open(self.path("in", "f2.kav"), "wb") as f:
            f.write(read(self.path("in", "f1.kav"))[:70])
        run = stack("--watch", "-t", "--settle", "0.1", "--poll", "0.1", "--give-up", "0.5", self.path("s.zarr"),
                    self.path("in"))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(f"{self.path('in', 'f2.kav')} : not complete after", run.stderr.decode())
        self.assertEqual(zarr.open_group(self.path("s.zarr"), mode="r")["0"].shape, (1, 4, 8))

    def test_what_a_store_does_not_take(self):
        make(self.path("in", "f1.kav"), 8, 4)
        cases = [
            (["--levels", "0", "s.zarr"], 2, "--levels needs a count from 1 to 31, not '0'"),
            (["--compress", "deflate", "--predictor", "horizontal", "s.zarr"], 2,
             "a Zarr store takes no --predictor (Zarr's zlib codec has none)"),
            (["--ome", "s.zarr"], 2, "a Zarr store takes no --ome"),
            (["--max-file-size", "1M", "s.zarr"], 2, "a Zarr store takes no --max-file-size"),
            (["--levels", "2", "s.tif"], 2, "--levels applies to a Zarr store"),
            (["--force", "s.tif"], 2, "--force applies to a Zarr store"),
            (["--format", "zarr", "--levels", "4", "s.tif"], 1, "a plane of 8 x 4 has no 4 levels"),
            (["--format", "hdf5", "s.tif"], 2, "--format needs tiff or zarr, not 'hdf5'"),
            (["--compress", "blosc:zlib", "s.zarr"], 2, "CNAME zstd or lz4 and LEVEL from 1 to 9, not 'blosc:zlib'"),
            (["--compress", "blosc:10", "s.zarr"], 2, "LEVEL from 1 to 9, not 'blosc:10'"),
            (["--compress", "blosc", "s.tif"], 2, "--compress blosc is for a Zarr store (an OUTPUT ending in .zarr"),
            (["--chunk", "0x4", "s.zarr"], 2, "--chunk needs HxW, two whole numbers from 1 to 1073741824, not '0x4'"),
            (["--chunk", "4x4", "s.tif"], 2, "--chunk applies to a Zarr store"),
            (["--chunk", "5x8", "s.zarr"], 2, "--chunk 5x8 is larger than a plane, of 4x8 (HxW)"),
            (["--ngff", "0.6", "s.zarr"], 2, "--ngff needs 0.4 or 0.5, not '0.6'"),
            (["--ngff", "0.5", "s.tif"], 2, "--ngff applies to a Zarr store"),
            (["--shard-planes", "10", "s.zarr"], 2, "--shard-planes applies to a store of --ngff 0.5"),
            (["--verify", "s.zarr"], 2, "--verify reads back a store of --ngff 0.5, whose chunks carry their CRC-32C"),
            (["--ngff", "0.5", "--shard-planes", "0", "s.zarr"], 2,
             "--shard-planes needs a count from 1 to 100000, not '0'"),
        ]
        for options, status, said in cases:
            with self.subTest(options=options):
                run = stack(*options[:-1], self.path(options[-1]), self.path("in"))
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(said, run.stderr.decode())
                self.assertEqual(sorted(os.listdir(self.dir)), ["in"])
        # --format zarr makes a store of any name; --format tiff a TIFF of a .zarr name.
        self.assertEqual(stack("--format", "zarr", self.path("plain"), self.path("in")).returncode, 0)
        self.assertEqual(zarr.open_group(self.path("plain"), mode="r")["0"].shape, (1, 4, 8))
        self.assertEqual(stack("--format", "tiff", self.path("t.zarr"), self.path("in")).returncode, 0)
        self.assertEqual(tifffile.imread(self.path("t.zarr")).shape, (4, 8))


if __name__ == "__main__":
    VELTRA, STACK, MAKE_KAVIO = sys.argv[1:4]
    scratch.MAKE_KAVIO = MAKE_KAVIO
    del sys.argv[1:4]
    unittest.main(verbosity=2)
