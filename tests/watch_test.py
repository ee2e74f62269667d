#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""veltra-batch --watch beside a simulated camera: writers that write Kavio
files as cameras do (the header first, then the pixels in chunks with pauses
longer than the watch's poll; the whole size reserved first, then filled; a
name.tmp renamed into place), a frame left short, a frame rewritten later, a
FUSE mount where inotify sees nothing of what is written beneath it, and the
signals that end a watch. Every frame is converted once per version, byte
for byte as veltra converts the finished file. Every input is made by
make_kavio.

usage: watch_test.py VELTRA VELTRA_BATCH MAKE_KAVIO
"""
import fcntl
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import numpy
import tifffile

from scratch import Scratch_Case, log_lines, on_a_terminal, read

VELTRA = BATCH = MAKE_KAVIO = None
SANITIZED = os.environ.get("VELTRA_SANITIZED") == "1"
RUN_LIMIT = 300
# Longer than the watch's poll of the files it waits for (a quarter second),
# shorter than the settle time the tests give.
PAUSE = 0.3


def frame_bytes(folder, name, width, height, *options):
    """The bytes of a Kavio file made by make_kavio (in a folder of its own,
    so that nothing watched sees it being made)."""
    path = os.path.join(folder, name)
    subprocess.run([MAKE_KAVIO, path, str(width), str(height), *options], check=True, stdout=subprocess.DEVNULL)
    return read(path)


def write_in_chunks(path, data, chunks=4, reserve=False):
    """As a camera writes: the header first, then the pixels in chunks with
    pauses; with reserve, the file's whole size first (full of zeros)."""
    with open(path, "wb") as f:
        if reserve:
            f.truncate(len(data))
        f.write(data[:64])
        f.flush()
        step = (len(data) - 64 + chunks - 1) // chunks
        for start in range(64, len(data), step):
            time.sleep(PAUSE)
            f.write(data[start:start + step])
            f.flush()


def logged(path):
    """The log's input lines so far; none before it is made."""
    return log_lines(path) if os.path.exists(path) else []


def hidden(folder):
    return [name for root, _, names in os.walk(folder) for name in names if name.startswith(".")]


class Watch_Test(Scratch_Case):
    def setUp(self):
        super().setUp()
        self.sources = self.path("sources")
        os.makedirs(self.sources)

    def veltra_bytes(self, data):
        source, out = self.path("reference.kav"), self.path("reference.tif")
        with open(source, "wb") as f:
            f.write(data)
        run = subprocess.run([VELTRA, source, out, "-1", "0", "16"], capture_output=True, timeout=RUN_LIMIT)
        self.assertEqual(run.returncode, 0, run.stderr)
        return read(out)

    def watch(self, *arguments):
        return self.started([BATCH, "--watch", "--settle", "0.5", *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)

    def started(self, command, **options):
        """A watch that ends with the test at the latest, however the test ends."""
        process = subprocess.Popen(command, **options)
        self.addCleanup(lambda: process.poll() is None and (process.kill() or process.wait()))
        return process

    def test_a_rewrite_in_the_second_of_its_conversion_on_a_whole_second_file_system(self):
        # The frame is converted, then rewritten in place within the same
        # second: its stamp stays exactly as it was. The watch looks again
        # once the stamp could tell, and stores the new version.
        first = frame_bytes(self.sources, "first.kav", 64, 64, "--pattern", "random")
        second = frame_bytes(self.sources, "second.kav", 64, 64, "--pattern", "rings")
        with self.whole_second_folder(32) as mounted:
            log = self.path("log.jsonl")
            process = self.watch("--settle", "0.1", "--idle", "4", "--log", log, mounted)
            time.sleep(0.5)
            for attempt in range(5):
                source, tiff = (os.path.join(mounted, f"f{attempt}.{ext}") for ext in ("kav", "tif"))
                # Just after a second begins (the file system's clock lags
                # the system's by a tick).
                time.sleep(1.02 - time.time() % 1)
                with open(source, "wb") as f:
                    f.write(first)
                while not os.path.exists(tiff) and process.poll() is None:
                    time.sleep(0.005)
                before = os.stat(source)
                with open(source, "r+b") as f:
                    f.write(second)
                after = os.stat(source)
                if (after.st_mtime_ns, after.st_ctime_ns) == (before.st_mtime_ns, before.st_ctime_ns):
                    break
            else:
                self.skipTest("the conversion and the rewrite never fell in one second")
            _, err = process.communicate(timeout=RUN_LIMIT)
            self.assertEqual(process.returncode, 0, err)
            self.assertEqual(read(tiff), self.veltra_bytes(second))
            stored = [line for line in log_lines(log) if line["input"] == source]
            self.assertEqual([line["status"] for line in stored], ["stored", "stored"])

    def test_every_frame_once_and_never_half_written(self):
        folder = self.path("camera")
        os.makedirs(folder)
        before = frame_bytes(self.sources, "before.kav", 64, 32, "--pattern", "random")
        with open(os.path.join(folder, "f0.kav"), "wb") as f:
            f.write(before)
        frames = {name: frame_bytes(self.sources, name, 400, 300, "--pattern", pattern)
                  for name, pattern in (("f1.kav", "random"), ("f2.kav", "rings"), ("f3.kav", "gradient"),
                                        ("f4.kav", "random"), ("f5.kav", "rings"), ("f1-again.kav", "rings"))}
        released = []
        log = self.path("log.jsonl")
        process = self.watch("--idle", "3", "--give-up", "1.5", "--exclude", "*.tmp", "--log", log, folder)

        def camera():
            time.sleep(0.7)
            write_in_chunks(os.path.join(folder, "f1.kav"), frames["f1.kav"])
            write_in_chunks(os.path.join(folder, "f2.kav"), frames["f2.kav"], reserve=True)
            write_in_chunks(os.path.join(folder, "f3.tmp"), frames["f3.kav"])
            os.rename(os.path.join(folder, "f3.tmp"), os.path.join(folder, "f3.kav"))
            # Written whole under a lock the writer keeps a while longer.
            with open(os.path.join(folder, "f5.kav"), "wb") as f:
                fcntl.flock(f, fcntl.LOCK_EX)
                f.write(frames["f5.kav"])
                f.flush()
                time.sleep(1.5)
                released.append(time.time())
            # Left short: the camera stopped.
            with open(os.path.join(folder, "f4.kav"), "wb") as f:
                f.write(frames["f4.kav"][:5000])
            # Rewritten once its first version is converted.
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(folder, "f1.tif")) and time.time() < deadline:
                time.sleep(0.05)
            time.sleep(1)
            write_in_chunks(os.path.join(folder, "f1.kav"), frames["f1-again.kav"])

        writer = threading.Thread(target=camera)
        writer.start()
        _, err = process.communicate(timeout=RUN_LIMIT)
        writer.join()
        self.assertEqual(process.returncode, 1, err)  # f4 failed
        lines = log_lines(log)
        stored = {}
        for line in lines:
            if line["status"] == "stored":
                stored.setdefault(os.path.basename(line["input"]), []).append(line)
        # Once per version; never the .tmp; f1 twice, as it was written twice.
        self.assertEqual({name: len(found) for name, found in stored.items()},
                         {"f0.kav": 1, "f1.kav": 2, "f2.kav": 1, "f3.kav": 1, "f5.kav": 1})
        # Not while its writer held it.
        self.assertGreaterEqual(os.stat(os.path.join(folder, "f5.tif")).st_mtime, released[0] - 0.05)
        failed = [line for line in lines if line["status"] == "failed"]
        self.assertEqual([os.path.basename(line["input"]) for line in failed], ["f4.kav"])
        self.assertIn("Error reading", failed[0]["message"])
        self.assertIn("f4.kav : ", err.decode())
        for name, data in (("f0", before), ("f1", frames["f1-again.kav"]), ("f2", frames["f2.kav"]),
                           ("f3", frames["f3.kav"]), ("f5", frames["f5.kav"])):
            self.assertEqual(read(os.path.join(folder, name + ".tif")), self.veltra_bytes(data), name)
        self.assertFalse(os.path.exists(os.path.join(folder, "f3.tif.tmp")))
        self.assertEqual(hidden(folder), [])
        self.assertRegex(err.decode(), r"6 stored, 0 up to date, 0 other files, 1 failed")

    def test_two_frames_never_share_one_tiff(self):
        # a.raw appears beside a.kav, whose TIFF it would overwrite: it fails
        # and a.tif stays a.kav's. Notes beside a frame (a.txt, c.txt) are no
        # Kavio files and take nothing from it.
        folder = self.path("camera")
        os.makedirs(folder)
        frames = {name: frame_bytes(self.sources, name, 60, 40, "--pattern", pattern)
                  for name, pattern in (("a.kav", "random"), ("a.raw", "rings"), ("c.kav", "gradient"))}
        for name in ("a.kav", "a.txt"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(frames.get(name, b"notes\n"))
        log = self.path("log.jsonl")
        process = self.watch("--idle", "3", "--log", log, folder)

        def camera():
            # After the first run, which would refuse the pair.
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(folder, "a.tif")) and time.time() < deadline:
                time.sleep(0.05)
            for name in ("a.raw", "c.txt", "c.kav"):
                write_in_chunks(os.path.join(folder, name), frames.get(name, b"notes\n" * 20), chunks=2)

        writer = threading.Thread(target=camera)
        writer.start()
        _, err = process.communicate(timeout=RUN_LIMIT)
        writer.join()
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(read(os.path.join(folder, "a.tif")), self.veltra_bytes(frames["a.kav"]))
        self.assertEqual(read(os.path.join(folder, "c.tif")), self.veltra_bytes(frames["c.kav"]))
        outcomes = [(os.path.basename(line["input"]), line["status"]) for line in log_lines(log)
                    if line["status"] in ("stored", "failed")]
        self.assertEqual(sorted(outcomes), [("a.kav", "stored"), ("a.raw", "failed"), ("c.kav", "stored")])
        self.assertIn(f"a.raw : would be stored over {folder}/a.tif, the output of {folder}/a.kav", err.decode())

    def test_compressed_as_the_watch_stores_them(self):
        # The frame there and the one a camera writes later are stored
        # compressed, each holding exactly veltra's samples; a second watch
        # with the same options finds both up to date, one at another level
        # converts them again.
        folder = self.path("camera")
        os.makedirs(folder)
        frames = {name: frame_bytes(self.sources, name, 301, 41, "--pattern", "random") for name in ("a.kav", "b.kav")}
        with open(os.path.join(folder, "a.kav"), "wb") as f:
            f.write(frames["a.kav"])
        process = self.watch("--compress", "deflate", "--idle", "2", folder)

        def camera():
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(folder, "a.tif")) and time.time() < deadline:
                time.sleep(0.05)
            write_in_chunks(os.path.join(folder, "b.kav"), frames["b.kav"])

        writer = threading.Thread(target=camera)
        writer.start()
        _, err = process.communicate(timeout=RUN_LIMIT)
        writer.join()
        self.assertEqual(process.returncode, 0, err)
        self.assertIn(b"2 stored, 0 up to date, 0 other files, 0 failed", err)
        reference = self.path("reference-of-frame.tif")
        for name, data in frames.items():
            with open(reference, "wb") as f:
                f.write(self.veltra_bytes(data))
            with tifffile.TiffFile(os.path.join(folder, name[:-4] + ".tif")) as tiff:
                self.assertEqual(int(tiff.pages[0].compression), 8)
                self.assertTrue(numpy.array_equal(tiff.pages[0].asarray(), tifffile.imread(reference)), name)
        for level, said in (("deflate", b"0 stored, 2 up to date"), ("deflate:1", b"2 stored, 0 up to date")):
            again = self.watch("--compress", level, "--idle", "0.5", folder)
            _, err = again.communicate(timeout=RUN_LIMIT)
            self.assertIn(said, err, level)

    def test_polling_sees_what_inotify_does_not(self):
        # bindfs (FUSE): what is written into the folder beneath the mount
        # is never noticed on the mount, as with a share written by another
        # host.
        backing, mounted = self.path("backing"), self.path("fuse")
        with self.bindfs(backing, mounted, "a mount that inotify does not see through"):
            frames = {f"g{i}.kav": frame_bytes(self.sources, f"g{i}.kav", 300, 200, "--pattern", "random")
                      for i in range(3)}
            process = self.watch("--poll", "1", "--idle", "4", "-o", self.path("out"), mounted + os.sep)

            def camera():
                time.sleep(0.5)
                for name, data in frames.items():
                    write_in_chunks(os.path.join(backing, name), data, chunks=3)

            writer = threading.Thread(target=camera)
            writer.start()
            _, err = process.communicate(timeout=RUN_LIMIT)
            writer.join()
            self.assertEqual(process.returncode, 0, err)
            for name, data in frames.items():
                self.assertEqual(read(self.path("out", name[:-4] + ".tif")), self.veltra_bytes(data), name)
            self.assertRegex(err.decode(), r"3 stored, 0 up to date, 0 other files, 0 failed")

    def test_signals_end_the_watch(self):
        folder = self.path("camera")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.kav"), "wb") as f:
            f.write(frame_bytes(self.sources, "a.kav", 50, 40))
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                log = self.path(f"log-{number}")
                process = self.watch("--log", log, folder)
                # Once the frame is judged: stored by the first watch, up
                # to date for the others.
                deadline = time.time() + 60
                while not logged(log) and time.time() < deadline:
                    time.sleep(0.05)
                time.sleep(0.3)
                process.send_signal(number)
                _, err = process.communicate(timeout=RUN_LIMIT)
                self.assertEqual(process.returncode, 0, err)
                self.assertRegex(err.decode(), r"up to date, 0 other files, 0 failed; [^;]*\)\n$")
        # A failed input makes it 1.
        with open(os.path.join(folder, "cut.kav"), "wb") as f:
            f.write(b"IM" + bytes(100))
        process = self.watch(folder)
        time.sleep(1.5)
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(hidden(folder), [])

    def wait_until(self, done, limit=60):
        deadline = time.time() + limit
        while not done() and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(done(), "waited in vain")

    def end(self, process, number=signal.SIGTERM):
        process.send_signal(number)
        _, err = process.communicate(timeout=RUN_LIMIT)
        return err.decode()

    def test_a_frame_still_settling_is_named_when_the_watch_ends(self):
        folder = self.path("camera")
        os.makedirs(folder)
        data = frame_bytes(self.sources, "a.kav", 30, 20)
        log = self.path("log")
        process = self.started([BATCH, "--watch", "--settle", "3", "--log", log, folder], stderr=subprocess.PIPE)
        self.wait_until(lambda: os.path.exists(log))
        with open(os.path.join(folder, "a.kav"), "wb") as f:
            f.write(data)
        # Half of another: still being written.
        with open(os.path.join(folder, "b.kav"), "wb") as f:
            f.write(data[:len(data) // 2])
        time.sleep(0.5)
        err = self.end(process, signal.SIGINT)
        self.assertEqual(process.returncode, 1, err)
        self.assertIn("0 stored, 0 up to date, 0 other files, 2 failed;", err)
        self.assertIn("a.kav : not converted: the watch ended before it settled", err)
        self.assertIn("b.kav : not converted: still being written", err)
        self.assertEqual([(line["status"], line["message"]) for line in log_lines(log)],
                         [("failed", "not converted: the watch ended before it settled"),
                          ("failed", "not converted: still being written")])
        # --idle waits for it.
        os.remove(os.path.join(folder, "a.kav"))
        os.remove(os.path.join(folder, "b.kav"))
        process = self.started([BATCH, "--watch", "--settle", "1.5", "--idle", "0.5", "--poll", "0.5", folder],
                               stderr=subprocess.PIPE)
        time.sleep(0.2)
        with open(os.path.join(folder, "a.kav"), "wb") as f:
            f.write(data)
        _, err = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn(b"1 stored", err)

    def test_a_frame_reported_short_then_completed_ends_as_stored(self):
        folder = self.path("camera")
        os.makedirs(folder)
        data = frame_bytes(self.sources, "a.kav", 30, 20)
        process = self.watch("--give-up", "1", "--log", self.path("log"), folder)
        with open(os.path.join(folder, "a.kav"), "wb") as f:
            f.write(data[:100])
        self.wait_until(lambda: any(line["status"] == "failed" for line in logged(self.path("log"))))
        with open(os.path.join(folder, "a.kav"), "wb") as f:
            f.write(data)
        self.wait_until(lambda: os.path.exists(os.path.join(folder, "a.tif")))
        time.sleep(0.3)
        err = self.end(process)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("1 stored, 0 up to date, 0 other files, 0 failed;", err)
        self.assertNotIn("failed: ", err)

    def test_idle_counts_only_time_the_polls_looked(self):
        # On a FUSE mount only a poll sees a frame written beneath it.
        backing, mounted = self.path("backing"), self.path("mounted")
        with self.bindfs(backing, mounted, "a mount that inotify cannot see into"):
            process = self.watch("--poll", "3", "--idle", "2", mounted)
            time.sleep(1)
            with open(os.path.join(backing, "a.kav"), "wb") as f:
                f.write(frame_bytes(self.sources, "a.kav", 30, 20))
            _, err = process.communicate(timeout=RUN_LIMIT)
            self.assertEqual(process.returncode, 0, err)
            self.assertIn(b"1 stored", err)
            self.assertTrue(os.path.exists(os.path.join(backing, "a.tif")))

    def test_a_round_longer_than_the_poll_still_polls_and_ends(self):
        # A frame whose conversion through FUSE takes longer than --poll; the
        # one written after it is still seen by a poll, and --idle ends the
        # watch.
        backing, mounted = self.path("backing"), self.path("mounted")
        with self.bindfs(backing, mounted, "a mount that inotify cannot see into"):
            large = frame_bytes(self.sources, "a.kav", 8192, 8192, "--pattern", "random")
            small = frame_bytes(self.sources, "b.kav", 30, 20)
            process = self.watch("--poll", "0.2", "--settle", "0.2", "--idle", "1.5", mounted)
            with open(os.path.join(backing, "a.kav"), "wb") as f:
                f.write(large)
            self.wait_until(lambda: os.path.exists(os.path.join(backing, "a.tif")), limit=60)
            with open(os.path.join(backing, "b.kav"), "wb") as f:
                f.write(small)
            _, err = process.communicate(timeout=RUN_LIMIT)
            self.assertEqual(process.returncode, 0, err)
            self.assertIn(b"2 stored, 0 up to date, 0 other files, 0 failed", err)
            self.assertEqual(read(os.path.join(backing, "b.tif")), self.veltra_bytes(small))

    def test_a_folder_made_again_is_noticed_again(self):
        folder = self.path("camera")
        os.makedirs(os.path.join(folder, "run"))
        process = self.watch("--poll", "60", folder)
        time.sleep(1)
        os.rmdir(os.path.join(folder, "run"))
        os.makedirs(os.path.join(folder, "run"))
        time.sleep(0.5)
        with open(os.path.join(folder, "run", "a.kav"), "wb") as f:
            f.write(frame_bytes(self.sources, "a.kav", 30, 20))
        started = time.time()
        self.wait_until(lambda: os.path.exists(os.path.join(folder, "run", "a.tif")), limit=20)
        self.assertLess(time.time() - started, 10)
        self.assertEqual(self.end(process).count("1 stored"), 1)

    def test_a_folder_unreadable_for_a_while(self):
        folder = self.path("camera")
        for name in ("a.kav", "b.kav"):
            make_in = os.path.join(folder, "sub", name)
            os.makedirs(os.path.dirname(make_in), exist_ok=True)
            with open(make_in, "wb") as f:
                f.write(frame_bytes(self.sources, name, 30, 20))
        as_user = self.as_nobody(BATCH)
        if not as_user and os.geteuid() == 0:
            self.skipTest("root reads every folder")
        log = self.path("log")
        process = self.started([BATCH, "--watch", "--settle", "0.5", "--poll", "0.5", "--log", log, folder],
                               stderr=subprocess.PIPE, **as_user)
        self.wait_until(lambda: os.path.exists(os.path.join(folder, "sub", "b.tif")))
        os.chmod(os.path.join(folder, "sub"), 0)
        self.wait_until(lambda: any(line["status"] == "failed" for line in logged(log)))
        os.chmod(os.path.join(folder, "sub"), 0o777)
        time.sleep(1.5)
        err = self.end(process)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("2 stored, 0 up to date, 0 other files, 0 failed;", err)
        failed = [line for line in log_lines(log) if line["status"] == "failed"]
        self.assertEqual([(line["input"], line["message"]) for line in failed],
                         [(os.path.join(folder, "sub"), "cannot read the folder: Permission denied")])

    def test_a_frame_empty_as_the_watch_starts_is_no_other_file(self):
        folder = self.path("camera")
        os.makedirs(folder)
        frame = os.path.join(folder, "a.kav")
        open(frame, "wb").close()
        data = frame_bytes(self.sources, "a.kav", 30, 20)
        process = self.watch("--settle", "0.3", "--idle", "1", folder)
        time.sleep(0.1)
        with open(frame, "wb") as f:
            f.write(data)
        _, err = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn(b"1 stored, 0 up to date, 0 other files, 0 failed", err)

    def test_a_frame_not_yet_openable_is_waited_for(self):
        # A camera that makes its file unreadable until it is done with it
        # (or copies with the permissions set last).
        folder = self.path("camera")
        os.makedirs(folder)
        as_user = self.as_nobody(BATCH)
        if not as_user and os.geteuid() == 0:
            self.skipTest("root opens every file")
        log = self.path("log")
        process = self.started([BATCH, "--watch", "--settle", "0.3", "--give-up", "30", "--poll", "0.5", "--idle", "2",
                                "--log", log, folder], stderr=subprocess.PIPE, **as_user)
        frame = os.path.join(folder, "a.kav")
        data = frame_bytes(self.sources, "a.kav", 30, 20)
        descriptor = os.open(frame, os.O_WRONLY | os.O_CREAT, 0)
        os.write(descriptor, data)
        os.close(descriptor)
        time.sleep(1.5)
        os.chmod(frame, 0o644)
        _, err = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual([(line["input"], line["status"]) for line in log_lines(log)], [(frame, "stored")])
        self.assertEqual(read(os.path.join(folder, "a.tif")), self.veltra_bytes(data))

    def test_a_log_that_fails_is_said_at_once(self):
        with self.small_tmpfs("8k", "the log") as disk:
            folder = self.path("camera")
            os.makedirs(folder)
            err_path = self.path("err")
            with open(err_path, "wb") as err_file:
                process = self.started([BATCH, "--watch", "--settle", "0.3", "--log", os.path.join(disk, "log"),
                                        folder], stderr=err_file)
                for i in range(8):
                    with open(os.path.join(folder, f"f{i}.kav"), "wb") as f:
                        f.write(frame_bytes(self.sources, f"f{i}.kav", 8, 8, "--comment", "c" * 1500))
                self.wait_until(lambda: b"log: No space left on device" in read(err_path))
                # Said while it goes on storing the frames.
                self.assertIsNone(process.poll())
                self.wait_until(lambda: all(os.path.exists(os.path.join(folder, f"f{i}.tif")) for i in range(8)))
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=RUN_LIMIT)
            err = read(err_path).decode()
            self.assertEqual(process.returncode, 1, err)
            self.assertEqual(err.count("log: No space left on device"), 1)
            self.assertIn("8 stored", err)

    def test_a_complete_frame_is_taken_after_the_settle_time_not_the_give_up_time(self):
        folder = self.path("camera")
        os.makedirs(folder)
        process = self.started([BATCH, "--watch", "--settle", "0.3", "--give-up", "60", folder],
                               stderr=subprocess.PIPE)
        with open(os.path.join(folder, "a.kav"), "wb") as f:
            f.write(frame_bytes(self.sources, "a.kav", 30, 20))
        # Far sooner than --give-up, however slow the machine.
        self.wait_until(lambda: os.path.exists(os.path.join(folder, "a.tif")), limit=20)
        self.end(process)

    def test_a_store_that_failed_for_a_full_disk_is_tried_again(self):
        with self.small_tmpfs("1m", "the outputs") as disk:
            folder, filler = self.path("camera"), os.path.join(disk, "filler")
            os.makedirs(folder)
            with open(filler, "wb") as f:
                f.write(bytes(900 << 10))
            log, err_path = self.path("log"), self.path("err")
            with open(err_path, "wb") as err_file:
                process = self.started([BATCH, "--watch", "--settle", "0.3", "--give-up", "3", "--log", log, "-o",
                                        disk, folder], stderr=err_file)
                with open(os.path.join(folder, "a.kav"), "wb") as f:
                    f.write(frame_bytes(self.sources, "a.kav", 400, 300, "--pattern", "random"))
                self.wait_until(lambda: any(line.get("status") == "failed" for line in log_lines(log)))
                # Room made: the next try, a settle time later, stores it.
                os.remove(filler)
                self.wait_until(lambda: os.path.exists(os.path.join(disk, "camera", "a.tif")))
                # Never room for this one: given up after --give-up, and said so.
                space = os.statvfs(disk)
                with open(filler, "wb") as f:
                    f.write(bytes(space.f_bavail * space.f_frsize - (50 << 10)))
                with open(os.path.join(folder, "b.kav"), "wb") as f:
                    f.write(frame_bytes(self.sources, "b.kav", 400, 300, "--pattern", "rings"))
                self.wait_until(lambda: any("as long as --give-up allows" in line.get("message", "")
                                            for line in log_lines(log)))
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=RUN_LIMIT)
            err = read(err_path).decode()
            self.assertEqual(process.returncode, 1, err)
            self.assertIn("1 stored, 0 up to date, 0 other files, 1 failed;", err)
            self.assertRegex(err, r"b\.kav : not converted: its store failed for [3-9] s, as long as --give-up "
                                  r"allows: .*No space left on device")
            statuses = [(os.path.basename(line["input"]), line["status"]) for line in log_lines(log)]
            self.assertEqual(statuses[-1], ("b.kav", "failed"))
            self.assertIn(("a.kav", "stored"), statuses)

    def test_what_is_and_is_not_a_frame(self):
        folder = self.path("camera")
        os.makedirs(folder)
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a frame\n")
        data = frame_bytes(self.sources, "late.kav", 200, 100, "--pattern", "random")
        # At its full size from the start, its pixels still being written
        # as the watch starts: converted once, as finished.
        late = os.path.join(folder, "late.kav")
        with open(late, "wb") as f:
            f.truncate(len(data))
        log = self.path("log")
        # A settle time well past the writer's pauses, however loaded the
        # machine.
        process = self.started([BATCH, "--watch", "--settle", "2", "--give-up", "3", "--poll", "0.5", "--idle", "1.5",
                                "--log", log, folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(late, "r+b") as f:
            for start in range(0, len(data), len(data) // 4):
                f.seek(start)
                f.write(data[start:start + len(data) // 4])
                f.flush()
                time.sleep(0.2)
        for name, content in (("xy.kav", b"XY"), ("im.kav", b"IM"), ("gone.kav", data[:1000])):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        time.sleep(0.3)
        os.remove(os.path.join(folder, "gone.kav"))
        _, err = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, 1, err)
        outcomes = sorted((os.path.basename(line["input"]), line["status"]) for line in log_lines(log))
        # Two bytes that are not "IM" are no frame; "IM" alone past the
        # give-up time is a damaged one; a file gone is forgotten.
        self.assertEqual(outcomes, [("im.kav", "failed"), ("late.kav", "stored"), ("notes.txt", "skipped")])
        self.assertEqual(read(os.path.join(folder, "late.tif")), self.veltra_bytes(data))
        self.assertIn(b"EOF in ", err)

    def test_the_watch_line_on_a_terminal(self):
        folder = self.path("camera")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.kav"), "wb") as f:
            f.write(frame_bytes(self.sources, "a.kav", 30, 20))
        seen, status, _ = on_a_terminal([BATCH, "--watch", "--settle", "0.3", "--poll", "0.5", "--idle", "1", folder],
                                        120)
        self.assertEqual(status, 0, seen)
        # Its TIFF is a file the watch sees too.
        self.assertIn("watching 1 folder, 1 file: 1 stored, 0 failed", seen)
        self.assertIn("watching 1 folder, 2 files: 1 stored, 0 failed", seen)
        # Erased before the summary.
        self.assertRegex(seen, r"\r\x1b\[Kveltra-batch: 1 stored, ")

    def test_usage_errors(self):
        os.makedirs(self.path("d"))
        for arguments in (["--shard", "1/2"], ["-n"], ["--settle", "soon"], ["--idle", "-1"], ["--poll", "0"]):
            with self.subTest(arguments=arguments):
                run = subprocess.run([BATCH, "--watch", *arguments, self.path("d")], capture_output=True,
                                     timeout=RUN_LIMIT)
                self.assertEqual(run.returncode, 2, run.stderr)


if __name__ == "__main__":
    VELTRA, BATCH, MAKE_KAVIO = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
