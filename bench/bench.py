#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times veltra against the floor, `cat` and the general tools, interleaved round by round.

The floor is the least a conversion can cost: the pixel bytes written, as
they are, from a populated mapping into a preallocated file (all of them for
the 16-bit size, half of them for the 8-bit size). For each size it makes a
Kavio input of random 14-bit pixels, then runs every command once untimed (to
warm the page cache) and ROUNDS times timed, one command after the other in
each round. Before every run the previous output is removed and dirty pages
are flushed, outside the timing, so that no run pays for another's
writeback. Right before every timed run the input is read through, untimed, so that
no run reads it from disk (a VM pages idle page-cache pages out within
seconds). It prints the median wall time and the fastest, the median's
ratio to the floor of its output size and to `cat`, and the peak resident
memory of each command, and checks that the floor is no slower than `cat`.

The sizes of --freed are also run after memory was freed: before each run,
untimed, a process takes and touches more memory than the output and exits,
as when another program ends or a cache is dropped, and the run waits until
a VM's host has taken that memory back (3 s). The kernel's new page
cache pages then come slowly (on a VM it may have given the memory back to
the host), and writers of one file that spin on its lock instead of waiting
lose the processors. veltra is run on one core (taskset -c 0) too there:
with all of them it must be no slower.
"""
import argparse
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time

TIFFFILE = """
import sys, numpy, tifffile
path, out, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
pixels = numpy.fromfile(path, dtype='<u2', offset=64, count=w * h).reshape(h, w)
tifffile.imwrite(out, pixels, byteorder='>')
"""


def commands(build, source, out, size, peers):
    """(name, command, file its standard output goes to, floor it is measured against)."""
    veltra = os.path.join(build, "veltra")
    floor = os.path.join(build, "veltra_floor")
    w = h = str(size)
    table = [
        ("floor 16-bit", [floor, source, out, "16"], None, "floor 16-bit"),
        ("floor 8-bit", [floor, source, out, "8"], None, "floor 8-bit"),
        ("cat", ["cat", source], out, "floor 16-bit"),
        ("veltra 0 0 16", [veltra, source, out, "0", "0", "16"], None, "floor 16-bit"),
        ("veltra 100 0 16", [veltra, source, out, "100", "0", "16"], None, "floor 16-bit"),
        ("veltra -1 0 8", [veltra, source, out, "-1", "0", "8"], None, "floor 8-bit"),
        ("veltra 100 4000 8", [veltra, source, out, "100", "4000", "8"], None, "floor 8-bit"),
    ]
    if not peers:
        return table
    if shutil.which("raw2tiff"):
        table.append(("raw2tiff 16-bit", ["raw2tiff", "-w", w, "-l", h, "-d", "short", "-H", "64",
                                          "-p", "minisblack", "-c", "none", source, out], None, "floor 16-bit"))
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
    if convert:
        table.append(("ImageMagick 16-bit", [convert, "-size", f"{w}x{h}+64", "-depth", "16", "-endian", "LSB",
                                             f"gray:{source}", "-compress", "none", out], None, "floor 16-bit"))
    if subprocess.run(["/usr/bin/python3", "-c", "import tifffile, numpy"], capture_output=True).returncode == 0:
        table.append(("tifffile 16-bit", ["/usr/bin/python3", "-c", TIFFFILE, source, out, w, h], None,
                      "floor 16-bit"))
    return table


FREE = "import sys; b = bytearray(int(sys.argv[1])); b[::4096] = bytes(len(b[::4096]))"

# Linux reports freed pages to a VM's host 2 s after they are freed
# (PAGE_REPORTING_DELAY), and the host takes them back: a run that starts
# within that time may or may not find them gone. Waiting longer makes
# every run after memory was freed meet the host's slow new pages alike.
REPORTED = 3.0


def free_memory(size):
    """Takes and touches size bytes in a process of its own, which exits;
    then waits until the host has taken them back."""
    subprocess.run(["/usr/bin/python3", "-c", FREE, str(size)], check=True)
    time.sleep(REPORTED)


def read_through(paths):
    """Reads every file of paths (a folder: its files), untimed, so that a
    run finds its input in the page cache: a VM pages idle page-cache pages
    out within seconds, and an input not read again would come from disk."""
    piece = bytearray(1 << 20)
    for path in paths:
        names = [os.path.join(path, n) for n in sorted(os.listdir(path))] if os.path.isdir(path) else [path]
        for name in names:
            with open(name, "rb", buffering=0) as f:
                while f.readinto(piece):
                    pass


def run_once(command, stdout_path, out, work, prefix, freed=0, inputs=()):
    """Wall time in seconds and peak resident memory in KiB of one run, its
    inputs read through first.

    GNU time measures the memory: a child forked from this Python process
    would count Python's own pages until it execs."""
    if os.path.exists(out):
        os.remove(out)
    os.sync()
    if freed:
        free_memory(freed)
    read_through(inputs)
    memory_file = os.path.join(work, "peak")
    with open(stdout_path or os.devnull, "wb") as sink:
        start = time.perf_counter()
        status = subprocess.call(prefix + ["/usr/bin/time", "-f", "%M", "-o", memory_file] + command,
                                 stdout=sink, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
    if status != 0:
        return None, None
    with open(memory_file) as f:
        return elapsed, int(f.read().split()[-1])


def make_input(build, path, size):
    expected = 64 + 2 * size * size
    if not os.path.exists(path) or os.path.getsize(path) != expected:
        subprocess.run([os.path.join(build, "make_kavio"), path, str(size), str(size), "--pattern", "random"],
                       check=True)


def measure(args, work, size, label, prefix, peers, freed=False):
    source = os.path.join(work, f"input-{size}.kav")
    out = os.path.join(work, "output")
    make_input(args.build, source, size)
    table = commands(args.build, source, out, size, peers)
    freed_bytes = 0
    if freed:
        table = [row for row in table if row[0] in ("floor 16-bit", "cat") + SIXTEEN]
        name, command, stdout_path, floor = table[-1]
        table.append((name + ", one core", ["taskset", "-c", "0"] + command, stdout_path, floor))
        freed_bytes = 2 * size * size + (256 << 20)
    times = {name: [] for name, _, _, _ in table}
    peaks = {name: 0 for name, _, _, _ in table}
    failed = set()
    # Each round in an order of its own: on a VM, how fast a run finds new
    # pages turns on what ran before it (the pages it freed, and whether the
    # host has taken them back yet), which no one command should always meet.
    order = random.Random(size)
    for round_number in range(args.rounds + 1):
        for name, command, stdout_path, _ in order.sample(table, len(table)):
            elapsed, peak = run_once(command, stdout_path, out, work, prefix, freed_bytes, [source])
            if elapsed is None:
                failed.add(name)
            elif round_number > 0:
                times[name].append(elapsed)
                peaks[name] = max(peaks[name], peak)
    medians = {name: statistics.median(times[name]) for name in times if times[name] and name not in failed}
    for name, _, _, floor in table:
        if name not in medians:
            print(f"| {label} | {name} | failed | | | | |")
            continue
        median = medians[name]
        print(f"| {label} | {name} | {median * 1000:.0f} ms | {min(times[name]) * 1000:.0f} ms | "
              f"{median / medians[floor]:.2f} | {median / medians['cat']:.2f} | {peaks[name] / 1024:.0f} MiB |")
    if os.path.exists(out):
        os.remove(out)
    sys.stdout.flush()
    return medians, peaks


SIXTEEN = ("veltra 0 0 16", "veltra 100 0 16")
EIGHT = ("veltra -1 0 8", "veltra 100 4000 8")


def targets(size, one_core, medians, peaks, freed=False):
    """(target, measured, met) for the speed and memory targets at this size."""
    label = f"{size}²" + (", one core" if one_core else ", memory freed" if freed else "")
    checks = []

    def ratio(name, reference, limit):
        if name in medians and reference in medians:
            value = medians[name] / medians[reference]
            checks.append((f"{label} {name} ≤ {limit:.1f} × {reference}", f"{value:.2f}", value <= limit))
        else:
            checks.append((f"{label} {name} ≤ {limit:.1f} × {reference}", "failed", False))

    # A floor slower than cat of the same bytes is none.
    ratio("floor 16-bit", "cat", 1.0)
    if one_core:
        for name in SIXTEEN:
            ratio(name, "cat", 1.0)
        return checks
    if freed:
        for name in SIXTEEN:
            ratio(name, "floor 16-bit", 1.2)
        ratio(SIXTEEN[-1], SIXTEEN[-1] + ", one core", 1.0)
        return checks
    if size <= 1024:
        for name in SIXTEEN + EIGHT:
            ratio(name, "cat", 1.5)
    else:
        for name in SIXTEEN:
            ratio(name, "floor 16-bit", 1.2)
        for name in EIGHT:
            ratio(name, "floor 8-bit", 1.3)
    # One copy of the pixels (the input, mapped) plus 16 MiB.
    limit_kib = 2 * size * size / 1024 + 16 * 1024
    worst = max((peaks[name] for name in SIXTEEN + EIGHT if name in peaks), default=None)
    if worst is not None:
        checks.append((f"{label} peak memory ≤ pixels + 16 MiB", f"{worst / 1024:.0f} MiB", worst <= limit_kib))
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None, help="folder for inputs and outputs (default BUILD/bench)")
    parser.add_argument("--sizes", default="1024,4096,16384,32767")
    parser.add_argument("--one-core", default="16384", help="sizes also run on one core (taskset -c 0); '' for none")
    parser.add_argument("--freed", default="16384,32767", help="sizes also run after memory was freed; '' for none")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-peers", action="store_true", help="leave out raw2tiff, ImageMagick and tifffile")
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    os.makedirs(work, exist_ok=True)

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}; {args.rounds} rounds, median shown")
    print()
    print("| pixels | command | median | fastest | × floor | × cat | peak RSS |")
    print("|---|---|---|---|---|---|---|")
    checks = []
    for size in (int(s) for s in args.sizes.split(",") if s):
        medians, peaks = measure(args, work, size, f"{size}²", [], not args.no_peers)
        checks += targets(size, False, medians, peaks)
    for size in (int(s) for s in args.one_core.split(",") if s):
        medians, peaks = measure(args, work, size, f"{size}², one core", ["taskset", "-c", "0"], False)
        checks += targets(size, True, medians, peaks)
    for size in (int(s) for s in args.freed.split(",") if s):
        medians, peaks = measure(args, work, size, f"{size}², memory freed", [], False, True)
        checks += targets(size, False, medians, peaks, True)
    print()
    print("| target | measured | met |")
    print("|---|---|---|")
    for text, measured, met in checks:
        print(f"| {text} | {measured} | {'yes' if met else 'NO'} |")


if __name__ == "__main__":
    main()
