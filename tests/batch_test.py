#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""veltra-batch as a user runs it: the TIFFs it stores (byte for byte those of
veltra), folders, skips, resume after an interrupt, shards, the log (read by
Python's own JSON parser), the progress line on a real terminal, and its exit
statuses. Every input is made by make_kavio.

usage: batch_test.py VELTRA VELTRA_BATCH MAKE_KAVIO
"""
import base64
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

VELTRA = BATCH = MAKE_KAVIO = None


def make(path, width, height, *options):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    subprocess.run([MAKE_KAVIO, path, str(width), str(height), *options], check=True, stdout=subprocess.DEVNULL)
    return path


def batch(*arguments, cwd=None, stdin=None):
    return subprocess.run([BATCH, *arguments], cwd=cwd, input=stdin, capture_output=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def log_lines(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def tree(folder):
    """Every file below folder, as paths relative to it, hidden ones included."""
    found = []
    for root, _, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, name), folder) for name in files]
    return sorted(found)


class Batch_Test(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def veltra_bytes(self, source, window):
        out = self.path("veltra-reference.tif")
        run = subprocess.run([VELTRA, source, out, *window], capture_output=True)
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
                stored = os.path.join(out, os.path.basename(source)[:-4] + ".tif")
                self.assertEqual(read(stored), self.veltra_bytes(source, window), f"{source} {window}")

    def test_folders_kept_below_the_output_and_other_files_skipped(self):
        make(self.path("data", "a", "one.kav"), 30, 20)
        make(self.path("data", "a", "deep", "two.img"), 30, 20)
        make(self.path("data", "three"), 30, 20)
        make(self.path("data", "cut.kav"), 30, 20, "--cut", "100")
        make(self.path("data", "wrong.kav"), 30, 20, "--magic", "XY")
        with open(self.path("data", "notes.txt"), "w") as f:
            f.write("not an image\n")
        os.symlink("a", self.path("data", "loop"))
        run = batch("-o", self.path("out"), "--log", self.path("log"), self.path("data"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(tree(self.path("out")), ["a/deep/two.tif", "a/one.tif", "three.tif"])
        by_input = {os.path.relpath(line["input"], self.path("data")): line for line in log_lines(self.path("log"))}
        self.assertEqual(sorted(by_input), ["a/deep/two.img", "a/one.kav", "cut.kav", "notes.txt", "three",
                                            "wrong.kav"])
        for name in ("cut.kav", "notes.txt", "wrong.kav"):
            self.assertEqual(by_input[name]["status"], "skipped")
            self.assertEqual(by_input[name]["message"], "not a Kavio image file")
        self.assertIn("3 stored, 3 skipped, 0 failed", run.stderr.decode())

        # Named on the command line, a damaged file is tried, and its failure said.
        run = batch("--log", self.path("named-log"), self.path("data", "cut.kav"), self.path("data", "wrong.kav"))
        self.assertEqual(run.returncode, 1)
        lines = {os.path.basename(line["input"]): line for line in log_lines(self.path("named-log"))}
        self.assertEqual(lines["cut.kav"]["status"], "failed")
        self.assertIn("something wrong -- return value is 1", lines["cut.kav"]["message"])
        self.assertIn("This is not Kavio image file.", lines["wrong.kav"]["message"])
        self.assertIn("failed: " + self.path("data", "cut.kav") + " : ", run.stderr.decode())
        self.assertFalse(os.path.exists(self.path("data", "cut.tif")))

    def test_name_clashes_convert_nothing(self):
        make(self.path("a", "x.kav"), 4, 4)
        make(self.path("b", "x.kav"), 4, 4)
        make(self.path("c", "y.kav"), 4, 4)
        make(self.path("c", "y.img"), 4, 4)
        make(self.path("d", "z.tif"), 4, 4)
        cases = [
            ["-o", self.path("out"), self.path("a", "x.kav"), self.path("b", "x.kav")],
            [self.path("c")],
            [self.path("d")],
        ]
        for arguments in cases:
            run = batch(*arguments)
            self.assertEqual(run.returncode, 2, arguments)
            self.assertIn("nothing converted", run.stderr.decode())
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertEqual(tree(self.path("c")), ["y.img", "y.kav"])
        self.assertEqual(read(self.path("d", "z.tif"))[:2], b"IM")
        # The same file twice is converted once.
        run = batch("-q", self.path("a", "x.kav"), self.path("a", "..", "a", "x.kav"), self.path("a"))
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_up_to_date_skipped_unless_forced(self):
        for name in ("p", "q", "r"):
            make(self.path("data", name + ".kav"), 20, 10)
        out = self.path("out")
        self.assertEqual(batch("-q", "-o", out, self.path("data")).returncode, 0)
        run = batch("-o", out, "--log", self.path("log"), self.path("data"))
        self.assertEqual([(line["status"], line["message"]) for line in log_lines(self.path("log"))],
                         [("skipped", "up to date")] * 3)
        self.assertIn("0 stored, 3 skipped", run.stderr.decode())
        # An input newer than its TIFF is converted again, and --force does all.
        later = time.time() + 10
        os.utime(self.path("data", "q.kav"), (later, later))
        run = batch("-n", "-o", out, self.path("data"))
        self.assertEqual(run.stdout.decode(), self.path("data", "q.kav") + " -> " + os.path.join(out, "q.tif") + "\n")
        self.assertIn("1 stored, 2 skipped", batch("-o", out, self.path("data")).stderr.decode())
        self.assertIn("3 stored, 0 skipped", batch("-o", out, "--force", self.path("data")).stderr.decode())
        # Beside their inputs, TIFFs of an earlier run are other files there.
        earlier = time.time() - 100
        os.utime(self.path("data", "q.kav"), (earlier, earlier))
        self.assertEqual(batch("-q", self.path("data")).returncode, 0)
        self.assertIn("0 stored, 6 skipped", batch(self.path("data")).stderr.decode())

    def test_dry_run_converts_nothing(self):
        make(self.path("data", "a.kav"), 8, 8)
        run = batch("-n", "-o", self.path("out"), "--log", self.path("log"), self.path("data"))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout.decode(), self.path("data", "a.kav") + " -> " + self.path("out", "a.tif") + "\n")
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertFalse(os.path.exists(self.path("log")))

    def interrupted_run(self, signal_number, expected_status):
        data = self.path("data")
        for i in range(40):
            make(os.path.join(data, f"img{i:02}.kav"), 1500, 1500, "--pattern", "random")
        out = self.path("out-" + str(signal_number))
        process = subprocess.Popen([BATCH, "-j", "2", "-o", out, "--log", out + ".log", data],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 60
        while time.time() < deadline and len([n for n in tree(out) if n.endswith(".tif")] if os.path.isdir(out)
                                              else []) < 3:
            time.sleep(0.005)
        process.send_signal(signal_number)
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, expected_status, err)
        self.assertIn("interrupted", err.decode())
        stored = tree(out)
        self.assertTrue(0 < len(stored) < 40, stored)
        # Only complete TIFFs: no hidden file, no fragment.
        for name in stored:
            self.assertFalse(name.startswith("."), name)
            self.assertEqual(read(os.path.join(out, name)),
                             self.veltra_bytes(os.path.join(data, name[:-4] + ".kav"), ["-1", "0", "16"]))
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
        controller, terminal = pty.openpty()
        process = subprocess.Popen([BATCH, "-j", "1", self.path("data")], stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        seen = b""
        while True:
            ready, _, _ = select.select([controller], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        process.wait(timeout=30)
        os.close(controller)
        self.assertEqual(process.returncode, 0)
        self.assertRegex(seen.decode(), r"\r\x1b\[K\d+/30 files, 0 failed, [0-9.]+ MB/s, \d+ s left")
        self.assertIn("30 stored, 0 skipped, 0 failed", seen.decode())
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
                          ["--shard", "2", "x"], ["--nonsense", "x"], ["-o"], [], ["--files-from", self.path("none")]):
            run = batch(*arguments)
            self.assertEqual(run.returncode, 2, arguments)
            self.assertTrue(run.stderr.startswith(b"veltra-batch: "), run.stderr)
        self.assertEqual(batch("-q", self.path("a.kav")).returncode, 0)
        self.assertEqual(batch("-q", self.path("missing.kav")).returncode, 1)
        run = batch("-q", "--from", "30000", self.path("a.kav"), "--force")
        self.assertEqual(run.returncode, 1)


if __name__ == "__main__":
    VELTRA, BATCH, MAKE_KAVIO = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
