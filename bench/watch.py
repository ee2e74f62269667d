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

With --store N (e.g. --store 10000,100000), veltra-stack --watch grows an
OME-Zarr store of a time series of N frames of 32² instead: once it holds
them all, a frame is added at a time (written under another name, then
renamed, as a finished frame comes), and each round is timed from the
frame's arrival until the store's shape takes it in, and by the CPU time the
watch took for it (the settle time, --settle 0.2, waited in between). The
target: a round that looks only at what is new, its CPU time under 0.5 s
at 100 000 frames. With --ngff 0.5, the store is one of NGFF 0.5 in shards
(Blosc, the default 1000 planes a shard), whose last shard each round
takes over: its round costs as much at 1 000 frames as at 10 000.
"""
import argparse
import json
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


def template_frame(build, root):
    """The bytes of one frame of 32² of our generator's, made in root."""
    os.makedirs(root, exist_ok=True)
    template = os.path.join(root, "template")
    subprocess.run([os.path.join(build, "make_kavio"), template, "32", "32", "--pattern", "random"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(template, "rb") as f:
        frame = f.read()
    os.remove(template)
    return frame


def make_tree(build, root, folders, files):
    # One frame of our generator's, its bytes written again for every file:
    # a quarter of a million runs of the generator would take many minutes.
    frame = template_frame(build, root)
    for i in range(folders):
        folder = os.path.join(root, f"day{i:03}")
        os.makedirs(folder, exist_ok=True)
        for j in range(files):
            path = os.path.join(folder, f"frame_{j}.kav")
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(frame)


def store_frames(path):
    """The time points the store's image holds, as its metadata says."""
    try:
        zarr3 = os.path.isfile(os.path.join(path, "0", "zarr.json"))
        with open(os.path.join(path, "0", "zarr.json" if zarr3 else ".zarray")) as f:
            return json.load(f)["shape"][0]
    except (OSError, ValueError, KeyError, IndexError):
        return 0


def store_rounds(build, work, count, ngff, rounds=5):
    """The median wall and CPU seconds of a store watch's round over count frames."""
    root = os.path.join(work, f"store-watch-{count}")
    frame = template_frame(build, root)
    folder = os.path.join(root, "frames")
    subprocess.run(["rm", "-rf", folder], check=True)
    os.makedirs(folder)
    for t in range(count):
        with open(os.path.join(folder, f"img_t{t:06}.kav"), "wb") as f:
            f.write(frame)
    store = os.path.join(root, "s.zarr")
    subprocess.run(["rm", "-rf", store], check=True)
    process = subprocess.Popen([os.path.join(build, "veltra-stack"), "-q", "--watch", "--settle", "0.2",
                                "--poll", "0.1", "--dimensions", "img_t{t}.kav",
                                *(["--ngff", "0.5", "--compress", "blosc"] if ngff == "0.5" else []), store, folder],
                               stderr=subprocess.PIPE)
    deadline = time.time() + 1800
    while store_frames(store) < count and time.time() < deadline and process.poll() is None:
        time.sleep(0.2)
    time.sleep(1)
    walls, cpus = [], []
    for k in range(rounds):
        name = os.path.join(folder, f"img_t{count + k:06}.kav")
        with open(name + ".part", "wb") as f:
            f.write(frame)
        cpu, start = cpu_seconds(process.pid), time.time()
        os.rename(name + ".part", name)
        while store_frames(store) < count + k + 1 and time.time() < start + 600:
            time.sleep(0.01)
        walls.append(time.time() - start)
        cpus.append(cpu_seconds(process.pid) - cpu)
        time.sleep(0.5)
    found = memory(process.pid)
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=120)
    subprocess.run(["rm", "-rf", root], check=True)
    return sorted(walls)[rounds // 2], sorted(cpus)[rounds // 2], found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--folders", type=int, default=100)
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--store", default=None)
    parser.add_argument("--ngff", default="0.4", choices=("0.4", "0.5"))
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    if args.store:
        print("| frames in the store | a round, from the frame's arrival | its CPU time | RSS | peak RSS |")
        print("|---|---|---|---|---|")
        slow = []
        for count in [int(n) for n in args.store.split(",")]:
            wall, cpu, found = store_rounds(args.build, work, count, args.ngff)
            print(f"| {count} | {wall:.2f} s | {cpu:.2f} s | {found['VmRSS']:.0f} MiB | {found['VmHWM']:.0f} MiB |")
            if count <= 100000 and cpu >= 0.5:
                slow.append(f"{count} frames: a round's CPU time {cpu:.2f} s")
        print()
        print("targets met" if not slow else "target missed: " + ", ".join(slow))
        return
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
