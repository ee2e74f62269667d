# SPDX-License-Identifier: MIT
"""What the tests of the programs over many files share: a scratch folder
for each test, files read whole, the log's lines, and a FUSE mount."""
import contextlib
import fcntl
import json
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest


# A suite started from a background job (or by nohup) inherits SIGINT (or
# SIGHUP) ignored, and the programs it runs would too: the tests that send
# them need them as a user's shell leaves them.
for _number, _default in ((signal.SIGINT, signal.default_int_handler), (signal.SIGHUP, signal.SIG_DFL)):
    if signal.getsignal(_number) == signal.SIG_IGN:
        signal.signal(_number, _default)


# The fixture maker, named on each suite's command line.
MAKE_KAVIO = None


def make(path, width, height, *options):
    """A Kavio file of ours at path, its folders made, as make_kavio writes
    it with the options."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    subprocess.run([MAKE_KAVIO, path, str(width), str(height), *options], check=True, stdout=subprocess.DEVNULL)
    return path


def kavio_pixels(path):
    """The pixels of one of our Kavio files, as numbers."""
    import numpy
    data = read(path)
    comment_length, width, height = (int.from_bytes(data[at:at + 2], "little") for at in (2, 4, 6))
    start = 64 + comment_length
    return numpy.frombuffer(data[start:start + 2 * width * height], dtype="<u2").reshape(height, width)


@contextlib.contextmanager
def one_big_case_at_a_time():
    """Where several suites run side by side and say so (tools/mutate sets
    VELTRA_BIG_CASE_LOCK), their largest cases take turns: all at once
    they outgrow the machine's memory."""
    path = os.environ.get("VELTRA_BIG_CASE_LOCK")
    if not path:
        yield
        return
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def read(path):
    with open(path, "rb") as f:
        return f.read()


def all_log_lines(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def log_lines(path):
    """The lines of the inputs, without the line that starts each run."""
    return [line for line in all_log_lines(path) if "version" not in line]


def on_a_terminal(command, columns, quiet_limit=30):
    """Runs command with its standard error on a real terminal of that many
    columns: what it drew there, its status and the seconds it took."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    seen = b""
    while True:
        ready, _, _ = select.select([controller], [], [], quiet_limit)
        if not ready:
            break
        try:
            chunk = os.read(controller, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    try:
        process.wait(timeout=quiet_limit)
    finally:
        process.kill() if process.poll() is None else None
        os.close(controller)
    return seen.decode(errors="replace"), process.wait(), time.monotonic() - started


SCRATCH_PREFIX = "veltra-test-"


def reachable_by_all(path):
    """Whether every folder down to path may be entered by any user."""
    path = os.path.abspath(path)
    while path != "/":
        if not os.stat(path).st_mode & 0o001:
            return False
        path = os.path.dirname(path)
    return True


def scratch_base():
    """TMPDIR, else /tmp, as tempfile takes them; as root, a TMPDIR the
    user nobody cannot enter gives way to /tmp, so that the tests run as
    nobody still run."""
    base = tempfile.gettempdir()
    if os.geteuid() == 0 and not reachable_by_all(base) and os.path.isdir("/tmp"):
        return "/tmp"
    return base


def sweep_abandoned_scratch():
    """The scratch folders (named veltra-test-PID-...) of test processes
    that are gone (killed by a timeout before their clean-up): their mounts
    lazily unmounted, then the folders removed."""
    base = scratch_base()
    for name in os.listdir(base):
        folder = os.path.join(base, name)
        if not name.startswith(SCRATCH_PREFIX):
            continue
        try:
            os.kill(int(name[len(SCRATCH_PREFIX):].split("-")[0]), 0)
            continue  # its test still runs
        except ProcessLookupError:
            pass
        except (OSError, ValueError):
            continue
        with open("/proc/mounts") as f:
            mounts = [line.split()[1] for line in f]
        for mounted in sorted((m for m in mounts if m.startswith(folder + "/")), reverse=True):
            subprocess.run(["umount", "-l", mounted], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


class Scratch_Case(unittest.TestCase):
    def setUp(self):
        if os.geteuid() == 0 and os.path.exists("/proc/mounts"):
            sweep_abandoned_scratch()
        # The name tells a later run whose it is.
        self.scratch = tempfile.TemporaryDirectory(prefix=f"{SCRATCH_PREFIX}{os.getpid()}-", dir=scratch_base())
        self.dir = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def as_nobody(self, program):
        """How to run program as a user the permissions bind: as nobody when
        root, from a copy of the program nobody can reach, everything in
        the scratch folder open to all; nothing to change when not root."""
        if os.geteuid() != 0:
            return {}
        if not reachable_by_all(os.path.dirname(self.dir)):
            self.skipTest(f"the user nobody cannot reach {self.dir} (no folder here that all may enter)")
        os.chmod(self.dir, 0o777)
        for root, folders, files in os.walk(self.dir):
            for name in folders + files:
                if not os.path.islink(os.path.join(root, name)):
                    os.chmod(os.path.join(root, name), os.stat(os.path.join(root, name)).st_mode | 0o777)
        copy = self.path(os.path.basename(program) + "-copy")
        shutil.copy(program, copy)
        os.chmod(copy, 0o755)
        nobody = 65534

        def drop():
            os.setgroups([])
            os.setgid(nobody)
            os.setuid(nobody)
        return {"preexec_fn": drop, "executable": copy}

    @contextlib.contextmanager
    def whole_second_folder(self, megabytes):
        """A folder on a file system that keeps whole seconds (ext4 with 128-byte
        inodes), unmounted once used."""
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            self.skipTest("needs root and mkfs.ext4 for a file system that keeps whole seconds")
        image, mounted = self.path("coarse.img"), self.path("coarse")
        with open(image, "wb") as f:
            f.truncate(megabytes << 20)
        os.makedirs(mounted)
        made = subprocess.run(["mkfs.ext4", "-q", "-I", "128", image], capture_output=True)
        if made.returncode != 0 or subprocess.run(["mount", "-o", "loop", image, mounted],
                                                  capture_output=True).returncode != 0:
            self.skipTest("cannot make and mount a small ext4 here")
        try:
            yield mounted
        finally:
            subprocess.run(["umount", "-l", mounted])

    @contextlib.contextmanager
    def small_tmpfs(self, size, needed_for):
        """A tmpfs of size (mount's size=) at the scratch folder's "disk"
        while the block runs; the test is skipped, saying it needs that for
        needed_for, where this machine cannot mount it."""
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs for " + needed_for)
        disk = self.path("disk")
        os.makedirs(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", disk]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            yield disk
        finally:
            subprocess.run(["umount", "-l", disk])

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


# ImageJ's own opener in the versions the tests read with: Debian's 1.53t,
# and 1.54u from the shared tools beside the checkout (or VELTRA_IJ_154).
IMAGEJ_JARS = {"1.53t": "/usr/share/java/ij.jar",
               "1.54u": os.environ.get("VELTRA_IJ_154") or os.path.join(
                   os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "tools", "ij-1.54u.jar")}


def imagej_runs(case, source, path, *java_options):
    """What each ImageJ found prints of path through the class in source
    (compiled into the case's folder), java started with java_options; the
    case is skipped, saying why, when no ImageJ or no JDK is there, and a
    missing version is named."""
    found = {version: jar for version, jar in IMAGEJ_JARS.items() if os.path.exists(jar)}
    if not shutil.which("javac") or not found:
        case.skipTest("needs a JDK and ImageJ (tools/install-deps installs them)")
    outputs = {}
    for version, jar in found.items():
        classes = case.path(f"classes-{version}")
        if not os.path.isdir(classes):
            subprocess.run(["javac", "-d", classes, "-cp", jar, source], check=True)
        name = os.path.splitext(os.path.basename(source))[0]
        opened = subprocess.run(["java", *java_options, "-Djava.awt.headless=true", "-cp", jar + os.pathsep + classes,
                                 name, path], capture_output=True, text=True, timeout=600)
        case.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
        outputs[version] = opened.stdout.splitlines()
    for version in IMAGEJ_JARS:
        if version not in found:
            print(f"(ImageJ {version} is not here: {IMAGEJ_JARS[version]})", file=sys.stderr)
    return outputs
