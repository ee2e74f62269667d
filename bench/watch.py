#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times what veltra-batch --watch costs while nothing changes: a tree of
small Kavio files (by default 10 000: 100 folders of 100; `--folders 250
--files 1000` for a quarter of a million), converted by the watch's first
run, then watched; the CPU time the process takes over the next seconds
(user and system, from /proc) as a share of one core, and its resident
memory then and at its peak. The targets: under 1 % of one core, and a
resident memory of at most 100 MiB for 250 000 files (20 MiB for fewer
than 50 000).

Then the same tree is moved into a folder watched while empty, all of it
at once as a finished acquisition copied in would come: the time until the
watch has converted every file, and its resident memory once idle again,
within the same memory target.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory(pid):
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0]) / 1024
    return found


def make_tree(build, root, folders, files):
    # One frame of our generator's, its bytes written again for every file:
    # a quarter of a million runs of the generator would take many minutes.
    os.makedirs(root, exist_ok=True)
    template = os.path.join(root, "template")
    subprocess.run([os.path.join(build, "make_kavio"), template, "32", "32", "--pattern", "random"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(template, "rb") as f:
        frame = f.read()
    os.remove(template)
    for i in range(folders):
        folder = os.path.join(root, f"day{i:03}")
        os.makedirs(folder, exist_ok=True)
        for j in range(files):
            path = os.path.join(folder, f"frame_{j}.kav")
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(frame)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--folders", type=int, default=100)
    parser.add_argument("--files", type=int, default=100)
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    root = os.path.join(work, f"watch-{args.folders}x{args.files}")
    out = os.path.join(work, "watch-out")
    make_tree(args.build, root, args.folders, args.files)
    count = args.folders * args.files
    memory_target = max(20, 100 * count / 250000)
    missed = []

    def converted():
        return sum(len(names) for _, _, names in os.walk(out)) if os.path.isdir(out) else 0

    def wait_converted(seconds):
        deadline = time.time() + seconds
        while time.time() < deadline and converted() < count:
            time.sleep(0.2)
        return converted()

    def watch(folder):
        subprocess.run(["rm", "-rf", out], check=True)
        return subprocess.Popen([os.path.join(args.build, "veltra-batch"), "-q", "--watch", "-o", out, folder + "/"],
                                stderr=subprocess.PIPE)

    # The first run converts the tree; the watch is idle once it is done.
    process = watch(root)
    wait_converted(600)
    time.sleep(3)
    start, cpu_start = time.time(), cpu_seconds(process.pid)
    time.sleep(args.seconds)
    elapsed, cpu = time.time() - start, cpu_seconds(process.pid) - cpu_start
    found = memory(process.pid)
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=60)
    share = 100 * cpu / elapsed
    print(f"| files watched | seconds | CPU time | share of one core | RSS | peak RSS |")
    print(f"|---|---|---|---|---|---|")
    print(f"| {count} | {elapsed:.1f} | {cpu * 1000:.0f} ms | {share:.2f} % | {found['VmRSS']:.0f} MiB | "
          f"{found['VmHWM']:.0f} MiB |")
    print()
    missed += [what for what, met in ((f"1 % of one core", share < 1),
                                      (f"{memory_target:.0f} MiB", found["VmRSS"] <= memory_target)) if not met]

    # Moved in at once, into a folder watched while empty.
    empty = os.path.join(work, "watch-empty")
    subprocess.run(["rm", "-rf", empty], check=True)
    os.makedirs(empty)
    process = watch(empty)
    time.sleep(2)
    moved = os.path.join(empty, os.path.basename(root))
    os.rename(root, moved)
    try:
        start = time.time()
        done = wait_converted(600)
        took = time.time() - start
        time.sleep(3)
        found = memory(process.pid)
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=120)
    finally:
        os.rename(moved, root)
    print(f"| moved in | converted | seconds until then | RSS once idle | peak RSS |")
    print(f"|---|---|---|---|---|")
    print(f"| {count} | {done} | {took:.1f} | {found['VmRSS']:.0f} MiB | {found['VmHWM']:.0f} MiB |")
    print()
    if done < count:
        missed.append(f"moved in: {done} of {count} converted in 600 s")
    if found["VmRSS"] > memory_target:
        missed.append(f"moved in: {memory_target:.0f} MiB once idle")
    print("targets met" if not missed else "target missed: " + ", ".join(missed))
    subprocess.run(["rm", "-rf", out, empty], check=True)
    sys.stdout.flush()

if __name__ == "__main__":
    main()
