#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times veltra-batch --compress deflate against veltra-batch uncompressed and against veltra-batch then tiffcp.

Two kinds of camera-like 14-bit frames, made here (each frame written as a
Kavio file by our own code): dim fluorescence (a low background with bright
spots, shot noise on all) and bright (a high mean with shot noise); and,
for where the horizontal predictor pays, smooth frames (a gradient and
rings, noise of about 1: an average of many exposures). For each kind,
interleaved rounds of: veltra-batch uncompressed; veltra-batch --compress
deflate at each level asked for, without the predictor (the default) and
with it (--predictors); veltra-batch followed by
`xargs -P` (as many as the processors) of `tiffcp -c zip:2` (deflate, the
predictor, libtiff's default level); veltra-stack --compress deflate. Each run writes into an empty folder,
dirty pages flushed first and the outputs synced within the timed run, so
that the time is until the files are on the disk. It prints the median wall
time, the total size, the input's MB/s per CPU second, the peak resident
memory, and checks the targets (on the camera frames): at the default level, files at most 5 %
larger than tiffcp's and the batch at least 3 x faster than batch +
tiffcp; at the best level, files no larger than tiffcp's; the compressed
stack within 1.3 x the compressed batch's time. Then the batch run again
over its TIFFs, all up to date: uncompressed, compressed, and compressed
with --verify.

With --slow-disk (root, and cgroup v2's io controller or cgroup v1's blkio
throttle): the same batch, uncompressed, at the default level and at level
1, on an ext4 loop device whose writes a control group limits to 200 MB/s;
set up and removed here.

Where a JDK and ImageJ 1.54u are (../shared/tools or VELTRA_IJ_154), also
the time ImageJ's own opener takes for the stack, uncompressed and
compressed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy

DEFAULT_LEVEL = "huffman"


def write_kavio(path, pixels, template):
    """pixels (uint16, height x width) behind the header of one of our own
    Kavio files of that size (made by make_kavio)."""
    with open(template, "rb") as f:
        head = f.read(64)
    with open(path, "wb") as f:
        f.write(head[:2] + b"\0\0" + head[4:])
        f.write(pixels.astype("<u2").tobytes())


def make_frames(build, folder, kind, count, size):
    os.makedirs(folder, exist_ok=True)
    if len([name for name in os.listdir(folder) if name.endswith(".kav")]) == count:
        return
    template = os.path.join(folder, "template")
    subprocess.run([os.path.join(build, "make_kavio"), template, str(size), str(size)], check=True,
                   stdout=subprocess.DEVNULL)
    generator = numpy.random.default_rng(7)
    for i in range(count):
        if kind == "dim":
            # Background about 100, 60 spots of up to 3000 above it, shot noise.
            mean = numpy.full((size, size), 100.0)
            for _ in range(60):
                cy, cx = generator.integers(0, size, 2)
                radius = generator.uniform(3, 12)
                reach = int(4 * radius)
                top, left = max(0, cy - reach), max(0, cx - reach)
                y, x = numpy.mgrid[top:min(size, cy + reach), left:min(size, cx + reach)]
                mean[top:top + y.shape[0], left:left + y.shape[1]] += generator.uniform(500, 3000) * numpy.exp(
                    -((y - cy) ** 2 + (x - cx) ** 2) / (2 * radius ** 2))
        elif kind == "bright":
            mean = numpy.full((size, size), 8000.0)
        if kind == "smooth":
            # A smooth field (an average of many exposures, or a rendered
            # image): a gradient and broad rings, noise of about 1.
            y, x = numpy.mgrid[0:size, 0:size] / size
            field = 2000 + 6000 * x + 3000 * numpy.sin(12 * numpy.hypot(x - 0.5, y - 0.5) + i / 4)
            pixels = numpy.clip(numpy.rint(field + generator.normal(0, 1, (size, size))), 0, 16383)
        else:
            pixels = numpy.clip(generator.poisson(mean), 0, 16383)
        write_kavio(os.path.join(folder, f"img{i:05}.kav"), pixels, template)
    os.remove(template)


def timed(command, work):
    """Wall time, CPU seconds and peak resident memory (KiB) of one run."""
    report = os.path.join(work, "time")
    start = time.perf_counter()
    status = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", report, "sh", "-c", command],
                             stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"failed: {command}")
    with open(report) as f:
        user, system, peak = f.read().split()[-3:]
    return elapsed, float(user) + float(system), int(peak)


def folder_size(folder):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(folder) for name in names)


def measure(commands, frames, out_root, work, rounds):
    """Median wall time, CPU, peak memory, output size and file count of each
    command."""
    results = {name: [] for name in commands}
    sizes, files = {}, {}
    for _ in range(rounds):
        for name, command in commands.items():
            out = os.path.join(out_root, "".join(c if c.isalnum() else "-" for c in name))
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            os.sync()
            results[name].append(timed(command.format(frames=frames, out=out) + f" && sync -f {out}", work))
            sizes[name] = folder_size(out)
            files[name] = sum(len(names) for _, _, names in os.walk(out))
            shutil.rmtree(out)
    return {name: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
                   max(r[2] for r in runs), sizes[name], files[name]) for name, runs in results.items()}


def batch_commands(build, levels, predictors, jobs):
    batch = os.path.join(build, "veltra-batch")
    commands = {"uncompressed": f"{batch} -q -o {{out}} {{frames}}/"}
    for level in levels:
        for predictor in predictors:
            # Without the predictor, the default, the row is named by its level alone.
            name = f"deflate:{level}" + ("" if predictor == "none" else f" {predictor}")
            commands[name] = f"{batch} -q --compress deflate:{level} --predictor {predictor} -o {{out}} {{frames}}/"
    commands["batch + tiffcp"] = (f"{batch} -q -o {{out}}/plain {{frames}}/ && cd {{out}}/plain && "
                                  f"ls | xargs -P {jobs} -I F tiffcp -c zip:2 F ../F && cd .. && rm -r plain")
    stack = os.path.join(build, "veltra-stack")
    commands[f"stack deflate:{DEFAULT_LEVEL}"] = (f"{stack} -q --compress deflate {{out}}/stack.tif "
                                                  f"--include '*.kav' {{frames}}")
    return commands


def reruns(build, frames, out_root, work, rounds):
    """A run again over TIFFs it finds up to date, uncompressed and at the
    default level, and the default level with --verify (every strip read
    back and inflated): median wall time, CPU, peak memory."""
    batch = os.path.join(build, "veltra-batch")
    runs = {"re-run, uncompressed": (f"{batch} -q -o {{out}} {{frames}}/", []),
            f"re-run, deflate:{DEFAULT_LEVEL}": (f"{batch} -q --compress deflate -o {{out}} {{frames}}/", []),
            f"re-run --verify, deflate:{DEFAULT_LEVEL}":
                (f"{batch} -q --verify --compress deflate -o {{out}} {{frames}}/", [])}
    made = {}
    for name, (command, _) in runs.items():
        out = os.path.join(out_root, "compressed" if "deflate" in name else "plain")
        if out not in made:
            shutil.rmtree(out, ignore_errors=True)
            made[out] = timed(command.format(frames=frames, out=out).replace(" --verify", ""), work)
    for _ in range(rounds):
        for name, (command, times) in runs.items():
            out = os.path.join(out_root, "compressed" if "deflate" in name else "plain")
            times.append(timed(command.format(frames=frames, out=out), work))
    for out in made:
        shutil.rmtree(out)
    return {name: (statistics.median(t[0] for t in times), statistics.median(t[1] for t in times),
                   max(t[2] for t in times)) for name, (_, times) in runs.items()}


def print_table(kind, input_bytes, measured):
    print(f"\n{kind}: {input_bytes / 1e6:.0f} MB of Kavio files\n")
    print("| run | seconds | CPU seconds | size (MB) | ratio | files | MB/s of input per CPU second | peak RSS (MiB) |")
    print("|---|---|---|---|---|---|---|---|")
    for name, (seconds, cpu, peak, size, files) in measured.items():
        print(f"| {name} | {seconds:.2f} | {cpu:.2f} | {size / 1e6:.1f} | {input_bytes / size:.2f} | {files} | "
              f"{input_bytes / 1e6 / cpu:.0f} | {peak / 1024:.0f} |")


def slow_disk(build, frames, work, rounds):
    """The batch on a loop device limited to 200 MB/s of writes: by a cgroup
    v2 io.max where the io controller is there, else by cgroup v1's
    blkio.throttle.write_bps_device on the root group (v1 does not count
    the flusher's writes to a child group, the root's limit binds them all;
    the device is our own)."""
    if os.geteuid() != 0:
        return "skipped: needs root for a loop device and a control group"
    root = "/sys/fs/cgroup"
    v2 = os.path.exists(os.path.join(root, "cgroup.controllers")) and \
        "io" in open(os.path.join(root, "cgroup.controllers")).read().split()
    v1 = os.path.join(root, "blkio", "blkio.throttle.write_bps_device")
    if not v2 and not os.path.exists(v1):
        return "skipped: neither a cgroup v2 io controller nor cgroup v1's blkio throttle here"
    image, mount = os.path.join(work, "disk.img"), os.path.join(work, "disk")
    group = os.path.join(root, f"veltra-bench-{os.getpid()}")
    device = None
    limited = None
    try:
        subprocess.run(["truncate", "-s", "8G", image], check=True)
        device = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                                text=True).stdout.strip()
        subprocess.run(["mkfs.ext4", "-q", device], check=True)
        os.makedirs(mount, exist_ok=True)
        subprocess.run(["mount", device, mount], check=True)
        numbers = os.stat(device).st_rdev
        rule = f"{os.major(numbers)}:{os.minor(numbers)}"
        if v2:
            with open(os.path.join(root, "cgroup.subtree_control"), "w") as f:
                f.write("+io")
            os.mkdir(group)
            with open(os.path.join(group, "io.max"), "w") as f:
                f.write(f"{rule} wbps={200 * 1000 * 1000}")
            enter = f"echo $$ > {group}/cgroup.procs && "
        else:
            with open(v1, "w") as f:
                f.write(f"{rule} {200 * 1000 * 1000}")
            limited = rule
            enter = ""
        batch = os.path.join(build, "veltra-batch")
        commands = {"uncompressed, 200 MB/s": enter + f"{batch} -q -o {{out}} {{frames}}/",
                    f"deflate:{DEFAULT_LEVEL}, 200 MB/s": enter + f"{batch} -q --compress deflate -o {{out}} {{frames}}/",
                    "deflate:1, 200 MB/s": enter + f"{batch} -q --compress deflate:1 -o {{out}} {{frames}}/"}
        return measure(commands, frames, mount, work, rounds)
    except (OSError, subprocess.CalledProcessError) as error:
        return f"skipped: {error}"
    finally:
        if limited:
            with open(v1, "w") as f:
                f.write(f"{limited} 0")
        subprocess.run(["umount", mount], stderr=subprocess.DEVNULL)
        if device:
            subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL)
        if os.path.isdir(group):
            os.rmdir(group)
        if os.path.exists(image):
            os.remove(image)


def imagej_opens(build, frames, work):
    """Seconds ImageJ 1.54u's own opener takes for the stack of the frames,
    uncompressed and compressed; or why it cannot be measured here."""
    jar = os.environ.get("VELTRA_IJ_154") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                         "shared", "tools", "ij-1.54u.jar")
    if not shutil.which("javac") or not os.path.exists(jar):
        return f"skipped: needs a JDK and ImageJ 1.54u ({jar})"
    classes = os.path.join(work, "imagej-classes")
    subprocess.run(["javac", "-d", classes, "-cp", jar, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                     "OpenTime.java")], check=True)
    stack = os.path.join(build, "veltra-stack")
    stacks = {}
    for name, options in (("uncompressed", []), (f"deflate:{DEFAULT_LEVEL}", ["--compress", "deflate"]),
                          ("deflate:1", ["--compress", "deflate:1"])):
        stacks[name] = os.path.join(work, f"imagej-{name.replace(':', '-')}.tif")
        subprocess.run([stack, "-q", *options, stacks[name], "--include", "*.kav", frames], check=True)
    opened = subprocess.run(["java", "-Xmx6g", "-Djava.awt.headless=true", "-cp", jar + os.pathsep + classes,
                             "OpenTime", *stacks.values()], check=True, capture_output=True, text=True).stdout
    seconds = {name: float(line.split()[-2]) for name, line in zip(stacks, opened.splitlines())}
    for path in stacks.values():
        os.remove(path)
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default=None)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--levels", default="huffman,1,3,6,9,12")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--slow-disk", action="store_true")
    parser.add_argument("--kinds", default="dim,bright,smooth")
    parser.add_argument("--predictors", default="none,horizontal")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    work = os.path.abspath(args.work or os.path.join(args.build, "bench"))
    os.makedirs(work, exist_ok=True)
    levels = args.levels.split(",")
    numbered = [int(level) for level in levels if level != "huffman"]
    jobs = os.cpu_count()
    met = True
    predictors = args.predictors.split(",")
    for kind in args.kinds.split(","):
        frames = os.path.join(work, f"compress-{kind}-{args.frames}x{args.size}")
        make_frames(args.build, frames, kind, args.frames, args.size)
        input_bytes = folder_size(frames)
        measured = measure(batch_commands(args.build, levels, predictors, jobs), frames, os.path.join(work, "compress-out"), work,
                           args.rounds)
        print_table(kind, input_bytes, measured)
        tiffcp_seconds, _, _, tiffcp_size, _ = measured["batch + tiffcp"]
        if kind == "smooth":
            continue  # the predictor's case, measured only
        default = measured.get(f"deflate:{DEFAULT_LEVEL}") if "none" in predictors else None
        best = min((measured[name] for name in measured if numbered and name.startswith(f"deflate:{max(numbered)}")),
                   key=lambda row: row[3], default=None)
        if default:
            larger = default[3] / tiffcp_size - 1
            faster = tiffcp_seconds / default[0]
            print(f"\ndefault level: {100 * larger:+.1f} % against tiffcp's size (target at most +5 %), "
                  f"{faster:.1f} x faster than batch + tiffcp (target at least 3 x)")
            met = met and larger <= 0.05 and faster >= 3
        if best:
            print(f"best level: {100 * (best[3] / tiffcp_size - 1):+.1f} % against tiffcp's size (target at most 0)")
            met = met and best[3] <= tiffcp_size
        stacked = measured[f"stack deflate:{DEFAULT_LEVEL}"][0]
        if default:
            print(f"the compressed stack: {stacked / default[0]:.2f} x the compressed batch's time (target at most 1.3)")
            met = met and stacked <= 1.3 * default[0]
        again = reruns(args.build, frames, os.path.join(work, "compress-out"), work, args.rounds)
        print(f"\n{kind}: runs again over TIFFs all up to date\n")
        print("| run | seconds | CPU seconds | peak RSS (MiB) |")
        print("|---|---|---|---|")
        for name, (seconds, cpu, peak) in again.items():
            print(f"| {name} | {seconds:.2f} | {cpu:.2f} | {peak / 1024:.0f} |")
        opens = imagej_opens(args.build, frames, work)
        if isinstance(opens, str):
            print(f"\nImageJ's opener: {opens}")
        else:
            print("\nImageJ 1.54u's own opener, the stack in the page cache (the second of two opens): " +
                  ", ".join(f"{name} {seconds:.2f} s" for name, seconds in opens.items()))
        if args.slow_disk and kind == "dim":
            slow = slow_disk(args.build, frames, work, args.rounds)
            if isinstance(slow, str):
                print(f"\nthe 200 MB/s disk: {slow}")
            else:
                print_table(f"{kind}, on a disk limited to 200 MB/s of writes", input_bytes, slow)
                plain, packed = slow[f"uncompressed, 200 MB/s"][0], slow[f"deflate:{DEFAULT_LEVEL}, 200 MB/s"][0]
                print(f"\ncompressed {plain / packed:.2f} x faster than uncompressed (target: faster)")
                met = met and packed < plain
    print("\ntargets met" if met else "\ntargets missed")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
