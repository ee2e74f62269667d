#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""veltra-batch as a user runs it: the TIFFs it stores (byte for byte those of
veltra), folders, skips, resume after an interrupt, shards, the log (read by
Python's own JSON parser), the progress line on a real terminal, and its exit
statuses. Every input is made by make_kavio.

usage: batch_test.py VELTRA VELTRA_BATCH MAKE_KAVIO FAIL_WRITE THREAD_EXIT_HOOK
"""
import base64
import fcntl
import io
import json
import os
import pwd
import resource
import shutil
import signal
import subprocess
import sys
import time
import unittest

import numpy
import tifffile

import scratch
from scratch import Scratch_Case, all_log_lines, imagej_runs, log_lines, make, on_a_terminal, read

VELTRA = BATCH = MAKE_KAVIO = FAIL_WRITE = THREAD_EXIT_HOOK = None
SANITIZED = os.environ.get("VELTRA_SANITIZED") == "1"
# No run may hang the suite: each has a limit of its own.
RUN_LIMIT = 300
SHOW_CALIBRATION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ShowCalibration.java")
OPEN_STACK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "OpenStack.java")


def batch(*arguments, cwd=None, stdin=None, **keywords):
    return subprocess.run([BATCH, *arguments], cwd=cwd, input=stdin, capture_output=True, timeout=RUN_LIMIT,
                          **keywords)


def bytes_read(pid):
    """What a process has read so far, or 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))
    except (OSError, StopIteration):
        return 0


def reasons(run):
    """What -n printed: input -> (output, why)."""
    found = {}
    for line in run.stdout.decode().splitlines():
        source, rest = line.split(" -> ")
        output, why = rest[:-1].rsplit(" (", 1)
        found[source] = (output, why)
    return found


def tree(folder):
    """Every file below folder, as paths relative to it, hidden ones included."""
    found = []
    for root, _, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, name), folder) for name in files]
    return sorted(found)


class Batch_Test(Scratch_Case):
    def veltra_bytes(self, source, window):
        out = self.path("veltra-reference.tif")
        run = subprocess.run([VELTRA, source, out, *window], capture_output=True, timeout=RUN_LIMIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        data = read(out)
        os.remove(out)
        return data

    def test_every_tiff_is_the_one_veltra_stores(self):
        inputs = [
            make(self.path("in", "small.kav"), 3, 2, "--pattern", "values:0x123,0x456,0x3FFF,0,0x1000,0x2ABC"),
            make(self.path("in", "odd.kav"), 641, 17, "--pattern", "random", "--comment", "odd comment"),
            make(self.path("in", "above14.kav"), 100, 10, "--pattern", "constant:40000"),
            make(self.path("in", "large.kav"), 2100, 2100, "--pattern", "random", "--comment", "x" * 7),
        ]
        # (options of veltra-batch, the window veltra is given)
        windows = [
            ([], ["-1", "0", "16"]),
            (["-b", "8"], ["-1", "0", "8"]),
            (["--bits", "8", "--from", "100", "--to", "4000"], ["100", "4000", "8"]),
            (["--from", "5", "--to", "-3"], ["5", "-3", "16"]),
        ]
        for options, window in windows:
            out = self.path("out-" + "_".join(window))
            run = batch("-q", "-o", out, *options, self.path("in"))
            self.assertEqual(run.returncode, 0, run.stderr)
            for source in inputs:
                stored = os.path.join(out, "in", os.path.basename(source)[:-4] + ".tif")
                self.assertEqual(read(stored), self.veltra_bytes(source, window), f"{source} {window}")

    def test_quiet_drops_the_summary_never_a_failure(self):
        make(self.path("cut.kav"), 8, 4, "--cut", "10")
        run = batch("-q", self.path("cut.kav"))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertTrue(run.stderr.decode().startswith("failed: " + self.path("cut.kav") + " : "), run.stderr)
        self.assertNotIn(b"veltra-batch: 0 stored", run.stderr)

    def test_equal_times_judged_by_the_samples(self):
        # A TIFF made in the same tick as its input's last change (both set
        # to one moment, later than the input's change time) is up to date
        # only with the input's own samples; compressed, its strips inflated.
        for options, window in (([], ["-1", "0", "16"]), (["-b", "8"], ["-1", "0", "8"]),
                                (["-b", "8", "--from", "10", "--to", "4000"], ["10", "4000", "8"]),
                                (["--compress", "deflate"], ["-1", "0", "16"]),
                                (["-b", "8", "--compress", "deflate:1"], ["-1", "0", "8"])):
            with self.subTest(options):
                # Two versions with one range, so that one window serves both.
                source = make(self.path("in.kav"), 40, 30, "--pattern", "values:0,5,16383,7")
                tiff = self.path("in.tif")
                self.assertEqual(batch("-q", *options, source).returncode, 0)
                moment = time.time_ns() + 100 * 10**9
                for path in (source, tiff):
                    os.utime(path, ns=(moment, moment))
                run = batch(*options, source)
                self.assertIn(b"0 stored, 1 up to date", run.stderr)
                # The same size, other samples, the same moment again.
                make(source, 40, 30, "--pattern", "values:16383,7,0,5")
                for path in (source, tiff):
                    os.utime(path, ns=(moment, moment))
                self.assertEqual(reasons(batch("-n", *options, source)), {source: (tiff, "input newer")})
                run = batch(*options, source)
                self.assertIn(b"1 stored, 0 up to date", run.stderr)
                if "--compress" in options:
                    reference = self.path("reference.tif")
                    with open(reference, "wb") as f:
                        f.write(self.veltra_bytes(source, window))
                    self.assertTrue(numpy.array_equal(tifffile.imread(tiff), tifffile.imread(reference)))
                else:
                    self.assertEqual(read(tiff), self.veltra_bytes(source, window))
                # Later than the input's last change, times alone tell.
                for path in (source, tiff):
                    os.utime(path, ns=(moment, moment + (path == tiff)))
                self.assertIn(b"0 stored, 1 up to date", batch(*options, source).stderr)

    def test_a_rewrite_during_the_conversion_on_a_whole_second_file_system(self):
        # The frame rewritten in place while it is converted, in the second
        # the conversion began: its stamp stays as it was, and only its
        # bytes tell. Nothing is stored, and the next run converts it.
        with self.whole_second_folder(96) as mounted:
            source, tiff = os.path.join(mounted, "a.kav"), os.path.join(mounted, "a.tif")
            other = make(self.path("other.kav"), 2000, 2000, "--pattern", "gradient")
            with open(other, "rb") as f:
                data = f.read()
            for attempt in range(10):
                time.sleep(1.02 - time.time() % 1)  # the file system's clock lags a tick
                make(source, 2000, 2000, "--pattern", "random")
                first = self.veltra_bytes(source, ["-1", "0", "16"])
                before = os.stat(source)
                process = subprocess.Popen([BATCH, "-j", "1", "--compress", "deflate:12", source],
                                           stderr=subprocess.PIPE)
                # Once it has read the frame, the rest of it rewritten.
                while process.poll() is None and bytes_read(process.pid) < before.st_size:
                    time.sleep(0.001)
                with open(source, "r+b") as f:
                    f.seek(1 << 20)
                    f.write(data[1 << 20:])
                _, err = process.communicate(timeout=RUN_LIMIT)
                after = os.stat(source)
                same_second = (after.st_mtime_ns, after.st_ctime_ns) == (before.st_mtime_ns, before.st_ctime_ns)
                # Under load the rewrite may land once the conversion is
                # done: then the TIFF is the first version's, whole, and
                # the race is run again; never a mixed one.
                finished_first = process.returncode == 0 and os.path.exists(tiff) and numpy.array_equal(
                    tifffile.imread(tiff), tifffile.imread(io.BytesIO(first)))
                if same_second and not finished_first:
                    break
                if os.path.exists(tiff):
                    os.remove(tiff)
            else:
                self.skipTest("the conversion and the rewrite never fell in one second while it ran")
            self.assertEqual(process.returncode, 1, err)
            self.assertIn(f"{source} : input changed during conversion.".encode(), err)
            self.assertFalse(os.path.exists(tiff))
            self.assertIn(b"1 stored", batch(source).stderr)

    def test_a_rewrite_in_the_same_second_on_a_whole_second_file_system(self):
        with self.whole_second_folder(32) as mounted:
            source, tiff = os.path.join(mounted, "a.kav"), os.path.join(mounted, "a.tif")
            for attempt in range(5):
                # At the start of a second: the conversion and the rewrite
                # fall within it.
                time.sleep(1.02 - time.time() % 1)  # the file system's clock lags a tick
                make(source, 64, 64, "--pattern", "random")
                self.assertEqual(batch("-q", source).returncode, 0)
                make(source, 64, 64, "--pattern", "gradient")
                if os.stat(source).st_ctime_ns == os.stat(tiff).st_mtime_ns:
                    break
            else:
                self.skipTest("the run and the rewrite never fell in one second")
            run = batch(source)
            self.assertIn(b"1 stored, 0 up to date", run.stderr)
            self.assertEqual(read(tiff), self.veltra_bytes(source, ["-1", "0", "16"]))

    def test_a_link_pointed_at_an_older_file_is_converted_again(self):
        first = make(self.path("first.kav"), 20, 10, "--pattern", "random")
        older = make(self.path("older.kav"), 20, 10, "--pattern", "rings")
        long_ago = time.time_ns() - 1000 * 10**9
        os.utime(older, ns=(long_ago, long_ago))
        link = self.path("in.kav")
        os.symlink("first.kav", link)
        time.sleep(0.05)
        self.assertEqual(batch("-q", link).returncode, 0)
        time.sleep(0.05)
        os.remove(link)
        os.symlink("older.kav", link)
        run = batch(link)
        self.assertIn(b"1 stored, 0 up to date", run.stderr)
        self.assertEqual(read(self.path("in.tif")), self.veltra_bytes(older, ["-1", "0", "16"]))

    def test_a_links_target_rewritten_in_place(self):
        target = make(self.path("target.kav"), 20, 10, "--pattern", "random")
        link = self.path("in.kav")
        os.symlink("target.kav", link)
        self.assertEqual(batch("-q", link).returncode, 0)
        time.sleep(0.05)
        other = read(make(self.path("other.kav"), 20, 10, "--pattern", "rings"))
        with open(target, "r+b") as f:
            f.write(other)
        self.assertEqual([why for _, why in reasons(batch("-n", link)).values()], ["input newer"])
        self.assertIn(b"1 stored, 0 up to date", batch(link).stderr)
        self.assertEqual(read(self.path("in.tif")), self.veltra_bytes(target, ["-1", "0", "16"]))

    def test_links_higher_up_the_path_pointed_elsewhere(self):
        # current -> day1, or current -> mid -> day1; then the folder link, or
        # the middle of the chain, pointed at day2, whose older frames differ.
        long_ago = time.time_ns() - 1000 * 10**9
        for day, pattern in (("day1", "random"), ("day2", "rings")):
            frame = make(self.path(day, "a.kav"), 20, 10, "--pattern", pattern)
            if day == "day2":
                os.utime(frame, ns=(long_ago, long_ago))
        for chain in (["current"], ["current", "mid"]):
            with self.subTest(chain=chain):
                out = self.path("out")
                shutil.rmtree(out, ignore_errors=True)
                for name in ("current", "mid"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))
                last = chain[-1]
                os.symlink("day1", self.path(last))
                if len(chain) > 1:
                    os.symlink(last, self.path(chain[0]))
                self.assertEqual(batch("-q", "-o", out, self.path("current") + "/").returncode, 0)
                time.sleep(0.05)
                os.remove(self.path(last))
                os.symlink("day2", self.path(last))
                run = batch("-n", "-o", out, self.path("current") + "/")
                self.assertEqual([why for _, why in reasons(run).values()], ["input newer"])
                self.assertIn(b"1 stored, 0 up to date", batch("-o", out, self.path("current") + "/").stderr)
                self.assertEqual(read(os.path.join(out, "a.tif")),
                                 self.veltra_bytes(self.path("day2", "a.kav"), ["-1", "0", "16"]))

    def test_the_first_sigterm_ends_a_wait_for_a_fifos_writer(self):
        fifo = self.path("camera.kav")
        os.mkfifo(fifo)
        process = subprocess.Popen([BATCH, "-o", self.path("out"), fifo], stderr=subprocess.PIPE)
        time.sleep(0.5)
        process.send_signal(signal.SIGTERM)
        try:
            _, err = process.communicate(timeout=5)
        finally:
            process.kill()  # one that ignored the signal must not outlive the test
            process.wait()
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        self.assertFalse(os.path.exists(self.path("out", "camera.tif")))

    def test_one_file_named_twice_is_converted_once(self):
        make(self.path("x.kav"), 4, 4)
        run = batch("x.kav", self.path("x.kav"), "./x.kav", cwd=self.dir)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"1 stored, 0 up to date, 0 other files, 0 failed", run.stderr)

    def test_no_thread_needs_memory_to_end(self):
        # Under a tight address-space limit the C library may lack the
        # memory to register a thread-local destructor, and then aborts: no
        # thread may register one.
        if SANITIZED:
            self.skipTest("the sanitizers' runtime registers thread-local destructors of its own")
        for i in range(3):
            make(self.path("in", f"large{i}.kav"), 2100, 2100, "--pattern", "random")
        run = batch("-b", "8", "-o", self.path("out"), self.path("in"),
                    env=dict(os.environ, LD_PRELOAD=THREAD_EXIT_HOOK))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"3 stored", run.stderr)

    def test_reruns_judge_windows_that_need_the_pixels(self):
        # Windows that the header alone cannot judge: each re-run over its
        # own TIFFs finds them up to date, closing every TIFF it opens.
        for i in range(300):
            make(self.path("in", f"f{i:03}.kav"), 5, 3, "--pattern", "random")
        few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        for options in (["-b", "8"], ["-b", "8", "--from", "0", "--to", "0"], ["-b", "8", "--to", "16000"],
                        ["--from", "5"]):
            with self.subTest(options):
                out = self.path("out-" + "_".join(options))
                self.assertEqual(batch("-q", "-o", out, *options, self.path("in")).returncode, 0)
                run = batch("-o", out, *options, self.path("in"), preexec_fn=few)
                self.assertEqual(run.returncode, 0, run.stderr[-300:])
                self.assertIn(b"0 stored, 300 up to date", run.stderr)

    def test_a_path_that_ends_in_a_quote_gets_a_hint(self):
        run = batch(self.path('My Scans"'))
        self.assertEqual(run.returncode, 1)
        self.assertIn("My Scans\" ends in a quote and is not there: in cmd, a folder written as "
                      "\"C:\\data\\My Scans\\\" arrives so; write it without the last backslash", run.stderr.decode())

    def test_folders_kept_below_the_output_and_every_entry_accounted_for(self):
        make(self.path("data", "a", "one.kav"), 30, 20)
        make(self.path("data", "a", "deep", "two.img"), 30, 20)
        make(self.path("data", "three"), 30, 20)
        make(self.path("data", "cut.kav"), 30, 20, "--cut", "100")
        make(self.path("data", "wrong.kav"), 30, 20, "--magic", "XY")
        with open(self.path("data", "notes.txt"), "w") as f:
            f.write("not an image\n")
        os.symlink("a", self.path("data", "loop"))
        os.symlink(os.path.join("a", "one.kav"), self.path("data", "link.kav"))
        os.symlink("nowhere", self.path("data", "dangling"))
        os.mkfifo(self.path("data", "fifo"))
        run = batch("-o", self.path("out"), "--log", self.path("log"), self.path("data"))
        self.assertEqual(run.returncode, 1, run.stderr)
        # A named folder keeps its own name below -o, as cp -r does.
        self.assertEqual(tree(self.path("out")), ["data/a/deep/two.tif", "data/a/one.tif", "data/link.tif",
                                                  "data/three.tif"])
        self.assertEqual(read(self.path("out", "data", "link.tif")), read(self.path("out", "data", "a", "one.tif")))
        by_input = {os.path.relpath(line["input"], self.path("data")): line for line in log_lines(self.path("log"))}
        self.assertEqual({name: (line["status"], line["message"]) for name, line in by_input.items()
                          if line["status"] != "stored"}, {
            "notes.txt": ("skipped", "not a Kavio file"),
            "wrong.kav": ("skipped", "not a Kavio file"),
            "loop": ("skipped", "a symbolic link to a folder, not followed"),
            "dangling": ("skipped", "a symbolic link to nothing"),
            "fifo": ("skipped", "not a regular file"),
            "cut.kav": ("failed", f" Error reading {self.path('data', 'cut.kav')} at 550; "
                                  f"File name = {self.path('data', 'cut.kav')}; something wrong -- return value is 1; "
                                  f"veltra-batch: {self.path('data', 'cut.kav')} is taken as a frame: below a folder, "
                                  "every file named as most of its frames are (*.kav) is one; --exclude 'cut.kav' "
                                  "leaves it out"),
        })
        err = run.stderr.decode()
        self.assertIn("4 stored, 0 up to date, 5 other files, 1 failed;", err)
        self.assertIn("failed: " + self.path("data", "cut.kav") + " : ", err)
        self.assertFalse(os.path.exists(self.path("data", "cut.tif")))

        # A trailing slash stores the folder's contents directly, as rsync
        # does; files the filters leave out are named in the log only.
        run = batch("-o", self.path("flat"), "--log", self.path("log2"), "--exclude", "cut.kav",
                    "--exclude", "a/deep/*", self.path("data") + "/")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(tree(self.path("flat")), ["a/one.tif", "link.tif", "three.tif"])
        excluded = sorted(os.path.basename(line["input"]) for line in log_lines(self.path("log2"))
                          if line["message"] == "excluded")
        self.assertEqual(excluded, ["cut.kav", "two.img"])
        run = batch("-n", "-o", self.path("only"), "--include", "*.kav", "--exclude", "*", self.path("data"))
        self.assertEqual(sorted(os.path.basename(name) for name in reasons(run)), ["cut.kav", "link.kav", "one.kav"])

        # Named on the command line, a file is always tried, and its failure said,
        # whether or not a folder named with it holds it too.
        for arguments in ([self.path("data", "notes.txt"), self.path("data")],
                          [self.path("data"), self.path("data", "notes.txt")]):
            run = batch("-o", self.path("named"), "--log", self.path("named-log"), *arguments)
            self.assertEqual(run.returncode, 1, arguments)
            self.assertIn("failed: " + self.path("data", "notes.txt") + " : ", run.stderr.decode())
        lines = {os.path.basename(line["input"]): line for line in log_lines(self.path("named-log"))}
        self.assertEqual(lines["notes.txt"]["status"], "failed")
        self.assertIn("something wrong -- return value is -1", lines["notes.txt"]["message"])

    def test_unreadable_folders_and_long_paths(self):
        make(self.path("data", "ok.kav"), 4, 4)
        # Deeper than PATH_MAX: made one folder at a time from the one above.
        name = "d" * 250
        fd = os.open(self.path("data"), os.O_RDONLY)
        for _ in range(18):
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(fd)
        run = batch("-o", self.path("out"), "--log", self.path("log"), self.path("data"))
        self.assertEqual(run.returncode, 0, run.stderr)
        skipped = [line for line in log_lines(self.path("log")) if line["status"] == "skipped"]
        self.assertEqual([line["message"] for line in skipped], ["path too long"])
        self.assertIn("1 stored, 0 up to date, 1 other files, 0 failed", run.stderr.decode())
        shutil.rmtree(self.path("data", name))

        # A folder that may be listed but not entered, and one that may not
        # be listed: failures, for a user whom the permissions bind.
        os.makedirs(self.path("data", "listed"))
        make(self.path("data", "listed", "in.kav"), 4, 4)
        os.makedirs(self.path("data", "closed"))
        as_user = self.unprivileged()
        os.chmod(self.path("data", "listed"), 0o755 & ~0o111)
        os.chmod(self.path("data", "closed"), 0)
        try:
            run = batch("--log", self.path("log2"), self.path("data"), **as_user)
        finally:
            os.chmod(self.path("data", "listed"), 0o755)
            os.chmod(self.path("data", "closed"), 0o755)
        self.assertEqual(run.returncode, 1, run.stderr)
        failed = {os.path.relpath(line["input"], self.path("data")): (line["message"], line["reason"])
                  for line in log_lines(self.path("log2")) if line["status"] == "failed"}
        self.assertEqual(failed, {"closed": ("cannot read the folder: Permission denied", "Permission denied"),
                                  "listed/in.kav": ("cannot be examined", "Permission denied")})

    def unprivileged(self):
        return self.as_nobody(BATCH)

    def test_lab_notes_beside_the_frames_are_no_failure(self):
        # Named otherwise than the frames and no whole Kavio file: another
        # file; a whole one of any name is converted still.
        for name in ("f1.kav", "f2.kav", "other.img"):
            make(self.path("in", name), 8, 4)
        with open(self.path("in", "notes.txt"), "w") as f:
            f.write("IMPORTANT: the laser was realigned\n")
        for run in (batch("--log", self.path("log"), self.path("in")), batch(self.path("in"))):
            self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"0 stored, 3 up to date, 1 other files, 0 failed", run.stderr)
        notes = [line for line in log_lines(self.path("log")) if line["input"].endswith("notes.txt")]
        self.assertEqual([(line["status"], line["message"]) for line in notes],
                         [("skipped", "not named as the frames are (*.kav)")])

    def test_name_clashes_convert_nothing(self):
        make(self.path("a", "x.kav"), 4, 4)
        make(self.path("b", "x.kav"), 4, 4)
        make(self.path("c", "y.kav"), 4, 4)
        make(self.path("c", "y.img"), 4, 4)
        make(self.path("d", "z.tif"), 4, 4)
        cases = [
            ["-o", self.path("out"), self.path("a", "x.kav"), self.path("b", "x.kav")],
            ["-o", self.path("out"), self.path("a", "x.kav"), self.path("b") + "/"],
            [self.path("c")],
            [self.path("d")],
            ["-o", self.path("out"), "--files-from", "-"],
        ]
        for arguments in cases:
            run = batch(*arguments, stdin=b"../a/x.kav\n")
            self.assertEqual(run.returncode, 2, arguments)
            self.assertIn("nothing converted", run.stderr.decode())
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertEqual(tree(self.path("c")), ["y.img", "y.kav"])
        self.assertEqual(read(self.path("d", "z.tif"))[:2], b"IM")
        # Without -o a listed path may lead anywhere: its TIFF goes beside it.
        run = batch("-n", "--files-from", "-", stdin=b"../a/x.kav\n", cwd=self.path("c"))
        self.assertEqual(reasons(run), {"../a/x.kav": ("../a/x.tif", "new")})
        # The same file named twice for one output is converted once; a named
        # file goes straight into -o, a listed one keeps its path there.
        run = batch("-n", self.path("a", "x.kav"), self.path("a", "..", "a", "x.kav"), self.path("a"))
        self.assertEqual(len(reasons(run)), 1, run.stdout)
        os.makedirs(self.path("e"))
        make(self.path("e", ".scan"), 4, 4)
        for out in ("out", "out/"):
            run = batch("-n", "-o", self.path(out), self.path("a", "x.kav"), self.path("e", ".scan"),
                        "--files-from", "-", stdin=b"b/x.kav\n./c/y.kav\n", cwd=self.dir)
            self.assertEqual({name: output for name, (output, _) in reasons(run).items()}, {
                self.path("a", "x.kav"): self.path("out", "x.tif"),
                self.path("e", ".scan"): self.path("out", ".scan.tif"),
                "b/x.kav": self.path("out", "b", "x.tif"),
                "./c/y.kav": self.path("out", "c", "y.tif")}, out)

    def test_pixel_size_comment_and_saturation(self):
        latin = b"\xb5m, 20 ms".decode("utf-8", "surrogateescape")
        make(self.path("data", "a.kav"), 30, 20, "--pattern", "random", "--comment", "shot 1\nexposure 10 ms")
        make(self.path("data", "b.kav"), 30, 20, "--pattern", "rings", "--comment", latin)
        out = self.path("out")
        options = ["--pixel-size", "6.5um", "--keep-comment"]
        self.assertEqual(batch("-q", "-o", out, *options, self.path("data")).returncode, 0)
        a, b = os.path.join(out, "data", "a.tif"), os.path.join(out, "data", "b.tif")
        with tifffile.TiffFile(a) as tiff:
            page = tiff.pages[0]
            self.assertAlmostEqual(page.resolution[0], 10000 / 6.5, places=3)
            self.assertEqual(int(page.resolutionunit), 3)
            self.assertEqual(page.description, "14bit ZEFT file to 16bit TIFF file\nshot 1\nexposure 10 ms")
            samples = page.asarray()
        with tifffile.TiffFile(b) as tiff:
            self.assertEqual(tiff.pages[0].description, "14bit ZEFT file to 16bit TIFF file\n\u00b5m, 20 ms")
        # The samples are veltra's.
        reference = self.path("reference.tif")
        self.assertEqual(subprocess.run([VELTRA, self.path("data", "a.kav"), reference, "-1", "0", "16"],
                                        capture_output=True).returncode, 0)
        self.assertTrue(numpy.array_equal(tifffile.imread(reference), samples))
        self.assertIn("Resolution: 1538.46, 1538.46 pixels/cm",
                      subprocess.run(["tiffinfo", a], capture_output=True, text=True).stdout)
        for version, lines in imagej_runs(self, SHOW_CALIBRATION, a).items():
            with self.subTest(imagej=version):
                numbers = lines[0].split()
                self.assertAlmostEqual(float(numbers[1]), 6.5)
                self.assertEqual(numbers[7], "\u00b5m")
                self.assertEqual(lines[1], "info ImageDescription: 14bit ZEFT file to 16bit TIFF file\\nshot 1\\n"
                                 "exposure 10 ms\\n")
        # What decides the bytes, changed, is "settings changed"; the same
        # options again find the files up to date.
        self.assertIn("0 stored, 2 up to date", batch("-o", out, *options, self.path("data")).stderr.decode())
        for changed in (["--keep-comment"], ["--pixel-size", "6.6um", "--keep-comment"], ["--pixel-size", "6.5um"]):
            run = batch("-n", "-o", out, *changed, self.path("data"))
            self.assertEqual({why for _, why in reasons(run).values()}, {"settings changed"}, changed)
        self.assertEqual(batch("-q", "-o", out, "-b", "8", self.path("data")).returncode, 0)
        run = batch("-n", "-o", out, "-b", "8", "--saturate", "5", self.path("data"))
        self.assertEqual({why for _, why in reasons(run).values()}, {"settings changed"})
        # Without the options, veltra's bytes.
        self.assertEqual(batch("-q", "-o", out, self.path("data")).returncode, 0)
        self.assertEqual(read(a), self.veltra_bytes(self.path("data", "a.kav"), ["-1", "0", "16"]))

    def test_the_new_options_values(self):
        make(self.path("a.kav"), 4, 4)
        for arguments in [["--pixel-size", value] for value in ("0", "-1", "6.5pm", "abc", "1e3", "", "6.5.5",
                                                                  "0.0000000001", "1234567890", "0.000001nm",
                                                                  "0.009nm", "1001mm")] + \
                         [["--saturate", value] for value in ("-1", "100", "x", "")] + \
                         [["--saturate", "1"], ["-b", "8", "--saturate", "1", "--from", "3"],
                          ["--z-step", "2"], ["--interval", "1"], ["--imagej-layout"],
                          ["--magnification", "40"], ["--pixel-size", "6.5um", "--magnification", "0.001"],
                          ["--pixel-size", "0.01nm", "--magnification", "2"]]:
            with self.subTest(arguments=arguments):
                run = batch(*arguments, self.path("a.kav"))
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("Try 'veltra-batch --help'", run.stderr.decode())
        # The micro sign and the Greek mu (which man shows) alike; the
        # nearest fraction of 32-bit terms where the size is no such fraction.
        for value, size in (("650nm", 0.65), ("0.65", 0.65), ("0.65um", 0.65), ("0.65\u00b5m", 0.65),
                            ("0.65\u03bcm", 0.65), ("0.00065mm", 0.65), ("1.23456789", 1.23456789),
                            (".123456789", 0.123456789), ("123456789nm", 123456.789), ("0.01nm", 0.00001),
                            ("1000mm", 1000000)):
            with self.subTest(value=value):
                self.assertEqual(batch("-q", "-f", "--pixel-size", value, self.path("a.kav")).returncode, 0)
                with tifffile.TiffFile(self.path("a.tif")) as tiff:
                    numerator, denominator = tiff.pages[0].tags["XResolution"].value
                    self.assertLess(abs(10000 * denominator / numerator - size) / size, 1e-12)
        # The camera's pixel through the objective: the sample's pixel, stored
        # as if given so, and shown by -n.
        self.assertEqual(batch("-q", "-f", "--pixel-size", "162.5nm", self.path("a.kav")).returncode, 0)
        sample = read(self.path("a.tif"))
        options = ["--pixel-size", "6.5um", "--magnification", "40"]
        self.assertIn(b"0 stored, 1 up to date", batch(*options, self.path("a.kav")).stderr)
        self.assertEqual(batch("-q", "-f", *options, self.path("a.kav")).returncode, 0)
        self.assertEqual(read(self.path("a.tif")), sample)
        self.assertIn("veltra-batch: each TIFF with a pixel of 0.1625 \u00b5m\n",
                      batch("-n", "-f", *options, self.path("a.kav")).stderr.decode())

    def test_compressed_files_decode_to_veltra_s_samples(self):
        cases = [
            # (name, width, height, bits, options)
            ("odd16", 301, 41, 16, ["--compress", "deflate"]),
            ("odd8", 7, 3, 8, ["-b", "8", "--compress", "deflate"]),
            ("odd16-1", 301, 41, 16, ["--compress", "deflate:1"]),
            ("row", 1000, 1, 16, ["--compress", "deflate:12"]),
            ("strips", 2048, 300, 16, ["--compress", "deflate", "--predictor", "horizontal"]),
            ("strips8", 2048, 300, 8, ["-b", "8", "--compress", "deflate:9", "--predictor", "horizontal"]),
            ("strips-none", 2048, 300, 16, ["--compress", "deflate:6", "--predictor", "none"]),
        ]
        imagej = {}
        for name, width, height, bits, options in cases:
            with self.subTest(name=name):
                source = make(self.path("data", name + ".kav"), width, height, "--pattern", "random",
                              "--highest", "5000")
                out = self.path("out", name + ".tif")
                run = batch("-q", "-o", self.path("out"), *options, source)
                self.assertEqual(run.returncode, 0, run.stderr)
                reference = self.path("reference.tif")
                window = ["-1", "0", str(bits)]
                self.assertEqual(subprocess.run([VELTRA, source, reference, *window], capture_output=True).returncode,
                                 0)
                with tifffile.TiffFile(reference) as tiff:
                    expected, description = tiff.pages[0].asarray(), tiff.pages[0].description
                with tifffile.TiffFile(out) as tiff:
                    page = tiff.pages[0]
                    self.assertEqual(int(page.compression), 8)
                    self.assertEqual(int(page.predictor), 2 if "horizontal" in options else 1)
                    self.assertEqual(page.description, description)
                    self.assertTrue(numpy.array_equal(page.asarray(), expected))
                plain = self.path("plain.tif")
                self.assertEqual(subprocess.run(["tiffcp", "-c", "none", out, plain], capture_output=True).returncode, 0)
                self.assertTrue(numpy.array_equal(tifffile.imread(plain), expected))
                imagej[out] = (int(expected.sum(dtype=numpy.int64)), "horizontal" not in options)
        # ImageJ's own opener: 1.54u reads every one exactly; 1.53t, which
        # leaves the predictor's differences in place, those without it,
        # as the default stores them.
        for out, (total, without_predictor) in imagej.items():
            for version, lines in imagej_runs(self, OPEN_STACK, out).items():
                if version == "1.53t" and not without_predictor:
                    continue
                with self.subTest(imagej=version, file=os.path.basename(out)):
                    self.assertTrue(lines[1].startswith(f"slice {total} "), lines)

    def test_a_compressed_tiff_is_up_to_date_only_whole_and_as_this_run_stores(self):
        source = make(self.path("data", "a.kav"), 600, 400, "--pattern", "random")
        out, options = self.path("out"), ["--compress", "deflate"]
        self.assertEqual(batch("-q", "-o", out, *options, self.path("data")).returncode, 0)
        tiff = os.path.join(out, "data", "a.tif")
        whole = read(tiff)
        self.assertIn("0 stored, 1 up to date", batch("-o", out, *options, self.path("data")).stderr.decode())
        self.assertIn("0 stored, 1 up to date",
                      batch("-o", out, "--compress", "deflate:huffman", self.path("data")).stderr.decode())
        for settings in (["--compress", "deflate:1"], ["--compress", "deflate:7"],
                         ["--compress", "deflate", "--predictor", "horizontal"], [], ["-b", "8", "--compress", "deflate"]):
            run = batch("-n", "-o", out, *settings, self.path("data"))
            self.assertEqual(list(reasons(run).values()), [(tiff, "settings changed")], settings)

        def damaged(data, *verify):
            with open(tiff, "wb") as f:
                f.write(data)
            os.utime(tiff, (time.time() + 5, time.time() + 5))
            return list(reasons(batch("-n", *verify, "-o", out, *options, self.path("data"))).values())
        # Cut anywhere: incomplete; a byte more, the directory's offset
        # changed: damaged. A byte of a strip changed: the structure does not
        # show it, a read back whole (--verify) does.
        for data in (whole[:-1], whole[:len(whole) // 2], whole[:100]):
            self.assertEqual(damaged(data), [(tiff, "TIFF incomplete")], len(data))
        strip = whole[:5000] + bytes([whole[5000] ^ 0x55]) + whole[5001:]
        for data in (whole + b"\0", whole[:4] + (int.from_bytes(whole[4:8], "big") - 12).to_bytes(4, "big") + whole[8:]):
            self.assertEqual(damaged(data), [(tiff, "TIFF damaged")], len(data))
        self.assertEqual(damaged(strip), [])
        self.assertEqual(damaged(strip, "--verify"), [(tiff, "TIFF damaged")])
        self.assertEqual(damaged(whole, "--verify"), [])
        damaged(whole)
        self.assertIn("0 stored, 1 up to date", batch("-o", out, *options, self.path("data")).stderr.decode())
        # Usage errors.
        for arguments in (["--compress", "lzw"], ["--compress", "deflate:0"], ["--compress", "deflate:13"],
                          ["--compress", "deflate:huff"],
                          ["--compress", "deflate:"], ["--compress", "deflate", "--predictor", "x"],
                          ["--predictor", "none"], ["--predictor", "horizontal"]):
            with self.subTest(arguments=arguments):
                run = batch(*arguments, source)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("Try 'veltra-batch --help'", run.stderr.decode())

    def test_hard_links_make_each_output(self):
        make(self.path("data", "a.kav"), 20, 10, "--pattern", "random")
        subprocess.run(["cp", "-al", self.path("data"), self.path("snapshot")], check=True)
        run = batch("-o", self.path("out"), "--log", self.path("log"), self.path("data"), self.path("snapshot"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(tree(self.path("out")), ["data/a.tif", "snapshot/a.tif"])
        self.assertEqual(read(self.path("out", "data", "a.tif")), read(self.path("out", "snapshot", "a.tif")))
        self.assertEqual([line["status"] for line in log_lines(self.path("log"))], ["stored", "stored"])

    def test_up_to_date_only_when_it_is_what_this_run_stores(self):
        for name in ("p", "q", "r"):
            make(self.path("data", name + ".kav"), 20, 10, "--pattern", "random")
        out = self.path("out")
        window = ["-b", "8", "--from", "100", "--to", "4000"]
        self.assertEqual(batch("-q", "-o", out, *window, self.path("data")).returncode, 0)
        run = batch("-o", out, "--log", self.path("log"), *window, self.path("data"))
        self.assertEqual([(line["status"], line["message"]) for line in log_lines(self.path("log"))],
                         [("skipped", "up to date")] * 3)
        self.assertIn("0 stored, 3 up to date, 0 other files, 0 failed", run.stderr.decode())
        # Another window, depth or the automatic window: converted again.
        for settings, veltra_window in ((["-b", "8", "--from", "200", "--to", "3000"], ["200", "3000", "8"]),
                                        ([], ["-1", "0", "16"]),
                                        (["-b", "8"], ["-1", "0", "8"])):
            run = batch("-n", "-o", out, *settings, self.path("data"))
            self.assertEqual({why for _, why in reasons(run).values()}, {"settings changed"}, settings)
            self.assertEqual(len(reasons(run)), 3)
            self.assertIn("3 stored, 0 up to date", batch("-o", out, *settings, self.path("data")).stderr.decode())
            self.assertEqual(read(os.path.join(out, "data", "q.tif")),
                             self.veltra_bytes(self.path("data", "q.kav"), veltra_window))
            self.assertIn("0 stored, 3 up to date", batch("-o", out, *settings, self.path("data")).stderr.decode())

        # TIFFs newer than their inputs but not what this run stores: empty,
        # cut short, all zeros, another program's, or with its inputs older
        # and copied in with their times kept (cp -p): converted again.
        tiff = {name: os.path.join(out, "data", name + ".tif") for name in ("p", "q", "r")}
        expected = read(tiff["p"])
        with open(tiff["p"], "wb"):
            pass
        with open(tiff["q"], "r+b") as f:
            f.truncate(len(expected) // 2)
        with open(tiff["r"], "wb") as f:
            f.write(bytes(len(expected)))
        run = batch("-n", "-o", out, "-b", "8", self.path("data"))
        self.assertEqual({os.path.basename(name): why for name, (_, why) in reasons(run).items()},
                         {"p.kav": "TIFF incomplete", "q.kav": "TIFF incomplete", "r.kav": "TIFF differs"})
        self.assertIn("3 stored", batch("-o", out, "-b", "8", self.path("data")).stderr.decode())
        subprocess.run(["convert", "-size", "20x10", "xc:gray", "-depth", "8", "tiff:" + tiff["p"]], check=True)
        future = time.time() + 100
        os.utime(tiff["p"], (future, future))
        # (other content than the old q.kav's: the same would be up to date)
        make(self.path("older", "q.kav"), 20, 10, "--pattern", "random", "--highest", "9000")
        past = time.time() - 1000
        os.utime(self.path("older", "q.kav"), (past, past))
        subprocess.run(["cp", "-p", self.path("older", "q.kav"), self.path("data", "q.kav")], check=True)
        run = batch("-n", "-o", out, "-b", "8", self.path("data"))
        self.assertEqual({os.path.basename(name): why for name, (_, why) in reasons(run).items()},
                         {"p.kav": "TIFF differs", "q.kav": "input newer"})
        self.assertIn("2 stored, 1 up to date", batch("-o", out, "-b", "8", self.path("data")).stderr.decode())
        for name in ("p", "q", "r"):
            self.assertEqual(read(tiff[name]), self.veltra_bytes(self.path("data", name + ".kav"), ["-1", "0", "8"]))
        # Only the inputs' change times moved since (chmod, a hard link), the
        # content and modification times as they were: their samples are
        # compared (by the window found from the pixels, and by a window
        # given, which judges from the header first), and nothing is
        # converted again.
        for settings in (["-b", "8"], window):
            batch("-q", "-o", out, *settings, self.path("data"))
            made = {name: os.stat(tiff[name]).st_mtime_ns for name in tiff}
            time.sleep(0.01)
            for name in ("p", "q", "r"):
                os.chmod(self.path("data", name + ".kav"), 0o664 if settings == window else 0o644)
            os.link(self.path("data", "r.kav"), self.path("r-link" + str(len(settings)) + ".kav"))
            run = batch("-o", out, *settings, self.path("data"))
            self.assertIn("0 stored, 3 up to date", run.stderr.decode(), settings)
            self.assertEqual({name: os.stat(tiff[name]).st_mtime_ns for name in tiff}, made)
        run = batch("-n", "--force", "-o", out, "-b", "8", self.path("data"))
        self.assertEqual({why for _, why in reasons(run).values()}, {"forced"})
        self.assertIn("3 stored, 0 up to date", batch("-o", out, "-b", "8", "--force", self.path("data")).stderr.decode())

    def test_dry_run_converts_nothing(self):
        make(self.path("data", "a.kav"), 8, 8)
        run = batch("-n", "-o", self.path("out"), "--log", self.path("log"), self.path("data"))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout.decode(),
                         self.path("data", "a.kav") + " -> " + self.path("out", "data", "a.tif") + " (new)\n")
        self.assertEqual(run.stderr, b"")
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertFalse(os.path.exists(self.path("log")))

    def interrupted_run(self, signal_number, expected_status, out=None):
        data = self.path("data")
        for i in range(40):
            make(os.path.join(data, f"img{i:02}.kav"), 1500, 1500, "--pattern", "random")
        out = out or self.path("out-" + str(signal_number))
        process = subprocess.Popen([BATCH, "-j", "2", "-o", out, "--log", out + ".log", data],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 60
        while time.time() < deadline and len([n for n in tree(out) if n.endswith(".tif")] if os.path.isdir(out)
                                              else []) < 3:
            time.sleep(0.005)
        process.send_signal(signal_number)
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, expected_status, err)
        err = err.decode()
        self.assertIn("; interrupted", err)
        # Conversions in flight are interrupted, not failed.
        lines = log_lines(out + ".log")
        statuses = [line["status"] for line in lines]
        self.assertNotIn("failed", statuses)
        self.assertRegex(err, rf"{statuses.count('stored')} stored, 0 up to date, 0 other files, 0 failed, "
                              rf"{statuses.count('interrupted')} interrupted;")
        self.assertNotIn("failed:", err)
        stored = tree(out)
        self.assertTrue(0 < len(stored) < 40, stored)
        # Only complete TIFFs: no hidden file, no fragment.
        for name in stored:
            self.assertFalse(os.path.basename(name).startswith("."), name)
            self.assertEqual(read(os.path.join(out, name)),
                             self.veltra_bytes(os.path.join(self.dir, name[:-4] + ".kav"), ["-1", "0", "16"]))
        # Run again, it stores the rest and skips what is there.
        run = batch("-o", out, "--log", out + ".again", data)
        self.assertEqual(run.returncode, 0, run.stderr)
        statuses = [line["status"] for line in log_lines(out + ".again")]
        self.assertEqual(statuses.count("skipped"), len(stored))
        self.assertEqual(statuses.count("stored"), 40 - len(stored))
        self.assertEqual(len(tree(out)), 40)

    def test_resume_after_sigint(self):
        self.interrupted_run(signal.SIGINT, 130)

    def test_resume_after_sigterm(self):
        self.interrupted_run(signal.SIGTERM, 143)

    def test_resume_after_sighup(self):
        self.interrupted_run(signal.SIGHUP, 129)

    def test_interrupted_without_unnamed_files(self):
        # bindfs (FUSE) has no unnamed files: each output has a hidden name
        # until it is complete, and an interrupt must leave none of them.
        mounted = self.path("fuse")
        with self.bindfs(self.path("backing"), mounted, "a file system without unnamed files"):
            self.interrupted_run(signal.SIGINT, 130, out=os.path.join(mounted, "out"))

    def test_sigkill_leaves_no_hidden_file(self):
        data = self.path("data")
        for i in range(60):
            make(os.path.join(data, f"k{i:02}.kav"), 700, 700, "--pattern", "random")
        def hidden(folder):
            return [name for name in tree(folder) if os.path.basename(name).startswith(".")]

        def kill_soon(*arguments, after):
            process = subprocess.Popen([BATCH, "-q", "-j", "8", *arguments])
            time.sleep(after)
            process.kill()
            process.wait(timeout=60)

        # New outputs are linked straight to their names.
        for kill in range(6):
            out = self.path(f"new{kill}")
            kill_soon("-o", out, data, after=0.02 + 0.01 * kill)
            self.assertEqual(hidden(out) if os.path.isdir(out) else [], [], kill)
        # Replacing takes a hidden name for a moment: what a kill leaves
        # there, the next run into the folder removes.
        out = self.path("out")
        self.assertEqual(batch("-q", "-o", out, data).returncode, 0)
        for kill in range(6):
            kill_soon("--force", "-o", out, data, after=0.02 + 0.01 * kill)
        self.assertEqual(batch("-q", "-o", out, data).returncode, 0)
        self.assertEqual(hidden(out), [])
        # Unless a running writer still holds it, or it is not ours: another
        # program's hidden file of any name (a user's backup, rsync's
        # temporary file), or another user's.
        os.makedirs(os.path.join(out, "data"), exist_ok=True)
        abandoned = os.path.join(out, "data", ".k00.tif.veltra-ab12cd")
        held = os.path.join(out, "data", ".k01.tif.veltra-zz99yy")
        kept = [os.path.join(out, "data", name) for name in
                (".notes.txt.veltra-ab12cd", ".k02.tif.backup", ".k03.tif.k3j9x1", ".k04.tif.ab12cd")]
        for name in (abandoned, held, *kept):
            with open(name, "wb") as f:
                f.write(b"partial")
        if os.geteuid() == 0:
            theirs = os.path.join(out, "data", ".k05.tif.veltra-ab12cd")
            with open(theirs, "wb") as f:
                f.write(b"MM\0*")
            os.chown(theirs, pwd.getpwnam("nobody").pw_uid, -1)
            kept.append(theirs)
        holder = open(held, "rb")
        fcntl.flock(holder, fcntl.LOCK_EX)
        try:
            run = batch("-q", "-o", out, data)
        finally:
            holder.close()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists(abandoned))
        self.assertTrue(os.path.exists(held))
        for name in kept:
            self.assertTrue(os.path.exists(name), name)
        self.assertEqual(len([name for name in tree(out) if name.endswith(".tif") and "/." not in name]), 60)

    def test_shards_count_in_the_order_of_the_paths(self):
        names = ["c", "a", "f", "b", "e", "d"]
        for name in names:
            make(self.path("in", name + ".kav"), 4, 4)
        inputs = [self.path("in", name + ".kav") for name in names]
        for k, taken in ((1, ["a", "d"]), (2, ["b", "e"]), (3, ["c", "f"])):
            out = self.path(f"out{k}")
            self.assertEqual(batch("-q", "--shard", f"{k}/3", "-o", out, *inputs).returncode, 0)
            self.assertEqual(tree(out), [name + ".tif" for name in taken])

    def test_the_summary_and_the_log_say_what_was_done(self):
        for i in range(3):
            make(self.path("in", f"f{i}.kav"), 1000, 1000, "--comment", "" if i else "shot 0")
        with open(self.path("in", "notes.txt"), "w") as f:
            f.write("not a frame\n")
        run = batch("--log", self.path("log"), self.path("in"))
        self.assertEqual(run.returncode, 0, run.stderr)
        # The inputs' bytes: 3 x (64 + 2 x 1000 x 1000), and 6 of the comment.
        self.assertRegex(run.stderr.decode(), r"3 stored, 0 up to date, 1 other files, 0 failed; 6\.0 MB converted in "
                                              r"[0-9.]+ s \([0-9.]+ MB/s\)\n$")
        lines = {os.path.basename(line["input"]): line for line in log_lines(self.path("log"))}
        self.assertEqual([lines["f0.kav"][key] for key in ("status", "reason", "comment", "bytes")],
                         ["stored", None, "shot 0", os.path.getsize(self.path("in", "f0.tif"))])
        self.assertEqual(lines["f1.kav"]["comment"], "")
        self.assertEqual([lines["notes.txt"][key] for key in ("status", "output", "comment", "width", "message")],
                         ["skipped", None, None, None, "not a Kavio file"])
        run = batch("--log", self.path("log2"), self.path("in"))
        self.assertIn(b"0 stored, 3 up to date, 1 other files, 0 failed; 0.0 MB converted", run.stderr)
        self.assertEqual({line["status"] for line in log_lines(self.path("log2"))}, {"skipped"})

    def test_shards_store_every_file_exactly_once(self):
        for i in range(23):
            make(self.path("data", f"s{i % 4}", f"f{i}.kav"), 10, 10)
        stored = []
        for k in range(1, 5):
            log = self.path(f"log{k}")
            run = batch("-q", "--shard", f"{k}/4", "-o", self.path("out"), "--log", log, self.path("data"))
            self.assertEqual(run.returncode, 0, run.stderr)
            shard = [line["input"] for line in log_lines(log) if line["status"] == "stored"]
            self.assertTrue(5 <= len(shard) <= 6, shard)
            stored += shard
        self.assertEqual(sorted(stored), sorted(set(stored)))
        self.assertEqual(len(stored), 23)
        self.assertEqual(len(tree(self.path("out"))), 23)
        # Beside their inputs, the TIFFs one shard stores shift no other's
        # share, and each entry that is no input is logged by one shard.
        for name in "abcdef":
            make(self.path("beside", name + ".kav"), 4, 4)
        with open(self.path("beside", "notes.txt"), "w") as f:
            f.write("notes\n")
        logged = []
        for k in (1, 2):
            run = batch("-q", "--shard", f"{k}/2", "--log", self.path(f"beside{k}"), self.path("beside"))
            self.assertEqual(run.returncode, 0, run.stderr)
            logged += [os.path.basename(line["input"]) for line in log_lines(self.path(f"beside{k}"))]
        # (The TIFFs are this run's outputs, not other files found.)
        self.assertEqual(sorted(logged), ["a.kav", "b.kav", "c.kav", "d.kav", "e.kav", "f.kav", "notes.txt"])
        self.assertEqual([name for name in tree(self.path("beside")) if name.endswith(".tif")],
                         ["a.tif", "b.tif", "c.tif", "d.tif", "e.tif", "f.tif"])

    def test_files_from_with_odd_names(self):
        names = ["with space.kav", "new\nline.kav", "tab\t.kav", "-dash.kav"]
        paths = [make(self.path("odd", name), 6, 5) for name in names]
        with open(self.path("list0"), "wb") as f:
            f.write(b"\0".join(p.encode() for p in paths) + b"\0")
        run = batch("-q", "-0", "--files-from", self.path("list0"), "--log", self.path("log"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(line["input"] for line in log_lines(self.path("log"))), sorted(paths))
        for path in paths:
            self.assertEqual(read(path[:-4] + ".tif"), self.veltra_bytes(path, ["-1", "0", "16"]))
        # One per line, from standard input, with the names without newlines,
        # and lines ended as on Windows.
        plain = [p for p in paths if "\n" not in p]
        run = batch("--force", "--files-from", "-", "--log", self.path("log2"),
                    stdin=("\r\n".join(plain) + "\n").encode())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(line["input"] for line in log_lines(self.path("log2"))), sorted(plain))

    def test_log_keeps_every_byte_of_comments_and_names(self):
        make(self.path("data", "utf8.kav"), 7, 3, "--comment", "Kamera 3 · 20 °C \"quoted\" \\ tab\t")
        subprocess.run([MAKE_KAVIO, self.path("data", "bytes.kav").encode(), b"5", b"4", b"--comment",
                        b"raw \xff\xfe bytes"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([MAKE_KAVIO, os.path.join(self.dir, "data", "").encode() + b"name\xe9.kav", b"2", b"2"],
                       check=True, stdout=subprocess.DEVNULL)
        run = batch("-q", "-b", "8", "--log", self.path("log"), self.path("data"))
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = log_lines(self.path("log"))
        by_name = {}
        for line in lines:
            name = line["input"] if "input" in line else base64.b64decode(line["input_base64"]).decode("latin-1")
            by_name[os.path.basename(name)] = line
        self.assertEqual(sorted(by_name), ["bytes.kav", "name\xe9.kav", "utf8.kav"])
        utf8 = by_name["utf8.kav"]
        self.assertEqual(utf8["comment"], "Kamera 3 · 20 °C \"quoted\" \\ tab\t")
        self.assertEqual((utf8["status"], utf8["width"], utf8["height"], utf8["bits"]), ("stored", 7, 3, 8))
        self.assertEqual((utf8["from"], utf8["to"]), (utf8["lowest"], utf8["highest"]))
        self.assertEqual(utf8["bytes"], os.path.getsize(utf8["output"]))
        self.assertEqual(base64.b64decode(by_name["bytes.kav"]["comment_base64"]), b"raw \xff\xfe bytes")
        self.assertNotIn("comment", by_name["bytes.kav"])
        self.assertTrue(by_name["name\xe9.kav"]["output_base64"])
        for line in lines:
            self.assertEqual(line["message"], "")
            self.assertGreaterEqual(line["seconds"], 0)

    def test_comment_kept_as_text_only_when_it_is_utf8(self):
        # Python's own strict decoder is the judge: overlong forms,
        # surrogates, code points past U+10FFFF and cut sequences are not UTF-8.
        comments = [b"plain", b"", b"\xc3\xa4", b"\xf0\x9f\x98\x80", b"\xef\xbf\xbf", b"\xf4\x8f\xbf\xbf",
                    b"\x80", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                    b"\xf8\x88\x80\x80\x80", b"\xe2\x82", b"a\xc3", b"\xff", b"\xc3\x28", b"\x01ctl\x1f\x7f\"\\"]
        os.makedirs(self.path("data"))
        for i, comment in enumerate(comments):
            subprocess.run([MAKE_KAVIO, self.path("data", f"c{i:02}.kav").encode(), b"2", b"2", b"--comment", comment],
                           check=True, stdout=subprocess.DEVNULL)
        run = batch("-q", "--log", self.path("log"), self.path("data"))
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = sorted(log_lines(self.path("log")), key=lambda line: line["input"])
        for comment, line in zip(comments, lines):
            try:
                text = comment.decode("utf-8")
            except UnicodeDecodeError:
                self.assertEqual(base64.b64decode(line["comment_base64"]), comment, comment)
                self.assertNotIn("comment", line)
            else:
                self.assertEqual(line["comment"], text, comment)

    def test_progress_only_on_a_terminal(self):
        for i in range(30):
            make(self.path("data", f"p{i}.kav"), 1200, 1200, "--pattern", "random")
        for i in range(3000):
            make(self.path("many", f"m{i}.kav"), 2, 2)

        def on_terminal(columns, *arguments):
            seen, status, elapsed = on_a_terminal([BATCH, *arguments], columns)
            self.assertEqual(status, 0)
            return seen, elapsed

        seen, _ = on_terminal(120, "-j", "1", self.path("data"))
        self.assertRegex(seen, r"\r\x1b\[K\d+/30 files, 0 failed, [0-9.]+ MB/s, \d+ s left")
        # The final state, then the line erased before the summary.
        self.assertRegex(seen, r"\r\x1b\[K30/30 files, 0 failed, [0-9.]+ MB/s, 0 s left\r\x1b\[Kveltra-batch: 30 stored, ")
        self.assertIn("30 stored, 0 up to date, 0 other files, 0 failed", seen)
        # In 40 columns the line is cut to fit, and so never wraps; however
        # fast the files go, it is redrawn at most ten times a second.
        seen, elapsed = on_terminal(40, "-j", "1", "--force", self.path("many"))
        draws = [part for part in seen.split("\r\x1b[K") if part and not part.startswith("veltra-batch:")]
        self.assertTrue(draws)
        for draw in draws:
            self.assertLessEqual(len(draw), 39, draw)
        self.assertLessEqual(len(draws), 10 * elapsed + 2, (len(draws), elapsed))
        # Not a terminal: the summary only; quiet: nothing at all.
        run = batch("--force", self.path("data"))
        self.assertNotIn(b"\r", run.stderr)
        self.assertIn(b"30 stored", run.stderr)
        self.assertEqual(batch("-q", "--force", self.path("data")).stderr, b"")

    def test_exit_statuses_and_usage_errors(self):
        make(self.path("a.kav"), 3, 3)
        help_run = batch("--help")
        self.assertEqual((help_run.returncode, help_run.stdout[:26]), (0, b"Usage: veltra-batch [OPTIO"))
        version = batch("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^veltra-batch \d+\.\d+\.\d+\n$")
        for arguments in (["--bits", "7", "x"], ["--jobs", "0", "x"], ["--shard", "0/3", "x"], ["--shard", "4/3", "x"],
                          ["--shard", "2", "x"], ["--nonsense", "x"], ["-o"], [], ["--files-from", self.path("none")],
                          ["--from", "abc", "x"], ["--from", "1OO", "x"], ["--to", "70000", "x"], ["--from", "", "x"],
                          ["--to", " 5", "x"], ["--from", "+5", "x"], ["--from", "-32769", "x"], ["--jobs", "2x", "x"]):
            run = batch(*arguments)
            self.assertEqual(run.returncode, 2, arguments)
            self.assertTrue(run.stderr.startswith(b"veltra-batch: "), run.stderr)
        self.assertIn(b"--from needs a whole number", batch("--from", "1OO", "x").stderr)
        self.assertEqual(batch("-q", self.path("a.kav")).returncode, 0)
        self.assertEqual(batch("-q", "--from", "-32768", "--to", "32767", self.path("a.kav"), "--force").returncode, 0)
        self.assertEqual(batch("-q", self.path("missing.kav")).returncode, 1)
        run = batch("-q", "--from", "30000", self.path("a.kav"), "--force")
        self.assertEqual(run.returncode, 1)
        # Bytes only of what was converted.
        run = batch(self.path("missing.kav"), self.path("a.kav"), "--from", "30000", "--force")
        self.assertIn(b"0 stored, 0 up to date, 0 other files, 2 failed; 0.0 MB converted", run.stderr)

    def test_log_failures_are_said(self):
        make(self.path("data", "a.kav"), 30, 20)
        run = batch("--log", "/dev/full", self.path("data"))
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"veltra-batch: log: No space left on device\n", run.stderr)
        self.assertTrue(os.path.exists(self.path("data", "a.tif")))
        run = batch("--log", self.path("data", "a.kav", "log"), "--force", self.path("data"))
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"veltra-batch: log: Not a directory\n", run.stderr)
        # A disk that fills while the log is written, for real.
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs")
        disk = self.path("disk")
        os.makedirs(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            for i in range(40):
                make(self.path("many", f"c{i:02}.kav"), 2, 2, "--comment", "c" * 3000)
            run = batch("-o", self.path("tiff"), "--log", os.path.join(disk, "log"), self.path("many"))
            self.assertEqual(run.returncode, 1)
            self.assertIn(b"veltra-batch: log: No space left on device\n", run.stderr)
            self.assertIn(b"40 stored", run.stderr)
            with open(os.path.join(disk, "log"), "rb") as f:
                for line in f.read().splitlines():
                    json.loads(line)  # whole lines only
        finally:
            subprocess.run(["umount", disk])

    def test_runs_appending_to_one_log_never_mix_lines(self):
        for i in range(200):
            make(self.path("data", f"l{i:03}.kav"), 2, 2, "--comment", f"{i} " + "x" * 6000)
        runs = [subprocess.Popen([BATCH, "-q", "--force", "-j", "4", "--log", self.path("log"), self.path("data")],
                                 stderr=subprocess.PIPE) for _ in range(3)]
        for process in runs:
            _, err = process.communicate(timeout=RUN_LIMIT)
            self.assertEqual(process.returncode, 0, err[-1000:])
        lines = all_log_lines(self.path("log"))  # every line parses
        starts = [line for line in lines if "version" in line]
        self.assertEqual(len(starts), 3)
        self.assertEqual(len({line["run"] for line in starts}), 3)
        for start in starts:
            self.assertEqual(start["arguments"][1:5], ["-q", "--force", "-j", "4"])
            self.assertRegex(start["start"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertEqual(len([line for line in lines if line["run"] == start["run"]]), 201)

    def test_address_space_limit_gives_clean_failures(self):
        if SANITIZED:
            self.skipTest("the sanitizers reserve terabytes of address space")
        for i in range(300):
            make(self.path("data", f"m{i:03}.kav"), 1024, 1024)
        limit = 400 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        run = batch("-j", "15", "--log", self.path("log"), "-o", self.path("out"), self.path("data"),
                    preexec_fn=limited)
        self.assertIn(run.returncode, (0, 1), run.stderr[-2000:])
        err = run.stderr.decode()
        self.assertRegex(err, r"veltra-batch: \d+ stored, 0 up to date, 0 other files, \d+ failed;")
        stored = int(err.split(" stored, 0 up to date")[0].split("veltra-batch: ")[-1])
        self.assertEqual(stored, len(tree(self.path("out"))))

    def memory_group(self, limit):
        """A control group of this process's own, its memory limited, for a
        run to join; skips where none can be made."""
        if os.geteuid() != 0:
            self.skipTest("needs root to make a control group")
        with open("/proc/self/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
        for _, controllers, path in lines:
            if "memory" in controllers.split(","):
                group, limit_file = f"/sys/fs/cgroup/memory{path}", "memory.limit_in_bytes"
                break
        else:
            path = next((path for _, controllers, path in lines if controllers == ""), None)
            group, limit_file = f"/sys/fs/cgroup{path}", "memory.max"
        group = os.path.join(group.rstrip("/"), f"veltra-test-{os.getpid()}")
        try:
            os.mkdir(group)
            with open(os.path.join(group, limit_file), "w") as f:
                f.write(str(limit))
        except OSError as error:
            self.skipTest(f"cannot make a memory control group here: {error}")
        self.addCleanup(os.rmdir, group)
        return group

    def test_memory_as_the_control_group_gives_it(self):
        # 40 images of 2 MiB, 15 at once, in 40 MiB: the run keeps to the
        # group's limit, not the machine's, and is never killed for memory.
        if SANITIZED:
            self.skipTest("the sanitizers hold memory of their own (shadow, quarantine) that no budget counts")
        for i in range(40):
            path = make(self.path("data", f"g{i:02}.kav"), 1024, 1024, "--pattern", "random")
            # Out of the cache, so that the run reads them into its own group.
            descriptor = os.open(path, os.O_RDONLY)
            os.fsync(descriptor)
            os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(descriptor)
        group = self.memory_group(40 << 20)

        def join():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        run = batch("-j", "15", "-o", self.path("out"), self.path("data") + "/", preexec_fn=join)
        self.assertEqual(run.returncode, 0, run.stderr[-1000:])
        self.assertEqual(len(tree(self.path("out"))), 40)

    def test_one_failed_write_in_the_middle_stores_nothing(self):
        source = make(self.path("big.kav"), 3000, 3000, "--pattern", "random")
        environment = dict(os.environ, LD_PRELOAD=FAIL_WRITE, VELTRA_FAIL_WRITE_AT=str(5 << 20))
        for window in (["-1", "0", "16"], ["100", "4000", "8"]):
            out = self.path("out.tif")
            run = subprocess.run([VELTRA, source, out, *window], capture_output=True, env=environment,
                                 timeout=RUN_LIMIT)
            self.assertEqual(run.returncode, 1, window)
            self.assertIn(b"file not stored.", run.stderr)
            self.assertFalse(os.path.exists(out))
        run = batch("--log", self.path("log"), source, env=environment)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"(Input/output error)", run.stderr)
        self.assertEqual(log_lines(self.path("log"))[0]["reason"], "Input/output error")
        self.assertFalse(os.path.exists(self.path("big.tif")))
        self.assertEqual(tree(self.dir), ["big.kav", "log"])

    def test_documented_snakemake_rule_runs_its_command(self):
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doc", "cluster.md")
        with open(page) as f:
            rule = f.read().split("rule tiff:", 1)[1].split("```", 1)[0]
        output = rule.split('output: directory("', 1)[1].split('"', 1)[0]
        command = rule.split('shell: "', 1)[1].rsplit('"', 1)[0].replace("{threads}", "2").replace("{input}", "scans")
        self.assertTrue(command.startswith("veltra-batch "), command)
        make(self.path("scans", "a.kav"), 5, 4)
        make(self.path("scans", "sub", "b.kav"), 5, 4)
        run = subprocess.run(["sh", "-c", command], cwd=self.dir, capture_output=True, timeout=RUN_LIMIT,
                             env=dict(os.environ, PATH=os.path.dirname(BATCH) + os.pathsep + os.environ["PATH"]))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(tree(self.path(output)), ["a.tif", "sub/b.tif"])

    def test_each_list_closed_after_reading(self):
        make(self.path("a.kav"), 3, 3)
        lists = []
        for i in range(1100):
            lists += ["--files-from", self.path(f"list{i}")]
            with open(self.path(f"list{i}"), "w") as f:
                f.write(self.path("a.kav") + "\n")

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
        run = batch(*lists, preexec_fn=few_descriptors)
        self.assertEqual(run.returncode, 0, run.stderr[-500:])
        self.assertIn(b"1 stored", run.stderr)


if __name__ == "__main__":
    VELTRA, BATCH, MAKE_KAVIO, FAIL_WRITE, THREAD_EXIT_HOOK = map(os.path.abspath, sys.argv[1:6])
    scratch.MAKE_KAVIO = MAKE_KAVIO
    del sys.argv[1:6]
    unittest.main(verbosity=2)
