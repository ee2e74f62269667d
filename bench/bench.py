#!/usr/bin/env python3
"""Times veltra against `cat` and the general tools, interleaved round by round.

For each size it makes a Kavio input of random 14-bit pixels, then runs every
command once untimed (to warm the page cache) and ROUNDS times timed, one
command after the other in each round. Before every run the previous output is
removed and dirty pages are flushed, outside the timing, so that no run pays
for another's writeback. It prints the median wall time, its ratio to `cat`,
and the peak resident memory of each command.
"""
import argparse
import os
import platform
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


def commands(build, source, out, size):
    veltra = os.path.join(build, "veltra")
    w = h = str(size)
    table = [
        ("cat (floor)", ["cat", source], out),
        ("veltra 16-bit", [veltra, source, out, "-1", "0", "16"], None),
        ("veltra 8-bit", [veltra, source, out, "-1", "0", "8"], None),
    ]
    if shutil.which("raw2tiff"):
        table.append(("raw2tiff 16-bit", ["raw2tiff", "-w", w, "-l", h, "-d", "short", "-H", "64",
                                          "-p", "minisblack", "-c", "none", source, out], None))
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
    if convert:
        table.append(("ImageMagick 16-bit", [convert, "-size", f"{w}x{h}+64", "-depth", "16", "-endian", "LSB",
                                             f"gray:{source}", "-compress", "none", out], None))
    if subprocess.run(["/usr/bin/python3", "-c", "import tifffile, numpy"], capture_output=True).returncode == 0:
        table.append(("tifffile 16-bit", ["/usr/bin/python3", "-c", TIFFFILE, source, out, w, h], None))
    return table


def run_once(command, stdout_path, out, work):
    """Wall time in seconds and peak resident memory in KiB of one run.

    GNU time measures the memory: a child forked from this Python process
    would count Python's own pages until it execs."""
    if os.path.exists(out):
        os.remove(out)
    os.sync()
    memory_file = os.path.join(work, "peak")
    with open(stdout_path or os.devnull, "wb") as sink:
        start = time.perf_counter()
        status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", memory_file] + command,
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None, help="folder for inputs and outputs (default BUILD/bench)")
    parser.add_argument("--sizes", default="1024,4096,16384")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench")
    os.makedirs(work, exist_ok=True)

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}; {args.rounds} rounds, median shown")
    print()
    print("| pixels | command | median | × cat | peak RSS |")
    print("|---|---|---|---|---|")
    for size in (int(s) for s in args.sizes.split(",")):
        source = os.path.join(work, f"input-{size}.kav")
        out = os.path.join(work, "output")
        make_input(args.build, source, size)
        table = commands(args.build, source, out, size)
        times = {name: [] for name, _, _ in table}
        peaks = {name: 0 for name, _, _ in table}
        failed = set()
        for round_number in range(args.rounds + 1):
            for name, command, stdout_path in table:
                elapsed, peak = run_once(command, stdout_path, out, work)
                if elapsed is None:
                    failed.add(name)
                elif round_number > 0:
                    times[name].append(elapsed)
                    peaks[name] = max(peaks[name], peak)
        floor = statistics.median(times[table[0][0]])
        for name, _, _ in table:
            if name in failed:
                print(f"| {size}² | {name} | failed | | |")
                continue
            median = statistics.median(times[name])
            print(f"| {size}² | {name} | {median * 1000:.0f} ms | {median / floor:.2f} | {peaks[name] / 1024:.0f} MiB |")
        os.remove(out)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
