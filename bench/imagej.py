#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times the ImageJ plugin against ImageJ reading veltra-stack's TIFF.

In ImageJ 1.53t (Debian's) and 1.54u, under Xvfb, in batch macros: the
plugin opening a folder of --frames frames of 2048² (compress.py's dim
frames, --unique of them, each under --frames / --unique names, hard
links) as a virtual stack, and the time and Java heap that takes; then
every slice of the first --read frames read (shown in turn), as MB/s of
their samples; against ImageJ's own File > Import > TIFF Virtual Stack...
of veltra-stack's uncompressed stack of those --read frames, opened and
read the same way. The frames are in the page cache (read once before).
The targets: the folder opened in well under a second, in no more heap
than a few frames; each slice read about as fast as ImageJ reads the TIFF.
"""
import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compress import make_frames  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JARS = {"1.53t": "/usr/share/java/ij.jar",
        "1.54u": os.path.join(os.path.dirname(TOP), "shared", "tools", "ij-1.54u.jar")}


def macro(jar, plugins, text, work):
    path = os.path.join(work, "bench.ijm")
    with open(path, "w") as f:
        f.write(text)
    run = subprocess.run(["xvfb-run", "-a", "java", "-Dplugins.dir=" + plugins, "-jar", jar, "-batch", path],
                         capture_output=True, text=True, check=True)
    return dict(line.split(" ", 1) for line in run.stdout.splitlines() if " " in line)


def linked_frames(source, folder, count):
    """folder, made (where it holds other than count files) of count hard
    links to source's frames in turn."""
    unique = sorted(name for name in os.listdir(source) if name.endswith(".kav"))
    if len(os.listdir(folder) if os.path.isdir(folder) else []) != count:
        subprocess.run(["rm", "-rf", folder], check=True)
        os.makedirs(folder)
        for k in range(count):
            os.link(os.path.join(source, unique[k % len(unique)]), os.path.join(folder, f"f{k:05}.kav"))
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--unique", type=int, default=200)
    parser.add_argument("--read", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    work = os.path.abspath(os.path.join(args.build, "bench"))
    source = os.path.join(work, f"compress-dim-{args.unique}x2048")
    make_frames(args.build, source, "dim", args.unique, 2048)
    folder = linked_frames(source, os.path.join(work, f"imagej-{args.frames}x2048"), args.frames)
    read_folder = linked_frames(source, os.path.join(work, f"imagej-read-{args.read}x2048"), args.read)
    stack = os.path.join(work, f"imagej-read-{args.read}x2048.tif")
    subprocess.run([os.path.join(args.build, "veltra-stack"), "-q", stack, read_folder], check=True)
    plugins = os.path.join(work, "imagej-plugins")
    os.makedirs(os.path.join(plugins, "plugins"), exist_ok=True)
    subprocess.run(["cp", os.path.join(args.build, "imagej", "veltra_kavio.jar"), os.path.join(plugins, "plugins")],
                   check=True)
    subprocess.run(f"cat {source}/*.kav {stack} > /dev/null", shell=True, check=True)
    frame_mb = 2048 * 2048 * 2 / 1e6
    reading = ('t = getTime(); for (i = 1; i <= nSlices; i++) { setSlice(i); v = getPixel(0, 0); }\n'
               'print("read " + (getTime() - t));\n')
    ways = {
        "plugin, a folder": f'run("Kavio...", "open=[{folder}]");\n',
        "plugin, a folder of the frames read": f'run("Kavio...", "open=[{read_folder}]");\n',
        "ImageJ, TIFF Virtual Stack of veltra-stack's stack": f'run("TIFF Virtual Stack...", "open=[{stack}]");\n',
    }
    print(f"\n{args.frames} frames of 2048² ({args.unique} apart), {args.read} read; median of {args.rounds}\n")
    print("| ImageJ | way | slices | open, ms | heap after, MiB | read each slice, ms | MB/s |")
    print("|---|---|---|---|---|---|---|")
    results = {}
    for version, jar in JARS.items():
        if not os.path.exists(jar):
            print(f"| {version} | not here: {jar} | | | | | |")
            continue
        for name, opening in ways.items():
            rows = []
            for _ in range(args.rounds):
                text = ('t = getTime();\n' + opening + 'print("open " + (getTime() - t));\n'
                        'print("slices " + nSlices);\nprint("heap " + call("ij.IJ.currentMemory"));\n')
                if "folder" not in name or "read" in name:
                    text += reading
                rows.append(macro(jar, plugins, text, work))
            opened = statistics.median(float(r["open"]) for r in rows)
            heap = statistics.median(float(r["heap"]) for r in rows) / 2 ** 20
            read = statistics.median(float(r["read"]) for r in rows) if "read" in rows[0] else None
            slices = int(rows[0]["slices"])
            results[version, name] = (opened, heap, read, slices)
            each = f"{read / slices:.1f}" if read is not None else ""
            rate = f"{slices * frame_mb / (read / 1000):.0f}" if read else ""
            print(f"| {version} | {name} | {slices} | {opened:.0f} | {heap:.0f} | {each} | {rate} |")
    missed = []
    for version in JARS:
        if (version, "plugin, a folder") not in results:
            continue
        opened, heap, _, _ = results[version, "plugin, a folder"]
        ours = results[version, "plugin, a folder of the frames read"][2]
        theirs = results[version, "ImageJ, TIFF Virtual Stack of veltra-stack's stack"][2]
        print(f"\n{version}: {args.frames} frames opened in {opened:.0f} ms (target well under 1000), "
              f"{heap:.0f} MiB of heap (a frame is {frame_mb / 1.048576:.0f} MiB); reading {ours / theirs:.2f} x "
              "the time ImageJ takes over the TIFF")
        if opened >= 1000 or heap > 5 * frame_mb / 1.048576 or ours > 1.2 * theirs:
            missed.append(version)
    print("\ntargets met" if not missed else "\ntargets missed: " + ", ".join(missed))


if __name__ == "__main__":
    main()
