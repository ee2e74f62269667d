#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Slurm job arrays of doc/cluster.md, run as printed (only its paths changed) on a
one-node Slurm cluster that this test starts and stops itself: munged,
slurmctld and slurmd as root, their state and spool below the build tree.
Below slurmd the tasks get a twentieth of a processor, so that one can be
caught with part of its files stored: one is caught so and requeued (Slurm
ends it with SIGTERM), one is killed (SIGKILL) and requeued; when the array is done every TIFF is
veltra's, stored once, with nothing hidden left. A task whose input failed
makes `sbatch --wait` fail, and the page's command finds that input.

usage: slurm_test.py VELTRA VELTRA_BATCH MAKE_KAVIO PAGE WORK_FOLDER
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

VELTRA = BATCH = MAKE_KAVIO = PAGE = WORK = None
DAEMONS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel", "sinfo")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readme_script(program):
    """The page's job array script that runs program, as printed there."""
    with open(PAGE) as f:
        text = f.read()
    found = re.search(r"```sh\n(#!/bin/sh\n#SBATCH --array[^`]*?\n" + program + r" [^`]*?)```", text)
    return found.group(1)


def writing_into(pid, folder):
    """Whether the process holds a new file in folder open (its output)."""
    try:
        targets = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    except OSError:
        return False
    return any(target.startswith(folder + os.sep) and not target.endswith(".jsonl") for target in targets)


class Slurm_Test(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the Slurm daemons and munged run as root here")
        missing = [name for name in DAEMONS if not shutil.which(name)]
        if missing:
            self.skipTest("Slurm is not installed: no " + ", ".join(missing))
        # What a run killed before its clean-up (by a timeout) left running.
        for name in ("slurmd", "slurmctld", "munged"):
            self.stop(name)
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        self.start_cluster()

    def stop(self, name):
        """Stops a daemon this test started, by the pid it wrote."""
        try:
            with open(os.path.join(WORK, name + ".pid")) as f:
                pid = int(f.read())
            os.kill(pid, signal.SIGTERM)
            deadline = time.time() + 20
            while time.time() < deadline:
                os.kill(pid, 0)
                time.sleep(0.1)
            os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def path(self, *parts):
        return os.path.join(WORK, *parts)

    def start_cluster(self):
        for folder in ("state", "spool"):
            os.makedirs(self.path(folder))
        with open(self.path("munge.key"), "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(self.path("munge.key"), 0o400)
        port = free_port()
        settings = {
            "ClusterName": "veltra", "SlurmctldHost": "localhost", "SlurmUser": "root", "SlurmdUser": "root",
            "SlurmctldPort": port, "SlurmdPort": free_port(), "AuthType": "auth/munge",
            # A requeued task may start again once the credential of its
            # first run has expired: seconds here, not two minutes.
            "AuthInfo": f"socket={self.path('munge.socket')},cred_expire=5", "CredType": "cred/munge",
            "StateSaveLocation": self.path("state"), "SlurmdSpoolDir": self.path("spool"),
            "SlurmctldPidFile": self.path("slurmctld.pid"), "SlurmdPidFile": self.path("slurmd.pid"),
            "SlurmctldLogFile": self.path("slurmctld.log"), "SlurmdLogFile": self.path("slurmd.log"),
            "ProctrackType": "proctrack/linuxproc", "TaskPlugin": "task/none", "SchedulerType": "sched/builtin",
            "SelectType": "select/cons_tres", "SelectTypeParameters": "CR_CPU", "MpiDefault": "none",
            "JobAcctGatherType": "jobacct_gather/none", "AccountingStorageType": "accounting_storage/none",
            "ReturnToService": 2, "JobRequeue": 1, "KillWait": 5, "MessageTimeout": 30,
            # Each task as soon as the one before it ends, not a few seconds later.
            "SchedulerParameters": "batch_sched_delay=0,sched_min_interval=0",
        }
        with open(self.path("slurm.conf"), "w") as f:
            for key, value in settings.items():
                f.write(f"{key}={value}\n")
            f.write("NodeName=localhost CPUs=4 State=UNKNOWN\n")
            f.write("PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP\n")
        self.environment = dict(os.environ, SLURM_CONF=self.path("slurm.conf"),
                                PATH=os.path.dirname(BATCH) + os.pathsep + os.environ["PATH"])
        commands = {
            "munged": ["munged", "--key-file=" + self.path("munge.key"), "--socket=" + self.path("munge.socket"),
                       "--pid-file=" + self.path("munged.pid"), "--log-file=" + self.path("munged.log"),
                       "--seed-file=" + self.path("munge.seed"), "--force"],
            "slurmctld": ["slurmctld"],
            "slurmd": ["slurmd"],
        }
        throttle = self.slow_group()
        for name, command in commands.items():
            # The tasks run slowly, below slurmd, so that one can be caught
            # with part of its files stored.
            join = (lambda: self.join(throttle)) if name == "slurmd" and throttle else None
            run = subprocess.run(command, env=self.environment, capture_output=True, timeout=60, preexec_fn=join)
            if run.returncode != 0:
                self.skipTest(f"{name} does not start here: {run.stderr.decode().strip()}")
            # Cleanups run last first: the daemons stop in the reverse order.
            self.addCleanup(self.stop, name)
        deadline = time.time() + 60
        while time.time() < deadline:
            state = self.slurm("sinfo", "-h", "-o", "%T").stdout.strip()
            if state == "idle":
                return
            time.sleep(0.5)
        self.fail("the node did not come up: " + state)

    def slow_group(self):
        """A control group that gives its processes a twentieth of one
        processor, or None where none can be made."""
        for root, quota in (("/sys/fs/cgroup/cpu", None), ("/sys/fs/cgroup", "cpu.max")):
            group = os.path.join(root, f"veltra-slurm-{os.getpid()}")
            try:
                os.mkdir(group)
            except OSError:
                continue
            try:
                if quota:
                    with open(os.path.join(group, quota), "w") as f:
                        f.write("5000 100000")
                else:
                    with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
                        f.write("100000")
                    with open(os.path.join(group, "cpu.cfs_quota_us"), "w") as f:
                        f.write("5000")
            except OSError:
                os.rmdir(group)
                continue
            self.addCleanup(self.remove_group, group)
            self.unthrottle = (os.path.join(group, quota), "max 100000") if quota else \
                (os.path.join(group, "cpu.cfs_quota_us"), "-1")
            return group
        return None

    def full_speed(self):
        """The tasks below slurmd at full speed again."""
        if getattr(self, "unthrottle", None):
            with open(self.unthrottle[0], "w") as f:
                f.write(self.unthrottle[1])

    @staticmethod
    def join(group):
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def remove_group(self, group):
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                os.rmdir(group)
                return
            except OSError:
                time.sleep(0.2)

    def slurm(self, *command):
        return subprocess.run(command, env=self.environment, capture_output=True, text=True, timeout=60)

    def make(self, path, width, height):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([MAKE_KAVIO, path, str(width), str(height), "--pattern", "random"], check=True,
                       stdout=subprocess.DEVNULL)

    @staticmethod
    def batch_process(log, program=b"veltra-batch"):
        """The pid of the program that writes log, or None."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    arguments = f.read().split(b"\0")
            except OSError:
                continue
            if arguments and arguments[0].endswith(program) and log.encode() in arguments:
                return int(pid)
        return None

    @staticmethod
    def stored_in(log):
        try:
            with open(log, "rb") as f:
                return sum(json.loads(line).get("status") == "stored" for line in f.read().splitlines())
        except (OSError, ValueError):
            return 0

    def freeze_mid_run(self, tiff, shares, other_than=()):
        """A task whose veltra-batch has stored part of its share, stopped
        (SIGSTOP) where it stands: its index."""
        deadline = time.time() + 300
        while time.time() < deadline:
            for task, share in shares.items():
                log = os.path.join(tiff, f"log-{task}.jsonl")
                pid = None if task in other_than else self.batch_process(log)
                if pid is None or self.stored_in(log) == 0:
                    continue
                os.kill(pid, signal.SIGSTOP)
                if 0 < self.stored_in(log) < share:
                    return task
                os.kill(pid, signal.SIGCONT)
            time.sleep(0.005)
        self.fail("no task could be caught with part of its files stored")

    def submit(self, script, name, output):
        """The job array script, written to name and submitted: its
        `sbatch --wait`, which returns once every task has ended."""
        with open(self.path(name), "w") as f:
            f.write(script)
        waiting = subprocess.Popen(["sbatch", "--wait", "-o", self.path(output), self.path(name)],
                                   env=self.environment, stdout=subprocess.DEVNULL)
        self.addCleanup(waiting.kill)
        return waiting

    def caught_writing(self, log, folder):
        """The pid of the veltra-stack that writes log, once it is caught
        with a new file in folder open."""
        deadline = time.time() + 300
        pid = None
        while time.time() < deadline:
            # Found once, then only its own descriptors looked at: a look
            # through all of /proc takes longer, under load, than a write.
            pid = pid or self.batch_process(log, b"veltra-stack")
            if pid is not None and writing_into(pid, folder):
                return pid
            if pid is not None and not os.path.exists(f"/proc/{pid}"):
                pid = None
            time.sleep(0.0005 if pid else 0.002)
        self.fail(f"the task of {log} was not caught writing into {folder}")

    def signal_task(self, task, *command):
        """A Slurm command for a task, tried again while Slurm says the
        task is between states."""
        deadline = time.time() + 60
        while True:
            run = self.slurm(*command[:2], task, *command[2:])
            if run.returncode == 0 or time.time() > deadline:
                return run
            time.sleep(0.2)

    def test_readme_array_with_preempted_and_requeued_tasks(self):
        scans, tiff = self.path("scans"), self.path("tiff")
        inputs = []
        for i in range(160):
            inputs.append(self.path("scans", f"day{i % 3}", f"frame{i:03}.kav"))
            self.make(inputs[-1], 1000 + i, 500)
        # Each task's share, as --shard takes it: every 16th in path order.
        ordered = sorted(inputs, key=os.fsencode)
        shares = {task: len(ordered[task - 1::16]) for task in range(1, 17)}
        script = readme_script("veltra-batch").replace("/data/tiff", tiff).replace("/data/scans", scans)
        waiting = self.submit(script, "array.sh", "task-%a.out")
        job = None
        deadline = time.time() + 60
        while job is None and time.time() < deadline:
            found = self.slurm("squeue", "-h", "-o", "%F").stdout.split()
            job = found[0] if found else None
            time.sleep(0.05)
        self.assertIsNotNone(job, "the array was not queued")

        # Caught with part of its files stored and preempted: Slurm requeues
        # it, ending it with SIGCONT and SIGTERM (SIGKILL after KillWait),
        # and runs it again.
        preempted = self.freeze_mid_run(tiff, shares)
        run = self.signal_task(f"{job}_{preempted}", "scontrol", "requeue")
        self.assertEqual(run.returncode, 0, run.stderr)
        # Killed outright, as on a lost node, then requeued.
        killed = self.freeze_mid_run(tiff, shares, other_than=(preempted,))
        for command in (["scancel", "--full", "--signal=KILL"], ["scontrol", "requeue"]):
            run = self.signal_task(f"{job}_{killed}", *command)
            self.assertEqual(run.returncode, 0, run.stderr)
        self.full_speed()
        waiting.communicate(timeout=600)
        self.assertEqual(waiting.returncode, 0)

        # Every TIFF veltra's, none twice, nothing hidden.
        stored = {}
        runs = 0
        for name in os.listdir(tiff):
            if name.startswith("log-"):
                with open(os.path.join(tiff, name), "rb") as f:
                    for line in f.read().splitlines():
                        entry = json.loads(line)
                        runs += "version" in entry
                        if entry.get("status") == "stored":
                            stored[entry["input"]] = stored.get(entry["input"], 0) + 1
        self.assertGreaterEqual(runs, 18)  # 16 tasks, two of them run again
        with open(os.path.join(tiff, f"log-{preempted}.jsonl"), "rb") as f:
            statuses = [json.loads(line).get("status") for line in f.read().splitlines()]
        self.assertNotIn("failed", statuses)
        self.assertTrue(all(count == 1 for count in stored.values()), stored)
        found = sorted(os.path.relpath(os.path.join(root, name), tiff)
                       for root, _, names in os.walk(tiff) for name in names if not name.startswith("log-"))
        self.assertEqual(found, sorted(os.path.relpath(p, WORK)[:-4] + ".tif" for p in inputs))
        reference = self.path("reference.tif")
        for source in inputs:
            subprocess.run([VELTRA, source, reference, "-1", "0", "16"], check=True, stdout=subprocess.DEVNULL)
            with open(reference, "rb") as a, open(os.path.join(tiff, os.path.relpath(source, WORK)[:-4] + ".tif"),
                                                  "rb") as b:
                self.assertEqual(a.read(), b.read(), source)

        # A damaged input: its task fails, sbatch --wait sees it, and the
        # page's command names it.
        with open(self.path("scans", "day0", "cut.kav"), "wb") as f:
            f.write(b"IM" + bytes(100))
        run = subprocess.run(["sbatch", "--wait", "-o", self.path("again-%a.out"), self.path("array.sh")],
                             env=self.environment, capture_output=True, timeout=600)
        self.assertNotEqual(run.returncode, 0)
        with open(PAGE) as f:
            command = re.search(r"`(grep -h '\"status\":\"failed\"' /data/tiff/log-\*\.jsonl)`", f.read())
        found = subprocess.run(["sh", "-c", command.group(1).replace("/data/tiff", tiff)], capture_output=True,
                               text=True)
        self.assertEqual([json.loads(line)["input"] for line in found.stdout.splitlines()],
                         [self.path("scans", "day0", "cut.kav")])

    def test_readme_stack_array_with_a_preempted_task(self):
        scans, stacks = self.path("scans"), self.path("stacks")
        os.makedirs(stacks)
        for day in range(3):
            for i in range(40):
                self.make(self.path("scans", f"day{day}", f"frame_{i}.kav"), 512, 512)
        script = readme_script("veltra-stack").replace("/data/stacks", stacks).replace("/data/scans", scans)
        waiting = self.submit(script, "stack.sh", "stack-%a.out")
        # Task 2 caught while it writes its stack, and requeued.
        log = os.path.join(stacks, "log-2.jsonl")
        pid = self.caught_writing(log, stacks)
        # Stopped where it stands, so that it cannot finish before the
        # requeue reaches it (Slurm sends SIGCONT, then SIGTERM).
        os.kill(pid, signal.SIGSTOP)
        job = self.slurm("squeue", "-h", "-o", "%F").stdout.split()[0]
        run = self.signal_task(f"{job}_2", "scontrol", "requeue")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.full_speed()
        waiting.communicate(timeout=600)
        self.assertEqual(waiting.returncode, 0)
        with open(log, "rb") as f:
            statuses = [json.loads(line).get("status") for line in f.read().splitlines() if b'"stack"' in line]
        self.assertEqual(statuses, ["interrupted", "stored"])
        self.assertEqual(sorted(os.listdir(stacks)), [f"day{d}.tif" for d in range(3)] +
                         [f"log-{t}.jsonl" for t in range(1, 4)])
        reference = self.path("reference.tif")
        for day in range(3):
            subprocess.run([os.path.join(os.path.dirname(BATCH), "veltra-stack"), "-q", reference,
                            self.path("scans", f"day{day}") + "/"], check=True)
            with open(reference, "rb") as a, open(os.path.join(stacks, f"day{day}.tif"), "rb") as b:
                self.assertEqual(a.read(), b.read(), day)

    def run_with_task_2_killed(self, script, name, stores):
        """Runs a store's job array, its task 2 caught writing into the
        store, killed outright and requeued; the array then done, and
        nothing but the store and the logs left in stores."""
        waiting = self.submit(script, name + ".sh", name + "-%a.out")
        pid = self.caught_writing(os.path.join(stores, "log-2.jsonl"), stores)
        os.kill(pid, signal.SIGSTOP)
        job = self.slurm("squeue", "-h", "-o", "%F").stdout.split()[0]
        for command in (["scancel", "--full", "--signal=KILL"], ["scontrol", "requeue"]):
            run = self.signal_task(f"{job}_2", *command)
            self.assertEqual(run.returncode, 0, run.stderr)
        self.full_speed()
        waiting.communicate(timeout=600)
        self.assertEqual(waiting.returncode, 0)
        self.assertEqual(sorted(os.listdir(stores)), ["day1.zarr"] + [f"log-{t}.jsonl" for t in range(1, 4)])

    def test_readme_zarr_array_with_a_killed_task(self):
        scans, stores = self.path("scans"), self.path("stores")
        os.makedirs(stores)
        for i in range(90):
            self.make(self.path("scans", "day1", f"frame_{i:02}.kav"), 256, 256)
        script = readme_script("veltra-stack --shard").replace("/data/stores", stores).replace("/data/scans", scans)
        self.run_with_task_2_killed(script, "zarr", stores)
        # Every file as one run stores it.
        os.makedirs(self.path("reference"))
        reference = self.path("reference", "day1.zarr")
        command = re.search(r"veltra-stack --shard \S+ (.*?) \\\n", script).group(1).split()
        subprocess.run([os.path.join(os.path.dirname(BATCH), "veltra-stack"), *command, reference,
                        self.path("scans", "day1")], check=True)

        def files(store):
            found = {}
            for root, _, names in os.walk(store):
                for name in names:
                    with open(os.path.join(root, name), "rb") as f:
                        found[os.path.relpath(os.path.join(root, name), store)] = f.read()
            return found
        stored, expected = files(os.path.join(stores, "day1.zarr")), files(reference)
        self.assertEqual(sorted(stored), sorted(expected))
        self.assertEqual(stored, expected)

    def test_readme_zarr_05_array_with_a_killed_task(self):
        scans, stores = self.path("scans"), self.path("stores")
        os.makedirs(stores)
        for i in range(90):
            self.make(self.path("scans", "day1", f"frame_{i:02}.kav"), 256, 256)
        script = readme_script("veltra-stack --ngff 0.5 --shard").replace("/data/stores", stores).replace(
            "/data/scans", scans)
        self.run_with_task_2_killed(script, "zarr05", stores)
        # 90 time points, 10 a shard: 9 shards a level, 3 levels, and the
        # metadata; every level's samples those of one run's store.
        store = os.path.join(stores, "day1.zarr")
        shards = [os.path.relpath(os.path.join(root, name), store) for root, _, names in os.walk(store)
                  for name in names if name != "zarr.json"]
        self.assertEqual(len(shards), 27, shards)
        os.makedirs(self.path("reference"))
        reference = self.path("reference", "day1.zarr")
        command = re.search(r"veltra-stack --ngff 0.5 --shard \S+ (.*?) --log", script, re.S).group(1).split()
        subprocess.run([os.path.join(os.path.dirname(BATCH), "veltra-stack"), "--ngff", "0.5",
                        *[word for word in command if word != "\\"], reference, self.path("scans", "day1")],
                       check=True)
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
        import numpy
        import veltra
        for level in range(3):
            self.assertTrue(numpy.array_equal(veltra.open_zarr(store, level=level).array.compute(),
                                              veltra.open_zarr(reference, level=level).array.compute()), level)


if __name__ == "__main__":
    VELTRA, BATCH, MAKE_KAVIO, PAGE, WORK = map(os.path.abspath, sys.argv[1:6])
    del sys.argv[1:6]
    unittest.main(verbosity=2)
