# SPDX-License-Identifier: MIT
"""What the tests of the programs over many files share: a scratch folder
for each test, files read whole, the log's lines, and a FUSE mount."""
import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest


def read(path):
    with open(path, "rb") as f:
        return f.read()


def all_log_lines(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def log_lines(path):
    """The lines of the inputs, without the line that starts each run."""
    return [line for line in all_log_lines(path) if "version" not in line]


class Scratch_Case(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    @contextlib.contextmanager
    def bindfs(self, backing, mounted, needed_for):
        """backing mounted at mounted through bindfs (FUSE) while the block
        runs; the test is skipped, saying it needs that for needed_for, where
        this machine cannot mount it."""
        if os.geteuid() != 0 or not shutil.which("bindfs"):
            self.skipTest("needs root and bindfs for " + needed_for)
        os.makedirs(backing, exist_ok=True)
        os.makedirs(mounted, exist_ok=True)
        if subprocess.run(["bindfs", backing, mounted]).returncode != 0:
            self.skipTest("cannot mount bindfs here")
        try:
            yield
        finally:
            subprocess.run(["fusermount", "-u", mounted])
