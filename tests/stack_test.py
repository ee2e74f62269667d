#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""veltra-stack as a user runs it: each page byte for byte the strips veltra
stores for that frame, the frames' order, what a bad frame leaves (nothing
new), interrupts, a full disk, and the stack as readers we did not write see
it: ImageJ's own Opener (headless), tifffile and libtiff's tiffinfo, above
4 GiB as a BigTIFF. Every input is made by make_kavio.

usage: stack_test.py VELTRA VELTRA_STACK MAKE_KAVIO OPEN_STACK_JAVA FAIL_ALLOC
"""
import base64
import hashlib
import json
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest

import numpy
import tifffile

import scratch
from scratch import (Scratch_Case, imagej_runs, kavio_pixels, log_lines, make, on_a_terminal, one_big_case_at_a_time,
                     read)

VELTRA = STACK = MAKE_KAVIO = OPEN_STACK = FAIL_ALLOC = None
SANITIZED = os.environ.get("VELTRA_SANITIZED") == "1"
IMAGEJ_JAR = "/usr/share/java/ij.jar"
RUN_LIMIT = 300
SHOW_CALIBRATION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ShowCalibration.java")


def stack(*arguments, **keywords):
    return subprocess.run([STACK, *arguments], capture_output=True, timeout=RUN_LIMIT, **keywords)


def bytes_read(pid):
    """What a process has read so far, or 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))
    except OSError:
        return 0


def strips(path, page=0):
    """The raw bytes of each strip of a page, as tifffile finds them."""
    with tifffile.TiffFile(path) as tiff:
        found = tiff.pages[page]
        data = read(path)
        return [data[offset:offset + count] for offset, count in zip(found.dataoffsets, found.databytecounts)]


def listing(folder):
    return sorted(os.listdir(folder))


def display_window(samples, percent):
    """ImageJ's Enhance Contrast window over the samples: percent saturated,
    half at each end."""
    histogram = numpy.bincount(samples.ravel(), minlength=65536)
    threshold = int(samples.size * percent / 200)
    return (int(numpy.argmax(numpy.cumsum(histogram) > threshold)),
            65535 - int(numpy.argmax(numpy.cumsum(histogram[::-1]) > threshold)))


def validate_ome(case, xml):
    """Validates OME-XML against the 2016-06 schema, the suite's own copy
    (or VELTRA_OME_XSD's)."""
    schema_path = os.environ.get("VELTRA_OME_XSD") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "schemas", "ome", "ome.xsd")
    import xmlschema
    xmlschema.XMLSchema(schema_path).validate(xml)


class Stack_Test(Scratch_Case):
    def veltra_strips(self, source, window):
        out = self.path("veltra-reference.tif")
        run = subprocess.run([VELTRA, source, out, *window], capture_output=True, timeout=RUN_LIMIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = strips(out)
        os.remove(out)
        return found

    def frames(self, count, width=300, height=41, folder="in"):
        """Frames of one size with ranges of their own; the first has no comment."""
        return [make(self.path(folder, f"frame_{i + 1}.kav"), width, height, "--pattern",
                     ["random", "gradient", "rings"][i % 3], "--highest", str(1000 + 3000 * i),
                     *([] if i == 0 else ["--comment", f"shot {i + 1}\nexposure {10 * i} ms"]))
                for i in range(count)]

    def test_pages_are_the_strips_veltra_stores(self):
        self.pages_are_the_strips_veltra_stores(self.frames(4), [])
        # Odd sizes in an odd number at 8 bits (each page's strips end on an
        # odd offset), and one worker taking every frame in turn.
        self.pages_are_the_strips_veltra_stores(self.frames(5, 7, 5, folder="odd"), ["-j", "1"])

    def pages_are_the_strips_veltra_stores(self, inputs, more):
        pixels = [kavio_pixels(path) for path in inputs]
        lowest, highest = min(int(p.min()) for p in pixels), max(int(p.max()) for p in pixels)
        cases = [
            ([], ["-1", "0", "16"]),
            (["-b", "8", "--from", "100", "--to", "3000"], ["100", "3000", "8"]),
            # One window for all: the lowest and highest over every frame.
            (["-b", "8"], [str(lowest), str(highest), "8"]),
            (["-b", "8", "--from", "200"], ["200", str(highest), "8"]),
        ]
        for options, window in cases:
            with self.subTest(options=options + more):
                out = self.path("stack.tif")
                run = stack("--log", self.path("log"), *options, *more, out, *inputs)
                self.assertEqual(run.returncode, 0, run.stderr)
                with tifffile.TiffFile(out) as tiff:
                    self.assertEqual(len(tiff.pages), len(inputs))
                    self.assertFalse(tiff.is_bigtiff)
                    # Every page's directory whole, and its samples read.
                    self.assertEqual(tiff.asarray().shape[0], len(inputs))
                for page, source in enumerate(inputs):
                    self.assertEqual(strips(out, page), self.veltra_strips(source, window), page)
                lines = log_lines(self.path("log"))
                self.assertEqual([line["status"] for line in lines], ["stored"] * (len(inputs) + 1))
                self.assertEqual(lines[-1]["stack"], out)
                self.assertEqual(lines[-1]["bytes"], os.path.getsize(out))
                if options:
                    self.assertEqual((lines[-1]["from"], lines[-1]["to"]), (int(window[0]), int(window[1])))
                self.assertEqual([line["highest"] for line in lines[:len(inputs)]], [int(p.max()) for p in pixels])
                os.remove(self.path("log"))

    def test_readers_open_one_stack_with_labels_and_range(self):
        inputs = self.frames(5)
        out = self.path("stack.tif")
        self.assertEqual(stack(out, self.path("in")).returncode, 0)
        pixels = [kavio_pixels(path) for path in inputs]
        labels = ["frame_1.kav"] + [f"frame_{i + 1}.kav\nshot {i + 1}\nexposure {10 * i} ms" for i in range(1, 5)]
        with tifffile.TiffFile(out) as tiff:
            self.assertTrue(tiff.is_imagej)
            self.assertEqual(tiff.series[0].shape, (5, 41, 300))
            metadata = tiff.imagej_metadata
            self.assertEqual(metadata["Labels"], labels)
            self.assertEqual((metadata["images"], metadata["slices"]), (5, 5))
            # The display range as ImageJ's Enhance Contrast sets it.
            window = display_window(numpy.concatenate([p.ravel() for p in pixels]), 0.35)
            self.assertEqual((metadata["min"], metadata["max"]), window)
        mapped = tifffile.memmap(out)
        self.assertEqual(mapped.shape, (5, 41, 300))
        for page, expected in enumerate(pixels):
            self.assertTrue(numpy.array_equal(mapped[page], expected), page)
        del mapped
        info = subprocess.run(["tiffinfo", out], capture_output=True, text=True)
        self.assertEqual(info.stdout.count("TIFF Directory at offset"), 5)

        if not shutil.which("javac") or not os.path.exists(IMAGEJ_JAR):
            self.skipTest("needs a JDK and ImageJ (tools/install-deps installs them)")
        classes = self.path("classes")
        subprocess.run(["javac", "-d", classes, "-cp", IMAGEJ_JAR, OPEN_STACK], check=True)
        for options, axes in ([], "slices 5 frames 1"), (["--time-series"], "slices 1 frames 5"):
            self.assertEqual(stack(*options, out, self.path("in")).returncode, 0)
            opened = subprocess.run(["java", "-Djava.awt.headless=true", "-cp", IMAGEJ_JAR + os.pathsep + classes,
                                     "OpenStack", out], capture_output=True, text=True, timeout=RUN_LIMIT)
            self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
            lines = opened.stdout.splitlines()
            self.assertEqual(lines[0], f"size 5 width 300 height 41 bits 16 {axes} min {window[0]}.0 max {window[1]}.0")
            self.assertEqual(lines[1:], [f"slice {int(p.sum(dtype=numpy.int64))} " + label.replace("\n", "\\n")
                                         for p, label in zip(pixels, labels)])

    def test_calibration_and_info_as_readers_see_them(self):
        inputs = self.frames(3, 40, 30)
        out = self.path("stack.tif")
        # Without a size every page still has a resolution: one pixel per unit.
        self.assertEqual(stack(out, *inputs).returncode, 0)
        info = subprocess.run(["tiffinfo", out], capture_output=True, text=True).stdout
        self.assertEqual(info.count("Resolution: 1, 1 (unitless)"), 3, info)
        run = stack("-t", "--pixel-size", "650nm", "--z-step", "2", "--interval", "0.5", "--keep-comment", out,
                    *inputs)
        self.assertEqual(run.returncode, 0, run.stderr)
        labels = ["frame_1.kav"] + [f"frame_{i + 1}.kav\nshot {i + 1}\nexposure {10 * i} ms" for i in range(1, 3)]
        info_text = "".join(label + "\n\n" for label in labels)
        with tifffile.TiffFile(out) as tiff:
            for page in tiff.pages:
                self.assertAlmostEqual(page.resolution[0], 1 / 0.65)
                self.assertEqual(int(page.resolutionunit), 1)
            metadata = tiff.imagej_metadata
            self.assertEqual((metadata["unit"], metadata["spacing"], metadata["finterval"]), ("micron", 2.0, 0.5))
            self.assertEqual((metadata["Info"], metadata["Labels"]), (info_text, labels))
        info = subprocess.run(["tiffinfo", out], capture_output=True, text=True).stdout
        self.assertEqual(info.count("Resolution: 1.53846, 1.53846 (unitless)"), 3, info)
        for version, lines in imagej_runs(self, SHOW_CALIBRATION, out).items():
            with self.subTest(imagej=version):
                numbers = lines[0].split()
                self.assertAlmostEqual(float(numbers[1]), 0.65)
                self.assertAlmostEqual(float(numbers[3]), 0.65)
                self.assertEqual(numbers[4:], ["depth", "2.0", "unit", "micron", "interval", "0.5"])
                self.assertEqual(lines[1], "info " + info_text.replace("\n", "\\n"))

    def test_compressed_stacks_as_readers_see_them(self):
        inputs = self.frames(5, 301, 41)
        labels = ["frame_1.kav"] + [f"frame_{i + 1}.kav\nshot {i + 1}\nexposure {10 * i} ms" for i in range(1, 5)]
        for bits, options in ((16, ["--compress", "deflate"]), (8, ["--compress", "deflate:6", "--predictor", "horizontal"]),
                              (16, ["--compress", "deflate:1", "--predictor", "horizontal"])):
            with self.subTest(bits=bits, options=options):
                plain, packed = self.path("plain.tif"), self.path("packed.tif")
                self.assertEqual(stack("-b", str(bits), plain, *inputs).returncode, 0)
                run = stack("-b", str(bits), *options, packed, *inputs)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertLess(os.path.getsize(packed), os.path.getsize(plain))
                with tifffile.TiffFile(packed) as tiff:
                    self.assertEqual(len(tiff.pages), 5)
                    for page in tiff.pages:
                        self.assertEqual(int(page.compression), 8)
                        self.assertEqual(int(page.predictor), 2 if "horizontal" in options else 1)
                    # ImageJ drops the labels of a compressed stack: its Info has them.
                    self.assertEqual(tiff.imagej_metadata["Info"], "".join(label + "\n\n" for label in labels))
                    self.assertEqual(tiff.imagej_metadata["Labels"], labels)
                    self.assertTrue(numpy.array_equal(tiff.asarray(), tifffile.imread(plain)))
                converted = self.path("converted.tif")
                copied = subprocess.run(["tiffcp", "-c", "none", packed, converted], capture_output=True)
                self.assertEqual(copied.returncode, 0, copied.stderr)
                self.assertTrue(numpy.array_equal(tifffile.imread(converted), tifffile.imread(plain)))
                sums = [int(page.sum(dtype=numpy.int64)) for page in tifffile.imread(plain)]
                for version, lines in imagej_runs(self, OPEN_STACK, packed).items():
                    if version == "1.53t" and "horizontal" in options:
                        continue  # it leaves the predictor's differences in place
                    with self.subTest(imagej=version):
                        self.assertEqual([int(line.split()[1]) for line in lines[1:]], sums)
        run = stack("--compress", "deflate", "--imagej-layout", self.path("s.tif"), *inputs)
        self.assertEqual(run.returncode, 2, run.stderr)

    def test_labels_of_short_comments(self):
        # Comments of 1 and 2 bytes beside none: each label as long as its own.
        inputs = [make(self.path("short", f"f{i}.kav"), 5, 4, *(["--comment", "x" * i] if i else []))
                  for i in range(3)]
        out = self.path("short.tif")
        self.assertEqual(stack("--keep-comment", out, *inputs).returncode, 0)
        with tifffile.TiffFile(out) as tiff:
            labels = tiff.imagej_metadata["Labels"]
            info = tiff.imagej_metadata["Info"]
        expected = ["f0.kav", "f1.kav\nx", "f2.kav\nxx"]
        self.assertEqual(labels, expected)
        self.assertEqual(info, "".join(label + "\n\n" for label in expected))

    def test_labels_beyond_what_is_held_in_memory(self):
        # 10 MB of comments: most of them are put aside in a scratch file
        # beside the stack and read back for the labels, Info and the log.
        comments = [(f"frame {i}, " * 2000)[:16000] + "\u00b5" for i in range(640)]
        inputs = [make(self.path("in", f"f{i:03}.kav"), 2, 2, "--comment", comment)
                  for i, comment in enumerate(comments)]
        out, log = self.path("out", "s.tif"), self.path("log")
        os.makedirs(self.path("out"))
        # The scratch file is opened (unnamed, or by a hidden name beside
        # the stack): what is held in memory stays a few MB. (LeakSanitizer
        # does not run under ptrace.)
        traced = self.path("trace")
        run = stack("--keep-comment", "--log", log, out, *inputs) if SANITIZED or not shutil.which("strace") else \
            subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", traced, STACK, "--keep-comment",
                            "--log", log, out, *inputs], capture_output=True, timeout=RUN_LIMIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        if os.path.exists(traced):
            opened = [line for line in open(traced) if f'"{self.path("out")}' in line and "O_RDWR" in line and
                      ("O_TMPFILE" in line or "/.s.tif." in line)]
            self.assertTrue(opened, "no scratch file was opened")
            os.remove(traced)
        expected = [f"f{i:03}.kav\n{comment}" for i, comment in enumerate(comments)]
        with tifffile.TiffFile(out) as tiff:
            self.assertEqual(tiff.imagej_metadata["Labels"], expected)
            self.assertEqual(tiff.imagej_metadata["Info"], "".join(label + "\n\n" for label in expected))
        self.assertEqual([line["comment"] for line in log_lines(log)[:-1]], comments)
        self.assertEqual(listing(self.path("out")), ["s.tif"])
        # Where the file system makes no unnamed files, the scratch file's
        # hidden name is gone as soon as it is open: nothing left beside.
        mounted = self.path("fuse")
        with self.bindfs(self.path("backing"), mounted, "a file system without unnamed files"):
            run = stack("--keep-comment", os.path.join(mounted, "s.tif"), *inputs)
            self.assertEqual(run.returncode, 0, run.stderr)
            with tifffile.TiffFile(os.path.join(mounted, "s.tif")) as tiff:
                self.assertEqual(tiff.imagej_metadata["Labels"], expected)
            self.assertEqual(listing(mounted), ["s.tif"])

    def test_compressed_stacks_are_reproducible(self):
        # Frames of unlike sizes compressed side by side finish out of order;
        # they are laid out in order all the same.
        inputs = [make(self.path("in", f"f{i:02}.kav"), 200, 150, "--pattern", "random" if i % 3 else "constant:7")
                  for i in range(40)]
        copies = []
        for attempt in range(3):
            out = self.path(f"s{attempt}.tif")
            run = stack("-j", "8", "--compress", "deflate", out, *inputs)
            self.assertEqual(run.returncode, 0, run.stderr)
            copies.append(read(out))
        self.assertEqual(copies[1], copies[0])
        self.assertEqual(copies[2], copies[0])
        with tifffile.TiffFile(self.path("s0.tif")) as tiff:
            offsets = [page.dataoffsets[0] for page in tiff.pages]
        self.assertEqual(offsets, sorted(offsets))

    def test_saturate_keeps_one_hot_spot_from_darkening_the_stack(self):
        # Dim frames, one of them with a 10 x 10 saturated spot.
        inputs = [make(self.path("in", f"f{i}.kav"), 256, 256, "--pattern", "random", "--highest", "400")
                  for i in range(3)]
        data = bytearray(read(inputs[1]))
        start = 64 + int.from_bytes(data[2:4], "little")
        pixels = numpy.frombuffer(bytes(data[start:]), dtype="<u2").reshape(256, 256).copy()
        pixels[100:110, 100:110] = 16383
        data[start:] = pixels.tobytes()
        with open(inputs[1], "wb") as f:
            f.write(data)
        samples = numpy.concatenate([kavio_pixels(path).ravel() for path in inputs])
        # The window as ImageJ's Enhance Contrast counts it, 0.35 % saturated.
        low, high = display_window(samples, 0.35)
        out, log = self.path("stack.tif"), self.path("log")
        for options, window in ((["-b", "8"], (0, 16383)), (["-b", "8", "--saturate", "0.35"], (low, high))):
            with self.subTest(options=options):
                run = stack("--log", log, *options, out, *inputs)
                self.assertEqual(run.returncode, 0, run.stderr)
                line = log_lines(log)[-1]
                self.assertEqual((line["from"], line["to"]), window)
                plan = stack("-n", *options, out, *inputs).stdout.decode()
                self.assertIn(f"3 frames of 256 x 256, 8 bits, from {window[0]} to {window[1]}", plan)
                with tifffile.TiffFile(out) as tiff:
                    last = tiff.pages[2].asarray()
                dark = numpy.mean(last <= 10)
                if "--saturate" in options:
                    self.assertLess(dark, 0.1)
                    self.assertEqual(last.max(), 255)
                else:
                    self.assertGreater(dark, 0.9)
                os.remove(log)
        # At 16 bits the samples stay as stored; ImageJ's display range is
        # the window --saturate (0.35 by default) finds, not the hot spot's.
        for options, window in (([], (low, high)), (["--saturate", "0"], (int(samples.min()), 16383)),
                                (["--saturate", "2"], display_window(samples, 2)),
                                (["--compress", "deflate"], (low, high))):
            with self.subTest(options=options):
                run = stack(*options, out, *inputs)
                self.assertEqual(run.returncode, 0, run.stderr)
                with tifffile.TiffFile(out) as tiff:
                    self.assertEqual((tiff.imagej_metadata["min"], tiff.imagej_metadata["max"]), window)
                    self.assertTrue(numpy.array_equal(tiff.asarray().ravel(), samples))

    def test_order_of_frames(self):
        for name in ["t10.kav", "t9.kav", "t1.kav", "t02.kav", "a/t3.kav", "notes.txt"]:
            if name.endswith(".kav"):
                make(self.path("in", name), 4, 3)
            else:
                with open(self.path("in", name), "w") as f:
                    f.write("not a frame")
        out = self.path("stack.tif")
        run = stack("-n", out, self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        folder = self.path("in") + os.sep
        self.assertEqual(run.stdout.decode().splitlines(),
                         [folder + name for name in ["a/t3.kav", "t1.kav", "t02.kav", "t9.kav", "t10.kav"]] +
                         [f"-> {out}: 5 frames of 4 x 3, 16 bits, values as stored"])
        self.assertFalse(os.path.exists(out))
        # The sample's pixel: the camera's through the objective.
        run = stack("-n", "--pixel-size", "6.5um", "--magnification", "40", out, self.path("in"))
        self.assertEqual(run.stdout.decode().splitlines()[-1],
                         f"-> {out}: 5 frames of 4 x 3, 16 bits, values as stored, a pixel of 0.1625 \u00b5m")
        # Named and listed files keep the order given.
        named = [self.path("in", name) for name in ["t9.kav", "t10.kav", "t1.kav"]]
        run = stack("-n", "-b", "8", "--from", "5", "--to", "900", "--files-from", "-", out, named[0],
                    input=("\n".join(named[1:]) + "\n").encode())
        self.assertEqual(run.stdout.decode().splitlines(),
                         named + [f"-> {out}: 3 frames of 4 x 3, 8 bits, from 5 to 900"])

    def bad_frame_keeps_old_stack(self, make_bad, message):
        inputs = self.frames(3)
        out = self.path("out", "stack.tif")
        os.makedirs(self.path("out"))
        self.assertEqual(stack(out, *inputs).returncode, 0)
        old = read(out)
        bad = make_bad(self.path("in", "bad.kav"))
        run = stack("--log", self.path("log"), out, inputs[0], bad, inputs[1])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertRegex(run.stderr.decode(), message)
        self.assertIn("nothing stored", run.stderr.decode())
        self.assertEqual(read(out), old)
        self.assertEqual(listing(self.path("out")), ["stack.tif"])
        lines = log_lines(self.path("log"))
        self.assertEqual([line["status"] for line in lines], ["skipped", "failed", "skipped", "failed"])
        # The frame that failed is the one named, alike on stderr and in the
        # log; the log was written, so nothing says it was not.
        self.assertEqual(lines[1]["input"], bad)
        self.assertTrue(lines[3]["message"].startswith(f"{bad} : "), lines[3])
        self.assertIn(bad, run.stderr.decode())
        self.assertNotIn("log:", run.stderr.decode())
        return run

    def test_what_a_stored_stack_logs(self):
        frames = self.frames(2, 8, 8)
        with open(self.path("in", "notes.txt"), "w") as f:
            f.write("IM notes\n")
        log = self.path("log")
        run = stack("--log", log, "--exclude", "*.txt", self.path("s.tif"), self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("log:", run.stderr.decode())
        lines = log_lines(log)
        self.assertEqual([(line["input"], line["status"], line["message"]) for line in lines[:-1]],
                         [(self.path("in", "notes.txt"), "skipped", "excluded")] +
                         [(frame, "stored", "") for frame in frames])
        self.assertEqual((lines[-1]["status"], lines[-1]["frames"], lines[-1]["bytes"], lines[-1]["reason"]),
                         ("stored", 2, os.path.getsize(self.path("s.tif")), None))

    def test_a_late_failure_on_fuse_leaves_no_hidden_file(self):
        # Where the file system makes no unnamed files, the stack is written
        # under a hidden name; a failure after every frame is converted (the
        # window's low end reached by none) removes it.
        mounted = self.path("fuse")
        with self.bindfs(self.path("backing"), mounted, "a file system without unnamed files"):
            run = stack("-b", "8", "--from", "20000", "--to", "30000", os.path.join(mounted, "s.tif"),
                        *self.frames(3))
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn("too big number.(from)", run.stderr.decode())
            self.assertEqual(listing(mounted), [])

    def test_a_frame_of_another_size_stores_nothing(self):
        self.bad_frame_keeps_old_stack(lambda path: make(path, 301, 41),
                                       r"^\S+bad.kav : 301 x 41 does not match the stack's 300 x 41\n")

    def test_a_damaged_frame_stores_nothing(self):
        run = self.bad_frame_keeps_old_stack(lambda path: make(path, 300, 41, "--cut", "100"),
                                             r"Error reading \S+bad.kav at \d+\n")
        self.assertIn("something wrong -- return value is 1", run.stderr.decode())

    def test_a_frame_changed_during_the_run_stores_nothing(self):
        # One file named many times, one frame at a time, rewritten once the
        # run has read a few frames' pixels (the header pass reads 64 bytes
        # of each): every frame's header was read before the rewrite, and
        # most of its frames are read and checked after it.
        source = make(self.path("in", "f.kav"), 1024, 1024, "--pattern", "random")
        out = self.path("out", "stack.tif")
        os.makedirs(self.path("out"))
        process = subprocess.Popen([STACK, "-j", "1", "-b", "8", out] + [source] * 300, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        deadline = time.time() + 60
        while time.time() < deadline and process.poll() is None and bytes_read(process.pid) < 8 << 20:
            time.sleep(0.001)
        with open(source, "r+b") as f:
            f.seek(100)
            f.write(b"\x01\x02")
        _, err = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, 1, err)
        self.assertIn(f"{source} : input changed during conversion.", err.decode())
        self.assertEqual(listing(self.path("out")), [])

    def test_a_window_no_frame_reaches_stores_nothing(self):
        inputs = self.frames(2)
        run = stack("-b", "8", "--from", "20000", self.path("stack.tif"), *inputs)
        self.assertEqual(run.returncode, 1)
        self.assertIn("too big number.(from)", run.stderr.decode())
        self.assertFalse(os.path.exists(self.path("stack.tif")))

    def test_documented_loop_makes_one_stack_per_folder(self):
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doc", "cluster.md")
        with open(page) as f:
            loop = f.read().split("```sh\nmkdir -p stacks\n", 1)[1].split("```", 1)[0]
        for day in ("day1", "day2"):
            for i in (1, 2, 10):
                make(self.path("exp", day, f"frame_{i}.kav"), 30, 20, "--pattern", "random")
        make(self.path("exp", "bad", "frame_1.kav"), 30, 20, "--cut", "10")
        run = subprocess.run(["sh", "-c", "mkdir -p stacks\n" + loop], cwd=self.dir, capture_output=True,
                             timeout=RUN_LIMIT,
                             env=dict(os.environ, PATH=os.path.dirname(STACK) + os.pathsep + os.environ["PATH"]))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(listing(self.path("stacks")), ["day1.tif", "day2.tif"])
        self.assertEqual(run.stdout.decode(), "failed: exp/bad/\n")
        for day in ("day1", "day2"):
            with tifffile.TiffFile(self.path("stacks", day + ".tif")) as tiff:
                self.assertEqual(tiff.imagej_metadata["Labels"], ["frame_1.kav", "frame_2.kav", "frame_10.kav"])

    def test_usage_errors(self):
        make(self.path("a.kav"), 4, 4)
        for arguments in [[], [self.path("s.tif")], ["-o", "x", self.path("s.tif"), self.path("a.kav")],
                          ["--force", self.path("s.tif"), self.path("a.kav")],
                          ["-b", "12", self.path("s.tif"), self.path("a.kav")],
                          ["--from", "1e3", self.path("s.tif"), self.path("a.kav")]] + \
                [[*options, self.path("s.tif"), self.path("a.kav")]
                 for options in (["--z-step", "2"], ["--pixel-size", "1", "--z-step", "0"], ["--interval", "1"],
                                 ["-t", "--interval", "0"], ["-t", "--interval", "x"],
                                 ["-b", "8", "--to", "900", "--saturate", "0.35"],
                                 ["-b", "8", "--saturate", "100"], ["--pixel-size", "1x"],
                                 ["--pixel-size", "999999999mm"], ["--pixel-size", "0.0000001nm"])]:
            with self.subTest(arguments=arguments):
                run = stack(*arguments)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("Try 'veltra-stack --help'", run.stderr.decode())
        # A message says the limit it holds to.
        run = stack("-t", "--interval", "31622401", self.path("s.tif"), self.path("a.kav"))
        self.assertIn("--interval needs seconds above 0, up to a year (31622400), not '31622401'", run.stderr.decode())
        run = stack("--pixel-size", "0.001nm", self.path("s.tif"), self.path("a.kav"))
        self.assertIn("--pixel-size needs a size from 0.01 nm to 1 m, of at most 9 digits", run.stderr.decode())
        # Frames are written at their offsets: no pipe or device.
        run = stack("/dev/null", self.path("a.kav"))
        self.assertEqual(run.returncode, 1)
        self.assertIn("/dev/null : a stack is stored in a regular file, not a pipe or device.", run.stderr.decode())
        # A stack stored over one of its frames would lose the frame.
        frame = read(self.path("a.kav"))
        run = stack(self.path("a.kav"), self.path("a.kav"))
        self.assertEqual(run.returncode, 2)
        self.assertIn("would be stored over itself", run.stderr.decode())
        self.assertEqual(read(self.path("a.kav")), frame)
        # ... but a stack beside its frames, no frame itself, is made again.
        make(self.path("beside", "f1.kav"), 8, 4)
        for options in ([], ["--exclude", "*.tif"], []):
            run = stack(*options, self.path("beside", "s.tif"), self.path("beside"))
            self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(stack("--help").returncode, 0)
        self.assertRegex(stack("--version").stdout.decode(), r"^veltra-stack \d+\.\d+\.\d+\n$")

    def run_until_writing(self, arguments, send):
        """Starts a stack and sends the signal once it has its output open."""
        process = subprocess.Popen([STACK, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 60
        folder = self.path("out") + os.sep
        while time.time() < deadline and process.poll() is None:
            try:
                targets = [os.readlink(f"/proc/{process.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{process.pid}/fd")]
            except OSError:
                continue
            if any(target.startswith(folder) for target in targets):
                break
        send(process)
        out, err = process.communicate(timeout=RUN_LIMIT)
        return process.returncode, err.decode()

    def test_interrupts_and_kills_keep_the_old_stack(self):
        inputs = self.frames(2, 1024, 1024)
        names = inputs * 150
        out = self.path("out", "stack.tif")
        os.makedirs(self.path("out"))
        self.assertEqual(stack(out, *inputs).returncode, 0)
        old = read(out)
        for number, status in (signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129):
            with self.subTest(signal=number):
                returned, err = self.run_until_writing(["--log", self.path("log"), out, *names],
                                                       lambda process: process.send_signal(number))
                self.assertEqual(returned, status, err)
                self.assertIn("interrupted", err)
                self.assertEqual(read(out), old)
                self.assertEqual(listing(self.path("out")), ["stack.tif"])
                self.assertEqual(log_lines(self.path("log"))[-1]["status"], "interrupted")
                os.remove(self.path("log"))
        returned, _ = self.run_until_writing([out, *names], lambda process: process.kill())
        self.assertEqual(returned, -signal.SIGKILL)
        self.assertEqual(read(out), old)
        self.assertEqual(listing(self.path("out")), ["stack.tif"])
        # Where new files have hidden names until complete, a kill leaves
        # one: the next run into the folder removes it.
        with open(self.path("out", ".stack.tif.veltra-ab12cd"), "wb") as f:
            f.write(b"MM\0\x2a partial")
        # What is not ours stays: another program's hidden files, and
        # another user's.
        kept = [".stack.tif.backup", ".stack.tif.k3j9x1", ".stack.tif.ab12cd"]
        for name in kept:
            with open(self.path("out", name), "wb") as f:
                f.write(b"notes")
        if os.geteuid() == 0:
            kept.append(".stack.tif.veltra-zz99yy")
            with open(self.path("out", kept[-1]), "wb") as f:
                f.write(b"MM\0\x2a partial")
            os.chown(self.path("out", kept[-1]), pwd.getpwnam("nobody").pw_uid, -1)
        self.assertEqual(stack(out, *inputs).returncode, 0)
        self.assertEqual(listing(self.path("out")), sorted(kept + ["stack.tif"]))

    def test_a_frame_never_written_whole_is_no_hole(self):
        # A frame the camera reserved but never wrote, left empty, a link to
        # nothing, or no file at all, among frames named as it is.
        for hole in ("zeros", "empty", "dangling link", "fifo"):
            with self.subTest(hole):
                folder = self.path(hole)
                for i in (1, 2, 4):
                    make(os.path.join(folder, f"frame_{i}.kav"), 16, 8)
                missing = os.path.join(folder, "frame_3.kav")
                if hole == "dangling link":
                    os.symlink(self.path("nowhere.kav"), missing)
                elif hole == "fifo":
                    os.mkfifo(missing)
                else:
                    with open(missing, "wb") as f:
                        f.truncate(64 + 2 * 16 * 8 if hole == "zeros" else 0)
                # Named otherwise, never a frame, whatever its first bytes:
                # lab notes, a whole Kavio file kept as a preview.
                with open(os.path.join(folder, "notes.txt"), "w") as f:
                    f.write("IMAGING SESSION 3, objective 40x\n")
                make(os.path.join(folder, "preview.raw"), 4, 4)
                out = self.path(hole + ".tif")
                run = stack("-t", "--log", self.path(hole + ".jsonl"), out, folder)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(missing, run.stderr.decode())
                if hole != "fifo":
                    self.assertIn(f"{missing} is taken as a frame: below a folder, every file named as most of its "
                                  f"frames are (*.kav) is one; --exclude 'frame_3.kav' leaves it out",
                                  run.stderr.decode())
                self.assertFalse(os.path.exists(out))
                self.assertEqual(log_lines(self.path(hole + ".jsonl"))[-1]["status"], "failed")
                run = stack("-t", "--exclude", "frame_3.kav", "--log", self.path(hole + "-2.jsonl"), out, folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual({os.path.basename(line["input"]): line["message"]
                                  for line in log_lines(self.path(hole + "-2.jsonl"))
                                  if line["status"] == "skipped" and "frame_3" not in line["input"]},
                                 {"notes.txt": "not named as the frames are (*.kav)",
                                  "preview.raw": "not named as the frames are (*.kav)"})
                with tifffile.TiffFile(out) as tiff:
                    self.assertEqual(tiff.imagej_metadata["Labels"], ["frame_1.kav", "frame_2.kav", "frame_4.kav"])

    def test_a_signal_after_the_stack_is_stored_keeps_its_status(self):
        # The log is a FIFO read only after the signal: the frames' lines,
        # written once the stack is in place, fill it, and the run waits
        # there, stored.
        inputs = [make(self.path("in", f"f{i}.kav"), 8, 8, "--comment", "x" * 3000) for i in range(40)]
        fifo = self.path("log")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            out = self.path("stack.tif")
            process = subprocess.Popen([STACK, "--log", fifo, out, *inputs], stderr=subprocess.PIPE)
            deadline = time.monotonic() + RUN_LIMIT
            while not os.path.exists(out) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)
            process.send_signal(signal.SIGTERM)
            lines = b""
            while True:
                try:
                    part = os.read(reader, 1 << 16)
                except BlockingIOError:
                    if process.poll() is not None:
                        break
                    time.sleep(0.01)
                    continue
                if not part and process.poll() is not None:
                    break
                lines += part
            stderr = process.stderr.read().decode()
        finally:
            os.close(reader)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertIn("40 frames stored", stderr)
        self.assertEqual(json.loads(lines.splitlines()[-1])["status"], "stored")

    def test_what_a_failed_stack_says(self):
        good = make(self.path("in", "a.kav"), 8, 8, "--comment", "shot 1")
        small = make(self.path("in", "b.kav"), 4, 4)
        fifo = self.path("in", "c.kav")
        os.mkfifo(fifo)
        named_twice = self.path("in", "two\nlines.kav")
        make(named_twice, 8, 8, "--comment", "shot 2")
        cases = [
            # (frames, output, what stderr says, the stack line's message, its reason)
            ([good, small], self.path("s.tif"), f"{small} : 4 x 4 does not match the stack's 8 x 8",
             f"{small} : 4 x 4 does not match the stack's 8 x 8", None),
            # The frame of another size is named even where it sorts first.
            ([small, good, named_twice], self.path("s.tif"), f"{small} : 4 x 4 does not match the stack's 8 x 8",
             f"{small} : 4 x 4 does not match the stack's 8 x 8", None),
            ([good, fifo], self.path("s.tif"), f"{fifo} : not a regular file: a stack's frames are each read more "
             "than once", f"{fifo} : not a regular file: a stack's frames are each read more than once", None),
            ([good], self.path("missing", "s.tif"), "veltra-stack: nothing stored: No such file or directory; "
             "1 frame, 0 failed", self.path("missing", "s.tif") + " : file not stored.", "No such file or directory"),
        ]
        for frames, out, said, message, reason in cases:
            with self.subTest(said):
                log = self.path("log")
                run = stack("--log", log, out, *frames)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(said, run.stderr.decode())
                line = log_lines(log)[-1]
                self.assertEqual((line["message"], line["reason"]), (message, reason))
                # What the run never learnt is null, not a number.
                self.assertEqual([line[key] for key in ("lowest", "highest", "from", "to")], [None] * 4)
                # Nothing was converted: the output was refused first.
                self.assertEqual([(line["status"], line["width"], line["bytes"]) for line in log_lines(log)[:-1]
                                  if line["input"] == good], [("skipped", None, 0)])
                os.remove(log)
        # A newline in a frame's name stays apart from its comment.
        self.assertEqual(stack(self.path("s.tif"), good, named_twice).returncode, 0)
        with tifffile.TiffFile(self.path("s.tif")) as tiff:
            self.assertEqual(tiff.imagej_metadata["Labels"], ["a.kav\nshot 1", "two\\nlines.kav\nshot 2"])

    def test_without_memory_the_summary_and_the_log_still_say_what_became_of_the_run(self):
        if SANITIZED:
            self.skipTest("the sanitizers reserve terabytes of address space and take malloc for their own")
        long_comment = "x" * 60000
        commented = [make(self.path("in", f"c{i}.kav"), 64, 64, "--comment", long_comment) for i in range(400)]
        large = [make(self.path("large", f"l{i}.kav"), 4096, 4096) for i in range(2)]

        def address_space(limit):
            def limited():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                # No scratch file takes the labels: they are all held.
                resource.setrlimit(resource.RLIMIT_FSIZE, (512 << 10, 512 << 10))
            return limited
        cases = [
            # (frames, how memory is short, what stderr says, the stack line's message, its reason)
            (commented, {"preexec_fn": address_space(20 << 20)},
             "veltra-stack: nothing stored: Cannot allocate memory; 400 frames, 0 failed", "out of memory",
             "Cannot allocate memory"),
            # Small blocks can be had, a worker's buffer cannot: no frame is to blame.
            (large, {"env": {**os.environ, "LD_PRELOAD": FAIL_ALLOC, "VELTRA_FAIL_ALLOC_FROM": str(1050000)}},
             "TIFF work memory allocation error.\nveltra-stack: nothing stored; 2 frames, 0 failed",
             "TIFF work memory allocation error.", None),
        ]
        for frames, short, said, message, reason in cases:
            with self.subTest(message):
                log = self.path("log")
                run = stack("--log", log, self.path("s.tif"), *frames, **short)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(said, run.stderr.decode())
                lines = log_lines(log)
                self.assertEqual(len(lines), len(frames) + 1)
                self.assertEqual({(line["status"], line["message"]) for line in lines[:-1]},
                                 {("skipped", "not stored: " + message)})
                self.assertEqual((lines[-1]["status"], lines[-1]["message"], lines[-1]["reason"]),
                                 ("failed", message, reason))
                self.assertEqual(listing(self.dir), ["in", "large", "log"])
                os.remove(log)

    def test_labels_keep_names_and_comments_apart(self):
        # A comment that is not UTF-8 is taken as Latin-1, and the name
        # beside it stays the UTF-8 it is; a character past U+FFFF takes two
        # UTF-16 units.
        latin = b"\xb5m, 20 ms".decode("utf-8", "surrogateescape")
        frames = [make(self.path("in", "Zelle_\u00b5_2.kav"), 6, 4, "--comment", latin),
                  make(self.path("in", "e.kav"), 6, 4, "--comment", "ok \U0001F642"),
                  make(self.path("in", "plain.kav"), 6, 4)]
        out, log = self.path("s.tif"), self.path("log")
        self.assertEqual(stack("--log", log, out, *frames).returncode, 0)
        with tifffile.TiffFile(out) as tiff:
            self.assertEqual(tiff.imagej_metadata["Labels"],
                             ["Zelle_\u00b5_2.kav\n\u00b5m, 20 ms", "e.kav\nok \U0001F642", "plain.kav"])
        lines = log_lines(log)
        self.assertEqual(base64.b64decode(lines[0]["comment_base64"]), b"\xb5m, 20 ms")
        self.assertEqual([lines[1]["comment"], lines[2]["comment"]], ["ok \U0001F642", ""])

    def test_the_progress_line_counts_frames(self):
        inputs = self.frames(12, 600, 400)
        seen, status, _ = on_a_terminal([STACK, "-j", "1", self.path("s.tif"), *inputs], 120)
        self.assertEqual(status, 0, seen)
        self.assertRegex(seen, r"\r\x1b\[K12/12 frames, 0 failed, [0-9.]+ MB/s, 0 s left\r\x1b\[Kveltra-stack: 12 frames stored")

    def test_never_written_in_place_where_the_folder_takes_no_new_file(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a folder that nobody may add to, holding nobody's stack")
        inputs = self.frames(3, 64, 48)
        out = self.path("out", "stack.tif")
        os.makedirs(self.path("out"))
        self.assertEqual(stack(out, *self.frames(2, 64, 48, folder="old")).returncode, 0)
        old = read(out)
        as_nobody = self.as_nobody(STACK)
        os.chmod(self.path("out"), 0o755)
        os.chown(out, pwd.getpwnam("nobody").pw_uid, -1)
        drop = as_nobody["preexec_fn"]

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000 * 1024, 100000 * 1024))
            drop()
        run = stack("--log", self.path("log"), out, *inputs, preexec_fn=limited, executable=as_nobody["executable"])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(f"{out} : file not stored: the folder takes no new file, and a stack is never written over "
                      "the old one in place.", run.stderr.decode())
        self.assertEqual(read(out), old)
        self.assertEqual(listing(self.path("out")), ["stack.tif"])
        self.assertEqual(log_lines(self.path("log"))[-1]["reason"], "Permission denied")

    def test_full_disk_keeps_the_old_stack(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs")
        disk = self.path("disk")
        os.makedirs(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", disk]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            small = self.frames(2, 100, 100, folder="small")
            out = os.path.join(disk, "stack.tif")
            self.assertEqual(stack(out, *small).returncode, 0)
            old = read(out)
            # Uncompressed, the room is reserved at once; compressed, a frame's
            # write fails, with those behind it waiting their turn: the same
            # report, the disk's, blaming no frame.
            large = [make(self.path("large", f"f{i:02}.kav"), 256, 256, "--pattern", "random") for i in range(40)]
            for options in ([], ["-j", "8", "--compress", "deflate"]):
                with self.subTest(options=options):
                    log = self.path("log")
                    run = stack(*options, "--log", log, out, *large)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    self.assertEqual(run.stderr.decode(), f"{out} : file not stored.\n"
                                     "veltra-stack: nothing stored: No space left on device; 40 frames, 0 failed\n")
                    line = log_lines(log)[-1]
                    self.assertEqual((line["message"], line["reason"]),
                                     (f"{out} : file not stored.", "No space left on device"))
                    self.assertNotIn("failed", {frame["status"] for frame in log_lines(log)[1:-1]})
                    self.assertEqual(read(out), old)
                    self.assertEqual(listing(disk), ["stack.tif"])
                    os.remove(log)
        finally:
            subprocess.run(["umount", disk])

    def test_above_4_gib_a_bigtiff_or_imagej_s_own_layout(self):
        if SANITIZED:
            self.skipTest("4.5 GB through the sanitizers takes minutes; the plain build runs it")
        if shutil.disk_usage(self.dir).free < 8 << 30:
            self.skipTest("needs 8 GiB free where the test's files go")
        with one_big_case_at_a_time():
            # Few distinct large frames, named again and again: 9 x 512 MiB.
            inputs = [make(self.path("big", f"b{i}.kav"), 16384, 16384, "--pattern", pattern)
                      for i, pattern in enumerate(["gradient", "rings"])]
            names = [inputs[i % 2] for i in range(9)]
            expected = [kavio_pixels(path) for path in inputs]
            out = self.path("big.tif")
            for layout in ("BigTIFF", "ImageJ"):
                with self.subTest(layout=layout):
                    run = stack("-j", "4", "--saturate", "0", *(["--imagej-layout"] if layout == "ImageJ" else []), out,
                                *names)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    said = (f"{out} is a BigTIFF (above 4 GiB): ImageJ opens it through Bio-Formats (File > Import), "
                            "tifffile, libtiff and GDAL open it directly" if layout == "BigTIFF" else
                            f"{out} is in ImageJ's own layout (above 4 GiB): ImageJ's File > Open and tifffile read "
                            "its 9 frames; readers built on libtiff see only the first")
                    self.assertIn(said, run.stderr.decode())
                    # ImageJ's File > Open reads it whole only with memory enough.
                    memory = (f"{out} holds 4.8 GB of samples, more than ImageJ is given by default on many machines: "
                              "to open it whole, raise Edit > Options > Memory & Threads, or open it with File > Import > "
                              "TIFF Virtual Stack, which reads each frame as it is shown")
                    (self.assertIn if layout == "ImageJ" else self.assertNotIn)(memory, run.stderr.decode())
                    self.assertGreater(os.path.getsize(out), 4 << 30)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(4), b"MM\x00\x2b" if layout == "BigTIFF" else b"MM\x00\x2a")
                    with tifffile.TiffFile(out) as tiff:
                        self.assertEqual(tiff.is_bigtiff, layout == "BigTIFF")
                        self.assertEqual(len(tiff.pages), 9 if layout == "BigTIFF" else 1)
                        self.assertEqual(tiff.imagej_metadata["Labels"][8], "b0.kav")
                        self.assertEqual(tiff.series[0].shape, (9, 16384, 16384))
                    mapped = tifffile.memmap(out)
                    self.assertEqual(mapped.shape, (9, 16384, 16384))
                    for page in (0, 5, 8):
                        self.assertTrue(numpy.array_equal(mapped[page, ::97, ::89], expected[page % 2][::97, ::89]), page)
                        self.assertTrue(numpy.array_equal(mapped[page, -1], expected[page % 2][-1]), page)
                    del mapped
                    info = subprocess.run(["tiffinfo", out], capture_output=True, text=True)
                    self.assertEqual(info.stdout.count("TIFF Directory at offset"), 9 if layout == "BigTIFF" else 1,
                                     info.stderr)
            # ImageJ's own opener reads every frame of its own layout exactly.
            sums = [f"slice {int(pixels.sum(dtype=numpy.int64))} b{i % 2}.kav"
                    for i, pixels in enumerate(expected[i % 2] for i in range(9))]
            for version, lines in imagej_runs(self, OPEN_STACK, out, "-Xmx8g").items():
                with self.subTest(imagej=version):
                    self.assertEqual(lines[0], "size 9 width 16384 height 16384 bits 16 slices 9 frames 1 min 0.0 max 16383.0")
                    self.assertEqual(lines[1:], sums)
            os.remove(out)
            # Compressed, the size is known only once every frame is: noise of
            # every 16-bit value does not shrink (its strips are stored blocks),
            # and 9 x 512 MiB of it make a BigTIFF.
            noise = make(self.path("big", "noise.kav"), 16384, 16384, "--pattern", "random", "--highest", "65535")
            packed = self.path("packed.tif")
            run = stack("-j", "4", "--compress", "deflate", packed, *[noise] * 9)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn(f"{packed} is a BigTIFF (above 4 GiB)", run.stderr.decode())
            self.assertGreater(os.path.getsize(packed), 4 << 30)
            pixels = kavio_pixels(noise)
            with tifffile.TiffFile(packed) as tiff:
                self.assertTrue(tiff.is_bigtiff)
                self.assertEqual(len(tiff.pages), 9)
                for page in (0, 8):
                    self.assertEqual(int(tiff.pages[page].compression), 8)
                    self.assertTrue(numpy.array_equal(tiff.pages[page].asarray(), pixels), page)
            info = subprocess.run(["tiffinfo", packed], capture_output=True, text=True)
            self.assertEqual(info.stdout.count("TIFF Directory at offset"), 9, info.stderr)


    class Dimensions_Test(Scratch_Case):
        """--dimensions: an experiment's frames as ImageJ hyperstacks."""

    def experiment(self, positions=(1, 2), channels=("GFP", "DAPI"), zs=(1, 2, 3), times=(1, 2)):
        # Paddings differ from axis to axis and within one: t1 and t02.
        frames = {}
        for p in positions:
            for c in channels:
                for z in zs:
                    for t in times:
                        name = f"exp_p{p}_{c}_z{z:02}_t{t:0{t}}.kav"
                        frames[p, c, z, t] = make(self.path("in", name), 7, 5, "--pattern", "random",
                                                  "--comment", f"{c} z {z}")
        return frames

    def test_a_hyperstack_per_position_in_imagej_order(self):
        frames = self.experiment()
        make(self.path("in", "overview.kav"), 7, 5)
        log = self.path("log")
        run = stack("--dimensions", "exp_p{p}_{c}_z{z}_t{t}.kav", "--channels", "DAPI,GFP", "--log", log,
                    self.path("out_p{p}.tif"), self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"12 frames stored in " + self.path("out_p1.tif").encode(), run.stderr)
        self.assertIn(b"12 frames stored in " + self.path("out_p2.tif").encode(), run.stderr)
        lines = log_lines(log)
        self.assertEqual([(line["input"], line["status"]) for line in lines if line.get("status") == "skipped"],
                         [(self.path("in", "overview.kav"), "skipped")])
        order = [(c, z, t) for t in (1, 2) for z in (1, 2, 3) for c in ("DAPI", "GFP")]
        for p in (1, 2):
            out = self.path(f"out_p{p}.tif")
            with tifffile.TiffFile(out) as tiff:
                series = tiff.series[0]
                self.assertEqual((series.axes, series.shape), ("TZCYX", (2, 3, 2, 5, 7)))
                planes = series.asarray()
                metadata = tiff.imagej_metadata
            self.assertEqual((metadata["channels"], metadata["slices"], metadata["frames"], metadata["mode"]),
                             (2, 3, 2, "composite"))
            for c, z, t in order:
                self.assertTrue(numpy.array_equal(planes[t - 1, z - 1, ("DAPI", "GFP").index(c)],
                                                  kavio_pixels(frames[p, c, z, t])), (p, c, z, t))
            self.assertEqual(metadata["Info"], "".join(
                f"{os.path.basename(frames[p, c, z, t])}\n{c} z {z}\nchannel={c}\n\n" for c, z, t in order))
            hyperstack = os.path.join(os.path.dirname(OPEN_STACK), "OpenHyperstack.java")
            for version, seen in imagej_runs(self, hyperstack, out).items():
                with self.subTest(imagej=version, position=p):
                    # Each channel's display range its own Enhance Contrast window.
                    ranges = [display_window(numpy.concatenate([kavio_pixels(frames[p, c, z, t]).ravel()
                                                                for z in (1, 2, 3) for t in (1, 2)]), 0.35)
                              for c in ("DAPI", "GFP")]
                    # DAPI blue, GFP green, as the dyes are.
                    self.assertEqual(seen[0], "dimensions 2 3 2 hyperstack true composite composite ranges " +
                                     " ".join(f"{low}-{high}" for low, high in ranges) + " colours 0000FF 00FF00")
                    for line, (c, z, t) in zip(seen[1:], order):
                        number, z_at, frame, total, label = line.split(" ", 5)[1:]
                        self.assertEqual((int(number), int(z_at), int(frame)),
                                         (("DAPI", "GFP").index(c) + 1, z, t))
                        self.assertEqual(int(total), int(kavio_pixels(frames[p, c, z, t]).sum(dtype=numpy.int64)))
                        self.assertEqual(label, os.path.basename(frames[p, c, z, t]) + f"\\n{c} z {z}")

    def test_channels_in_order_and_what_a_dry_run_shows(self):
        for channel in ("c2", "c10", "c01"):
            make(self.path("numbered", f"img_{channel}_z1.kav"), 4, 3)
        make(self.path("numbered", "img_c3_z1_extra.kav"), 4, 3)
        run = stack("-n", "--dimensions", "img_c{c}_z{z}.kav", self.path("s.tif"), self.path("numbered"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.decode().splitlines()[:6],
                         ["dimensions: 1 position, 1 time, 3 channels (1, 2, 10), 1 z: 3 frames each",
                          f"  c: from {self.path('numbered', 'img_c01_z1.kav')} to "
                          f"{self.path('numbered', 'img_c10_z1.kav')}",
                          f"  z: from {self.path('numbered', 'img_c01_z1.kav')} to "
                          f"{self.path('numbered', 'img_c01_z1.kav')}",
                          self.path("numbered", "img_c01_z1.kav"), self.path("numbered", "img_c2_z1.kav"),
                          self.path("numbered", "img_c10_z1.kav")])
        self.assertEqual(run.stdout.decode().splitlines()[-1],
                         f"-> {self.path('s.tif')}: 3 frames of 4 x 3, 16 bits, values as stored, "
                         "a hyperstack of 3 channels x 1 z x 1 times")
        for name in ("a_GFP.kav", "a_DAPI-2.kav", "a_BF.kav"):
            make(self.path("named", name), 4, 3)
        run = stack("-n", "--dimensions", "a_{c}.kav", self.path("s.tif"), self.path("named"))
        self.assertEqual(run.stdout.decode().splitlines()[0],
                         "dimensions: 1 position, 1 time, 3 channels (BF, DAPI-2, GFP), 1 z: 3 frames each")
        # --channels orders them, and the frames of a channel it leaves out
        # are other files.
        run = stack("-n", "--dimensions", "a_{c}.kav", "--channels", "GFP,BF", self.path("s.tif"), self.path("named"))
        lines = run.stdout.decode().splitlines()
        self.assertEqual(lines[0], "dimensions: 1 position, 1 time, 2 channels (GFP, BF), 1 z: 2 frames each")
        self.assertEqual(lines[2:4], [self.path("named", "a_GFP.kav"), self.path("named", "a_BF.kav")])
        self.assertFalse(os.path.exists(self.path("s.tif")))

    def test_an_eight_bit_window_per_channel(self):
        # A dim channel and a bright one: each gets its own window, as
        # veltra would take it over that channel's frames alone.
        frames = {}
        for c, highest in ((1, 200), (2, 12000)):
            for z in (1, 2):
                frames[c, z] = make(self.path("in", f"c{c}_z{z}.kav"), 9, 4, "--pattern", "random",
                                    "--highest", str(highest))
        pattern = "c{c}_z{z}.kav"
        for options in ([], ["--saturate", "2"], ["--from", "0", "--to", "300"]):
            with self.subTest(options=options):
                out, log = self.path("s.tif"), self.path("log")
                run = stack("-b", "8", *options, "--log", log, "--dimensions", pattern, out, self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                windows = {(line["input"], line["from"], line["to"]) for line in log_lines(log)[:-1]}
                planes = tifffile.imread(out)
                for (c, z), frame in frames.items():
                    if options[:1] == ["--from"]:
                        window = (0, 300)
                    else:
                        ends = [line for line in windows if os.path.basename(line[0]).startswith(f"c{c}_")]
                        self.assertEqual(len({line[1:] for line in ends}), 1, ends)
                        window = ends[0][1:]
                        samples = numpy.concatenate([kavio_pixels(frames[c, 1]).ravel(),
                                                     kavio_pixels(frames[c, 2]).ravel()])
                        if not options:
                            self.assertEqual(window, (int(samples.min()), int(samples.max())))
                    one = self.path("one.tif")
                    self.assertEqual(subprocess.run([VELTRA, frame, one, str(window[0]), str(window[1]), "8"],
                                                    capture_output=True).returncode, 0)
                    self.assertTrue(numpy.array_equal(planes[z - 1, c - 1], tifffile.imread(one)), (c, z))
                # Each channel's display range is the range of its samples stored.
                with tifffile.TiffFile(out) as tiff:
                    metadata = tiff.imagej_metadata
                ranges = metadata["Ranges"]
                self.assertEqual(ranges, tuple(float(f(planes[:, c])) for c in (0, 1) for f in (numpy.min, numpy.max)))
                # The description's range spans the channels'.
                self.assertEqual((metadata["min"], metadata["max"]), (min(ranges), max(ranges)))
                os.remove(log)

    def test_times_of_each_frame(self):
        # Two channels at four time points, 10, 20 and 40 s apart: the median
        # step is 20 s; a flat time series takes its frames' own.
        seconds = [100.25, 110.25, 130.25, 170.25]
        for t, at in enumerate(seconds, 1):
            for c in (1, 2):
                path = make(self.path("in", f"c{c}_t{t}.kav"), 5, 4, "--comment", f"gain 2; time={at + c / 1000}s")
                os.utime(path, ns=(0, int((1700000000 + at + c / 1000) * 1e9)))
        expected = [round(at + c / 1000 - seconds[0] - 0.001, 6) for at in seconds for c in (1, 2)]
        cases = [(["--times", "comment:time=([0-9.]+)s", "--dimensions", "c{c}_t{t}.kav"], expected, 20),
                 (["--times", "mtime", "--dimensions", "c{c}_t{t}.kav"], expected, 20),
                 (["--times", "mtime", "--include", "c1_*", "-t"], expected[::2], 20),
                 (["--times", "mtime", "--include", "c1_*", "-t", "--interval", "3"], expected[::2], 3)]
        for options, times, interval in cases:
            with self.subTest(options=options):
                out, log = self.path("s.tif"), self.path("log")
                run = stack(*options, "--log", log, out, self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual([round(line["time"], 6) for line in log_lines(log) if line.get("status") == "stored" and "input" in line], times)
                with tifffile.TiffFile(out) as tiff:
                    metadata = tiff.imagej_metadata
                self.assertAlmostEqual(metadata["finterval"], interval, places=6)
                info_times = [float(line.split("=")[1].split()[0]) for line in metadata["Info"].splitlines()
                              if line.startswith("time=")]
                self.assertEqual([round(time, 6) for time in info_times], times)
                os.remove(log)
                planned = stack("-n", *options, out, self.path("in")).stdout.decode().splitlines()[-1]
                last = planned.rsplit(", times from 0 to ", 1)[1]
                self.assertTrue(last.endswith(" s"), planned)
                self.assertAlmostEqual(float(last[:-2]), times[-1], places=6)
        make(self.path("in", "c1_t5.kav"), 5, 4, "--comment", "no clock here")
        for option, status, said in (
                ("comment:time=([0-9.]+)s", 1, f"{self.path('in', 'c1_t5.kav')} : --times: its comment gives no time"),
                ("comment:(", 2, "no regular expression (ECMAScript)"),
                ("comment:time=.*s", 2, "the expression needs a group"),
                ("atime", 2, "--times needs mtime or comment:REGEX")):
            with self.subTest(option):
                run = stack("--times", option, self.path("t.tif"), self.path("in"))
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(said, run.stderr.decode())
                self.assertFalse(os.path.exists(self.path("t.tif")))

    def test_times_from_comments_that_could_mislead(self):
        # The longest comment a frame has, one that gives no number, and
        # times whose difference no number holds.
        cases = [("long", [("9" * 65000 + " time=2.5s", 0)], "comment:.*time=([0-9.]+)s", 0, ""),
                 ("digits", [("1" * 65000, 0)], "comment:([0-9.]+)s", 1, "its comment gives no time"),
                 ("none", [("time=n/a", 0)], "comment:time=([^ ]+)", 1, "its comment gives no time"),
                 ("far", [("t=-1e308s", 0), ("t=1e308s", 1)], "comment:t=([-+0-9.e]+)s", 1,
                  "f1.kav : --times: its time is too far from the first frame's")]
        for name, comments, option, status, said in cases:
            with self.subTest(name):
                for comment, k in comments:
                    make(self.path(name, f"f{k}.kav"), 5, 4, "--comment", comment)
                run = stack("-t", "--times", option, self.path(f"{name}.tif"), self.path(name))
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(said, run.stderr.decode())
        with tifffile.TiffFile(self.path("long.tif")) as tiff:
            self.assertIn("time=0 s", tiff.imagej_metadata["Info"])

    def test_the_readmes_demo_experiment(self):
        maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "make-experiment")
        for layout, pattern, positions in (("names", "exp_p{p}_{c}_z{z}_t{t}.kav", ("1", "2")),
                                           ("folders", "Pos{p}/img_{c}_z{z}_t{t}.kav", ("Pos1", "Pos2"))):
            with self.subTest(layout):
                made = subprocess.run([maker, MAKE_KAVIO, self.path(layout), layout], capture_output=True)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(made.stdout.decode(), f"48 frames in {self.path(layout)} ({layout})\n")
                run = stack("--dimensions", pattern, "--times", "comment:time=([0-9.]+)s",
                            self.path(layout + "_day1_{p}.tif"), self.path(layout))
                self.assertEqual(run.returncode, 0, run.stderr)
                for p in positions:
                    with tifffile.TiffFile(self.path(f"{layout}_day1_{p}.tif")) as tiff:
                        self.assertEqual((tiff.series[0].axes, tiff.series[0].shape), ("TZCYX", (4, 3, 2, 48, 64)))
                        self.assertEqual(tiff.imagej_metadata["finterval"], 2.5)
        # Every --dimensions example of the README and the docs runs on the
        # demo's two folders as it stands, each in a folder of its own (a
        # watch ends once idle).
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        os.makedirs(self.path("scans"))
        for name, layout in (("day1", "names"), ("day2", "folders")):
            subprocess.run([maker, MAKE_KAVIO, self.path("scans", name), layout], capture_output=True, check=True)
        examples = []
        for page in ["README.md"] + [os.path.join("doc", f) for f in sorted(os.listdir(os.path.join(top, "doc")))
                                     if f.endswith(".md")]:
            with open(os.path.join(top, page), encoding="utf-8") as f:
                for line in f:
                    words = shlex.split(line.split("   #")[0]) if "--dimensions '" in line else []
                    if words and words[0] in ("veltra-stack", "build/veltra-stack"):
                        examples.append((page, words[1:]))
        self.assertGreaterEqual(len(examples), 8)
        for k, (page, words) in enumerate(examples):
            with self.subTest(page=page, example=" ".join(words)):
                folder = self.path(f"example{k}")
                os.makedirs(folder)
                os.symlink(self.path("scans"), os.path.join(folder, "scans"))
                idle = ["--idle", "0.5", "--settle", "0.1"] if "--watch" in words else []
                run = subprocess.run([STACK, *idle, *words], cwd=folder, capture_output=True, timeout=RUN_LIMIT)
                self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_folder_per_position(self):
        # As acquisition programs write them: Pos1/, Pos2/, the same names in each.
        frames = {}
        for p in (1, 2):
            for t in (1, 2):
                for c in ("DAPI", "GFP"):
                    frames[p, c, t] = make(self.path("in", f"Pos{p}", f"img_{c}_t{t}.kav"), 6, 4, "--pattern",
                                           "random", "--highest", str(1000 * p + 100 * t))
        out = self.path("all.ome.tif")
        run = stack("--ome", "--dimensions", "Pos{p}/img_{c}_t{t}.kav", out, self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        with tifffile.TiffFile(out) as tiff:
            self.assertEqual([(series.axes, series.shape) for series in tiff.series], [("TCYX", (2, 2, 4, 6))] * 2)
            # Each position named as its folder is.
            self.assertEqual(re.findall(r'<Image ID="Image:\d" Name="([^"]*)"', tiff.pages[0].description),
                             ["all.ome.tif Pos1", "all.ome.tif Pos2"])
            for p, series in zip((1, 2), tiff.series):
                planes = series.asarray()
                for t in (1, 2):
                    for k, c in enumerate(("DAPI", "GFP")):
                        self.assertTrue(numpy.array_equal(planes[t - 1, k], kavio_pixels(frames[p, c, t])))
        # A hyperstack for each, named with its folder's name.
        run = stack("--dimensions", "Pos{p}/img_{c}_t{t}.kav", self.path("day1_{p}.tif"), self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(self.path("day1_Pos1.tif")) and os.path.exists(self.path("day1_Pos2.tif")))
        # The name alone finds each plane twice, and says so.
        run = stack("--ome", "--dimensions", "img_{c}_t{t}.kav", self.path("one.ome.tif"), self.path("in"))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("are both the frame of time 1, channel DAPI", run.stderr.decode())
        self.assertIn("they are in other folders: a --dimensions pattern with a '/' is matched against the path "
                      "below the folder named", run.stderr.decode())

    def test_when_each_position_was_taken_as_its_comments_say(self):
        # A camera's dated comments: the time a zone names, in UTC, or the
        # camera's own clock as it is; DeltaT to the microsecond.
        for p, zone in ((1, "+01:00"), (2, "")):
            for t in (1, 2, 3):
                make(self.path("in", f"p{p}_t{t}.kav"), 6, 4, "--comment",
                     f"exposure 10 ms; at=2026-03-01 13:00:{t / 10 + p:09.6f}{zone}; gain 2")
        out = self.path("day1.ome.tif")
        run = stack("--ome", "--dimensions", "p{p}_t{t}.kav", "--times", r"comment:at=([^;]+)", out, self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        with tifffile.TiffFile(out) as tiff:
            xml = tiff.pages[0].description
        validate_ome(self, xml)
        import xml.etree.ElementTree as tree
        ome = "{http://www.openmicroscopy.org/Schemas/OME/2016-06}"
        images = tree.fromstring(xml).findall(ome + "Image")
        self.assertEqual([image.find(ome + "AcquisitionDate").text for image in images],
                         ["2026-03-01T12:00:01.100000Z", "2026-03-01T13:00:02.100000"])
        self.assertEqual([plane.get("DeltaT") for plane in images[0].find(ome + "Pixels").findall(ome + "Plane")],
                         ["0", "0.1", "0.2"])

    def test_an_ome_tiff_of_every_position(self):
        frames = self.experiment(zs=(1, 2))
        for (p, c, z, t), path in frames.items():
            os.utime(path, ns=(0, int((1700000000 + 30 * t + z + p / 10) * 1e9)))
        out = self.path("day1.ome.tif")
        arguments = ["--ome", "--dimensions", "exp_p{p}_{c}_z{z}_t{t}.kav", "--channels", "DAPI,GFP",
                     "--pixel-size", "13um", "--magnification", "20", "--z-step", "2um", "--times", "mtime", out,
                     self.path("in")]
        run = stack(*arguments)
        self.assertEqual(run.returncode, 0, run.stderr)
        first = read(out)
        os.remove(out)
        self.assertEqual(stack(*arguments).returncode, 0)
        self.assertEqual(read(out), first)  # the UUID is named from the frames
        with tifffile.TiffFile(out) as tiff:
            self.assertTrue(tiff.is_ome)
            xml = tiff.pages[0].description
            self.assertEqual([(series.axes, series.shape) for series in tiff.series], [("TZCYX", (2, 2, 2, 5, 7))] * 2)
            for p, series in zip((1, 2), tiff.series):
                planes = series.asarray()
                for (q, c, z, t), path in frames.items():
                    if q == p:
                        self.assertTrue(numpy.array_equal(planes[t - 1, z - 1, ("DAPI", "GFP").index(c)],
                                                          kavio_pixels(path)))
        validate_ome(self, xml)
        import xml.etree.ElementTree as tree
        ome = "{http://www.openmicroscopy.org/Schemas/OME/2016-06}"
        root = tree.fromstring(xml)
        images = root.findall(ome + "Image")
        self.assertEqual(len(images), 2)
        # The optics, and when each position was taken: its first frame's
        # modification time (1700000031.1 and .2 s).
        self.assertEqual(root.find(ome + "Instrument/" + ome + "Objective").get("NominalMagnification"), "20")
        self.assertEqual([image.find(ome + "AcquisitionDate").text for image in images],
                         ["2023-11-14T22:13:51Z"] * 2)
        self.assertEqual([image.find(ome + "ObjectiveSettings").get("ID") for image in images], ["Objective:0:0"] * 2)
        pixels = images[1].find(ome + "Pixels")
        self.assertEqual({key: pixels.get(key) for key in ("DimensionOrder", "Type", "SizeC", "SizeZ", "SizeT",
                                                           "BigEndian", "SignificantBits", "PhysicalSizeX",
                                                           "PhysicalSizeXUnit", "PhysicalSizeZ", "TimeIncrement")},
                         {"DimensionOrder": "XYCZT", "Type": "uint16", "SizeC": "2", "SizeZ": "2", "SizeT": "2",
                          "BigEndian": "true", "SignificantBits": "14", "PhysicalSizeX": "0.65",
                          "PhysicalSizeXUnit": "\u00b5m", "PhysicalSizeZ": "2", "TimeIncrement": "30"})
        self.assertEqual([channel.get("Name") for channel in pixels.findall(ome + "Channel")], ["DAPI", "GFP"])
        # Blue and green, as RGBA in one signed 32-bit number.
        self.assertEqual([channel.get("Color") for channel in pixels.findall(ome + "Channel")],
                         [str(0x0000FFFF), str(0x00FF00FF)])
        self.assertEqual(pixels.find(ome + "TiffData").attrib, {"IFD": "8", "PlaneCount": "8"})
        # Each plane's time, from the first plane of the file: position 2's
        # frames were written 0.1 s after position 1's.
        # Modification times keep no float noise: "31.1", not "31.10000005".
        planes = [(int(plane.get("TheC")), int(plane.get("TheZ")), int(plane.get("TheT")), plane.get("DeltaT"))
                  for plane in pixels.findall(ome + "Plane")]
        self.assertEqual(planes, [(c, z, t, f"{30 * t + z + 0.1:.10g}") for t in (0, 1) for z in (0, 1) for c in (0, 1)])
        for version, lines in imagej_runs(self, OPEN_STACK, out).items():
            with self.subTest(imagej=version):
                self.assertTrue(lines[0].startswith("size 16 width 7 height 5 bits 16"), lines[0])
        for arguments, said in ((["--ome", self.path("s.tif")], "whose name ends in .ome.tif"),
                                (["--ome", "--dimensions", "exp_p{p}_{c}_z{z}_t{t}.kav", self.path("s_{p}.ome.tif")],
                                 "OUTPUT needs no {p}"),
                                (["--ome", "--imagej-layout", self.path("s.ome.tif")], "--imagej-layout cannot")):
            with self.subTest(said):
                run = stack(*arguments, self.path("in"))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(said, run.stderr.decode())

    def test_a_position_that_fails_leaves_the_others_stored(self):
        self.experiment(channels=("GFP",), zs=(1,), times=(1, 2))
        make(self.path("in", "exp_p2_GFP_z01_t02.kav"), 7, 5, "--cut", "9")
        old = self.path("s_p2.tif")
        with open(old, "wb") as f:
            f.write(b"the old stack")
        run = stack("--dimensions", "exp_p{p}_{c}_z{z}_t{t}.kav", self.path("s_p{p}.tif"), self.path("in"))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(b"2 frames stored in " + self.path("s_p1.tif").encode(), run.stderr)
        self.assertIn(self.path("in", "exp_p2_GFP_z01_t02.kav").encode(), run.stderr)
        self.assertEqual(read(old), b"the old stack")
        self.assertEqual(tifffile.imread(self.path("s_p1.tif")).shape, (2, 5, 7))

    def test_what_cannot_be_arranged_stores_nothing(self):
        self.experiment(positions=(1,), channels=("GFP",), zs=(1, 2), times=(1, 2))
        make(self.path("twice", "z1_t1.kav"), 4, 3)
        make(self.path("twice", "z01_t1.kav"), 4, 3)
        make(self.path("hole", "z1_t1.kav"), 4, 3)
        make(self.path("hole", "z2_t1.kav"), 4, 3)
        make(self.path("hole", "z1_t2.kav"), 4, 3)
        pattern = "exp_p{p}_{c}_z{z}_t{t}.kav"
        out = self.path("s_p{p}.tif")
        cases = [
            # (arguments, status, what stderr says)
            (["--dimensions", "exp_*.kav", self.path("s.tif"), self.path("in")], 2,
             "--dimensions 'exp_*.kav': it has no field ({t}, {z}, {c} or {p})"),
            (["--dimensions", "z{z}_{z}.kav", self.path("s.tif"), self.path("in")], 2,
             "--dimensions 'z{z}_{z}.kav': {z} is in it twice"),
            (["--dimensions", "z{x}.kav", self.path("s.tif"), self.path("in")], 2,
             "a '{' opens no field"),
            (["--dimensions", pattern, self.path("s.tif"), self.path("in")], 2,
             "--dimensions has {p}: OUTPUT needs {p}"),
            (["--dimensions", "z{z}_t{t}.kav", out, self.path("in")], 2, "OUTPUT has {p}, which needs {p}"),
            (["--dimensions", "z{z}_t{t}.kav", "-t", self.path("s.tif"), self.path("in")], 2,
             "-t cannot be given with --dimensions"),
            (["--dimensions", "z{z}_t{t}.kav", "--channels", "GFP", self.path("s.tif"), self.path("in")], 2,
             "--channels needs {c} in --dimensions"),
            (["--dimensions", "z{z}.kav", "--interval", "2", self.path("s.tif"), self.path("in")], 2,
             "--interval is for a time series: it needs -t, or {t} in --dimensions"),
            (["--dimensions", pattern, "--channels", "GFP,RFP", out, self.path("in")], 2,
             "--channels names RFP, which no frame has"),
            (["--dimensions", pattern, "--channels", "GFP,GFP", out, self.path("in")], 2,
             "--channels names GFP twice"),
            (["--dimensions", "z{z}_t{t}.kav", "--colors", "GFP=green", self.path("s.tif"), self.path("in")], 2,
             "--colors needs {c} in --dimensions"),
            (["--dimensions", pattern, "--colors", "RFP=red", out, self.path("in")], 2,
             "--colors names RFP, which no frame has"),
            (["--dimensions", pattern, "--colors", "GFP=lime", out, self.path("in")], 2,
             "--colors needs NAME=COLOR apart by commas, COLOR red, green, blue, magenta, cyan, yellow, gray or "
             "RRGGBB, not 'GFP=lime'"),
            (["--dimensions", "x_t{t}.kav", self.path("s.tif"), self.path("in")], 1,
             "4 files found, none named as --dimensions asks; nothing stored"),
            (["--dimensions", "z{z}_t{t}.kav", self.path("s.tif"), self.path("twice")], 1,
             f"{self.path('twice', 'z01_t1.kav')} and {self.path('twice', 'z1_t1.kav')} are both the frame of "
             "time 1, z 1; nothing stored"),
            (["--dimensions", "z{z}_t{t}.kav", self.path("s.tif"), self.path("hole")], 1,
             "no frame is the one of time 2, z 2; nothing stored"),
        ]
        for arguments, status, said in cases:
            with self.subTest(said):
                run = stack(*arguments)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(said, run.stderr.decode())
                self.assertEqual(listing(self.dir), ["hole", "in", "twice"])


class Golden_Test(Scratch_Case):
    """The bytes of what veltra-stack makes, held against those it made
    when they were last meant to change: a refactoring changes none.
    VELTRA_WRITE_GOLDEN=1 writes them anew."""

    GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "stack_outputs.json")

    def test_outputs_are_the_golden_ones(self):
        for p in (1, 2):
            for t in (0, 1, 2):
                for c in ("DAPI", "GFP"):
                    for z in (0, 1):
                        make(self.path("hyper", f"p{p}_t{t}_{c}_z{z}.kav"), 9, 7, "--pattern", "random",
                             "--highest", str(1000 * (z + 1) + 50 * t + 7 * p), "--comment", f"time={3 * t}.0s")
        for i in range(6):
            make(self.path("flat", f"f{i}.kav"), 12, 10, "--pattern", "random", "--comment", f"time={2 * i}.5s")
        hyper = ["--dimensions", "p{p}_t{t}_{c}_z{z}.kav"]
        times = ["--times", "comment:time=([0-9.]+)s"]
        # Stores' .zattrs and OME-XML name the frames' times of change: left
        # out; their chunks and every other byte are held.
        runs = {
            "flat": ["flat.tif", "flat"],
            "flat_t8": ["-t", "-b", "8", *times, "flat_t8.tif", "flat"],
            "flat_compressed": ["-t", "--compress", "deflate", "--pixel-size", "0.5um", "flat_c.tif", "flat"],
            "hyper": [*hyper, "--channels", "GFP,DAPI", *times, "h_{p}.tif", "hyper"],
            "hyper_8": [*hyper, "-b", "8", "--from", "0", "--to", "3000", "--z-step", "2um", "--pixel-size", "1um",
                        "h8_{p}.tif", "hyper"],
            # ImageJ's own colours in their places: no lookup tables.
            "hyper_split": [*hyper, "--colors", "DAPI=red,GFP=green", "--max-file-size", "2000", "hs_{p}.tif",
                            "hyper"],
            "store": [*hyper, "--levels", "2", "--compress", "deflate", *times, "s_{p}.zarr", "hyper"],
        }
        digests = {}
        for name, arguments in runs.items():
            run = stack(*arguments, cwd=self.dir)
            self.assertEqual(run.returncode, 0, (name, run.stderr))
        for root, _, files in os.walk(self.dir):
            for file in files:
                path = os.path.relpath(os.path.join(root, file), self.dir)
                if path.split(os.sep)[0] not in ("flat", "hyper") and file != ".zattrs":
                    digests[path] = hashlib.sha256(read(os.path.join(root, file))).hexdigest()
        if os.environ.get("VELTRA_WRITE_GOLDEN") == "1":
            with open(self.GOLDEN, "w") as f:
                json.dump(digests, f, indent=1, sort_keys=True)
                f.write("\n")
        with open(self.GOLDEN) as f:
            golden = json.load(f)
        self.assertEqual(sorted(digests), sorted(golden))
        self.assertEqual([name for name in sorted(golden) if digests[name] != golden[name]], [])


class Split_Test(Scratch_Case):
    """--max-file-size: a stack split between planes into files each small
    enough, each one ImageJ opens alone, an OME-TIFF set read as one."""

    def frames(self, times=5, channels=("GFP", "RFP")):
        frames = {}
        for t in range(1, times + 1):
            for c in channels:
                # Brighter with time: a file's own window would differ from the stack's.
                frames[c, t] = make(self.path("in", f"f_{c}_t{t}.kav"), 40, 30, "--pattern", "random",
                                    "--highest", str(2000 * t + 500 * channels.index(c)),
                                    "--comment", f"time={t * 1.5}s")
        return frames

    def parts(self, name):
        return sorted((f for f in os.listdir(self.dir) if f.startswith(name)), key=lambda f: (len(f), f))

    def test_a_hyperstack_in_files_of_whole_time_points(self):
        frames = self.frames()
        order = [(c, t) for t in range(1, 6) for c in ("GFP", "RFP")]
        for options in ([], ["--compress", "deflate"], ["-b", "8"]):
            with self.subTest(options=options):
                for name in self.parts("day1"):
                    os.remove(self.path(name))
                log = self.path("log" + "".join(options).replace(":", ""))
                # ImageJ's own colours in their places: no lookup tables take room.
                run = stack("--dimensions", "f_{c}_t{t}.kav", "--colors", "GFP=red,RFP=green", "--max-file-size",
                            "12k", "--log", log, *options, self.path("day1.tif"), self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                names = self.parts("day1")
                self.assertEqual(names, ["day1.tif", "day1_1.tif", "day1_2.tif"][:len(names)])
                self.assertGreater(len(names), 1)
                self.assertIn(f"10 frames stored in {len(names)} files, {self.path('day1.tif')} to "
                              f"{self.path(names[-1])}", run.stderr.decode())
                planes, outputs, displayed = [], {}, set()
                for name in names:
                    self.assertLessEqual(os.path.getsize(self.path(name)), 12 * 1024, name)
                    with tifffile.TiffFile(self.path(name)) as tiff:
                        series = tiff.series[0]
                        metadata = tiff.imagej_metadata
                        # A file of one time point is a composite of channels alone.
                        points = len(tiff.pages) // 2
                        self.assertEqual(series.axes, "TCYX" if points > 1 else "CYX")
                        self.assertEqual((metadata["channels"], metadata.get("frames", 1), metadata["images"]),
                                         (2, points, 2 * points))
                        planes.extend(series.asarray().reshape(-1, 30, 40))
                        displayed.add((metadata["min"], metadata["max"], metadata.get("Ranges")))
                # One display range for every file, as for one window: a
                # frame looks the same in any of them.
                self.assertEqual(len(displayed), 1, displayed)
                lines = log_lines(log)
                windows = {}
                for line in lines:
                    if "input" in line:
                        outputs[os.path.basename(line["input"])] = os.path.basename(line["output"])
                        windows[os.path.basename(line["input"])] = (line["from"], line["to"])
                stacks = [(os.path.basename(line["stack"]), line["frames"], line["bytes"]) for line in lines
                          if "stack" in line]
                self.assertEqual(stacks, [(name, len(tifffile.TiffFile(self.path(name)).pages),
                                           os.path.getsize(self.path(name))) for name in names])
                # One window for every file (each channel's own): each page
                # is veltra's of its frame.
                for c in ("GFP", "RFP"):
                    self.assertEqual(len({windows[f"f_{c}_t{t}.kav"] for t in range(1, 6)}), 1)
                at = 0
                for name in names:
                    count = len(tifffile.TiffFile(self.path(name)).pages)
                    for c, t in order[at:at + count]:
                        self.assertEqual(outputs[f"f_{c}_t{t}.kav"], name)
                    at += count
                for plane, (c, t) in zip(planes, order):
                    if options[:2] == ["-b", "8"]:
                        one = self.path("one.tif")
                        window = windows[f"f_{c}_t{t}.kav"]
                        self.assertEqual(subprocess.run([VELTRA, frames[c, t], one, str(window[0]), str(window[1]),
                                                         "8"], capture_output=True).returncode, 0)
                        self.assertTrue(numpy.array_equal(plane, tifffile.imread(one)), (c, t))
                    else:
                        self.assertTrue(numpy.array_equal(plane, kavio_pixels(frames[c, t])), (c, t))
                self.assertEqual(len(planes), 10)
                # Each file one ImageJ's own opener opens alone, compressed or not.
                hyperstack = os.path.join(os.path.dirname(OPEN_STACK), "OpenHyperstack.java")
                for name in (names[0], names[-1]) if options[:1] != ["-b"] else ():
                    points = len(tifffile.TiffFile(self.path(name)).pages) // 2
                    for version, seen in imagej_runs(self, hyperstack, self.path(name)).items():
                        with self.subTest(imagej=version, file=name):
                            self.assertTrue(seen[0].startswith(f"dimensions 2 1 {points} hyperstack "
                                                               f"{str(points > 1).lower()} composite composite"),
                                            seen[0])
                            sums = [int(line.split(" ")[4]) for line in seen[1:]]
                            self.assertEqual(len(sums), 2 * points)
        planned = stack("-n", "--dimensions", "f_{c}_t{t}.kav", "--colors", "GFP=red,RFP=green", "--max-file-size",
                        "12k", self.path("dry.tif"), self.path("in")).stdout.decode()
        self.assertIn("   in 3 files of at most 12288 bytes:\n", planned)
        self.assertIn(f"   {self.path('dry_2.tif')}: frames 9 to 10\n", planned)
        self.assertFalse(os.path.exists(self.path("dry.tif")))

    def test_an_ome_tiff_set_read_as_one_series(self):
        frames = self.frames()
        out = self.path("day1.ome.tif")
        arguments = ["--ome", "--dimensions", "f_{c}_t{t}.kav", "--times", r"comment:time=([0-9.]+)s",
                     "--compress", "deflate", "--max-file-size", "14k", out, self.path("in")]
        run = stack(*arguments)
        self.assertEqual(run.returncode, 0, run.stderr)
        names = self.parts("day1")
        self.assertEqual(names, ["day1.ome.tif", "day1_1.ome.tif", "day1_2.ome.tif"])
        import xml.etree.ElementTree as tree
        ome = "{http://www.openmicroscopy.org/Schemas/OME/2016-06}"
        uuids = []
        for name in names:
            self.assertLessEqual(os.path.getsize(self.path(name)), 14 * 1024, name)
            with tifffile.TiffFile(self.path(name)) as tiff:
                xml = tiff.pages[0].description
                # Any file of the set gives the whole series.
                series = tiff.series[0]
                self.assertEqual((series.axes, series.shape), ("TCYX", (5, 2, 30, 40)))
                planes = series.asarray()
            for (c, t), path in frames.items():
                self.assertTrue(numpy.array_equal(planes[t - 1, ("GFP", "RFP").index(c)], kavio_pixels(path)))
            validate_ome(self, xml)
            root = tree.fromstring(xml)
            uuids.append(root.get("UUID"))
            pixels = root.find(ome + "Image").find(ome + "Pixels")
            tiff_data = [(data.get("FirstT"), data.get("IFD"), data.get("PlaneCount"), data.find(ome + "UUID").text,
                          data.find(ome + "UUID").get("FileName")) for data in pixels.findall(ome + "TiffData")]
            self.assertEqual([float(plane.get("DeltaT")) for plane in pixels.findall(ome + "Plane")],
                             [1.5 * t for t in range(5) for c in range(2)])
        self.assertEqual(len(set(uuids)), 3)
        self.assertEqual(tiff_data, [("0", "0", "4", uuids[0], names[0]), ("2", "0", "4", uuids[1], names[1]),
                                     ("4", "0", "2", uuids[2], names[2])])
        first = [read(self.path(name)) for name in names]
        for name in names:
            os.remove(self.path(name))
        self.assertEqual(stack(*arguments).returncode, 0)
        self.assertEqual([read(self.path(name)) for name in names], first)
        # Another split, or other settings: other UUIDs, so that a file left
        # of this set is never taken for one of another.
        def first_uuid(*options):
            run = stack(*[a for a in arguments if a != "14k"][:-3], *options, out, self.path("in"))
            self.assertEqual(run.returncode, 0, run.stderr)
            with tifffile.TiffFile(out) as tiff:
                return tree.fromstring(tiff.pages[0].description).get("UUID")
        others = [first_uuid("--max-file-size", "20k"), first_uuid("--max-file-size", "14k", "-b", "8"),
                  first_uuid("--max-file-size", "14k")]
        self.assertEqual(others[2], uuids[0])
        self.assertEqual(len(set(others)), 3)

    def test_ome_xml_of_any_name_is_well_formed(self):
        make(self.path("in", "f1.kav"), 8, 4, "--pattern", "random")
        for name in (b"day\x01.ome.tif", b"caf\xe9.ome.tif", b"a\tb&<c>.ome.tif"):
            with self.subTest(name):
                out = os.fsdecode(os.path.join(os.fsencode(self.dir), name))
                run = stack("--ome", os.fsencode(out), self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                with tifffile.TiffFile(out) as tiff:
                    self.assertTrue(tiff.is_ome)
                    self.assertEqual(tiff.series[0].shape, (4, 8))
                    validate_ome(self, tiff.pages[0].description)
        # A set's files name each other: a name that is not UTF-8 is refused.
        run = stack("--ome", "--max-file-size", "1M", os.path.join(os.fsencode(self.dir), b"caf\xe9.ome.tif"),
                    self.path("in"))
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(b"OUTPUT's name needs to be UTF-8", run.stderr)

    def test_every_position_of_a_split_ome_tiff_in_every_file(self):
        import xml.etree.ElementTree as tree
        ome = "{http://www.openmicroscopy.org/Schemas/OME/2016-06}"
        frames = {}
        for p in (1, 2):
            for t in (1, 2, 3):
                for c in ("GFP", "RFP"):
                    frames[p, t, c] = make(self.path("in", f"p{p}_t{t}_{c}.kav"), 40, 30, "--pattern", "random")
        out = self.path("day1.ome.tif")
        run = stack("--ome", "--dimensions", "p{p}_t{t}_{c}.kav", "--max-file-size", "12k", out, self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        names = self.parts("day1")
        self.assertGreater(len(names), 2)
        for name in names:
            with tifffile.TiffFile(self.path(name)) as tiff:
                validate_ome(self, tiff.pages[0].description)
                root = tree.fromstring(tiff.pages[0].description)
                self.assertEqual(len(tiff.series), 2)
                for p, series in zip((1, 2), tiff.series):
                    planes = series.asarray()
                    for t in (1, 2, 3):
                        for k, c in enumerate(("GFP", "RFP")):
                            self.assertTrue(numpy.array_equal(planes[t - 1, k], kavio_pixels(frames[p, t, c])))
            images = root.findall(ome + "Image")
            self.assertEqual([image.get("Name") for image in images], ["day1.ome.tif p1", "day1.ome.tif p2"])
            # Every image's planes mapped, each file's to it by its UUID.
            for image in images:
                mapped = sum(int(data.get("PlaneCount")) for data in image.find(ome + "Pixels").findall(ome + "TiffData"))
                self.assertEqual(mapped, 6)
        # A flat time series: one Image with a Plane for each frame.
        run = stack("--ome", "-t", self.path("flat.ome.tif"), self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        with tifffile.TiffFile(self.path("flat.ome.tif")) as tiff:
            pixels = tree.fromstring(tiff.pages[0].description).find(ome + "Image").find(ome + "Pixels")
            self.assertEqual((pixels.get("SizeT"), pixels.get("SizeZ"), pixels.get("SizeC")), ("12", "1", "1"))
            self.assertEqual([plane.get("TheT") for plane in pixels.findall(ome + "Plane")],
                             [str(t) for t in range(12)])

    def test_all_that_fits_is_one_file(self):
        # The display range's digits are known only from the frames: a
        # limit of the stack's own size keeps it whole, one byte less
        # splits it.
        self.frames(times=3)
        for options, name in (([], "s.tif"), (["-b", "8", "--from", "0", "--to", "4000"], "s.tif"),
                              (["--ome"], "s.ome.tif")):
            with self.subTest(options=options):
                out = self.path(name)
                self.assertEqual(stack(*options, out, self.path("in")).returncode, 0)
                whole, size = read(out), os.path.getsize(out)
                os.remove(out)
                run = stack(*options, "--max-file-size", str(size), out, self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(read(out), whole)
                self.assertEqual(self.parts(name.split(".")[0]), [name])
                os.remove(out)
                run = stack(*options, "--max-file-size", str(size - 1), out, self.path("in"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(len(self.parts(name.split(".")[0])), 2)
                for part in self.parts(name.split(".")[0]):
                    self.assertLessEqual(os.path.getsize(self.path(part)), size - 1)
                    os.remove(self.path(part))

    def test_a_flat_stack_split_between_frames_and_what_fails(self):
        frames = self.frames(times=3, channels=("GFP",))
        old = {name: b"old " + name.encode() for name in ("s.tif", "s_1.tif")}
        for name, data in old.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
        # Each file takes one frame: the last one fails, and every old file stays.
        make(self.path("in", "f_GFP_t3.kav"), 40, 30, "--cut", "9")
        run = stack("--max-file-size", "3k", self.path("s.tif"), self.path("in"))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual({name: read(self.path(name)) for name in self.parts("s")}, old)
        make(self.path("in", "f_GFP_t3.kav"), 40, 30)
        run = stack("--max-file-size", "3k", self.path("s.tif"), self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.parts("s"), ["s.tif", "s_1.tif", "s_2.tif"])
        for name, t in zip(self.parts("s"), (1, 2, 3)):
            self.assertTrue(numpy.array_equal(tifffile.imread(self.path(name)), kavio_pixels(frames["GFP", t])))
        # More files than a low soft limit on open files lets a process
        # hold (macOS's is 256), each replacing an old one: all are held
        # open until all are written.
        for t in range(4, 21):
            make(self.path("in", f"f_GFP_t{t}.kav"), 40, 30)
        for k in range(20):
            with open(self.path(f"s_{k}.tif" if k else "s.tif"), "wb") as f:
                f.write(b"old")
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 200:
            self.skipTest(f"needs a hard limit on open files above 200, not {hard}")
        run = stack("--max-file-size", "3k", self.path("s.tif"), self.path("in"),
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (24, hard)))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"20 frames stored in 20 files", run.stderr)
        # Room enough for all: the one file, named OUTPUT.
        self.assertEqual(stack("--max-file-size", "1M", self.path("all.tif"), self.path("in")).returncode, 0)
        self.assertEqual(self.parts("all"), ["all.tif"])
        for value, status, said in (("2k", 1, "one frame of the stack (with its tags) takes more than "
                                                "--max-file-size"),
                                    ("4X", 2, "--max-file-size needs bytes, or a number with k, M, G or T"),
                                    ("0", 2, "--max-file-size needs bytes")):
            with self.subTest(value):
                run = stack("--max-file-size", value, self.path("n.tif"), self.path("in"))
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(said, run.stderr.decode())
                self.assertEqual(self.parts("n"), [])


if __name__ == "__main__":
    VELTRA, STACK, MAKE_KAVIO, OPEN_STACK, FAIL_ALLOC = sys.argv[1:6]
    scratch.MAKE_KAVIO = MAKE_KAVIO
    del sys.argv[1:6]
    unittest.main(verbosity=2)
